#!/usr/bin/env bash
# build.sh BUILD_DIR [cmake options...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$1"; shift
jobs="$(nproc)"
cmake -S "$root" -B "$dir" -G Ninja "$@"
cmake --build "$dir" -j "$jobs"

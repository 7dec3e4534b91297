#!/usr/bin/env bash
# Installs what is missing, builds Orvane and starts it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
# Only the program and its resources, not the tests or the benchmarks.
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_BUILD_TESTS=OFF >/dev/null
cmake --build "$root/build" -j "$(nproc)" --target orvane orvane_resources
exec "$root/build/bin/orvane" "$@"

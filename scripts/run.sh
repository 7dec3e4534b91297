#!/usr/bin/env bash
# Installs what is missing, builds Orvane and starts it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=Release -DORVANE_BUILD_TESTS=OFF
exec "$root/build/bin/orvane" "$@"

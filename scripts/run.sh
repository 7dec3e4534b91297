#!/usr/bin/env bash
# Installs what is missing, builds Orvane and starts it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
# The program, its resources, and what the browser needs of it (the host and
# the extension, for `orvane --register-browsers`); not the tests or the benchmarks.
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_BUILD_TESTS=OFF >/dev/null
cmake --build "$root/build" -j "$(nproc)" --target orvane orvane_resources orvane_browser_extension
exec "$root/build/bin/orvane" "$@"

#!/usr/bin/env bash
# The browser road timed from the extension's call to Orvane's row, for a
# running Orvane and for one that navolet starts (bench/browser_handoff.py).
#   bench/browser_handoff.sh [BUILD_DIR] [RUNS]   (as root: a network namespace of its own)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
runs="${2:-20}"
[ -x /usr/lib/chromium/chromium ] || { echo "missing: chromium (scripts/install-deps.sh --test)" >&2; exit 1; }
if [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up && exec python3 "$@"' sh "$root/bench/browser_handoff.py" "$build" "$runs"
fi
exec python3 "$root/bench/browser_handoff.py" "$build" "$runs"

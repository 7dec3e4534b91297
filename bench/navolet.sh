#!/usr/bin/env bash
# navolet handing one browser message to a running Orvane, 100 times: its run
# time and peak memory, and the time until the link's row is in the table.
#   bench/navolet.sh [BUILD_DIR]   (as root: in a network namespace of its own)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/runtime"
chmod 700 "$work/runtime"
export APPDATA="$work/appdata" HOME="$work" XDG_RUNTIME_DIR="$work/runtime" QT_QPA_PLATFORM=offscreen
if [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$build/bin/orvane-navolet-bench" 100
fi
exec "$build/bin/orvane-navolet-bench" 100

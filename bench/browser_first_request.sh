#!/usr/bin/env bash
# The time from our extension's sendNativeMessage to a running Orvane's first
# request for the link, in headless Chromium and in headless Firefox.
#   bench/browser_first_request.sh [BUILD_DIR] [RUNS]   (as root: it takes a network namespace of its own)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
runs="${2:-50}"
if [ -z "${ORVANE_BENCH_INSIDE:-}" ]; then
  exec unshare -n sh -c 'ip link set lo up && ORVANE_BENCH_INSIDE=1 exec bash "$0" "$1" "$2"' "$0" "$build" "$runs"
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/runtime"
chmod 700 "$work/runtime"
export APPDATA="$work/appdata" HOME="$work" XDG_RUNTIME_DIR="$work/runtime" QT_QPA_PLATFORM=offscreen
python3 "$root/bench/browser_first_request.py" "$build" "$work" "$runs"

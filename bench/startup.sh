#!/usr/bin/env bash
# Start-up and GUI-thread figures with long histories (offscreen, light theme applied).
#   bench/startup.sh [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
bin="$build/bin"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/appdata/Ferrowind" "$work/runtime"
chmod 700 "$work/runtime"
export APPDATA="$work/appdata" HOME="$work" XDG_RUNTIME_DIR="$work/runtime" QT_QPA_PLATFORM=offscreen
history="$work/appdata/Ferrowind/downloads.json"

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

printf '%-9s %-14s %-14s %-16s %-12s\n' records shown_s peak_rss_mib delete_row_ms tick_50_ms
for n in 1000 10000 100000; do
  shown=(); rss=()
  for i in 1 2 3; do
    "$bin/orvane-startup-bench" --generate "$n" "$history"
    line="$("$bin/orvane-startup-bench" 2>/dev/null | grep '^records=')"
    shown+=("$(sed -E 's/.*shown_after_s=([0-9.]+).*/\1/' <<<"$line")")
    rss+=("$(sed -E 's/.*peak_rss_mib=([0-9.]+).*/\1/' <<<"$line")")
  done
  "$bin/orvane-startup-bench" --generate "$n" "$history"
  gui="$("$bin/orvane-gui-bench" 2>/dev/null | grep '^records=')"
  printf '%-9s %-14s %-14s %-16s %-12s\n' "$n" \
    "$(printf '%s\n' "${shown[@]}" | median)" "$(printf '%s\n' "${rss[@]}" | median)" \
    "$(sed -E 's/.*delete_one_row_ms=([0-9.]+).*/\1/' <<<"$gui")" \
    "$(sed -E 's/.*refresh_tick_50_running_ms=([0-9.]+).*/\1/' <<<"$gui")"
done
echo "targets at 10000 records: shown <= 1 s, peak <= 200 MiB, delete <= 300 ms, tick <= 4 ms"

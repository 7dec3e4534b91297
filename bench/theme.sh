#!/usr/bin/env bash
# Theme switch and settings dialog figures with 1,000, 10,000 and 100,000 records (offscreen).
#   bench/theme.sh [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
offscreen_work "${1:-$root/build}"

printf '%-9s %-18s %-18s\n' records theme_switch_ms open_settings_ms
for n in 1000 10000 100000; do
  "$bin/orvane-startup-bench" --generate "$n" "$history"
  line="$("$bin/orvane-theme-bench" 2>/dev/null | grep '^records=')"
  printf '%-9s %-18s %-18s\n' "$n" \
    "$(sed -E 's/.*theme_switch_ms=([0-9.]+).*/\1/' <<<"$line")" \
    "$(sed -E 's/.*open_settings_ms=([0-9.]+).*/\1/' <<<"$line")"
done
echo "targets at 10000 records: theme switch until repainted <= 300 ms, settings dialog open <= 100 ms"

#!/usr/bin/env bash
# The filter with 1,000, 10,000 and 100,000 records (offscreen): from a key
# in the filter field to the table painted with its result, median and
# slowest of a name typed and taken back; the status choice; the field
# taking the focus (it readies the search); Clear Completed on the whole list.
#   bench/filter.sh [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
offscreen_work "${1:-$root/build}"

field() { sed -E "s/.*$1=([0-9.]+).*/\1/" <<<"$2"; }
printf '%-9s %-9s %-9s %-9s %-9s %-9s %-9s %-10s\n' records focus key key_max back back_max status clear
for n in 1000 10000 100000; do
  # Clear Completed saves the shorter list: a fresh history for each run.
  "$bin/orvane-startup-bench" --generate "$n" "$history"
  line="$("$bin/orvane-filter-bench" 2>/dev/null | grep '^records=')"
  printf '%-9s %-9s %-9s %-9s %-9s %-9s %-9s %-10s\n' "$n" "$(field focus_ms "$line")" \
    "$(field key_narrowing_ms "$line")" "$(field key_narrowing_max_ms "$line")" \
    "$(field key_widening_ms "$line")" "$(field key_widening_max_ms "$line")" \
    "$(field status_choice_ms "$line")" "$(field clear_completed_ms "$line")"
done
echo "milliseconds; target at 100000 records: each key shows its result within 50 ms"

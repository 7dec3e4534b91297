#!/usr/bin/env bash
# Start-up and GUI-thread figures with long histories (offscreen, light theme applied).
#   bench/startup.sh [BUILD_DIR]
# Each figure is also given as a ratio to the 1,000-record run of the same run
# (x1k); for the costs that must grow with the list (reading the file, the
# first save), per record too.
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
field() { sed -E "s/.*$1=([0-9.]+).*/\1/" <<<"$2"; }
ratio() { python3 -c "print(f'{$1/$2:.1f}' if $2 > 0 else '-')"; }
per_k() { python3 -c "print(f'{$1/$2*1000:.3f}')"; }

sizes=(1000 10000 100000 250000)
declare -A shown rss del1 del10 tick tick_ins load built first later
for n in "${sizes[@]}"; do
  s=(); r=()
  for i in 1 2 3; do
    "$bin/orvane-startup-bench" --generate "$n" "$history"
    line="$("$bin/orvane-startup-bench" 2>/dev/null | grep '^records=')"
    s+=("$(field shown_after_s "$line")")
    r+=("$(field peak_rss_mib "$line")")
  done
  shown[$n]="$(printf '%s\n' "${s[@]}" | median)"
  rss[$n]="$(printf '%s\n' "${r[@]}" | median)"
  "$bin/orvane-startup-bench" --generate "$n" "$history"
  gui="$("$bin/orvane-gui-bench" 2>/dev/null | grep '^records=')"
  del1[$n]="$(field delete_one_row_ms "$gui")"
  del10[$n]="$(field delete_10_rows_ms "$gui")"
  tick[$n]="$(field refresh_tick_50_running_ms "$gui")"
  tick_ins[$n]="$(field tick_after_insert_ms "$gui")"
  load[$n]="$(field load_ms "$gui")"
  built[$n]="$(field window_built_ms "$gui")"
  first[$n]="$(field first_save_ms "$gui")"
  later[$n]="$(field later_save_ms "$gui")"
done

printf '%-8s %-14s %-16s %-15s %-15s %-13s %-13s\n' records shown_s peak_rss_mib delete_row_ms delete_10_ms tick_50_ms \
  tick_after_link
for n in "${sizes[@]}"; do
  printf '%-8s %-14s %-16s %-15s %-15s %-13s %-13s\n' "$n" \
    "${shown[$n]} (x$(ratio "${shown[$n]}" "${shown[1000]}"))" "${rss[$n]} (x$(ratio "${rss[$n]}" "${rss[1000]}"))" \
    "${del1[$n]} (x$(ratio "${del1[$n]}" "${del1[1000]}"))" "${del10[$n]} (x$(ratio "${del10[$n]}" "${del10[1000]}"))" \
    "${tick[$n]} (x$(ratio "${tick[$n]}" "${tick[1000]}"))" "${tick_ins[$n]} (x$(ratio "${tick_ins[$n]}" "${tick_ins[1000]}"))"
done
echo
echo "costs that grow with the list (ms, and ms per 1,000 records):"
printf '%-8s %-20s %-22s %-20s %-14s\n' records load_file window_built first_save later_save
for n in "${sizes[@]}"; do
  printf '%-8s %-20s %-22s %-20s %-14s\n' "$n" "${load[$n]} ($(per_k "${load[$n]}" "$n"))" \
    "${built[$n]} ($(per_k "${built[$n]}" "$n"))" "${first[$n]} ($(per_k "${first[$n]}" "$n"))" "${later[$n]}"
done
echo "targets at 100000 records: shown <= 0.6 s, peak <= 200 MiB, delete one and ten <= 50 ms, tick <= 4 ms;"
echo "loading and the first save linear (the same ms per 1,000 records at every size; a first save with"
echo "10,000 or more texts to make spreads them over a few threads)"

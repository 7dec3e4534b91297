#!/usr/bin/env bash
# Start-up and GUI-thread figures with long histories (offscreen, light theme applied),
# then the real orvane's start as its user sees it, under Xvfb with a tray.
#   bench/startup.sh [BUILD_DIR]
# Each figure is also given as a ratio to the 1,000-record run of the same run
# (x1k); for the costs that must grow with the list (reading the file, the
# first save), per record too. As root it takes a network namespace of its own,
# so that no other Orvane on 127.0.0.1:61111 takes the starts' place.
# RUNS (default 5) sets how many interleaved starts each size gets from outside.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
if [ "$(id -u)" = 0 ] && [ -z "${ORVANE_BENCH_INSIDE:-}" ]; then
  exec unshare -n sh -c 'ip link set lo up && ORVANE_BENCH_INSIDE=1 exec bash "$0" "$1"' "$0" "$build"
fi
bin="$build/bin"
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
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

echo
echo "== from outside: exec of the real orvane to its main window mapped, under Xvfb with a tray"
for tool in Xvfb trayer; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/install-deps.sh --bench)" >&2; exit 1; }
done
[ -x "$bin/orvane-map-time" ] || { echo "missing: $bin/orvane-map-time (libx11-dev)" >&2; exit 1; }
xvfb_with_tray
for n in "${sizes[@]}"; do
  mkdir -p "$work/outside-$n/Ferrowind"
  printf '{"download_path": "%s"}' "$work/dl" >"$work/outside-$n/Ferrowind/settings.json"
  "$bin/orvane-startup-bench" --generate "$n" "$work/outside-$n/Ferrowind/downloads.json"
done
declare -A mapped_runs rss_runs mapped mapped_rss
# Interleaved, so that the machine's other load falls on every size alike.
for _ in $(seq "${RUNS:-5}"); do
  for n in "${sizes[@]}"; do
    line="$(APPDATA="$work/outside-$n" QT_QPA_PLATFORM=xcb "$bin/orvane-map-time" 'Halcyra Orvane v' "$bin/orvane")"
    mapped_runs[$n]+="$(field mapped_after_s "$line") "
    rss_runs[$n]+="$(field peak_rss_mib "$line") "
  done
done
printf '%-8s %-22s %-18s %-16s\n' records mapped_s later_than_1k_s peak_rss_mib
for n in "${sizes[@]}"; do
  mapped[$n]="$(tr ' ' '\n' <<<"${mapped_runs[$n]}" | grep . | median)"
  mapped_rss[$n]="$(tr ' ' '\n' <<<"${rss_runs[$n]}" | grep . | median)"
  printf '%-8s %-22s %-18s %-16s\n' "$n" "${mapped[$n]} (x$(ratio "${mapped[$n]}" "${mapped[1000]}"))" \
    "$(python3 -c "print(f'{${mapped[$n]} - ${mapped[1000]}:+.3f}')")" \
    "${mapped_rss[$n]} (x$(ratio "${mapped_rss[$n]}" "${mapped_rss[1000]}"))"
done
echo "target at 100000 records: mapped at most +0.15 s later than with 1000 (medians of ${RUNS:-5} interleaved starts)"

#!/usr/bin/env bash
# Links from outside: bursts of hand-offs, a burst to the end, the same handed
# to the real orvane beside aria2c (quiet, beside another program's disk
# writes, and just after the start), the idle cost shown and in the tray, and
# the cost of a second start.
#   bench/intake.sh [BUILD_DIR]
# Run as root: it takes a network namespace of its own for the fixed port.
# IDLE_S (default 60) sets each idle measurement's length, SETTLE_S (default
# 45) the wait before the shown one; PAIRS (default 3) the interleaved pairs
# of each case beside aria2c. Figures swing with the machine's other load.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
if [ -z "${ORVANE_BENCH_INSIDE:-}" ]; then
  exec unshare -n sh -c 'ip link set lo up && ORVANE_BENCH_INSIDE=1 exec bash "$0" "$1"' "$0" "$build"
fi
for tool in nginx aria2c Xvfb trayer xdotool xclip hyperfine /usr/bin/time dd setsid; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/install-deps.sh --bench)" >&2; exit 1; }
done
bin="$build/bin"
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
idle_s="${IDLE_S:-60}"
work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -- "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work" # nginx workers read it as another user
mkdir -p "$work/appdata/Ferrowind" "$work/runtime" "$work/dl" "$work/www" "$work/nginx/logs" "$work/nginx/tmp"
chmod 700 "$work/runtime"
export APPDATA="$work/appdata" HOME="$work" XDG_RUNTIME_DIR="$work/runtime" QT_QPA_PLATFORM=offscreen
history="$work/appdata/Ferrowind/downloads.json"
settings() { printf '{"download_path": "%s", "concurrent_downloads": %s}' "$work/dl" "$1" \
  >"$work/appdata/Ferrowind/settings.json"; }
settings 3

echo "== burst intake: 500 links, one connection each, into a window with N records"
for n in 1000 10000 100000; do
  "$bin/orvane-startup-bench" --generate "$n" "$history"
  "$bin/orvane-intake-bench" burst 500 2>/dev/null
done
echo "target at 100000 records: all_ms <= 1000, worst_gui_stall_ms <= 100, in order"

echo "== a steady flood: 10000 links spread over RATE_S (default 60) seconds, into 100000 records"
"$bin/orvane-startup-bench" --generate 100000 "$history"
"$bin/orvane-intake-bench" burst 10000 "${RATE_S:-60}" 2>/dev/null
echo "target: worst_gui_stall_ms <= 100"

echo "== burst to the end: 500 files of 100 KiB on nginx, limit 3, beside aria2c -j3 on the same files"
for i in $(seq 1 500); do head -c 102400 /dev/urandom >"$work/www/f$i.bin"; done
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off; worker_processes 2; pid $work/nginx/nginx.pid; error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http { access_log off; gzip off;
  client_body_temp_path $work/nginx/tmp/b; proxy_temp_path $work/nginx/tmp/p;
  fastcgi_temp_path $work/nginx/tmp/f; uwsgi_temp_path $work/nginx/tmp/u; scgi_temp_path $work/nginx/tmp/s;
  server { listen 127.0.0.1:$port; root $work/www; } }
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)
for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$port/f1.bin" 2>/dev/null && break; sleep 0.05; done
seq 1 500 | sed "s|.*|http://127.0.0.1:$port/f&.bin|" >"$work/list.txt"
aria_ms() {
  rm -rf "$work/aria"; mkdir -p "$work/aria"
  local start end
  start=$(date +%s.%N)
  aria2c -q -j3 -d "$work/aria" -i "$work/list.txt"
  end=$(date +%s.%N)
  python3 -c "print(round(($end-$start)*1000))"
}
aria_ms >/dev/null # warm the page cache for both
declare -A ours
for n in 1000 10000 100000; do
  "$bin/orvane-startup-bench" --generate "$n" "$history"
  [ "$n" = 10000 ] && "$bin/orvane-intake-bench" save-cost 2>/dev/null
  rm -f "$work"/dl/*
  line="$("$bin/orvane-intake-bench" to-the-end "$work/list.txt" 2>/dev/null)"
  echo "$line"
  ours[$n]="$(sed -E 's/.* all_ms=([0-9.]+).*/\1/' <<<"$line")"
  completed="$(python3 -c "import json,sys; d=json.load(open('$history')); print(sum(1 for r in d if r.get('status')=='Completed' and ':$port/' in r.get('url','')))" 2>/dev/null || echo '?')"
  aria="$(aria_ms)"
  python3 -c "print(f'records=$n: $completed of 500 Completed in the file; aria2c -j3 {$aria} ms; ratio {${ours[$n]}/$aria:.2f} x aria2c; x{${ours[$n]}/${ours[1000]}:.2f} of the 1000-record run')"
done
echo "target: at most 1.0 x aria2c at 100000 records"

echo "== a burst of failures: 300 links to missing files (404), into 1000 and 100000 records; each failure box"
echo "   dismissed as it opens (with all that wait), then the Delete question for one row"
seq 1 300 | sed "s|.*|http://127.0.0.1:$port/missing-&.bin|" >"$work/missing.txt"
for n in 1000 100000; do
  "$bin/orvane-startup-bench" --generate "$n" "$history"
  "$bin/orvane-intake-bench" failures "$work/missing.txt" 2>/dev/null
done
echo "target: most_boxes_open=1; the Delete question within 1000 ms of the last dismissal (after_last_dismissal_ms)"

xvfb_with_tray

echo "== from outside: the same 500 links handed to the real orvane (window shown, 100000 records) until its"
echo "   file says all are \"Completed\", beside aria2c -j3; interleaved pairs, each orvane a fresh start"
"$bin/orvane-startup-bench" --generate 100000 "$work/base.json"
outside="$work/outside/Ferrowind"
mkdir -p "$outside" "$work/dl-outside"
printf '{"download_path": "%s", "concurrent_downloads": 3}' "$work/dl-outside" >"$outside/settings.json"
orvane_ms() { # seconds to wait after the listener first accepts
  cp "$work/base.json" "$outside/downloads.json"
  # A fresh folder, as aria2c gets: a folder that once held thousands of names
  # stays large, and every name looked up in it costs more.
  rm -rf "$work/dl-outside"
  mkdir "$work/dl-outside"
  APPDATA="$work/outside" QT_QPA_PLATFORM=xcb "$bin/orvane" >/dev/null 2>&1 &
  local o=$! line
  python3 "$root/bench/handoff_to_end.py" wait-listener
  sleep "$1"
  line="$(python3 "$root/bench/handoff_to_end.py" run "$work/list.txt" "$outside/downloads.json" || true)"
  kill -9 "$o"
  wait "$o" 2>/dev/null || true
  # A run that never ends counts as the poller's two minutes.
  [[ "$line" =~ all_ms=([0-9]+) ]] && echo "${BASH_REMATCH[1]}" || echo 120000
}
# Another program writing to the same disk without pause, in a session of its
# own so that it ends with its dd.
disk_writer() {
  setsid bash -c 'while true; do dd if=/dev/zero of="$0" bs=1M count=1024 conv=fsync status=none; done' \
    "$work/dd-load" &
  writer=$!
  pids+=("-$writer")
  sleep 2
}
declare -A case_ratios
for case in quiet loaded just-started; do
  writer=""
  [ "$case" = loaded ] && disk_writer
  delay=3
  [ "$case" = just-started ] && delay=0.2
  ours_all=(); aria_all=()
  for i in $(seq "${PAIRS:-3}"); do
    o="$(orvane_ms "$delay")"
    a="$(aria_ms)"
    ours_all+=("$o"); aria_all+=("$a")
    python3 -c "print(f'$case pair $i: orvane $o ms, aria2c $a ms, ratio {$o/$a:.2f}')"
  done
  if [ -n "$writer" ]; then kill -- "-$writer"; wait "$writer" 2>/dev/null || true; rm -f "$work/dd-load"; fi
  case_ratios[$case]="$(python3 -c "
import statistics as s
o=[$(IFS=,; echo "${ours_all[*]}")]; a=[$(IFS=,; echo "${aria_all[*]}")]
print(f'median of ratios {s.median([x/y for x,y in zip(o,a)]):.2f}, medians {s.median(o):.0f} / {s.median(a):.0f} ms = {s.median(o)/s.median(a):.2f}')")"
done
for case in quiet loaded just-started; do echo "$case: ${case_ratios[$case]}"; done
echo "cases: quiet 3 s after the listener first accepts; loaded beside a dd ... conv=fsync loop on the same disk;"
echo "just-started 0.2 s after the listener first accepts. target: at most 0.8 x aria2c in each"

echo "== idle, window shown: 100000 records, clipboard watching on, nothing running (after ${SETTLE_S:-45} s)"
"$bin/orvane-startup-bench" --generate 100000 "$history"
printf 'just words' | xclip -selection clipboard
QT_QPA_PLATFORM=xcb "$bin/orvane" >/dev/null 2>&1 &
shown=$!
pids+=($shown)
sleep "${SETTLE_S:-45}"
# Every thread's run time from /proc, in nanoseconds, and the kernel's ticks.
run_ns() { cat "/proc/$1"/task/*/schedstat | awk '{n += $1} END {print n}'; }
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
a_ns="$(run_ns "$shown")"; a_t="$(ticks "$shown")"
sleep "$idle_s"
b_ns="$(run_ns "$shown")"; b_t="$(ticks "$shown")"
python3 -c "print(f'idle, window shown: {($b_ns-$a_ns)/1e9/$idle_s*100:.4f} % of one core over $idle_s s ' \
  f'({($b_ns-$a_ns)/1e6:.1f} ms; {$b_t-$a_t} ticks of 1/$(getconf CLK_TCK) s)')"
kill "$shown"
wait "$shown" 2>/dev/null || true
echo "target: <= 0.03 %"

echo "== idle in the tray: 10000 records, clipboard watching on"
"$bin/orvane-startup-bench" --generate 10000 "$history"
QT_QPA_PLATFORM=xcb "$bin/orvane" >/dev/null 2>&1 &
orvane=$!
pids+=($orvane)
for _ in $(seq 200); do xdotool search --onlyvisible --name '^Halcyra Orvane v' >/dev/null 2>&1 && break; sleep 0.05; done
# Hide it through the tray menu's first entry.
icon=""
for _ in $(seq 200); do
  for w in $(xdotool search --onlyvisible --pid "$orvane" 2>/dev/null); do
    eval "$(xdotool getwindowgeometry --shell "$w")"
    if [ "$WIDTH" -le 64 ] && [ "$HEIGHT" -le 64 ]; then icon="$((X + WIDTH / 2)) $((Y + HEIGHT / 2))"; fi
  done
  [ -n "$icon" ] && break; sleep 0.05
done
# shellcheck disable=SC2086
xdotool mousemove $icon click 3; sleep 0.5; xdotool key Down Return; sleep 1
if xdotool search --onlyvisible --name '^Halcyra Orvane v' >/dev/null 2>&1; then echo "(window still visible)"; fi
cpu() { awk '{print $14 + $15}' "/proc/$orvane/stat"; }
tck="$(getconf CLK_TCK)"
measure() {
  local a b; a="$(cpu)"; sleep "$idle_s"; b="$(cpu)"
  python3 -c "print(f'$1: {($b-$a)/$tck/$idle_s*100:.3f} % of one core over $idle_s s')"
}
printf 'just words' | xclip -selection clipboard
measure "idle, short text on the clipboard"
head -c 1000000 /dev/zero | tr '\0' 'x' | xclip -selection clipboard
measure "idle, 1 MB text on the clipboard"
echo "target: <= 0.5 %"

echo "== second start that hands over a link (the first one idles in the tray)"
hyperfine -N --warmup 3 --runs 30 --style basic "$bin/orvane http://127.0.0.1:9/second.bin" 2>/dev/null | grep -E "Time|Range"
/usr/bin/time -f "peak memory: %M KiB" "$bin/orvane" http://127.0.0.1:9/second.bin

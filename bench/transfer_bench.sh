#!/usr/bin/env bash
# Loopback download benchmark: orvane-get against aria2c, axel and curl.
#
#   bench/transfer_bench.sh [path/to/orvane-get]
#
# Starts its own nginx on 127.0.0.1 and runs, interleaved, for each tool:
#   1. capped:    256 MiB, nginx limit_rate 4m per connection, 8 connections
#   2. unlimited: 1 GiB into a folder on the real disk, 8 connections, merge included
# Every result is checked by sha256. Prints medians (wall, CPU, peak memory) and ratios.
#
# Environment: RUNS (default 5), CAPPED_CURL_RUNS (default 1: curl needs about 64 s
# per capped run), BENCH_DIR (work folder on the disk under test, default
# ./build-bench-transfer), KEEP=1 keeps the work folder.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
orvane_get=${1:-$here/build-transfer/bin/orvane-get}
runs=${RUNS:-5}
capped_curl_runs=${CAPPED_CURL_RUNS:-1}
work=${BENCH_DIR:-$here/build-bench-transfer}

for tool in nginx aria2c axel curl sha256sum /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "missing: $tool (apt-get install nginx-light aria2 axel curl time)" >&2; exit 1; }
done
[ -x "$orvane_get" ] || { echo "orvane-get not found at $orvane_get (build target orvane-get)" >&2; exit 1; }

mkdir -p "$work"/{docroot,out,times}
work=$(cd "$work" && pwd)
# shellcheck source=bench/lib.sh
. "$here/bench/lib.sh"
nginx_work

make_file() { # name MiB
    local f=$work/docroot/$1
    [ -f "$f" ] && [ "$(stat -c %s "$f")" -eq $(($2 * 1024 * 1024)) ] || head -c $(($2 * 1024 * 1024)) /dev/urandom >"$f"
}
make_file capped.bin 256
make_file full.bin 1024
sum_capped=$(sha256sum "$work/docroot/capped.bin" | cut -d' ' -f1)
sum_full=$(sha256sum "$work/docroot/full.bin" | cut -d' ' -f1)

free_port
start_nginx 4 1024 <<CONF
  default_type application/octet-stream;
  sendfile on;
  gzip off;
  server {
    listen 127.0.0.1:$port;
    root $work/docroot;
    location /capped/ { alias $work/docroot/; limit_rate 4m; }
    location / { }
  }
CONF
for _ in $(seq 100); do curl -sf -o /dev/null -I "http://127.0.0.1:$port/capped.bin" && break; sleep 0.05; done
curl -sf -o /dev/null -I "http://127.0.0.1:$port/capped.bin" || { echo "nginx did not start" >&2; cat "$work/nginx/logs/error.log" >&2; exit 1; }

calc() { awk "BEGIN { print $* }"; }

# run SCENARIO TOOL URL NAME SUM: one timed download into $work/out, checked and removed.
run() {
    local scenario=$1 tool=$2 url=$3 name=$4 sum=$5 out=$work/out log=$work/times/last
    rm -rf "${out:?}"/* && sync
    case $tool in
    orvane-get) cmd=("$orvane_get" "$url" -n 8 -o "$out" --overwrite) ;;
    aria2c) cmd=(aria2c -q -x8 -s8 --allow-overwrite=true -d "$out" -o "$name" "$url") ;;
    axel) cmd=(axel -q -n 8 -o "$out/$name" "$url") ;;
    curl) cmd=(curl -sf -o "$out/$name" "$url") ;;
    esac
    /usr/bin/time -v -o "$log" "${cmd[@]}" >/dev/null 2>&1 || { echo "$tool failed on $scenario" >&2; return 1; }
    local got
    got=$(sha256sum "$out/$name" | cut -d' ' -f1)
    [ "$got" = "$sum" ] || { echo "$tool: wrong sha256 on $scenario" >&2; exit 1; }
    if ls "$out" | grep -v -x -F "$name" | grep -q .; then echo "$tool left files: $(ls "$out")" >&2; fi
    local wall user sys rss
    wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,a,":"); s=0; for(i=1;i<=n;i++) s=s*60+a[i]; print s}' "$log")
    user=$(awk -F': ' '/User time/ {print $2}' "$log")
    sys=$(awk -F': ' '/System time/ {print $2}' "$log")
    rss=$(awk -F': ' '/Maximum resident/ {print $2}' "$log")
    echo "$wall $(calc "$user + $sys") $rss" >>"$work/times/$scenario-$tool"
    printf '  %-9s %-10s %7.2f s  cpu %6.2f s  peak %6.1f MiB\n' "$scenario" "$tool" "$wall" \
        "$(calc "$user + $sys")" "$(calc "$rss / 1024")"
}

median() { # file column
    sort -g -k"$2" "$1" | awk -v c="$2" '{v[NR]=$c} END {if (NR%2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'
}

tools=(orvane-get aria2c axel curl)
echo "capped: 256 MiB, limit_rate 4m per connection, $runs runs (curl $capped_curl_runs)"
for i in $(seq "$runs"); do
    for tool in "${tools[@]}"; do
        [ "$tool" = curl ] && [ "$i" -gt "$capped_curl_runs" ] && continue
        run capped "$tool" "http://127.0.0.1:$port/capped/capped.bin" capped.bin "$sum_capped"
    done
done
echo "unlimited: 1 GiB to $work/out, $runs runs"
for i in $(seq "$runs"); do
    for tool in "${tools[@]}"; do
        run unlimited "$tool" "http://127.0.0.1:$port/full.bin" full.bin "$sum_full"
    done
done

echo
printf '%-10s %-10s %10s %10s %12s\n' scenario tool "wall (s)" "cpu (s)" "peak (MiB)"
declare -A wall cpu mem
for scenario in capped unlimited; do
    for tool in "${tools[@]}"; do
        f=$work/times/$scenario-$tool
        wall[$scenario-$tool]=$(median "$f" 1)
        cpu[$scenario-$tool]=$(median "$f" 2)
        mem[$scenario-$tool]=$(median "$f" 3)
        printf '%-10s %-10s %10.2f %10.2f %12.1f\n' "$scenario" "$tool" "${wall[$scenario-$tool]}" \
            "${cpu[$scenario-$tool]}" "$(calc "${mem[$scenario-$tool]} / 1024")"
    done
done

ratio() { calc "$1 / $2"; }
verdict() { [ "$(calc "$1 <= 1")" = 1 ] && echo met || echo MISSED; }
echo
echo "ratios (orvane-get / peer; below 1 is better):"
r=$(ratio "${wall[capped-orvane-get]}" "${wall[capped-aria2c]}")
printf '  capped wall vs aria2c       %5.2f  target <= 1: %s\n' "$r" "$(verdict "$r")"
for peer in aria2c axel curl; do
    r=$(ratio "${wall[unlimited-orvane-get]}" "${wall[unlimited-$peer]}")
    printf '  unlimited wall vs %-9s %5.2f  target < 1: %s\n' "$peer" "$r" "$(verdict "$r")"
done
r=$(ratio "${mem[unlimited-orvane-get]}" "${mem[unlimited-aria2c]}")
printf '  unlimited peak memory vs aria2c %5.2f  target <= 1: %s\n' "$r" "$(verdict "$r")"

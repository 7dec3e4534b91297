#!/usr/bin/env bash
# windows_get.sh [WINDOWS_BUILD] [LINUX_BUILD] [SIZE_MIB]: one large file
# (1 GiB by default) from a local nginx, fetched by orvane-get.exe under Wine,
# by the dependency bundle's curl.exe under Wine, by the Linux orvane-get and by
# aria2c; prints the wall time and rate of each, every copy checked byte for
# byte. A figure for comparison, no target.
#   WINDOWS_BUILD  the CMake build of scripts/build-windows.sh (build-windows/build)
#   LINUX_BUILD    a Linux build with orvane-get (build-test)
# As root it runs in a network namespace of its own.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
win="$(realpath -m "${1:-$root/build-windows/build}")"
linux="$(realpath -m "${2:-$root/build-test}")"
mib="${3:-1024}"
if [ -z "${ORVANE_BENCH_NAMESPACE:-}" ] && [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
  exec unshare -n env ORVANE_BENCH_NAMESPACE=1 sh -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$win" "$linux" "$mib"
fi
deps="$(sed -n 's/^ORVANE_WIN64_DEPS:[A-Z]*=//p' "$win/CMakeCache.txt")"
[ -x "$win/bin/orvane-get.exe" ] || { echo "no $win/bin/orvane-get.exe: run scripts/build-windows.sh first"; exit 1; }

work="$(mktemp -d /tmp/orvane-bench-windows.XXXXXX)"
export WINEPREFIX="$work/prefix" WINEDEBUG=-all
nginx_pid=""
cleanup() {
  wineserver -k 2>/dev/null || true
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/logs" "$work/tmp" "$work/out"
echo "Making a $mib MiB file..."
head -c "$((mib * 1024 * 1024))" /dev/urandom >"$work/www/big.bin"
want="$(sha256sum <"$work/www/big.bin" | cut -d' ' -f1)"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
cat >"$work/nginx.conf" <<EOF
daemon off;
worker_processes 4;
$([ "$(id -u)" -eq 0 ] && echo "user root root;")
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 512; }
http {
  access_log off;
  client_body_temp_path $work/tmp/body; proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi; uwsgi_temp_path $work/tmp/uwsgi; scgi_temp_path $work/tmp/scgi;
  sendfile on;
  server { listen 127.0.0.1:$port; root $work/www; }
}
EOF
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
"$nginx_bin" -p "$work" -c "$work/nginx.conf" -e "$work/logs/error.log" &
nginx_pid=$!
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.05; done
url="http://127.0.0.1:$port/big.bin"

mkdir -p "$WINEPREFIX"
wineserver -p30 </dev/null >/dev/null 2>&1
wineboot -i </dev/null >/dev/null 2>&1
export WINEPATH="Z:${deps//\//\\}\\bin"
out_win="Z:${work//\//\\}\\out"

# run NAME FILE CMD...: times CMD, checks FILE, prints a line
run() {
  local name=$1 file=$2 start end
  shift 2
  rm -f "$work/out/"*
  start=$(date +%s.%N)
  "$@" </dev/null >"$work/run.log" 2>&1 || { echo "$name failed:"; cat "$work/run.log"; return 1; }
  end=$(date +%s.%N)
  local got
  got="$(sha256sum <"$file" | cut -d' ' -f1)"
  [ "$got" = "$want" ] || { echo "$name: the copy differs"; return 1; }
  awk -v n="$name" -v s="$start" -v e="$end" -v m="$mib" \
    'BEGIN { printf "  %-38s %7.2f s  %8.1f MiB/s\n", n, e - s, m / (e - s) }'
}

echo "$mib MiB from nginx on 127.0.0.1 (wall time, rate):"
run "orvane-get.exe -n 8 (Wine)" "$work/out/big.bin" wine "$win/bin/orvane-get.exe" -n 8 -o "$out_win" "$url"
run "orvane-get.exe -n 1 (Wine)" "$work/out/big.bin" wine "$win/bin/orvane-get.exe" -n 1 -o "$out_win" "$url"
run "curl.exe of the bundle (Wine)" "$work/out/big.bin" wine "$deps/bin/curl.exe" -s -o "$out_win\\big.bin" "$url"
if [ -x "$linux/bin/orvane-get" ]; then
  run "orvane-get -n 8 (Linux)" "$work/out/big.bin" "$linux/bin/orvane-get" -n 8 -o "$work/out" "$url"
  run "orvane-get -n 1 (Linux)" "$work/out/big.bin" "$linux/bin/orvane-get" -n 1 -o "$work/out" "$url"
fi
if command -v aria2c >/dev/null; then
  run "aria2c -x 8 -s 8 (Linux)" "$work/out/big.bin" aria2c -q -x 8 -s 8 -d "$work/out" -o big.bin "$url"
fi

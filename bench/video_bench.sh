#!/usr/bin/env bash
# Video road benchmark: the media extractor alone against Orvane's worker, on
# media made by ffmpeg and served by our own nginx on 127.0.0.1.
#
#   bench/video_bench.sh [path/to/orvane-video-bench]
#
# Media: a 30 s progressive mp4 (640x360, about 4 MB) and an HLS stream of
# 1,000 segments. Environment: RUNS (default 5), BENCH_DIR (work folder,
# default ./build-bench-video), KEEP=1 keeps it.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
bench=${1:-$here/build/bin/orvane-video-bench}
runs=${RUNS:-5}
work=${BENCH_DIR:-$here/build-bench-video}

for tool in nginx ffmpeg yt-dlp; do
    command -v "$tool" >/dev/null || { echo "missing: $tool (apt-get install nginx-light ffmpeg yt-dlp)" >&2; exit 1; }
done
[ -x "$bench" ] || { echo "orvane-video-bench not found at $bench (build target orvane-video-bench)" >&2; exit 1; }

mkdir -p "$work"/{docroot/hls,out,nginx/logs,nginx/tmp}
work=$(cd "$work" && pwd)
nginx_pid=
cleanup() {
    [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
    [ "${KEEP:-0}" = 1 ] || rm -rf "$work"
}
trap cleanup EXIT

q=(-hide_banner -loglevel error -y)
[ -f "$work/docroot/clip.mp4" ] || ffmpeg "${q[@]}" -f lavfi -i testsrc=size=640x360:rate=25:duration=30 \
    -f lavfi -i sine=frequency=440:duration=30 -c:v libx264 -preset veryfast -b:v 1M -pix_fmt yuv420p \
    -c:a aac -b:a 96k -shortest "$work/docroot/clip.mp4"
# One frame a segment: 1,000 key frames at 10 a second.
[ -f "$work/docroot/hls/index.m3u8" ] || ffmpeg "${q[@]}" -f lavfi -i testsrc=size=160x120:rate=10:duration=100 \
    -c:v libx264 -g 1 -pix_fmt yuv420p -f hls -hls_time 0.1 -hls_list_size 0 \
    -hls_segment_filename "$work/docroot/hls/s%04d.ts" "$work/docroot/hls/index.m3u8"
echo "HLS segments: $(grep -c '^s' "$work/docroot/hls/index.m3u8")"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
user_line=; [ "$(id -u)" = 0 ] && user_line="user root root;"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 2;
$user_line
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  types { video/mp4 mp4; application/vnd.apple.mpegurl m3u8; video/mp2t ts; }
  gzip off;
  server { listen 127.0.0.1:$port; root $work/docroot; }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 50); do
    (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break
    sleep 0.1
done
"$bench" "$work/out" "$runs" "http://127.0.0.1:$port/clip.mp4" "http://127.0.0.1:$port/hls/index.m3u8"

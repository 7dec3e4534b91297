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

mkdir -p "$work"/{docroot/hls,out}
work=$(cd "$work" && pwd)
# shellcheck source=bench/lib.sh
. "$here/bench/lib.sh"
nginx_work

q=(-hide_banner -loglevel error -y)
[ -f "$work/docroot/clip.mp4" ] || ffmpeg "${q[@]}" -f lavfi -i testsrc=size=640x360:rate=25:duration=30 \
    -f lavfi -i sine=frequency=440:duration=30 -c:v libx264 -preset veryfast -b:v 1M -pix_fmt yuv420p \
    -c:a aac -b:a 96k -shortest "$work/docroot/clip.mp4"
# One frame a segment: 1,000 key frames at 10 a second.
[ -f "$work/docroot/hls/index.m3u8" ] || ffmpeg "${q[@]}" -f lavfi -i testsrc=size=160x120:rate=10:duration=100 \
    -c:v libx264 -g 1 -pix_fmt yuv420p -f hls -hls_time 0.1 -hls_list_size 0 \
    -hls_segment_filename "$work/docroot/hls/s%04d.ts" "$work/docroot/hls/index.m3u8"
echo "HLS segments: $(grep -c '^s' "$work/docroot/hls/index.m3u8")"

free_port
start_nginx 2 256 <<CONF
  types { video/mp4 mp4; application/vnd.apple.mpegurl m3u8; video/mp2t ts; }
  gzip off;
  server { listen 127.0.0.1:$port; root $work/docroot; }
CONF
"$bench" "$work/out" "$runs" "http://127.0.0.1:$port/clip.mp4" "http://127.0.0.1:$port/hls/index.m3u8"

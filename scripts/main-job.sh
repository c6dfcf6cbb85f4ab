#!/usr/bin/env bash
# The main job: a real transcode through the router and its workers.
#   1. install dependencies and build (Release),
#   2. generate a 1280x720 H.264 test clip,
#   3. start a router, decode the clip through one session and encode it
#      through another (H.264 by default), writing a playable file,
#   4. verify the output with the ffmpeg tool (picture count and PSNR).
# Usage: scripts/main-job.sh [CODEC] [BITRATE]    CODEC: H264 (default), VP8, MPEG1
set -euo pipefail
cd "$(dirname "$0")/.."

codec="${1:-H264}"
bitrate="${2:-4000000}"

bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target transcoder coreclient_program

out=out
mkdir -p "$out"
case "${codec^^}" in
  H264) ext=mp4 ;;
  VP8) ext=webm ;;
  MPEG1) ext=mkv ;;
  *) echo "unknown codec $codec" >&2; exit 2 ;;
esac

build/bin/coreclient generate --output "$out/clip.mp4" --width 1280 --height 720 --frames 300 --fps 30
progress=()
if [ -t 2 ]; then progress=(--progress); fi
build/bin/coreclient transcode --input "$out/clip.mp4" --output "$out/transcoded.$ext" --overwrite \
  --codec "$codec" --bitrate "$bitrate" --work-dir "$out" "${progress[@]}"
build/bin/coreclient verify --reference "$out/clip.mp4" --output "$out/transcoded.$ext" --min-psnr 35

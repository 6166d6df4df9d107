#!/usr/bin/env bash
# Realistic screen content: Chromium (through tests/diag/chromium-wrapper.sh, in a window on
# a private 1920x1080 Xvfb) showing a long shop catalogue (catalogue.html) that scrolls in
# bursts and types into its search field by itself. Recorded for SECONDS, all at the same
# time so that every recorder sees the same screen under the same load:
#   - the helper, and each further NAME=PATH helper given (an older build, a wrapper script
#     that sets other encoder settings);
#   - `ffmpeg -f x11grab` + libx264 ultrafast CRF 23 (its usual settings);
#   - a lossless RGB capture (x11grab + libx264rgb, quantiser 0), the reference.
# The recorders measured are pinned to the same two cores (TAVRO_BENCH_CORES, default 0,1),
# the browser and the reference to others (TAVRO_BENCH_OTHER_CORES, default 2-7). Reports
# CPU time, frames and MiB per minute of each (report.sh), the helpers' CPU against
# ffmpeg's, and the median PSNR of the luma against the reference (frame_match: each
# sampled frame against the best reference frame near its time). ffmpeg's PSNR is lower
# by its own RGB-to-YUV conversion's rounding (swscale, not the helper's libyuv), so it is
# shown, not compared. TAVRO_BENCH_SHOT=file.png keeps a picture of the screen 5 s in,
# TAVRO_BENCH_KEEP=folder the recordings and the reference.
# The load average is printed before and after. Not part of `make test`.
#
#   bench/helper/scroll.sh [path/to/CaptureHelper] [seconds] [NAME=path/to/helper ...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
helper=$(realpath "${1:-$here/../../build/bin/CaptureHelper}")
secs=${2:-20}
shift 2 || shift $#
others=()
for a in "$@"; do others+=("${a%%=*}=$(realpath "${a#*=}")"); done
match=$(dirname "$helper")/frame_match
[[ -x $match ]] || match=$here/../../build/bin/frame_match
cores=${TAVRO_BENCH_CORES:-0,1}
other=${TAVRO_BENCH_OTHER_CORES:-2-7}
wrapper=$(realpath "$here/../../tests/diag/chromium-wrapper.sh")

exec "$here/../../tests/helper/media_env.sh" --screen 1920x1080 --no-pulse -- bash -c '
set -euo pipefail
helper=$1; secs=$2; match=$3; cores=$4; other=$5; wrapper=$6; page=$7; shift 7; d=$TAVRO_MEDIA_DIR
. "'"$here"'/report.sh"
cpu() { awk -F": " "/User time|System time/{s+=\$2} END{printf \"%.2f\", s}" "$1"; }
TAVRO_WRAPPER_WINDOW=1 taskset -c "$other" "$wrapper" --window-size=1920,1080 --user-data-dir="$d/profile" \
  "file://$page" >"$d/chromium.log" 2>&1 &
browser=$!
trap "kill $browser 2>/dev/null || true" EXIT
sleep 8  # the browser starts and the page draws its 600 cards
xdotool mousemove 1800 1000 2>/dev/null || true
echo "load average before: $(cut -d" " -f1-3 /proc/loadavg)"
taskset -c "$other" ffmpeg -v error -y -f x11grab -framerate 30 -video_size 1920x1080 -i "$DISPLAY" \
  -t $((secs + 4)) -c:v libx264rgb -preset ultrafast -qp 0 -fps_mode cfr "$d/reference.mkv" </dev/null &
ref=$!
sleep 1
start() { echo "{\"includeMic\":false,\"mode\":\"display\",\"outputPath\":\"$d/$1.mp4\",\"target\":\"display-0\",\"type\":\"start\"}"; }
names=(); pids=()
for a in "helper=$helper" "$@"; do
  n=${a%%=*}; names+=("$n")
  ( start "$n"; sleep "$secs"; echo "{\"type\":\"stop\"}" ) | /usr/bin/time -v -o "$d/$n.time" \
    taskset -c "$cores" "${a#*=}" >"$d/$n.events" 2>"$d/$n.err" &
  pids+=($!)
done
/usr/bin/time -v -o "$d/ffmpeg.time" taskset -c "$cores" ffmpeg -v error -y -f x11grab -framerate 30 \
  -video_size 1920x1080 -i "$DISPLAY" -t "$secs" -fps_mode passthrough -c:v libx264 -preset ultrafast \
  -crf 23 -g 60 -pix_fmt yuv420p "$d/ffmpeg.mp4" </dev/null &
pids+=($!)
for p in "${pids[@]}"; do wait "$p" || true; done
wait $ref || true
[[ -n ${TAVRO_BENCH_KEEP:-} ]] && cp "$d"/*.mp4 "$d/reference.mkv" "$TAVRO_BENCH_KEEP"/
[[ -n ${TAVRO_BENCH_SHOT:-} ]] && ffmpeg -v error -y -ss 5 -i "$d/reference.mkv" -frames:v 1 "$TAVRO_BENCH_SHOT"
echo "load average after: $(cut -d" " -f1-3 /proc/loadavg)"
echo "== scroll, $secs s of 1920x1080, recorders on cores $cores"
for n in "${names[@]}"; do
  grep -q finished "$d/$n.events" || { echo "helper $n did not finish"; cat "$d/$n.err"; exit 1; }
  report "$n" "$d/$n.mp4" "$d/$n.time" "$secs"
done
report "ffmpeg x11grab" "$d/ffmpeg.mp4" "$d/ffmpeg.time" "$secs"
for n in "${names[@]}"; do
  echo "CPU ratio $n / ffmpeg: $(awk -v h="$(cpu "$d/$n.time")" -v f="$(cpu "$d/ffmpeg.time")" "BEGIN{printf \"%.2f\", h/f}")"
  grep -h "frames written\|cheaper" "$d/$n.err" | sed "s/^/  $n: /" || true
done
dec() { ffmpeg -v error -i "$1" -vf fps=30 -f rawvideo -pix_fmt "$2" -; }
args=()
for n in "${names[@]}" ffmpeg; do args+=("$n=$d/$n.yuv"); dec "$d/$n.mp4" yuv420p >"$d/$n.yuv"; done
"$match" 1920 1080 <(dec "$d/reference.mkv" bgra) "${args[@]}"
' bench "$helper" "$secs" "$match" "$cores" "$other" "$wrapper" "$here/catalogue.html" "${others[@]}"

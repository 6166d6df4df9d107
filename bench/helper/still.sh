#!/usr/bin/env bash
# A mostly still screen, CaptureHelper beside `ffmpeg -f x11grab` + libx264 ultrafast in the
# same run: 1920x1080 at 30 fps, grey, and either only a 160x90 patch animating (ffplay of
# testsrc2, "patch") or a typing-like scene (x_scene typing: a block every 120 ms, a blinking
# cursor, "typing"). Each recorder records SECONDS; reports CPU time, frames and size, the
# ratio of the helper's CPU time to ffmpeg's, and the helper's own counts (frames repeated
# without the encoder). TAVRO_HELPER_DAMAGE=0 in the environment gives the helper without
# damage tracking, for comparison. Not part of `make test`.
#
#   bench/helper/still.sh [path/to/CaptureHelper] [seconds] [patch|typing ...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
helper=$(realpath "${1:-$here/../../build/bin/CaptureHelper}")
secs=${2:-20}
shift 2 || true
cases=("${@:-patch typing}")
scene=$(dirname "$helper")/x_scene
[[ -x $scene ]] || scene=$here/../../build/bin/x_scene

exec "$here/../../tests/helper/media_env.sh" --screen 1920x1080 --no-pulse -- bash -c '
set -euo pipefail
helper=$1; secs=$2; scene=$3; shift 3; d=$TAVRO_MEDIA_DIR
. "'"$here"'/report.sh"
echo "load average before: $(cut -d" " -f1-3 /proc/loadavg)"
for c in $*; do
  xsetroot -solid grey50
  case $c in
    patch) ffplay -v error -f lavfi -i testsrc2=size=160x90:rate=30 -left 800 -top 500 -noborder -an >/dev/null 2>&1 & ;;
    typing) "$scene" typing 1200x700+300+150 $((2 * secs + 40)) >/dev/null & ;;
  esac
  shown=$!
  sleep 2
  start="{\"includeMic\":false,\"mode\":\"display\",\"outputPath\":\"$d/helper-$c.mp4\",\"target\":\"display-0\",\"type\":\"start\"}"
  ( echo "$start"; sleep "$secs"; echo "{\"type\":\"stop\"}" ) | \
    /usr/bin/time -v -o "$d/helper-$c.time" "$helper" >"$d/helper-$c.events" 2>"$d/helper-$c.err" || true
  /usr/bin/time -v -o "$d/ffmpeg-$c.time" ffmpeg -v error -y -f x11grab -framerate 30 -video_size 1920x1080 -i "$DISPLAY" \
    -t "$secs" -c:v libx264 -preset ultrafast -crf 23 -g 60 -pix_fmt yuv420p "$d/ffmpeg-$c.mp4" </dev/null
  kill $shown 2>/dev/null || true; wait $shown 2>/dev/null || true
  echo "== $c, $secs s"
  report "CaptureHelper" "$d/helper-$c.mp4" "$d/helper-$c.time" "$secs"
  report "ffmpeg x11grab" "$d/ffmpeg-$c.mp4" "$d/ffmpeg-$c.time" "$secs"
  awk -F": " "/User time|System time/{s+=\$2} END{printf \"%s\", s}" "$d/helper-$c.time" > "$d/h"
  awk -F": " "/User time|System time/{s+=\$2} END{printf \"%s\", s}" "$d/ffmpeg-$c.time" > "$d/f"
  echo "CPU ratio helper/ffmpeg: $(awk -v h="$(cat $d/h)" -v f="$(cat $d/f)" "BEGIN{printf \"%.2f\", h/f}")"
  grep -h "frames written" "$d/helper-$c.err" | sed "s/^[0-9\/: ]*//" || true
done
echo "load average after: $(cut -d" " -f1-3 /proc/loadavg)"
' bench "$helper" "$secs" "$scene" "${cases[@]}"

#!/usr/bin/env bash
# A mostly still screen, CaptureHelper beside `ffmpeg -f x11grab` + libx264 ultrafast in the
# same run: 1920x1080 at 30 fps, grey, and either only a 160x90 patch animating (ffplay of
# testsrc2, "patch") or a typing-like scene (x_scene typing: a block every 120 ms, a blinking
# cursor, "typing") or nothing but the pointer moving every 5 s ("still"). Each recorder
# records SECONDS; reports CPU time, frames and size, the ratio of the helper's CPU time to
# ffmpeg's, and the helper's own counts (frames repeated without the encoder).
# TAVRO_HELPER_DAMAGE=0 in the environment gives the helper without damage tracking, for
# comparison. TAVRO_BENCH_CORES (e.g. 0,1) pins the recorders to those
# cores; TAVRO_BENCH_BEFORE=path records each case with a second helper too, and
# TAVRO_BENCH_OLD=path with a third (one after the other). Not part of `make test`.
#
#   bench/helper/still.sh [path/to/CaptureHelper] [seconds] [patch|typing|still ...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
helper=$(realpath "${1:-$here/../../build/bin/CaptureHelper}")
secs=${2:-20}
shift 2 || true
cases=("${@:-patch typing}")
scene=$(dirname "$helper")/x_scene
[[ -x $scene ]] || scene=$here/../../build/bin/x_scene

export TAVRO_BENCH_CORES=${TAVRO_BENCH_CORES:-}
export TAVRO_BENCH_BEFORE=${TAVRO_BENCH_BEFORE:+$(realpath "$TAVRO_BENCH_BEFORE")}
export TAVRO_BENCH_OLD=${TAVRO_BENCH_OLD:+$(realpath "$TAVRO_BENCH_OLD")}
exec "$here/../../tests/helper/media_env.sh" --screen 1920x1080 --no-pulse -- bash -c '
set -euo pipefail
helper=$1; secs=$2; scene=$3; shift 3; d=$TAVRO_MEDIA_DIR
. "'"$here"'/report.sh"
pin=(); [[ -n $TAVRO_BENCH_CORES ]] && pin=(taskset -c "$TAVRO_BENCH_CORES")
echo "load average before: $(cut -d" " -f1-3 /proc/loadavg)"
for c in $*; do
  xsetroot -solid grey50
  case $c in
    patch) ffplay -v error -f lavfi -i testsrc2=size=160x90:rate=30 -left 800 -top 500 -noborder -an >/dev/null 2>&1 & ;;
    typing) "$scene" typing 1200x700+300+150 $((3 * secs + 40)) >/dev/null & ;;
    still) ( while sleep 5; do xdotool mousemove $((RANDOM % 1900)) $((RANDOM % 1060)); done ) & ;;
  esac
  shown=$!
  sleep 2
  for n in helper ${TAVRO_BENCH_BEFORE:+before} ${TAVRO_BENCH_OLD:+old}; do
    bin=$helper; [[ $n == before ]] && bin=$TAVRO_BENCH_BEFORE; [[ $n == old ]] && bin=$TAVRO_BENCH_OLD
    start="{\"includeMic\":false,\"mode\":\"display\",\"outputPath\":\"$d/$n-$c.mp4\",\"target\":\"display-0\",\"type\":\"start\"}"
    ( echo "$start"; sleep "$secs"; echo "{\"type\":\"stop\"}" ) | \
      /usr/bin/time -v -o "$d/$n-$c.time" "${pin[@]}" "$bin" >"$d/$n-$c.events" 2>"$d/$n-$c.err" || true
  done
  /usr/bin/time -v -o "$d/ffmpeg-$c.time" "${pin[@]}" ffmpeg -v error -y -f x11grab -framerate 30 -video_size 1920x1080 -i "$DISPLAY" \
    -t "$secs" -c:v libx264 -preset ultrafast -crf 23 -g 60 -pix_fmt yuv420p "$d/ffmpeg-$c.mp4" </dev/null
  kill $shown 2>/dev/null || true; wait $shown 2>/dev/null || true
  echo "== $c, $secs s"
  awk -F": " "/User time|System time/{s+=\$2} END{printf \"%s\", s}" "$d/ffmpeg-$c.time" > "$d/f"
  for n in helper ${TAVRO_BENCH_BEFORE:+before} ${TAVRO_BENCH_OLD:+old}; do
    report "$n" "$d/$n-$c.mp4" "$d/$n-$c.time" "$secs"
    awk -F": " "/User time|System time/{s+=\$2} END{printf \"%s\", s}" "$d/$n-$c.time" > "$d/h"
    echo "CPU ratio $n/ffmpeg: $(awk -v h="$(cat $d/h)" -v f="$(cat $d/f)" "BEGIN{printf \"%.2f\", h/f}")"
    grep -h "frames written\|cheaper" "$d/$n-$c.err" | sed "s/^[0-9\/: ]*//" || true
  done
  report "ffmpeg x11grab" "$d/ffmpeg-$c.mp4" "$d/ffmpeg-$c.time" "$secs"
done
echo "load average after: $(cut -d" " -f1-3 /proc/loadavg)"
' bench "$helper" "$secs" "$scene" "${cases[@]}"

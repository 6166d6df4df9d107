#!/usr/bin/env bash
# CaptureHelper (its own encoder settings) against `ffmpeg -f x11grab` with libx264 (1920x1080,
# or TAVRO_BENCH_SIZE such as 3840x2160, where the helper may choose a lower frame rate and
# says so; 30 fps, yuv420p; ffmpeg with preset ultrafast, or TAVRO_HELPER_X264_PRESET, which
# the helper then takes too; CRF 23, key frame every 2 s), each recording 60 s of a changing screen (ffplay showing testsrc2)
# in a private Xvfb. Reports CPU time, peak RSS, frames written against frames expected and
# size per minute. ffmpeg runs with -fps_mode passthrough, so that its frame count is frames
# captured rather than padded with duplicates. Not part of `make test`.
#
# Run as root, the helper is started without CAP_SYS_NICE (setpriv), so that it gets the
# scheduling an ordinary user gets; TAVRO_BENCH_KEEP_CAPS=1 keeps the capabilities. The load
# average is printed before and after: on a shared machine, compare runs of like load.
# TAVRO_BENCH_CORES (e.g. 0,1) pins the recorders to those cores; TAVRO_BENCH_BEFORE=path
# records with a second helper too (one after the other). Results: bench/helper/RESULTS.md.
#
#   bench/helper/run.sh [path/to/CaptureHelper] [seconds]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
helper=${1:-$here/../../build/bin/CaptureHelper}
secs=${2:-60}
helper=$(realpath "$helper")
export TAVRO_BENCH_FFMPEG_PRESET=${TAVRO_HELPER_X264_PRESET:-ultrafast}
size=${TAVRO_BENCH_SIZE:-1920x1080}

export TAVRO_BENCH_CORES=${TAVRO_BENCH_CORES:-}
export TAVRO_BENCH_BEFORE=${TAVRO_BENCH_BEFORE:+$(realpath "$TAVRO_BENCH_BEFORE")}
exec "$here/../../tests/helper/media_env.sh" --screen "$size" --no-pulse -- bash -c '
set -euo pipefail
helper=$1; secs=$2; size=$3; d=$TAVRO_MEDIA_DIR
ffplay -v error -f lavfi -i testsrc2=size=$size:rate=30 -left 0 -top 0 -noborder -an \
  -x ${size%x*} -y ${size#*x} >/dev/null 2>&1 &
player=$!
sleep 2
. "'"$here"'/report.sh"
pin=(); [[ -n $TAVRO_BENCH_CORES ]] && pin=(taskset -c "$TAVRO_BENCH_CORES")
as_user=()
if [[ $(id -u) == 0 && ${TAVRO_BENCH_KEEP_CAPS:-0} != 1 ]] && command -v setpriv >/dev/null; then
  as_user=(setpriv --inh-caps=-sys_nice --bounding-set=-sys_nice --)
fi
echo "load average before: $(cut -d" " -f1-3 /proc/loadavg)"
start="{\"includeMic\":false,\"mode\":\"display\",\"outputPath\":\"$d/helper.mp4\",\"target\":\"display-0\",\"type\":\"start\"}"
names=(helper)
[[ -n $TAVRO_BENCH_BEFORE ]] && names+=(before)
for n in "${names[@]}"; do
  bin=$helper; [[ $n == before ]] && bin=$TAVRO_BENCH_BEFORE
  start="{\"includeMic\":false,\"mode\":\"display\",\"outputPath\":\"$d/$n.mp4\",\"target\":\"display-0\",\"type\":\"start\"}"
  ( echo "$start"; sleep "$secs"; echo "{\"type\":\"stop\"}"; sleep 30 ) | \
    /usr/bin/time -v -o "$d/$n.time" "${as_user[@]}" "${pin[@]}" "$bin" >"$d/$n.events" 2>"$d/$n.err" || true
  grep -q finished "$d/$n.events" || { echo "helper $n did not finish"; cat "$d/$n.err"; exit 1; }
done
/usr/bin/time -v -o "$d/ffmpeg.time" "${pin[@]}" ffmpeg -v error -y -f x11grab -framerate 30 -video_size "$size" -i "$DISPLAY" \
  -t "$secs" -fps_mode passthrough -c:v libx264 -preset "$TAVRO_BENCH_FFMPEG_PRESET" -crf 23 -g 60 -pix_fmt yuv420p "$d/ffmpeg.mp4" </dev/null
echo "ffmpeg preset $TAVRO_BENCH_FFMPEG_PRESET, $secs s of $size, $(nproc) cores (shared: CPU figures are noisy)"
grep -o "\"phase\":\"[^\"]*fps[^\"]*\"" "$d/helper.events" || true
for n in "${names[@]}"; do report "$n" "$d/$n.mp4" "$d/$n.time" "$secs"; done
report "ffmpeg x11grab" "$d/ffmpeg.mp4" "$d/ffmpeg.time" "$secs"
for n in "${names[@]}"; do grep "helper:" "$d/$n.err" | sed "s/^/$n: /" || true; done
echo "load average after: $(cut -d" " -f1-3 /proc/loadavg)"
kill $player 2>/dev/null || true
' bench "$helper" "$secs" "$size"

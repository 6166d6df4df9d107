#!/usr/bin/env bash
# Sound against picture over a long take: x_scene flashes a window and starts a beep on the
# private PulseAudio sink at the same moments (every 1.013 s, so that the flashes fall at
# every phase of the 30 fps frame grid), CaptureHelper records the display with the
# microphone for SECONDS (70 by default) with a 2 s pause at the middle, and each beep is
# measured against its flash (tests/helper/av_offsets.sh). Prints the mean and range of
# "beep minus flash" in the first 10 s, after 60 s and in the 10 s after the resume.
#
# A flash shows in the first frame grabbed after it, up to a frame (33 ms) later, so even a
# perfect recording measures a mean of about -17 ms and a range of 33 ms; the figures are as
# measured, without taking that off. Not part of `make test`.
#
# TAVRO_AVSYNC_SOURCES (default "mic system") says which sound is measured, one take each:
# "mic" beeps into the microphone's sink; "system" beeps on the default output ("speakers"),
# recorded as the system sound together with the (silent) microphone.
#
#   bench/helper/avsync.sh [path/to/CaptureHelper] [seconds]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
helper=$(realpath "${1:-$here/../../build/bin/CaptureHelper}")
secs=${2:-70}
scene=$(dirname "$helper")/x_scene
offsets=$here/../../tests/helper/av_offsets.sh

exec "$here/../../tests/helper/media_env.sh" --screen 640x480 -- bash -c '
set -euo pipefail
helper=$1; secs=$2; scene=$3; offsets=$4; d=$TAVRO_MEDIA_DIR
half=$((secs / 2))
summary() {
  awk -v from="$2" -v to="$3" -v name="$1" "\$1 >= from && \$1 < to { n++; s += \$2; if (n == 1 || \$2 < lo) lo = \$2; if (n == 1 || \$2 > hi) hi = \$2 }
    END { if (n) printf \"%-22s %2d flashes: mean %+5.1f ms, from %+d to %+d ms\n\", name, n, s / n, lo, hi; else print name \": none\" }" "$4"
}
for source in ${TAVRO_AVSYNC_SOURCES:-mic system}; do
  sink=rec; extra=""
  if [[ $source == system ]]; then sink=speakers; extra="\"includeSystemAudio\":true,"; fi
  TAVRO_SCENE_SINK=$sink "$scene" flash 320x240+100+100 $((secs + 6)) >/dev/null &
  scenePid=$!
  sleep 0.3
  start="{\"includeMic\":true,${extra}\"mode\":\"display\",\"outputPath\":\"$d/$source.mp4\",\"target\":\"main\",\"type\":\"start\"}"
  ( echo "$start"; sleep $half; echo "{\"type\":\"pause\"}"; sleep 2; echo "{\"type\":\"resume\"}"; sleep $((secs - half));
    echo "{\"type\":\"stop\"}" ) | "$helper" >"$d/$source.events" 2>"$d/$source.log"
  kill $scenePid 2>/dev/null || true; wait $scenePid 2>/dev/null || true
  "$offsets" "$d/$source.mp4" 320:240:100:100 > "$d/$source.offsets"
  echo "$source: load average: $(cut -d" " -f1-3 /proc/loadavg); $(wc -l < "$d/$source.offsets") flashes measured in $secs s"
  summary "  first 10 s" 0 10 "$d/$source.offsets"
  summary "  10 s after the resume" "$half" $((half + 10)) "$d/$source.offsets"
  summary "  after 60 s" 60 100000 "$d/$source.offsets"
done
' bench "$helper" "$secs" "$scene" "$offsets"

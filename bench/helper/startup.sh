#!/usr/bin/env bash
# Start-up drops: many short recordings of a changing 1920x1080 screen (ffplay showing
# testsrc2 in a private Xvfb), one after another, each helper in the list taking its turn in
# every round so that they see the same load. For each recording: the load average, the
# helper's set-up time (from start command to time zero), frames written and dropped, and
# when the drops happened (helpers that print it). A short take shows mostly the first
# second, where a cold helper drops frames. Not part of `make test`.
#
#   bench/helper/startup.sh [rounds] [seconds] path/to/CaptureHelper...
#
# Run as root, the helpers run without CAP_SYS_NICE (setpriv), as in run.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
rounds=${1:-6}
secs=${2:-3}
shift 2 || true
helpers=()
for h in "${@:-$here/../../build/bin/CaptureHelper}"; do helpers+=("$(realpath "$h")"); done
export TAVRO_HELPER_X264_PRESET=${TAVRO_HELPER_X264_PRESET:-ultrafast}

exec "$here/../../tests/helper/media_env.sh" --screen 1920x1080 --no-pulse -- bash -c '
set -euo pipefail
rounds=$1; secs=$2; shift 2
d=$TAVRO_MEDIA_DIR
as_user=()
if [[ $(id -u) == 0 && ${TAVRO_BENCH_KEEP_CAPS:-0} != 1 ]] && command -v setpriv >/dev/null; then
  as_user=(setpriv --inh-caps=-sys_nice --bounding-set=-sys_nice --)
fi
ffplay -v error -f lavfi -i testsrc2=size=1920x1080:rate=30 -left 0 -top 0 -noborder -an \
  -x 1920 -y 1080 >/dev/null 2>&1 &
player=$!
sleep 2
declare -A dropped written
start="{\"includeMic\":false,\"mode\":\"display\",\"outputPath\":\"$d/take.mp4\",\"target\":\"display-0\",\"type\":\"start\"}"
for round in $(seq "$rounds"); do
  for h in "$@"; do
    ( echo "$start"; sleep "$secs"; echo "{\"type\":\"stop\"}"; sleep 30 ) | \
      "${as_user[@]}" "$h" >"$d/events" 2>"$d/err" || true
    load=$(cut -d" " -f1 /proc/loadavg)
    setup=$(grep -o "set-up took [0-9]* ms" "$d/err" | grep -o "[0-9]*" || echo "?")
    read -r w dr < <(sed -n "s/.*helper: \([0-9]*\) frames written ([^)]*), \([0-9]*\) dropped.*/\1 \2/p" "$d/err") || { w=0; dr=0; echo "no result:"; cat "$d/err"; }
    when=$(grep -o "frames dropped from .*" "$d/err" || true)
    printf "round %d  %-40s load %5s  set-up %5s ms  %4d written  %3d dropped  %s\n" \
      "$round" "$h" "$load" "$setup" "$w" "$dr" "$when"
    written[$h]=$(( ${written[$h]:-0} + w )); dropped[$h]=$(( ${dropped[$h]:-0} + dr ))
  done
done
for h in "$@"; do printf "total %-40s %5d written  %4d dropped\n" "$h" "${written[$h]}" "${dropped[$h]}"; done
kill $player 2>/dev/null || true
' startup "$rounds" "$secs" "${helpers[@]}"

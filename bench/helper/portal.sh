#!/usr/bin/env bash
# CaptureHelper on the screen-cast portal path (headless sway + xdg-desktop-portal-wlr +
# PipeWire, tests/wayland/wayland_env.sh) against the X11 path and `ffmpeg -f x11grab` on a
# private Xvfb of the same size, each recording the same changing picture (ffplay showing
# testsrc2: native Wayland under sway, X11 on Xvfb) for the same time at 30 fps, preset
# ultrafast unless TAVRO_HELPER_X264_PRESET says otherwise. Reports CPU time per recorded
# second, frames written against frames expected, and for the portal path also the CPU the
# compositor and the portal backend spent meanwhile (they do the copy the X server does for
# x11grab). Not part of `make test`; run as root (sway runs as the test user wlci).
#
#   bench/helper/portal.sh [path/to/CaptureHelper] [seconds]      (TAVRO_BENCH_SIZE, default 1280x720)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
helper=$(realpath "${1:-$here/../../build/bin/CaptureHelper}")
secs=${2:-30}
export TAVRO_HELPER_X264_PRESET=${TAVRO_HELPER_X264_PRESET:-ultrafast}
size=${TAVRO_BENCH_SIZE:-1280x720}

exec "$here/../../tests/wayland/wayland_env.sh" -- bash -c '
set -euo pipefail
helper=$1; secs=$2; size=$3; export TAVRO_HELPER_X264_PRESET=$4; d=$TAVRO_WL_OUT
w=${size%x*}; h=${size#*x}
# CPU seconds (user + system) of a process so far.
cpu_of() { awk -v hz="$(getconf CLK_TCK)" "{print (\$14 + \$15) / hz}" "/proc/$1/stat" 2>/dev/null || echo 0; }
report() {  # report NAME FILE TIMEFILE [EXTRA]
  local name=$1 file=$2 timefile=$3 extra=${4:-}
  local frames dur cpu
  frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$file")
  dur=$(ffprobe -v error -select_streams v:0 -show_entries stream=duration -of csv=p=0 "$file")
  cpu=$(awk -F": " "/User time/{u=\$2} /System time/{s=\$2} END{printf \"%.2f\", u+s}" "$timefile")
  awk -v n="$name" -v f="$frames" -v d="$dur" -v c="$cpu" -v x="$extra" "BEGIN{
    printf \"%-22s %5.1f s recorded  cpu %6.3f s per recorded s  frames %5d / %5d expected%s\n\",
      n, d, c/d, f, int(d*30+0.5), x }"
}
echo "load average before: $(cut -d" " -f1-3 /proc/loadavg)"

# The Wayland desktop at the size, a native Wayland client redrawing at 30 fps.
swaymsg -q output HEADLESS-1 mode "$size" || true
SDL_VIDEODRIVER=wayland SDL_AUDIODRIVER=dummy ffplay -v error -nostats -an -window_title bench \
  -f lavfi -i "testsrc2=size=$size:rate=30" >/dev/null 2>&1 &
player=$!
sleep 2
sway=$(basename "$SWAYSOCK" | cut -d. -f3); xdpw=$(cat "$TAVRO_XDPW_PID_FILE")
s0=$(cpu_of "$sway"); x0=$(cpu_of "$xdpw")
start="{\"includeMic\":false,\"mode\":\"display\",\"outputPath\":\"$d/portal.mp4\",\"target\":\"portal-screen\",\"type\":\"start\"}"
( echo "$start"; sleep "$secs"; echo "{\"type\":\"stop\"}"; sleep 20 ) | \
  /usr/bin/time -v -o "$d/portal.time" "$helper" >"$d/portal.events" 2>"$d/portal.err" || true
s1=$(cpu_of "$sway"); x1=$(cpu_of "$xdpw")
grep -q finished "$d/portal.events" || { echo "portal helper did not finish"; cat "$d/portal.err"; exit 1; }
kill $player

# The same picture on a private Xvfb: the X11 path of the helper, then ffmpeg x11grab.
Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp 3>"$d/xdisplay" >"$d/xvfb.log" 2>&1 &
xvfb=$!
for _ in $(seq 100); do [[ -s "$d/xdisplay" ]] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$d/xdisplay")"
env -u WAYLAND_DISPLAY SDL_VIDEODRIVER=x11 SDL_AUDIODRIVER=dummy ffplay -v error -nostats -an -noborder \
  -left 0 -top 0 -x "$w" -y "$h" -f lavfi -i "testsrc2=size=$size:rate=30" >/dev/null 2>&1 &
player=$!
sleep 2
start="{\"includeMic\":false,\"mode\":\"display\",\"outputPath\":\"$d/x11.mp4\",\"target\":\"display-0\",\"type\":\"start\"}"
( echo "$start"; sleep "$secs"; echo "{\"type\":\"stop\"}"; sleep 20 ) | \
  /usr/bin/time -v -o "$d/x11.time" env -u WAYLAND_DISPLAY TAVRO_CAPTURE=x11 "$helper" >"$d/x11.events" 2>"$d/x11.err" || true
grep -q finished "$d/x11.events" || { echo "X11 helper did not finish"; cat "$d/x11.err"; exit 1; }
/usr/bin/time -v -o "$d/ffmpeg.time" ffmpeg -v error -y -f x11grab -framerate 30 -video_size "$size" -i "$DISPLAY" \
  -t "$secs" -fps_mode passthrough -c:v libx264 -preset "$TAVRO_HELPER_X264_PRESET" -crf 23 -g 60 -pix_fmt yuv420p \
  "$d/ffmpeg.mp4" </dev/null
kill $player $xvfb
wait $player $xvfb 2>/dev/null || true

echo "preset $TAVRO_HELPER_X264_PRESET, $secs s of $size, $(nproc) cores (shared: CPU figures are noisy)"
report "CaptureHelper portal" "$d/portal.mp4" "$d/portal.time" \
  "$(awk -v a="$s0" -v b="$s1" -v c="$x0" -v e="$x1" -v t="$secs" "BEGIN{printf \"  (sway %.3f + portal backend %.3f s per s)\", (b-a)/t, (e-c)/t}")"
report "CaptureHelper X11" "$d/x11.mp4" "$d/x11.time"
report "ffmpeg x11grab" "$d/ffmpeg.mp4" "$d/ffmpeg.time"
grep "helper:" "$d/portal.err" | grep -v "PipeWire stream\|format" || true
echo "load average after: $(cut -d" " -f1-3 /proc/loadavg)"
' bench "$helper" "$secs" "$size" "$TAVRO_HELPER_X264_PRESET"

#!/usr/bin/env bash
# Runs a command inside a private X server (Xvfb on a free display) and a private PulseAudio
# daemon whose default source is the monitor of a null sink named "rec" (play into it with
# `paplay -d rec file.wav`), the microphone, and whose default sink is a stereo null sink
# named "speakers", the computer's own sound. Works as root: the daemon runs as a per-user instance with its
# runtime folder and socket in a temporary folder, anonymous auth on that socket, no D-Bus.
#
#   media_env.sh [--screen WxH] [--no-pulse] [--hold-display] -- command args...
#
# Exports DISPLAY, PULSE_SERVER, TAVRO_MEDIA_DIR (a scratch folder removed at the end),
# TAVRO_MEDIA_XVFB_PID (the X server's pid, for tests that stop it) and TAVRO_MEDIA_XVFB_ARGS
# (the server's arguments after the display, for tests that start it again).
#
# --hold-display: the display number stays reserved for the whole run (hold_display.py),
# so that a test that stops the X server can start it again on the same number while other
# X servers start on the machine.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
screen=1280x720
pulse=1
hold=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    --screen) screen="$2"; shift 2 ;;
    --no-pulse) pulse=0; shift ;;
    --hold-display) hold=1; shift ;;
    --) shift; break ;;
    *) break ;;
  esac
done

dir=$(mktemp -d "${TMPDIR:-/tmp}/tavro-media.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT

# -displayfd: the server writes its display number once it is ready (without a display
# given, it picks a free one). -noreset: what a test puts on the root window (xsetroot)
# stays when its client has gone.
xargs=(-screen 0 "${screen}x24" -nolisten tcp -noreset)
display=()
if [[ $hold == 1 ]]; then
  # TAVRO_MEDIA_HOLD_FROM: the first number to try (held_display_test.sh starts from 0).
  /usr/bin/python3 "$here/hold_display.py" "${TAVRO_MEDIA_HOLD_FROM:-200}" >"$dir/held" 2>"$dir/hold.log" &
  pids+=($!)
  for _ in $(seq 100); do [[ -s "$dir/held" ]] && break; sleep 0.1; done
  if [[ ! -s "$dir/held" ]]; then
    echo "media_env: no display number to hold" >&2; cat "$dir/hold.log" >&2; exit 1
  fi
  display=(":$(head -n1 "$dir/held")")
  xargs+=(-nolisten local)  # the held abstract socket stays the holder's
fi
Xvfb "${display[@]}" -displayfd 3 "${xargs[@]}" 3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
pids+=($!)
export TAVRO_MEDIA_XVFB_PID=$!
export TAVRO_MEDIA_XVFB_ARGS="${xargs[*]}"
for _ in $(seq 100); do [[ -s "$dir/display" ]] && break; sleep 0.1; done
if [[ ! -s "$dir/display" ]]; then
  echo "media_env: Xvfb did not start" >&2; cat "$dir/xvfb.log" >&2; exit 1
fi
export DISPLAY=":$(head -n1 "$dir/display")"

if [[ $pulse == 1 ]]; then
  mkdir -p "$dir/pulse"
  HOME="$dir" XDG_RUNTIME_DIR="$dir" PULSE_RUNTIME_PATH="$dir/pulse" \
    pulseaudio --daemonize=no --exit-idle-time=-1 -n --use-pid-file=no --disallow-exit \
      --load="module-native-protocol-unix socket=$dir/pulse.sock auth-anonymous=1" \
      --load="module-null-sink sink_name=rec rate=48000 channels=1" \
      --load="module-null-sink sink_name=speakers rate=48000 channels=2" \
      >"$dir/pulse.log" 2>&1 &
  pids+=($!)
  export PULSE_SERVER="unix:$dir/pulse.sock"
  # Clients must not look for a cookie or try to start a daemon of their own.
  export PULSE_COOKIE="$dir/cookie"
  ok=0
  for _ in $(seq 100); do pactl info >/dev/null 2>&1 && { ok=1; break; }; sleep 0.1; done
  if [[ $ok == 0 ]]; then
    echo "media_env: PulseAudio did not start" >&2; cat "$dir/pulse.log" >&2; exit 1
  fi
  pactl set-default-source rec.monitor
  # The computer's own sound: the default output, whose monitor the helper records as the
  # system sound.
  pactl set-default-sink speakers
fi

# The X11 path, whatever session the tests run from.
export TAVRO_CAPTURE=x11
export TAVRO_MEDIA_DIR="$dir"
set +e
"$@"
status=$?
exit $status

#!/usr/bin/env bash
# Runs a command inside a private headless Wayland desktop: a fresh runtime folder and HOME,
# a private session bus, PipeWire + WirePlumber, sway (headless backend, pixman renderer, one
# 1280x720 output HEADLESS-1, XWayland on demand), xdg-desktop-portal-wlr (the patched build
# from scripts/build-xdpw.sh) and xdg-desktop-portal. Everything it started is stopped by pid
# at the end, and whatever double-forked is reaped by reap.py (a child subreaper).
#
#   wayland_env.sh [--chooser log] [--no-portal] [--home DIR] -- command args...
#
#   --chooser log  xdpw asks a chooser program for every new share, which appends a line to
#                  $XDG_RUNTIME_DIR/chooser-calls (shows whether the portal asked at all)
#   --no-portal    no portal backend: xdg-desktop-portal runs without any (a desktop without
#                  a screen-cast portal)
#   --chooser refuse  the chooser picks nothing (the share is refused)
#   --chooser slow    the chooser takes 3 s to pick (a user over the desktop's dialog)
#   --home DIR     use DIR as HOME (kept), so state outlives one run
#   --pulse        a private PulseAudio whose default source is the monitor of a null sink
#                  named "rec" (the microphone)
#
# The command sees WAYLAND_DISPLAY, SWAYSOCK, DISPLAY (XWayland, open to root), XDG_* and
# DBUS_SESSION_BUS_ADDRESS of that desktop, and TAVRO_WL_OUT (its logs). sway refuses to run
# as root, so it runs as the unprivileged user wlci (scripts/install-deps.sh makes it).
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"

if [[ "${1:-}" != --inner ]]; then
  chooser=none portal=1 home="" pulse=0
  while [[ $# -gt 0 ]]; do
    case "$1" in
      --chooser) chooser="$2"; shift 2 ;;
      --no-portal) portal=0; shift ;;
      --home) home="$2"; shift 2 ;;
      --pulse) pulse=1; shift ;;
      --) shift; break ;;
      *) break ;;
    esac
  done
  user=${TAVRO_WL_USER:-wlci}
  id -u "$user" >/dev/null 2>&1 || { echo "wayland_env: no user $user (run scripts/install-deps.sh)" >&2; exit 1; }
  xdpw=${TAVRO_XDPW:-$repo/build-deps/xdpw/xdg-desktop-portal-wlr}
  [[ -x "$xdpw" ]] || { echo "wayland_env: no $xdpw (run scripts/install-deps.sh)" >&2; exit 1; }
  run=$(mktemp -d "${TMPDIR:-/tmp}/tavro-wl.XXXXXX")
  chmod 0755 "$run"
  mkdir -m 0700 "$run/xdg" "$run/out"
  chown "$user:" "$run/xdg"  # sway creates its sockets there
  # sway (as $user) reads its config from here: the checkout may sit in a private folder.
  cp "$here/config/sway.conf" "$run/sway.conf" && chmod 0644 "$run/sway.conf"
  if [[ -z "$home" ]]; then home="$run/home"; fi
  mkdir -p "$home"
  # The command's standard error goes to descriptor 3; that of the bus and of the desktop's
  # services to the logs. The sanitizers' options (their suppression files) pass through.
  exec 3>&2
  /usr/bin/python3 "$here/reap.py" env -i \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME="$home" USER=root LOGNAME=root LANG=C.UTF-8 TERM=dumb TMPDIR="$run" \
    XDG_RUNTIME_DIR="$run/xdg" TAVRO_WL_RUN="$run" TAVRO_WL_OUT="$run/out" TAVRO_WL_USER="$user" \
    TAVRO_WL_CHOOSER="$chooser" TAVRO_WL_PORTAL="$portal" TAVRO_WL_PULSE="$pulse" TAVRO_XDPW="$xdpw" \
    ${TAVRO_WL_KEEP:+TAVRO_WL_KEEP=$TAVRO_WL_KEEP} \
    ${TSAN_OPTIONS:+TSAN_OPTIONS=$TSAN_OPTIONS} ${ASAN_OPTIONS:+ASAN_OPTIONS=$ASAN_OPTIONS} \
    ${LSAN_OPTIONS:+LSAN_OPTIONS=$LSAN_OPTIONS} ${UBSAN_OPTIONS:+UBSAN_OPTIONS=$UBSAN_OPTIONS} \
    dbus-run-session -- bash "$here/wayland_env.sh" --inner "$@" 2>"$run/out/bus.log"
  status=$?
  if [[ $status -ne 0 || -n "${TAVRO_WL_KEEP:-}" ]]; then
    echo "wayland_env: logs of the desktop in $run/out" >&2
    for f in "$run"/out/*.log; do echo "---- $f (last lines)" >&2; tail -n 15 "$f" >&2; done
    [[ -n "${TAVRO_WL_KEEP:-}" ]] || rm -rf "$run"
  else
    rm -rf "$run"
  fi
  exit $status
fi

# ---- inside dbus-run-session ------------------------------------------------------------------
shift
out=$TAVRO_WL_OUT
pids=()
lib_who=wayland_env
source "$(dirname "${BASH_SOURCE[0]}")/desktop_lib.sh"
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  stop_all org.freedesktop.impl.portal.PermissionStore org.freedesktop.portal.Documents
  exit $status
}
trap cleanup EXIT INT TERM

export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_CACHE_HOME=$HOME/.cache
export XDG_STATE_HOME=$HOME/.local/state
export XDG_CURRENT_DESKTOP=sway XDG_SESSION_TYPE=wayland XDG_SESSION_DESKTOP=sway
mkdir -p "$XDG_CONFIG_HOME/xdg-desktop-portal-wlr" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME"

start pipewire pipewire
wait_for "PipeWire" 10 pw-cli info 0 || exit 10
start wireplumber wireplumber
wait_for "WirePlumber" 15 sh -c 'pw-cli ls Metadata | grep -q "metadata.name = \"default\""' || exit 11

rm -f "$XDG_RUNTIME_DIR/sway-ready.env"
WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 WLR_HEADLESS_OUTPUTS=1 \
  start sway setpriv --reuid="$TAVRO_WL_USER" --regid="$TAVRO_WL_USER" --clear-groups \
  sway -c "$TAVRO_WL_RUN/sway.conf"
wait_for "sway" 20 test -s "$XDG_RUNTIME_DIR/sway-ready.env" || exit 12
set -a; . "$XDG_RUNTIME_DIR/sway-ready.env"; set +a
wait_for "sway IPC" 10 swaymsg -t get_version || exit 12
# XWayland (started on demand by sway, as $TAVRO_WL_USER) lets only that user in; let root in.
setpriv --reuid="$TAVRO_WL_USER" --regid="$TAVRO_WL_USER" --clear-groups \
  env DISPLAY="$DISPLAY" xhost +si:localuser:root >"$out/xhost.log" 2>&1 || { echo "wayland_env: xhost failed" >&2; exit 12; }

portals="$TAVRO_WL_RUN/portals"
mkdir -p "$portals"
if [[ $TAVRO_WL_PORTAL == 1 ]]; then
  # Only the wlr backend (xdg-desktop-portal would try every other one installed).
  cp "$here/config/portals/wlr.portal" "$portals/"
  if [[ $TAVRO_WL_CHOOSER != none ]]; then
    pick="echo HEADLESS-1"
    [[ $TAVRO_WL_CHOOSER == refuse ]] && pick="exit 1"
    [[ $TAVRO_WL_CHOOSER == slow ]] && pick="sleep 3; echo HEADLESS-1"
    cat >"$TAVRO_WL_RUN/chooser.sh" <<EOF
#!/bin/sh
echo call >> "$XDG_RUNTIME_DIR/chooser-calls"
$pick
EOF
    chmod 0755 "$TAVRO_WL_RUN/chooser.sh"
    printf '[screencast]\nchooser_type=simple\nchooser_cmd=%s\nmax_fps=30\n' "$TAVRO_WL_RUN/chooser.sh" \
      >"$XDG_CONFIG_HOME/xdg-desktop-portal-wlr/config"
  else
    cp "$here/config/xdpw.conf" "$XDG_CONFIG_HOME/xdg-desktop-portal-wlr/config"
  fi
  start xdpw "$TAVRO_XDPW" -l DEBUG
  echo "$!" >"$TAVRO_WL_RUN/xdpw.pid"
  wait_for "xdg-desktop-portal-wlr" 10 bus_has org.freedesktop.impl.portal.desktop.wlr || exit 13
fi
XDG_DESKTOP_PORTAL_DIR="$portals" start xdp /usr/libexec/xdg-desktop-portal -v
wait_for "xdg-desktop-portal" 10 bus_has org.freedesktop.portal.Desktop || exit 14
if [[ $TAVRO_WL_PORTAL == 1 ]]; then
  wait_for "the ScreenCast portal" 10 sh -c 'gdbus introspect --session --dest org.freedesktop.portal.Desktop --object-path /org/freedesktop/portal/desktop | grep -q org.freedesktop.portal.ScreenCast' || exit 14
fi
export TAVRO_XDPW_PID_FILE="$TAVRO_WL_RUN/xdpw.pid"

if [[ $TAVRO_WL_PULSE == 1 ]]; then
  mkdir -p "$TAVRO_WL_RUN/pulse"
  PULSE_RUNTIME_PATH="$TAVRO_WL_RUN/pulse" start pulse \
    pulseaudio --daemonize=no --exit-idle-time=-1 -n --use-pid-file=no --disallow-exit \
      --load="module-native-protocol-unix socket=$TAVRO_WL_RUN/pulse.sock auth-anonymous=1" \
      --load="module-null-sink sink_name=rec rate=48000 channels=1"
  export PULSE_SERVER="unix:$TAVRO_WL_RUN/pulse.sock" PULSE_COOKIE="$TAVRO_WL_RUN/cookie"
  wait_for "PulseAudio" 10 pactl info || exit 15
  pactl set-default-source rec.monitor
fi

"$@" 2>&3

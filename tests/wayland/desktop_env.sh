#!/usr/bin/env bash
# Runs a command inside a private headless GNOME or KDE Plasma desktop: a fresh runtime folder
# and HOME, a private session bus, PipeWire + WirePlumber, the compositor with one 1280x720
# virtual monitor and XWayland, the desktop's portal backend and xdg-desktop-portal.
#   gnome: mutter --headless, xdg-desktop-portal-gnome
#   kde:   kwin_wayland --virtual (Qt offscreen), xdg-desktop-portal-kde
# Everything it started is stopped by pid at the end, and whatever double-forked is reaped by
# reap.py (a child subreaper). All of it runs as root (neither compositor refuses it).
#
#   desktop_env.sh --desktop gnome|kde [--home DIR] -- command args...
#
#   --home DIR   use DIR as HOME (kept), so state outlives one run
#
# Both portals ask the user in their own dialog before the first share of a screen. There is
# nobody to answer it here, so the share is granted beforehand: a restore token for the monitor
# is stored in the permission store (gnome_preseed.py, kde_preseed.py), as the dialog would have
# done with "Remember this selection" / "Allow restoring on future sessions". The command finds
# it in TAVRO_DESKTOP_TOKEN.
#
# The command sees WAYLAND_DISPLAY, DISPLAY (and XAUTHORITY on GNOME) of the compositor's
# XWayland, XDG_*, DBUS_SESSION_BUS_ADDRESS, TAVRO_WL_OUT (the desktop's logs), TAVRO_WL_DESKTOP
# (gnome or kde), TAVRO_DESKTOP_TOKEN and TAVRO_SCREENSHOT (a program that writes a PNG of the
# whole screen to its argument). Exit 77 (skipped) when the desktop is not installed.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

if [[ "${1:-}" != --inner ]]; then
  home="" desktop=""
  while [[ $# -gt 0 ]]; do
    case "$1" in
      --desktop) desktop="$2"; shift 2 ;;
      --home) home="$2"; shift 2 ;;
      --) shift; break ;;
      *) break ;;
    esac
  done
  case "$desktop" in
    gnome) needs=(/usr/bin/mutter /usr/libexec/xdg-desktop-portal-gnome) ;;
    kde) needs=(/usr/bin/kwin_wayland /usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde) ;;
    *) echo "desktop_env: --desktop gnome or kde" >&2; exit 2 ;;
  esac
  for exe in "${needs[@]}" /usr/libexec/xdg-desktop-portal /usr/bin/Xwayland /usr/bin/gst-launch-1.0; do
    [[ -x $exe ]] || { echo "desktop_env: $exe is not installed (scripts/install-deps.sh installs it); skipped" >&2; exit 77; }
  done
  run=$(mktemp -d "${TMPDIR:-/tmp}/tavro-$desktop.XXXXXX")
  chmod 0700 "$run"
  mkdir -m 0700 "$run/xdg" "$run/out"
  if [[ -z "$home" ]]; then home="$run/home"; fi
  mkdir -p "$home"
  # The command's standard error goes to descriptor 3; that of the bus and of the desktop's
  # services to the logs. The sanitizers' options pass through.
  exec 3>&2
  /usr/bin/python3 "$here/reap.py" env -i \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME="$home" USER=root LOGNAME=root LANG=C.UTF-8 TERM=dumb TMPDIR="$run" \
    XDG_RUNTIME_DIR="$run/xdg" TAVRO_WL_RUN="$run" TAVRO_WL_OUT="$run/out" TAVRO_WL_DESKTOP="$desktop" \
    ${TAVRO_WL_KEEP:+TAVRO_WL_KEEP=$TAVRO_WL_KEEP} ${TAVRO_KWIN_LOG:+TAVRO_KWIN_LOG=$TAVRO_KWIN_LOG} ${TAVRO_BUILD_DIR:+TAVRO_BUILD_DIR=$TAVRO_BUILD_DIR} \
    ${TSAN_OPTIONS:+TSAN_OPTIONS=$TSAN_OPTIONS} ${ASAN_OPTIONS:+ASAN_OPTIONS=$ASAN_OPTIONS} \
    ${LSAN_OPTIONS:+LSAN_OPTIONS=$LSAN_OPTIONS} ${UBSAN_OPTIONS:+UBSAN_OPTIONS=$UBSAN_OPTIONS} \
    dbus-run-session -- bash "$here/desktop_env.sh" --inner "$@" 2>"$run/out/bus.log"
  status=$?
  if [[ $status -ne 0 || -n "${TAVRO_WL_KEEP:-}" ]]; then
    echo "desktop_env: logs of the desktop in $run/out" >&2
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
lib_who=desktop_env
source "$(dirname "${BASH_SOURCE[0]}")/desktop_lib.sh"
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  stop_all org.freedesktop.impl.portal.PermissionStore org.freedesktop.portal.Documents \
    org.freedesktop.impl.portal.desktop.gtk org.freedesktop.secrets
  exit $status
}
trap cleanup EXIT INT TERM

export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_CACHE_HOME=$HOME/.cache
export XDG_STATE_HOME=$HOME/.local/state
case $TAVRO_WL_DESKTOP in
  gnome) export XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_DESKTOP=gnome ;;
  # as a Plasma session sets them (xdg-open hands URLs to kde-open5 by them)
  kde) export XDG_CURRENT_DESKTOP=KDE XDG_SESSION_DESKTOP=KDE KDE_FULL_SESSION=true KDE_SESSION_VERSION=5 ;;
esac
export XDG_SESSION_TYPE=wayland
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME"

start pipewire pipewire
wait_for "PipeWire" 20 pw-cli info 0 || exit 10
start wireplumber wireplumber
wait_for "WirePlumber" 30 sh -c 'pw-cli ls Metadata | grep -q "metadata.name = \"default\""' || exit 11

# The compositor starts XWayland itself on a free display.
if [[ $TAVRO_WL_DESKTOP == gnome ]]; then
  start mutter mutter --headless --wayland --wayland-display=wayland-desktop --virtual-monitor 1280x720
  wait_for "mutter's screen cast on the bus" 60 bus_has org.gnome.Mutter.ScreenCast || exit 12
else
  # kwin_wayland carries a file capability (cap_sys_resource), which a container may refuse to
  # exec; a copy has none and runs the same.
  cp /usr/bin/kwin_wayland "$TAVRO_WL_RUN/kwin_wayland"
  # Its screenshot service answers only programs it knows (the rig's screenshots need it);
  # its scripts' output (kwin_window_id.sh) goes to its log.
  KWIN_SCREENSHOT_NO_PERMISSION_CHECKS=1 QT_LOGGING_RULES="kwin_scripting=true${TAVRO_KWIN_LOG:+;$TAVRO_KWIN_LOG}" QT_QPA_PLATFORM=offscreen start kwin "$TAVRO_WL_RUN/kwin_wayland" --virtual --no-lockscreen --width 1280 --height 720 \
    --socket wayland-desktop --xwayland
  wait_for "KWin's socket" 60 test -S "$XDG_RUNTIME_DIR/wayland-desktop" || exit 12
  wait_for "KWin on the bus" 60 bus_has org.kde.KWin || exit 12
fi
compositor_pid=${pids[-1]}
export WAYLAND_DISPLAY=wayland-desktop
xwayland_args() {  # the command line of the compositor's XWayland, one argument a line
  local c
  for c in $(pgrep -P "$compositor_pid" -x Xwayland); do tr '\0' '\n' <"/proc/$c/cmdline"; return 0; done
  return 1
}
wait_for "XWayland" 60 xwayland_args || exit 12
DISPLAY=$(xwayland_args | sed -n '2p')
export DISPLAY
# mutter's XWayland lets in the holders of its authority file; KWin's takes local clients.
XAUTHORITY=$(xwayland_args | sed -n '/^-auth$/{n;p}')
if [[ -n $XAUTHORITY ]]; then export XAUTHORITY; else unset XAUTHORITY; fi
wait_for "XWayland's window manager" 60 xprop -root _NET_SUPPORTING_WM_CHECK || exit 12
# Services the bus starts (a restarted portal backend) need the display too.
dbus-update-activation-environment WAYLAND_DISPLAY DISPLAY ${XAUTHORITY:+XAUTHORITY} XDG_CURRENT_DESKTOP \
  XDG_SESSION_TYPE >"$out/activation.log" 2>&1

if [[ $TAVRO_WL_DESKTOP == gnome ]]; then
  start xdpg /usr/libexec/xdg-desktop-portal-gnome --verbose
  wait_for "xdg-desktop-portal-gnome" 30 bus_has org.freedesktop.impl.portal.desktop.gnome || exit 13
else
  QT_QPA_PLATFORM=wayland start xdpk /usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde
  wait_for "xdg-desktop-portal-kde" 30 bus_has org.freedesktop.impl.portal.desktop.kde || exit 13
fi
# Only this desktop's backend, whatever else is installed (the portal would try each one).
portals="$TAVRO_WL_RUN/portals"
mkdir -p "$portals"
cp "/usr/share/xdg-desktop-portal/portals/$TAVRO_WL_DESKTOP.portal" "$portals/"
XDG_DESKTOP_PORTAL_DIR="$portals" start xdp /usr/libexec/xdg-desktop-portal -v
wait_for "xdg-desktop-portal" 30 bus_has org.freedesktop.portal.Desktop || exit 14
wait_for "the ScreenCast portal" 30 sh -c 'gdbus introspect --session --dest org.freedesktop.portal.Desktop --object-path /org/freedesktop/portal/desktop | grep -q org.freedesktop.portal.ScreenCast' || exit 14

TAVRO_DESKTOP_TOKEN=$(cat /proc/sys/kernel/random/uuid)
if [[ $TAVRO_WL_DESKTOP == gnome ]]; then
  grant=("$here/gnome_preseed.py" "$TAVRO_DESKTOP_TOKEN")
  TAVRO_SCREENSHOT="$here/gnome_shot.py"
else
  # KDE's portal names an output by its position: the one virtual output is at 0,0.
  grant=("$here/kde_preseed.py" "$TAVRO_DESKTOP_TOKEN" output 0x0)
  TAVRO_SCREENSHOT="$here/kwin_shot.py"
fi
/usr/bin/python3 "${grant[@]}" >"$out/grant.log" 2>&1 || {
  echo "desktop_env: storing the screen-cast grant failed (see grant.log)" >&2; cat "$out/grant.log" >&2; exit 15; }
export TAVRO_DESKTOP_TOKEN TAVRO_SCREENSHOT

"$@" 2>&3

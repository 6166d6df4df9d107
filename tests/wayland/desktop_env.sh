#!/usr/bin/env bash
# Runs a command inside a private headless GNOME desktop: a fresh runtime folder and HOME, a
# private session bus, PipeWire + WirePlumber, mutter (headless, one 1280x720 virtual monitor,
# XWayland), xdg-desktop-portal-gnome and xdg-desktop-portal. Everything it started is stopped
# by pid at the end, and whatever double-forked is reaped by reap.py (a child subreaper).
#
#   gnome_env.sh [--home DIR] -- command args...
#
#   --home DIR   use DIR as HOME (kept), so state outlives one run
#
# GNOME's portal asks the user in its own dialog before the first share of a screen. There is
# nobody to answer it here, so the share is granted beforehand: a restore token for the virtual
# monitor is stored in the permission store (gnome_preseed.py), as the dialog would have done
# with "Remember this selection". The command finds it in TAVRO_GNOME_TOKEN.
#
# The command sees WAYLAND_DISPLAY, DISPLAY and XAUTHORITY (mutter's XWayland), XDG_*,
# DBUS_SESSION_BUS_ADDRESS, TAVRO_WL_OUT (the desktop's logs), TAVRO_GNOME_TOKEN and
# TAVRO_SCREENSHOT (a command that writes a PNG of the whole screen to its argument).
# Exit 77 (skipped) when mutter or GNOME's portal is not installed.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

if [[ "${1:-}" != --inner ]]; then
  home=""
  while [[ $# -gt 0 ]]; do
    case "$1" in
      --home) home="$2"; shift 2 ;;
      --) shift; break ;;
      *) break ;;
    esac
  done
  for exe in /usr/bin/mutter /usr/libexec/xdg-desktop-portal-gnome /usr/libexec/xdg-desktop-portal /usr/bin/Xwayland; do
    [[ -x $exe ]] || { echo "gnome_env: $exe is not installed (scripts/install-deps.sh installs it); skipped" >&2; exit 77; }
  done
  run=$(mktemp -d "${TMPDIR:-/tmp}/tavro-gnome.XXXXXX")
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
    XDG_RUNTIME_DIR="$run/xdg" TAVRO_WL_RUN="$run" TAVRO_WL_OUT="$run/out" \
    ${TAVRO_WL_KEEP:+TAVRO_WL_KEEP=$TAVRO_WL_KEEP} ${TAVRO_BUILD_DIR:+TAVRO_BUILD_DIR=$TAVRO_BUILD_DIR} \
    ${TSAN_OPTIONS:+TSAN_OPTIONS=$TSAN_OPTIONS} ${ASAN_OPTIONS:+ASAN_OPTIONS=$ASAN_OPTIONS} \
    ${LSAN_OPTIONS:+LSAN_OPTIONS=$LSAN_OPTIONS} ${UBSAN_OPTIONS:+UBSAN_OPTIONS=$UBSAN_OPTIONS} \
    dbus-run-session -- bash "$here/gnome_env.sh" --inner "$@" 2>"$run/out/bus.log"
  status=$?
  if [[ $status -ne 0 || -n "${TAVRO_WL_KEEP:-}" ]]; then
    echo "gnome_env: logs of the desktop in $run/out" >&2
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
wait_for() {  # wait_for WHAT SECONDS CMD...: polls CMD every 50 ms
  local what=$1 n=$(($2 * 20)); shift 2
  for ((i = 0; i < n; i++)); do "$@" >/dev/null 2>&1 && return 0; sleep 0.05; done
  echo "gnome_env: timed out waiting for $what" >&2
  return 1
}
start() {  # start NAME CMD...: in the background, its output to $out/NAME.log
  local name=$1; shift
  "$@" >"$out/$name.log" 2>&1 &
  pids+=($!)
}
bus_has() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner "$1" 2>/dev/null | grep -q true
}
bus_pid() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetConnectionUnixProcessID "$1" 2>/dev/null | sed -n 's/^(uint32 \([0-9]*\),)$/\1/p'
}
cleanup() {
  local status=$? n p i
  trap - EXIT INT TERM
  # Services the bus started for the portal are not our children: stop them by their pid too.
  for n in org.freedesktop.impl.portal.PermissionStore org.freedesktop.portal.Documents \
    org.freedesktop.impl.portal.desktop.gtk org.freedesktop.secrets; do
    p=$(bus_pid "$n"); [[ -n "$p" ]] && pids+=("$p")
  done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill -TERM "${pids[$i]}" 2>/dev/null; done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    for _ in $(seq 100); do kill -0 "${pids[$i]}" 2>/dev/null || break; sleep 0.02; done
    kill -KILL "${pids[$i]}" 2>/dev/null
    wait "${pids[$i]}" 2>/dev/null
  done
  if mountpoint -q "$XDG_RUNTIME_DIR/doc" 2>/dev/null; then
    fusermount3 -u "$XDG_RUNTIME_DIR/doc" 2>/dev/null || umount -l "$XDG_RUNTIME_DIR/doc"
  fi
  exit $status
}
trap cleanup EXIT INT TERM

export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_CACHE_HOME=$HOME/.cache
export XDG_STATE_HOME=$HOME/.local/state
export XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_TYPE=wayland XDG_SESSION_DESKTOP=gnome
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME"

start pipewire pipewire
wait_for "PipeWire" 20 pw-cli info 0 || exit 10
start wireplumber wireplumber
wait_for "WirePlumber" 30 sh -c 'pw-cli ls Metadata | grep -q "metadata.name = \"default\""' || exit 11

# mutter starts XWayland itself on a free display, readable with the authority file it makes.
start mutter mutter --headless --wayland --wayland-display=wayland-gnome --virtual-monitor 1280x720
mutter_pid=${pids[-1]}
wait_for "mutter's screen cast on the bus" 60 bus_has org.gnome.Mutter.ScreenCast || exit 12
export WAYLAND_DISPLAY=wayland-gnome
xwayland_args() {  # the command line of mutter's XWayland, one argument a line
  local c
  for c in $(pgrep -P "$mutter_pid" -x Xwayland); do tr '\0' '\n' <"/proc/$c/cmdline"; return 0; done
  return 1
}
wait_for "XWayland" 60 xwayland_args || exit 12
DISPLAY=$(xwayland_args | sed -n '2p')
XAUTHORITY=$(xwayland_args | sed -n '/^-auth$/{n;p}')
export DISPLAY XAUTHORITY
wait_for "XWayland to accept clients" 60 xprop -root _NET_SUPPORTING_WM_CHECK || exit 12
# Services the bus starts (a restarted GNOME portal, the GTK one) need the display too.
dbus-update-activation-environment WAYLAND_DISPLAY DISPLAY XAUTHORITY XDG_CURRENT_DESKTOP XDG_SESSION_TYPE \
  >"$out/activation.log" 2>&1

start xdpg /usr/libexec/xdg-desktop-portal-gnome --verbose
wait_for "xdg-desktop-portal-gnome" 30 bus_has org.freedesktop.impl.portal.desktop.gnome || exit 13
# Only GNOME's backend, whatever else is installed (the portal would try each one).
portals="$TAVRO_WL_RUN/portals"
mkdir -p "$portals"
cp /usr/share/xdg-desktop-portal/portals/gnome.portal "$portals/"
XDG_DESKTOP_PORTAL_DIR="$portals" start xdp /usr/libexec/xdg-desktop-portal -v
wait_for "xdg-desktop-portal" 30 bus_has org.freedesktop.portal.Desktop || exit 14
wait_for "the ScreenCast portal" 30 sh -c 'gdbus introspect --session --dest org.freedesktop.portal.Desktop --object-path /org/freedesktop/portal/desktop | grep -q org.freedesktop.portal.ScreenCast' || exit 14

TAVRO_GNOME_TOKEN=$(cat /proc/sys/kernel/random/uuid)
/usr/bin/python3 "$here/gnome_preseed.py" "$TAVRO_GNOME_TOKEN" >"$out/preseed.log" 2>&1 || {
  echo "gnome_env: storing the screen-cast grant failed (see preseed.log)" >&2; cat "$out/preseed.log" >&2; exit 15; }
export TAVRO_GNOME_TOKEN
export TAVRO_SCREENSHOT="$here/gnome_shot.py"

"$@" 2>&3

#!/bin/sh
# Runs a command on a private D-Bus session with a fresh, unlocked gnome-keyring whose
# files live in a temporary home that is removed afterwards. With --display, an Xvfb server
# runs beside it so that the keyring's unlock prompts can really appear.
set -eu
display=0
if [ "${1:-}" = "--display" ]; then display=1; shift; fi
root=$(mktemp -d "${TMPDIR:-/tmp}/tavro-keyring-XXXXXX")
xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT
mkdir -p "$root/home" "$root/runtime"
chmod 700 "$root/runtime"
export HOME="$root/home" XDG_RUNTIME_DIR="$root/runtime" XDG_DATA_HOME="$root/home/.local/share"
unset DISPLAY WAYLAND_DISPLAY
if [ "$display" = 1 ]; then
  exec 3>"$root/display"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -s "$root/display" ] && break; sleep 0.1; done
  exec 3>&-
  DISPLAY=":$(cat "$root/display")"
  export DISPLAY
fi
dbus-run-session -- sh -c '
  printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$@"' sh "$@"

#!/bin/sh
# Runs a command on a private D-Bus session with a fresh, unlocked gnome-keyring whose
# files live in a temporary home that is removed afterwards.
set -eu
root=$(mktemp -d "${TMPDIR:-/tmp}/tavro-keyring-XXXXXX")
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/home" "$root/runtime"
chmod 700 "$root/runtime"
export HOME="$root/home" XDG_RUNTIME_DIR="$root/runtime" XDG_DATA_HOME="$root/home/.local/share"
unset DISPLAY WAYLAND_DISPLAY
dbus-run-session -- sh -c '
  printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$@"' sh "$@"

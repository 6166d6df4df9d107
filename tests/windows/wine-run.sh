#!/usr/bin/env bash
# Runs one Windows program of the cross build under wine: wine-run.sh PREFIX PROGRAM [ARGS...].
# PREFIX is the build tree's private wine prefix, made on first use (under a lock, so that
# parallel tests wait for one another instead of each making it) and reused after that.
# Nothing may open a window or ask a question: no display is passed, Mono and Gecko are
# never installed (their install dialogs are what a fresh prefix would otherwise show) and
# wine's own messages are off unless WINEDEBUG says otherwise.
set -euo pipefail

prefix="$1"
shift
wine="$(command -v wine64 || true)"
[[ -n "$wine" ]] || wine=/usr/lib/wine/wine64
wineserver="$(command -v wineserver || true)"
[[ -n "$wineserver" ]] || wineserver=/usr/lib/wine/wineserver

export WINEPREFIX="$prefix" WINEARCH=win64
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY

if [[ ! -f "$prefix/.tavro-ready" ]]; then
  mkdir -p "$(dirname "$prefix")"
  exec 9>"$prefix.lock"
  flock 9
  if [[ ! -f "$prefix/.tavro-ready" ]]; then
    rm -rf "$prefix"
    "$wine" wineboot --init >/dev/null 2>&1
    "$wineserver" -w  # the registry is written out before anyone uses the prefix
    touch "$prefix/.tavro-ready"
  fi
  exec 9>&-
fi

exec "$wine" "$@"

#!/usr/bin/env bash
# media_env.sh --hold-display keeps a stopped X server's number from other X servers. In a
# private /tmp and network namespace (so that the held number is the lowest free one: the
# one a server that picks a free number would take), the X server is stopped, another starts
# with -displayfd, and the first is started again on its number and answers a client.
# Needs root for the namespaces; exits 77 (skipped) without.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
self="$here/$(basename "${BASH_SOURCE[0]}")"

case "${1:-}" in
  "")
    if [[ $(id -u) != 0 ]] || ! unshare -mn true 2>/dev/null; then
      echo "held_display_test: skipped (needs root for unshare)"; exit 77
    fi
    exec unshare -mn bash "$self" --inner ;;
  --inner)
    # The checkout may lie under /tmp, which the private /tmp hides: run copies of the scripts.
    scripts=$(mktemp -d /dev/shm/tavro-held-display.XXXXXX)
    cp "$here/media_env.sh" "$here/hold_display.py" "$self" "$scripts/"
    mount -t tmpfs tmpfs /tmp
    mkdir -m 1777 /tmp/.X11-unix
    export TMPDIR=/tmp TAVRO_MEDIA_HOLD_FROM=0
    rc=0
    bash "$scripts/media_env.sh" --screen 320x240 --no-pulse --hold-display -- \
      bash "$scripts/$(basename "$self")" --check || rc=$?
    rm -rf "$scripts"
    exit "$rc" ;;
  --check) ;;
  *) echo "held_display_test: unknown argument $1" >&2; exit 2 ;;
esac

fail() { echo "held_display_test: $*" >&2; exit 1; }
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT

kill "$TAVRO_MEDIA_XVFB_PID"
while kill -0 "$TAVRO_MEDIA_XVFB_PID" 2>/dev/null; do sleep 0.1; done

Xvfb -displayfd 3 -nolisten tcp 3>"$TMPDIR/other" >"$TMPDIR/other.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [[ -s "$TMPDIR/other" ]] && break; sleep 0.1; done
[[ -s "$TMPDIR/other" ]] || fail "the other X server did not start: $(cat "$TMPDIR/other.log")"
[[ ":$(head -n1 "$TMPDIR/other")" != "$DISPLAY" ]] || fail "another X server took $DISPLAY while it was down"

# shellcheck disable=SC2086 # the arguments are words
Xvfb "$DISPLAY" $TAVRO_MEDIA_XVFB_ARGS >"$TMPDIR/back.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do xdpyinfo -display "$DISPLAY" >/dev/null 2>&1 && exit 0; sleep 0.1; done
fail "the X server did not come back on $DISPLAY: $(cat "$TMPDIR/back.log")"

#!/bin/sh
# The browser for tests: Debian's Chromium as root, headless and kept off the network. The
# program under test passes its own arguments after these. TAVRO_WRAPPER_WINDOW=1 shows a
# window instead of running headless (the unattended `make run` records it).
headless=--headless=new
[ "${TAVRO_WRAPPER_WINDOW:-}" = 1 ] && headless="--window-position=0,0 --window-size=1280,720"
# shellcheck disable=SC2086
exec /usr/bin/chromium --no-sandbox $headless --disable-background-networking \
  --disable-component-update --disable-sync --no-default-browser-check --test-type \
  --no-first-run --password-store=basic \
  --host-resolver-rules="MAP * ~NOTFOUND , EXCLUDE localhost , EXCLUDE 127.0.0.1" "$@"

#!/bin/sh
# The browser for tests: Debian's Chromium as root, headless and kept off the network. The
# program under test passes its own arguments after these. TAVRO_WRAPPER_WINDOW=1 shows a
# window instead of running headless (the unattended `make run` records it), without the
# first-run and keyring prompts of a windowed browser.
mode=--headless=new
if [ "${TAVRO_WRAPPER_WINDOW:-}" = 1 ]; then
  mode="--window-position=0,0 --window-size=1280,720 --no-first-run --password-store=basic"
fi
# shellcheck disable=SC2086
exec /usr/bin/chromium --no-sandbox $mode --disable-background-networking \
  --disable-component-update --disable-sync --no-default-browser-check --test-type \
  --host-resolver-rules="MAP * ~NOTFOUND , EXCLUDE localhost , EXCLUDE 127.0.0.1" "$@"

#!/bin/sh
# The browser for tests: Debian's Chromium as root, headless and kept off the network. The
# program under test passes its own arguments after these.
exec /usr/bin/chromium --no-sandbox --headless=new --disable-background-networking \
  --disable-component-update --disable-sync --no-default-browser-check --test-type \
  --host-resolver-rules="MAP * ~NOTFOUND , EXCLUDE localhost , EXCLUDE 127.0.0.1" "$@"

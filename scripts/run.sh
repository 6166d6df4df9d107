#!/usr/bin/env bash
# `make run` after the build. With a display: the development backend (127.0.0.1:8787, the
# program's development default) and the program in development mode, for a person to sign
# in, record, finish and see the review page; the backend stops when the program does.
# Without one (no DISPLAY/WAYLAND_DISPLAY, or CI=true, or TAVRO_RUN_HEADLESS=1): the whole
# job unattended on a private desktop, see run-headless.mjs.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$here/build}"
# The Node 20 install-deps brought when the system node is older (scripts/lib/node20.sh).
if [[ -x "$here/build-deps/node/bin/node" ]]; then export PATH="$here/build-deps/node/bin:$PATH"; fi

if [[ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" || "${CI:-}" == "true" || -n "${TAVRO_RUN_HEADLESS:-}" ]]; then
  exec node "$here/scripts/run-headless.mjs" --build "$build" --out "$here/out"
fi

backend_pid=""
cleanup() { [[ -n "$backend_pid" ]] && kill "$backend_pid" 2>/dev/null || true; }
trap cleanup EXIT

port=8787
if curl -fsS -o /dev/null "http://127.0.0.1:$port/dev/sessions" 2>/dev/null; then
  echo "run: a development backend already answers on port $port; using it"
else
  node "$here/tools/dev-backend/server.mjs" --port "$port" &
  backend_pid=$!
  for _ in $(seq 100); do
    curl -fsS -o /dev/null "http://127.0.0.1:$port/dev/sessions" 2>/dev/null && break
    kill -0 "$backend_pid" 2>/dev/null || { echo "run: the development backend did not start" >&2; exit 1; }
    sleep 0.1
  done
fi
echo "run: development backend at http://127.0.0.1:$port (sessions: http://127.0.0.1:$port/)"
TAVRO_DEV_MODE=1 "$build/bin/tavro-desktop"

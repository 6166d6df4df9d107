#!/usr/bin/env bash
# Runs a Windows TLS test program with its TLS peer: tls-run.sh RUN_ROOT COMMAND [ARGS...].
# Makes a fresh folder under RUN_ROOT (inside the build tree) with a test CA made for this
# run, server certificates (good, expired, from a second CA nobody trusts, and one for
# another host name) and starts tls_relay.py on 127.0.0.1 with them; COMMAND runs with
# TAVRO_TLS_DIR naming the folder. The test program trusts the CA in its own wine prefix's
# store and takes it out again; nothing outside the build tree is touched.
set -euo pipefail

root="$1"
shift
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
mkdir -p "$root"
dir="$(mktemp -d "$root/run.XXXXXX")"
relay=""
cleanup() {
  if [[ -n "$relay" ]]; then
    kill "$relay" 2>/dev/null || true
    wait "$relay" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT

cd "$dir"
ossl() { openssl "$@" 2>/dev/null; }
# A CA of its own for each run (its serial in the name, so runs never share one).
tag="$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
ca_ext="basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash"
for ca in ca stranger-ca; do
  ossl req -x509 -newkey rsa:2048 -nodes -keyout "$ca.key" -out "$ca.pem" -days 3 \
    -subj "/O=Tavro tests/CN=Tavro test CA $ca $tag" -addext "$ca_ext"
done
ossl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=Tavro test server"
cat >ca.cnf <<CNF
[ca]
default_ca = test
[test]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = any
unique_subject = no
[any]
commonName = supplied
CNF
# sign KIND CA NAMES START END: a server certificate for NAMES, valid from START to END.
sign() {
  : >index.txt
  od -An -N8 -tx1 /dev/urandom | tr -d ' \n' | sed 's/^./1/' >serial
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\nsubjectAltName=%s\nauthorityKeyIdentifier=keyid\n' "$3" >"$1.ext"
  ossl ca -batch -notext -config ca.cnf -cert "$2.pem" -keyfile "$2.key" -in server.csr -out "$1.pem" \
    -startdate "$4" -enddate "$5" -extfile "$1.ext"
}
now="$(date -u +%s)"
stamp() { date -u -d "@$1" +%Y%m%d%H%M%SZ; }
# Wine compares the host only with DNS names, so the address is given as one as well.
names="DNS:localhost,IP:127.0.0.1,DNS:127.0.0.1"
sign good ca "$names" "$(stamp $((now - 3600)))" "$(stamp $((now + 2 * 86400)))"
sign expired ca "$names" "$(stamp $((now - 3 * 86400)))" "$(stamp $((now - 86400)))"
sign stranger stranger-ca "$names" "$(stamp $((now - 3600)))" "$(stamp $((now + 2 * 86400)))"
sign wronghost ca "DNS:elsewhere.invalid" "$(stamp $((now - 3600)))" "$(stamp $((now + 2 * 86400)))"
for k in good expired stranger wronghost; do
  [[ -s "$k.pem" ]] || { echo "tls-run: could not make the $k certificate" >&2; exit 1; }
done

# The relay's standard input is a pipe held by this script: it ends with the script too.
exec 8> >(exec python3 "$here/tls_relay.py" "$dir")
relay=$!
for _ in $(seq 600); do
  [[ -f ports ]] && break
  kill -0 "$relay" 2>/dev/null || { echo "tls-run: the relay did not start" >&2; exit 1; }
  sleep 0.05
done
[[ -f ports ]] || { echo "tls-run: the relay did not listen within 30 s" >&2; exit 1; }

cd - >/dev/null
set +e
TAVRO_TLS_DIR="$dir" "$@"
rc=$?
exec 8>&-
exit "$rc"

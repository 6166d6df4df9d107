#!/usr/bin/env bash
# The Windows cross build's one library that Debian does not ship for mingw-w64 and that is
# not header-only: RE2, unpacked from Debian's own source package into build-deps/re2-src.
# The source index is fetched into a private apt state folder, so the machine's apt
# configuration is left as it is. Idempotent: nothing is fetched once the source is there.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dest="$here/build-deps/re2-src"
[[ -f "$dest/.stamp" ]] && exit 0

work="$here/build-deps/apt-src"
rm -rf "$work" "$dest"
mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/get"
# The same archive and suite as the binary packages of this machine.
uri="$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n1)"
[[ -n "$uri" ]] || uri="$(awk '$1 == "deb" {print $2; exit}' /etc/apt/sources.list 2>/dev/null)"
suite="$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")"
echo "deb-src $uri $suite main" >"$work/sources.list"
apt_opts=(-o Dir::Etc::SourceList="$work/sources.list" -o Dir::Etc::SourceParts=/nonexistent
          -o Dir::State::Lists="$work/lists" -o Dir::Cache="$work/cache" -o APT::Sandbox::User="$(id -un)")
apt-get "${apt_opts[@]}" update -qq
(cd "$work/get" && apt-get "${apt_opts[@]}" source --download-only -qq re2 >/dev/null)
orig="$(ls "$work"/get/re2_*.orig.tar.* | head -n1)"
mkdir -p "$dest"
tar -xf "$orig" -C "$dest" --strip-components=1
# Debian's source leaves out the generated tables; make them as Debian's build does, from
# the machine's Unicode data (the package unicode-data) instead of a download.
sed -i -e 's|^from six.moves import urllib$|import urllib.request|' \
       -e 's|^_UNICODE_DIR = .*$|_UNICODE_DIR = "/usr/share/unicode"|' "$dest/re2/unicode.py"
(cd "$dest" && perl re2/make_perl_groups.pl >re2/perl_groups.cc &&
  python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc &&
  python3 re2/make_unicode_groups.py >re2/unicode_groups.cc)
touch "$dest/.stamp"
rm -rf "$work"

#!/usr/bin/env bash
# Builds Debian 12's xdg-desktop-portal-wlr 0.7.0 with tests/wayland/patches/xdpw-0.7.0-shm-only.patch,
# for the Wayland tests. Stock 0.7.0 refuses to screencast from a compositor without a DMA-BUF
# capable renderer (sway headless with pixman, a machine without /dev/dri): start_screencast()
# wants a DMA-BUF format from screencopy whenever the portal version is 3 or more, and Start
# answers 2. The patch keeps the wl_shm check only (0.8 dropped the check too).
#
# The source comes from Debian's own deb-src archive through a private apt configuration (the
# mirror the machine's apt sources name), so the system's sources stay as they are.
#   build-xdpw.sh DEST_DIR      installs DEST_DIR/xdg-desktop-portal-wlr
# Idempotent: nothing happens when DEST_DIR holds a build of the same patch.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dest=$(realpath -m "${1:?usage: build-xdpw.sh DEST_DIR}")
patch_file="$here/tests/wayland/patches/xdpw-0.7.0-shm-only.patch"
stamp="$dest/.patch-sha256"
want=$(sha256sum "$patch_file" | cut -d' ' -f1)
if [[ -x "$dest/xdg-desktop-portal-wlr" && -f "$stamp" && "$(cat "$stamp")" == "$want" ]]; then
  exit 0
fi
sudo=""
if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi

work="$dest/src"
rm -rf "$work"
mkdir -p "$work/apt/parts" "$work/apt/lists/partial"
uri=$(grep -h '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '{print $2}' | grep '/debian$' | head -1 || true)
[[ -n "$uri" ]] || uri=$(awk '$1=="deb" && $3=="bookworm" {print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
[[ -n "$uri" ]] || { echo "build-xdpw: no Debian mirror in the apt sources" >&2; exit 1; }
cat > "$work/apt/parts/debian-src.sources" <<SRC
Types: deb-src
URIs: $uri
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
apt=(apt-get -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$work/apt/parts"
     -o Dir::State::Lists="$work/apt/lists" -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=)
# Only the lists of the private configuration are written (under $work), so no root is needed.
"${apt[@]}" -qq update > "$work/apt-update.log" 2>&1 || { cat "$work/apt-update.log" >&2; exit 1; }
cd "$work"
"${apt[@]}" -qq source xdg-desktop-portal-wlr=0.7.0-1 > "$work/apt-source.log" 2>&1 || { cat "$work/apt-source.log" >&2; exit 1; }
cd xdg-desktop-portal-wlr-0.7.0
patch -s -p1 < "$patch_file"
meson setup build --buildtype=release -Dman-pages=disabled -Dsystemd=disabled \
  -Dsd-bus-provider=libsystemd > "$work/meson-setup.log" 2>&1 || { cat "$work/meson-setup.log" >&2; exit 1; }
ninja -C build > "$work/ninja.log" 2>&1 || { cat "$work/ninja.log" >&2; exit 1; }
install -m 0755 build/xdg-desktop-portal-wlr "$dest/xdg-desktop-portal-wlr"
echo "$want" > "$stamp"
rm -rf "$work"
echo "build-xdpw: built $dest/xdg-desktop-portal-wlr"

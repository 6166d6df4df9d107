#!/usr/bin/env bash
# Installs every system package the project builds, runs and tests with, then the pinned
# npm packages. Idempotent and quiet: apt is skipped entirely when everything is present.
# Works as root or through sudo on a fresh Debian 12 machine.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
  # build; clang-format-14 checks the formatting of changed lines (scripts/check-format.sh)
  build-essential cmake ninja-build ccache pkg-config git curl clang-format-14
  # base, settings, networking
  libfmt-dev nlohmann-json3-dev libboost1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libssl-dev libre2-dev
  # desktop: GTK, WebKitGTK, tray, credential store, X11
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libsecret-1-dev libx11-dev
  # the program opens URLs and folders with xdg-open
  xdg-utils
  # capture helper: FFmpeg libraries, XCB/Xlib, PulseAudio
  libavdevice-dev libavformat-dev libavcodec-dev libswscale-dev libswresample-dev libavutil-dev
  libx264-dev libxcb1-dev libxcb-shm0-dev libxcb-randr0-dev libxcb-xfixes0-dev libxcb-composite0-dev libxcb-damage0-dev libxcb-xinput-dev libyuv-dev
  libxext-dev libxrandr-dev libpulse-dev
  # capture helper on Wayland: the screen-cast portal over D-Bus (GIO) and PipeWire streams
  libglib2.0-dev libpipewire-0.3-dev libspa-0.2-dev
  # Wayland tests: sway headless with XWayland, the portal, PipeWire and WirePlumber; the
  # patched xdg-desktop-portal-wlr is built from Debian's source below (dpkg-dev, meson and
  # its build dependencies)
  sway swaybg xwayland xdg-desktop-portal pipewire pipewire-bin wireplumber
  # tiling window managers for the window-shape tests: i3 on Xvfb, sway's screenshots
  i3-wm grim
  # the GNOME and KDE desktops of the whole-job tests (tests/wayland/desktop_env.sh): mutter
  # headless and KWin's virtual backend with XWayland, each desktop's portal backend (KDE's on
  # Qt's Wayland plugin), kde-open5 (xdg-open's handler on KDE), the grants and screenshots
  # from Python (GIO) and GStreamer's PipeWire source
  mutter xdg-desktop-portal-gnome kwin-wayland xdg-desktop-portal-kde qtwayland5 kde-cli-tools
  python3-gi gir1.2-glib-2.0 gstreamer1.0-pipewire gstreamer1.0-tools gstreamer1.0-plugins-base
  gstreamer1.0-plugins-good
  dpkg-dev meson libdrm-dev libinih-dev libgbm-dev libwayland-dev wayland-protocols libsystemd-dev
  # fuzzing and WebDriver for the real window
  clang-19 libclang-rt-19-dev webkit2gtk-driver
  # the Windows cross build and its tests under wine (scripts/windows-deps.sh: RE2's source,
  # whose generated tables come from perl, python3 and the Unicode data)
  g++-mingw-w64-x86-64-posix wine64 googletest unicode-data perl python3
  # the TLS tests under wine: a test CA per run (openssl), the TLS end in python3's ssl
  openssl
  # tests
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth xdotool x11-utils x11-xserver-utils imagemagick ffmpeg chromium
  gnome-keyring libsecret-tools dbus dbus-x11 libglib2.0-bin
  pulseaudio pulseaudio-utils openbox trayer haskell-gtk-sni-tray-utils
  # the window as a screen reader reads it: the accessibility bus and its Python client
  at-spi2-core python3-gi gir1.2-atspi-2.0
  fonts-inter fonts-inter-variable fonts-jetbrains-mono
  nodejs npm
  # the Debian package: icons from the SVG, and the checks of what it holds
  librsvg2-bin desktop-file-utils appstream lintian man-db
  # libraries of Debian's own node 18, which tests/node/ runs
  libuv1 libc-ares2
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

# The machine image may bring its own node/npm outside dpkg; keep them.
if command -v node >/dev/null && command -v npm >/dev/null; then
  kept=()
  for p in "${missing[@]}"; do
    [[ "$p" == nodejs || "$p" == npm ]] || kept+=("$p")
  done
  missing=("${kept[@]+"${kept[@]}"}")
fi

if ((${#missing[@]})); then
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
  echo "install-deps: installing ${#missing[@]} package(s): ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# RE2's source for the Windows cross build, unpacked once into build-deps/.
bash "$here/scripts/windows-deps.sh"

# The Wayland tests' portal backend (tests/wayland/patches), built once into build-deps/, and
# the unprivileged user sway runs as (sway refuses to run as root).
bash "$here/scripts/build-xdpw.sh" "$here/build-deps/xdpw"
if ! id -u wlci >/dev/null 2>&1; then
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
  $sudo useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin wlci
fi

# Node.js 20 or newer for the page tests and the development backend (scripts/lib/node20.sh):
# Debian 12's own node is 18, then a pinned Node 20 from npm goes first on PATH.
source "$here/scripts/lib/node20.sh"

# Debian 12's own node (18) and its library, unpacked by the test that proves the suites run
# on a machine whose node is Debian's (tests/node/).
debnode="$here/build-deps/debian-node18"
if [[ ! -f "$debnode/.stamp" ]]; then
  mkdir -p "$debnode"
  version="$(apt-cache madison nodejs | awk -F'|' '$2 ~ /dfsg/ {gsub(/ /, "", $2); print $2; exit}')"
  if [[ -n "$version" ]]; then
    # and the modules it loads from /usr/share/nodejs at every start
    (cd "$debnode" && apt-get download -qq "nodejs=$version" "libnode108=$version" node-acorn node-cjs-module-lexer \
      node-undici 2>/dev/null) && touch "$debnode/.stamp"
  else
    echo "install-deps: Debian's nodejs 18 is not in the package lists; its test will fail" >&2
  fi
fi

# Pinned node packages (page tests, development backend), when the project has them.
for dir in "$here" "$here/tools/dev-backend"; do
  if [[ -f "$dir/package-lock.json" ]]; then
    stamp="$dir/node_modules/.install-stamp"
    if [[ ! -f "$stamp" || "$dir/package-lock.json" -nt "$stamp" ]]; then
      (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
      touch "$stamp"
    fi
  fi
done

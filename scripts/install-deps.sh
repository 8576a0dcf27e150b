#!/usr/bin/env bash
# Installs the Debian packages that Kovira's build and tests need.
# Idempotent: only what `dpkg -s` does not report as installed is fetched.
# With --check it installs nothing and fails when a package is missing.
# Never add libboost-dev or libboost-all-dev here: they pull Boost 1.74,
# which conflicts with the 1.81 packages below.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config ccache make lld
  # libraries
  libboost1.81-dev libboost-url1.81-dev libarchive-dev libtag1-dev libmpg123-dev
  libre2-dev libspdlog-dev libcli11-dev libcurl4-openssl-dev libbrotli-dev
  libzstd-dev zlib1g-dev libssl-dev libsqlite3-dev sqlite3 libjemalloc-dev
  # the start script waits for the server with curl
  curl
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev openssl python3
  # fuzzing build
  clang libclang-rt-14-dev
  # pages: build with node/npm, browser tests with Debian's chromium
  nodejs npm chromium
  # desktop program: GTK, WebKitGTK and the tray; its tests run under Xvfb and read the
  # windows' icon with xprop
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev xvfb xauth dbus dbus-x11 x11-utils
  # the windows' media: WebKitGTK plays through GStreamer, whose H.264 and AAC decoders
  # (MP4 songs) are in libav, its video sinks in plugins-bad and gl (recommends of
  # libwebkit2gtk, which --no-install-recommends leaves out)
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav gstreamer1.0-plugins-bad gstreamer1.0-gl
  # the WebKit lane of the player's tests: WebKitGTK's WebDriver, and an H.264/AAC MP4
  # made with GStreamer's encoders
  webkit2gtk-driver gstreamer1.0-tools gstreamer1.0-plugins-ugly
  # zip fixtures with bzip2 and zstd entries for the player tests
  bzip2 zstd
)

missing=()
for p in "${packages[@]}"; do
  # nodejs/npm may come from outside Debian's packages on some machines
  case "$p" in
    nodejs) command -v node >/dev/null 2>&1 && continue ;;
    npm) command -v npm >/dev/null 2>&1 && continue ;;
  esac
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
if [ "${1:-}" = --check ]; then
  exit 1
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then sudo_cmd=(sudo); else
    echo "install-deps: need root or sudo to install: ${missing[*]}" >&2; exit 1
  fi
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"

#!/usr/bin/env bash
# Installs every Debian 12 package that building, testing and benchmarking Zorv needs.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
PACKAGES=(
  # toolchain (ccache: rebuilds of fresh clones reuse objects; lld: faster links)
  build-essential g++ cmake ninja-build pkg-config git clang libclang-rt-14-dev ccache lld
  # the sanitizer tree and the fuzz targets: clang 19 is the first Debian 12 clang whose C++23 mode
  # takes libstdc++ 12's <expected>; llvm-symbolizer (llvm-14) names the frames of its reports, and
  # the leak suppressions match those names
  clang-19 libclang-rt-19-dev llvm-14
  # libraries
  libssl-dev libsodium-dev libxxhash-dev libhighwayhash-dev zlib1g-dev libdeflate-dev libminizip-dev liblzma-dev
  nlohmann-json3-dev libfmt-dev libcli11-dev libboost1.81-dev libqrencode-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev python3 iproute2 util-linux procps
  microsocks tinyproxy dnsmasq-base xxhash coreutils unzip zip socat
  # the transfer comparison benchmark: GNU time, and Magic Wormhole's client, mailbox server and transit relay
  time magic-wormhole python3-magic-wormhole-mailbox-server magic-wormhole-transit-relay
  # the graphical mode: Qt 6 Widgets and SVG icons, fonts embedded at build time, window tests
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev libqt6svg6-dev
  fonts-noto-core fonts-noto-cjk fonts-firacode fonts-inconsolata xvfb xauth x11-apps imagemagick
  # the web services: XML and TOML, and the peers their tests use (WebDAV suite and clients,
  # headless browser, media tools)
  libpugixml-dev libtomlplusplus-dev litmus cadaver curl ffmpeg chromium chromium-driver
  # the tunnels: WebRTC data channels on GStreamer, SPAKE2 test vectors
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev libglib2.0-dev
  libjson-glib-dev gstreamer1.0-nice gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-plugins-bad python3-spake2
  # the graphical mode's icons: symbolic SVGs copied into app/resources/icons (their source)
  adwaita-icon-theme
  # the keep-awake test: a private session bus
  dbus-daemon
  # the Magic Wormhole mailbox test over wss: a self-signed certificate for the local server
  openssl
  # the web server's tests: a second WebDAV client, and gnutls-cli for the certificate
  rclone gnutls-bin
  # the web server's benchmark: Apache 2.4 with mod_dav as the reference
  apache2
  # the window tests' helper that finds, grabs and closes a window on Xvfb
  libx11-dev
  # the QR panel's test reads its codes back
  zbar-tools
  # the web chat's tests: a scripted WebSocket client
  python3-websockets
)
if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps.sh: run as root" >&2
  exit 1
fi
apt-get update
apt-get install -y --no-install-recommends "${PACKAGES[@]}"

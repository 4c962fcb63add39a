#!/usr/bin/env bash
# Installs every Debian package Duetline needs to build, run and test, skipping
# those already present, then configures and builds the project.
# Usage: scripts/setup.sh [build-dir]   (run as root, or with sudo available)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build"}

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config clang clang-format libclang-rt-14-dev
  # libraries
  libsdl2-dev libimgui-dev libstb-dev libgl1-mesa-dri fonts-dejavu-core
  gstreamer1.0-plugins-bad gstreamer1.0-nice gstreamer1.0-plugins-base
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  libboost-dev nlohmann-json3-dev libopus-dev libssl-dev libsodium-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-aiortc python3-numpy coturn
  xvfb x11-utils xdotool imagemagick tesseract-ocr tesseract-ocr-eng
  pulseaudio pulseaudio-utils sox
  iproute2 nftables vde2 util-linux procps
  chromium stress-ng
  # the Debian package and its menu entry
  dpkg-dev desktop-file-utils
)

missing=()
for p in "${packages[@]}"; do
  if [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" != "install ok installed" ]; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build"

#!/usr/bin/env bash
# Installs what the build and the tests need, and only what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config python3
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev rapidjson-dev
  libmimalloc-dev
  libfftw3-dev
  librubberband-dev rubberband-cli
  libsndfile1-dev sox libebur128-dev
  fluidsynth timgm6mb-soundfont aubio-tools
  libboost-dev libssl-dev curl
  strace
  portaudio19-dev jackd2
  xvfb xauth libglfw3-dev libx11-dev x11-utils xdotool
  imagemagick x11-apps
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libsodium-dev libbrotli-dev brotli gperf libarchive-dev libzip-dev libsmf-dev minisign
  nodejs chromium
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  echo "[setup] installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi

# The web pages: npm (some nodejs builds carry their own), then ui/ from its lock file.
if ! command -v npm >/dev/null 2>&1; then
  npm_sudo=()
  if [ "$(id -u)" -ne 0 ]; then npm_sudo=(sudo); fi
  echo "[setup] installing: npm"
  DEBIAN_FRONTEND=noninteractive "${npm_sudo[@]}" apt-get install -y -qq npm
fi
ui_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/../ui" && pwd)"
if [ ! -d "$ui_dir/node_modules" ] || [ "$ui_dir/package-lock.json" -nt "$ui_dir/node_modules/.package-lock.json" ]; then
  echo "[setup] npm ci in ui/"
  (cd "$ui_dir" && npm ci --no-audit --no-fund --loglevel=error)
fi

#!/usr/bin/env bash
# Installs what building, running and testing need on Debian 12.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# install-deps.sh [--test | --bench | --windows]: what building and running
# Orvane needs; --test adds what the tests need, --bench the tests' and the
# benchmarks' peers, --windows what the Windows build needs (its libraries
# included, built from Debian's sources when no bundle is at hand).
PACKAGES=(
  # build
  cmake ninja-build g++ qt6-base-dev libcurl4-openssl-dev nlohmann-json3-dev libssl-dev libpsl-dev pkgconf
  ca-certificates openssl
  # the history file read fast (without it the JSON library reads it alone)
  libsimdjson-dev
  # the extension's Firefox package is zipped by a script
  python3
  # run
  qt6-qpa-plugins fonts-dejavu-core xdg-utils yt-dlp ffmpeg
  # Qt's own texts in the chosen language; glyphs for all thirteen languages and the emoji
  qt6-translations-l10n fonts-noto-cjk fonts-lohit-deva fonts-noto-color-emoji
)
TEST_PACKAGES=(
  iproute2 util-linux python3 binutils
  # tests: real servers and an X server with a tray
  nginx-light xvfb xauth trayer xdotool xclip x11-utils
  # the Debian package: manual pages, and the checks on the package and its files
  scdoc gzip dpkg-dev lintian desktop-file-utils appstream man-db strace
  # fuzzing: clang with libFuzzer and the sanitizer runtimes
  clang libclang-rt-14-dev
  # a test closes Orvane's window under Xvfb through Xlib
  libx11-dev
  # the Windows build run under Wine (its tests, the installer), and a browser to serve
  wine wine64 nsis chromium
  # the extension in Firefox too
  firefox-esr
  # the Windows installer, and a sans face for the program under Wine
  nsis fonts-liberation2
)
# The Windows build: mingw-w64, the host's Qt tools for moc/rcc/uic, and what
# scripts/win64-deps-build.sh needs to make the libraries from Debian's sources.
WINDOWS_PACKAGES=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-tools
  qt6-base-dev-tools make perl patch xz-utils debian-archive-keyring dpkg-dev
)
case "${1:-}" in
  --test) PACKAGES+=("${TEST_PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}") ;;
  --bench) PACKAGES+=("${TEST_PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}" aria2 axel curl hyperfine time llvm) ;;
  --windows) PACKAGES+=("${WINDOWS_PACKAGES[@]}") ;;
esac

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Nothing missing: no package list update, no root, no network.
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
# nginx-light's own service is not needed: tests start private instances.
if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet nginx 2>/dev/null; then
  $SUDO systemctl stop nginx || true
fi

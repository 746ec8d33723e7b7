#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, once; quiet when all are present.
set -euo pipefail
pkgs=(cmake ninja-build g++ make pkg-config python3
      libtsan2 libgtest-dev libgmock-dev libfmt-dev libtbb-dev nlohmann-json3-dev
      libssl-dev openssl libcurl4-openssl-dev libbrotli-dev b3sum
      clang libclang-rt-14-dev clang-16 libclang-rt-16-dev binutils
      python3-prometheus-client wrk
      libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
      xvfb xauth openbox xdotool imagemagick dbus-daemon libglib2.0-bin  # display tests: session bus, gdbus
      xclip fonts-wqy-microhei  # the smoke run: the X clipboard, and a font for the Chinese page
      chromium
      pkexec)  # the elevation prompt of the GPU power helper (tests use a fake)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Node.js and npm for the front-end's build: Debian's packages, unless a Node.js with its own npm
# is there already (installing Debian's npm beside it would conflict).
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

#!/usr/bin/env bash
# Installs every Debian package that building, running and testing need.
# Idempotent: does nothing when all packages are present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libcpp-httplib-dev nlohmann-json3-dev libfmt-dev
  libcurl4-openssl-dev libssl-dev zlib1g-dev libspng-dev libfreetype-dev libre2-dev
  fonts-open-sans
  libgtest-dev libgmock-dev googletest libbenchmark-dev libltc-dev
  ffmpeg zenity xdg-utils curl procps ccache mold
)
if [ "${WITH_BROWSER:-0}" = 1 ]; then
  packages+=(chromium)
  # The machine's own Node.js may come from outside Debian; only add
  # Debian's when there is none.
  command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
fi

# The fuzz targets and the clang build of the tree need clang 19.
if [ "${WITH_CLANG:-0}" = 1 ]; then
  packages+=(clang-19 libclang-rt-19-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}" >&2
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

#!/usr/bin/env bash
# Installs what building and testing quelmar need from Debian's packages:
# the i386 architecture, the multilib compilers, the i386 libraries, the
# emulator for hosts that cannot start 32-bit programs, the build tools and
# the MinGW-w64 cross compilers of the Windows build.
# Quiet and idempotent; it does nothing when everything is there.
set -euo pipefail

packages=(
  cmake ninja-build python3 gzip binutils
  gcc-multilib g++-multilib googletest
  zlib1g-dev:i386 libx11-dev:i386
  xvfb xdotool xclip xsel x11-utils xfonts-base libx11-6
  qemu-user
  gcc-mingw-w64-i686 g++-mingw-w64-i686 libz-mingw-w64-dev
)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "setup: need root (or sudo) to install: ${missing[*]}" >&2; exit 1; }
  sudo="sudo"
fi

echo "setup: installing ${missing[*]}" >&2
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq >/dev/null
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

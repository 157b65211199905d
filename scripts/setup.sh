#!/usr/bin/env bash
# Installs what building and testing quelmar need from Debian's packages:
# the i386 architecture, the multilib compilers, the i386 libraries, the
# emulator for hosts that cannot start 32-bit programs, the build tools, the
# X tools of the GUI tests (with a small reparenting window manager and a
# UTF-8 locale for the input-method tests) and the MinGW-w64 cross compilers
# of the Windows build; and wine, which runs
# the Windows program's tests, where the kernel starts 32-bit programs
# itself (under qemu-i386 wine cannot run, so it is not installed there).
# Quiet and idempotent; it does nothing when everything is there.
set -euo pipefail

packages=(
  cmake ninja-build python3 gzip binutils
  gcc-multilib g++-multilib googletest
  zlib1g-dev:i386 libx11-dev:i386
  xvfb xdotool xclip xsel x11-utils xfonts-base libx11-6
  openbox x11-xserver-utils locales
  qemu-user
  gcc-mingw-w64-i686 g++-mingw-w64-i686 libz-mingw-w64-dev
)
wine_packages=(wine wine32:i386)

sudo=""
install_missing() {
  local missing=() package status
  for package in "$@"; do
    # One line per installed architecture (libx11-6 is there for i386 and
    # the host): installed only when every line says so.
    status=$(dpkg-query -W -f='${db:Status-Status}\n' "$package" 2>/dev/null | sort -u || true)
    [ "$status" = installed ] || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ] && [ -z "$sudo" ]; then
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
}

# True when this kernel starts a 32-bit program itself.
runs_i386_natively() {
  local dir rc=1
  dir=$(mktemp -d)
  printf 'int main(void) { return sizeof(void *) == 4 ? 0 : 1; }\n' > "$dir/probe.c"
  if gcc -m32 -o "$dir/probe" "$dir/probe.c" 2>/dev/null; then
    "$dir/probe" 2>/dev/null && rc=0
  fi
  rm -rf "$dir"
  return $rc
}

install_missing "${packages[@]}"

# The input-method tests compose characters in a UTF-8 locale (Xlib keeps
# its Compose tables per locale).
if ! locale -a 2>/dev/null | grep -qix 'en_US.utf-\?8'; then
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "setup: need root (or sudo) to make the en_US.UTF-8 locale" >&2; exit 1; }
    sudo="sudo"
  fi
  echo "setup: making the en_US.UTF-8 locale" >&2
  $sudo localedef -i en_US -f UTF-8 en_US.UTF-8
fi
if runs_i386_natively; then
  install_missing "${wine_packages[@]}"
fi

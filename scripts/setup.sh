#!/usr/bin/env bash
# Installs what building and testing quelmar need from Debian's packages:
# the i386 architecture, the multilib compilers, the i386 libraries, the
# emulator for hosts that cannot start 32-bit programs, the build tools, the
# X tools of the GUI tests (with a small reparenting window manager and a
# UTF-8 locale for the input-method tests) and the MinGW-w64 cross compilers
# of the Windows build; and wine, which runs the Windows program's tests:
# Debian's wine where the kernel starts 32-bit programs itself, elsewhere
# winrun (tools/winrun: wine32 under qemu-i386 with a fix-up library, whose
# thread-descriptor fix the build also preloads into the emulated engine).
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

# True when this kernel starts a 32-bit program itself. A binfmt_misc
# registration of qemu-i386 (winrun makes one, machine-wide) also starts it,
# but emulated: qemu reports the machine "i686" where a native 32-bit
# process on an x86-64 kernel sees "x86_64" (cmake/Emulator.cmake probes
# the same way).
runs_i386_natively() {
  local dir rc=1
  dir=$(mktemp -d)
  cat > "$dir/probe.c" <<'PROBE'
#include <string.h>
#include <sys/utsname.h>
int main(void) {
  struct utsname u;
  if (sizeof(void *) != 4 || uname(&u) != 0) return 1;
  return strcmp(u.machine, "x86_64") == 0 ? 0 : 2;
}
PROBE
  if gcc -m32 -o "$dir/probe" "$dir/probe.c" 2>/dev/null; then
    "$dir/probe" 2>/dev/null && rc=0
  fi
  rm -rf "$dir"
  return $rc
}

# winrun: the copy beside the repository (the workplace's shared tools) when
# there is one, else the one kept in tools/winrun.
winrun_script() {
  local root shared
  root=$(cd "$(dirname "$0")/.." && pwd)
  shared="$root/../shared/tools/winrun/winrun.sh"
  if [ -n "${QUELMAR_WINRUN:-}" ]; then echo "$QUELMAR_WINRUN"
  elif [ -x "$shared" ]; then echo "$shared"
  else echo "$root/tools/winrun/winrun.sh"
  fi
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
else
  # Packages (once, a few minutes), binfmt, the fix-up library and a prefix.
  winrun=$(winrun_script)
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "setup: need root (or sudo) to set up winrun" >&2; exit 1; }
    sudo --preserve-env=HOME,XDG_CACHE_HOME,WINRUN_HOME "$winrun" --setup >/dev/null
  else
    "$winrun" --setup >/dev/null
  fi
fi

# Decide how 32-bit programs are started on this host.
#
# Some x86-64 kernels cannot exec i386 programs; there they run under
# qemu-i386 user-mode emulation. The decision is made once at configure time
# by running a tiny 32-bit program: QUELMAR_EMULATOR=auto (the default) picks
# nothing when it runs natively and qemu-i386 otherwise; any other value is
# taken as the emulator command to use (e.g. to test the emulated path on a
# host that would run natively).
#
# The probe must not be fooled by a binfmt_misc registration of qemu-i386
# (the Windows test runner makes one, machine-wide): through it an i386
# program starts, but under the emulator. qemu-i386 reports the machine
# "i686" where a native 32-bit process on an x86-64 kernel sees "x86_64", so
# the probe answers 0 only for a native run.
#
# Under the emulator every thread of a process shares one set of TLS
# descriptors, so after a signal a thread can continue with another thread's
# thread-local data (errno among it). The fix-up library that the Windows
# test runner builds (scripts/setup.sh prepares it) gives each thread a
# private descriptor; where it exists it is preloaded into every emulated
# program. $LIB makes the loader pick the i386 copy, and the empty x86-64
# copy for 64-bit programs the engine starts.
set(QUELMAR_EMULATOR "auto" CACHE STRING "How to run i386 programs: auto, none, or an emulator command")

set(_probe_dir "${CMAKE_BINARY_DIR}/emulator-probe")
if(QUELMAR_EMULATOR STREQUAL "auto")
  file(WRITE "${_probe_dir}/probe.c" [=[
#include <string.h>
#include <sys/utsname.h>
int main(void) {
  struct utsname u;
  if (sizeof(void *) != 4 || uname(&u) != 0) return 1;
  return strcmp(u.machine, "x86_64") == 0 ? 0 : 2;
}
]=])
  try_run(_qm_run_result _qm_compile_result
    "${_probe_dir}/build" "${_probe_dir}/probe.c"
    COMPILE_OUTPUT_VARIABLE _qm_compile_out)
  if(NOT _qm_compile_result)
    message(FATAL_ERROR "Cannot compile a 32-bit program; run scripts/setup.sh first.\n${_qm_compile_out}")
  endif()
  if(_qm_run_result STREQUAL "0")
    set(_qm_emulator "")
  else()
    find_program(_qm_qemu qemu-i386)
    if(NOT _qm_qemu)
      message(FATAL_ERROR "This kernel cannot run i386 programs and qemu-i386 is missing; run scripts/setup.sh first.")
    endif()
    set(_qm_emulator "${_qm_qemu}")
  endif()
elseif(QUELMAR_EMULATOR STREQUAL "none")
  set(_qm_emulator "")
else()
  find_program(_qm_forced "${QUELMAR_EMULATOR}")
  if(NOT _qm_forced)
    message(FATAL_ERROR "Emulator '${QUELMAR_EMULATOR}' not found")
  endif()
  set(_qm_emulator "${_qm_forced}")
endif()

# The fix-up library, where the test runner's set-up has built it.
if(DEFINED ENV{WINRUN_HOME})
  set(_qm_winrun_home "$ENV{WINRUN_HOME}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(_qm_winrun_home "$ENV{XDG_CACHE_HOME}/winrun")
else()
  set(_qm_winrun_home "$ENV{HOME}/.cache/winrun")
endif()
set(QUELMAR_QEMU_FIX "${_qm_winrun_home}/lib/i386-linux-gnu/winqemufix.so" CACHE FILEPATH
  "The library preloaded into emulated i386 programs (empty: none)")

set(QUELMAR_RUN_PREFIX "${_qm_emulator}")
if(_qm_emulator)
  if(QUELMAR_QEMU_FIX AND EXISTS "${QUELMAR_QEMU_FIX}")
    get_filename_component(_qm_fix_dir "${QUELMAR_QEMU_FIX}" DIRECTORY)
    get_filename_component(_qm_fix_dir "${_qm_fix_dir}" DIRECTORY)
    get_filename_component(_qm_fix_dir "${_qm_fix_dir}" DIRECTORY)
    get_filename_component(_qm_fix_name "${QUELMAR_QEMU_FIX}" NAME)
    set(_qm_preload "LD_PRELOAD=${_qm_fix_dir}/$LIB/${_qm_fix_name}")
    set(_qm_emulator "${_qm_emulator};-E;${_qm_preload}")
    # Single quotes keep the shell of the launchers off $LIB.
    set(QUELMAR_RUN_PREFIX "${QUELMAR_RUN_PREFIX} -E '${_qm_preload}'")
    message(STATUS "i386 programs run under ${QUELMAR_RUN_PREFIX}")
  else()
    message(STATUS "i386 programs run under ${_qm_emulator} (no thread-descriptor fix: run scripts/setup.sh)")
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR "${_qm_emulator}")
else()
  message(STATUS "i386 programs run natively")
endif()

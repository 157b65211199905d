# Decide how 32-bit programs are started on this host.
#
# Some x86-64 kernels cannot exec i386 programs; there they run under
# qemu-i386 user-mode emulation. The decision is made once at configure time
# by running a tiny 32-bit program: QUELMAR_EMULATOR=auto (the default) picks
# nothing when it runs natively and qemu-i386 otherwise; any other value is
# taken as the emulator command to use (e.g. to test the emulated path on a
# host that would run natively).
set(QUELMAR_EMULATOR "auto" CACHE STRING "How to run i386 programs: auto, none, or an emulator command")

set(_probe_dir "${CMAKE_BINARY_DIR}/emulator-probe")
if(QUELMAR_EMULATOR STREQUAL "auto")
  file(WRITE "${_probe_dir}/probe.c" "int main(void) { return sizeof(void *) == 4 ? 0 : 1; }\n")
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

if(_qm_emulator)
  message(STATUS "i386 programs run under ${_qm_emulator}")
  set(CMAKE_CROSSCOMPILING_EMULATOR "${_qm_emulator}")
else()
  message(STATUS "i386 programs run natively")
endif()
set(QUELMAR_RUN_PREFIX "${_qm_emulator}")

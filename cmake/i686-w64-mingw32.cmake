# Toolchain for the Windows build: a 32-bit PE program cross-compiled with
# Debian's MinGW-w64 compilers (scripts/setup.sh installs them).
#
# Programs are linked -static: the MinGW runtime DLLs (libstdc++, libgcc,
# winpthread) are not on a Windows machine's path, and a program missing
# them exits before main without a word.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(_qm_triple i686-w64-mingw32)
set(CMAKE_C_COMPILER ${_qm_triple}-gcc)
set(CMAKE_CXX_COMPILER ${_qm_triple}-g++)
set(CMAKE_RC_COMPILER ${_qm_triple}-windres)
set(CMAKE_OBJCOPY ${_qm_triple}-objcopy CACHE FILEPATH "")
set(CMAKE_ASM_COMPILER ${_qm_triple}-gcc)
set(CMAKE_FIND_ROOT_PATH /usr/${_qm_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# SSE2 doubles for the same reason as on Linux: C arithmetic must round as
# IEEE doubles, like the translated code.
set(_qm_arch "-march=i686 -msse2 -mfpmath=sse")
set(CMAKE_C_FLAGS_INIT "${_qm_arch}")
set(CMAKE_CXX_FLAGS_INIT "${_qm_arch}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

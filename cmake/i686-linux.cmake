# Toolchain for the engine: every target is a 32-bit x86 Linux program.
#
# The engine's object format, its translated code and its glue assume 32-bit
# pointers, so nothing here is ever built for the host's 64-bit ABI.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

# -msse2 -mfpmath=sse: C arithmetic on doubles must round exactly as IEEE
# doubles, as the image's float primitives promise. The x87 unit keeps
# intermediates in 80 bits and would give double-rounding differences between
# C code and translated code; SSE2 registers hold true doubles.
# -fno-pie, -no-pie: the glue and translated code address engine globals
# absolutely; a fixed-address program keeps them free of text relocations.
set(_qm_arch "-m32 -march=i686 -msse2 -mfpmath=sse -fno-pie")
set(CMAKE_C_FLAGS_INIT "${_qm_arch}")
set(CMAKE_CXX_FLAGS_INIT "${_qm_arch}")
set(CMAKE_ASM_FLAGS_INIT "-m32 -fno-pie")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32 -no-pie")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")

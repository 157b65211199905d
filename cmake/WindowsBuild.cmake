# The Windows configuration of this tree, built in <build>/win as part of the
# normal build whenever the MinGW-w64 cross compiler is installed. It is its
# own CMake project (the same sources, the Windows toolchain), so one
# `cmake --build build` builds both platforms and ctest checks both.
find_program(QUELMAR_MINGW_CXX i686-w64-mingw32-g++)
find_program(QUELMAR_MINGW_OBJDUMP i686-w64-mingw32-objdump)
if(NOT QUELMAR_MINGW_CXX OR NOT QUELMAR_MINGW_OBJDUMP)
  message(STATUS "Windows build skipped: i686-w64-mingw32-g++ missing (run scripts/setup.sh)")
  return()
endif()

include(ExternalProject)
set(QUELMAR_WIN_DIR ${CMAKE_BINARY_DIR}/win)
set(_qm_win_args
  -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/i686-w64-mingw32.cmake
  -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
  -DQUELMAR_WERROR=${QUELMAR_WERROR}
  -DQUELMAR_WIN_EMBED_IMAGE=${CMAKE_BINARY_DIR}/default.im)
foreach(_lang C CXX)
  if(CMAKE_${_lang}_COMPILER_LAUNCHER)
    list(APPEND _qm_win_args -DCMAKE_${_lang}_COMPILER_LAUNCHER=${CMAKE_${_lang}_COMPILER_LAUNCHER})
  endif()
endforeach()
ExternalProject_Add(quelmar_win
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${QUELMAR_WIN_DIR}
  CMAKE_GENERATOR ${CMAKE_GENERATOR}
  CMAKE_ARGS ${_qm_win_args}
  BUILD_ALWAYS ON
  DEPENDS default_image
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${QUELMAR_WIN_DIR}/quelmar.exe ${QUELMAR_WIN_DIR}/quelmar-embedded.exe)
set(QUELMAR_WIN_EXE ${QUELMAR_WIN_DIR}/quelmar.exe)
set(QUELMAR_WIN_EMBEDDED_EXE ${QUELMAR_WIN_DIR}/quelmar-embedded.exe)

# The launcher of the Windows programs' tests: wine natively, or under
# qemu-i386 through winrun's set-up (cmake/quelmar-wine-run.in).
if(QUELMAR_RUN_PREFIX)
  set(QUELMAR_WINE_EMULATED 1)
else()
  set(QUELMAR_WINE_EMULATED "")
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/quelmar-wine-run.in ${CMAKE_BINARY_DIR}/quelmar-wine-run @ONLY)
set(QUELMAR_WINE_RUN ${CMAKE_BINARY_DIR}/quelmar-wine-run)

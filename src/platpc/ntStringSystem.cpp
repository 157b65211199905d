// The system's ANSI code page behind the platform-string conversions
// (ntString.h), installed before anything converts a name.
#include <windows.h>

#include "platpc/ntString.h"

namespace {

int systemToWide(const char *source, int bytes, uint16_t *destination, int units) {
  return MultiByteToWideChar(CP_ACP, 0, source, bytes, reinterpret_cast<wchar_t *>(destination), destination ? units : 0);
}

int systemToAnsi(const uint16_t *source, int units, char *destination, int bytes) {
  return WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<const wchar_t *>(source), units, destination,
                             destination ? bytes : 0, nullptr, nullptr);
}

}  // namespace

extern "C" void initStringConversions(void) { ansiCodePage = {systemToWide, systemToAnsi}; }

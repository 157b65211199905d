// File names of the Windows primitives: a platform string converted to at
// most 260 UTF-16 units (ntString.h), and system text back to platform
// strings. wchar_t is a 16-bit UTF-16 unit on this system.
#pragma once
#include <windows.h>

#include "platpc/ntString.h"

constexpr uint32_t nameUnits = MAX_PATH;

// The name in string into name (nameUnits + 1 units); false when it is no
// platform string, does not fit or convert, or holds a zero unit.
inline bool wideNameOf(Oop string, wchar_t *name) {
  return copyPlatformNameToWide(string, reinterpret_cast<uint16_t *>(name), nameUnits) != nullptr;
}

inline Oop platformStringOfWide(const wchar_t *text) {
  return platformStringFromWideText(reinterpret_cast<const uint16_t *>(text));
}

inline Oop platformStringOfWide(const wchar_t *text, uint32_t units) {
  return platformStringFromWide(reinterpret_cast<const uint16_t *>(text), units);
}

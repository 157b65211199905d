// The operating-system error table of the Windows build and its lookup.
#pragma once
#include <cstdint>

struct OSErrorRow {
  int32_t code;
  const char *className;
  const char *symbolicName;
};

constexpr int osErrorTableSize = 474;

extern "C" {
extern const OSErrorRow osErrorTable[osErrorTableSize];
// The row of a code (binary search), or null.
const OSErrorRow *findOSErrorRow(int32_t code);
}

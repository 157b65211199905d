// The check of a callback thunk's description that both builds make before
// they write a thunk (plat/unx86CallC.cpp, platpc/ntCallLogic.cpp): pure
// logic, so the Linux unit tests cover the Windows side's rules too.
#pragma once
#include <cstdint>

#include "ext/exCallKinds.h"

// Argument kinds a Linux thunk refuses: those no object passes as, and any
// code above the kinds.
constexpr bool thunkArgumentKindRefused(uint32_t kind) { return argClassOf(kind) == CArgClass::refused; }

// The Windows thunk refuses 10 as well: the callback's argument copy cannot
// make its bytes.
constexpr bool winThunkArgumentKindRefused(uint32_t kind) {
  return thunkArgumentKindRefused(kind) || kind == ckDouble2;
}

// Whether a thunk of `count` arguments (their kinds and byte sizes, as the
// image gave them) answering `resultKind` of `resultSize` bytes can be made;
// its arguments' total bytes in *total when it can. A result code above the
// kinds would be recorded (in a byte) as another kind than the thunk's
// return was made for; what C passes lies on its stack, so a total beyond
// one call's area (or one that wraps) would size the result block of a
// callback from another thread too small.
inline bool thunkDescriptionFits(uint32_t count, uint32_t resultKind, uint32_t resultSize, const uint32_t *kinds,
                                 const uint32_t *sizes, bool (*argumentKindRefused)(uint32_t), uint32_t *total) {
  if (resultKind >= (uint32_t)numCTypeKinds || resultSize > maxCallAreaBytes) return false;
  uint32_t bytes = 0;
  for (uint32_t i = 0; i < count; i++) {
    if (argumentKindRefused(kinds[i]) || sizes[i] > maxCallAreaBytes - bytes) return false;
    bytes += sizes[i];
  }
  *total = bytes;
  return true;
}

// The basic-access class of a class: the standard class (ByteString,
// ByteArray, Array, TwoByteString) whose basic access primitives it shares,
// so that C primitives may treat its instances as that class's.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

extern "C" {
// The standard class, or 0. With withStore the store primitive must match too.
Oop basicAccessClass(Oop cls, int withStore);
// Forgets every answer; every flush of lookup entries calls it.
void resetBasicAccessCache(void);
// Forgets the last class asked (it may have moved or died in a scavenge).
void forgetLastBasicAccessClass(void);
}

// C type kinds: sizes and the integer conversion shared by every call path.
#include "ext/exCallKinds.h"

#include <cstring>

#include "mman/mmRegistry.h"

uint8_t numBytesForKind[numCTypeKinds];

namespace {

// A LargePositiveInteger or LargeNegativeInteger: its class slot, or -1.
int largeIntegerSign(Oop o) {
  if (!isHeapOop(o) || hasPointers(hdr(o))) return 0;
  Oop cls = classOf(o);
  if (cls == sysOop(largePositiveIntegerClassX)) return 1;
  if (cls == sysOop(largeNegativeIntegerClassX)) return -1;
  return 0;
}

}  // namespace

extern "C" {

int stOopToCValue(void *dst, Oop object, int width) {
  if (width != 1 && width != 2 && width != 4 && width != 8) return 0;
  uint64_t value;
  if (isSmallInteger(object)) {
    value = (uint64_t)(int64_t)smallIntegerValue(object);
  } else if (isCharacter(object)) {
    value = characterValue(object);
  } else {
    int sign = largeIntegerSign(object);
    if (!sign) return 0;
    uint32_t size = byteSize(hdr(object));
    if (width < 8 ? size != 4 : size > 8) return 0;
    // Only the object's own bytes: a Large integer made by the image may
    // be shorter than a word.
    const uint8_t *bytes = bytesOf(hdr(object));
    value = 0;
    for (uint32_t i = size; i-- > 0;) value = value << 8 | bytes[i];
    if (sign < 0) value = ~value + 1;
  }
  memcpy(dst, &value, width);  // little-endian: the low bytes first
  return 1;
}

int validKindOop(Oop kind) {
  return isSmallInteger(kind) && smallIntegerValue(kind) >= 0 && smallIntegerValue(kind) < numCTypeKinds;
}

}  // extern "C"

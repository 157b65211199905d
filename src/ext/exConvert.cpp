// Conversions between Smalltalk integers and C integers. Large integers are
// byte objects holding the magnitude, least significant byte first.
#include "ext/exConvert.h"

#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"

ObjectHeader *allocZeroedBytes(Oop cls, uint32_t bytes, uint32_t flags) {
  if (ObjectHeader *h = allocInEdenUnderLimit(cls, bytes, flags)) {
    fillWords(bodyOf(h), wordsForBytes(bytes), 0);
    return h;
  }
  return allocSmallObj(cls, 0, bytes, flags, 0);
}

// The large integer's byte count is 4 plus the significant bytes of the high
// word, so that its top byte is never zero: the large-integer primitives
// rely on normalised operands.
static Oop newLargeInteger(int classSlot, uint64_t magnitude) {
  uint32_t bytes = 4;
  for (uint32_t high = (uint32_t)(magnitude >> 32); high; high >>= 8) bytes++;
  ObjectHeader *h = allocZeroedBytes(sysOop(classSlot), bytes, flagsBytes);
  if (!h) return 0;
  for (uint32_t i = 0; i < bytes; i++) bytesOf(h)[i] = (uint8_t)(magnitude >> (8 * i));
  return oopOf(h);
}

Oop cUnsignedToOop(uint32_t low, uint32_t high) {
  uint64_t value = (uint64_t)high << 32 | low;
  if (value <= (uint64_t)smallIntegerMax) return smallIntegerOop((int32_t)value);
  return newLargeInteger(largePositiveIntegerClassX, value);
}

Oop cSignedToOop(uint32_t low, uint32_t high) {
  int64_t value = (int64_t)((uint64_t)high << 32 | low);
  if (fitsSmallInteger(value)) return smallIntegerOop((int32_t)value);
  if (value > 0) return newLargeInteger(largePositiveIntegerClassX, (uint64_t)value);
  return newLargeInteger(largeNegativeIntegerClassX, 0 - (uint64_t)value);
}

// The value of a LargePositiveInteger of exactly 4 bytes.
static bool largePositive4(Oop o, uint32_t *value) {
  if (isImmediate(o) || classOf(o) != sysOop(largePositiveIntegerClassX)) return false;
  ObjectHeader *h = hdr(o);
  if (hasPointers(h) || byteSize(h) != 4) return false;
  const uint8_t *b = bytesOf(h);
  *value = b[0] | b[1] << 8 | b[2] << 16 | (uint32_t)b[3] << 24;
  return true;
}

int oopToQ32(Oop o, uint32_t *value) {
  if (isSmallInteger(o)) {
    if (smallIntegerValue(o) < 0) return 0;
    *value = (uint32_t)smallIntegerValue(o);
    return 1;
  }
  return largePositive4(o, value);
}

int oopToQ31(Oop o, uint32_t *value) {
  uint32_t v;
  if (!oopToQ32(o, &v) || v > 0x7fffffff) return 0;
  *value = v;
  return 1;
}

// Sizes are checked before the class: any other byte object of 4 to 8 bytes
// is refused by the class test.
int oopToQ64(Oop o, uint64_t *value) {
  if (isSmallInteger(o)) {
    if (smallIntegerValue(o) < 0) return 0;
    *value = (uint64_t)smallIntegerValue(o);
    return 1;
  }
  if (!isHeapOop(o) || hasPointers(hdr(o))) return 0;
  uint32_t bytes = byteSize(hdr(o));
  if (bytes < 4 || bytes > 8 || classOf(o) != sysOop(largePositiveIntegerClassX)) return 0;
  const uint8_t *b = bytesOf(hdr(o));
  uint64_t v = 0;
  for (uint32_t i = bytes; i-- > 0;) v = v << 8 | b[i];
  *value = v;
  return 1;
}

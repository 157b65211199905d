// Conversions between Smalltalk integers and C integers. Large integers are
// byte objects holding the magnitude, least significant byte first.
#include "ext/exConvert.h"

#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"

// Converts between C integers and Smalltalk integers. On the way in, a value that fits becomes a
// SmallInteger, and others become a large integer whose class carries the sign. On the way out,
// the oopTo functions answer 1 with *value set, or 0 with *value untouched when the object is no
// integer or is out of range. New objects come from allocZeroedBytes, which tries eden first and
// clears whole words there, padding included, then falls back to allocSmallObj.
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
  // A magnitude below 2^32 takes exactly 4 bytes, the size that oopToQ32 and oopToSq32 ask for;
  // 0x100000000 takes 5.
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
  // Negating as unsigned keeps the most negative value defined: -2^63 gives the magnitude
  // 0x8000000000000000.
  return newLargeInteger(largeNegativeIntegerClassX, 0 - (uint64_t)value);
}

Oop cIntegerToOop(uint64_t v, uint32_t bytes, bool isSigned) {
  // Shifting up and back drops the bits above the given width and extends the sign if asked: with
  // 2 bytes, 0x1FFFE becomes 0xFFFE, which is -2 signed and 65534 unsigned. bytes must be at least
  // 1, as a shift by 64 is undefined.
  if (bytes < 8) {
    uint32_t shift = 64 - 8 * bytes;
    v = isSigned ? (uint64_t)((int64_t)(v << shift) >> shift) : (v << shift) >> shift;
  }
  return isSigned ? cSignedToOop((uint32_t)v, (uint32_t)(v >> 32)) : cUnsignedToOop((uint32_t)v, (uint32_t)(v >> 32));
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

// The magnitude of a large integer of at most 8 bytes (least significant
// byte first) and whether it is negative.
static bool largeMagnitude(Oop o, uint32_t maxBytes, uint64_t *magnitude, bool *negative) {
  if (isImmediate(o) || hasPointers(hdr(o))) return false;
  Oop cls = hdr(o)->classWord;
  if (cls != sysOop(largePositiveIntegerClassX) && cls != sysOop(largeNegativeIntegerClassX)) return false;
  uint32_t n = byteSize(hdr(o));
  // Callers pass at most 8 for maxBytes, which keeps the shift below 64.
  if (n > maxBytes) return false;
  uint64_t m = 0;
  for (uint32_t i = 0; i < n; i++) m |= (uint64_t)bytesOf(hdr(o))[i] << (8 * i);
  *magnitude = m;
  *negative = cls == sysOop(largeNegativeIntegerClassX);
  return true;
}

int oopToSq32(Oop o, int32_t *value) {
  if (isSmallInteger(o)) {
    *value = smallIntegerValue(o);
    return 1;
  }
  uint64_t m;
  bool negative;
  if (!largeMagnitude(o, 4, &m, &negative) || byteSize(hdr(o)) != 4) return 0;
  // The negative side reaches one further: magnitude 0x80000000 is accepted as -2^31 but refused
  // as a positive number, which oopToQ32 would take.
  if (negative ? m > 0x80000000u : m > 0x7fffffffu) return 0;
  *value = (int32_t)(negative ? 0 - (uint32_t)m : (uint32_t)m);
  return 1;
}

int oopToQ64(Oop o, uint64_t *value) {
  if (isSmallInteger(o)) {
    if (smallIntegerValue(o) < 0) return 0;
    *value = (uint64_t)smallIntegerValue(o);
    return 1;
  }
  uint64_t m;
  bool negative;
  // A negative number is refused, not wrapped; oopToSq64 is the one that takes it.
  if (!largeMagnitude(o, 8, &m, &negative) || negative) return 0;
  *value = m;
  return 1;
}

int oopToSq64(Oop o, int64_t *value) {
  if (isSmallInteger(o)) {
    *value = smallIntegerValue(o);
    return 1;
  }
  uint64_t m;
  bool negative;
  if (!largeMagnitude(o, 8, &m, &negative)) return 0;
  if (negative ? m > 0x8000000000000000ull : m > 0x7fffffffffffffffull) return 0;
  *value = (int64_t)(negative ? 0 - m : m);
  return 1;
}

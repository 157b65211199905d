// Failure values of primitives, class-membership tests and the platform
// string encoding through which strings become C strings.
//
// The encoding tables are kept sorted together by code, and a code is found
// by a fixed eight-probe binary search from position 128 that never probes
// position 0: the smallest code of a table (NUL in every table that holds
// it) never converts, so no converted C string has an embedded zero.
#include "ext/exPrimUtil.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "ext/exCallKinds.h"
#include "ext/exConvert.h"
#include "mman/mmAccess.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "stack/basicAccess.h"
#include "tran/primCall.h"

static const char reportedPath[] = "src/ext/exPrimUtil";

// The image can store anything into the table's registry slot: only a
// pointer object's slots are failure values (a byte object's bytes read as
// words are no objects, nor are the stale slots of a context bound to a
// frame); with none the failure is the default entry.
int usableErrorCodes(Oop table) {
  return isHeapOop(table) && table != nilOop() && hasPointers(hdr(table)) && !(hdr(table)->classWord & 2);
}

Oop PrimitiveErrorCodes(int kind) {
  Oop codes = sysOop(primErrorCodesX);
  if (kind < 0 || !usableErrorCodes(codes) || (uint32_t)kind >= slotCount(hdr(codes))) return smallIntegerOop(-(kind + 1));
  return slotsOf(hdr(codes))[kind];
}

Oop fail(int kind) { return failPrimitive(PrimitiveErrorCodes(kind)); }

Oop cloneErrorWith(Oop failure, uint32_t detail) {
  if (isImmediate(failure) || !detail || !hasPointers(hdr(failure)) || !slotCount(hdr(failure))) return failure;
  // A detail beyond the SmallIntegers (a size of 2^29 bytes or more, a
  // Windows error code) is a LargePositiveInteger; allocation moves nothing
  // until the next safe point. Without room the failure carries no detail.
  Oop value = cUnsignedToOop(detail, 0);
  if (!value) return failure;
  ObjectHeader *copy = createShallowCopyOf(hdr(failure));
  if (!copy) return failure;
  storeSlot(copy, 0, value, reportedPath, __LINE__);
  return oopOf(copy);
}

Oop cloneErrorWithOop(Oop failure, Oop detail) {
  if (isImmediate(failure) || !detail || !hasPointers(hdr(failure)) || !slotCount(hdr(failure))) return failure;
  ObjectHeader *copy = createShallowCopyOf(hdr(failure));
  if (!copy) return failure;
  storeSlot(copy, 0, detail, reportedPath, __LINE__);
  return oopOf(copy);
}

Oop cloneCallCError(const CallCError *error) {
  Oop code = (Oop)error->code;
  Oop detail = 0;
  if (error->code == ceFault) {
    // Allocation only raises the scavenge request: nothing moves here.
    // Without room the failure carries no detail.
    ObjectHeader *pair = allocVSObj(sysOop(arrayClassX), 2);
    if (pair) {
      Oop a = cUnsignedToOop(error->detail1, 0);
      Oop b = cUnsignedToOop(error->detail2, 0);
      storeSlot(pair, 0, a ? a : nilOop(), reportedPath, __LINE__);
      storeSlot(pair, 1, b ? b : nilOop(), reportedPath, __LINE__);
      detail = oopOf(pair);
    }
  } else if (error->detail1 != 0 || error->code == ceOsError) {
    detail = cSignedToOop(error->detail1, (int32_t)error->detail1 < 0 ? 0xffffffffu : 0);
  }
  Oop failure;
  if (error->code == ceBadArgument) failure = PrimitiveErrorCodes(pfBadArgument);
  else if (isSmallInteger(code) && smallIntegerValue(code) < 0) failure = PrimitiveErrorCodes(-smallIntegerValue(code) - 1);
  else failure = code;
  return cloneErrorWithOop(failure, detail);
}

static int inheritsFromAny(Oop cls, const Oop *candidates, int n);

int inheritsFrom1(Oop cls, Oop candidate) { return inheritsFromAny(cls, &candidate, 1); }

int isKindOf(Oop object, Oop cls) { return inheritsFrom1(classOf(object), cls); }

// The walk is bounded and reads a superclass only from a class-like object:
// the image may make a chain circular or put anything in it (primitives walk
// from whatever object they were given).
static int inheritsFromAny(Oop cls, const Oop *candidates, int n) {
  Oop nil = nilOop();
  for (int i = 0; i < n; i++)
    if (candidates[i] == nil) return 0;
  auto isCandidate = [candidates, n](Oop c) { return std::find(candidates, candidates + n, c) != candidates + n; };
  return walkSuperclasses(cls, isCandidate) == ChainEnd::found;
}

int inheritsFrom2(Oop cls, Oop c1, Oop c2) {
  Oop c[2] = {c1, c2};
  return inheritsFromAny(cls, c, 2);
}
int inheritsFrom3(Oop cls, Oop c1, Oop c2, Oop c3) {
  Oop c[3] = {c1, c2, c3};
  return inheritsFromAny(cls, c, 3);
}
int inheritsFrom4(Oop cls, Oop c1, Oop c2, Oop c3, Oop c4) {
  Oop c[4] = {c1, c2, c3, c4};
  return inheritsFromAny(cls, c, 4);
}

int oopToQ63(Oop o, uint64_t *value) {
  uint64_t v;
  if (!oopToQ64(o, &v) || v >> 63) return 0;
  *value = v;
  return 1;
}

uint16_t encodingCodes[256];
uint8_t encodingBytes[256];
int platformStringClassX = byteStringClassX;

// Strings are recognised by their class, or by the standard class whose
// basic access primitives their class shares.
static bool hasAccessClass(Oop cls, Oop standard) { return cls == standard || basicAccessClass(cls, 0) == standard; }

// The class comes from the image as it is: anything but a class object is
// refused before its methods are looked up (a lookup in a non-class ends
// the engine).
int setStringEncoding(Oop cls, Oop table, uint16_t *platformTable) {
  if (!isClassObject(cls)) return 0;
  if (!hasAccessClass(cls, sysOop(byteArrayClassX)) && !hasAccessClass(cls, sysOop(byteStringClassX))) return 0;
  if (!isHeapOop(table) || hasPointers(hdr(table)) || byteSize(hdr(table)) < 512) return 0;
  if (platformStringClassX == byteStringClassX) {
    int slot = allocSysOopSlot();
    if (slot < 0) return 0;
    platformStringClassX = slot;
  }
  registerSysOop(cls, platformStringClassX);
  memcpy(encodingCodes, bytesOf(hdr(table)), 512);
  for (int i = 0; i < 256; i++) encodingBytes[i] = (uint8_t)i;
  if (platformTable) memcpy(platformTable, encodingCodes, 512);
  for (int i = 0; i < 255; i++)
    for (int j = i + 1; j < 256; j++)
      if (encodingCodes[j] < encodingCodes[i]) {
        std::swap(encodingCodes[i], encodingCodes[j]);
        std::swap(encodingBytes[i], encodingBytes[j]);
      }
  return 1;
}

int charCodeToPlatformByte(uint32_t code, uint8_t *byte) {
  uint32_t position = 128, step = 128;
  for (int probe = 0; probe < 8; probe++) {
    if (encodingCodes[position] == code) {
      *byte = encodingBytes[position];
      return 1;
    }
    step /= 2;
    if (encodingCodes[position] > code)
      position -= step;
    else
      position += step;
  }
  return 0;
}

namespace {

enum StringKind { notAString, platformString, byteString, twoByteString };

StringKind stringKindOf(Oop string) {
  if (!isHeapOop(string) || hasPointers(hdr(string))) return notAString;
  Oop cls = classOf(string);
  if (hasAccessClass(cls, sysOop(platformStringClassX))) return platformString;
  if (hasAccessClass(cls, sysOop(byteStringClassX))) return byteString;
  if (hasAccessClass(cls, sysOop(twoByteStringClassX))) return twoByteString;
  return notAString;
}

}  // namespace

char *copySubStringToC(Oop string, char *dst, uint32_t length) {
  StringKind kind = stringKindOf(string);
  if (kind == notAString) return nullptr;
  ObjectHeader *h = hdr(string);
  uint32_t characters = kind == twoByteString ? byteSize(h) / 2 : byteSize(h);
  if (characters < length) return nullptr;
  const uint8_t *bytes = bytesOf(h);
  if (kind == platformString) {
    if (length) memcpy(dst, bytes, length);  // an empty string has no body
    return dst;
  }
  for (uint32_t i = 0; i < length; i++) {
    uint32_t code = bytes[i];
    if (kind == twoByteString) {
      uint16_t unit;
      memcpy(&unit, bytes + 2 * i, 2);
      code = unit;
    }
    uint8_t b;
    if (!charCodeToPlatformByte(code, &b)) return nullptr;
    dst[i] = (char)b;
  }
  return dst;
}

char *copyToCString(Oop string, char *dst, uint32_t maxLength) {
  StringKind kind = stringKindOf(string);
  if (kind == notAString) return nullptr;
  uint32_t length = kind == twoByteString ? byteSize(hdr(string)) / 2 : byteSize(hdr(string));
  if (length > maxLength) return nullptr;
  dst[length] = 0;
  return copySubStringToC(string, dst, length);
}

Oop STStringWithSize(const char *bytes, uint32_t length) {
  if (!bytes) return 0;
  ObjectHeader *h = allocVSObj(sysOop(platformStringClassX), length);
  if (!h) return 0;
  memcpy(bytesOf(h), bytes, length);
  return oopOf(h);
}

char *tempCString(Oop string) {
  StringKind kind = stringKindOf(string);
  if (kind == notAString) return nullptr;
  uint32_t length = kind == twoByteString ? byteSize(hdr(string)) / 2 : byteSize(hdr(string));
  ObjectHeader *h = allocVSObj(sysOop(byteArrayClassX), byteSize(hdr(string)) + 1);
  if (!h) return nullptr;
  // Allocation moves nothing until the next safe point: the string is where it was.
  return copyToCString(string, (char *)bytesOf(h), length);
}

int isValidPlatformString(Oop string) {
  if (!isHeapOop(string) || hasPointers(hdr(string))) return 0;
  ObjectHeader *h = hdr(string);
  bool fixed = sizeCode(h) == sizeCodeFixed;
  StringKind kind = stringKindOf(string);
  if (kind == platformString && fixed) return 1;
  // Outside fixed space the string is checked as a ByteString or a
  // TwoByteString, also when that class is the platform string class.
  Oop cls = classOf(string);
  if (hasAccessClass(cls, sysOop(byteStringClassX))) kind = byteString;
  else if (hasAccessClass(cls, sysOop(twoByteStringClassX))) kind = twoByteString;
  else return 0;
  const uint8_t *bytes = bytesOf(h);
  uint32_t size = byteSize(h);
  if (!fixed) {
    // A zero character within the body's whole words, padding included.
    uint32_t unit = kind == twoByteString ? 2 : 1, end = wordsForBytes(size) * 4;
    bool zero = false;
    for (uint32_t i = end; i >= unit && !zero; i -= unit) {
      uint32_t code = bytes[i - unit];
      if (unit == 2) code |= (uint32_t)bytes[i - 1] << 8;
      zero = code == 0;
    }
    if (!zero) return 0;
  }
  uint32_t characters = kind == twoByteString ? size / 2 : size;
  for (uint32_t i = 0; i < characters; i++) {
    uint32_t code = bytes[i];
    if (kind == twoByteString) code = bytes[2 * i] | (uint32_t)bytes[2 * i + 1] << 8;
    uint8_t b;
    if (!charCodeToPlatformByte(code, &b) || b != code) return 0;
  }
  return 1;
}

// Fixed space grows when it has no block for a body (in steps, see
// fixedGrowthWordsFor); the block and its table entry must fit the growth.
static bool growFixedSpaceFor(uint32_t bytes) {
  return growFixedSpace(fixedGrowthWords((uint32_t)fixedBlockWords(bytes) + entryWords * 2));
}

ObjectHeader *allocBytesInFixedSpace(Oop cls, uint32_t bytes) {
  ObjectHeader *h = allocInFixedSpace(cls, bytes, flagsBytes, 0);
  if (!h && growFixedSpaceFor(bytes)) h = allocInFixedSpace(cls, bytes, flagsBytes, 0);
  return h;
}

// The body itself moves, under the same header: the object keeps its
// identity without an exchange, and a body that never moves (fixed, or perm
// data) stays where it is.
int promoteToFixedSpace(Oop object) {
  if (!isHeapOop(object) || hasPointers(hdr(object))) return 0;
  ObjectHeader *h = hdr(object);
  if (moveBodyToFixedSpace(h)) return 1;
  return growFixedSpaceFor(byteSize(h)) && moveBodyToFixedSpace(h);
}

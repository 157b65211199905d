// C type kinds: the byte codes by which call-outs, callbacks and C memory
// access describe C data, their sizes, the integer conversion they share and
// the error record of a failed call.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

// How an object becomes a C argument of a kind.
enum class CArgClass : uint8_t {
  refused,     // no object passes as this kind
  integer,     // a 32-bit word: SmallInteger, Character or 4-byte Large integer
  integer64,   // 8 bytes, the same objects up to 8-byte Large integers
  float32,     // a float from a Float, Double or SmallInteger
  float64,     // a double from the same objects
  address,     // an address: number, C string, bytes, C pointer or datum
  rawBytes,    // the address of a byte object's own bytes, no conversion
  object,      // the object word itself
  structure,   // the bytes of a C composite, by value
  boolean,     // true 1, false 0, in a 32-bit word
  boolean64,   // true 1, false 0, in 8 bytes
};

// How a C result of a kind becomes an object; the call-out preallocates the
// result holder by this class too.
enum class CResultClass : uint8_t {
  refused,         // no result of this kind; no holder
  refusedAddress,  // no result of this kind, but a pointer holder is made for it
  signedInteger,   // sign-extended from the kind's bytes
  unsignedInteger, // zero-extended from the kind's bytes
  float32,         // into the preallocated Float
  float64,         // into the preallocated Double
  address,         // into slot 0 of the preallocated pointer object
  object,          // the word itself, taken as an object
  structure,       // the bytes copied into the preallocated composite
  none,            // void: nil
  boolean,         // false when the kind's bytes are zero
  hResult,         // a result code: negative ones fail the call (Windows only)
  errnoInt,        // -1 fails the call with the C run-time errno
  lastErrorInt,    // 0 fails the call with the last OS error (Windows only)
};

// The kinds, one row each: name, code, element bytes (the size table before
// the platform's adjustment), bytes in the Linux and in the Windows size
// table, bytes of the kind as a callback argument (0: refused there; a
// structure has its declared size), argument class, result class. Kinds
// that differ only in what the image means by them keep one row each, so
// that their codes stay what images store.
#define C_TYPE_KINDS(X)                                                                              \
  X(ckSInt8, 0, 1, 1, 1, 1, integer, signedInteger)                                                  \
  X(ckUInt8, 1, 1, 1, 1, 1, integer, unsignedInteger)                                                \
  X(ckSInt16, 2, 2, 2, 2, 2, integer, signedInteger)                                                 \
  X(ckUInt16, 3, 2, 2, 2, 2, integer, unsignedInteger)                                               \
  X(ckSInt32, 4, 4, 4, 4, 4, integer, signedInteger)                                                 \
  X(ckUInt32, 5, 4, 4, 4, 4, integer, unsignedInteger)                                               \
  X(ckSLong, 6, 4, 4, 4, 4, integer, signedInteger)                                                  \
  X(ckULong, 7, 4, 4, 4, 4, integer, unsignedInteger)                                                \
  X(ckFloat, 8, 4, 4, 4, 4, float32, float32)                                                        \
  X(ckDouble, 9, 8, 8, 8, 8, float64, float64)                                                       \
  /* the second double code: no element size, a 32-bit word as a callback's answer */               \
  X(ckDouble2, 10, 0, 0, 0, 0, float64, float64)                                                \
  X(ckShortAddress, 11, 0, 2, 2, 2, address, address)                                                \
  X(ckAddress, 12, 4, 4, 4, 4, address, address)                                                     \
  /* the only address kind the C memory primitives read and write */                                \
  X(ckPointer, 13, 4, 4, 4, 4, address, address)                                                     \
  X(ckNoneWithHolder, 14, 0, 0, 0, 0, refused, refusedAddress)                                       \
  X(ckOop, 15, 4, 4, 4, 4, object, object)                                                           \
  X(ckUnsizedAddress, 16, 0, 0, 0, 4, address, address)                                              \
  X(ckStruct, 17, 0, 0, 0, 0, structure, structure)                                                  \
  X(ckVoid, 18, 0, 0, 0, 0, refused, none)                                                           \
  X(ckRawBytes, 19, 0, 4, 4, 4, rawBytes, address)                                                   \
  X(ckAddressShortInCallbacks, 20, 4, 4, 4, 2, address, address)                                     \
  X(ckAddressB, 21, 4, 4, 4, 4, address, address)                                                    \
  X(ckAddressC, 22, 4, 4, 4, 4, address, address)                                                    \
  X(ckNoneWithHolderB, 23, 0, 0, 0, 0, refused, refusedAddress)                                      \
  X(ckSInt64, 24, 8, 8, 8, 8, integer64, signedInteger)                                              \
  X(ckUInt64, 25, 8, 8, 8, 8, integer64, unsignedInteger)                                            \
  X(ckBool8, 26, 1, 1, 1, 1, boolean, boolean)                                                       \
  X(ckBool16, 27, 2, 2, 2, 2, boolean, boolean)                                                      \
  X(ckBool32, 28, 4, 4, 4, 4, boolean, boolean)                                                      \
  X(ckBool32b, 29, 4, 4, 4, 4, boolean, boolean)                                                     \
  X(ckBool64, 30, 8, 8, 8, 8, boolean64, boolean)                                                    \
  X(ckHResult, 31, 0, 0, 4, 0, refused, hResult)                                                     \
  X(ckErrnoInt, 32, 4, 4, 4, 0, refused, errnoInt)                                                   \
  X(ckLastErrorInt, 33, 0, 0, 4, 0, refused, lastErrorInt)                                           \
  X(ckNone, 34, 0, 0, 0, 0, refused, refused)

enum CTypeKind : uint8_t {
#define CK_ENUM(name, code, bytes, linuxBytes, windowsBytes, callbackBytes, arg, result) name = code,
  C_TYPE_KINDS(CK_ENUM)
#undef CK_ENUM
};

struct CTypeKindInfo {
  uint8_t bytes, linuxBytes, windowsBytes, callbackBytes;
  CArgClass argClass;
  CResultClass resultClass;
};

constexpr CTypeKindInfo cTypeKindInfo[] = {
#define CK_INFO(name, code, bytes, linuxBytes, windowsBytes, callbackBytes, arg, result) \
  {bytes, linuxBytes, windowsBytes, callbackBytes, CArgClass::arg, CResultClass::result},
    C_TYPE_KINDS(CK_INFO)
#undef CK_INFO
};
constexpr int numCTypeKinds = sizeof cTypeKindInfo / sizeof cTypeKindInfo[0];

// The rows are in code order, so a kind indexes the table.
constexpr bool cTypeKindsInCodeOrder() {
  constexpr uint8_t codes[] = {
#define CK_CODE(name, code, bytes, linuxBytes, windowsBytes, callbackBytes, arg, result) code,
      C_TYPE_KINDS(CK_CODE)
#undef CK_CODE
  };
  for (int i = 0; i < numCTypeKinds; i++)
    if (codes[i] != i) return false;
  return true;
}
static_assert(cTypeKindsInCodeOrder(), "the kind rows must be in code order");
static_assert(numCTypeKinds == 35, "images know the kinds 0 to 34");

// Any code above the table is refused everywhere.
constexpr CArgClass argClassOf(uint32_t k) { return k < numCTypeKinds ? cTypeKindInfo[k].argClass : CArgClass::refused; }
constexpr CResultClass resultClassOf(uint32_t k) {
  return k < numCTypeKinds ? cTypeKindInfo[k].resultClass : CResultClass::refused;
}
constexpr uint32_t kindBytes(uint32_t k) { return k < numCTypeKinds ? cTypeKindInfo[k].bytes : 0; }
// Bytes of a callback's argument of the kind; 0 where a callback refuses it.
constexpr uint32_t callbackArgumentBytes(uint32_t k) { return k < numCTypeKinds ? cTypeKindInfo[k].callbackBytes : 0; }

constexpr bool isSignedKind(uint32_t k) { return resultClassOf(k) == CResultClass::signedInteger; }
// A C Boolean of 1, 2, 4 or 8 bytes held in the low bytes of v.
constexpr bool cBooleanValue(uint64_t v, uint32_t bytes) {
  return (bytes < 8 ? v & ((1ull << (8 * bytes)) - 1) : v) != 0;
}

// The address-like kinds: passed as an address, answered in a pointer object.
constexpr bool isAddressKind(uint32_t k) { return resultClassOf(k) == CResultClass::address; }
constexpr bool isBooleanKind(uint32_t k) { return resultClassOf(k) == CResultClass::boolean; }
// The kinds whose result comes back on the floating-point stack.
constexpr bool isFloatingKind(uint32_t k) {
  return resultClassOf(k) == CResultClass::float32 || resultClassOf(k) == CResultClass::float64;
}
// Result kinds no call can answer on Linux: the refused ones and those only
// Windows answers.
constexpr bool isLinuxRefusedResultKind(uint32_t k) {
  CResultClass c = resultClassOf(k);
  return c == CResultClass::refused || c == CResultClass::refusedAddress || c == CResultClass::hResult ||
         c == CResultClass::lastErrorInt;
}
constexpr bool isRefusedResultKind(uint32_t k) {
  return resultClassOf(k) == CResultClass::refused || resultClassOf(k) == CResultClass::refusedAddress;
}
// Stack bytes of one argument of the kind (a structure: its rounded size).
constexpr uint32_t argumentStackBytes(uint32_t k, uint32_t structureSize) {
  switch (argClassOf(k)) {
    case CArgClass::float64: case CArgClass::integer64: case CArgClass::boolean64: return 8;
    case CArgClass::structure: return (structureSize + 3) & ~3u;
    default: return 4;
  }
}

// The most bytes one call's argument area (or structure result) takes on
// the C stack: the sizes come from the image (the extra byte count, the
// structure size), and the engine keeps 1 MB of its C stack for C.
constexpr uint32_t maxCallAreaBytes = 64 * 1024;

// One call's argument area as the caller sizes it (8 bytes an argument, the
// extra bytes and the structure result rounded up to words, a word), never
// beyond maxCallAreaBytes: both sizes are the image's, and the area is
// copied onto the C stack. Arguments that do not fit are refused as a
// structure larger than its room is. Negative sizes add nothing.
constexpr uint32_t callAreaBytes(uint32_t count, int32_t extraBytes, int32_t structureBytes) {
  auto words = [](int32_t n) -> uint64_t { return n > 0 ? ((uint64_t)n + 3) & ~3ull : 0; };
  uint64_t bytes = 8ull * count + words(extraBytes) + words(structureBytes) + 4;
  return bytes < maxCallAreaBytes ? (uint32_t)bytes : maxCallAreaBytes;
}

// The record of a failed call: a code word naming an entry of
// PrimitiveErrorCodes (0 for a refused argument, -(k+1) for entry k) and
// two details.
struct CallCError {
  int32_t code;
  uint32_t detail1;
  uint32_t detail2;
};

// Code words (SmallInteger oops of -(k+1)).
constexpr int32_t ceBadArgument = 0;
constexpr int32_t ceNoMemory = -5;
constexpr int32_t ceNoHeap = -9;
constexpr int32_t ceOsError = -37;
constexpr int32_t ceThreadedCall = -45;
constexpr int32_t ceUnsupported = -49;
constexpr int32_t ceNotAnAddress = -53;
constexpr int32_t ceNoThread = -57;
constexpr int32_t ceNotAttached = -61;
constexpr int32_t ceNoMoreThreads = -65;
constexpr int32_t ceFault = -69;
constexpr int32_t ceHResult = -73;
constexpr int32_t ceImmutable = -93;

extern "C" {
// Bytes of one element of each kind; 0 for kinds without an element size.
// Filled from the table's common column, then adjusted by the platform.
extern uint8_t numBytesForKind[numCTypeKinds];
// Stores the object as a C integer of width 1, 2, 4 or 8 bytes at dst and
// answers 1; 0 for any other width, class or size.
int stOopToCValue(void *dst, Oop object, int width);
// The kind argument of a memory primitive: a SmallInteger 0..34.
int validKindOop(Oop kind);
}

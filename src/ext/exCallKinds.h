// C type kinds: the byte codes by which call-outs, callbacks and C memory
// access describe C data, their sizes, the integer conversion they share and
// the error record of a failed call.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

enum CTypeKind : uint8_t {
  ckSInt8 = 0,
  ckUInt8 = 1,
  ckSInt16 = 2,
  ckUInt16 = 3,
  ckSInt32 = 4,
  ckUInt32 = 5,
  ckSLong = 6,
  ckULong = 7,
  ckFloat = 8,
  ckDouble = 9,
  ckDouble2 = 10,
  ckAddress11 = 11,
  ckAddress12 = 12,
  ckPointer = 13,
  ckNone14 = 14,
  ckOop = 15,
  ckAddress16 = 16,
  ckStruct = 17,
  ckVoid = 18,
  ckRawBytes = 19,
  ckAddress20 = 20,
  ckAddress21 = 21,
  ckAddress22 = 22,
  ckNone23 = 23,
  ckSInt64 = 24,
  ckUInt64 = 25,
  ckBool8 = 26,
  ckBool16 = 27,
  ckBool32 = 28,
  ckBool32b = 29,
  ckBool64 = 30,
  ckHResult = 31,
  ckErrnoInt = 32,
  ckLastErrorInt = 33,
  ckNone34 = 34,
};
constexpr int numCTypeKinds = 35;

// The address-like kinds: passed as an address, answered in a pointer object.
constexpr bool isAddressKind(uint32_t k) {
  return k == 11 || k == 12 || k == 13 || k == 16 || (k >= 19 && k <= 22);
}
constexpr bool isBooleanKind(uint32_t k) { return k >= ckBool8 && k <= ckBool64; }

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
extern uint8_t numBytesForKind[numCTypeKinds];
// Stores the object as a C integer of width 1, 2, 4 or 8 bytes at dst and
// answers 1; 0 for any other width, class or size.
int stOopToCValue(void *dst, Oop object, int width);
// The kind argument of a memory primitive: a SmallInteger 0..34.
int validKindOop(Oop kind);
}

// Failure values of primitives: the entries of the image's PrimitiveErrorCodes.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

enum PrimFailureKind : int {
  pfGeneric = 0,
  pfNoMemory = 1,
  pfNoHeap = 2,
  pfBadArgument = 3,
  pfBadReceiver = 4,
  pfWrongClass = 5,
  pfOutOfBounds = 6,
  pfWrongArgCount = 7,
  pfTranslation = 8,
  pfOsError = 9,
  pfUnknownName = 10,
  pfThreadedCall = 11,
  pfUnsupported = 12,
  pfCallFault = 17,
  pfImmutable = 23,
  pfNoIOSemaphores = 24,
};

constexpr int defaultPrimErrorCodes = 37;

// Fails the running primitive with the entry kind of PrimitiveErrorCodes
// (failPrimitive: the count of arguments is the call's own).
Oop fail(int kind);

extern "C" {
// Entry kind of the registry's PrimitiveErrorCodes Array.
Oop PrimitiveErrorCodes(int kind);
// Whether the object can serve as that Array (a pointer object).
int usableErrorCodes(Oop table);
// A shallow copy of the failure value with the detail in its first slot,
// or the value itself when it cannot carry one.
Oop cloneErrorWith(Oop failure, uint32_t detail);
// The same with the detail as an object (0: no detail).
Oop cloneErrorWithOop(Oop failure, Oop detail);
// The failure value of a failed C call's error record (code, detail 1,
// detail 2): its entry of PrimitiveErrorCodes with the detail attached.
struct CallCError;
Oop cloneCallCError(const CallCError *error);
// The object's class (from immediateTable for an immediate), or one of its
// superclasses, is cls; 0 for a nil class.
int isKindOf(Oop object, Oop cls);
// The same walk, starting at a class.
int inheritsFrom1(Oop cls, Oop candidate);
// The walk from a class stops at the first of the candidates: 1; 0 at nil
// (also when nil is a candidate).
int inheritsFrom2(Oop cls, Oop c1, Oop c2);
int inheritsFrom3(Oop cls, Oop c1, Oop c2, Oop c3);
int inheritsFrom4(Oop cls, Oop c1, Oop c2, Oop c3, Oop c4);
// A non-negative SmallInteger, or a LargePositiveInteger of 4 to 8 bytes
// below 2^63, as an unsigned 64-bit value.
int oopToQ63(Oop o, uint64_t *value);

// The platform string encoding: 256 character codes in ascending order with
// the platform byte of each; both zero until the image installs an encoding.
extern uint16_t encodingCodes[256];
extern uint8_t encodingBytes[256];
// The registry slot of the platform string class (ByteString until the
// first encoding is installed).
extern int platformStringClassX;
// Installs the encoding of a platform string class (whose access class is
// ByteArray or ByteString) from the 256 codes of a TwoByteString, copying
// the codes into platformTable when given; 0 when refused.
int setStringEncoding(Oop cls, Oop table, uint16_t *platformTable);
// The platform byte of a character code; 0 when it does not convert.
int charCodeToPlatformByte(uint32_t code, uint8_t *byte);
// The first length characters of a string into dst (no terminating zero);
// dst, or null when the object is no string of a known class, is shorter
// or holds a character that does not convert.
char *copySubStringToC(Oop string, char *dst, uint32_t length);
// The whole string and a terminating zero (dst holds maxLength + 1 bytes);
// null when it is longer than maxLength or cannot be copied.
char *copyToCString(Oop string, char *dst, uint32_t maxLength);
// A new instance of the platform string class holding a copy of the bytes;
// 0 for null bytes or when it cannot be allocated.
Oop STStringWithSize(const char *bytes, uint32_t length);
// A C string in a new ByteArray one byte longer than the string; it lives
// until the next allocation may move it. Null when it cannot be made.
char *tempCString(Oop string);
// Whether C may be given the object's own bytes as a C string.
int isValidPlatformString(Oop string);

// Moves a byte object's body into fixed space, where it never moves, keeping
// its identity: 1 when it is there (already or now); 0 for a pointer object
// or an immediate, or when no room can be had.
int promoteToFixedSpace(Oop object);
// A fixed-space instance of a byte class, growing fixed space once when it
// has no room; null when none can be had.
ObjectHeader *allocBytesInFixedSpace(Oop cls, uint32_t bytes);
}

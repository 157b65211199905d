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
  pfImmutable = 23,
};

constexpr int defaultPrimErrorCodes = 37;

extern "C" {
// Entry kind of the registry's PrimitiveErrorCodes Array.
Oop PrimitiveErrorCodes(int kind);
// A shallow copy of the failure value with the detail in its first slot,
// or the value itself when it cannot carry one.
Oop cloneErrorWith(Oop failure, uint32_t detail);
// The object's class (from immediateTable for an immediate), or one of its
// superclasses, is cls; 0 for a nil class.
int isKindOf(Oop object, Oop cls);
// The same walk, starting at a class.
int inheritsFrom1(Oop cls, Oop candidate);
}

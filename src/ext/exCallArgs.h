// The conversions both i386 C calls share (the Linux one and the Windows
// one): Smalltalk arguments into an argument area by kind, a function's
// registers into a result object, a callback's answer into C registers, and
// a callback's C arguments into a byte object.
#pragma once
#include <cstdint>

#include "ext/exCallKinds.h"
#include "mman/mmObject.h"

// What a called function left in its registers (plus, where the platform
// reads them, its last error and a fault inside it).
struct CallOut {
  uint32_t eax, edx;
  double st0;
  uint32_t floating;  // set before the call: pop st(0) into st0
  uint32_t lastError;
  uint32_t exceptionCode, exceptionAddress;
};
// What a callback answers to C.
struct CallbackAnswer {
  uint32_t eax, edx;
  double st0;
};
enum CallbackAnswerClass : int { caInteger = 0, caFloat = 1, caDouble = 2 };
// The result kind a Windows thunk records for a structure answered in EDX:EAX.
constexpr uint32_t callbackStructInRegisters = 40;

// An argument area being filled; every write is checked against its size.
struct CallArea {
  uint8_t *base;
  uint32_t used, size;
  bool put(const void *bytes, uint32_t n);
  bool putWord(uint32_t w) { return put(&w, 4); }
};

enum class ArgResult { ok, refused, immutable };

// Appends one argument converted by its kind (objects passed by address are
// moved to fixed space first).
ArgResult appendCallArgument(CallArea &area, uint32_t kind, Oop o);
// The i-th argument object: the trailing registerCount arguments lie in the
// current page's register slots, the others in words (last first).
Oop callArgumentAt(uint32_t i, uint32_t count, uint32_t registerCount, const Oop *words);
// The result object by kind (holders from calloutResult), or 0 with the
// error filled. errorWord is what kinds 32 (errno) and 33 (the last OS
// error) report; kind 31 fails with -73 and the value when negative.
Oop convertCallResult(uint32_t kind, const CallOut &r, const uint8_t *structure, uint32_t structureSize,
                      uint32_t errorWord, CallCError *error);
Oop failCallWith(CallCError *error, int32_t code, uint32_t detail = 0);
// A worker's call result stored by kind at the front of its frame's
// argument copy, where the engine reaps it (a structure is already there:
// the callee wrote it through the hidden pointer).
void storeWorkerResult(uint32_t kind, const CallOut &out, uint8_t *r);

// A number as a double: SmallInteger, Float or Double.
bool doubleOfObject(Oop o, double *d);
// Every register all ones, by the result kind's class.
int answerAllOnes(uint32_t resultKind, CallbackAnswer *a);
// A callback's answer converted by the result kind. For 17 the bytes go to
// structureOut (at most resultSize), whose address is answered; for the
// register structure kind (40) at most 8 bytes go into EDX:EAX.
int convertCallbackAnswer(uint32_t kind, uint32_t resultSize, void *structureOut, Oop answer, CallbackAnswer *a);
// A callback's C arguments as a byte object of the C data class, or nil.
Oop copyCallbackArgBytes(uint32_t count, const uint8_t *kinds, const uint32_t *sizes, uint32_t total,
                         uint32_t arguments);

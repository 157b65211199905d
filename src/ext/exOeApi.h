// The exported oe functions on objects (exOeApi.cpp tells their contract).
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

// The error word of a failing oe function.
enum OeErrorCode : int {
  // oeCopyCtoOEintArray records this too while still answering the array, when an integer does not
  // fit.
  oeBadIndex = 1,            // bad index, size or value
  oeInvalidReference = 2,    // not a valid object reference
  oeWrongClass = 3,          // wrong class or tag
  // The single-element functions tell index 0 or less (1) from an index past the end (4). The bulk
  // copies give 1 for both.
  oeOutOfBounds = 4,         // index beyond the object
  oeNoMemory = 5,            // allocation failed
  // The store was not carried out.
  oeRegistrationFailed = 6,  // remembered-table registration failed
};

using OePollHandler = void (*)(void);

extern "C" {
// Meaningful after a failing answer, until another function fails.
int oeGetErrorCode(void);
void oeStartLongComputation(void);
void oeFinishLongComputation(void);
OePollHandler oeInstallPollHandler(OePollHandler handler);
void oePostInterrupt(void);
int oeAddPrimitive(int number, void *function, int argumentCount);
// Answers an index for the two functions below, or -1.
int oeAllocRegistrySlot(void);
Oop oeRegisteredHandleAt(int index);
Oop oeRegisteredHandleAtPut(int index, Oop object);
int oeSignalSemaphore(Oop semaphore);
Oop oeNil(void);
Oop oeTrue(void);
Oop oeFalse(void);
Oop oeSmallIntegerClass(void);
Oop oeCharacterClass(void);
Oop oeFloatClass(void);
Oop oePointClass(void);
Oop oeArrayClass(void);
Oop oeSemaphoreClass(void);
Oop oeByteStringClass(void);
Oop oeLargePositiveIntegerClass(void);
Oop oeLargeNegativeIntegerClass(void);
Oop oeByteArrayClass(void);
Oop oeTwoByteStringClass(void);
Oop oeTwoByteSymbolClass(void);
Oop oeDoubleClass(void);
// The oeOEToC functions put the C value in *value and answer the object itself, or 0.
Oop oeOEToCbool(Oop o, int *value);
Oop oeOEToCint(Oop o, int *value);
Oop oeOEToCchar(Oop o, char *value);
Oop oeOEToCfloat(Oop o, float *value);
Oop oeOEToCdouble(Oop o, double *value);
Oop oeCtoOEbool(int value);
Oop oeCtoOEint(int value);
Oop oeCtoOEchar(char value);
Oop oeCtoOEfloat(float value);
Oop oeCtoOEdouble(double value);
// The tests from here to oeIsArrayOfInteger accept any word and record no error code; an invalid
// reference simply answers 0.
int oeIsCharacter(Oop o);
int oeIsInteger(Oop o);
int oeIsImmediate(Oop o);
int oeCouldBeOop(Oop o);
int oeIsBoolean(Oop o);
int oeIsFloat(Oop o);
int oeIsDouble(Oop o);
int oeIsByteLike(Oop o);
int oeIsByteArray(Oop o);
int oeIsString(Oop o);
int oeIsKindOf(Oop o, Oop cls);
int oeIsArrayOfFloat(Oop o);
int oeIsArrayOfInteger(Oop o);
Oop oeClass(Oop o);
int oeClassType(Oop o);
void * oeOopDataPtr(Oop o);
Oop oeInstVarSize(Oop o, int *size);
Oop oeIndexVarSize(Oop o, int *size);
// Counts the indexed slots only, from 1. In an object with 2 named variables, index 1 here is the
// third slot of the body, while oeInstVarAt reaches the first two with 1 and 2.
Oop oeBasicAt(Oop o, int index);
Oop oeBasicAtPut(Oop o, int index, Oop value);
Oop oeInstVarAt(Oop o, int index);
Oop oeInstVarAtPut(Oop o, int index, Oop value);
Oop oeByteAt(Oop o, int index, char *value);
Oop oeByteAtPut(Oop o, int index, char value);
Oop oeFloatAt(Oop array, int index, float *value);
Oop oeDoubleAt(Oop array, int index, double *value);
Oop oeIntegerAt(Oop array, int index, int *value);
// Answers the stored number object; the reading functions above answer the array.
Oop oeFloatAtPut(Oop array, int index, float value);
Oop oeIntegerAtPut(Oop array, int index, int value);
Oop oeAllocFsObject(Oop cls);
Oop oeAllocVsObject(Oop cls, int size);
Oop oeAllocVsObjectInFixedSpace(Oop cls, int size);
Oop oeAllocByteArray(char fill, int size);
Oop oeAllocString(char fill, int size);
Oop oeAllocArray(Oop fill, int size);
// In all the bulk copies count or length is an upper limit: fewer are copied when the object ends
// first. start counts from 1, and copied must not be null.
Oop oeCopyCtoOEintArray(Oop array, const int *ints, int count, int start, int *copied);
Oop oeCopyOEtoCintArray(Oop array, int *ints, int count, int start, int *copied);
Oop oeCopyCtoOEfloatArray(Oop array, const float *floats, int count, int start, int *copied);
Oop oeCopyOEtoCfloatArray(Oop array, float *floats, int count, int start, int *copied);
Oop oeCopyCtoOEbytes(Oop o, const void *bytes, int length, int start, int *copied);
Oop oeCopyOEtoCbytes(Oop o, void *bytes, int length, int start, int *copied);
Oop oeCopyCtoOEstring(Oop o, const char *chars, int length, int start, int *copied);
// Writes just the counted characters and no terminating zero byte; the caller adds one at
// chars[*copied] if it needs it.
Oop oeCopyOEtoCstring(Oop o, char *chars, int length, int start, int *copied);
}

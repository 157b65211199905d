// User primitives and the exported UP functions (exUserPrim.cpp tells how
// a user primitive runs and ends).
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

// The failure codes of the UP functions; the failure value the image sees is
// the SmallInteger of the code.
enum UpFailureCode : int {
  upOutOfRange = -1,         // value, size or index out of range
  upInvalidHandle = -3,      // a reference that cannot be a heap object
  upWrongClass = -4,         // wrong class or kind of object
  upBeyondSize = -7,         // index beyond the object's size
  upNoMemory = -10,          // allocation failed
  upStoreCheckFailed = -16,  // a store-check registration failed
};

using UpErrorHandler = void (*)(int code);
using UpPollHandler = void (*)(void);

extern "C" {
// Called before every failure but -16; null when none.
extern UpErrorHandler upErrorHandler;
// The handle checks of object arguments (switched off by UnsafeUPaddPrimitive).
extern int upHandleChecks;

Oop CrtUPrimGlue0(void *function, Oop receiver);
Oop CrtUPrimGlue1(void *function, Oop receiver, Oop a1);
Oop CrtUPrimGlue2(void *function, Oop receiver, Oop a1, Oop a2);
Oop CrtUPrimGlue3(void *function, Oop receiver, Oop esi, Oop edi);
Oop CrtUPrimGlueMany(void *function, Oop esi, Oop edi, uint32_t numArgs);
int UPaddPrimitive(int number, void *function, int argumentCount);
// C frames below a stack address are given up (a send from C that is
// abandoned, or that returns past sends made inside it): the user
// primitives whose C halves ran there are no longer running.
void upGiveUpCallsBelow(uintptr_t stackAddress);
int addUserPrimitive(int number, void *function, int argumentCount);
uint8_t UnsafeUPaddPrimitive(int number, void *function, int argumentCount);
UpErrorHandler UPinstallErrorHandler(UpErrorHandler handler);
UpPollHandler UPinstallPollHandler(UpPollHandler handler);
void UPpostInterrupt(void);
void UPstartLongPrimitive(int milliseconds);
void UPfinishLongPrimitive(void);
[[noreturn]] void UPReturn(Oop result);
[[noreturn]] void UPreturnTrue(void);
[[noreturn]] void UPreturnFalse(void);
[[noreturn]] void UPreturnNil(void);
[[noreturn]] void UPreturnHandle(Oop o);
[[noreturn]] void UPFailPrimitive(int code);
[[noreturn]] void UPfail(int code);
[[noreturn]] void oeFail(int code);
void initUserPrimitives(void);
int UPisImmediate(Oop o);
int UPisInteger(Oop o);
int UPisCharacter(Oop o);
int UPisBoolean(Oop o);
int UPisByteLike(Oop o);
int UPisFloat(Oop o);
int UPisDouble(Oop o);
int UPisByteArray(Oop o);
int UPisString(Oop o);
int UPisArrayOfFloat(Oop o);
int UPisArrayOfInteger(Oop o);
int UPisKindOf(Oop o, Oop cls);
Oop UPclass(Oop o);
int UPclassType(Oop o);
int UPinstVarSize(Oop o);
int UPindexVarSize(Oop o);
void UPmustBeInteger(Oop o);
void UPmustBeCharacter(Oop o);
void UPmustBeBoolean(Oop o);
void UPmustBeByteLike(Oop o);
void UPmustBeFloat(Oop o);
void UPmustBeString(Oop o);
void UPmustBeByteArray(Oop o);
void UPmustBeArrayOfFloat(Oop o);
void UPmustBeArrayOfInteger(Oop o);
Oop UPnil(void);
Oop UPCtoSTint(int value);
Oop UPCtoSTbool(int value);
Oop UPCtoSTchar(char value);
Oop UPCtoSTfloat(float value);
Oop UPCtoSTdouble(double value);
int UPSTtoCint(Oop o);
int UPSTtoCbool(Oop o);
char UPSTtoCchar(Oop o);
float UPSTtoCfloat(Oop o);
double UPSTtoCdouble(Oop o);
int UPbyteAt(Oop o, int index);
int UPbyteAtPut(Oop o, int index, int value);
Oop UPinstVarAt(Oop o, int index);
Oop UPinstVarAtPut(Oop o, int index, Oop value);
Oop UPbasicAt(Oop o, int index);
Oop UPbasicAtPut(Oop o, int index, Oop value);
int UPintegerAt(Oop array, int index);
int UPintegerAtPut(Oop array, int index, int value);
float UPfloatAt(Oop array, int index);
double UPdoubleAt(Oop array, int index);
float UPfloatAtPut(Oop array, int index, float value);
int UPcopyCtoSTbytes(Oop o, const void *bytes, int start, int count);
int UPcopySTtoCbytes(Oop o, void *bytes, int start, int count);
int UPcopyCtoSTstring(Oop o, const char *chars, int start, int count);
int UPcopySTtoCstring(Oop o, char *chars, int start, int count);
int UPcopyCtoSTintArray(Oop array, const int *ints, int start, int count);
int UPcopySTtoCintArray(Oop array, int *ints, int start, int count);
int UPcopyCtoSTfloatArray(Oop array, const float *floats, int start, int count);
int UPcopySTtoCfloatArray(Oop array, float *floats, int start, int count);
Oop UPallocArray(Oop fill, int size);
Oop UPallocByteArray(int fill, int size);
Oop UPallocString(int fill, int size);
Oop UPallocVsObject(Oop cls, int size);
Oop UPallocFsObject(Oop cls);
int UPallocRegistrySlot(void);
Oop UPregisteredHandleAt(int index);
Oop UPregisteredHandleAtPut(int index, Oop o);
int UPsignalSemaphore(Oop o);
Oop UPCSendMessage0(Oop r, const char *s, uint32_t *io, Oop f);
Oop UPCSendMessage1(Oop r, const char *s, Oop a1, uint32_t *io, Oop f);
Oop UPCSendMessage2(Oop r, const char *s, Oop a1, Oop a2, uint32_t *io, Oop f);
Oop UPCSendMessage3(Oop r, const char *s, Oop a1, Oop a2, Oop a3, uint32_t *io, Oop f);
}

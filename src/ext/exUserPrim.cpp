// User primitives: C functions registered under numbers from 10000 up, and
// the exported UP functions through which they work on objects.
//
// The glue calls the C half of a user primitive (CrtUPrimGlue*) on the C
// stack with the registered function, the receiver and the arguments. The C
// half calls the function with (receiver, arguments...) in source order. The
// function ends in one of three ways:
// - it returns an object: that is the primitive's answer (0 fails it with
//   PrimitiveErrorCodes entry 0);
// - it calls UPReturn (or a variant): the answer is handed back to the C
//   half through its jump point, and the function's frames are left;
// - it fails, itself (UPfail) or through a UP function that found a bad
//   argument: the C half fails the primitive with the SmallInteger code.
// So a user primitive always ends in its C half, which answers the glue as
// every C primitive does; the glue then pops the arguments (or runs the
// failure code). Called outside any user primitive (from a call-out's
// callee), UPReturn and UPfail commit the running primitive instead and
// continue in translated code, as the running primitive's end.
//
// Invariant: innermostUPrim is the C half whose function is running on this
// (the engine) thread; each C half restores its outer one before it answers,
// and when a send from C gives up C frames the halves that ran there are
// dropped (upGiveUpCallsBelow; the C stack grows down).
#include "ext/exUserPrim.h"

#include <csetjmp>
#include <cstring>

#include "ext/exCallC.h"
#include "ext/exCallback.h"
#include "ext/exConvert.h"
#include "ext/exError.h"
#include "ext/exObjApi.h"
#include "ext/exOeApi.h"
#include "ext/exPrimUtil.h"
#include "ext/exSendMsg.h"
#include "ext/exThapi.h"
#include "mman/mmNewSpace.h"
#include "mman/mmProcess.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "plat/platform.h"
#include "plat/unx86CallC.h"
#include "stack/glue.h"
#include "stack/stackZone.h"
#include "stack/vmRequests.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

static const char reportedPath[] = "src/ext/exUserPrim";

UpErrorHandler upErrorHandler = nullptr;
int upHandleChecks = 1;

namespace {

constexpr uint32_t maxUserPrimArgs = 15;

struct UPrimCall {
  jmp_buf jump;
  UPrimCall *outer;
  uint32_t numArgs;
  Oop result;
  Oop failure;  // the failure value when the function failed
};
UPrimCall *innermostUPrim = nullptr;

enum UPrimEnd : int { upReturned = 1, upFailed = 2 };

Oop runUserPrimitive(void *function, const uint32_t *words, uint32_t numArgs) {
  UPrimCall call;
  call.outer = innermostUPrim;
  call.numArgs = numArgs;
  call.result = 0;
  call.failure = 0;
  int how = setjmp(call.jump);
  if (how == 0) {
    innermostUPrim = &call;
    CallOut out{};
    callCArea((uint32_t)(uintptr_t)function, words, 4 * (1 + numArgs), &out);
    innermostUPrim = call.outer;
    if (!out.eax) return failPrimitive(PrimitiveErrorCodes(pfGeneric));
    return out.eax;
  }
  innermostUPrim = call.outer;
  if (how == upFailed) return failPrimitive(call.failure);
  return call.result;
}

void clearFloatingPointFlags() { asm volatile("fnclex"); }

// UPReturn or UPfail outside any user primitive (in a call-out's callee):
// the running primitive answers the result, or fails with the failure, and
// translated code resumes; the C frames of the primitive (below CStack), and
// the call-out's guard among them, are given up.
[[noreturn]] void endRunningPrimitive(Oop result, Oop failure) {
  pdGiveUpCallsBelow(CStack);
  callbackGiveUpBelow(CStack);
  if (failure) {
    if (!currentStack)
      reportFatal("A user primitive failed outside any primitive", esFatal | esCauseUser, reportedPath, __LINE__);
    if (currentStack->receiver) commitPrimitive(failure);
    failPrimitive(failure);
    backToNcode();  // not reached: a committed primitive's failure does not return
  }
  if (currentStack) commitPrimitive(result);
  handleRequests();
  backToNcode();
}

[[noreturn]] void upFailWith(int code) {
  if (upErrorHandler && code != upStoreCheckFailed) upErrorHandler(code);
  UPFailPrimitive(code);
}

// The handle check of an object argument.
void checkHandle(Oop o) {
  if (upHandleChecks && !isValidReference(o)) upFailWith(upInvalidHandle);
}
void checkHandleAlways(Oop o) {
  if (!isValidReference(o)) upFailWith(upInvalidHandle);
}

bool isPointerObj(Oop o) { return isHeapOop(o) && hasPointers(hdr(o)); }
bool isBytesObj(Oop o) { return isHeapOop(o) && !hasPointers(hdr(o)); }
bool isArrayObj(Oop o, int withStore) { return isPointerObj(o) && hasStandardAccess(o, arrayClassX, withStore); }

void storeOrFail(Oop holder, uint32_t slot, Oop value) {
  if (!storeCheckNoFail(hdr(holder), value)) upFailWith(upStoreCheckFailed);
  slotsOf(hdr(holder))[slot] = value;
}

void checkIndex(int32_t index, uint32_t size) {
  if (index < 1) upFailWith(upOutOfRange);
  if ((uint32_t)index > size) upFailWith(upBeyondSize);
}

// The slot of an Array element after the checks.
uint32_t arraySlot(Oop array, int32_t index, int withStore) {
  checkHandle(array);
  if (!isArrayObj(array, withStore)) upFailWith(upWrongClass);
  checkIndex(index, indexedSlotCount(array));
  return namedSlotCount(array) + (uint32_t)index - 1;
}

}  // namespace

extern "C" {

// ---- the glue's C halves ----

Oop CrtUPrimGlue0(void *function, Oop receiver) {
  uint32_t words[1] = {receiver};
  return runUserPrimitive(function, words, 0);
}

Oop CrtUPrimGlue1(void *function, Oop receiver, Oop a1) {
  uint32_t words[2] = {receiver, a1};
  return runUserPrimitive(function, words, 1);
}

Oop CrtUPrimGlue2(void *function, Oop receiver, Oop a1, Oop a2) {
  uint32_t words[3] = {receiver, a1, a2};
  return runUserPrimitive(function, words, 2);
}

// Three arguments go through the many-argument entry; this half serves a
// caller that hands them over itself.
Oop CrtUPrimGlue3(void *function, Oop receiver, Oop esi, Oop edi) {
  uint32_t words[4] = {receiver, stackWord(currentStack->savedSp + 4), esi, edi};
  return runUserPrimitive(function, words, 3);
}

// n arguments: 1 to n-2 on the Smalltalk stack (n-2 just above the sender's
// return address), n-1 and n from ESI and EDI; the receiver in the page.
Oop CrtUPrimGlueMany(void *function, Oop esi, Oop edi, uint32_t numArgs) {
  if (numArgs > maxUserPrimArgs) return failPrimitive(PrimitiveErrorCodes(pfUnsupported));
  uint32_t words[1 + maxUserPrimArgs];
  words[0] = currentStack->receiver;
  for (uint32_t k = 1; k + 2 <= numArgs; k++) words[k] = stackWord(currentStack->savedSp + 4 * (numArgs - 1 - k));
  if (numArgs >= 2) {
    words[numArgs - 1] = esi;
    words[numArgs] = edi;
  } else if (numArgs == 1) {
    words[1] = esi;
  }
  return runUserPrimitive(function, words, numArgs);
}

// ---- registration and control ----

int UPaddPrimitive(int number, void *function, int argumentCount) {
  if (number < 10000 || number > 65535 || argumentCount < 0 || argumentCount > 15 || !function) return 0;
  addUPrimitive((uint32_t)number, function, argumentCount);
  return 1;
}

void upGiveUpCallsBelow(uintptr_t stackAddress) {
  while (innermostUPrim && (uintptr_t)innermostUPrim < stackAddress) innermostUPrim = innermostUPrim->outer;
}

int addUserPrimitive(int number, void *function, int argumentCount) {
  return UPaddPrimitive(number, function, argumentCount);
}

uint8_t UnsafeUPaddPrimitive(int number, void *function, int argumentCount) {
  upHandleChecks = 0;
  return (uint8_t)UPaddPrimitive(number, function, argumentCount);
}

UpErrorHandler UPinstallErrorHandler(UpErrorHandler handler) {
  UpErrorHandler previous = upErrorHandler;
  upErrorHandler = handler;
  return previous;
}

UpPollHandler UPinstallPollHandler(UpPollHandler handler) {
  UpPollHandler previous = userPollHandler;
  userPollHandler = handler;
  return previous;
}

void UPpostInterrupt(void) { asyncSetRequest(2, 2, 0); }

void UPstartLongPrimitive(int milliseconds) {
  if (pdStartLongComp) pdStartLongComp(milliseconds);
}
void UPfinishLongPrimitive(void) {
  if (pdFinishLongComp) pdFinishLongComp();
}

void UPReturn(Oop result) {
  clearFloatingPointFlags();
  calloutResult = 0;
  if (UPrimCall *call = innermostUPrim) {
    // Null answers nil only while the primitive is uncommitted and no
    // request waits; otherwise it fails the primitive with entry 0.
    if (!result && (anyRequests() || !currentStack || !currentStack->receiver)) {
      call->failure = PrimitiveErrorCodes(pfGeneric);
      longjmp(call->jump, upFailed);
    }
    call->result = result ? result : nilOop();
    longjmp(call->jump, upReturned);
  }
  // Outside a user primitive: the running primitive ends with the result
  // (also when a send from C has committed it already).
  if (!result && (anyRequests() || !currentStack || !currentStack->receiver))
    endRunningPrimitive(0, PrimitiveErrorCodes(pfGeneric));
  endRunningPrimitive(result ? result : nilOop(), 0);
}

void UPreturnTrue(void) { UPReturn(trueOop()); }
void UPreturnFalse(void) { UPReturn(falseOop()); }
void UPreturnNil(void) { UPReturn(nilOop()); }

void UPreturnHandle(Oop o) {
  checkHandleAlways(o);
  UPReturn(o);
}

void UPFailPrimitive(int code) {
  clearFloatingPointFlags();
  calloutResult = 0;
  if (UPrimCall *call = innermostUPrim) {
    call->failure = smallIntegerOop(code);
    longjmp(call->jump, upFailed);
  }
  endRunningPrimitive(0, smallIntegerOop(code));
}

void UPfail(int code) { UPFailPrimitive(code); }
void oeFail(int code) { UPFailPrimitive(code); }

void initUserPrimitives(void) {
  upHandleChecks = 1;
  upErrorHandler = nullptr;
  innermostUPrim = nullptr;
  InitializeNBAPI();
}

// ---- tests and classes ----

int UPisImmediate(Oop o) { return (o & 1) != 0; }
int UPisInteger(Oop o) { return (o & 2) != 0; }
int UPisCharacter(Oop o) { return (o & 3) == 1; }
int UPisBoolean(Oop o) { return o == trueOop() || o == falseOop(); }

int UPisByteLike(Oop o) {
  checkHandle(o);
  return isBytesObj(o);
}
int UPisFloat(Oop o) {
  checkHandle(o);
  return isHeapOop(o) && classOf(o) == sysOop(floatClassX);
}
int UPisDouble(Oop o) {
  checkHandle(o);
  return isHeapOop(o) && classOf(o) == sysOop(doubleClassX);
}
int UPisByteArray(Oop o) {
  checkHandle(o);
  return isBytesObj(o) && hasStandardAccess(o, byteArrayClassX, 1);
}
int UPisString(Oop o) {
  checkHandle(o);
  return isBytesObj(o) && hasStandardAccess(o, byteStringClassX, 1);
}

static int isArrayOf(Oop o, bool floats) {
  checkHandle(o);
  if (!isArrayObj(o, 1)) return 0;
  uint32_t named = namedSlotCount(o), n = indexedSlotCount(o);
  Oop floatClass = sysOop(floatClassX);
  for (uint32_t i = 0; i < n; i++) {
    Oop e = slotsOf(hdr(o))[named + i];
    if (floats ? !(isHeapOop(e) && classOf(e) == floatClass) : !isSmallInteger(e)) return 0;
  }
  return 1;
}
int UPisArrayOfFloat(Oop o) { return isArrayOf(o, true); }
int UPisArrayOfInteger(Oop o) { return isArrayOf(o, false); }

int UPisKindOf(Oop o, Oop cls) {
  checkHandle(o);
  checkHandle(cls);
  return classOf(o) == cls || (isHeapOop(cls) && isKindOf(o, cls));
}

Oop UPclass(Oop o) {
  checkHandle(o);
  return classOf(o);
}

int UPclassType(Oop o) {
  checkHandle(o);
  return classType(o);
}

int UPinstVarSize(Oop o) {
  checkHandle(o);
  return isImmediate(o) ? 0 : (int)namedSlotCount(o);
}

int UPindexVarSize(Oop o) {
  checkHandle(o);
  if (isImmediate(o)) upFailWith(upWrongClass);
  return isPointerObj(o) ? (int)indexedSlotCount(o) : (int)byteSize(hdr(o));
}

static void mustBe(int ok) {
  if (!ok) upFailWith(upWrongClass);
}
void UPmustBeInteger(Oop o) { mustBe(UPisInteger(o)); }
void UPmustBeCharacter(Oop o) { mustBe(UPisCharacter(o)); }
void UPmustBeBoolean(Oop o) { mustBe(UPisBoolean(o)); }
void UPmustBeByteLike(Oop o) { mustBe(UPisByteLike(o)); }
void UPmustBeFloat(Oop o) { mustBe(UPisFloat(o)); }
void UPmustBeString(Oop o) { mustBe(UPisString(o)); }
void UPmustBeByteArray(Oop o) { mustBe(UPisByteArray(o)); }
void UPmustBeArrayOfFloat(Oop o) { mustBe(UPisArrayOfFloat(o)); }
void UPmustBeArrayOfInteger(Oop o) { mustBe(UPisArrayOfInteger(o)); }

// ---- conversions ----

Oop UPnil(void) { return nilOop(); }

Oop UPCtoSTint(int value) {
  if (!fitsSmallInteger(value)) upFailWith(upOutOfRange);
  return smallIntegerOop(value);
}

Oop UPCtoSTbool(int value) { return (value & 0xff) ? trueOop() : falseOop(); }

Oop UPCtoSTchar(char value) { return characterOop((uint32_t)(uint8_t)value); }

Oop UPCtoSTfloat(float value) {
  Oop f = newImmutableFloat(value);
  if (!f) upFailWith(upNoMemory);
  return f;
}

Oop UPCtoSTdouble(double value) {
  Oop d = newImmutableDouble(value);
  if (!d) upFailWith(upNoMemory);
  return d;
}

int UPSTtoCint(Oop o) {
  if (!isSmallInteger(o)) upFailWith(upWrongClass);
  return smallIntegerValue(o);
}

int UPSTtoCbool(Oop o) {
  if (o == trueOop()) return 1;
  if (o == falseOop()) return 0;
  upFailWith(upWrongClass);
}

char UPSTtoCchar(Oop o) {
  if (!isCharacter(o)) upFailWith(upWrongClass);
  return (char)(int8_t)(characterValue(o) & 0xff);
}

float UPSTtoCfloat(Oop o) {
  checkHandle(o);
  float f;
  if (!floatValueOf(o, &f, false)) upFailWith(upWrongClass);
  return f;
}

double UPSTtoCdouble(Oop o) {
  checkHandle(o);
  double d;
  if (!doubleValueOf(o, &d, false)) upFailWith(upWrongClass);
  return d;
}

// ---- element access ----

int UPbyteAt(Oop o, int index) {
  checkHandle(o);
  if (!isBytesObj(o)) upFailWith(upWrongClass);
  checkIndex(index, byteSize(hdr(o)));
  return bytesOf(hdr(o))[index - 1];
}

int UPbyteAtPut(Oop o, int index, int value) {
  checkHandle(o);
  if (!isBytesObj(o)) upFailWith(upWrongClass);
  checkIndex(index, byteSize(hdr(o)));
  bytesOf(hdr(o))[index - 1] = (uint8_t)value;
  return value & 0xff;
}

static uint32_t namedSlotOf(Oop o, int index) {
  checkHandle(o);
  if (!isPointerObj(o)) upFailWith(upWrongClass);
  uint32_t named = namedSlotCount(o);
  if (named > slotCount(hdr(o))) named = slotCount(hdr(o));
  checkIndex(index, named);
  return (uint32_t)index - 1;
}

Oop UPinstVarAt(Oop o, int index) { return slotsOf(hdr(o))[namedSlotOf(o, index)]; }

Oop UPinstVarAtPut(Oop o, int index, Oop value) {
  uint32_t slot = namedSlotOf(o, index);
  checkHandle(value);
  storeOrFail(o, slot, value);
  return value;
}

static uint32_t indexedSlotOf(Oop o, int index) {
  checkHandle(o);
  if (!isPointerObj(o)) upFailWith(upWrongClass);
  checkIndex(index, indexedSlotCount(o));
  return namedSlotCount(o) + (uint32_t)index - 1;
}

Oop UPbasicAt(Oop o, int index) { return slotsOf(hdr(o))[indexedSlotOf(o, index)]; }

Oop UPbasicAtPut(Oop o, int index, Oop value) {
  uint32_t slot = indexedSlotOf(o, index);
  checkHandle(value);
  storeOrFail(o, slot, value);
  return value;
}

int UPintegerAt(Oop array, int index) {
  Oop e = slotsOf(hdr(array))[arraySlot(array, index, 0)];
  if (!isSmallInteger(e)) upFailWith(upWrongClass);
  return smallIntegerValue(e);
}

int UPintegerAtPut(Oop array, int index, int value) {
  uint32_t slot = arraySlot(array, index, 1);
  slotsOf(hdr(array))[slot] = UPCtoSTint(value);
  return value;
}

float UPfloatAt(Oop array, int index) {
  float f;
  if (!floatValueOf(slotsOf(hdr(array))[arraySlot(array, index, 0)], &f, true)) upFailWith(upWrongClass);
  return f;
}

double UPdoubleAt(Oop array, int index) {
  double d;
  if (!doubleValueOf(slotsOf(hdr(array))[arraySlot(array, index, 0)], &d, true)) upFailWith(upWrongClass);
  return d;
}

float UPfloatAtPut(Oop array, int index, float value) {
  uint32_t slot = arraySlot(array, index, 1);
  Oop f = UPCtoSTfloat(value);  // moves nothing until the next safe point
  storeOrFail(array, slot, f);
  return value;
}

// ---- bulk copies ----

// The first index and the count that fits; 0 elements for an empty object.
static uint32_t copyRange(uint32_t size, int start, int count, uint32_t *first) {
  if (size == 0) return 0;
  if (start < 1 || (uint32_t)start > size) upFailWith(upOutOfRange);
  uint32_t left = size - (uint32_t)start + 1;
  *first = (uint32_t)start - 1;
  return count < 0 ? 0 : ((uint32_t)count < left ? (uint32_t)count : left);
}

static int copyBytes(Oop o, void *c, int start, int count, bool toObject, bool strings) {
  checkHandle(o);
  if (strings ? !(isBytesObj(o) && hasStandardAccess(o, byteStringClassX, toObject)) : !isBytesObj(o))
    upFailWith(upWrongClass);
  uint32_t first = 0, n = copyRange(byteSize(hdr(o)), start, count, &first);
  if (n && !c) upFailWith(upOutOfRange);
  uint8_t *body = bytesOf(hdr(o)) + first;
  if (toObject) memcpy(body, c, n);
  else memcpy(c, body, n);
  return (int)n;
}

int UPcopyCtoSTbytes(Oop o, const void *bytes, int start, int count) {
  return copyBytes(o, const_cast<void *>(bytes), start, count, true, false);
}
int UPcopySTtoCbytes(Oop o, void *bytes, int start, int count) { return copyBytes(o, bytes, start, count, false, false); }
int UPcopyCtoSTstring(Oop o, const char *chars, int start, int count) {
  return copyBytes(o, const_cast<char *>(chars), start, count, true, true);
}
int UPcopySTtoCstring(Oop o, char *chars, int start, int count) { return copyBytes(o, chars, start, count, false, true); }

// A null C pointer fails with -1 when there is something to copy.
static uint32_t arrayRange(Oop array, const void *data, int start, int count, int withStore, uint32_t *first) {
  checkHandle(array);
  if (!isArrayObj(array, withStore)) upFailWith(upWrongClass);
  uint32_t n = copyRange(indexedSlotCount(array), start, count, first);
  if (n && !data) upFailWith(upOutOfRange);
  *first += namedSlotCount(array);
  return n;
}

int UPcopyCtoSTintArray(Oop array, const int *ints, int start, int count) {
  uint32_t first = 0, n = arrayRange(array, ints, start, count, 1, &first);
  for (uint32_t i = 0; i < n; i++) slotsOf(hdr(array))[first + i] = UPCtoSTint(ints[i]);
  return (int)n;
}

int UPcopySTtoCintArray(Oop array, int *ints, int start, int count) {
  uint32_t first = 0, n = arrayRange(array, ints, start, count, 0, &first);
  for (uint32_t i = 0; i < n; i++) ints[i] = UPSTtoCint(slotsOf(hdr(array))[first + i]);
  return (int)n;
}

int UPcopyCtoSTfloatArray(Oop array, const float *floats, int start, int count) {
  uint32_t first = 0, n = arrayRange(array, floats, start, count, 1, &first);
  for (uint32_t i = 0; i < n; i++) storeOrFail(array, first + i, UPCtoSTfloat(floats[i]));
  return (int)n;
}

int UPcopySTtoCfloatArray(Oop array, float *floats, int start, int count) {
  uint32_t first = 0, n = arrayRange(array, floats, start, count, 0, &first);
  for (uint32_t i = 0; i < n; i++)
    if (!floatValueOf(slotsOf(hdr(array))[first + i], &floats[i], false)) upFailWith(upWrongClass);
  return (int)n;
}

// ---- allocation and the registry ----

Oop UPallocArray(Oop fill, int size) {
  if (size < 0) upFailWith(upOutOfRange);
  checkHandle(fill);
  ObjectHeader *h = allocVSObj(sysOop(arrayClassX), (uint32_t)size);
  if (!h) upFailWith(upNoMemory);
  if (size && !storeCheckNoFail(h, fill)) upFailWith(upStoreCheckFailed);
  for (int i = 0; i < size; i++) slotsOf(h)[i] = fill;
  return oopOf(h);
}

static Oop allocFilled(int classX, int fill, int size) {
  if (size < 0) upFailWith(upOutOfRange);
  ObjectHeader *h = allocVSObj(sysOop(classX), (uint32_t)size);
  if (!h) upFailWith(upNoMemory);
  memset(bytesOf(h), fill, (uint32_t)size);
  return oopOf(h);
}
Oop UPallocByteArray(int fill, int size) { return allocFilled(byteArrayClassX, fill & 0xff, size); }
Oop UPallocString(int fill, int size) { return allocFilled(byteStringClassX, fill & 0xff, size); }

Oop UPallocVsObject(Oop cls, int size) {
  checkHandle(cls);
  if (classType(cls) != 2) upFailWith(upWrongClass);
  if (size < 0) upFailWith(upOutOfRange);
  ObjectHeader *h = allocVSObj(cls, (uint32_t)size);
  if (!h) upFailWith(upNoMemory);
  return oopOf(h);
}

Oop UPallocFsObject(Oop cls) {
  checkHandle(cls);
  if (classType(cls) != 1) upFailWith(upWrongClass);
  ObjectHeader *h = allocFSObj(cls);
  if (!h) upFailWith(upNoMemory);
  return oopOf(h);
}

int UPallocRegistrySlot(void) {
  int slot = allocSysOopSlot();
  if (slot < 0) upFailWith(upNoMemory);
  return slot;
}

Oop UPregisteredHandleAt(int index) {
  if (index < 0 || index > maxValidSysOopX()) upFailWith(upOutOfRange);
  return sysOop(index);
}

Oop UPregisteredHandleAtPut(int index, Oop o) {
  if (index < 0 || index > maxValidSysOopX()) upFailWith(upOutOfRange);
  checkHandle(o);
  storeOrFail(sysOopRegistryOop, (uint32_t)index, o);
  return o;
}

int UPsignalSemaphore(Oop o) {
  if (!isValidReference(o) || !isPointerObj(o) || !isKindOf(o, sysOop(semaphoreClassX))) return 0;
  asynchSignal(o);
  return 1;
}

// ---- sends with a C-string selector ----

Oop UPCSendMessage0(Oop r, const char *s, uint32_t *io, Oop f) { return oeCSendMessage0(r, s, io, f); }
Oop UPCSendMessage1(Oop r, const char *s, Oop a1, uint32_t *io, Oop f) { return oeCSendMessage1(r, s, a1, io, f); }
Oop UPCSendMessage2(Oop r, const char *s, Oop a1, Oop a2, uint32_t *io, Oop f) {
  return oeCSendMessage2(r, s, a1, a2, io, f);
}
Oop UPCSendMessage3(Oop r, const char *s, Oop a1, Oop a2, Oop a3, uint32_t *io, Oop f) {
  return oeCSendMessage3(r, s, a1, a2, a3, io, f);
}

}  // extern "C"

// C call-out primitives.
//
// A non-threaded call runs on the engine thread between the primitive's
// entry and its answer; `calloutResult` holds the preallocated result
// holder meanwhile. Smalltalk may run re-entrantly inside the call (a
// callback): objects move then, so nothing here keeps an oop across
// pdCallC except through `calloutResult`, which the send machinery saves
// and restores with the message object.
//
// External methods keep their function and its description in slots of the
// method object; every read of those slots is checked against the method's
// size, since the offsets come from the image.
#include "ext/exCallC.h"

#include <cstring>
#include <initializer_list>

#include "ext/exCallFault.h"
#include "ext/exCallSup.h"
#include "ext/exConvert.h"
#include "ext/exEnviron.h"
#include "ext/exError.h"
#include "ext/exPrimUtil.h"
#include "ext/exThapi.h"
#include "mman/mmAccess.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmProcess.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "plat/platform.h"
#include "plat/unx86CallC.h"
#include "stack/dnu.h"
#include "stack/frameHooks.h"
#include "stack/glue.h"
#include "stack/lookup.h"
#include "stack/rtSupport.h"
#include "stack/send.h"
#include "stack/stackFrame.h"
#include "stack/stackZone.h"
#include "stack/vmRequests.h"
#include "tran/nmLayout.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

static const char reportedPath[] = "src/ext/exCallC";

int CCompositeClassX = -1, CCompositePointerClassX = -1, CPointerClassX = -1, CProcedurePointerClassX = -1,
    CCallbackClassX = -1, CDatumClassX = -1;
int linkSelectorX = -1;
int catchExternalCallErrors = 1;
int ExternalMethodInstVarOffset = -1;
int UserPrimitiveMethodInstVarOffset = -1;
Oop calloutResult = 0;
int calloutIsLongComp = 0;

namespace {

constexpr uint32_t maxUserPrimArgs = 15;
constexpr uint32_t externalMethodSlots = 8;
constexpr ErrorStatus initializationNote = 0x1000;
constexpr int pfNotInitialized = 24;
constexpr int pfNotAnAddress = 13;

Oop classAt(int x) { return x >= 0 ? sysOop(x) : 0; }

bool kindOfSlotClass(Oop object, int x) {
  Oop cls = classAt(x);
  return cls && isKindOf(object, cls);
}

// ---- the method of a var-arg primitive and its arguments ----

Oop runningMethod() {
  uint32_t nm = frameTranslatorHooks.nmethFromPrimReturn(currentStack->failAddr);
  return nmAt(nm)->method;
}

// Argument i (0-based) of a var-arg primitive of n arguments.
Oop varArg(uint32_t i, uint32_t n, const uint32_t *returnSlot) {
  if (n >= 2 && i == n - 1) return currentStack->savedEdi;
  if (i + 2 == n || (n == 1 && i == 0)) return currentStack->savedEsi;
  return returnSlot[n - 2 - i];
}

// Slot `offset + k` of the method, or 0 when the method has no such slot.
Oop methodSlot(Oop method, int offset, uint32_t k) {
  if (!isHeapOop(method) || !hasPointers(hdr(method)) || offset < 0) return 0;
  uint32_t index = (uint32_t)offset + k;
  return index < slotCount(hdr(method)) ? slotsOf(hdr(method))[index] : 0;
}

// ---- the link selector: a method whose function is nil ----

void pushStackWord(uint32_t value) {
  currentStack->savedSp -= 4;
  stackWord(currentStack->savedSp) = value;
}

// Undoes the call-out and sends the link selector to the method with the
// receiver and an Array of the arguments; its answer is the call's answer.
[[noreturn]] void sendLinkSelector(Oop method, Oop receiver, uint32_t n, const uint32_t *returnSlot) {
  ObjectHeader *array = allocVSObj(sysOop(arrayClassX), n);
  if (!array) array = allocInOldSpace(sysOop(arrayClassX), 0, 4 * n, flagsPointers, nilOop(), 1);
  if (!array) reportAllocFailure("unlinkedCall arguments", reportedPath, __LINE__);
  for (uint32_t i = 0; i < n; i++) storeSlot(array, i, varArg(i, n, returnSlot), reportedPath, __LINE__);
  StackPage *page = currentStack;
  if (!page->receiver) {
    // Committed: drop the method's frame; the caller's return address is
    // then on top again.
    uint32_t fp = page->savedFp;
    page->savedSp = fp + frameReturnOffset;
    page->savedFp = frameCallerFp(fp);
  }
  if (n > 2) {
    uint32_t ret = stackWord(page->savedSp);
    page->savedSp += 4 * (n - 1);
    stackWord(page->savedSp) = ret;
  }
  page->receiver = 0;
  Oop selector = sysOop(linkSelectorX);
  Oop cls = classOf(method);
  uint32_t nm = findMethod(selector, cls);
  Oop args[2] = {receiver, oopOf(array)};
  if (nm == lookupNotUnderstood) doesNotUnderstandWA(2, method, selector, 0, args);
  if (nm <= maxLookupCode) nm = handleTranFailure(cls, selector, nm);
  pushStackWord(nm + nMethodGlueEntry);
  pushStackWord(args[1]);
  pushStackWord(args[0]);
  pushStackWord(method);
  backToNcodePop2();
}

// ---- result holders ----

// The preallocated holder of a result kind: 0 when it cannot be made, with
// *failure the entry (a result class that no instance can be made of is a
// bad argument; no room is entry 1).
Oop makeResultHolder(uint32_t kind, Oop resultClass, Oop referentType, Oop structureSize, int *failure) {
  *failure = pfNoMemory;
  switch (resultClassOf(kind)) {
    case CResultClass::float32: {
      ObjectHeader *h = allocZeroedBytes(sysOop(floatClassX), 4, fImmutable);
      return h ? oopOf(h) : 0;
    }
    case CResultClass::float64: {
      ObjectHeader *h = allocZeroedBytes(sysOop(doubleClassX), 8, fImmutable);
      return h ? oopOf(h) : 0;
    }
    case CResultClass::address: case CResultClass::refusedAddress: case CResultClass::structure: {
      // The holder's two slots are written below: a class with fewer named
      // slots cannot hold the result. An instance of anything but a class
      // (an Array shaped like one) could be sent nothing.
      if (!isInstantiableClass(resultClass) || namedSlotsOfFormat(classFormat(resultClass)) < 2) {
        *failure = pfBadArgument;
        return 0;
      }
      Oop bytes = 0;
      if (kind == ckStruct) {
        int32_t size = isSmallInteger(structureSize) ? smallIntegerValue(structureSize) : -1;
        if (size < 0) return 0;
        ObjectHeader *b = allocVSObj(sysOop(cDataClassX), (uint32_t)size);
        if (!b) return 0;
        bytes = oopOf(b);
      }
      ObjectHeader *h = allocFSObj(resultClass);
      if (!h) return 0;
      if (bytes) storeSlot(h, 0, bytes, reportedPath, __LINE__);
      storeSlot(h, 1, referentType, reportedPath, __LINE__);
      return oopOf(h);
    }
    default: return nilOop();
  }
}

// The arguments of pdCallC for a threaded call's start.
struct PdCallArguments {
  uint32_t flags;
  Oop function;
  const uint8_t *types;
  uint32_t count, registerCount;
  const Oop *words;
  Oop referentType;
  int32_t extra, structureSize;
};

Oop startPdCall(const void *context, CallCError *error) {
  const PdCallArguments *a = (const PdCallArguments *)context;
  return pdCallC(a->flags, a->function, a->types, a->count, a->registerCount, a->words, a->referentType, a->extra,
                 a->structureSize, error);
}

Oop threadedCall(uint32_t flags, Oop function, const uint8_t *types, uint32_t count, uint32_t registerCount,
                 const Oop *words, Oop referentType, int32_t extra, int32_t structureSize, Oop holder,
                 CallCError *error) {
  PdCallArguments a{flags, function, types, count, registerCount, words, referentType, extra, structureSize};
  return awaitThreadedCall(startPdCall, &a, holder, error);
}

// The non-threaded call: the holder in calloutResult while the function
// runs, the long-computation brackets when asked.
Oop callOut(uint32_t flags, Oop function, const uint8_t *types, uint32_t count, uint32_t registerCount,
            const Oop *words, Oop referentType, int32_t extra, int32_t structureSize, Oop holder, CallCError *error) {
  if (flags & cfThreaded) return threadedCall(flags, function, types, count, registerCount, words, referentType, extra,
                                              structureSize, holder, error);
  calloutIsLongComp = (flags & cfLongComputation) != 0;
  if (calloutIsLongComp && pdStartLongComp) pdStartLongComp(longCallMilliseconds);
  calloutResult = holder;
  Oop answer =
      pdCallC(flags, function, types, count, registerCount, words, referentType, extra, structureSize, error);
  asm volatile("fnclex");
  calloutResult = 0;
  if (calloutIsLongComp && pdFinishLongComp) pdFinishLongComp();
  calloutIsLongComp = 0;
  if (!answer) return failPrimitive(cloneCallCError(error));
  if (anyRequests()) return commitPrimitiveAndHandleRequests(answer);
  return answer;
}

// ---- 337: the direct call ----

Oop primCallC(Oop receiver, Oop function, Oop flags, Oop arguments, Oop types, Oop extra, Oop structureSize,
              Oop resultClass, Oop referentType) {
  if (!isHeapOop(arguments) || classOf(arguments) != sysOop(arrayClassX) || !isHeapOop(types) ||
      classOf(types) != sysOop(byteArrayClassX) || !isSmallInteger(flags) || !isSmallInteger(extra) ||
      !isSmallInteger(structureSize) || byteSize(hdr(types)) != slotCount(hdr(arguments)) + 1)
    return fail(pfBadArgument);
  uint32_t callFlags = (uint32_t)smallIntegerValue(flags) >> 2;
  uint32_t count = slotCount(hdr(arguments));
  // More arguments than one call's area can hold on the C stack.
  if (count > maxCallAreaBytes / 4) return fail(pfUnsupported);
  // The arguments in reverse order, so that word i (from 1) is argument
  // count + 1 - i.
  ObjectHeader *reversed = allocInEdenUnderLimit(sysOop(arrayClassX), 4 * count, flagsPointers);
  if (!reversed) reversed = allocSmallObj(sysOop(arrayClassX), 0, 4 * count, flagsPointers, nilOop());
  if (!reversed) return fail(pfNoMemory);
  for (uint32_t i = 0; i < count; i++)
    storeSlot(reversed, count - 1 - i, slotsOf(hdr(arguments))[i], reportedPath, __LINE__);
  uint32_t kind = bytesOf(hdr(types))[0];
  int failure;
  Oop holder = makeResultHolder(kind, resultClass, referentType, structureSize, &failure);
  if (!holder) return fail(failure);
  // The type bytes are copied: a callback may move the ByteArray.
  uint8_t *typeBytes = (uint8_t *)__builtin_alloca(count + 1);
  memcpy(typeBytes, bytesOf(hdr(types)), count + 1);
  CallCError error{};
  return callOut(callFlags, function, typeBytes, count, 0, slotsOf(reversed) - 1, referentType,
                 smallIntegerValue(extra), smallIntegerValue(structureSize), holder, &error);
}

// ---- 395: the external method ----

// The dispatch slot: an Array of {class, function} pairs; the function of
// the first pair whose class is the receiver's class, else nil. Elements
// that are not pairs are skipped.
Oop dispatchFunction(Oop pairs, Oop cls) {
  Oop nil = nilOop();
  if (!isHeapOop(pairs) || pairs == nil || !hasPointers(hdr(pairs))) return nil;
  for (uint32_t i = 0; i < slotCount(hdr(pairs)); i++) {
    Oop pair = slotsOf(hdr(pairs))[i];
    if (!isHeapOop(pair) || pair == nil || !hasPointers(hdr(pair)) || slotCount(hdr(pair)) < 2) continue;
    if (slotsOf(hdr(pair))[0] == cls) return slotsOf(hdr(pair))[1];
  }
  return nil;
}

Oop primExternalCall(Oop receiver, uint32_t n, uint32_t *returnSlot) {
  if (ExternalMethodInstVarOffset < 0) {
    doReportError("Attempted external call prior to initialization", initializationNote, reportedPath, 266);
    return fail(pfNotInitialized);
  }
  Oop method = runningMethod();
  Oop slots[externalMethodSlots];
  for (uint32_t k = 0; k < externalMethodSlots; k++) {
    slots[k] = methodSlot(method, ExternalMethodInstVarOffset, k);
    if (!slots[k]) return fail(pfBadReceiver);
  }
  Oop nil = nilOop();
  Oop function = slots[0];
  if (function == nil && slots[7] != nil) function = dispatchFunction(slots[7], classOf(receiver));
  if (function == nil) {
    if (linkSelectorX < 0) return fail(pfBadReceiver);
    sendLinkSelector(method, receiver, n, returnSlot);
  }
  Oop flags = slots[1], types = slots[2];
  if (!isSmallInteger(flags) || !isHeapOop(types) || hasPointers(hdr(types)) || byteSize(hdr(types)) != n + 1 ||
      !isSmallInteger(slots[3]) || !isSmallInteger(slots[4]))
    return fail(pfBadReceiver);
  uint32_t kind = bytesOf(hdr(types))[0];
  int failure;
  Oop holder = makeResultHolder(kind, slots[5], slots[6], slots[4], &failure);
  // The method's slots describe the call: a bad one is a bad receiver here.
  if (!holder) return fail(failure == pfBadArgument ? pfBadReceiver : failure);
  uint8_t *typeBytes = (uint8_t *)__builtin_alloca(n + 1);
  memcpy(typeBytes, bytesOf(hdr(types)), n + 1);
  CallCError error{};
  return callOut((uint32_t)smallIntegerValue(flags) >> 2, function, typeBytes, n, 2, (const Oop *)returnSlot,
                 slots[6], smallIntegerValue(slots[3]), smallIntegerValue(slots[4]), holder, &error);
}

// ---- 394 and 375: user functions held by the method ----

// The function slot of a user-primitive method: 1 with the slot's value.
bool userFunctionSlot(Oop method, Oop *function) {
  int offset = UserPrimitiveMethodInstVarOffset;
  if (offset < 0) {
    // The first instance variable that the method's class adds.
    Oop cls = classOf(method);
    Oop super = slotsOf(hdr(cls))[classSuperclassSlot];
    uint32_t inherited = super == nilOop() ? 0 : namedSlotsOfFormat(classFormat(super));
    if (namedSlotsOfFormat(classFormat(cls)) <= inherited) return false;
    offset = (int)inherited;
  }
  *function = methodSlot(method, offset, 0);
  return *function != 0;
}

Oop userAnswer(Oop answer) {
  if (!answer) {
    Oop recorded = currentStack->primErr;
    return failPrimitive(recorded ? recorded : PrimitiveErrorCodes(pfGeneric));
  }
  if (anyRequests()) return commitPrimitiveAndHandleRequests(answer);
  return answer;
}

Oop callWords(uint32_t function, const uint32_t *words, uint32_t count) {
  CallOut out{};
  callCArea(function, words, 4 * count, &out);
  return out.eax;
}

// The checks shared by 394 and 375; answers the function's address or 0
// after failing or re-sending.
uint32_t userFunction(Oop receiver, uint32_t n, uint32_t *returnSlot, Oop *method, Oop *failure) {
  if (n > maxUserPrimArgs) {
    *failure = fail(pfUnsupported);
    return 0;
  }
  *method = runningMethod();
  Oop function;
  if (!userFunctionSlot(*method, &function)) {
    *failure = fail(pfBadReceiver);
    return 0;
  }
  if (function == nilOop()) {
    if (linkSelectorX < 0) {
      *failure = fail(pfBadReceiver);
      return 0;
    }
    sendLinkSelector(*method, receiver, n, returnSlot);
  }
  uint32_t address;
  // 0 is no function (and would read as "failed" to the callers).
  if (!oopToQ32(function, &address) || !address) {
    *failure = fail(pfNotAnAddress);
    return 0;
  }
  return address;
}

Oop primUserFunction(Oop receiver, uint32_t n, uint32_t *returnSlot) {
  Oop method, failure = 0;
  uint32_t function = userFunction(receiver, n, returnSlot, &method, &failure);
  if (!function) return failure;
  uint32_t words[1 + maxUserPrimArgs];
  words[0] = receiver;
  for (uint32_t i = 0; i < n; i++) words[1 + i] = varArg(i, n, returnSlot);
  return userAnswer(callWords(function, words, 1 + n));
}

Oop primUserPrimCall(Oop receiver, uint32_t n, uint32_t *returnSlot) {
  if (UserPrimitiveMethodInstVarOffset < 0) {
    doReportError("Attempted prim call prior to initialization", initializationNote, reportedPath, 791);
    return fail(pfNotInitialized);
  }
  Oop method, failure = 0;
  uint32_t function = userFunction(receiver, n, returnSlot, &method, &failure);
  if (!function) return failure;
  Oop args[maxUserPrimArgs];
  for (uint32_t i = 0; i < n; i++) args[i] = varArg(i, n, returnSlot);
  uint32_t words[4] = {method, receiver, n, (uint32_t)(uintptr_t)args};
  return userAnswer(callWords(function, words, 4));
}

// ---- 334, 336: the image's set-up ----

Oop primSetLinkSelector(Oop receiver, Oop selector, Oop, Oop offset) {
  if (!isSmallInteger(offset) || smallIntegerValue(offset) < 0) return fail(pfBadArgument);
  if (linkSelectorX < 0) {
    int slot = allocSysOopSlot();
    if (slot < 0) return fail(pfNoMemory);
    linkSelectorX = slot;
  }
  registerSysOop(selector, linkSelectorX);
  ExternalMethodInstVarOffset = smallIntegerValue(offset);
  return receiver;
}

Oop primSetCTypeClasses(Oop receiver, Oop classes) {
  if (!isHeapOop(classes) || !hasPointers(hdr(classes)) || !isKindOf(classes, sysOop(arrayClassX)) ||
      slotCount(hdr(classes)) < 6)
    return fail(pfBadArgument);
  int *slots[6] = {&CCompositeClassX, &CCompositePointerClassX, &CPointerClassX, &CProcedurePointerClassX,
                   &CCallbackClassX, &CDatumClassX};
  for (int *slot : slots)
    if (*slot < 0 && (*slot = allocSysOopSlot()) < 0) return fail(pfNoMemory);
  // The Array is read only after every slot exists: allocation moves nothing.
  for (int i = 0; i < 6; i++) registerSysOop(slotsOf(hdr(classes))[i], *slots[i]);
  return receiver;
}

}  // namespace

extern "C" {

int isCPointerFamily(Oop o) {
  if (!isHeapOop(o) || !hasPointers(hdr(o))) return 0;
  return kindOfSlotClass(o, CPointerClassX) || kindOfSlotClass(o, CCompositePointerClassX) ||
         kindOfSlotClass(o, CProcedurePointerClassX) || kindOfSlotClass(o, CCallbackClassX);
}

int isCDatum(Oop o) { return isHeapOop(o) && hasPointers(hdr(o)) && kindOfSlotClass(o, CDatumClassX); }

int isCComposite(Oop o) { return isHeapOop(o) && hasPointers(hdr(o)) && kindOfSlotClass(o, CCompositeClassX); }

// A threaded call: the process waits on its thread's Semaphore while the
// worker runs the function; the service of request 4 stores the result into
// the waiting primitive and signals it, so the primitive answers it. When
// the process is resumed at the restart point before that (the primitive is
// already committed), it waits again.
Oop awaitThreadedCall(ThreadedCallStart start, const void *context, Oop holder, CallCError *error) {
  Oop semaphore;
  Oop value = holder;
  // Only a process can wait for the worker (a memory without a running
  // process, as a test world, has none).
  if (activeProcess() == nilOop()) {
    error->code = ceUnsupported;
    return failPrimitive(cloneCallCError(error));
  }
  if (!currentStack->receiver) {
    semaphore = NBAPISemaphoreForCurrentProcess();
    if (isSmallInteger(semaphore))
      return failPrimitive(cloneErrorWithOop(PrimitiveErrorCodes(pfThreadedCall), semaphore));
    value = stackWord(currentStack->savedSp + 4);
  } else {
    semaphore = start(context, error);
    if (!semaphore) return failPrimitive(cloneCallCError(error));
  }
  waitOnCalloutSemaphore(semaphore, value);
  // A signal was already counted: the result is in the value slot.
  commitPrimitive(value);
  return stackWord(currentStack->savedSp + 4);
}


Oop callResultHolder(uint32_t kind, Oop resultClass, Oop referentType, Oop structureSize, int *failure) {
  return makeResultHolder(kind, resultClass, referentType, structureSize, failure);
}

Oop callingMethod(void) { return runningMethod(); }

// A fault inside a C function called on the engine thread fails the call:
// the error goes into the call's record and the call is abandoned.
void maybeCallCFatalError(int signal, uint32_t value) {
  if (!pdOnEngineThread()) {
    NBAPIAbandonThreadedCall(signal, value);
    return;
  }
  if (!calloutResult) return;
  calloutResult = 0;
  pdAbandonCallC(ceFault, (uint32_t)signal, value);
}

void initCPrimitives(void) {
  // The registry slots of the link selector and the C type classes belong
  // to the memory being started: a slot number kept from an earlier memory
  // (tests load several) would name another object there, and registering
  // into it would overwrite that object's slot.
  linkSelectorX = -1;
  for (int *x : {&CCompositeClassX, &CCompositePointerClassX, &CPointerClassX, &CProcedurePointerClassX,
                 &CCallbackClassX, &CDatumClassX})
    *x = -1;
  ExternalMethodInstVarOffset = -1;
  static RegisteredNamedObject records[] = {
      namedObject("catchExternalCallErrors", rnFlagVariable, &catchExternalCallErrors, regBoolean),
      namedObject("ExternalMethodInstVarOffset", rnIntVariable, &ExternalMethodInstVarOffset, regOopIntVar),
      namedObject("UserPrimitiveMethodInstVarOffset", rnIntVariable, &UserPrimitiveMethodInstVarOffset,
                  regOopIntVar),
  };
  for (RegisteredNamedObject &r : records) addRegisteredNamedObject(&r);
  initCSupportPrimitives();
  addCPrimitive(334, (void *)primSetLinkSelector, 3);
  addCPrimitive(336, (void *)primSetCTypeClasses, 1);
  addCPrimitive(337, (void *)primCallC, 8);
  addVarArgCPrimitive(375, (void *)primUserPrimCall);
  addVarArgCPrimitive(394, (void *)primUserFunction);
  addVarArgCPrimitive(395, (void *)primExternalCall);
}

}  // extern "C"

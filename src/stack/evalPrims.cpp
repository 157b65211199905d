// Sends from C and the evaluation primitives (block evaluation, perform,
// running a method on a receiver).
//
// An evaluation primitive turns its own activation into the send it stands
// for: it removes the activation (an uncommitted call just forgets its
// receiver word; a committed one pops its frame), so that the return
// address into the primitive's sender is on top, lays the new send out in
// its place and leaves C through the glue. The evaluated method then
// returns straight to the primitive's sender.
//
// Invariants:
// - a primitive fails only before it removes its activation; from then on
//   the only stop is handleStackOverflow, which moves frames and returns;
// - nothing allocates between reading an argument Array's elements and
//   pushing them (allocation never collects, so they stay valid anyway).
#include "stack/evalPrims.h"

#include "ext/exPrimUtil.h"
#include "mman/mmRegistry.h"
#include "stack/dnu.h"
#include "stack/frameHooks.h"
#include "stack/glue.h"
#include "stack/lookup.h"
#include "stack/rtSupport.h"
#include "stack/send.h"
#include "stack/stackFrame.h"
#include "stack/vmRequests.h"
#include "tran/methodHeader.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

namespace {

StackPage *page() { return currentStack; }
uint32_t &topWord() { return stackWord(currentStack->savedSp); }

void pushWord(uint32_t value) {
  currentStack->savedSp -= 4;
  topWord() = value;
}

Oop failWithDetail(int kind, uint32_t detail) {
  return failPrimitive(cloneErrorWith(PrimitiveErrorCodes(kind), detail));
}

bool isArray(Oop o) { return isHeapOop(o) && hdr(o)->classWord == sysOop(arrayClassX); }
uint32_t arraySize(Oop array) { return slotCount(hdr(array)); }
const Oop *arrayElements(Oop array) { return slotsOf(hdr(array)); }

void removePrimitiveActivation() {
  StackPage *p = page();
  if (p->receiver) {
    p->receiver = 0;
    return;
  }
  p->savedSp = p->savedFp + 4;
  p->savedFp = stackWord(p->savedFp);
}

// Drops the words that the primitive's sender pushed beneath the return
// address (the receiver and arguments 1 to n-2 of a primitive of n > 2).
void dropPushedWords(uint32_t primArgCount) {
  if (primArgCount <= 2) return;
  uint32_t r = topWord();
  currentStack->savedSp += 4 * (primArgCount - 1);
  topWord() = r;
}

// Room for the target's frame and the words of the send below the limit.
void ensureRoom(uint32_t nm, uint32_t numArgs) {
  uint32_t fs = nmFrameSize(nmAt(nm));
  uint32_t bytes = (fs > 12 ? 4 * fs : 48) + 4 * (numArgs + 4);
  if (page()->savedSp - bytes < page()->limit) handleStackOverflowBeforeSend();
}

// The send layout: receiver and arguments 1 to n-2 beneath the return
// address, the entry, the register arguments, the receiver on top.
void laySend(Oop receiver, const Oop *args, uint32_t n, uint32_t entry) {
  if (n > 2) {
    uint32_t r = topWord();
    topWord() = receiver;
    for (uint32_t k = 0; k + 2 < n; k++) pushWord(args[k]);
    pushWord(r);
  }
  pushWord(entry);
  pushWord(n >= 2 ? args[n - 1] : 0);
  pushWord(n >= 2 ? args[n - 2] : n == 1 ? args[0] : 0);
  pushWord(receiver);
}

// Enters an n-method with the receiver and up to two register arguments,
// pushing only what the glue pops.
[[noreturn]] void enterWithRegisters(uint32_t entry, Oop receiver, uint32_t registerArgs, Oop esi, Oop edi) {
  pushWord(entry);
  if (registerArgs >= 2) pushWord(edi);
  if (registerArgs >= 1) pushWord(esi);
  pushWord(receiver);
  if (registerArgs == 0) backToNcodePop0();
  if (registerArgs == 1) backToNcodePop1();
  backToNcodePop2();
}

// The n-method for a block of n arguments, or 0 after failing.
uint32_t blockMethodFor(Oop closure, uint32_t n, uint32_t primArgs, Oop &failure) {
  failure = 0;
  if (!isHeapOop(closure) || !hasPointers(hdr(closure)) || slotCount(hdr(closure)) < 1) {
    failure = fail(pfBadReceiver);
    return 0;
  }
  Oop block = slotsOf(hdr(closure))[0];
  uint32_t nm = blockVToNMethod(block, n);
  if (!nm) {
    Oop result = blockNMethodForValue(block, n, &nm);
    if (result) {
      failure = failPrimitive(result);
      return 0;
    }
  }
  if (nmNumArgs(nmAt(nm)) != n) {
    failure = fail(pfWrongArgCount);
    return 0;
  }
  return nm;
}

Oop evaluateBlock(Oop closure, uint32_t n, Oop a1, Oop a2, Oop a3) {
  Oop failure;
  uint32_t nm = blockMethodFor(closure, n, n, failure);
  if (!nm) return failure;
  removePrimitiveActivation();
  uint32_t entry = nm + nMethodBlockGlueEntry;
  switch (n) {
    case 0: enterWithRegisters(entry, closure, 0, 0, 0);
    case 1: enterWithRegisters(entry, closure, 1, a1, 0);
    case 2: enterWithRegisters(entry, closure, 2, a1, a2);
    default: enterWithRegisters(entry, closure, 2, a2, a3);  // closure and a1 stay pushed
  }
}

Oop primValue0(Oop closure) { return evaluateBlock(closure, 0, 0, 0, 0); }
Oop primValue1(Oop closure, Oop a1) { return evaluateBlock(closure, 1, a1, 0, 0); }
Oop primValue2(Oop closure, Oop a1, Oop a2) { return evaluateBlock(closure, 2, a1, a2, 0); }
Oop primValue3(Oop closure, Oop a1, Oop a2, Oop a3) { return evaluateBlock(closure, 3, a1, a2, a3); }

Oop primValueWithArguments(Oop closure, Oop array) {
  if (!isArray(array)) return fail(pfBadArgument);
  uint32_t n = arraySize(array);
  Oop failure;
  uint32_t nm = blockMethodFor(closure, n, 1, failure);
  if (!nm) return failure;
  removePrimitiveActivation();
  ensureRoom(nm, n);
  laySend(closure, arrayElements(array), n, nm + nMethodBlockGlueEntry);
  backToNcodePopping();
}

// A target that understands neither the selector nor doesNotUnderstand:
// (a class rooted at nil without one) fails the perform while it still
// can, rather than ending the engine with the fatal report of delivery.
bool cannotDeliverNotUnderstood(Oop target) {
  return lookupForSend(lookupClassOf(target), sysOop(dnuSelectorX)) == lookupNotUnderstood;
}

// Perform with 0, 1 or 2 arguments (primitives 511-513 have 1-3).
Oop performFixed(Oop receiver, Oop selector, uint32_t n, const Oop *args) {
  uint32_t primArgs = n + 1;
  uint32_t nm = lookupForSend(lookupClassOf(receiver), selector);
  if (nm == lookupNotUnderstood) {
    if (cannotDeliverNotUnderstood(receiver)) return failWithDetail(pfTranslation, lookupNotUnderstood);
    removePrimitiveActivation();
    dropPushedWords(primArgs);
    doesNotUnderstandWA(n, receiver, selector, 0, args);
  }
  if (nmNumArgs(nmAt(nm)) != n) return fail(pfWrongArgCount);
  removePrimitiveActivation();
  dropPushedWords(primArgs);
  enterWithRegisters(nm + nMethodGlueEntry, receiver, n, n >= 1 ? args[0] : 0, n >= 2 ? args[1] : 0);
}

Oop primPerform0(Oop receiver, Oop selector) { return performFixed(receiver, selector, 0, nullptr); }
Oop primPerform1(Oop receiver, Oop selector, Oop a1) { return performFixed(receiver, selector, 1, &a1); }
Oop primPerform2(Oop receiver, Oop selector, Oop a1, Oop a2) {
  Oop args[2] = {a1, a2};
  return performFixed(receiver, selector, 2, args);
}

// A perform that performs itself must not starve the engine's requests.
// Serving them may move the target, the selector and the Array (a
// scavenge) or switch processes, so the primitive is committed with a
// restart and runs again from its frame, whose words the collectors keep
// up to date, rather than going on with the values it was called with.
void serveRequestsBeforeRecursion(uint32_t nm, Oop target) {
  StackPage *p = page();
  if (!nmHasPrimitive(nmAt(nm)) || !p->receiver || !anyRequests()) return;
  if (frameTranslatorHooks.nmethFromPrimReturn(p->failAddr) != nm) return;
  commitPrimitiveWithRestart(target);
  handleRequests();
  backToNcode();
}

Oop primPerformWithArguments(Oop receiver, Oop selector, Oop array) {
  return performWithArguments(receiver, 0, selector, array, 2);
}
Oop primPerformWithArgumentsInSuperclass(Oop receiver, Oop selector, Oop array, Oop cls) {
  return performWithArguments(receiver, cls, selector, array, 3);
}
Oop primObjectPerform(Oop, Oop target, Oop selector, Oop array) {
  return performWithArguments(target, 0, selector, array, 3);
}
Oop primObjectPerformInSuperclass(Oop, Oop target, Oop selector, Oop array, Oop cls) {
  return performWithArguments(target, cls, selector, array, 4);
}

// Whether the method's class is the target's class or one of its superclasses.
// The walk is bounded: the image may make the target's chain circular.
bool targetUnderstandsMethodClass(Oop target, Oop methodClass) { return isKindOf(target, methodClass); }

Oop primRunMethod(Oop method, Oop target, Oop array) {
  if (!isArray(array)) return fail(pfBadArgument);
  uint32_t n = arraySize(array);
  uint32_t nm = vToNMethod(method, 0);
  if (!nm) {
    int declared = bytecodeArgCount(method);
    if (declared < 0) return failWithDetail(pfTranslation, lookupInvalidMethod);
    if ((uint32_t)declared != n) return fail(pfWrongArgCount);
    nm = mustAddNMethod(method);
    if (nm <= maxLookupCode) return failWithDetail(pfTranslation, nm);
  }
  if (nmNumArgs(nmAt(nm)) != n) return fail(pfWrongArgCount);
  Oop methodClass = slotCount(hdr(method)) > 1 ? slotsOf(hdr(method))[1] : 0;
  if (!targetUnderstandsMethodClass(target, methodClass)) return fail(pfWrongClass);
  removePrimitiveActivation();
  ensureRoom(nm, n);
  laySend(target, arrayElements(array), n, nm + nMethodGlueEntry);
  backToNcodePopping();
}

}  // namespace

extern "C" {

Oop blockNMethodForValue(Oop block, uint32_t numArgs, uint32_t *out) {
  // The image may put anything in a closure's first slot.
  if (!isHeapOop(block) || !hasPointers(hdr(block)) || slotCount(hdr(block)) < 2)
    return PrimitiveErrorCodes(pfBadReceiver);
  int header = bytecodeHeaderByte(block);
  if (header < 0 || !(header & mhBlock)) return PrimitiveErrorCodes(pfBadReceiver);
  if ((uint32_t)bytecodeArgCount(block) != numArgs) return PrimitiveErrorCodes(pfWrongArgCount);
  uint32_t nm = mustAddNMethod(block);
  if (nm == lookupInvalidMethod) return PrimitiveErrorCodes(pfBadReceiver);
  if (nm <= maxLookupCode) return cloneErrorWith(PrimitiveErrorCodes(pfTranslation), nm);
  *out = nm;
  return 0;
}

Oop performWithArguments(Oop target, Oop lookupClass, Oop selector, Oop array, uint32_t primArgCount) {
  if (!isArray(array)) return fail(pfBadArgument);
  Oop targetClass = classOf(target);
  if (lookupClass && !inheritsFrom1(targetClass, lookupClass)) return fail(pfBadArgument);
  uint32_t n = arraySize(array);
  uint32_t nm = lookupNotUnderstood;
  if (!lookupClass) nm = lookupForSend(lookupClassOf(target), selector);
  else if (Oop superclass = slotsOf(hdr(lookupClass))[classSuperclassSlot]; superclass != nilOop())
    nm = lookupForSend(superclass, selector);
  if (nm == lookupNotUnderstood) {
    if (cannotDeliverNotUnderstood(target)) return failWithDetail(pfTranslation, lookupNotUnderstood);
    removePrimitiveActivation();
    dropPushedWords(primArgCount);
    doesNotUnderstandWA(n, target, selector, lookupClass, arrayElements(array));
  }
  if (nmNumArgs(nmAt(nm)) != n) return fail(pfWrongArgCount);
  serveRequestsBeforeRecursion(nm, target);
  removePrimitiveActivation();
  ensureRoom(nm, n);
  dropPushedWords(primArgCount);
  laySend(target, arrayElements(array), n, nm + nMethodGlueEntry);
  backToNcodePopping();
}

int buildSendWithArgs(Oop receiver, Oop selector, const Oop *args, uint32_t count) {
  uint32_t nm = lookupForSend(lookupClassOf(receiver), selector);
  if (nm <= maxLookupCode || nmNumArgs(nmAt(nm)) != count) return 0;
  ensureRoom(nm, count);
  laySend(receiver, args, count, nm + nMethodGlueEntry);
  return 1;
}

Oop buildActivationOfSendWithArgs(Oop receiver, Oop selector, const Oop *args, uint32_t count) {
  uint32_t nm = lookupForSend(lookupClassOf(receiver), selector);
  if (nm <= maxLookupCode || nmNumArgs(nmAt(nm)) != count) return 0;
  ensureRoom(nm, count);
  if (count > 2) {
    uint32_t r = topWord();
    topWord() = receiver;
    for (uint32_t k = 0; k + 2 < count; k++) pushWord(args[k]);
    pushWord(r);
  }
  StackPage *p = page();
  pushWord(p->savedFp);
  uint32_t fp = p->savedSp;
  pushWord(0);  // the context word, set by frameMakeHybrid
  pushWord(nm);
  pushWord(receiver);
  for (uint32_t k = count > 2 ? count - 2 : 0; k < count; k++) pushWord(args[k]);
  for (uint32_t t = nmNumTemps(nmAt(nm)); t > 0; t--) pushWord(nilOop());
  pushWord(frameTranslatorHooks.nPCofFirstNonPrimitiveVPC(nm));
  p->savedFp = fp;
  return frameMakeHybrid(fp, 0);
}

void initEvaluationPrimitives(void) {
  addCPrimitive(500, primValueWithArguments, 1);
  addCPrimitive(501, primValue0, 0);
  addCPrimitive(502, primValue1, 1);
  addCPrimitive(503, primValue2, 2);
  addCPrimitive(504, primValue3, 3);
  addCPrimitive(510, primPerformWithArguments, 2);
  addCPrimitive(511, primPerform0, 1);
  addCPrimitive(512, primPerform1, 2);
  addCPrimitive(513, primPerform2, 3);
  addCPrimitive(515, primPerformWithArgumentsInSuperclass, 3);
  addCPrimitive(184, primObjectPerform, 3);
  addCPrimitive(185, primObjectPerformInSuperclass, 4);
  addCPrimitive(523, primRunMethod, 2);
}

}  // extern "C"

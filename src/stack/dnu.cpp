// doesNotUnderstand and the sends of cannotReturn: and cannot-resume.
//
// A failed send left its arguments as the send convention has them: the
// last two in ESI and EDI (the only one in ESI), and with n > 2 arguments
// 1 to n-2 pushed above the receiver's word, under the return address R.
// The C halves collect them, drop the pushed words so that R is on top as
// after a normal return, and enter the doesNotUnderstand: method with a
// Message (or, for a method of two arguments, the selector and the Array).
#include "stack/dnu.h"

#include "ext/exError.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "stack/glue.h"
#include "stack/lookup.h"
#include "stack/rtSupport.h"
#include "stack/send.h"
#include "stack/sendHooks.h"
#include "stack/stackFrame.h"

Oop dnuSelector;
uint32_t dnuNumArgs;
Oop dnuLookupClass;

namespace {

const char dnuFile[] = "src/stack/dnu.c";
constexpr uint32_t maxSendArgs = 256;
constexpr uint32_t messageSelectorSlot = 0;
constexpr uint32_t messageArgumentsSlot = 1;
constexpr uint32_t messageLookupClassSlot = 2;

void pushWord(uint32_t value) {
  currentStack->savedSp -= 4;
  stackWord(currentStack->savedSp) = value;
}

ObjectHeader *allocPointers(Oop cls, uint32_t bytes, Oop fill) {
  if (ObjectHeader *h = allocInEdenUnderLimit(cls, bytes, flagsPointers)) {
    fillWords(bodyOf(h), bytes / 4, fill);
    return h;
  }
  if (ObjectHeader *h = allocInNewSpace(cls, 0, bytes, flagsPointers, fill)) return h;
  return allocInOldSpace(cls, 0, bytes, flagsPointers, fill, 1);
}

// Drops the receiver's word and arguments 1 to n-2 from under R.
void dropPushedWords(uint32_t numArgs) {
  if (numArgs <= 2) return;
  StackPage *page = currentStack;
  uint32_t r = stackWord(page->savedSp);
  page->savedSp += 4 * (numArgs - 1);
  stackWord(page->savedSp) = r;
}

// Collects the arguments of a failed send of n > 2 arguments from the
// stack and the registers, then drops the pushed words.
[[noreturn]] void deliverFromStack(Oop receiver, Oop esi, Oop edi) {
  uint32_t n = dnuNumArgs;
  Oop args[maxSendArgs];
  uint32_t sp = currentStack->savedSp;
  for (uint32_t k = 1; k + 2 <= n; k++) args[k - 1] = stackWord(sp + 4 * (n - 1 - k));
  args[n - 2] = esi;
  args[n - 1] = edi;
  dropPushedWords(n);
  doesNotUnderstandWA(n, receiver, dnuSelector, dnuLookupClass, args);
}

uint32_t dnuMethodFor(Oop receiver, int line);
[[noreturn]] void enterDoesNotUnderstand(uint32_t nm, uint32_t numArgs, Oop receiver, Oop selector, Oop lookupClass,
                                         const Oop *args, int arrayLine, int messageLine, int fatalLine);

uint32_t dnuMethodFor(Oop receiver, int line) {
  uint32_t nm = lookupForSend(lookupClassOf(receiver), sysOop(dnuSelectorX));
  if (nm == lookupNotUnderstood)
    reportFatal("No method found for doesNotUnderstand:", esFatal | esCauseUser, dnuFile, line);
  return nm;
}

// The n-method of a send from C to a context; not understood delivers
// doesNotUnderstand: with the arguments instead (and does not return).
uint32_t contextSendMethod(Oop context, Oop selector, uint32_t numArgs, const Oop *args) {
  return methodForSend(context, selector, numArgs, args);
}

}  // namespace

extern "C" {

uint32_t doesNotUnderstand(uint32_t numArgs, Oop selector, Oop lookupClass) {
  dnuSelector = selector;
  dnuNumArgs = numArgs;
  dnuLookupClass = lookupClass;
  uint32_t routine = glueAddress(dnuPChAddr[numArgs < 4 ? numArgs : 4]);
  pushWord(routine);
  return routine;
}

void Cdnu0(Oop receiver) { doesNotUnderstandWA(0, receiver, dnuSelector, dnuLookupClass, nullptr); }

void Cdnu1(Oop receiver, Oop esi) { doesNotUnderstandWA(1, receiver, dnuSelector, dnuLookupClass, &esi); }

void Cdnu2(Oop receiver, Oop esi, Oop edi) {
  Oop args[2] = {esi, edi};
  doesNotUnderstandWA(2, receiver, dnuSelector, dnuLookupClass, args);
}

void Cdnu3(Oop receiver, Oop esi, Oop edi) { deliverFromStack(receiver, esi, edi); }

void CdnuMany(Oop receiver, Oop esi, Oop edi) { deliverFromStack(receiver, esi, edi); }

void doesNotUnderstandWA(uint32_t numArgs, Oop receiver, Oop selector, Oop lookupClass, const Oop *args) {
  enterDoesNotUnderstand(dnuMethodFor(receiver, 56), numArgs, receiver, selector, lookupClass, args, 64, 72, 87);
}

void deliverMNUFromPIC(Oop receiver, Oop esi, Oop edi, Oop selector, uint32_t numArgs, uint32_t dnuNMethod) {
  Oop args[maxSendArgs];
  if (numArgs == 1) args[0] = esi;
  if (numArgs >= 2) {
    uint32_t sp = currentStack->savedSp;
    for (uint32_t k = 1; k + 2 <= numArgs; k++) args[k - 1] = stackWord(sp + 4 * (numArgs - 1 - k));
    args[numArgs - 2] = esi;
    args[numArgs - 1] = edi;
    dropPushedWords(numArgs);
  }
  uint32_t nm = dnuNMethod ? dnuNMethod : dnuMethodFor(receiver, 180);
  enterDoesNotUnderstand(nm, numArgs, receiver, selector, 0, args, 145, 191, 203);
}

}  // extern "C"

namespace {

void enterDoesNotUnderstand(uint32_t nm, uint32_t numArgs, Oop receiver, Oop selector, Oop lookupClass,
                            const Oop *args, int arrayLine, int messageLine, int fatalLine) {
  ObjectHeader *array = allocPointers(sysOop(arrayClassX), 4 * numArgs, noFill);
  if (!array) reportAllocFailure("doesNotUnderstand arguments", dnuFile, arrayLine);
  for (uint32_t i = 0; i < numArgs; i++) storeSlot(array, i, args[i], dnuFile, arrayLine);
  pushWord(nm + nMethodGlueEntry);
  uint32_t methodArgs = nmNumArgs(nmAt(nm));
  if (methodArgs == 1) {
    // Slots beyond the three the engine writes are nil, not garbage.
    Oop messageClass = sysOop(messageClassX);
    uint32_t named = namedSlotsOfFormat(classFormat(messageClass));
    ObjectHeader *message = allocPointers(messageClass, 4 * named, nilOop());
    if (!message) reportAllocFailure("doesNotUnderstand message", dnuFile, messageLine);
    if (named > messageSelectorSlot) storeSlot(message, messageSelectorSlot, selector, dnuFile, messageLine);
    if (named > messageArgumentsSlot) storeSlot(message, messageArgumentsSlot, oopOf(array), dnuFile, messageLine);
    if (named == 3)
      storeSlot(message, messageLookupClassSlot, lookupClass ? lookupClass : nilOop(), dnuFile, messageLine);
    pushWord(oopOf(message));
    pushWord(receiver);
    backToNcodePop1();
  }
  if (methodArgs == 2) {
    pushWord(oopOf(array));
    pushWord(selector);
    pushWord(receiver);
    backToNcodePop2();
  }
  reportFatal("Three-argument doesNotUnderstand: dispatch not implemented", esFatal | esCauseVMBug, dnuFile, fatalLine);
}

}  // namespace

extern "C" {

// A block's home context is gone: the context that tried the return gets
// cannotReturn: with the value.
void CcantReturn(Oop value) {
  Oop context = contextOnTop;
  uint32_t nm = contextSendMethod(context, sysOop(cannotReturnSelectorX), 1, &value);
  pushWord(nm + nMethodGlueEntry);
  pushWord(value);
  pushWord(context);
  backToNcodePop1();
}

// The newest frame cannot continue: its context gets the cannot-resume
// selector, and a return into the frame comes back here.
void CrtCannotResume(void) {
  StackPage *page = currentStack;
  uint32_t fp = page->savedFp;
  Oop context = frameHasContext(fp) ? frameContext(fp) : frameMakeHybrid(fp, 0);
  stackWord(page->savedSp) = nmAddress(frameNMethod(fp)) + nMethodCannotResumeEntry;
  uint32_t nm = contextSendMethod(context, sysOop(cannotResumeSelectorX), 0, nullptr);
  pushWord(nm + nMethodGlueEntry);
  pushWord(context);
  backToNcodePop0();
}

}  // extern "C"

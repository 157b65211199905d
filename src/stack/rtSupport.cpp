// Run-time support routines, the C halves of the glue's run-time entries.
//
// Each routine runs on the C stack and sees the Smalltalk stack only through
// currentStack: the glue's call left its return address on top (savedSp),
// with any values the translated code pushed for the routine above it. A
// routine either returns (the glue then returns into the word on top, which
// it may have changed) or leaves through a re-entry routine of the glue.
//
// Invariants:
// - a routine that takes pushed values moves the return address up over
//   them, so they are gone when translated code continues;
// - nothing here allocates between reading a pushed value and storing it:
//   allocation never collects, so values read from the page stay valid;
// - every store into a new object that may lie in old space runs the store
//   check (storeSlot).
#include "stack/rtSupport.h"

#include <algorithm>
#include <cstdio>

#include "ext/exError.h"
#include "mman/mmAccess.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "mman/mmBecome.h"
#include "stack/dbPrint.h"
#include "stack/frameHooks.h"
#include "stack/glue.h"
#include "stack/lookup.h"
#include "stack/send.h"
#include "stack/stackDepth.h"
#include "stack/stackFrame.h"
#include "stack/vmRequests.h"
#include "tran/primCall.h"

static const char reportedPath[] = "src/stack/nsupport";

StackPage *lastOverflowPage;
uint32_t overflowRepeatCount;
void *(*translatedPrimFallback)(const PrimEntry *entry);

// A caller frame at or above this page offset stops the walk of repeated
// overflows: moving frames from high on the page gains little room.
constexpr uint32_t overflowWalkStopOffset = 2592;
// Flags word of a block closure made by bumping eden: pointers, 12 bytes.
constexpr uint32_t closureBodyBytes = 12;

namespace {

void pushWord(StackPage *page, uint32_t value) {
  page->savedSp -= 4;
  stackWord(page->savedSp) = value;
}

uint32_t popWord(StackPage *page) {
  uint32_t value = stackWord(page->savedSp);
  page->savedSp += 4;
  return value;
}

// The n values that translated code pushed for the routine, oldest first.
Oop pushedValue(uint32_t n, uint32_t i) { return stackWord(currentStack->savedSp + 4 * (n - i)); }

// Drops the n pushed values from under the glue's return address.
void dropPushedValues(uint32_t n) {
  if (n == 0) return;
  StackPage *page = currentStack;
  stackWord(page->savedSp + 4 * n) = stackWord(page->savedSp);
  page->savedSp += 4 * n;
}

// A pointer object: eden below its limit, then new space, then old space.
ObjectHeader *allocPointers(Oop cls, uint32_t bytes, Oop fill) {
  if (ObjectHeader *h = allocInEdenUnderLimit(cls, bytes, flagsPointers)) {
    fillWords(bodyOf(h), bytes / 4, fill);
    return h;
  }
  if (ObjectHeader *h = allocInNewSpace(cls, 0, bytes, flagsPointers, fill)) return h;
  return allocInOldSpace(cls, 0, bytes, flagsPointers, fill, 1);
}

// An Array of the n pushed values, in push order.
Oop arrayOfPushed(uint32_t n, const char *purpose, int line) {
  ObjectHeader *a = allocPointers(sysOop(arrayClassX), 4 * n, noFill);
  if (!a) reportAllocFailure(purpose, reportedPath, line);
  for (uint32_t i = 0; i < n; i++) storeSlot(a, i, pushedValue(n, i), reportedPath, line);
  return oopOf(a);
}

Oop makeClosure(Oop block, Oop outer, Oop copied, const char *purpose, int line) {
  Oop cls = sysOop(blockClassX);
  ObjectHeader *h = allocInEdenUnderLimit(cls, closureBodyBytes, flagsPointers);
  if (!h) h = allocInNewSpace(cls, 3, closureBodyBytes, flagsPointers, noFill);
  if (!h) h = allocInOldSpace(cls, 3, closureBodyBytes, flagsPointers, noFill, 1);
  if (!h) reportAllocFailure(purpose, reportedPath, line);
  storeSlot(h, 0, block, reportedPath, line);
  storeSlot(h, 1, outer, reportedPath, line);
  storeSlot(h, 2, copied, reportedPath, line);
  return oopOf(h);
}

Oop newestContext() {
  uint32_t fp = currentStack->savedFp;
  return frameHasContext(fp) ? frameContext(fp) : frameMakeHybrid(fp, 0);
}

// Moves a frame and all newer ones to a fresh page; a page's bottom frame
// cannot be moved, so one that alone fills its page is a real overflow.
void relocateForOverflow(uint32_t fp) {
  if (isBottomFrame(fp)) reportFatal("Stack overflow", esFatal | esCauseLimit, reportedPath, __LINE__);
  relocateDownTo(fp, 0, 0);
}

// The trapped stack check of a prologue: room for the frame, then the
// temporaries, then the requests. Answers whether frames moved to a new page.
bool abortSendCommon(StackPage *&page) {
  page = currentStack;
  NMethod *nm = frameNMethod(page->savedFp);
  uint32_t excess = nmFrameSize(nm) > 12 ? 4 * (nmFrameSize(nm) - 12) : 0;
  bool moved = page->savedSp - excess < page->limit;
  if (moved) {
    handleStackOverflow();
    page = currentStack;
  }
  if (uint32_t t = nmNumTemps(nm)) {
    uint32_t continuation = popWord(page);
    for (; t > 0; t--) pushWord(page, nilOop());
    pushWord(page, continuation);
  }
  return moved;
}

// Set when frames moved to a new page outside a prologue: the next trapped
// prologue tests the recursion limit as if its own check had moved them.
bool depthCheckPending;

bool takeDepthCheck() {
  bool pending = depthCheckPending;
  depthCheckPending = false;
  return pending;
}

void serveTrappedCheck(StackPage *page) {
  stackLimit = page->limit;
  __atomic_thread_fence(__ATOMIC_SEQ_CST);  // as in loadStackLimit
  if (anyRequests()) handleRequests();
}

// Sends a message from a run-time routine: the method runs on the current
// page and returns to the address that was on top when the routine was
// called. Arguments travel in ESI and EDI (at most two).
[[noreturn]] void sendFromC(Oop receiver, Oop selector, uint32_t numArgs, Oop arg1, Oop arg2) {
  Oop args[2] = {arg1, arg2};
  uint32_t nm = methodForSend(receiver, selector, numArgs, args);
  StackPage *page = currentStack;
  pushWord(page, nm + nMethodGlueEntry);
  if (numArgs >= 2) pushWord(page, arg2);
  if (numArgs >= 1) pushWord(page, arg1);
  pushWord(page, receiver);
  if (numArgs == 0) backToNcodePop0();
  if (numArgs == 1) backToNcodePop1();
  backToNcodePop2();
}

[[noreturn]] void sendMustBeBoolean(Oop value, uint32_t distance) {
  Oop selector = sysOop(mustBeBooleanSelectorX);
  uint32_t nm = methodForSend(value, selector, 0, nullptr);
  StackPage *page = currentStack;
  // The send returns to the conditional test, which tests its answer again.
  stackWord(page->savedSp) -= distance;
  pushWord(page, nm + nMethodGlueEntry);
  pushWord(page, value);
  backToNcodePop0();
}

// A prologue whose frame went to a new page: when the process is now deeper
// than the recursion limit, the image's handler is sent #selector: depth
// from here, in that process; its answer (if any) is dropped by the
// prologue, which goes on.
void reportRecursionBeyondLimit() {
  uint32_t depth = depthBeyondLimit();
  if (!depth) return;
  Oop selector;
  Oop handler = takeRecursionReport(&selector);
  if (selector == nilOop()) return;
  sendFromC(handler, selector, 1, smallIntegerOop((int32_t)std::min(depth, (uint32_t)smallIntegerMax)), 0);
}

// Calls a primitive function with the receiver and up to 15 argument words.
// The i386 C convention lets the caller pass more words than the callee
// takes (the caller pops them), so one call form serves every count.
using WordFunction = Oop (*)(Oop, Oop, Oop, Oop, Oop, Oop, Oop, Oop, Oop, Oop, Oop, Oop, Oop, Oop, Oop, Oop);
constexpr uint32_t maxCarefulArgs = 15;

Oop callWithWords(void *function, Oop receiver, const Oop *w) {
  return ((WordFunction)function)(receiver, w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10],
                                  w[11], w[12], w[13], w[14]);
}

}  // namespace

extern "C" {

void reportAllocFailure(const char *purpose, const char *sourcePath, int line) {
  if (purpose && *purpose)
    reportFatalf(esFatal | esCauseLimit, sourcePath, line, "Allocation failure for %s", purpose);
  reportFatalf(esFatal | esCauseLimit, sourcePath, line, "Allocation failure in module %s, line %d", sourcePath,
               line);
}

void CrtEndLoop(void) { serveTrappedCheck(currentStack); }

void CrtAbortSend(void) {
  StackPage *page;
  if (abortSendCommon(page) | takeDepthCheck()) reportRecursionBeyondLimit();
  serveTrappedCheck(page);
}

void CrtAbortPrimFail(Oop error) {
  StackPage *page;
  bool moved = abortSendCommon(page);
  uint32_t continuation = popWord(page);
  pushWord(page, error ? error : nilOop());
  pushWord(page, continuation);
  if (moved | takeDepthCheck()) reportRecursionBeyondLimit();
  serveTrappedCheck(page);
}

void handleStackOverflow(void) {
  StackPage *page = currentStack;
  uint32_t newest = page->savedFp;
  if (page != lastOverflowPage) {
    lastOverflowPage = page;
    overflowRepeatCount = 0;
    relocateForOverflow(newest);
    return;
  }
  uint32_t k = ++overflowRepeatCount;
  uint32_t candidate = newest, previous = newest;
  bool stoppedAtRoot = false;
  for (uint32_t i = 0; i < k; i++) {
    uint32_t caller = frameCallerFp(candidate);
    if (caller == rootMarkerOf(page)) {
      stoppedAtRoot = true;
      break;
    }
    if (caller >= pageAddress(page) + overflowWalkStopOffset) break;
    previous = candidate;
    candidate = caller;
  }
  relocateForOverflow(stoppedAtRoot ? previous : candidate);
}

void handleStackOverflowBeforeSend(void) {
  handleStackOverflow();
  depthCheckPending = true;
  stackLimit = 0xFFFFFFFFu;
}

Oop CrtCreateArray(uint32_t bytes) {
  ObjectHeader *a = allocPointers(sysOop(arrayClassX), bytes, nilOop());
  if (!a) reportAllocFailure("create array", reportedPath, 675);
  return oopOf(a);
}

Oop CrtConsArray(uint32_t n) {
  Oop array = arrayOfPushed(n, "cons array", 641);
  dropPushedValues(n);
  return array;
}

Oop CrtMakeFullBlock(Oop block) { return makeClosure(block, newestContext(), nilOop(), "full block", 557); }

Oop CrtMakeFullCopyingBlock(Oop block, uint32_t n) {
  Oop context = newestContext();
  Oop copied = n == 0 ? nilOop() : n == 1 ? pushedValue(1, 0) : arrayOfPushed(n, "block copied values", 593);
  Oop closure = makeClosure(block, context, copied, "full copying block", 586);
  dropPushedValues(n);
  return closure;
}

// The block's code reads a single copied value from the closure's third slot
// itself and two or more from the Array there; one value is stored as it is.
Oop CrtMakeCopyingBlock(Oop block, uint32_t n) {
  Oop copied = n == 1 ? pushedValue(1, 0) : arrayOfPushed(n, "block copied values", 480);
  Oop closure = makeClosure(block, nilOop(), copied, "copying block", 473);
  dropPushedValues(n);
  return closure;
}

Oop CrtMakeCopyingBlock1(Oop block, Oop value) { return makeClosure(block, nilOop(), value, "copying block(1)", 530); }

void CrtCheckStore(Oop object, Oop value) { storeCheck(hdr(object), value, reportedPath, 419); }

Oop CrtCarefulCallPrim(const PrimEntry *entry) {
  StackPage *page = currentStack;
  uint32_t fp = page->savedFp;
  NMethod *nm = frameNMethod(fp);
  uint32_t n = nmNumArgs(nm);
  Oop receiver = frameReceiver(fp);
  uint32_t primReturn = frameTranslatorHooks.mapPrimitiveReturn(nmAddress(nm));
  page->failAddr = primReturn - nMethodPrimitiveJumpSize;
  stackWord(page->savedSp) = primReturn;
  page->numArgs = n;
  page->savedEsi = stackWord(fp - 16);
  page->savedEdi = stackWord(fp - 20);
  void *function = entry->function;
  if (entry->kind == pkTranslated) function = translatedPrimFallback ? translatedPrimFallback(entry) : nullptr;
  if (!function || n > maxCarefulArgs) failPrimitive(nilOop());

  Oop words[maxCarefulArgs] = {};
  bool testsResult = true;
  if (entry->kind == pkCVarArg || entry->kind == pkUserVarArg) {
    words[0] = n;
    words[1] = fp + 4;
  } else if (n <= 2) {
    words[0] = page->savedEsi;
    words[1] = page->savedEdi;
    testsResult = entry->kind != pkCFixed;
  } else if (entry->kind == pkTranslated) {
    words[0] = page->savedEsi;
    words[1] = page->savedEdi;
    words[2] = fp + 4;
  } else {
    for (uint32_t k = 1; k <= n - 2; k++) words[k - 1] = stackWord(fp + 4 * (n - k));
    words[n - 2] = page->savedEsi;
    words[n - 1] = page->savedEdi;
  }
  Oop result = callWithWords(function, receiver, words);
  // An answer of 0 is a failure for every kind but the short fixed ones,
  // which fail only through failPrimitive (it does not return here).
  if (testsResult && result == 0) failPrimitive(nilOop());

  // The primitive may have switched processes: only the frame it was called
  // from is popped.
  page = currentStack;
  if (page->savedFp == fp) {
    uint32_t top = frameCallerTop(fp, n);
    stackWord(top) = stackWord(fp + frameReturnOffset);
    page->savedSp = top;
    page->savedFp = frameCallerFp(fp);
  }
  return result;
}

void CrtAttemptToAssign(Oop object, Oop value, uint32_t index) {
  sendFromC(object, sysOop(attemptToAssignSelectorX), 2, value, smallIntegerOop((int32_t)index + 1));
}

void CrtNotBoolean(Oop value, uint32_t distance) { sendMustBeBoolean(value, distance); }
void CrtNotBooleanTrue(Oop value, uint32_t distance) { sendMustBeBoolean(value + trueOop(), distance); }
void CrtNotBooleanFalse(Oop value, uint32_t distance) { sendMustBeBoolean(value + falseOop(), distance); }

// A method of a class whose instances may be classes stores into its
// superclass or format slot here, as instVarAt:put: does: a format that
// the class may not take (refusesClassSlotStore) is refused as an immutable
// object's store is (the image is sent attemptToAssign:withIndex:), and
// what was looked up and translated for the old layout goes.
void CrtStoreClassSlot(Oop object, Oop value, uint32_t slot) {
  ObjectHeader *h = hdr(object);
  if (isImmutableObj(h) || refusesClassSlotStore(object, slot, value)) {
    CrtAttemptToAssign(object, value, slot);
    return;
  }
  Oop old = slotsOf(h)[slot];
  storeSlot(h, slot, value, reportedPath, __LINE__);
  nmClassSlotStored(object, slot, old);
}

void CrtBadBytecode(uint32_t pc) {
  Oop selector = sysOop(badBytecodeSelectorX);
  if (selector == nilOop()) {
    char text[64];
    snprintf(text, sizeof text, "badBytecodeAt: %ld\n", (long)pc);
    dumpAllToFileWithChars(1, 1, text);
    reportFatal("Bad bytecode (no badBytecodeAt: selector)", esFatal | esCauseUser, reportedPath, 861);
  }
  Oop method = frameNMethod(currentStack->savedFp)->method;
  if (lookupForSend(lookupClassOf(method), selector) == lookupNotUnderstood)
    reportFatal("No method found for badBytecodeAt:", esFatal | esCauseUser, reportedPath, 871);
  sendFromC(method, selector, 1, smallIntegerOop((int32_t)pc), 0);
}

}  // extern "C"


// The become primitives: two-way exchange (72, 172) and one-way
// replacement of references (108).
//
// A two-way exchange that finds no room commits, parks both objects in the
// temporary registry slots across a scavenge that tenures them, and tries
// once more. The one-way form rewrites every reference that the stacks and
// the heap hold: the frames of contexts first (through the context
// accessors), then every stack slot, then every object that may refer to
// the receiver. Class words that name the receiver are left alone.
#include "ext/exPrimUtil.h"
#include "mman/mmBecome.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "mman/mmScan.h"
#include "stack/contexts.h"
#include "stack/glue.h"
#include "stack/stackFrame.h"
#include "stack/stackZone.h"
#include "stack/vmRequests.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

static const char reportedPath[] = "src/mman/mmBecome";

namespace {

// The two slots are reserved at start-up; a memory made without start-up
// gets them on first use.
bool haveTempSlots() {
  if (temp1RegisteredOopX < 0) temp1RegisteredOopX = allocSysOopSlot();
  if (temp2RegisteredOopX < 0) temp2RegisteredOopX = allocSysOopSlot();
  return temp1RegisteredOopX >= 0 && temp2RegisteredOopX >= 0;
}

void clearTempSlots() {
  registerSysOop(nilOop(), temp1RegisteredOopX);
  registerSysOop(nilOop(), temp2RegisteredOopX);
}

[[noreturn]] void serveRequestsAndResume() {
  if (anyRequests()) handleRequests();
  backToNcode();
}

Oop exchangeOrRetry(Oop a, Oop b, Oop answer) {
  if (exchangeObjects(a, b)) {
    becomeHooks.signalFinalizationSemaphoreIfRequired();
    return answer;
  }
  commitPrimitive(answer);
  uint32_t detail = byteSize(hdr(a)) + byteSize(hdr(b));
  if (haveTempSlots()) {
    registerSysOop(a, temp1RegisteredOopX);
    registerSysOop(b, temp2RegisteredOopX);
    int scavenged = becomeHooks.scavengeTenuringTheseObjs(a, b);
    // The scavenge may have moved both.
    a = sysOop(temp1RegisteredOopX);
    b = sysOop(temp2RegisteredOopX);
    clearTempSlots();
    if (scavenged && exchangeObjects(a, b)) {
      becomeHooks.signalFinalizationSemaphoreIfRequired();
      serveRequestsAndResume();
    }
  }
  return failPrimitive(cloneErrorWith(PrimitiveErrorCodes(pfNoMemory), detail));
}

bool immutable(Oop o) { return isImmutableObj(hdr(o)); }

Oop primExchange(Oop receiver, Oop argument) {
  if (!canBecome(receiver) || !registryAcceptsShapeOf(receiver, argument, 0)) return fail(pfBadReceiver);
  if (!canBecome(argument) || !registryAcceptsShapeOf(argument, receiver, 0)) return fail(pfBadArgument);
  if (!exchangeKeepsInstancesFitting(receiver, argument)) return fail(pfBadArgument);
  if (immutable(receiver) || immutable(argument)) return fail(pfImmutable);
  return exchangeOrRetry(receiver, argument, argument);
}

Oop primExchangeArguments(Oop, Oop a, Oop b) {
  if (!canBecome(a) || !canBecome(b)) return fail(pfBadArgument);
  if (!registryAcceptsShapeOf(a, b, 0) || !registryAcceptsShapeOf(b, a, 0)) return fail(pfBadArgument);
  if (!exchangeKeepsInstancesFitting(a, b)) return fail(pfBadArgument);
  if (immutable(a) || immutable(b)) return fail(pfImmutable);
  return exchangeOrRetry(a, b, b);
}

Oop primReplaceReferences(Oop receiver, Oop argument) {
  if (!canBecome(receiver)) return fail(pfBadReceiver);
  if (receiver == argument) return argument;
  if (!registryAcceptsShapeOf(receiver, argument, 1)) return fail(pfBadReceiver);
  if (!haveTempSlots()) return fail(pfNoMemory);
  commitPrimitive(argument);
  Oop context = suspendTopContext();
  if (becomeHooks.markNMethodsAsNotReferringTo(receiver)) {
    if (!stabilizeAllStacks()) {
      resumeContext(context);
      return fail(pfNoMemory);
    }
    becomeHooks.unlinkAndFreeUnmarkedNMethods();
  }
  registerSysOop(receiver, temp1RegisteredOopX);
  registerSysOop(argument, temp2RegisteredOopX);
  enumerateFramesAndReturns(replaceReferencesInHybridFrames);
  stackEnumerateRefsForGC(replaceStackSlotForBecome);
  scanReferentsOf(receiver, replaceReferencesForBecome, nullptr, nullptr);
  clearTempSlots();
  resumeContext(context);
  serveRequestsAndResume();
}

}  // namespace

extern "C" {

void replaceStackSlotForBecome(Oop *slot) {
  if (*slot == sysOop(temp1RegisteredOopX)) *slot = sysOop(temp2RegisteredOopX);
}

// The target comes from the scan, not from the registry: the scan rewrites
// the registry's own slots as it passes them. The rt's table lists holders,
// it does not refer to them, and is never rewritten.
int replaceReferencesForBecome(Oop target, ObjectHeader *candidate) {
  if (!hasPointers(candidate) || oopOf(candidate) == rt.table) return 0;
  Oop replacement = sysOop(temp2RegisteredOopX);
  if (isHybridClassWord(candidate->classWord)) {
    Oop context = oopOf(candidate);
    for (uint32_t slot = 0; slot < contextSlotCount; slot++)
      if (CLoadContextInstVar(context, 4 * slot) == target) storeContextInstVar(context, replacement, slot);
    return 0;
  }
  bool changed = false;
  Oop *slots = slotsOf(candidate);
  for (uint32_t i = 0, n = slotCount(candidate); i < n; i++) {
    if (slots[i] != target) continue;
    slots[i] = replacement;
    changed = true;
  }
  if (changed && !isNewObj(candidate) && isHeapOop(replacement)) storeCheck(candidate, replacement, reportedPath, __LINE__);
  return 0;
}

void initBecomePrims(void) {
  addCPrimitive(72, primExchange, 1);
  addCPrimitive(108, primReplaceReferences, 1);
  addCPrimitive(172, primExchangeArguments, 2);
}

}  // extern "C"

// Context instance variables.
//
// For a live hybrid context with frame fp, slots 1 (pc), 2 (sender) and 4
// (sp) are computed from the frame, and slot 5 is filled from it on every
// read. A write of the sender moves the frame to the bottom of a page of its
// own so that the sender can live in the page's rootSenderSlot; a write of
// the receiver goes to both places; any other write first detaches the
// context from its frame (stabilizeThisContext) and then puts the running
// context back in charge.
#include "stack/contexts.h"

#include "ext/exError.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "mman/mmScavenge.h"
#include "stack/lookup.h"
#include "stack/send.h"
#include "stack/stackDepth.h"
#include "stack/stackFrame.h"

static const char reportedPath[] = "src/stack/contexts";

int temp1RegisteredOopX = -1;
int temp2RegisteredOopX = -1;

namespace {

Oop derivedPc(uint32_t fp) {
  return smallIntegerOop((int32_t)(nmAddress(frameNMethod(fp)) - stackWord(frameSuspensionSlot(fp))));
}

Oop derivedSp(uint32_t fp, uint32_t lowest) {
  uint32_t n = frameNumArgs(fp);
  return smallIntegerOop((int32_t)((fp + frameReceiverOffset - lowest) / 4 + (n > 2 ? n - 2 : 0)));
}

// The sender as the frame knows it; 0 when the caller frame has no context
// and may not be given one.
Oop derivedSender(uint32_t fp, bool reify) {
  if (isBottomFrame(fp)) return rootSenderSlot(pageOf(fp));
  uint32_t caller = frameCallerFp(fp);
  if (frameHasContext(caller)) return frameContext(caller);
  return reify ? frameMakeHybrid(caller, 0) : 0;
}

// Puts the context that was running back in charge after a write detached
// another context from its frame.
void reinstate(Oop running) {
  if (isHybridContext(running) && isLiveHybrid(running)) {
    StackPage *page = pageOf(hybridFp(running));
    if (currentStack != page || allocatedStacks.next != page) stackAtHead(page);
  } else {
    stableToHybrid(running);
  }
}

}  // namespace

extern "C" {

Oop CLoadContextInstVar(Oop context, uint32_t byteOffset) {
  uint32_t slot = byteOffset >> 2;
  if (!isLiveHybrid(context)) return slotsOf(hdr(context))[slot];
  uint32_t fp = hybridFp(context);
  switch (slot) {
    case ctxPc: return derivedPc(fp);
    case ctxSender: return derivedSender(fp, true);
    case ctxSp: return derivedSp(fp, frameLowestStackWord(fp));
    case ctxStack: {
      Oop stack = frameEnsureStack(fp, frameLowestStackWord(fp));
      if (!stack) reportFatalf(esFatal | esCauseLimit, reportedPath, __LINE__, "Allocation failure for %s", "fetch hybrid stack");
      return stack;
    }
    default: return slotsOf(hdr(context))[slot];
  }
}

Oop contextInstVarNoReify(Oop context, uint32_t slot) {
  if (!isLiveHybrid(context)) return slotsOf(hdr(context))[slot];
  uint32_t fp = hybridFp(context);
  switch (slot) {
    case ctxMethod:
    case ctxReceiver:
    case ctxStack: return slotsOf(hdr(context))[slot];
    case ctxPc: return derivedPc(fp);
    case ctxSp: return derivedSp(fp, frameLowestStackWord(fp));
    case ctxSender: return derivedSender(fp, false);
  }
  reportFatal("access to invalid hybrid context inst var", esFatal | esCauseUser, reportedPath, __LINE__);
}

Oop storeContextInstVar(Oop context, Oop value, uint32_t slot) {
  ObjectHeader *h = hdr(context);
  if (!isLiveHybrid(context)) {
    storeSlot(h, slot, value, reportedPath, __LINE__);
    if (slot == ctxSender) forgetStackDepths();
    return value;
  }
  uint32_t fp = hybridFp(context);
  if (slot == ctxSender) {
    if (!isBottomFrame(fp)) relocateDownTo(fp, 0, 1);
    // The frame may have moved: its context knows where.
    StackPage *page = pageOf(hybridFp(context));
    rootSenderSlot(page) = value;
    noteSenderChanged(page);
    return value;
  }
  // A receiver the frame's method may not run on (its code would read the
  // slots of another layout) goes the general way: the context is stable
  // when it gets it, and resumes at its cannot-resume entry.
  if (slot == ctxReceiver && methodRunsOn(slotsOf(h)[ctxMethod], lookupClassOfWord(lookupClassOf(value)))) {
    storeSlot(h, slot, value, reportedPath, __LINE__);
    stackWord(fp + frameReceiverOffset) = value;
    return value;
  }
  Oop running = 0;
  if (currentStack && pageHasFrames(currentStack)) {
    running = suspendTopContext();
    stackAtHead(currentStack);
  }
  stabilizeThisContext(context, 0);
  storeSlot(h, slot, value, reportedPath, __LINE__);
  if (running) reinstate(running);
  return value;
}

void CrtStoreContextInstVar(Oop context, Oop value, uint32_t slot) {
  if (isImmutableObj(hdr(context))) {
    CrtAttemptToAssign(context, value, slot);
    return;
  }
  storeContextInstVar(context, value, slot);
}

void replaceReferencesInHybridFrames(uint32_t fp, uint32_t *) {
  if (!frameHasContext(fp) || temp1RegisteredOopX < 0) return;
  Oop context = frameContext(fp);
  Oop from = sysOop(temp1RegisteredOopX);
  for (int slot = contextSlotCount - 1; slot >= 0; slot--)
    if (CLoadContextInstVar(context, 4 * slot) == from)
      storeContextInstVar(context, sysOop(temp2RegisteredOopX), slot);
}

int shouldBeLiveHybrid(uint32_t address) {
  if (address & 3) return 0;
  bool inHeap = (address >= eden.begin && address < eden.cur) ||
                (address >= pastSpace.start && address < pastSpace.end) ||
                (address >= futureSpace.start && address < futureSpace.end) || addressInAnyOt(address);
  if (!inHeap) return 0;
  ObjectHeader *h = hdr(address);
  uint32_t data = h->dataPtr;
  if (scavengeInProgress && (data & 3)) data = hdr(data & ~3u)->dataPtr;
  const Oop *slots = (const Oop *)(uintptr_t)data;
  if (h->classWord != hybridMethodContextClassWord && h->classWord != hybridBlockContextClassWord) return 0;
  if (!isCharacter(slots[ctxPc]) || !isCharacter(slots[ctxSender])) return 0;
  uint32_t fp = slots[ctxSender] - 1;
  if (fp < startOfStackZone || fp >= endOfStackZone) return 0;
  StackPage *page = pageOf(fp);
  if (!(page->savedFp >= page->savedSp && page->savedSp < fp)) return 0;
  if (!(stackWord(fp + frameNMethodOffset) & 1) || stackWord(fp + frameContextOffset) != address) return 0;
  return slots[ctxPc] == stackWord(fp) + 1;
}

}  // extern "C"

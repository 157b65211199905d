// The primitive call protocol: failure, commit, late completion.
//
// Invariants:
// - `receiver` of the current page is non-zero exactly while a call is
//   uncommitted; buildPrimitiveFrame is the only place that clears it before
//   the glue does;
// - a committed frame has its value slot just above the continuation at
//   savedSp, so a second commit only replaces the value.
#include "tran/primCall.h"

#include <algorithm>
#include <cstring>

#include "ext/exError.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "stack/frameHooks.h"
#include "stack/glue.h"
#include "stack/rtSupport.h"
#include "stack/stackFrame.h"
#include "stack/stackZone.h"
#include "stack/vmRequests.h"
#include "tran/methodHeader.h"

// Takes a primitive call from its frameless start to success or failure. Until commit, the call's
// state is held in the current stack page: receiver, saved registers and failAddr. The first
// commit turns that state into a real frame through buildPrimitiveFrame; later commits and
// failures edit that frame instead. The functions that take a context do the same for a given
// activation, either in its live frame or in the slots of a stable context object.
static const char reportedPath[] = "src/tran/primcall";

namespace {

void pushWord(StackPage *page, uint32_t value) {
  page->savedSp -= 4;
  stackWord(page->savedSp) = value;
}

uint32_t primitiveReturnPoint(uint32_t failAddr) { return failAddr + nMethodPrimitiveJumpSize; }

// The page whose newest frame is the primitive's method, made current.
uint32_t committedFrame() {
  uint32_t fp = currentStack->savedFp;
  // The frame needs a context before its page can be brought to the head; a context that is no
  // longer live is first turned back into a frame, so the result may differ from the savedFp read
  // above.
  Oop context = frameHasContext(fp) ? frameContext(fp) : frameMakeHybrid(fp, 0);
  if (isLiveHybrid(context)) {
    stackAtHead(pageOf(hybridFp(context)));
  } else {
    stackAtHead(stableToHybrid(context));
  }
  return hybridFp(context);
}

}  // namespace

extern "C" {

Oop failPrimitive(Oop error) {
  StackPage *page = currentStack;
  // Uncommitted: there is no frame to unwind, so the error is left in the page. With at most two
  // arguments the short failure glue is pushed as the return address; with more, 0 is returned and
  // nothing is pushed.
  if (page->receiver) {
    page->primErr = error;
    if (page->numArgs > 2) return 0;
    pushWord(page, glueAddress(primFailShort));
    return page->receiver;
  }
  // Committed: the frame exists; its failure code gets the error as the
  // only operand above the temporaries.
  uint32_t fp = committedFrame();
  // Read again, since committedFrame may have put another page at the head.
  page = currentStack;
  NMethod *nm = frameNMethod(fp);
  uint32_t n = nmNumArgs(nm), t = nmNumTemps(nm);
  page->savedFp = fp;
  // Same layout as buildPrimitiveFrame makes. With one argument and two temporaries this is fp -
  // 12 - 4 - 8 - 8 = fp - 32: the continuation goes there and the error to fp - 28, just below the
  // temporaries.
  page->savedSp = fp - 12 - 4 * std::min(n, 2u) - 4 * t - 8;
  stackWord(page->savedSp) = frameTranslatorHooks.nPCofFirstNonPrimitiveVPC(nmAddress(nm));
  stackWord(page->savedSp + 4) = error;
  backToNcode();
}

void buildPrimitiveFrame(Oop value, uint32_t nmAddr, uint32_t continuation) {
  StackPage *page = currentStack;
  NMethod *nm = nmAt(nmAddr);
  // The room check comes before any write, and the page is fetched again because overflow handling
  // may change the current one.
  if (page->savedSp - primitiveFrameRoom(nm) < page->limit) {
    handleStackOverflow();
    page = currentStack;
  }
  uint32_t n = nmNumArgs(nm);
  uint32_t fp = page->savedSp - 4;
  stackWord(fp) = page->savedFp;
  page->savedFp = fp;
  stackWord(fp + frameContextOffset) = 0;
  stackWord(fp + frameNMethodOffset) = nmAddr;
  stackWord(fp + frameReceiverOffset) = page->receiver;
  page->savedSp = fp + frameReceiverOffset;
  // At most two arguments are pushed, from the saved registers.
  if (n >= 1) pushWord(page, page->savedEsi);
  if (n >= 2) pushWord(page, page->savedEdi);
  // Cleared only after the frame holds the receiver; from here on the call counts as committed.
  page->receiver = 0;
  for (uint32_t i = nmNumTemps(nm); i > 0; i--) pushWord(page, nilOop());
  pushWord(page, value);
  pushWord(page, continuation);
}

void commitPrimitive(Oop value) {
  StackPage *page = currentStack;
  if (!page->receiver) {
    stackWord(page->savedSp + 4) = value;
    return;
  }
  uint32_t nm = frameTranslatorHooks.nmethFromPrimReturn(page->failAddr);
  buildPrimitiveFrame(value, nm, primitiveReturnPoint(page->failAddr));
}

void commitPrimitiveWithRestart(Oop value) {
  StackPage *page = currentStack;
  if (!page->receiver) {
    uint32_t nm = nmAddress(frameNMethod(page->savedFp));
    // Unlike commitPrimitive, a repeated commit here also redirects the continuation, to the
    // restart point.
    stackWord(page->savedSp) = frameTranslatorHooks.mapPrimitiveRestart(nm);
    stackWord(page->savedSp + 4) = value;
    return;
  }
  uint32_t nm = frameTranslatorHooks.nmethFromPrimReturn(page->failAddr);
  buildPrimitiveFrame(value, nm, frameTranslatorHooks.mapPrimitiveRestart(nm));
}

Oop commitPrimitiveAndHandleRequests(Oop value) {
  commitPrimitive(value);
  handleRequests();
  // Read from the slot, not from the parameter: handling requests may switch pages or replace the
  // value.
  return stackWord(currentStack->savedSp + 4);
}

void asynchReCommitOrFailPrimitive(Oop context, Oop value, int fail) {
  if (isLiveHybrid(context)) {
    uint32_t fp = hybridFp(context);
    StackPage *page = pageOf(fp);
    uint32_t callee = frameCallee(fp);
    // With a callee above it, the frame resumes through the callee's return address, and its value
    // lies just past the callee's arguments; otherwise both are at the page's savedSp.
    uint32_t suspension = callee ? callee + frameReturnOffset : page->savedSp;
    uint32_t valueSlot = callee ? frameCallerLowest(callee, frameNumArgs(callee)) : page->savedSp + 4;
    stackWord(valueSlot) = value;
    if (fail) stackWord(suspension) = frameTranslatorHooks.nPCofFirstNonPrimitiveVPC(nmAddress(frameNMethod(fp)));
    return;
  }
  // Stable: the value is the top of the context's stack.
  Oop *slots = contextSlots(context);
  int32_t sp = isSmallInteger(slots[ctxSp]) ? smallIntegerValue(slots[ctxSp]) : 0;
  Oop stack = slots[ctxStack];
  if (sp >= 1 && isHeapOop(stack) && stack != nilOop() && hasPointers(hdr(stack)) &&
      (uint32_t)sp <= slotCount(hdr(stack)))
    storeSlot(hdr(stack), (uint32_t)sp - 1, value, reportedPath, __LINE__);
  if (fail) {
    int32_t returnPc = primitiveReturnVPC(slots[ctxMethod]);
    // Resumes one past the return pc, so 3 gives 4 and 4 gives 5; 5 also serves when no primitive
    // is found.
    slots[ctxPc] = smallIntegerOop(returnPc ? returnPc + 1 : 5);
  }
}

Oop suspendedPrimitiveValue(Oop context) {
  if (isLiveHybrid(context)) {
    uint32_t fp = hybridFp(context);
    uint32_t callee = frameCallee(fp);
    return stackWord(callee ? frameCallerLowest(callee, frameNumArgs(callee)) : pageOf(fp)->savedSp + 4);
  }
  Oop *slots = contextSlots(context);
  int32_t sp = isSmallInteger(slots[ctxSp]) ? smallIntegerValue(slots[ctxSp]) : 0;
  Oop stack = slots[ctxStack];
  if (sp >= 1 && isHeapOop(stack) && stack != nilOop() && hasPointers(hdr(stack)) &&
      (uint32_t)sp <= slotCount(hdr(stack)))
    return slotsOf(hdr(stack))[sp - 1];
  return nilOop();
}

int32_t primitiveReturnVPC(Oop method) {
  if (!isHeapOop(method) || !hasPointers(hdr(method)) || slotCount(hdr(method)) < 1) return 0;
  Oop bytecodes = slotsOf(hdr(method))[0];
  uint8_t bytes[8] = {};
  size_t size;
  if (!isHeapOop(bytecodes)) {
    // Bytecodes held in an immediate: its top byte is the primitive marker.
    return bytecodes >> 24 == mhPrimitiveMarker ? 4 : 0;
  }
  if (hasPointers(hdr(bytecodes))) return 0;
  size = std::min<size_t>(byteSize(hdr(bytecodes)), sizeof bytes);
  memcpy(bytes, bodyOf(hdr(bytecodes)), size);
  // The marker is at byte 4 after a long header, else at byte 1. The return-point marker is looked
  // for three bytes on, at 7 or 4, which the eight-byte buffer covers.
  size_t at = size >= 1 && (bytes[0] & mhLongForm) ? 4 : 1;
  if (at >= size || bytes[at] != mhPrimitiveMarker) return 0;
  return at + 3 < size && bytes[at + 3] == mhReturnPointMarker ? 4 : 3;
}

int convertRestartToReturn(Oop context) {
  if (isLiveHybrid(context)) {
    uint32_t nm = nmAddress(frameNMethod(hybridFp(context)));
    if (!nmHasPrimitive(nmAt(nm))) return 0;
    // Writes at the page's savedSp, so the context's frame must be the newest on its page.
    stackWord(pageOf(hybridFp(context))->savedSp) = frameTranslatorHooks.mapPrimitiveReturn(nm);
    return 1;
  }
  Oop *slots = contextSlots(context);
  int32_t pc = primitiveReturnVPC(slots[ctxMethod]);
  if (!pc) return 0;
  slots[ctxPc] = smallIntegerOop(pc);
  return 1;
}

}  // extern "C"

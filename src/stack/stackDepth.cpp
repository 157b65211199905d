// The recursion limit: how deep the running process is, known at every
// stack-page overflow for the price of counting one page's frames.
//
// A runaway recursion never overflows the machine stack: when the stack
// zone is full, the least recently used page is stolen and its frames become
// heap contexts, so the recursion goes on until the heap is exhausted. To
// stop it in the process that recurses, with an error the program can
// handle, the engine must know that process's depth, and cheaply.
//
// Every page records how many activations lie below its bottom frame
// (depthBelow). Deeper frames reach a new page only through an overflow,
// which moves them off the full page; the new page's figure is the full
// page's plus the frames left behind on it, at most a page of them to count.
// Stealing a page changes no one's depth, so the figures above it stay
// true. Returning from a page's bottom frame into a heap context (CrootReturn)
// knows the depth it returns to.
//
// A page whose bottom frame was rebuilt from a heap context in any other way
// (a process resumed after a collection turned every frame into a context,
// an unwind that lands on a stolen context, a new process) starts with an
// unknown figure. The first overflow above such a page counts the chain
// down through frames and contexts, until a page whose figure is known, or
// nil, or one more than the limit, and records the figure of every page it
// passed; so the count is paid once, like the collection that caused it.
// When a context's sender changes, the page of the changed frame is counted
// again; other figures are forgotten unless nothing can stand on that frame.
//
// The limit is tested only at an overflow in a method's prologue, so a
// recursion is stopped within a page's worth of activations past it. Then
// the limit is turned off (the report and the handlers need stack of their
// own), and the image's handler is sent #selector: depth on top of the frame
// that overflowed, in the recursing process (rtSupport). The image turns the
// limit on again once that process has unwound.
#include "stack/stackDepth.h"

#include "ext/exPrimUtil.h"
#include "mman/mmRegistry.h"
#include "stack/contextChain.h"
#include "stack/stackFrame.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

uint32_t recursionLimit;

namespace {

int handlerX = -1, selectorX = -1;

// Pages whose figure a count records at once (more are counted next time).
constexpr int maxPagesRecorded = 64;

// The frames from fp down to its page's bottom frame, fp's included.
uint32_t framesDownFrom(uint32_t fp) {
  uint32_t n = 1;
  for (; !isBottomFrame(fp); fp = frameCallerFp(fp)) n++;
  return n;
}

// The activations of the chain from context c down, or cap when there are
// at least that many. Pages passed whose figure was unknown get it when the
// count is complete.
uint32_t chainDepth(Oop c, uint32_t cap) {
  StackPage *pages[maxPagesRecorded];
  uint32_t countedTo[maxPagesRecorded];
  int recorded = 0;
  uint32_t n = 0;
  Oop nil = nilOop();
  // An image-made chain may end in anything, or come round: the cap ends it.
  while (c != nil && n < cap && isWholeContext(c)) {
    if (!isHybridContext(c) || !isLiveHybrid(c)) {
      n++;
      c = contextSlots(c)[ctxSender];
      continue;
    }
    uint32_t fp = hybridFp(c);
    StackPage *page = pageOf(fp);
    n += framesDownFrom(fp);
    if (page->depthBelow != unknownDepth) {
      n += page->depthBelow;
      break;
    }
    if (recorded < maxPagesRecorded) {
      pages[recorded] = page;
      countedTo[recorded++] = n;
    }
    c = rootSenderSlot(page);
  }
  if (n >= cap) return cap;
  for (int i = 0; i < recorded; i++) pages[i]->depthBelow = n - countedTo[i];
  return n;
}

Oop primRecursionLimit(Oop receiver, Oop limit, Oop handler, Oop selector) {
  if (!isSmallInteger(limit) || smallIntegerValue(limit) < 0) return failPrimitive(PrimitiveErrorCodes(pfBadArgument));
  if (!isHeapOop(selector) || classOf(selector) != sysOop(byteSymbolClassX))
    return failPrimitive(PrimitiveErrorCodes(pfBadArgument));
  if (handlerX < 0 || selectorX < 0) {
    int h = handlerX < 0 ? allocSysOopSlot() : handlerX;
    if (h >= 0) handlerX = h;
    int s = selectorX < 0 ? allocSysOopSlot() : selectorX;
    if (s >= 0) selectorX = s;
    if (h < 0 || s < 0) return failPrimitive(PrimitiveErrorCodes(pfNoMemory));
  }
  registerSysOop(handler, handlerX);
  registerSysOop(selector, selectorX);
  recursionLimit = (uint32_t)smallIntegerValue(limit);
  return receiver;
}

}  // namespace

extern "C" {

void noteFramesMoved(StackPage *from, uint32_t callerFp, StackPage *to) {
  to->depthBelow = from->depthBelow == unknownDepth ? unknownDepth : from->depthBelow + framesDownFrom(callerFp);
}

void noteSenderChanged(StackPage *page) {
  // Nothing stands on the running process's newest frame, alone at the
  // bottom of the current page: only that page's figure changes. Anywhere
  // else, newer frames on other pages may rest on the old chain.
  if (page != currentStack || !isBottomFrame(page->savedFp)) forgetStackDepths();
  page->depthBelow = unknownDepth;
  if (!recursionLimit) return;
  uint32_t below = chainDepth(rootSenderSlot(page), recursionLimit + 1);
  if (below <= recursionLimit) page->depthBelow = below;
}

void forgetStackDepths(void) {
  for (StackPage *p = allocatedStacks.next; p != &allocatedStacks; p = p->next) p->depthBelow = unknownDepth;
}

uint32_t depthBeyondLimit(void) {
  if (!recursionLimit) return 0;
  StackPage *page = currentStack;
  uint32_t below = page->depthBelow;
  if (below == unknownDepth) {
    below = chainDepth(rootSenderSlot(page), recursionLimit + 1);
    if (below <= recursionLimit) page->depthBelow = below;
  }
  uint32_t depth = below + framesDownFrom(page->savedFp);
  return depth > recursionLimit ? depth : 0;
}

Oop takeRecursionReport(Oop *selector) {
  recursionLimit = 0;
  *selector = selectorX < 0 ? nilOop() : sysOop(selectorX);
  return handlerX < 0 ? nilOop() : sysOop(handlerX);
}

void initStackDepthPrimitives(void) { addCPrimitive(317, primRecursionLimit, 3); }

}  // extern "C"

// The sender chain of contexts, through frames and heap contexts, and the
// discarding of a stretch of it.
//
// The chain runs from a live hybrid context through its frame's callers on
// the same page (frames without a context are passed over), at a page's
// bottom frame on to the page's rootSenderSlot, and from a stable context
// through its sender slot; nil ends it.
#include "stack/contextChain.h"

#include "mman/mmRegistry.h"
#include "stack/stackFrame.h"

namespace {

bool isLive(Oop context) { return isHybridContext(context) && isLiveHybrid(context); }

// Pops the newest frame of its page; answers whether the page still has frames.
bool popNewest(StackPage *page) {
  uint32_t fp = page->savedFp;
  uint32_t n = frameNumArgs(fp);
  uint32_t top = frameCallerTop(fp, n);
  stackWord(top) = stackWord(fp + frameReturnOffset);
  page->savedSp = top;
  page->savedFp = frameCallerFp(fp);
  return pageHasFrames(page);
}

}  // namespace

// The next context of the chain after a live hybrid context's frame.
static Oop senderThroughFrames(uint32_t fp) {
  for (;;) {
    if (isBottomFrame(fp)) return rootSenderSlot(pageOf(fp));
    fp = frameCallerFp(fp);
    if (frameHasContext(fp)) return frameContext(fp);
  }
}

Oop chainSender(Oop context) {
  if (isLive(context)) return senderThroughFrames(hybridFp(context));
  return contextSlots(context)[ctxSender];
}

bool isContextObject(Oop o) {
  if (!isHeapOop(o) || o == 0) return false;
  Oop word = hdr(o)->classWord;
  return isHybridClassWord(word) || word == sysOop(methodContextClassX) || word == sysOop(blockContextClassX);
}

extern "C" {

Oop findContextInChain(Oop context, Oop a, Oop b) {
  Oop nil = nilOop();
  for (Oop c = context; c != nil && isHeapOop(c); c = chainSender(c))
    if (c == a || c == b) return c;
  return 0;
}

Oop popFramesWithoutContext(StackPage *page) {
  while (!frameHasContext(page->savedFp)) {
    if (!popNewest(page)) {
      Oop sender = rootSenderSlot(page);
      stackDeAlloc(page);
      return sender;
    }
  }
  return frameContext(page->savedFp);
}

void nilContexts(Oop first, Oop last) {
  Oop nil = nilOop();
  Oop c = first;
  while (c != last && c != nil && isHeapOop(c)) {
    if (isLive(c)) {
      StackPage *page = pageOf(hybridFp(c));
      if (popNewest(page)) {
        c = popFramesWithoutContext(page);
      } else {
        c = rootSenderSlot(page);
        stackDeAlloc(page);
      }
      continue;
    }
    Oop *slots = contextSlots(c);
    Oop next = slots[ctxSender];
    slots[ctxSender] = nil;
    slots[ctxPc] = smallIntegerOop(-(int32_t)nMethodCannotResumeEntry);
    c = next;
  }
}

}  // extern "C"

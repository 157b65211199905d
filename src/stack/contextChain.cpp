// The sender chain of contexts, through frames and heap contexts, and the
// discarding of a stretch of it.
//
// The chain runs from a live hybrid context through its frame's callers on
// the same page (frames without a context are passed over), at a page's
// bottom frame on to the page's rootSenderSlot, and from a stable context
// through its sender slot; nil ends it. Discarding a stretch of the chain
// (popFramesWithoutContext, nilContexts) lives with the non-local return
// (nlReturn.cpp), its main user.
#include "stack/contextChain.h"

#include "mman/mmRegistry.h"
#include "stack/stackFrame.h"

namespace {

bool isLive(Oop context) { return isHybridContext(context) && isLiveHybrid(context); }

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

bool isWholeContext(Oop o) {
  return isContextObject(o) && hasPointers(hdr(o)) && slotCount(hdr(o)) >= contextSlotCount;
}

extern "C" {

// A chain that comes round again ends the search: it holds neither.
Oop findContextInChain(Oop context, Oop a, Oop b) {
  Oop nil = nilOop();
  ChainCycleGuard guard;
  for (Oop c = context; c != nil && isWholeContext(c) && !guard.cycled(c); c = chainSender(c))
    if (c == a || c == b) return c;
  return 0;
}

}  // extern "C"

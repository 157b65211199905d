// The frames as roots of the collectors.
//
// Every enumerator follows one walk. Per page, newest first, from sp =
// savedSp and fp = savedFp: the words sp+4 .. fp-12 are oops (operand stack,
// temporaries, arguments, receiver, and above a return address what the
// caller pushed for the frame); the word at sp is a return address and never
// visited; a frame's n-method contributes its method and selector words, and
// its context word when it has one; then sp = fp+4 and fp = the caller's fp,
// until fp is the rootMarker. The last stretch visited on a page is the
// bottom frame's pushed arguments and the rootSenderSlot; the
// bottomContextSlot above it is never visited (scavengeStacks rewrites it
// from the bottom frame's context word).
#include <cstdlib>

#include "ext/exError.h"
#include "mman/mmNewSpace.h"
#include "mman/mmScavenge.h"
#include "stack/frameHooks.h"
#include "stack/stackFrame.h"

static const char reportedPath[] = "src/stack/stackenum";

namespace {

// Calls the visitor with the addresses of every slot the walk visits:
// stack(slot), method(slot), selector(slot), context(slot), and pageDone(page,
// bottom fp or 0) after each page.
template <typename Visitor>
void walkFrames(Visitor &v) {
  for (StackPage *page = allocatedStacks.next; page != &allocatedStacks; page = page->next) {
    uint32_t sp = page->savedSp, fp = page->savedFp, bottom = 0;
    for (;;) {
      for (uint32_t a = sp + 4; a + 12 <= fp; a += 4) v.stack((Oop *)(uintptr_t)a);
      if (stackWord(fp) == 0) break;
      NMethod *nm = frameNMethod(fp);
      v.method(&nm->method);
      if (nm->selector) v.selector(&nm->selector);
      if (frameHasContext(fp)) v.context((Oop *)(uintptr_t)(fp + frameContextOffset));
      bottom = fp;
      sp = fp + 4;
      fp = stackWord(fp);
    }
    v.pageDone(page, bottom);
  }
}

struct OopVisitor {
  void (*function)(Oop);
  void stack(Oop *slot) {
    if (!isImmediate(*slot)) function(*slot);
  }
  void method(Oop *slot) { function(*slot); }
  void selector(Oop *slot) {
    if (!isImmediate(*slot)) function(*slot);
  }
  void context(Oop *slot) { function(*slot); }
  void pageDone(StackPage *, uint32_t) {}
};

struct RefVisitor {
  void (*function)(Oop *);
  void stack(Oop *slot) { function(slot); }
  void method(Oop *slot) { function(slot); }
  void selector(Oop *slot) { function(slot); }
  void context(Oop *slot) { function(slot); }
  void pageDone(StackPage *, uint32_t) {}
};

// Forwards a new-space object, copying it first when not yet copied.
Oop forwarded(Oop o) {
  ObjectHeader *h = hdr(o);
  if ((h->dataPtr & 3) == 0) {
    if (!scavengeCopyAndForward)
      reportFatal("no scavenger to copy objects of the stacks", esFatal | esCauseVMBug, reportedPath, __LINE__);
    scavengeCopyAndForward(h);
  }
  return h->dataPtr & ~3u;
}

struct ScavengeVisitor {
  // Only words that lie in new space name new objects; a 0 or a C address
  // left on a page by C code is no object to copy.
  void stack(Oop *slot) {
    if (isNewOop(*slot)) *slot = forwarded(*slot);
  }
  // An n-method's method word is seen once per frame running it: once
  // copied it lies in future space and must not be copied again.
  void method(Oop *slot) {
    Oop m = *slot;
    if (m < oldNewSpaceBoundary && !(m >= futureSpace.start && m < futureSpace.end)) *slot = forwarded(m);
  }
  void selector(Oop *) {}
  void context(Oop *slot) {
    if (*slot < oldNewSpaceBoundary) *slot = forwarded(*slot);
  }
  void pageDone(StackPage *page, uint32_t bottom) {
    if (bottom && frameHasContext(bottom)) bottomContextSlot(page) = frameContext(bottom);
  }
};

}  // namespace

extern "C" {

void stackEnumerateOopsForGC(void (*function)(Oop)) {
  OopVisitor v{function};
  walkFrames(v);
}

void stackEnumerateRefsForGC(void (*function)(Oop *)) {
  RefVisitor v{function};
  walkFrames(v);
}

void scavengeStacks(void) {
  ScavengeVisitor v;
  walkFrames(v);
}

void enumerateFramesAndReturns(void (*function)(uint32_t fp, uint32_t *returnSlot)) {
  StackPage *current = currentStack;
  if (current && current->receiver && current->failAddr) {
    // A primitive call in progress: its method has no frame yet, so a
    // two-word pseudo frame names the n-method for the callback.
    uint32_t pseudo[2];
    pseudo[0] = frameTranslatorHooks.nmethFromPrimReturn(current->failAddr) & ~1u;
    pseudo[1] = 0;
    function((uint32_t)(uintptr_t)&pseudo[2], &current->failAddr);
  }
  for (StackPage *page = allocatedStacks.next; page != &allocatedStacks; page = page->next) {
    if (!pageHasFrames(page)) continue;
    uint32_t fp = page->savedFp;
    uint32_t *returnSlot = (uint32_t *)(uintptr_t)page->savedSp;
    for (;;) {
      function(fp, returnSlot);
      uint32_t caller = frameCallerFp(fp);
      if (stackWord(caller) == 0) {
        if (frameHasContext(fp))
          stackWord(pageAddress(page) + bottomNMethodCopyOffset) = frameNMethodWord(fp) & ~3u;
        break;
      }
      returnSlot = (uint32_t *)(uintptr_t)(fp + 4);
      fp = caller;
    }
  }
}

}  // extern "C"

// Non-local return: a block's ^value returns from its home method.
//
// The home context is found through the closures' outer contexts. When the
// home has returned already (no sender) or its chain no longer reaches it,
// cantReturn runs. Otherwise the chain from the newest frame to the home is
// scanned for unwind marks (frames of unwind n-methods, stable contexts of
// unwind methods): with one, Smalltalk unwinds through the method-return
// selector; without, every frame and context above the home is discarded
// and the home's sender continues with the value.
//
// Invariant: frames are popped only from the top of their page, so each page
// keeps a well-formed chain; a hybrid context whose frame was popped is found
// dead the next time isLiveHybrid looks at it.
#include "ext/exError.h"
#include "mman/mmRegistry.h"
#include "stack/contextChain.h"
#include "stack/glue.h"
#include "stack/rtSupport.h"
#include "stack/send.h"
#include "stack/sendHooks.h"
#include "stack/stackFrame.h"
#include "tran/methodHeader.h"

static const char reportedPath[] = "src/stack/nsupport";

namespace {

void pushWord(StackPage *page, uint32_t value) {
  page->savedSp -= 4;
  stackWord(page->savedSp) = value;
}

// Pops the newest frame of its page, leaving its caller suspended at the
// popped frame's return address.
void popFrame(StackPage *page) {
  uint32_t fp = page->savedFp;
  uint32_t top = frameCallerTop(fp, frameNumArgs(fp));
  stackWord(top) = stackWord(fp + frameReturnOffset);
  page->savedSp = top;
  page->savedFp = frameCallerFp(fp);
}

Oop outerContext(Oop closure) { return slotsOf(hdr(closure))[1]; }

// A closure as far as the walk reads one: its outer context is slot 1.
bool closureShaped(Oop o) { return isHeapOop(o) && o != 0 && hasPointers(hdr(o)) && slotCount(hdr(o)) >= 2; }

// The home of a block, levels closures out from its own: each step's outer
// context is a context whose receiver is the next closure. The image can
// make a closure by hand, or a context's receiver anything: a step that
// meets no closure, or no context, answers nil (the block cannot return).
// Before, a context's receiver 3 was read as a closure (a crash), and a
// home that was no context was returned to as one (its "sender" ran on).
Oop homeOf(Oop closure, uint32_t levels) {
  Oop home = nilOop();
  for (uint32_t k = 0; k < levels || k == 0; k++) {
    if (k && !isWholeContext(home)) return nilOop();
    if (k) closure = contextSlots(home)[ctxReceiver];
    if (!closureShaped(closure)) return nilOop();
    home = outerContext(closure);
  }
  return isWholeContext(home) ? home : nilOop();
}

bool stableIsUnwind(Oop context) {
  Oop method = contextSlots(context)[ctxMethod];
  if (!isHeapOop(method) || !hasPointers(hdr(method))) return false;
  Oop bytes = slotsOf(hdr(method))[0];
  if (!isHeapOop(bytes) || hasPointers(hdr(bytes)) || byteSize(hdr(bytes)) == 0) return false;
  uint8_t b = bytesOf(hdr(bytes))[0];
  return (b & mhLongForm) && (b & mhUnwind);
}

// The common case first: the home's frame lies on the current page below
// the newest frame, and neither it nor a frame between carries an unwind
// mark or is the page's bottom frame. The frames above the home go with the
// cut below its frame, as in the general case (their contexts are found
// dead later); anything else is left to the general case, which reaches the
// same cut here by way of isLiveHybrid and the whole scan.
bool returnWithinPage(StackPage *page, Oop home, Oop value) {
  if (!isHybridClassWord(hdr(home)->classWord)) return false;
  for (uint32_t fp = page->savedFp;; fp = frameCallerFp(fp)) {
    if ((frameNMethod(fp)->flags & nmfUnwind) || isBottomFrame(fp)) return false;
    if (frameHasContext(fp) && frameContext(fp) == home) {
      stackAtHead(page);
      uint32_t slot = frameCallerTop(fp, frameNumArgs(fp));
      stackWord(slot) = stackWord(fp + frameReturnOffset);
      page->savedSp = slot;
      page->savedFp = frameCallerFp(fp);
      pushWord(page, value);
      return true;
    }
  }
}

}  // namespace

extern "C" {

Oop popFramesWithoutContext(StackPage *page) {
  while (!frameHasContext(page->savedFp)) {
    uint32_t fp = page->savedFp;
    if (isBottomFrame(fp)) {
      Oop sender = rootSenderSlot(page);
      stackDeAlloc(page);
      return sender;
    }
    popFrame(page);
  }
  return frameContext(page->savedFp);
}

void nilContexts(Oop first, Oop last) {
  Oop c = first;
  // The chain ends at anything that is no context: its slots are not a
  // context's to clear.
  while (c != last && isWholeContext(c)) {
    if (isLiveHybrid(c)) {
      StackPage *page = pageOf(hybridFp(c));
      if (isBottomFrame(page->savedFp)) {
        c = rootSenderSlot(page);
        stackDeAlloc(page);
      } else {
        popFrame(page);
        c = popFramesWithoutContext(page);
      }
    } else {
      Oop *slots = contextSlots(c);
      Oop next = slots[ctxSender];
      slots[ctxSender] = nilOop();
      slots[ctxPc] = smallIntegerOop(-(int32_t)nMethodCannotResumeEntry);
      c = next;
    }
  }
}

Oop CrtMethodReturn(Oop value, uint32_t levels) {
  StackPage *page = currentStack;
  uint32_t newest = page->savedFp;
  Oop home = homeOf(frameReceiver(newest), levels);
  if (!isHeapOop(home) || home == nilOop()) {
    contextOnTop = frameHasContext(newest) ? frameContext(newest) : frameMakeHybrid(newest, 0);
    pushWord(page, glueAddress(cantReturn));
    return value;
  }
  if (returnWithinPage(page, home, value)) backToNcodePopResult();
  bool live = isLiveHybrid(home);
  if (!live || isBottomFrame(hybridFp(home))) {
    Oop sender = live ? rootSenderSlot(pageOf(hybridFp(home))) : contextSlots(home)[ctxSender];
    if (!isWholeContext(sender)) {
      contextOnTop = home;
      pushWord(page, glueAddress(cantReturn));
      return value;
    }
  }

  // Scan for unwind marks from the newest frame to the home.
  Oop unwind = 0;
  bool reached = false;
  bool samePage = true;  // no page bottom crossed: every frame above the home is on its page
  uint32_t fp = newest;
  Oop context = 0;
  ChainCycleGuard guard;  // an image-made chain may come round again
  for (;;) {
    if (fp) {
      // The home's own mark counts: its frame is tested before it is
      // recognised as the home.
      Oop here = frameHasContext(fp) ? frameContext(fp) : 0;
      if (!unwind && (frameNMethod(fp)->flags & nmfUnwind)) {
        unwind = here ? here : frameMakeHybrid(fp, 0);
        if (live && pageOf(fp) == pageOf(hybridFp(home))) {
          reached = true;
          break;
        }
      }
      if (here == home) {
        reached = true;
        break;
      }
      if (isBottomFrame(fp)) {
        context = rootSenderSlot(pageOf(fp));
        fp = 0;
        samePage = false;
      } else {
        fp = frameCallerFp(fp);
        continue;
      }
    }
    if (!isWholeContext(context) || guard.cycled(context)) break;
    if (isLiveHybrid(context)) {
      fp = hybridFp(context);
      context = 0;
      continue;
    }
    if (!unwind && stableIsUnwind(context)) unwind = context;
    if (context == home) {
      reached = true;
      break;
    }
    context = contextSlots(context)[ctxSender];
  }
  if (!reached) {
    contextOnTop = frameHasContext(newest) ? frameContext(newest) : frameMakeHybrid(newest, 0);
    pushWord(page, glueAddress(cantReturn));
    return value;
  }
  if (unwind) {
    Oop receiver = frameHasContext(newest) ? frameContext(newest) : frameMakeHybrid(newest, 0);
    const Oop args[2] = {value, unwind};
    uint32_t nm = methodForSend(receiver, sysOop(methodReturnSelectorX), 2, args);
    page = currentStack;
    pushWord(page, nm + nMethodGlueEntry);
    pushWord(page, unwind);
    pushWord(page, value);
    pushWord(page, receiver);
    backToNcodePop2();
  }

  // Frames above a home on their own page go with the home's frame when the
  // stack is cut below it (their hybrid contexts are found dead later), so
  // only a chain that crosses pages is discarded piece by piece.
  if (!live || !samePage) {
    Oop top = popFramesWithoutContext(page);
    if (top != home) nilContexts(top, home);
  }
  // Popping frames above the home leaves it as it was: live when it was.
  if (live) {
    uint32_t homeFp = hybridFp(home);
    StackPage *homePage = pageOf(homeFp);
    stackAtHead(homePage);
    uint32_t slot = frameCallerTop(homeFp, frameNumArgs(homeFp));
    stackWord(slot) = stackWord(homeFp + frameReturnOffset);
    homePage->savedSp = slot;
    homePage->savedFp = frameCallerFp(homeFp);
    if (!pageHasFrames(homePage)) {
      // The home was its page's bottom frame: rootReturn takes the value on.
      homePage->savedSp = slot;
    }
  } else {
    Oop sender = contextSlots(home)[ctxSender];
    resumeContext(sender);
  }
  pushWord(currentStack, value);
  backToNcodePopResult();
}

}  // extern "C"

// Conversions between frames and contexts.
//
// A frame gets a hybrid context on demand (frameMakeHybrid); its stack
// Array is filled from the frame whenever asked (frameEnsureStack), so a
// hybrid context never holds stale stack values that matter. Stabilizing
// writes the frame's pc and sender into the context and detaches it; a stable
// context gets a frame again only when resumed (stableToHybrid). Frames move
// between pages only through relocateDownTo, which rewrites the frame
// pointers held by the moved frames and by their contexts.
//
// Invariants:
// - bit 0 of a frame's n-method word is set exactly while fp - 4 holds its
//   context, and that context's slot 2 is fp + 1 and slot 1 caller fp + 1;
// - a page's bottomContextSlot is its bottom frame's context when it has one;
// - every store of a reference into a heap context or Array runs the store check.
#include "stack/stackFrame.h"

#include <algorithm>

#include "ext/exError.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "stack/contextChain.h"
#include "stack/frameHooks.h"
#include "stack/lookup.h"
#include "stack/send.h"
#include "stack/stackDepth.h"
#include "stack/vmRequests.h"
#include "tran/primCall.h"

static const char reportedPath[] = "src/stack/stackframe";

Oop contextOnTop;

namespace {

[[noreturn]] void allocFailure(const char *purpose, int line) {
  reportFatalf(esFatal | esCauseLimit, reportedPath, line, "Allocation failure for %s", purpose);
}

// A pointer object of that many slots: eden below its limit, then new space,
// then old space (reserve allowed); null when all fail.
ObjectHeader *allocPointers(Oop cls, uint32_t slots, Oop fill) {
  uint32_t bytes = slots * 4;
  if (ObjectHeader *h = allocInEdenUnderLimit(cls, bytes, flagsPointers)) {
    fillWords(bodyOf(h), slots, fill);
    return h;
  }
  if (ObjectHeader *h = allocInNewSpace(cls, 0, bytes, flagsPointers, fill)) return h;
  return allocInOldSpace(cls, 0, bytes, flagsPointers, fill, 1);
}

void storeContextSlot(Oop context, uint32_t slot, Oop value, int line) {
  storeSlot(hdr(context), slot, value, reportedPath, line);
}

// The stack Array's size for a frame of that n-method.
uint32_t stackArraySize(const NMethod *nm) { return std::max(nmFrameSize(nm), minContextStackSize); }

// Turns a hybrid context into a stable one with that pc and sender.
void makeStable(Oop context, Oop pc, Oop sender, int line) {
  ObjectHeader *h = hdr(context);
  storeContextSlot(context, ctxSender, sender, line);
  slotsOf(h)[ctxPc] = pc;
  h->classWord = realContextClass(h->classWord);
}

// The context of a frame, made when it has none.
Oop contextOfFrame(uint32_t fp, int failSoftly) {
  return frameHasContext(fp) ? frameContext(fp) : frameMakeHybrid(fp, failSoftly);
}

// The sender of a frame's context: the caller frame's context (made when
// needed), or the page's rootSenderSlot for a bottom frame.
Oop frameSender(uint32_t fp, int failSoftly) {
  if (isBottomFrame(fp)) return rootSenderSlot(pageOf(fp));
  return contextOfFrame(frameCallerFp(fp), failSoftly);
}

// Pops the newest frame of its page, leaving its caller suspended at the
// frame's return address; frees the page when the frame was its bottom one.
void popNewestFrame(uint32_t fp) {
  StackPage *page = pageOf(fp);
  uint32_t n = frameNumArgs(fp);
  uint32_t top = frameCallerTop(fp, n);
  stackWord(top) = stackWord(fp + frameReturnOffset);
  page->savedSp = top;
  page->savedFp = frameCallerFp(fp);
  if (!pageHasFrames(page)) stackDeAlloc(page);
}

// Makes the newest frame of its page stable and pops it; 0 when its context
// could not be made.
Oop stabilizeTopFrame(uint32_t fp, int failSoftly) {
  StackPage *page = pageOf(fp);
  Oop context = contextOfFrame(fp, failSoftly);
  if (!context) return 0;
  if (!frameEnsureStack(fp, page->savedSp + 4)) allocFailure("stable frame", __LINE__);
  Oop pc = smallIntegerOop((int32_t)(nmAddress(frameNMethod(fp)) - stackWord(page->savedSp)));
  Oop sender = frameSender(fp, 0);
  makeStable(context, pc, sender, __LINE__);
  popNewestFrame(fp);
  return context;
}

// Pushes a word on a page.
void pushWord(StackPage *page, uint32_t value) {
  page->savedSp -= 4;
  stackWord(page->savedSp) = value;
}


// A pc mapping translates the method again beside its translation: while
// its answer is not done, it runs again after a compaction, then after the
// whole zone is compacted with most stacks stabilized.
template <class Map, class Done>
int32_t mappedWithRoom(Map map, Done done) {
  int32_t answer = map();
  if (done(answer)) return answer;
  frameTranslatorHooks.compactNMethods();
  answer = map();
  if (done(answer)) return answer;
  stabilizeMostStacks();
  frameTranslatorHooks.compactAllNMethods();
  return map();
}

// The n-method of the frame that stands in for a context whose method slot
// holds no method (the image may store anything there): that of the method
// the context will run to report that it cannot be resumed, or of
// doesNotUnderstand: when its class has none. The frame resumes only at its
// cannot-resume entry, so the stand-in's code never runs; 0 when neither is
// found.
uint32_t standInNMethod(Oop context) {
  Oop cls = lookupClassOf(context);
  uint32_t nm = lookupForSend(cls, sysOop(cannotResumeSelectorX));
  if (nm == lookupNotUnderstood) nm = lookupForSend(cls, sysOop(dnuSelectorX));
  return nm > maxLookupCode ? nm : 0;
}

// A stable context of no method standing for an object that is no context
// (a sender or a process's context the image set to anything): resumed, it
// reports that it cannot be resumed, with the object as its receiver.
Oop contextStandingFor(Oop object) {
  ObjectHeader *h = allocPointers(sysOop(methodContextClassX), contextSlotCount, nilOop());
  if (!h) allocFailure("hybrid frame", __LINE__);
  storeSlot(h, ctxReceiver, object, reportedPath, __LINE__);
  slotsOf(h)[ctxSp] = smallIntegerOop(0);
  return oopOf(h);
}

}  // namespace

Oop realContextClass(Oop classWord) { return sysOopRegistry[classWord >> 2]; }

uint32_t frameCallee(uint32_t fp) {
  StackPage *page = pageOf(fp);
  if (fp == page->savedFp) return 0;
  uint32_t f = page->savedFp;
  while (frameCallerFp(f) != fp) {
    f = frameCallerFp(f);
    if (stackWord(f) == 0)
      reportFatal("frame is not on its page's chain", esFatal | esCauseVMBug, reportedPath, __LINE__);
  }
  return f;
}

uint32_t frameLowestStackWord(uint32_t fp) {
  uint32_t callee = frameCallee(fp);
  return callee ? frameCallerLowest(callee, frameNumArgs(callee)) : pageOf(fp)->savedSp + 4;
}

uint32_t frameSuspensionSlot(uint32_t fp) {
  uint32_t callee = frameCallee(fp);
  return callee ? callee + frameReturnOffset : pageOf(fp)->savedSp;
}

extern "C" {

int isLiveHybrid(Oop context) {
  ObjectHeader *h = hdr(context);
  if (!isHybridClassWord(h->classWord)) return 0;
  Oop *slots = slotsOf(h);
  uint32_t fp = slots[ctxSender] - 1;
  bool live = ((slots[ctxSender] - stackZone - 1) >> stackPageShift) < NumStacks && pageOf(fp)->savedSp < fp &&
              (stackWord(fp + frameNMethodOffset) & 1) && stackWord(fp + frameContextOffset) == context &&
              slots[ctxPc] == stackWord(fp) + 1;
  if (live) return 1;
  slots[ctxSender] = nilOop();
  slots[ctxPc] = smallIntegerOop(-(int32_t)nMethodCannotResumeEntry);
  h->classWord = realContextClass(h->classWord);
  return 0;
}

Oop frameMakeHybrid(uint32_t fp, int failSoftly) {
  NMethod *nm = frameNMethod(fp);
  Oop classWord = nmIsBlock(nm) ? hybridBlockContextClassWord : hybridMethodContextClassWord;
  ObjectHeader *h = allocInEdenUnderLimit(classWord, contextBodyBytes, flagsPointers);
  if (!h) h = allocInNewSpace(classWord, contextSlotCount, contextBodyBytes, flagsPointers, noFill);
  if (!h) h = allocInOldSpace(classWord, contextSlotCount, contextBodyBytes, flagsPointers, noFill, 1);
  if (!h) {
    if (failSoftly) return 0;
    allocFailure("hybrid frame", __LINE__);
  }
  Oop context = oopOf(h);
  Oop *slots = slotsOf(h);
  // Fill before the frame refers to the context, with the store check for
  // the two references a context in old space may take.
  storeCheck(h, nm->method, reportedPath, __LINE__);
  slots[ctxMethod] = nm->method;
  slots[ctxPc] = frameCallerFp(fp) + 1;
  slots[ctxSender] = fp + 1;
  storeCheck(h, frameReceiver(fp), reportedPath, __LINE__);
  slots[ctxReceiver] = frameReceiver(fp);
  slots[ctxSp] = smallIntegerOop(0);
  slots[ctxStack] = nilOop();
  stackWord(fp + frameContextOffset) = context;
  stackWord(fp + frameNMethodOffset) |= 1;
  if (isBottomFrame(fp)) {
    bottomContextSlot(pageOf(fp)) = context;
    uint32_t n = nmNumArgs(nm);
    if (!frameEnsureStack(fp, fp + frameReceiverOffset - 4 * std::min(n, 2u)))
      allocFailure("relocating frame", __LINE__);
  }
  return context;
}

Oop frameEnsureStack(uint32_t fp, uint32_t lowest) {
  NMethod *nm = frameNMethod(fp);
  Oop context = frameContext(fp);
  uint32_t n = nmNumArgs(nm);
  uint32_t size = stackArraySize(nm);
  uint32_t pushed = n > 2 ? n - 2 : 0;
  uint32_t count = (fp + frameReceiverOffset - lowest) / 4 + pushed;
  // A frame deeper than its method's frame size would write past the Array.
  if (count > size) reportFatal("frame deeper than its frame size", esFatal | esCauseVMBug, reportedPath, __LINE__);
  // Slot 5 is reused when it can hold the frame: a resumed context may bring
  // any Array the image stored there.
  Oop stack = contextSlots(context)[ctxStack];
  if (!isHeapOop(stack) || stack == nilOop() || !hasPointers(hdr(stack)) || slotCount(hdr(stack)) < size) {
    ObjectHeader *a = allocPointers(sysOop(arrayClassX), size, noFill);
    if (!a) return 0;
    stack = oopOf(a);
    fillWords(bodyOf(a), size, nilOop());
    storeContextSlot(context, ctxStack, stack, __LINE__);
  }
  ObjectHeader *a = hdr(stack);
  uint32_t i = 0;
  for (uint32_t k = 1; k <= pushed; k++) storeSlot(a, i++, stackWord(fp + 4 * (n - k)), reportedPath, __LINE__);
  for (uint32_t w = fp + frameFirstArgOffset; w >= lowest && w + 4 > lowest; w -= 4)
    storeSlot(a, i++, stackWord(w), reportedPath, __LINE__);
  contextSlots(context)[ctxSp] = smallIntegerOop((int32_t)count);
  for (; i < size; i++) slotsOf(a)[i] = nilOop();
  return stack;
}

Oop suspendTopContext(void) { return contextOfFrame(currentStack->savedFp, 0); }

Oop CLoadThisContext(void) { return suspendTopContext(); }

int stackReify(StackPage *page) {
  if (!pageHasFrames(page)) return 1;
  uint32_t lowest = page->savedSp + 4;
  for (uint32_t fp = page->savedFp; stackWord(fp) != 0; fp = frameCallerFp(fp)) {
    if (!contextOfFrame(fp, 1)) return 0;
    if (!frameEnsureStack(fp, lowest)) return 0;
    lowest = frameCallerLowest(fp, frameNumArgs(fp));
  }
  return 1;
}

int stackStabilize(StackPage *page) {
  if (!stackReify(page)) return 0;
  uint32_t suspension = page->savedSp;
  for (uint32_t fp = page->savedFp; stackWord(fp) != 0; fp = frameCallerFp(fp)) {
    Oop pc = smallIntegerOop((int32_t)(nmAddress(frameNMethod(fp)) - stackWord(suspension)));
    makeStable(frameContext(fp), pc, frameSender(fp, 0), __LINE__);
    suspension = fp + frameReturnOffset;
  }
  stackDeAlloc(page);
  return 1;
}

int stabilizeThisContext(Oop context, int failSoftly) {
  uint32_t fp = hybridFp(context);
  if (uint32_t callee = frameCallee(fp))
    if (!relocateDownTo(callee, failSoftly, 0)) return 0;
  if (stabilizeTopFrame(fp, failSoftly)) return 1;
  if (!failSoftly)
    reportFatal("Can't allocate for stabilizeThisContext", esFatal | esCauseLimit, reportedPath, __LINE__);
  return 0;
}

int stabilizeContextsWithMethod(Oop method) {
  for (;;) {
    uint32_t found = 0;
    for (StackPage *p = allocatedStacks.next; p != &allocatedStacks && !found; p = p->next)
      for (uint32_t fp = p->savedFp; stackWord(fp) != 0 && !found; fp = frameCallerFp(fp))
        if (frameNMethod(fp)->method == method) found = fp;
    if (!found) return 1;
    Oop context = contextOfFrame(found, 1);
    if (!context || !frameEnsureStack(found, frameLowestStackWord(found))) return 0;
    if (!stabilizeThisContext(context, 1)) return 0;
  }
}

uint32_t mustAddNMethod(Oop method) {
  uint32_t result = 0;
  for (int attempt = 0; attempt < 3; attempt++) {
    if (attempt == 1) frameTranslatorHooks.compactNMethods();
    if (attempt == 2) {
      stabilizeMostStacks();
      frameTranslatorHooks.compactAllNMethods();
    }
    result = frameTranslatorHooks.addNMethod(method, 0);
    if (result > maxLookupCode || result == lookupInvalidMethod) return result;
  }
  return result;
}

int32_t mustMapVToNPC(Oop context, int32_t pc, uint32_t nm) {
  mappedResumeDepth = -1;
  Oop method = contextSlots(context)[ctxMethod];
  // A frame that stands in for a method slot holding no method maps nothing
  // of the slot's.
  if (nm && nmAt(nm)->method != method) nm = 0;
  if (!nm) nm = frameTranslatorHooks.vToNMethod(method, 0);
  if (nm) {
    uint32_t special = 0;
    if (nmHasPrimitive(nmAt(nm))) {
      // 4 when the bytecodes cannot tell (the form with the marker).
      int32_t returnPc = primitiveReturnVPC(method);
      if (!returnPc) returnPc = 4;
      if (pc == 1) special = frameTranslatorHooks.mapPrimitiveRestart(nm);
      if (pc == returnPc) special = frameTranslatorHooks.mapPrimitiveReturn(nm);
      if (pc == returnPc + 1) special = frameTranslatorHooks.nPCofFirstNonPrimitiveVPC(nm);
    } else if (pc == 1) {
      special = frameTranslatorHooks.nPCofFirstNonPrimitiveVPC(nm);
    }
    if (special >= nm + nmHeaderBytes) return (int32_t)(special - nm);
  }
  return mappedWithRoom([&] { return frameTranslatorHooks.mapVToNPC(method, pc); }, [](int32_t o) { return o > 0; });
}

// The bytecode pc of a native offset, for a stable context's resumption:
// a mapping that found no room (0) is retried after making room. A full
// zone is no reason for the context to lose its place.
int32_t mustMapNToVPC(Oop method, int32_t offset) {
  return mappedWithRoom([&] { return lookupTranslatorHooks.mapNToVPC(method, offset); },
                        [](int32_t v) { return v != 0; });
}

int relocateDownTo(uint32_t fp, int failSoftly, int fromPrimitive) {
  StackPage *from = pageOf(fp);
  StackPage *entry = currentStack;
  // The bottom frame has no caller to leave behind: it alone overflows its page.
  if (isBottomFrame(fp)) reportFatal("Stack overflow", esFatal | esCauseLimit, reportedPath, __LINE__);
  uint32_t n = frameNumArgs(fp);
  // What moves must fit between a fresh page's header and its root area.
  uint32_t bytes = frameCallerTop(fp, n) - from->savedSp;
  if (bytes + sizeof(StackPage) > rootReturnOffset)
    reportFatal("Stack overflow", esFatal | esCauseLimit, reportedPath, __LINE__);
  promoteStack(from);
  StackPage *to = stackAlloc(failSoftly);
  if (!to) return 0;
  if (!fromPrimitive && from->receiver) {
    to->receiver = from->receiver;
    to->numArgs = from->numArgs;
    to->savedEsi = from->savedEsi;
    to->savedEdi = from->savedEdi;
    to->failAddr = from->failAddr;
    to->primErr = from->primErr;
    from->receiver = 0;
  }
  uint32_t callerFp = frameCallerFp(fp);
  Oop senderContext = contextOfFrame(callerFp, 0);
  rootSenderSlot(to) = senderContext;
  noteFramesMoved(from, callerFp, to);
  // The receiver and pushed arguments go above the root return address.
  uint32_t returnSlot = pageAddress(to) + rootReturnOffset;
  if (n > 2) {
    for (uint32_t k = 0; k <= n - 2; k++) stackWord(returnSlot - 4 * k) = stackWord(fp + 4 * (n - k));
    returnSlot -= 4 * (n - 1);
    stackWord(returnSlot) = (uint32_t)(uintptr_t)&rootReturn;
  }
  uint32_t newFp = returnSlot - 4;
  int32_t d = (int32_t)(newFp - fp);
  for (uint32_t a = from->savedSp; a <= fp; a += 4) stackWord(a + d) = stackWord(a);
  for (uint32_t f = from->savedFp + d; f != newFp; f = frameCallerFp(f)) {
    stackWord(f) += d;
    if (frameHasContext(f)) {
      Oop *slots = contextSlots(frameContext(f));
      slots[ctxPc] = frameCallerFp(f) + 1;
      slots[ctxSender] = f + 1;
    }
  }
  to->savedSp = from->savedSp + d;
  to->savedFp = from->savedFp + d;
  stackWord(newFp) = rootMarkerOf(to);
  if (frameHasContext(newFp)) {
    Oop context = frameContext(newFp);
    Oop *slots = contextSlots(context);
    slots[ctxPc] = rootMarkerOf(to) + 1;
    slots[ctxSender] = newFp + 1;
    bottomContextSlot(to) = context;
    if (!frameEnsureStack(newFp, newFp + frameReceiverOffset - 4 * std::min(n, 2u)))
      allocFailure("relocating frame", __LINE__);
  }
  uint32_t top = frameCallerTop(fp, n);
  stackWord(top) = stackWord(fp + frameReturnOffset);
  from->savedSp = top;
  from->savedFp = callerFp;
  if (fromPrimitive && entry && entry != from && !(currentStack == entry && allocatedStacks.next == entry))
    stackAtHead(entry);
  return 1;
}

// The running frame moves to a fresh page and its callers become stable
// contexts, so that the code of their methods can be freed: a chain of
// large methods active at once can otherwise hold the whole code zone. A
// caller's method is translated again when its context resumes. A
// primitive in progress (perform:) moves with the frame, as on an
// overflow. A page's bottom frame has no callers on its page.
int stabilizeCallersOfRunningFrame(void) {
  StackPage *page = currentStack;
  if (!page || !pageHasFrames(page)) return 0;
  uint32_t fp = page->savedFp;
  if (isBottomFrame(fp)) return 0;
  if (frameCallerTop(fp, frameNumArgs(fp)) - page->savedSp + sizeof(StackPage) > rootReturnOffset) return 0;
  if (!relocateDownTo(fp, 1, 0)) return 0;
  return stabilizeMostStacks();
}

// The code at the resume address expects a fixed number of words above the
// frame (mappedResumeDepth, when the mapping knows it); the image may set
// the stack pointer anywhere. Below it, that code would pop words of the
// frame's header: the missing operands are nil. Above it, the code would
// take the extra words for its operands (a send's receiver among them) and
// its own operands for others: they are dropped, as if the stack pointer
// had been where the code leaves it. The arguments and temporaries (floor)
// always stay.
static void fitResumeDepth(StackPage *page, uint32_t depth, uint32_t floor) {
  if (mappedResumeDepth < 0) return;
  uint32_t resume = stackWord(page->savedSp);
  if ((uint32_t)mappedResumeDepth < depth) {
    uint32_t extra = depth - std::max((uint32_t)mappedResumeDepth, floor);
    page->savedSp += 4 * extra;
    stackWord(page->savedSp) = resume;
    return;
  }
  if ((uint32_t)mappedResumeDepth == depth) return;
  uint32_t missing = (uint32_t)mappedResumeDepth - depth;
  if (page->savedSp - pageAddress(page) < 4 * (missing + 1) + sizeof(StackPage))
    reportFatal("context stack too deep to resume", esFatal | esCauseLimit, reportedPath, __LINE__);
  stackWord(page->savedSp) = nilOop();
  for (uint32_t k = 1; k < missing; k++) pushWord(page, nilOop());
  pushWord(page, resume);
}

// The pc map records no depth at the prologue's resume points. After a
// primitive's call the frame build pushes one word above the arguments and
// temporaries: the failure code, which the first instruction takes; at the
// return point of a primitive that committed, its answer, which that code
// reads from the same word.
static void notePrologueDepth(uint32_t nm, uint32_t resume) {
  NMethod *m = nmAt(nm);
  if (mappedResumeDepth >= 0 || !nmHasPrimitive(m)) return;
  if (resume != frameTranslatorHooks.nPCofFirstNonPrimitiveVPC(nm) &&
      resume != frameTranslatorHooks.mapPrimitiveReturn(nm))
    return;
  mappedResumeDepth = (int32_t)(nmNumArgs(m) + nmNumTemps(m) + 1);
}

StackPage *stableToHybrid(Oop context) {
  ObjectHeader *h = hdr(context);
  Oop *slots = slotsOf(h);
  Oop method = slots[ctxMethod];
  uint32_t nmAddr = frameTranslatorHooks.vToNMethod(method, 0);
  // A method slot holding no method (the image may store anything there)
  // gets a stand-in frame that reports, as an Error, that the context
  // cannot be resumed.
  bool standIn = false;
  if (!nmAddr) {
    uint32_t result = mustAddNMethod(method);
    if (result == lookupInvalidMethod) {
      if (uint32_t nm = standInNMethod(context)) {
        result = nm;
        standIn = true;
      }
    }
    if (result <= maxLookupCode)
      reportFatal(result == lookupInvalidMethod ? "Unable to translate method for execution. Invalid method."
                                                : "Unable to translate method for execution. No room in code cache.",
                  esFatal | 9, reportedPath, __LINE__);
    nmAddr = result;
  }
  NMethod *nm = nmAt(nmAddr);
  uint32_t n = nmNumArgs(nm);
  Oop pc = slots[ctxPc];
  Oop receiver = slots[ctxReceiver];
  // The stack the frame gets back: the Array's first sp elements. The image
  // may store anything in these slots: sp is bounded by the Array.
  Oop stackOop = slots[ctxStack];
  bool hasArray = isHeapOop(stackOop) && stackOop != nilOop() && hasPointers(hdr(stackOop));
  int32_t spValue = isSmallInteger(slots[ctxSp]) ? smallIntegerValue(slots[ctxSp]) : 0;
  uint32_t sp = std::min((uint32_t)std::max(spValue, 0), hasArray ? slotCount(hdr(stackOop)) : 0u);
  sp = std::min(sp, stackArraySize(nm));
  auto element = [&](uint32_t i) { return i <= sp ? slotsOf(hdr(stackOop))[i - 1] : nilOop(); };
  uint32_t pushed = n > 2 ? n - 2 : 0;
  uint32_t firstPushed = pushed + 1;
  // Every place the frame resumes at reads its arguments and temporaries
  // from the frame: a stack pointer below them (the image may store any)
  // would leave them to whatever the page held before. They are nil.
  uint32_t floor = std::min(n + nmNumTemps(nm), stackArraySize(nm));
  uint32_t depth = std::max(sp, floor);

  Oop sender = slots[ctxSender];
  StackPage *page = nullptr;
  uint32_t callerFp = 0;
  if (isHybridContext(sender) && isLiveHybrid(sender)) {
    uint32_t senderFp = hybridFp(sender);
    StackPage *senderPage = pageOf(senderFp);
    if (senderFp == senderPage->savedFp && nmFrameSize(nm) + 12 < (senderPage->savedSp - senderPage->limit) / 4) {
      page = senderPage;
      callerFp = senderFp;
      stackAtHead(page);
    }
  }
  if (!page) {
    page = stackAlloc(0);
    rootSenderSlot(page) = sender;
    bottomContextSlot(page) = context;
    if (sender == nilOop()) page->depthBelow = 0;
    callerFp = rootMarkerOf(page);
  }
  // A frame that would reach the page header (an image-made stack deeper
  // than a page) is refused rather than written over the header.
  uint32_t words = (n > 2 ? n - 1 : 0) + frameHeaderWords + 1 + (depth > pushed ? depth - pushed : 0) + 1;
  if (page->savedSp - pageAddress(page) < 4 * words + sizeof(StackPage))
    reportFatal("context stack too deep to resume", esFatal | esCauseLimit, reportedPath, __LINE__);

  uint32_t returnSlot = page->savedSp;
  uint32_t returnAddress = stackWord(returnSlot);
  if (n > 2) {
    stackWord(returnSlot) = receiver;
    for (uint32_t k = 1; k <= pushed; k++) stackWord(returnSlot - 4 * k) = element(k);
    returnSlot -= 4 * (n - 1);
    stackWord(returnSlot) = returnAddress;
  }
  uint32_t fp = returnSlot - 4;
  stackWord(fp) = callerFp;
  stackWord(fp + frameContextOffset) = context;
  stackWord(fp + frameNMethodOffset) = nmAddr + 1;
  stackWord(fp + frameReceiverOffset) = receiver;
  // A stand-in's frame keeps the context's own class.
  bool block = standIn ? h->classWord == sysOop(blockContextClassX) : nmIsBlock(nm);
  h->classWord = block ? hybridBlockContextClassWord : hybridMethodContextClassWord;
  slots[ctxPc] = callerFp + 1;
  slots[ctxSender] = fp + 1;
  page->savedFp = fp;
  page->savedSp = fp + frameReceiverOffset;
  for (uint32_t i = firstPushed; i <= depth; i++) pushWord(page, element(i));

  // The resume address; the cannot-resume entry stands on the stack while
  // the pc is mapped, so the stack is complete if the mapping walks it.
  pushWord(page, nmAddr + nMethodCannotResumeEntry);
  bool immutable = isImmutableObj(h) || (hasArray && isImmutableObj(hdr(stackOop)));
  // A receiver the method may not run on (stored into the context, or a
  // damaged image's) never reaches its code.
  if (standIn || nmFrameSize(nm) == 0 || immutable || !isSmallInteger(pc) ||
      !methodRunsOn(method, lookupClassOfWord(lookupClassOf(receiver))))
    return page;
  int32_t pcValue = smallIntegerValue(pc);
  if (pcValue < 0) {
    // A native pc resumes there only when it is an offset that maps back to
    // a bytecode of the method; any other (a damaged context) would jump
    // into the middle of an instruction, and resumes at the cannot-resume
    // entry instead. The mapping may compact the code zone: the frame's
    // n-method is read again.
    // Without a translator (hand-made n-methods) only the range is known.
    uint32_t offset = (uint32_t)-pcValue;
    if (offset == nMethodCannotResumeEntry || offset < nmHeaderBytes || offset >= nm->usedSize) return page;
    uint32_t resumeSlot = page->savedSp;
    mappedResumeDepth = -1;
    bool mapped = lookupTranslatorHooks.mapNToVPC == noLookupTranslatorHooks.mapNToVPC ||
                  mustMapNToVPC(method, (int32_t)offset) > 0;
    if (!mapped) return page;
    uint32_t nmNow = frameNMethodWord(fp) & ~3u;
    stackWord(resumeSlot) = nmNow + offset;
    notePrologueDepth(nmNow, nmNow + offset);
    fitResumeDepth(page, depth, floor);
    return page;
  }
  uint32_t resumeSlot = page->savedSp;
  int32_t offset = mustMapVToNPC(context, pcValue, nmAddr);
  // The mapping may have compacted the code zone: the n-method of the frame
  // is read again from the frame.
  if (offset <= 0) return page;
  uint32_t nmNow = frameNMethodWord(fp) & ~3u;
  stackWord(resumeSlot) = nmNow + offset;
  notePrologueDepth(nmNow, nmNow + offset);
  fitResumeDepth(page, depth, floor);
  return page;
}

void resumeContext(Oop context) {
  StackPage *page;
  if (!isWholeContext(context)) context = contextStandingFor(context);
  if (isLiveHybrid(context)) {
    uint32_t fp = hybridFp(context);
    page = pageOf(fp);
    // Newer frames are discarded; their contexts are found dead later.
    if (uint32_t callee = frameCallee(fp)) {
      uint32_t top = frameCallerTop(callee, frameNumArgs(callee));
      stackWord(top) = stackWord(callee + frameReturnOffset);
      page->savedSp = top;
      page->savedFp = fp;
    }
  } else {
    page = stableToHybrid(context);
  }
  stackAtHead(page);
  page->receiver = 0;
  uint32_t nm = nmAddress(frameNMethod(page->savedFp));
  if (nmHasPrimitive(nmAt(nm))) {
    uint32_t resume = stackWord(page->savedSp);
    uint32_t primReturn = frameTranslatorHooks.mapPrimitiveReturn(nm);
    if (resume == primReturn || resume == frameTranslatorHooks.mapPrimitiveRestart(nm))
      page->failAddr = primReturn - nMethodPrimitiveJumpSize;
  }
}

void CrootReturn(void) {
  StackPage *page = currentStack;
  Oop sender = rootSenderSlot(page);
  if (sender != nilOop()) {
    uint32_t below = page->depthBelow;
    stackDeAlloc(page);
    resumeContext(sender);
    // The sender rebuilt at the bottom of a fresh page: what lay below the
    // returning page, less the sender itself.
    StackPage *now = currentStack;
    if (below != unknownDepth && below > 0 && bottomContextSlot(now) == sender && now->depthBelow == unknownDepth &&
        isBottomFrame(now->savedFp))
      now->depthBelow = below - 1;
    return;
  }
  contextOnTop = bottomContextSlot(page);
  stackDeAlloc(page);
  if (!contextOnTop) reportFatal("rootReturn found no bottom context", esFatal | esCauseVMBug, reportedPath, __LINE__);
  if (isLiveHybrid(contextOnTop))
    reportFatal("rootReturn encountered a valid hybrid context", esFatal | esCauseVMBug, reportedPath, __LINE__);
  StackPage *next = stableToHybrid(contextOnTop);
  pushWord(next, (uint32_t)(uintptr_t)&cantReturn);
}

}  // extern "C"

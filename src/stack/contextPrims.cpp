// The context primitives: pc mapping, stack elements and instance
// variables of contexts whose values may live in frames, the sender-chain
// searches, and cutting the chain.
//
// A live hybrid context's stack elements are read from its frame: the
// pushed arguments (n > 2) above the return address, then the register
// arguments, temporaries and operands downwards from fp - 16. Writes go
// through the context made stable, so that the frame never holds a value
// its context does not.
#include "stack/contextPrims.h"

#include "ext/exPrimUtil.h"
#include "mman/mmBecome.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "stack/contextChain.h"
#include "stack/contexts.h"
#include "stack/stackDepth.h"
#include "stack/frameHooks.h"
#include "stack/lookup.h"
#include "stack/stackFrame.h"
#include "tran/methodHeader.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

static const char reportedPath[] = "src/stack/contextprims";

namespace {

constexpr int pfNotFound = 10;

bool isLive(Oop context) { return isHybridContext(context) && isLiveHybrid(context); }

// The class whose format describes the receiver (the real class of a
// hybrid class word).
Oop formatClassOf(Oop o) {
  Oop word = hdr(o)->classWord;
  return isHybridClassWord(word) ? realContextClass(word) : classOf(o);
}
uint32_t namedCount(Oop o) { return namedSlotsOfFormat(classFormat(formatClassOf(o))); }
// Pointer slots of a body; 0 for immediates and byte objects, whose words
// are no oops.
uint32_t pointerSlots(Oop o) { return isHeapOop(o) && hasPointers(hdr(o)) ? wordSize(hdr(o)) : 0; }

bool isArray(Oop o) { return isHeapOop(o) && hdr(o)->classWord == sysOop(arrayClassX); }

Oop primNativePcOf(Oop context, Oop pc) {
  if (!isWholeContext(context)) return fail(pfBadReceiver);
  if (!isSmallInteger(pc) || smallIntegerValue(pc) < 1) return fail(pfBadArgument);
  uint32_t nm = isLive(context) ? nmAddress(frameNMethod(hybridFp(context))) : 0;
  int32_t offset = mustMapVToNPC(context, smallIntegerValue(pc), nm);
  if (offset <= 0) return fail(pfGeneric);
  return smallIntegerOop(-offset);
}

Oop primBytecodePcOf(Oop context, Oop pc) {
  if (!isWholeContext(context)) return fail(pfBadReceiver);
  if (!isSmallInteger(pc) || smallIntegerValue(pc) >= 0) return fail(pfBadArgument);
  Oop method = contextSlots(context)[ctxMethod];
  int32_t offset = -smallIntegerValue(pc);
  int32_t v = lookupTranslatorHooks.mapNToVPC(method, offset);
  if (v <= 0) {
    frameTranslatorHooks.compactNMethods();
    v = lookupTranslatorHooks.mapNToVPC(method, offset);
  }
  if (v <= 0) {
    if (!stabilizeMostStacks()) return fail(pfNoMemory);
    frameTranslatorHooks.compactAllNMethods();
    v = lookupTranslatorHooks.mapNToVPC(method, offset);
  }
  if (v <= 0) return fail(pfGeneric);
  return smallIntegerOop(v);
}

// Stack element j (0-based) of a live hybrid context; false when beyond
// its frame.
bool frameStackElement(uint32_t fp, uint32_t j, Oop &out) {
  uint32_t n = frameNumArgs(fp);
  if (n > 2 && j < n - 2) {
    out = stackWord(fp + 4 * (n - 1 - j));
    return true;
  }
  uint32_t k = n > 2 ? j - (n - 2) : j;
  uint32_t address = fp - 16 - 4 * k;
  if (k < 0x3fffffff && address >= frameLowestStackWord(fp) && address < fp) {
    out = stackWord(address);
    return true;
  }
  uint32_t fs = nmFrameSize(frameNMethod(fp));
  if (k < (fs > 12 ? fs : 12)) {
    out = nilOop();
    return true;
  }
  return false;
}

Oop primStackAt(Oop context, Oop index) {
  if (!isWholeContext(context)) return fail(pfBadReceiver);
  // Asking whether a hybrid context is live makes a dead one stable.
  bool hybrid = isHybridContext(context);
  bool live = hybrid && isLiveHybrid(context);
  // A failure on a live context leaves its stack Array filled from the
  // frame, for the failure code to read.
  auto failing = [&](int kind) {
    if (live) frameEnsureStack(hybridFp(context), frameLowestStackWord(hybridFp(context)));
    return fail(kind);
  };
  if (!isSmallInteger(index)) return failing(pfBadArgument);
  int32_t i = smallIntegerValue(index);
  if (i < 1) return failing(pfOutOfBounds);
  uint32_t j = (uint32_t)(i - 1);
  if (hybrid && !live) return nilOop();
  if (!live) {
    Oop stack = contextSlots(context)[ctxStack];
    if (!isArray(stack)) return fail(pfBadReceiver);
    if (j >= slotCount(hdr(stack))) return fail(pfOutOfBounds);
    return slotsOf(hdr(stack))[j];
  }
  Oop value;
  if (!frameStackElement(hybridFp(context), j, value)) return failing(pfOutOfBounds);
  return value;
}

// The context of the current page's newest frame, given one when needed.
Oop runningContext() {
  uint32_t fp = currentStack->savedFp;
  return frameHasContext(fp) ? frameContext(fp) : frameMakeHybrid(fp, 0);
}

void reinstate(Oop running) {
  if (isLive(running)) stackAtHead(pageOf(hybridFp(running)));
  else stableToHybrid(running);
}

Oop storeIntoStack(Oop context, uint32_t j, Oop value) {
  Oop stack = contextSlots(context)[ctxStack];
  if (!isArray(stack)) return fail(pfBadReceiver);
  if (j >= slotCount(hdr(stack))) return fail(pfOutOfBounds);
  storeSlot(hdr(stack), j, value, reportedPath, 1035);
  return value;
}

Oop primStackAtPut(Oop context, Oop index, Oop value) {
  if (!isWholeContext(context)) return fail(pfBadReceiver);
  uint32_t j = (uint32_t)(((int32_t)index >> 2) - 1);
  if (isLive(context)) {
    commitPrimitive(value);
    if (isLive(context)) {
      Oop running = runningContext();
      stabilizeThisContext(context, 0);
      Oop stack = contextSlots(context)[ctxStack];
      if (!isArray(stack) || j >= slotCount(hdr(stack))) {
        reinstate(running);
        return fail(pfOutOfBounds);
      }
      storeSlot(hdr(stack), j, value, reportedPath, 1059);
      reinstate(running);
      return value;
    }
  }
  return storeIntoStack(context, j, value);
}

Oop primSlotAt(Oop receiver, Oop index) {
  if (!isSmallInteger(index)) return fail(pfBadArgument);
  int32_t i = smallIntegerValue(index);
  uint32_t slots = pointerSlots(receiver);
  if (i < 1 || !slots || namedCount(receiver) + (uint32_t)i > slots) return fail(pfOutOfBounds);
  return slotsOf(hdr(receiver))[namedCount(receiver) + (uint32_t)i - 1];
}

Oop primSlotAtPut(Oop receiver, Oop index, Oop value) {
  if (!isSmallInteger(index)) return fail(pfBadArgument);
  int32_t i = smallIntegerValue(index);
  uint32_t slots = pointerSlots(receiver);
  if (i < 1 || !slots || namedCount(receiver) + (uint32_t)i > slots) return fail(pfOutOfBounds);
  storeSlot(hdr(receiver), namedCount(receiver) + (uint32_t)i - 1, value, "src/stack/contexts", 1144);
  return value;
}

Oop primIndexedSize(Oop receiver) {
  if (!isHeapOop(receiver)) return fail(pfWrongClass);
  int32_t count = (int32_t)pointerSlots(receiver) - (int32_t)namedCount(receiver);
  if (count > 0) return smallIntegerOop(count);
  if (formatIsIndexable(classFormat(formatClassOf(receiver)))) return smallIntegerOop(0);
  return fail(pfWrongClass);
}

Oop primInstVarAt(Oop receiver, Oop index) {
  if (!isSmallInteger(index)) return fail(pfBadArgument);
  int32_t i = smallIntegerValue(index);
  if (!isHeapOop(receiver) || i < 1 || (uint32_t)i > namedCount(receiver) ||
      (uint32_t)i > pointerSlots(receiver))
    return fail(pfOutOfBounds);
  if (isHybridContext(receiver)) return CLoadContextInstVar(receiver, 4 * (uint32_t)(i - 1));
  return slotsOf(hdr(receiver))[i - 1];
}

Oop primInstVarAtPut(Oop receiver, Oop index, Oop value) {
  if (!isSmallInteger(index)) return fail(pfBadArgument);
  int32_t i = smallIntegerValue(index);
  if (!isHeapOop(receiver) || i < 1 || (uint32_t)i > namedCount(receiver) ||
      (uint32_t)i > pointerSlots(receiver))
    return fail(pfOutOfBounds);
  uint32_t k = (uint32_t)(i - 1);
  // A class's format may not name slots that its instances lack, nor change
  // what the engine makes of a class it holds.
  if (refusesClassSlotStore(receiver, k, value)) return fail(pfBadArgument);
  if (isImmutableObj(hdr(receiver))) return fail(pfImmutable);
  commitPrimitive(value);
  if (isHybridContext(receiver)) return storeContextInstVar(receiver, value, k);
  Oop old = slotsOf(hdr(receiver))[k];
  storeContextInstVar(receiver, value, k);
  // A class's chain or layout changed: what was found and translated for the
  // old ones may not run on its instances.
  nmClassSlotStored(receiver, k, old);
  return value;
}

Oop primFindEither(Oop receiver, Oop a, Oop b) {
  if (!isWholeContext(receiver)) return fail(pfBadReceiver);
  Oop found = findContextInChain(receiver, a, b);
  return found ? found : fail(pfNotFound);
}

Oop primHasSender(Oop receiver, Oop context) {
  if (!isWholeContext(receiver)) return fail(pfBadReceiver);
  return findContextInChain(receiver, context, context) ? trueOop() : falseOop();
}

// Whether a stable context's method carries the handler or unwind mark.
bool methodIsMarked(Oop context) {
  Oop method = contextSlots(context)[ctxMethod];
  int b0 = bytecodeHeaderByte(method);
  return b0 >= 0 && (b0 & mhLongForm) && (b0 & (mhHandler | mhUnwind));
}

Oop primFindNextUnwind(Oop receiver, Oop limit) {
  if (!isWholeContext(receiver)) return fail(pfBadReceiver);
  if (limit != nilOop() && !isContextObject(limit)) return fail(pfBadArgument);
  if (limit != nilOop()) isLiveHybrid(limit);
  Oop nil = nilOop();
  uint32_t fp = 0;
  Oop c = 0;
  ChainCycleGuard guard;
  auto stepFromFrame = [&](uint32_t f) {
    if (isBottomFrame(f)) {
      c = rootSenderSlot(pageOf(f));
      fp = 0;
    } else {
      fp = frameCallerFp(f);
    }
  };
  if (isLive(receiver)) stepFromFrame(hybridFp(receiver));
  else c = contextSlots(receiver)[ctxSender];
  for (;;) {
    if (fp) {
      if (frameHasContext(fp) && frameContext(fp) == limit) return nil;
      if (frameNMethod(fp)->flags & (nmfUnwind | nmfHandler))
        return frameHasContext(fp) ? frameContext(fp) : frameMakeHybrid(fp, 0);
      stepFromFrame(fp);
      continue;
    }
    if (c == nil || c == limit || !isWholeContext(c) || guard.cycled(c)) return nil;
    if (isLive(c)) {
      fp = hybridFp(c);
      continue;
    }
    if (methodIsMarked(c)) return c;
    c = contextSlots(c)[ctxSender];
  }
}

Oop primTerminateTo(Oop receiver, Oop newSender) {
  if (!isWholeContext(receiver)) return fail(pfBadReceiver);
  if (newSender != nilOop() && !isContextObject(newSender)) return fail(pfBadArgument);
  if (isImmutableObj(hdr(receiver))) return fail(pfImmutable);
  if (isLive(receiver)) {
    if (hybridFp(receiver) == currentStack->savedFp) commitPrimitive(receiver);
    if (isLive(receiver) && !isBottomFrame(hybridFp(receiver))) {
      commitPrimitive(receiver);
      if (isLive(receiver) && !isBottomFrame(hybridFp(receiver))) {
        promoteStack(currentStack);
        relocateDownTo(hybridFp(receiver), 0, 1);
      }
    }
  }
  if (newSender == nilOop() || findContextInChain(receiver, newSender, newSender)) {
    Oop sender = isLive(receiver) ? rootSenderSlot(pageOf(hybridFp(receiver))) : contextSlots(receiver)[ctxSender];
    nilContexts(sender, newSender);
  }
  storeContextInstVar(receiver, newSender, ctxSender);
  return receiver;
}

}  // namespace

extern "C" void initContextPrimitives(void) {
  initStackDepthPrimitives();
  addCPrimitive(524, primNativePcOf, 1);
  addCPrimitive(525, primBytecodePcOf, 1);
  addCPrimitive(527, primStackAt, 1);
  addCPrimitive(528, primStackAtPut, 2);
  addCPrimitive(800, primSlotAt, 1);
  addCPrimitive(801, primSlotAtPut, 2);
  addCPrimitive(802, primIndexedSize, 0);
  addCPrimitive(803, primInstVarAt, 1);
  addCPrimitive(804, primInstVarAtPut, 2);
  addCPrimitive(806, primFindEither, 2);
  addCPrimitive(807, primHasSender, 1);
  addCPrimitive(808, primFindNextUnwind, 1);
  addCPrimitive(809, primTerminateTo, 1);
}

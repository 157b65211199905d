// The object primitives: identity, class, identity hash and its maximum, the
// immutability bit, and changing the class of an existing object.
//
// Changing a class checks everything first and changes nothing on failure:
// the object's body must fit the new class's format (pointers for a pointer
// class, the word count for a fixed class, at least the named slots for an
// indexable one; bytes only for a byte-indexable class), and an object bound
// to a frame never changes class, since its frame reads the class word.
//
// Making a context immutable that is bound to a live frame first makes it
// stable: translated code writes a live frame's slots directly, past any
// immutability check. That needs the primitive's frame (commit) and may move
// frames; the activation that ran the primitive is put back in charge
// before it answers.
#include "mman/mmObjectPrims.h"

#include "ext/exPrimUtil.h"
#include "mman/mmAccess.h"
#include "mman/mmIncGC.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "stack/stackFrame.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

static const char reportedPath[] = "src/mman/mmObjectPrims";

namespace {

// ---- Identity and class.

Oop primIdentical(Oop receiver, Oop arg) { return booleanOop(receiver == arg); }
Oop primNotIdentical(Oop receiver, Oop arg) { return booleanOop(receiver != arg); }
Oop primIdenticalOf(Oop, Oop a, Oop b) { return booleanOop(a == b); }
Oop primNotIdenticalOf(Oop, Oop a, Oop b) { return booleanOop(a != b); }
Oop primClass(Oop receiver) { return classOf(receiver); }
Oop primClassOf(Oop, Oop o) { return classOf(o); }

// ---- Identity hash.

Oop identityHash(Oop o) {
  if (isImmediate(o)) return fail(pfWrongClass);
  return smallIntegerOop((int32_t)getObjHash(hdr(o)));
}
Oop primIdentityHash(Oop receiver) { return identityHash(receiver); }
Oop primIdentityHashOf(Oop, Oop o) { return identityHash(o); }

// The hash an object already has: immediates are their own.
Oop primExistingHash(Oop receiver) {
  if (isSmallInteger(receiver)) return receiver;
  if (isCharacter(receiver)) return smallIntegerOop((int32_t)characterValue(receiver));
  uint32_t hash = hdr(receiver)->flags & fHashMask;
  return hash ? smallIntegerOop((int32_t)hash) : fail(pfWrongClass);
}

Oop primHasHash(Oop receiver) { return booleanOop(isImmediate(receiver) || (hdr(receiver)->flags & fHashMask)); }

// Low 14 bits of 0 leave no hash, so getObjHash assigns a fresh one.
Oop primSetHash(Oop receiver, Oop n) {
  if (isImmediate(receiver)) return fail(pfWrongClass);
  if (!isSmallInteger(n)) return fail(pfBadArgument);
  ObjectHeader *h = hdr(receiver);
  h->flags = (h->flags & ~fHashMask) | ((uint32_t)smallIntegerValue(n) & fHashMask);
  return smallIntegerOop((int32_t)getObjHash(h));
}

Oop primMaxHash(Oop) { return maximumIdentityHashValue(); }

// ---- Immutability.

bool isImmutable(Oop o) { return isImmediate(o) || isImmutableObj(hdr(o)); }

Oop primIsImmutable(Oop receiver) { return booleanOop(isImmutable(receiver)); }
Oop primIsImmutableOf(Oop, Oop o) { return booleanOop(isImmutable(o)); }

// Puts the activation that ran the primitive back in charge after frames moved.
void reinstate(Oop running) {
  if (isHybridContext(running) && isLiveHybrid(running)) {
    StackPage *page = pageOf(hybridFp(running));
    if (currentStack != page || allocatedStacks.next != page) stackAtHead(page);
  } else {
    stableToHybrid(running);
  }
}

// A live frame-bound context becomes stable before it is made immutable.
Oop freezeLiveContext(Oop context, Oop former) {
  commitPrimitive(former);
  Oop running = suspendTopContext();
  stackAtHead(currentStack);
  bool stable = !isLiveHybrid(context) || stabilizeThisContext(context, 1);
  if (stable) hdr(context)->flags |= fImmutable;
  reinstate(running);
  if (!stable) return fail(pfNoMemory);
  return commitPrimitiveAndHandleRequests(former);
}

Oop setImmutability(Oop o, Oop flag) {
  Oop former = booleanOop(isImmutable(o));
  if (flag == trueOop()) {
    if (isImmediate(o)) return former;
    if (isHybridContext(o) && isLiveHybrid(o)) return freezeLiveContext(o, former);
    hdr(o)->flags |= fImmutable;
    return former;
  }
  if (flag == falseOop()) {
    if (isImmediate(o)) return fail(pfWrongClass);
    hdr(o)->flags &= ~fImmutable;
    return former;
  }
  return fail(pfBadArgument);
}

Oop primSetImmutable(Oop receiver, Oop flag) { return setImmutability(receiver, flag); }
Oop primSetImmutableOf(Oop, Oop o, Oop flag) { return setImmutability(o, flag); }

// ---- Changing the class.

// The GC-special bits that a pointer object gets from a class format; an
// indexable ephemeron class makes weak objects.
uint32_t gcSpecialBitsFor(uint32_t format) {
  uint32_t bits = 0;
  if (format & (cfWeak | cfEphemeron)) bits |= fGCSpecial;
  if ((format & (cfPointers | cfEphemeron | cfIndexable | cfWeak)) == (cfPointers | cfEphemeron))
    bits |= fEphemeronNotWeak;
  return bits;
}

// Gives t the class; the GC-special bits of a pointer object become
// `special`. The shape checks have all passed. Answers -1, or the failure kind.
int changeClass(ObjectHeader *t, Oop cls, bool setSpecial, uint32_t special) {
  if (isImmutableObj(t)) return pfImmutable;
  if (isPermObj(t) && !registerInOldRt(t)) return pfGeneric;
  storeCheck(t, cls, reportedPath, __LINE__);
  bool wasWeak = isWeak(t), wasEphemeron = isEphemeron(t);
  t->classWord = cls;
  if (setSpecial) {
    t->flags = (t->flags & ~fWeakMask) | special;
    incGCObjClassChanged(t, wasWeak, wasEphemeron);
  }
  return -1;
}

// The receiver, a class, takes o as an instance. SmallInteger and Character
// take none: their instances are immediates.
Oop primAdoptInstance(Oop cls, Oop o) {
  if (!isInstantiableClass(cls)) return fail(pfWrongClass);
  if (isImmediate(o)) return fail(pfBadArgument);
  ObjectHeader *h = hdr(o);
  uint32_t format = classFormat(cls), named = namedSlotsOfFormat(format);
  if (hasPointers(h)) {
    if (!formatIsPointers(format) || isHybridClassWord(h->classWord)) return fail(pfBadArgument);
    uint32_t words = wordSize(h);
    bool fits = formatIsIndexable(format) ? words >= named && !isEphemeron(h) : words == named;
    if (!fits) return fail(pfBadArgument);
  } else if (!formatIsByteIndexable(format) || formatNamesSlotsOverBytes(format) || !byteSizeFitsClass(cls, byteSize(h))) {
    return fail(pfBadArgument);
  }
  int kind = changeClass(h, cls, formatIsPointers(format), gcSpecialBitsFor(format));
  return kind < 0 ? cls : fail(kind);
}

// The receiver becomes an instance of p's class.
Oop primChangeClassToThatOf(Oop o, Oop p) {
  if (isImmediate(o) || isHybridClassWord(hdr(o)->classWord)) return fail(pfWrongClass);
  if (isImmediate(p) || isHybridClassWord(hdr(p)->classWord)) return fail(pfBadArgument);
  ObjectHeader *h = hdr(o), *model = hdr(p);
  Oop cls = model->classWord;
  if (inheritsFromImmediateClass(cls)) return fail(pfBadArgument);
  if (hasPointers(h)) {
    if (!hasPointers(model)) return fail(pfBadArgument);
    uint32_t format = classFormat(cls);
    bool fits = formatIsIndexable(format) ? !isEphemeron(h) && wordSize(h) >= namedSlotsOfFormat(format)
                                          : wordSize(h) == wordSize(model);
    if (!fits) return fail(pfBadArgument);
  } else if (hasPointers(model) || !byteSizeFitsClass(cls, byteSize(h))) {
    return fail(pfBadArgument);
  }
  int kind = changeClass(h, cls, hasPointers(h), model->flags & fWeakMask);
  return kind < 0 ? o : fail(kind);
}

}  // namespace

void initObjectPrims(void) {
  addCPrimitive(110, primIdentical, 1);
  addCPrimitive(109, primNotIdentical, 1);
  addCPrimitive(210, primIdenticalOf, 2);
  addCPrimitive(209, primNotIdenticalOf, 2);
  addCPrimitive(111, primClass, 0);
  addCPrimitive(211, primClassOf, 1);
  addCPrimitive(75, primIdentityHash, 0);
  addCPrimitive(1075, primIdentityHash, 0);
  addCPrimitive(175, primIdentityHashOf, 1);
  addCPrimitive(1061, primExistingHash, 0);
  addCPrimitive(1060, primHasHash, 0);
  addCPrimitive(1062, primSetHash, 1);
  addCPrimitive(1065, primMaxHash, 0);
  addCPrimitive(1063, primIsImmutable, 0);
  addCPrimitive(176, primIsImmutableOf, 1);
  addCPrimitive(1064, primSetImmutable, 1);
  addCPrimitive(177, primSetImmutableOf, 2);
  addCPrimitive(535, primChangeClassToThatOf, 1);
  addCPrimitive(536, primAdoptInstance, 1);
}

// The two-way exchange of identities.
//
// Every reference points at a header, so two objects exchange identities by
// exchanging what their headers describe (class, size code, kind bits and
// body) while each header keeps its hash, its remembered-table and mark bits
// and its immutability. Bodies live under rules of their space, so a body
// that a header may not own is copied into a holder of the right space:
// - a new header owns only a new-space body, or a large or fixed one;
// - a perm body stays with perm space's headers' free list when it is left
//   behind; an old or perm header never owns a new-space body.
// The plan below says, for each header, whether it takes the other's body
// by pointer or a copy of it in a new-space, large-space or old-space holder;
// whatever body is copied out is freed (old and perm data to their free
// lists, a new inline body marked abandoned so that the walk of new space
// skips it). Holders are ByteArrays whose headers are recycled once their
// bodies have been handed over.
//
// Order (nothing visible changes until every holder and registration is
// had): remembered tables, holders, copies, abandoned and freed bodies, body
// pointers, header fields, owners of large and fixed blocks, holder headers.
#include "mman/mmBecome.h"

#include <initializer_list>
#include <utility>

#include "mman/mmFinal.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmIncGC.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRecycle.h"
#include "mman/mmScavenge.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"

namespace {

int noTenuringScavenge(Oop, Oop) { return 0; }
void noFinalization(void) {}
int noNMethods(Oop) { return 0; }
void noNMethodsToFree(void) {}
void noCodeToForget(Oop, Oop) {}

enum BodyKind { bkOld, bkNew, bkPerm, bkSeparate };

BodyKind bodyKind(const ObjectHeader *h) {
  uint32_t code = sizeCode(h), body = h->dataPtr;
  if (code <= sizeCodeExtended && body >= oldPermSpaceBoundary) return bkOld;
  if (body && body < oldNewSpaceBoundary) return bkNew;
  if (body < oldPermSpaceBoundary) return bkPerm;
  return bkSeparate;
}

// What a header receives: the other's body itself, or a copy of it.
enum Receive { rMove, rCopyNew, rCopyNewOrLarge, rCopyOld };

struct Side {
  ObjectHeader *h;
  BodyKind kind;
  bool headerNew;
  uint32_t bytes;
  Receive receive = rMove;
  ObjectHeader *holder = nullptr;
  bool largeHolder = false;
};

bool copies(Receive r) { return r != rMove; }

// The plan of one ordered pair (a listed first); planPair tries both orders.
bool planOrdered(Side &a, Side &b) {
  BodyKind ka = a.kind, kb = b.kind;
  if ((ka == bkOld && kb == bkOld) || (ka == bkPerm && kb == bkPerm) || (ka == bkSeparate && kb == bkSeparate)) {
    a.receive = b.receive = rMove;
  } else if (ka == bkOld && kb == bkPerm) {
    a.receive = rCopyOld;
    b.receive = rMove;
  } else if ((ka == bkOld || ka == bkPerm) && kb == bkNew) {
    a.receive = rCopyOld;
    b.receive = rCopyNewOrLarge;
  } else if (ka == bkNew && kb == bkNew) {
    a.receive = b.receive = rCopyNew;
  } else if (kb == bkSeparate) {
    a.receive = rMove;
    if (ka == bkOld)
      b.receive = b.headerNew ? rCopyNewOrLarge : rMove;
    else if (ka == bkPerm || ka == bkNew)
      b.receive = b.headerNew ? rCopyNew : rCopyOld;
    else
      return false;
  } else {
    return false;
  }
  return true;
}

void planPair(Side &a, Side &b) {
  if (!planOrdered(a, b)) planOrdered(b, a);
}

// Remembered tables, before anything changes; false when a registration fails.
bool registerForExchange(const Side &a, const Side &b) {
  for (const Side *s : {&a, &b})
    if (isPermObj(s->h) && !registerInOldRt(s->h)) return false;
  if (!a.headerNew && !b.headerNew && (isInRt(a.h) || isInRt(b.h)))
    if (!registerInRt(a.h) || !registerInRt(b.h)) return false;
  for (auto [s, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    if (s->headerNew) continue;
    // A copy of a new body may hold new references.
    if (copies(s->receive) && other->kind == bkNew && !registerInRt(s->h)) return false;
    // So may the class of a new header whose separate body moves here.
    if (other->headerNew && other->kind == bkSeparate && isNewOop(other->h->classWord) && !registerInRt(s->h))
      return false;
  }
  return true;
}

Oop byteArrayClass() { return sysOop(byteArrayClassX); }

ObjectHeader *newHolder(uint32_t bytes) {
  if (ObjectHeader *h = allocInEdenUnderLimit(byteArrayClass(), bytes, flagsBytes)) return h;
  return allocInNewSpace(byteArrayClass(), 0, bytes, flagsBytes, noFill);
}

// The holder for a copy of the other side's body.
bool allocateHolder(Side &s, const Side &source) {
  uint32_t bytes = source.bytes;
  switch (s.receive) {
    case rMove: return true;
    case rCopyNewOrLarge:
      if (bytes > largeBodyThreshold && !hasPointers(source.h)) {
        s.holder = allocInLargeSpace(byteArrayClass(), bytes, flagsBytes, noFill);
        s.largeHolder = s.holder != nullptr;
        if (s.holder) return true;
      }
      s.holder = newHolder(bytes);
      return s.holder != nullptr;
    case rCopyNew: s.holder = newHolder(bytes); return s.holder != nullptr;
    case rCopyOld: s.holder = allocInOldSpace(byteArrayClass(), 0, bytes, flagsBytes, noFill, 0); return s.holder != nullptr;
  }
  return false;
}

void giveBackHolder(Side &s) {
  if (!s.holder) return;
  if (isNewObj(s.holder))
    recycleNewObj(s.holder);
  else
    recycleObj(s.holder);
  s.holder = nullptr;
}

// Frees a body that was copied out (it is never a separate one).
void disposeBody(const Side &s) {
  uint32_t *body = bodyOf(s.h);
  if (s.kind == bkNew) {
    abandonInlineBody(s.h);
    return;
  }
  if (!body) return;
  uint32_t *block = body - (sizeCode(s.h) == sizeCodeExtended ? 1 : 0);
  uint32_t words = bodyBlockWords(s.bytes);
  if (s.kind == bkOld)
    freeOldData(block, words);
  else
    recyclePermData(s.h, block, words);
}

// Hands a large or fixed block from one owner to another.
void reOwn(uint32_t code, ObjectHeader *from, ObjectHeader *to) {
  if (code == sizeCodeLarge)
    reRegisterLargeObj(from, to);
  else
    reRegisterFixedObj(from, to);
}

// The holder's header once its body belongs to another header.
void recycleHolder(Side &s) {
  if (!s.holder) return;
  if (s.largeHolder) {
    recycleNewOtEntry(oopOf(s.holder), 0);
  } else if (isNewObj(s.holder)) {
    recycleNewOtEntry(oopOf(s.holder), bodyBlockWords(byteSize(s.holder)));
  } else {
    freeOldHeader(s.holder);
  }
  s.holder = nullptr;
}

// Both bodies move by pointer. Two separate bodies change owners through
// temporary owners, since a block table finds a block by its owner and two
// blocks must never have the same one.
void plainExchange(Side &a, Side &b) {
  uint32_t codeA = sizeCode(a.h), codeB = sizeCode(b.h);
  if (a.kind == bkSeparate && b.kind == bkSeparate) {
    ObjectHeader tempA = *a.h, tempB = *b.h;
    reOwn(codeA, a.h, &tempA);
    reOwn(codeB, b.h, &tempB);
    exchangeHeaderFields(a.h, b.h, 1);
    reOwn(codeA, &tempA, b.h);
    reOwn(codeB, &tempB, a.h);
    return;
  }
  exchangeHeaderFields(a.h, b.h, 1);
  if (a.kind == bkSeparate) reOwn(codeA, a.h, b.h);
  if (b.kind == bkSeparate) reOwn(codeB, b.h, a.h);
}

void copyWords(uint32_t *to, const uint32_t *from, uint32_t bytes) {
  for (uint32_t i = 0, n = wordsForBytes(bytes); i < n; i++) to[i] = from[i];
}

}  // namespace

const BecomeHooks noBecomeHooks = {noTenuringScavenge, noFinalization, noNMethods, noNMethodsToFree, noCodeToForget};
BecomeHooks becomeHooks = noBecomeHooks;

extern "C" {

// Marks a new header's inline body abandoned: the walk of new space then
// skips it by the tagged length written into its first word.
void abandonInlineBody(ObjectHeader *h) {
  uint32_t a = oopOf(h), code = sizeCode(h);
  if (code < sizeCodeExtended) {
    uint32_t bytes = code;
    if (bytes && h->dataPtr == a + headerBytes) bodyOf(h)[0] = (bytes + 3) | 3;
  } else if (code == sizeCodeExtended && h->dataPtr == a + headerBytes + 4) {
    bodyOf(h)[-1] = ((byteSize(h) + 3) & ~3u) + 7;
  }
}

void initBecomeHooks(void) {
  becomeHooks.scavengeTenuringTheseObjs = scavengeTenuringTheseObjs;
  becomeHooks.signalFinalizationSemaphoreIfRequired = signalFinalizationSemaphoreIfRequired;
}

void exchangeHeaderFields(ObjectHeader *a, ObjectHeader *b, int bodies) {
  Oop cls = a->classWord;
  a->classWord = b->classWord;
  b->classWord = cls;
  uint32_t moving = fSizeMask | fKindMask;
  uint32_t fa = a->flags, fb = b->flags;
  a->flags = (fa & ~moving) | (fb & moving);
  b->flags = (fb & ~moving) | (fa & moving);
  if (bodies) {
    uint32_t body = a->dataPtr;
    a->dataPtr = b->dataPtr;
    b->dataPtr = body;
  }
  incGCOtEntriesSwapped(a, b);
}

namespace {

int exchange(Oop oa, Oop ob);

}  // namespace

int exchangeObjects(Oop a, Oop b) {
  if (!exchange(a, b)) return 0;
  if (a != b) becomeHooks.objectsExchanged(a, b);
  return 1;
}

}  // extern "C"

namespace {

int exchange(Oop oa, Oop ob) {
  if (oa == ob) return 1;
  Side a{hdr(oa), bodyKind(hdr(oa)), isNewObj(hdr(oa)), byteSize(hdr(oa))};
  Side b{hdr(ob), bodyKind(hdr(ob)), isNewObj(hdr(ob)), byteSize(hdr(ob))};
  planPair(a, b);
  if (!registerForExchange(a, b)) return 0;

  if (a.receive == rMove && b.receive == rMove) {
    plainExchange(a, b);
    return 1;
  }

  // Holders: the one for a new header first, then the old-space one.
  Side *first = b.headerNew && !a.headerNew ? &b : &a;
  Side *second = first == &a ? &b : &a;
  if (!allocateHolder(*first, first == &a ? b : a) || !allocateHolder(*second, second == &a ? b : a)) {
    giveBackHolder(a);
    giveBackHolder(b);
    return 0;
  }
  if (a.holder) copyWords(bodyOf(a.holder), bodyOf(b.h), b.bytes);
  if (b.holder) copyWords(bodyOf(b.holder), bodyOf(a.h), a.bytes);
  if (copies(b.receive)) disposeBody(a);
  if (copies(a.receive)) disposeBody(b);

  uint32_t codeA = sizeCode(a.h), codeB = sizeCode(b.h);
  uint32_t bodyA = a.h->dataPtr, bodyB = b.h->dataPtr;
  a.h->dataPtr = a.holder ? a.holder->dataPtr : bodyB;
  b.h->dataPtr = b.holder ? b.holder->dataPtr : bodyA;
  exchangeHeaderFields(a.h, b.h, 0);

  // Owners of the separate body that moved, and of a large holder's block.
  if (a.kind == bkSeparate) reOwn(codeA, a.h, b.h);
  if (b.kind == bkSeparate) reOwn(codeB, b.h, a.h);
  for (Side *s : {&a, &b}) {
    if (!s->largeHolder) continue;
    reRegisterLargeObj(s->holder, s->h);
    s->h->flags = withSizeCode(s->h->flags, sizeCodeLarge);
  }
  recycleHolder(a);
  recycleHolder(b);
  return 1;
}

}  // namespace

extern "C" {

int tryBecome(Oop a, Oop b) {
  if (!canBecome(a) || !canBecome(b)) return 0;
  if (!registryAcceptsShapeOf(a, b, 0) || !registryAcceptsShapeOf(b, a, 0)) return 0;
  if (!exchangeKeepsInstancesFitting(a, b)) return 0;
  if (!exchangeObjects(a, b)) return 0;
  becomeHooks.signalFinalizationSemaphoreIfRequired();
  return 1;
}

}  // extern "C"

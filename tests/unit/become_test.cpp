// Become: the two-way exchange over every pair of body kinds (old, perm,
// new, extended, large and fixed bodies under new and old headers), with
// the heap verifier after each; the failures of the primitives; the retry
// after a tenuring scavenge and the one-way replacement of references, run
// for real from a process's method.
#include <gtest/gtest.h>

#include "stack/vmRequests.h"

#include "mman/mmBecome.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmIncGC.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmNewSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRecycle.h"
#include "mman/mmRt.h"
#include "mman/mmScan.h"
#include "primHarness.h"
#include "processWorld.h"
#include "stack/contexts.h"

namespace {

using namespace world;

enum Kind {
  kOld,           // old header, old pointer body
  kOldBytes2000,  // old, pointer-free, 2000 bytes
  kOldPtrs2000,   // old, 500 slots
  kOldEmpty,      // old header without a body
  kPerm,          // perm header, perm pointer body
  kNew,           // new header, inline pointer body
  kNewEmpty,      // new header, empty body
  kNewBytes3000,  // new, extended byte body
  kLargeNew,      // large body under a new header
  kLargeOld,      // large body under an old header
  kFixedNew,      // fixed body under a new header
  kFixedOld,      // fixed body under an old header
  kindCount
};
const char *kindNames[] = {"old", "old bytes 2000", "old pointers 2000", "old empty", "perm", "new", "new empty",
                           "new bytes 3000", "large (new header)", "large (old header)", "fixed (new header)",
                           "fixed (old header)"};

// Everything that moves with an identity; the hash stays with the header.
struct Contents {
  Oop cls;
  uint32_t kindBits, bytes;
  std::vector<uint32_t> words;
  bool operator==(const Contents &) const = default;
};

class Become : public ProcessWorld {
 protected:
  SpaceSizes sizes() override {
    SpaceSizes s;
    s.eden = 400000;
    s.large = 200000;
    s.fixed = 200000;
    s.perm = 20000;
    s.oldRegion = 200000;
    return s;
  }

  Oop newPoint(int x) {
    ObjectHeader *p = allocFSObj(sysOop(pointClassX));
    slotsOf(p)[0] = smi(x);
    return oopOf(p);
  }

  // Moves a new header whose body lies in large or fixed space to old space,
  // as a tenuring scavenge moves such headers.
  ObjectHeader *tenureHeader(ObjectHeader *h) {
    ObjectHeader *o = allocInOldSpace(h->classWord, 0, 0, flagsBytes, noFill, 0);
    o->flags = (o->flags & ~(fSizeMask | fKindMask)) | (h->flags & (fSizeMask | fKindMask));
    o->dataPtr = h->dataPtr;
    if (sizeCode(h) == sizeCodeLarge)
      reRegisterLargeObj(h, o);
    else
      reRegisterFixedObj(h, o);
    recycleNewOtEntry(oopOf(h), 0);
    return o;
  }

  void fillPointers(ObjectHeader *h, int seed) {
    for (uint32_t i = 0, n = slotCount(h); i < n; i++) {
      Oop v = i == 0 ? newPoint(seed) : i == 1 ? sysOop(trueOopX) : smi(seed * 1000 + (int)i);
      storeSlot(h, i, v, "test", __LINE__);
    }
  }
  void fillBytes(ObjectHeader *h, int seed) {
    for (uint32_t i = 0, n = byteSize(h); i < n; i++) bytesOf(h)[i] = (uint8_t)(seed * 7 + i);
  }

  Oop make(Kind k, int seed) {
    Oop ptrClass = bootMakeClass(nullptr, bootClasses.object, cfPointers | cfIndexable);
    Oop byteClass = bootMakeClass(nullptr, bootClasses.object, cfIndexable);
    ObjectHeader *h = nullptr;
    switch (k) {
      case kOld: h = allocInOldSpace(ptrClass, 0, 16, flagsPointers, nil(), 0); break;
      case kOldBytes2000: h = allocInOldSpace(byteClass, 0, 2000, flagsBytes, 0, 0); break;
      case kOldPtrs2000: h = allocInOldSpace(ptrClass, 0, 2000, flagsPointers, nil(), 0); break;
      case kOldEmpty: h = allocInOldSpace(ptrClass, 0, 0, flagsPointers, nil(), 0); break;
      case kPerm: h = bootAllocPerm(ptrClass, 12, flagsPointers, nil()); break;
      case kNew: h = allocInNewSpace(ptrClass, 0, 20, flagsPointers, nil()); break;
      case kNewEmpty: h = allocInNewSpace(ptrClass, 0, 0, flagsPointers, nil()); break;
      case kNewBytes3000: h = allocInNewSpace(byteClass, 0, 3000, flagsBytes, 0); break;
      case kLargeNew:
      case kLargeOld: h = allocInLargeSpace(byteClass, 1500 + 4 * seed, flagsBytes, 0); break;
      case kFixedNew:
      case kFixedOld: h = allocInFixedSpace(byteClass, 100 + seed, flagsBytes, 0); break;
      default: break;
    }
    EXPECT_NE(h, nullptr) << kindNames[k];
    if (!h) return 0;
    if (k == kLargeOld || k == kFixedOld) h = tenureHeader(h);
    if (hasPointers(h))
      fillPointers(h, seed);
    else
      fillBytes(h, seed);
    getObjHash(h);
    return oopOf(h);
  }

  static Contents contents(Oop o) {
    ObjectHeader *h = hdr(o);
    Contents c{h->classWord, h->flags & fKindMask, byteSize(h), {}};
    for (uint32_t i = 0, n = wordsForBytes(c.bytes); i < n; i++) c.words.push_back(bodyOf(h)[i]);
    return c;
  }

  // Every header owns a body its space allows.
  static void expectBodyAllowed(Oop o) {
    ObjectHeader *h = hdr(o);
    uint32_t code = sizeCode(h);
    bool separate = code == sizeCodeLarge || code == sizeCodeFixed;
    if (isNewObj(h)) {
      EXPECT_TRUE(separate || isNewAddress(h->dataPtr)) << "new header 0x" << std::hex << o;
    } else {
      EXPECT_FALSE(h->dataPtr && isNewAddress(h->dataPtr)) << "old or perm header 0x" << std::hex << o;
    }
  }

  // Exchanges and checks identities, hashes and the heap.
  void exchangeAndCheck(Oop a, Oop b) {
    Contents ca = contents(a), cb = contents(b);
    uint32_t ha = getObjHash(hdr(a)), hb = getObjHash(hdr(b));
    ASSERT_EQ(exchangeObjects(a, b), 1);
    EXPECT_TRUE(contents(a) == cb);
    EXPECT_TRUE(contents(b) == ca);
    EXPECT_EQ(getObjHash(hdr(a)), ha);
    EXPECT_EQ(getObjHash(hdr(b)), hb);
    expectBodyAllowed(a);
    expectBodyAllowed(b);
    ASSERT_EQ(heapProblems(), "");
  }

  Oop makeContext() {
    ObjectHeader *c = allocInOldSpace(hybridMethodContextClassWord, 0, 24, flagsPointers, nil(), 0);
    return oopOf(c);
  }
};

TEST_F(Become, EveryPairOfBodyKindsExchangesAndExchangesBack) {
  int seed = 1;
  for (int i = 0; i < kindCount; i++)
    for (int j = 0; j < kindCount; j++) {
      SCOPED_TRACE(testing::Message() << kindNames[i] << " with " << kindNames[j]);
      Oop a = make((Kind)i, seed++), b = make((Kind)j, seed++);
      ASSERT_TRUE(a && b);
      exchangeAndCheck(a, b);
      exchangeAndCheck(a, b);
    }
}

TEST_F(Become, ANewObjectTakesALargeBodyOnlyForAPointerFreeBodyOverTheThreshold) {
  Oop bytes = make(kOldBytes2000, 1), pointers = make(kOldPtrs2000, 2);
  Oop n1 = make(kNew, 3), n2 = make(kNew, 4);
  exchangeAndCheck(n1, bytes);
  EXPECT_EQ(sizeCode(hdr(n1)), sizeCodeLarge);
  EXPECT_EQ(byteSize(hdr(n1)), 2000u);
  exchangeAndCheck(n2, pointers);
  EXPECT_EQ(sizeCode(hdr(n2)), 2000u);
  EXPECT_TRUE(isNewAddress(hdr(n2)->dataPtr));
  // Two large byte objects: each block belongs to the header that holds it
  // now (the verifier checks every owner).
  Oop l1 = make(kLargeNew, 5), l2 = make(kLargeOld, 6);
  uint32_t body1 = hdr(l1)->dataPtr, body2 = hdr(l2)->dataPtr;
  exchangeAndCheck(l1, l2);
  EXPECT_EQ(hdr(l1)->dataPtr, body2);
  EXPECT_EQ(hdr(l2)->dataPtr, body1);
}

TEST_F(Become, AnExchangeWithANewObjectLeavesAWalkableNewSpace) {
  Oop old = make(kOld, 1), young = make(kNewBytes3000, 2), after = make(kNew, 3);
  exchangeAndCheck(young, old);
  // The old inline body is skipped: the walk from the exchanged header
  // lands on the next object.
  writeNewSpaceEndMarkers();
  ObjectHeader *h = hdr(young);
  while (isFiller(h = getNextNewSpaceObj(h)) || oopOf(h) != after) ASSERT_LT(oopOf(h), eden.cur);
  EXPECT_EQ(oopOf(h), after);
  // The old header got a copy of the new body in old space.
  EXPECT_TRUE(isOldAddress(hdr(old)->dataPtr));
  int32_t found = scanObjectMemory(0, [](Oop, ObjectHeader *o) { return (int)(o->classWord == 0); }, nullptr, nullptr);
  EXPECT_EQ(found, 0) << "no filler is offered as an object";
}

TEST_F(Become, NoRoomForAHolderChangesNothing) {
  Oop old = make(kOld, 1), young = make(kNew, 2);
  Contents co = contents(old), cy = contents(young);
  for (SurvivorSpace *s : {(SurvivorSpace *)nullptr, &pastSpace}) {
    uint32_t &cur = s ? s->top : eden.cur;
    uint32_t end = s ? s->end : eden.end;
    recycleNewOtEntry(cur, (end - cur - headerBytes) / 4);
    cur = end;
  }
  EXPECT_EQ(exchangeObjects(old, young), 0);
  EXPECT_TRUE(contents(old) == co);
  EXPECT_TRUE(contents(young) == cy);
  EXPECT_EQ(heapProblems(), "");
}

TEST_F(Become, WhileMarkingAnExchangedMarkedObjectIsScannedAgain) {
  Oop a = make(kOld, 1), b = make(kOld, 2);
  Oop c = oopOf(allocInOldSpace(sysOop(arrayClassX), 0, 4, flagsPointers, nil(), 0));
  Oop d = oopOf(allocInOldSpace(sysOop(arrayClassX), 0, 4, flagsPointers, nil(), 0));
  slotsOf(hdr(a))[2] = c;
  slotsOf(hdr(b))[2] = d;
  incMarkSweep(0, 0, 0);  // a cycle starts; nothing is scanned yet
  ASSERT_EQ(currentIncGCState, incMarking);
  hdr(a)->flags |= fMarked;
  exchangeObjects(a, b);
  EXPECT_TRUE(isMarked(hdr(d))) << "the marked header now holds d";
  EXPECT_FALSE(isMarked(hdr(c))) << "b is not marked: nothing to rescan";
  EXPECT_EQ(heapProblems(), "");
  blowAwayIncGC();
}

// ---- The primitives' checks and answers.

TEST_F(Become, ThePrimitivesCheckTheirOperandsBeforeAnythingChanges) {
  Oop a = make(kOld, 1), b = make(kNew, 2), frozen = make(kOld, 3), context = makeContext();
  hdr(frozen)->flags |= fImmutable;
  Contents ca = contents(a), cb = contents(b);
  auto entry = [](int kind) { return PrimitiveErrorCodes(kind); };
  struct Case {
    const char *what;
    int prim;
    Oop receiver;
    std::vector<Oop> args;
    Oop failure;
  } cases[] = {
      {"72: immediate receiver", 72, smi(1), {a}, entry(pfBadReceiver)},
      {"72: context receiver", 72, context, {a}, entry(pfBadReceiver)},
      {"72: immediate argument", 72, a, {smi(1)}, entry(pfBadArgument)},
      {"72: context argument", 72, a, {context}, entry(pfBadArgument)},
      {"72: immutable receiver", 72, frozen, {a}, entry(pfImmutable)},
      {"72: immutable argument", 72, a, {frozen}, entry(pfImmutable)},
      {"172: immediate argument", 172, nil(), {a, characterOop(65)}, entry(pfBadArgument)},
      {"172: context argument", 172, nil(), {context, b}, entry(pfBadArgument)},
      {"172: immutable argument", 172, nil(), {b, frozen}, entry(pfImmutable)},
      {"108: immediate receiver", 108, smi(1), {a}, entry(pfBadReceiver)},
      {"108: context receiver", 108, context, {a}, entry(pfBadReceiver)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    PrimOutcome out = c.args.size() == 1 ? callPrimitive(c.prim, c.receiver, {c.args[0]})
                                         : callPrimitive(c.prim, c.receiver, {c.args[0], c.args[1]});
    EXPECT_TRUE(out.failed);
    EXPECT_EQ(out.value, c.failure);
    EXPECT_EQ(out.failNumArgs, c.args.size());
  }
  EXPECT_TRUE(contents(a) == ca);
  EXPECT_TRUE(contents(b) == cb);
  // Answers: 72 the argument, 172 its second argument, 108 with itself at once.
  EXPECT_EQ(callPrimitive(72, a, {b}).value, b);
  EXPECT_TRUE(contents(a) == cb);
  EXPECT_EQ(callPrimitive(172, smi(0), {a, b}).value, b);
  EXPECT_TRUE(contents(a) == ca);
  PrimOutcome same = callPrimitive(108, a, {a});
  EXPECT_FALSE(same.failed);
  EXPECT_EQ(same.value, a);
}

int finalizationSignals;
TEST_F(Become, TryBecomeRefusesWhatCannotBeExchangedAndSignalsFinalization) {
  finalizationSignals = 0;
  becomeHooks.signalFinalizationSemaphoreIfRequired = [] { finalizationSignals++; };
  Oop a = make(kNewBytes3000, 1), fixed = make(kFixedOld, 2), context = makeContext();
  EXPECT_EQ(tryBecome(a, smi(3)), 0);
  EXPECT_EQ(tryBecome(context, a), 0);
  // What the engine holds in its registry, exchanged into a shape it cannot
  // use there: a class of another instance kind, the scheduler.
  EXPECT_EQ(tryBecome(sysOop(arrayClassX), sysOop(byteArrayClassX)), 0);
  EXPECT_EQ(tryBecome(sysOop(pointClassX), sysOop(semaphoreClassX)), 0);
  if (sysOop(schedulerOopX) != nilOop()) {
    EXPECT_EQ(tryBecome(a, sysOop(schedulerOopX)), 0);
  }
  EXPECT_EQ(finalizationSignals, 0);
  // A byte object moved into fixed space, as promoting one does.
  Contents ca = contents(a);
  EXPECT_EQ(tryBecome(a, fixed), 1);
  EXPECT_EQ(finalizationSignals, 1);
  EXPECT_EQ(sizeCode(hdr(a)), sizeCodeFixed);
  EXPECT_TRUE(contents(fixed) == ca);
  becomeHooks = noBecomeHooks;
}

// ---- Run from a process's method.

std::vector<std::pair<Oop, Oop>> tenured;
bool tenuringSucceeds;
uint32_t edenRewind, pastRewind;
int tenureStandIn(Oop a, Oop b) {
  tenured.push_back({a, b});
  if (!tenuringSucceeds) return 0;
  // Room again: the fillers that took eden and past space are given back.
  eden.cur = edenRewind;
  pastSpace.top = pastRewind;
  return 1;
}

class BecomeRun : public Become {
 protected:
  void fillNewSpace() {
    edenRewind = eden.cur;
    pastRewind = pastSpace.top;
    recycleNewOtEntry(eden.cur, (eden.end - eden.cur - headerBytes) / 4);
    eden.cur = eden.end;
    recycleNewOtEntry(pastSpace.top, (pastSpace.end - pastSpace.top - headerBytes) / 4);
    pastSpace.top = pastSpace.end;
  }
  void TearDown() override {
    becomeHooks = noBecomeHooks;
    Become::TearDown();
  }
};

TEST_F(BecomeRun, WithoutRoomTheExchangeCommitsTenuresAndTriesOnceMore) {
  tenured.clear();
  becomeHooks = noBecomeHooks;
  becomeHooks.scavengeTenuringTheseObjs = tenureStandIn;
  // Filling new space raises the scavenge request; the stand-in's tenuring is
  // what this test watches, so no real scavenge may move the objects.
  struct NoScavengeServer {
    RequestServer saved = requestServers[reqScavenge];
    NoScavengeServer() { requestServers[reqScavenge] = nullptr; }
    ~NoScavengeServer() { requestServers[reqScavenge] = saved; }
  } noScavenge;
  // The failure value carries a detail when the failure codes are objects.
  ObjectHeader *codes = oldObject(sysOop(arrayClassX), 37);
  for (int k = 0; k < 37; k++) slotsOf(codes)[k] = oopOf(oldObject(sysOop(arrayClassX), 1));
  registerSysOop(oopOf(codes), primErrorCodesX);
  for (bool succeeds : {true, false}) {
    SCOPED_TRACE(succeeds);
    tenuringSucceeds = succeeds;
    log.clear();
    tenured.clear();
    Oop old = make(kOld, 1), young = make(kNew, 2);
    Contents co = contents(old), cy = contents(young);
    Oop p = process(3, {call(prims[72], old, young), recordResult()});
    setActive(p);
    fillNewSpace();
    run();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(tenured, (std::vector<std::pair<Oop, Oop>>{{old, young}}));
    EXPECT_EQ(temp1RegisteredOopX >= 0 ? sysOop(temp1RegisteredOopX) : nil(), nil());
    EXPECT_EQ(temp2RegisteredOopX >= 0 ? sysOop(temp2RegisteredOopX) : nil(), nil());
    if (succeeds) {
      EXPECT_EQ(log[0], young);
      EXPECT_TRUE(contents(old) == cy);
      EXPECT_TRUE(contents(young) == co);
    } else {
      Oop failure = log[0];
      ASSERT_TRUE(isHeapOop(failure));
      EXPECT_NE(failure, PrimitiveErrorCodes(pfNoMemory)) << "a copy with the detail";
      EXPECT_EQ(slotsOf(hdr(failure))[0], smi((int)(co.bytes + cy.bytes)));
      EXPECT_TRUE(contents(old) == co);
      eden.cur = edenRewind;
      pastSpace.top = pastRewind;
    }
  }
}

struct OneWayCase {
  Kind receiver;
  int argument;  // a Kind, or -1 for a SmallInteger
};

TEST_F(BecomeRun, OneWayBecomeReplacesEveryReferenceInTheHeapTheStacksAndTheRegistry) {
  OneWayCase cases[] = {{kOld, kNew}, {kNew, kOld}, {kPerm, kNew}, {kOld, -1}, {kNew, kNewBytes3000}, {kLargeNew, kOld}};
  int seed = 1;
  for (const OneWayCase &c : cases) {
    SCOPED_TRACE(testing::Message() << kindNames[c.receiver] << " to "
                                    << (c.argument < 0 ? "a SmallInteger" : kindNames[c.argument]));
    log.clear();
    Oop r = make(c.receiver, seed++);
    Oop x = c.argument < 0 ? smi(77) : make((Kind)c.argument, seed++);
    Contents cr = contents(r);
    // Holders in every space, a registry slot, and an instance whose class word is r.
    ObjectHeader *oldHolder = oldObject(sysOop(arrayClassX), 3);
    storeSlot(oldHolder, 1, r, "test", __LINE__);
    ObjectHeader *permHolder = bootAllocPerm(sysOop(arrayClassX), 8, flagsPointers, nil());
    storeSlot(permHolder, 0, r, "test", __LINE__);
    ObjectHeader *newHolder = allocInNewSpace(sysOop(arrayClassX), 0, 8, flagsPointers, nil());
    slotsOf(newHolder)[1] = r;
    int registrySlot = registerNewSysOop(r);
    ObjectHeader *instance = allocInOldSpace(r, 0, 0, flagsPointers, nil(), 0);
    // The process's method has r as its receiver and in a temporary, and a context.
    HandMethod m = scriptMethod({setTemp(0, r), recordThisContext(), call(prims[108], r, x), recordResult(),
                                 recordTemp(0)},
                                1);
    ObjectHeader *p = oldObject(bootClasses.process, 4);
    slotsOf(p)[procPrioritySlot] = smi(3);
    slotsOf(p)[suspendedCtxX] = startContext(m, r);
    setActive(oopOf(p));
    run();
    ASSERT_EQ(log.size(), 3u);
    Oop context = log[0];
    EXPECT_EQ(log[1], x);
    EXPECT_EQ(log[2], x) << "the temporary";
    EXPECT_EQ(contextSlots(context)[ctxReceiver], x);
    EXPECT_EQ(frameReceiver(hybridFp(context)), x);
    EXPECT_EQ(slotsOf(oldHolder)[1], x);
    EXPECT_EQ(slotsOf(permHolder)[0], x);
    EXPECT_EQ(slotsOf(newHolder)[1], x);
    EXPECT_EQ(sysOop(registrySlot), x);
    EXPECT_EQ(instance->classWord, r) << "class words are not rewritten";
    EXPECT_TRUE(contents(r) == cr) << "the receiver itself is unchanged";
    EXPECT_EQ(sysOop(temp1RegisteredOopX), nil());
    EXPECT_EQ(sysOop(temp2RegisteredOopX), nil());
    ASSERT_EQ(heapProblems(), "");
    registerSysOop(nil(), registrySlot);
    recycleObj(instance);
  }
}

int condemned, freed;
TEST_F(BecomeRun, NMethodsThatReferToTheReceiverAreFreedAfterTheStacksAreStabilized) {
  condemned = freed = 0;
  becomeHooks.markNMethodsAsNotReferringTo = [](Oop) { return ++condemned, 1; };
  becomeHooks.unlinkAndFreeUnmarkedNMethods = [] {
    EXPECT_EQ(allocatedStacks.next, &allocatedStacks) << "no frame is left when n-methods are freed";
    freed++;
  };
  Oop r = make(kOld, 1), x = make(kNew, 2);
  Oop p = process(3, {setTemp(0, r), call(prims[108], r, x), recordResult(), recordTemp(0)}, 1);
  setActive(p);
  run();
  EXPECT_EQ(condemned, 1);
  EXPECT_EQ(freed, 1);
  // The stabilized frames were rebuilt from their contexts and went on.
  EXPECT_EQ(log, (std::vector<Oop>{x, x}));
}

TEST_F(Become, ScansCountWhatTheyCannotHold) {
  Oop cls = bootMakeClass(nullptr, bootClasses.object, cfPointers);
  for (int i = 0; i < 3; i++) allocInOldSpace(cls, 0, 0, flagsPointers, nil(), 0);
  allocInNewSpace(cls, 0, 0, flagsPointers, nil());
  static Oop wanted;
  wanted = cls;
  auto isInstance = [](Oop, ObjectHeader *h) { return (int)(h->classWord == wanted); };
  Oop buffer[8];
  EXPECT_EQ(scanObjectMemory(0, isInstance, buffer, buffer + 8), 4);
  EXPECT_EQ(scanObjectMemory(0, isInstance, buffer, buffer + 2), -4);
  for (Oop o : {buffer[0], buffer[1]}) EXPECT_EQ(hdr(o)->classWord, cls);
}

}  // namespace

// The context primitives on hybrid and stable contexts.
#include <gtest/gtest.h>

#include "ext/exPrimUtil.h"
#include "primHarness.h"
#include "stack/contexts.h"
#include "stackTestFixture.h"

namespace {

class ContextPrims : public StackTest {
 protected:
  // Page: bottom frame B (0 args), C (1 arg), newest R (3 args, 1 temp, 2 operands).
  void build(uint8_t bFlags = 0, Oop bMethod = 0) {
    page = freshPage(nilOop());
    b = frame(0, 1, 1, bFlags);
    if (bMethod) b.nm = translator.makeNMethod(bMethod, {0, 1, 12, bFlags, 0});
    c = frame(1, 0, 1);
    r = frame(3, 1, 2);
    bFp = pushFrame(page, b);
    cFp = pushFrame(page, c);
    rFp = pushFrame(page, r);
    currentStack = page;
  }
  PrimOutcome prim(uint32_t n, Oop receiver, std::initializer_list<Oop> args) {
    return callPrimitive(n, receiver, args);
  }
  static Oop err(int kind) { return PrimitiveErrorCodes(kind); }
  static Oop smi(int v) { return smallIntegerOop(v); }

  StackPage *page = nullptr;
  FrameSpec b, c, r;
  uint32_t bFp = 0, cFp = 0, rFp = 0;
};

TEST_F(ContextPrims, StackElementsOfALiveHybridContext) {
  build();
  Oop rc = frameMakeHybrid(rFp, 0);
  std::vector<Oop> expected = {r.args[0], r.args[1], r.args[2], r.temps[0], r.operands[0], r.operands[1]};
  for (size_t i = 0; i < expected.size(); i++) {
    PrimOutcome o = prim(527, rc, {smi((int)i + 1)});
    EXPECT_FALSE(o.failed) << i;
    EXPECT_EQ(o.value, expected[i]) << i;
  }
  // Inside the frame's size but above its operands: nil; beyond it: out of range.
  EXPECT_EQ(prim(527, rc, {smi(13)}).value, nilOop());
  PrimOutcome beyond = prim(527, rc, {smi(14)});
  EXPECT_TRUE(beyond.failed);
  EXPECT_EQ(beyond.value, err(pfOutOfBounds));
  // Index 0 and a non-SmallInteger fail, after filling the stack Array.
  EXPECT_EQ(prim(527, rc, {smi(0)}).value, err(pfOutOfBounds));
  Oop stack = contextSlots(rc)[ctxStack];
  ASSERT_TRUE(isHeapOop(stack) && hdr(stack)->classWord == sysOop(arrayClassX));
  EXPECT_EQ(slotsOf(hdr(stack))[0], r.args[0]);
  EXPECT_EQ(prim(527, rc, {nilOop()}).value, err(pfBadArgument));
}

TEST_F(ContextPrims, StackElementsOfStableAndDeadContexts) {
  build();
  Oop rc = frameMakeHybrid(rFp, 0);
  prim(527, rc, {smi(0)});  // fills the stack Array
  // R returns: its hybrid context is dead and answers nil; the question
  // made it the stable context it now is, read from its stack Array.
  page->savedSp = frameCallerTop(rFp, 3);
  stackWord(page->savedSp) = stackWord(rFp + 4);
  page->savedFp = cFp;
  EXPECT_EQ(prim(527, rc, {smi(1)}).value, nilOop());
  EXPECT_FALSE(isHybridContext(rc));
  EXPECT_EQ(prim(527, rc, {smi(3)}).value, r.args[2]);
  // Now stable: a write goes to its stack Array, and so do reads.
  PrimOutcome w = prim(528, rc, {smi(2), smi(77)});
  EXPECT_FALSE(w.failed);
  EXPECT_EQ(prim(527, rc, {smi(2)}).value, smi(77));
  EXPECT_EQ(prim(528, rc, {smi(100), smi(1)}).value, err(pfOutOfBounds));
  contextSlots(rc)[ctxStack] = nilOop();
  EXPECT_EQ(prim(527, rc, {smi(1)}).value, err(pfBadReceiver));
  EXPECT_EQ(prim(528, rc, {smi(1), smi(1)}).value, err(pfBadReceiver));
  // A context made stable with its frame keeps its values.
  Oop cc = frameMakeHybrid(cFp, 0);
  ASSERT_EQ(stabilizeAllStacks(), 1);
  currentStack = nullptr;
  EXPECT_EQ(prim(527, cc, {smi(1)}).value, c.args[0]);
  EXPECT_EQ(prim(527, cc, {smi(2)}).value, c.operands[0]);
}

TEST_F(ContextPrims, SlotsAndInstanceVariablesOfAnyObject) {
  Oop cls = bootMakeClass("Pair", bootClasses.object, cfPointers | cfIndexable | 2);
  ObjectHeader *o = allocInOldSpace(cls, 0, 20, flagsPointers, nilOop(), 1);
  for (int i = 0; i < 5; i++) slotsOf(o)[i] = smi(i);
  Oop x = oopOf(o);
  struct Case {
    uint32_t prim;
    std::vector<Oop> args;
    bool failed;
    Oop value;
  } cases[] = {
      {800, {smi(1)}, false, smi(2)},    {800, {smi(3)}, false, smi(4)},   {800, {smi(4)}, true, err(pfOutOfBounds)},
      {800, {smi(0)}, true, err(pfOutOfBounds)}, {800, {nilOop()}, true, err(pfBadArgument)},
      {802, {}, false, smi(3)},          {803, {smi(2)}, false, smi(1)},   {803, {smi(3)}, true, err(pfOutOfBounds)},
      {801, {smi(2), smi(9)}, false, smi(9)}, {800, {smi(2)}, false, smi(9)},
      {801, {smi(9), smi(9)}, true, err(pfOutOfBounds)},
  };
  for (const Case &k : cases) {
    PrimOutcome out = k.args.size() == 0   ? prim(k.prim, x, {})
                      : k.args.size() == 1 ? prim(k.prim, x, {k.args[0]})
                                           : prim(k.prim, x, {k.args[0], k.args[1]});
    EXPECT_EQ(out.failed, k.failed) << k.prim;
    EXPECT_EQ(out.value, k.value) << k.prim;
  }
  // Not indexable: 802 fails; indexable without indexed slots answers 0.
  Oop plain = oopOf(allocInOldSpace(bootMakeClass("P", bootClasses.object, cfPointers | 2), 0, 8, flagsPointers,
                                    nilOop(), 1));
  EXPECT_EQ(prim(802, plain, {}).value, err(pfWrongClass));
  Oop empty = oopOf(allocInOldSpace(cls, 0, 8, flagsPointers, nilOop(), 1));
  EXPECT_EQ(prim(802, empty, {}).value, smi(0));
  // An immutable receiver refuses 804 before anything else happens.
  hdr(x)->flags |= fImmutable;
  EXPECT_EQ(prim(804, x, {smi(1), smi(5)}).value, err(pfImmutable));
  EXPECT_EQ(slotsOf(o)[0], smi(0));
}

TEST_F(ContextPrims, InstanceVariablesOfAHybridContextComeFromItsFrame) {
  build();
  Oop cc = frameMakeHybrid(cFp, 0);
  EXPECT_EQ(prim(803, cc, {smi(ctxReceiver + 1)}).value, c.receiver);
  EXPECT_EQ(prim(803, cc, {smi(ctxPc + 1)}).value, smi(-(int32_t)c.resumeOffset));
  Oop sender = prim(803, cc, {smi(ctxSender + 1)}).value;
  EXPECT_EQ(sender, frameContext(bFp));
  EXPECT_EQ(prim(803, cc, {smi(7)}).value, err(pfOutOfBounds));
}

TEST_F(ContextPrims, SearchingTheSenderChain) {
  build();
  Oop rc = frameMakeHybrid(rFp, 0);
  Oop bc = frameMakeHybrid(bFp, 0);
  Oop other = frameMakeHybrid(cFp, 0);  // C's context, between them
  Oop stranger = oopOf(allocInOldSpace(sysOop(methodContextClassX), 0, 24, flagsPointers, nilOop(), 1));
  EXPECT_EQ(prim(806, rc, {bc, stranger}).value, bc);
  EXPECT_EQ(prim(806, rc, {stranger, other}).value, other);
  EXPECT_EQ(prim(806, rc, {bc, other}).value, other) << "the nearer one";
  EXPECT_EQ(prim(806, rc, {stranger, stranger}).value, err(10));
  EXPECT_EQ(prim(807, rc, {rc}).value, trueOop());
  EXPECT_EQ(prim(807, rc, {bc}).value, trueOop());
  EXPECT_EQ(prim(807, bc, {rc}).value, falseOop());
  // The same answers once every context is stable.
  ASSERT_EQ(stabilizeAllStacks(), 1);
  currentStack = nullptr;
  EXPECT_EQ(prim(806, rc, {stranger, bc}).value, bc);
  EXPECT_EQ(prim(807, rc, {stranger}).value, falseOop());
}

TEST_F(ContextPrims, FindingTheNextUnwindContext) {
  // B's method carries the handler mark in its bytecode header too.
  ObjectHeader *bytes = allocInOldSpace(sysOop(byteArrayClassX), 0, 4, flagsBytes, 0, 1);
  bytesOf(bytes)[0] = 0x84;
  ObjectHeader *marked = allocInOldSpace(sysOop(arrayClassX), 0, 8, flagsPointers, nilOop(), 1);
  slotsOf(marked)[0] = oopOf(bytes);
  build(nmfHandler, oopOf(marked));
  Oop rc = frameMakeHybrid(rFp, 0);
  PrimOutcome found = prim(808, rc, {nilOop()});
  EXPECT_FALSE(found.failed);
  EXPECT_TRUE(frameHasContext(bFp));
  EXPECT_EQ(found.value, frameContext(bFp));
  Oop cc = frameMakeHybrid(cFp, 0);
  EXPECT_EQ(prim(808, rc, {cc}).value, nilOop()) << "the immediate sender as the limit";
  EXPECT_EQ(prim(808, rc, {smi(1)}).value, err(pfBadArgument));
  ASSERT_EQ(stabilizeAllStacks(), 1);
  currentStack = nullptr;
  EXPECT_EQ(prim(808, rc, {nilOop()}).value, found.value);
  EXPECT_EQ(prim(808, found.value, {nilOop()}).value, nilOop());
}

TEST_F(ContextPrims, CuttingAStableChain) {
  build();
  Oop rc = frameMakeHybrid(rFp, 0);
  Oop cc = frameMakeHybrid(cFp, 0);
  Oop bc = frameMakeHybrid(bFp, 0);
  ASSERT_EQ(stabilizeAllStacks(), 1);
  currentStack = nullptr;
  // A new sender not on the chain: only the sender changes.
  Oop stranger = oopOf(allocInOldSpace(sysOop(methodContextClassX), 0, 24, flagsPointers, nilOop(), 1));
  EXPECT_EQ(prim(809, cc, {stranger}).value, cc);
  EXPECT_EQ(contextSlots(cc)[ctxSender], stranger);
  EXPECT_EQ(contextSlots(bc)[ctxSender], nilOop());
  contextSlots(cc)[ctxSender] = bc;
  // On the chain: the contexts in between are discarded.
  EXPECT_EQ(prim(809, rc, {bc}).value, rc);
  EXPECT_EQ(contextSlots(rc)[ctxSender], bc);
  EXPECT_EQ(contextSlots(cc)[ctxSender], nilOop());
  EXPECT_EQ(contextSlots(cc)[ctxPc], smallIntegerOop(-(int32_t)nMethodCannotResumeEntry));
  EXPECT_NE(contextSlots(bc)[ctxPc], smallIntegerOop(-(int32_t)nMethodCannotResumeEntry));
  EXPECT_EQ(prim(809, rc, {smi(3)}).value, err(pfBadArgument));
  hdr(rc)->flags |= fImmutable;
  EXPECT_EQ(prim(809, rc, {nilOop()}).value, err(pfImmutable));
}

}  // namespace

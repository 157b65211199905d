// Context instance variables of live hybrid contexts, and topOfStack.
#include <gtest/gtest.h>

#include "primHarness.h"
#include "stack/contexts.h"
#include "stackTestFixture.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

namespace {

class ContextVars : public StackTest {
 protected:
  // Page: bottom frame B (no context), caller C (1 arg), running frame R (3 args).
  void build() {
    page = freshPage(nilOop());
    b = frame(0, 1, 1);
    c = frame(1, 2, 2);
    r = frame(3, 1, 2);
    bFp = pushFrame(page, b);
    cFp = pushFrame(page, c);
    rFp = pushFrame(page, r);
  }
  Oop load(Oop context, uint32_t slot) { return CLoadContextInstVar(context, 4 * slot); }

  StackPage *page = nullptr;
  FrameSpec b, c, r;
  uint32_t bFp = 0, cFp = 0, rFp = 0;
};

TEST_F(ContextVars, DerivedFromTheFrame) {
  build();
  Oop cc = frameMakeHybrid(cFp, 0);
  // pc: the negative offset of the suspension address (R's return address).
  EXPECT_EQ(load(cc, ctxPc), smallIntegerOop(-(int32_t)c.resumeOffset));
  EXPECT_EQ(contextInstVarNoReify(cc, ctxPc), load(cc, ctxPc));
  // sp: arguments, temporaries, operands.
  EXPECT_EQ(load(cc, ctxSp), smallIntegerOop(1 + 2 + 2));
  EXPECT_EQ(contextInstVarNoReify(cc, ctxSp), smallIntegerOop(5));
  EXPECT_EQ(load(cc, ctxReceiver), c.receiver);
  EXPECT_EQ(load(cc, ctxMethod), nmAt(c.nm)->method);
  // The sender: the caller frame has no context; reading it makes one.
  EXPECT_EQ(contextInstVarNoReify(cc, ctxSender), 0u);
  EXPECT_FALSE(frameHasContext(bFp));
  Oop bc = load(cc, ctxSender);
  EXPECT_TRUE(frameHasContext(bFp));
  EXPECT_EQ(frameContext(bFp), bc);
  EXPECT_EQ(contextInstVarNoReify(cc, ctxSender), bc);
  EXPECT_EQ(load(bc, ctxSender), nilOop());  // the page's rootSenderSlot
  // The stack Array: filled from the frame on every read, never reallocated.
  Oop stack = load(cc, ctxStack);
  EXPECT_EQ(slotsOf(hdr(stack))[0], c.args[0]);
  EXPECT_EQ(slotsOf(hdr(stack))[4], c.operands[1]);
  stackWord(rFp + 4 * 3) = smallIntegerOop(77);  // R's receiver slot in C's stack: not C's
  stackWord(cFp - 16 - 4 * 4) = smallIntegerOop(42);  // C's top operand
  EXPECT_EQ(load(cc, ctxStack), stack);
  EXPECT_EQ(slotsOf(hdr(stack))[4], smallIntegerOop(42));
  EXPECT_EQ(contextInstVarNoReify(cc, ctxStack), stack);
  EXPECT_TRUE(isLiveHybrid(cc));
}

TEST_F(ContextVars, TopOfStackInEveryForm) {
  build();
  stackWord(rFp - 16 - 8 - 4 - 4) = smallIntegerOop(9);  // R's newest operand
  EXPECT_EQ(topOfStack(0), smallIntegerOop(9));
  Oop rc = frameMakeHybrid(rFp, 0);
  EXPECT_EQ(topOfStack(rc), smallIntegerOop(9));
  // C's top is the word just above what R occupies (R has 3 arguments).
  Oop cc = frameMakeHybrid(cFp, 0);
  EXPECT_EQ(topOfStack(cc), c.operands[1]);
  ASSERT_EQ(stabilizeAllStacks(), 1);
  EXPECT_EQ(topOfStack(cc), c.operands[1]);
  EXPECT_EQ(topOfStack(rc), smallIntegerOop(9));
}

TEST_F(ContextVars, WritingTheReceiverWritesBoth) {
  build();
  Oop cc = frameMakeHybrid(cFp, 0);
  storeContextInstVar(cc, smallIntegerOop(5), ctxReceiver);
  EXPECT_EQ(contextSlots(cc)[ctxReceiver], smallIntegerOop(5));
  EXPECT_EQ(frameReceiver(cFp), smallIntegerOop(5));
  EXPECT_TRUE(isLiveHybrid(cc));
}

TEST_F(ContextVars, WritingTheSender) {
  build();
  Oop newSender = oopOf(allocInOldSpace(sysOop(methodContextClassX), 6, 24, flagsPointers, nilOop(), 0));
  // A bottom frame: nothing moves.
  Oop bc = frameMakeHybrid(bFp, 0);
  storeContextInstVar(bc, newSender, ctxSender);
  EXPECT_EQ(hybridFp(bc), bFp);
  EXPECT_EQ(rootSenderSlot(page), newSender);
  EXPECT_EQ(load(bc, ctxSender), newSender);
  // A frame over a caller: it and its newer frames move to a page of their own.
  Oop cc = frameMakeHybrid(cFp, 0);
  FrameSpec cBefore = readFrame(cFp), rBefore = readFrame(rFp);
  storeContextInstVar(cc, newSender, ctxSender);
  uint32_t moved = hybridFp(cc);
  StackPage *q = pageOf(moved);
  EXPECT_NE(q, page);
  EXPECT_TRUE(isBottomFrame(moved));
  EXPECT_EQ(rootSenderSlot(q), newSender);
  EXPECT_EQ(load(cc, ctxSender), newSender);
  FrameSpec cAfter = readFrame(moved), rAfter = readFrame(q->savedFp);
  EXPECT_EQ(cAfter.args, cBefore.args);
  EXPECT_EQ(cAfter.operands, cBefore.operands);
  EXPECT_EQ(cAfter.resumeOffset, cBefore.resumeOffset);
  EXPECT_EQ(rAfter.args, rBefore.args);
  EXPECT_EQ(rAfter.resumeOffset, rBefore.resumeOffset);
  // The old page's newest frame is B again, suspended at C's return address.
  EXPECT_EQ(page->savedFp, bFp);
  EXPECT_EQ(stackWord(page->savedSp), b.nm + b.resumeOffset);
  // The running frame moved along: its new page is current.
  EXPECT_EQ(currentStack, q);
  EXPECT_EQ(allocatedStacks.next, q);
}

TEST_F(ContextVars, WritingTheSenderOfAContextOnAnotherPage) {
  build();
  Oop cc = frameMakeHybrid(cFp, 0);
  // The running frame is on a newer page; C's frames move to a third one.
  StackPage *running = freshPage(frameMakeHybrid(rFp, 0));
  pushFrame(running, frame(0, 0, 1));
  storeContextInstVar(cc, nilOop(), ctxSender);
  EXPECT_NE(pageOf(hybridFp(cc)), page);
  EXPECT_NE(pageOf(hybridFp(cc)), running);
  EXPECT_EQ(currentStack, running);
  EXPECT_EQ(allocatedStacks.next, running);
}

TEST_F(ContextVars, WritingThePcDetachesTheContext) {
  build();
  Oop cc = frameMakeHybrid(cFp, 0);
  storeContextInstVar(cc, smallIntegerOop(-64), ctxPc);
  EXPECT_FALSE(isHybridContext(cc));
  EXPECT_EQ(contextSlots(cc)[ctxPc], smallIntegerOop(-64));
  EXPECT_EQ(contextSlots(cc)[ctxSender], frameContext(bFp));
  // The running frame still runs, on a page of its own above C's old place.
  StackPage *running = currentStack;
  EXPECT_EQ(readFrame(running->savedFp).args, r.args);
  EXPECT_EQ(readFrame(running->savedFp).resumeOffset, r.resumeOffset);
  EXPECT_EQ(allocatedStacks.next, running);
  EXPECT_EQ(page->savedFp, bFp);
}

TEST_F(ContextVars, WritingTheRunningContextRebuildsIt) {
  build();
  Oop rc = frameMakeHybrid(rFp, 0);
  storeContextInstVar(rc, smallIntegerOop(-48), ctxPc);
  // Detached and rebuilt: hybrid again, resuming at the stored pc.
  EXPECT_TRUE(isLiveHybrid(rc));
  EXPECT_EQ(stackWord(currentStack->savedSp), r.nm + 48);
  EXPECT_EQ(readFrame(currentStack->savedFp).args, r.args);
}

TEST_F(ContextVars, NoReifyRefusesSlotsBeyondTheSixth) {
  build();
  Oop rc = frameMakeHybrid(rFp, 0);
  EXPECT_EXIT(contextInstVarNoReify(rc, 6), testing::ExitedWithCode(9), "");
}

TEST_F(ContextVars, ShouldBeLiveHybrid) {
  build();
  Oop rc = frameMakeHybrid(rFp, 0);
  EXPECT_TRUE(shouldBeLiveHybrid(rc));
  EXPECT_FALSE(shouldBeLiveHybrid(rc + 4));
  EXPECT_FALSE(shouldBeLiveHybrid(c.receiver));
  stabilizeAllStacks();
  EXPECT_FALSE(shouldBeLiveHybrid(rc));
}

TEST_F(ContextVars, BecomeReplacesReferencesInHybridFrames) {
  build();
  Oop cc = frameMakeHybrid(cFp, 0);
  temp1RegisteredOopX = allocSysOopSlot();
  temp2RegisteredOopX = allocSysOopSlot();
  Oop replacement = newPoint(55);
  registerSysOop(c.receiver, temp1RegisteredOopX);
  registerSysOop(replacement, temp2RegisteredOopX);
  enumerateFramesAndReturns(replaceReferencesInHybridFrames);
  EXPECT_EQ(frameReceiver(cFp), replacement);
  EXPECT_EQ(contextSlots(cc)[ctxReceiver], replacement);
  registerSysOop(nilOop(), temp1RegisteredOopX);
  registerSysOop(nilOop(), temp2RegisteredOopX);
  temp1RegisteredOopX = temp2RegisteredOopX = -1;
}

Oop failShort(Oop r, Oop) { return failPrimitive(smallIntegerOop(-3)); }

TEST_F(ContextVars, APrimitiveFailsIntoTheCurrentPage) {
  build();
  initPrimitiveTable();
  addCPrimitive(900, failShort, 1);
  uint32_t sp = page->savedSp;
  PrimOutcome out = callPrimitive(900, smallIntegerOop(1), {smallIntegerOop(2)});
  EXPECT_TRUE(out.failed);
  EXPECT_EQ(out.value, smallIntegerOop(-3));
  EXPECT_EQ(page->primErr, smallIntegerOop(-3));
  EXPECT_EQ(page->savedEsi, smallIntegerOop(2));
  // primFailShort was planted on top of the page, below the frame's resume address.
  EXPECT_EQ(stackWord(sp - 4), (uint32_t)(uintptr_t)&primFailShort);
  EXPECT_EQ(page->savedSp, sp);
  EXPECT_EQ(page->receiver, 0u);
}

}  // namespace

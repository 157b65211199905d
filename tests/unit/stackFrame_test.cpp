// Frames and contexts: every conversion, checked by reading the frames back
// word by word.
#include <gtest/gtest.h>

#include "mman/mmRt.h"
#include "tran/methodHeader.h"
#include "tran/primCall.h"
#include "stackTestFixture.h"

namespace {

// Builds frames in stack pages, turns them into contexts in the heap and back, and compares the
// result with the FrameSpec the frame was made from. A test usually takes a page with freshPage,
// pushes frames on it, gives a frame its context with frameMakeHybrid, then stabilizes, relocates
// or resumes and reads the frame back. stableContext enters the cycle from the other side, with a
// context that had no frame before. Tests and tested code share currentStack, freeStacks and
// allocatedStacks, so the order of calls decides which page a step acts on.
class Frames : public StackTest {
 protected:
  // i counts from 1, so element 1 is slot 0 of the Array. An i of 0 would wrap to the largest
  // unsigned index and read far outside the object.
  Oop stackArrayElement(Oop context, uint32_t i) { return slotsOf(hdr(contextSlots(context)[ctxStack]))[i - 1]; }
  // A stable context as the image holds one.
  Oop stableContext(Oop method, Oop pc, Oop sender, Oop receiver, const std::vector<Oop> &stack) {
    // The Array has at least 12 slots, the smallest frame size that frame() gives an n-method: 3
    // values make 48 bytes, 30 values make 120. Slots past the given values stay nil.
    ObjectHeader *array = allocSmallObj(sysOop(arrayClassX), 0, 4 * std::max<size_t>(12, stack.size()),
                                        flagsPointers, nilOop());
    for (size_t i = 0; i < stack.size(); i++) slotsOf(array)[i] = stack[i];
    // 24 bytes are the six slots filled below. The Array is held as a raw pointer across this
    // allocation, so the helper depends on allocation leaving existing objects in place.
    ObjectHeader *c = allocSmallObj(sysOop(methodContextClassX), 6, 24, flagsPointers, nilOop());
    Oop *s = slotsOf(c);
    s[ctxMethod] = method;
    s[ctxPc] = pc;
    s[ctxSender] = sender;
    s[ctxReceiver] = receiver;
    s[ctxSp] = smallIntegerOop((int32_t)stack.size());
    s[ctxStack] = oopOf(array);
    return oopOf(c);
  }
};

// Temporaries are not compared, because a frame read back shows them as the first of its operands.
// Where the expected spec still has separate temporaries, callers pass flattened(spec).
void expectSameFrame(const FrameSpec &actual, const FrameSpec &expected) {
  EXPECT_EQ(actual.nm, expected.nm);
  EXPECT_EQ(actual.receiver, expected.receiver);
  EXPECT_EQ(actual.args, expected.args);
  EXPECT_EQ(actual.operands, expected.operands);
  EXPECT_EQ(actual.resumeOffset, expected.resumeOffset);
}

TEST_F(Frames, FrameToContextAndBack) {
  // The argument counts cover both ways of passing: of three arguments, the first lies above the
  // return address and the other two below the frame pointer, as ThreeArgumentsOnAFreshPage shows.
  // With bottom false, a caller shares the page, so the sender is a frame and not the root sender
  // slot.
  for (bool bottom : {true, false})
    for (uint32_t args : {0u, 1u, 2u, 3u, 5u})
      for (uint32_t temps : {0u, 2u, 5u})
        for (uint32_t operands : {0u, 1u, 4u}) {
          SCOPED_TRACE(testing::Message() << "bottom " << bottom << " args " << args << " temps " << temps
                                          << " operands " << operands);
          Oop rootSender = bottom ? stableContext(method(), smallIntegerOop(1), nilOop(), nilOop(), {}) : nilOop();
          StackPage *page = freshPage(rootSender);
          uint32_t callerFp = 0;
          Oop callerContext = 0;
          FrameSpec caller = frame(1, 1, 2);
          if (!bottom) {
            callerFp = pushFrame(page, caller);
            // The caller gets its context before the callee exists, so its identity is known when
            // the callee's sender slot is checked after stabilizing.
            callerContext = frameMakeHybrid(callerFp, 0);
          }
          FrameSpec spec = frame(args, temps, operands);
          uint32_t fp = pushFrame(page, spec);
          expectSameFrame(readFrame(fp), flattened(spec));

          Oop context = frameMakeHybrid(fp, 0);
          Oop *slots = contextSlots(context);
          EXPECT_EQ(hdr(context)->classWord, hybridMethodContextClassWord);
          EXPECT_EQ(hdr(context)->flags, hybridContextFlags);
          EXPECT_EQ(slots[ctxMethod], frameNMethod(fp)->method);
          // While the context is hybrid, its pc slot holds the caller's frame pointer and its
          // sender slot the frame's own, each plus 1. Stabilizing has to replace both with a real
          // pc and a real sender, or they would name stack words that are about to be reused.
          EXPECT_EQ(slots[ctxPc], frameCallerFp(fp) + 1);
          EXPECT_EQ(slots[ctxSender], fp + 1);
          EXPECT_EQ(slots[ctxReceiver], spec.receiver);
          EXPECT_EQ(bottomContextSlot(page), bottom ? context : callerContext);
          EXPECT_TRUE(isLiveHybrid(context));

          ASSERT_EQ(stabilizeThisContext(context, 0), 1);
          EXPECT_EQ(hdr(context)->classWord, sysOop(methodContextClassX));
          // A negative pc is a native offset into the n-method, a positive one a bytecode pc. With
          // two arguments frame() resumes at 40 + 8, so the slot holds -48.
          EXPECT_EQ(slots[ctxPc], smallIntegerOop(-(int32_t)spec.resumeOffset));
          EXPECT_EQ(slots[ctxSender], bottom ? rootSender : callerContext);
          FrameSpec flat = flattened(spec);
          uint32_t depth = args + temps + operands;
          ASSERT_EQ(slots[ctxSp], smallIntegerOop((int32_t)depth));
          for (uint32_t i = 1; i <= args; i++) EXPECT_EQ(stackArrayElement(context, i), spec.args[i - 1]);
          for (uint32_t i = 1; i <= temps + operands; i++)
            EXPECT_EQ(stackArrayElement(context, args + i), flat.operands[i - 1]);
          // The Array has room for the frame size, not just for the values: 1 argument, 2
          // temporaries and 1 operand still get 12 slots, while 5, 5 and 4 get 14.
          EXPECT_EQ(slotCount(hdr(slots[ctxStack])), std::max(12u, depth));
          if (bottom) {
            // The page held only this frame: it is free again.
            EXPECT_EQ(currentStack, nullptr);
            EXPECT_EQ(freeStacks, page);
          } else {
            EXPECT_EQ(page->savedFp, callerFp);
            // The caller is suspended where the frame would have returned.
            EXPECT_EQ(stackWord(page->savedSp), caller.nm + caller.resumeOffset);
          }

          // The frame is now rebuilt from the context alone. Its temporaries come back as
          // operands, hence the comparison with flat, and the same context object becomes hybrid
          // again rather than being replaced.
          resumeContext(context);
          uint32_t newFp = currentStack->savedFp;
          expectSameFrame(readFrame(newFp), flat);
          EXPECT_TRUE(isLiveHybrid(context));
          EXPECT_EQ(frameContext(newFp), context);
          if (bottom) {
            EXPECT_EQ(rootSenderSlot(currentStack), rootSender);
            EXPECT_EQ(bottomContextSlot(currentStack), context);
            EXPECT_TRUE(isBottomFrame(newFp));
          } else {
            // Rebuilt in place, right below its caller.
            EXPECT_EQ(newFp, fp);
            EXPECT_EQ(frameCallerFp(newFp), callerFp);
          }
          // The combinations share one zone of 8 pages. Emptying it here keeps a later round from
          // stealing a page, which would change the page and the frame addresses that round
          // expects.
          ASSERT_EQ(stabilizeAllStacks(), 1);
          ASSERT_EQ(heapProblems(), "");
        }
}

TEST_F(Frames, ThreeArgumentsOnAFreshPage) {
  FrameSpec spec = frame(3, 0, 0);
  // frame() serves here for its n-method and values; nothing is pushed. The method is fetched back
  // as the first key of byMethod, which works while this is the first n-method the test makes.
  Oop context = stableContext(translator.byMethod.begin()->first, smallIntegerOop(-44), nilOop(), spec.receiver,
                              spec.args);
  StackPage *page = stableToHybrid(context);
  uint32_t base = pageAddress(page);
  uint32_t fp = page->savedFp;
  // The receiver takes the word at 4076, where an empty page keeps the rootReturn address.
  // Receiver and first argument push that address 8 bytes down to 4068, and the saved frame
  // pointer follows at 4064.
  EXPECT_EQ(stackWord(base + 4076), spec.receiver);
  EXPECT_EQ(stackWord(base + 4072), spec.args[0]);
  EXPECT_EQ(stackWord(base + 4068), (uint32_t)(uintptr_t)&rootReturn);
  EXPECT_EQ(fp, base + 4064);
  // The second and third arguments live inside the frame. The resume address, 44 bytes into the
  // n-method because the pc was -44, is the last word pushed, so savedSp is fp - 24.
  EXPECT_EQ(stackWord(fp - 16), spec.args[1]);
  EXPECT_EQ(stackWord(fp - 20), spec.args[2]);
  EXPECT_EQ(stackWord(page->savedSp), spec.nm + 44);
  EXPECT_EQ(page->savedSp, fp - 24);
}

// The frames of a stack, newest first, as they are now.
std::vector<FrameSpec> snapshot() {
  std::vector<FrameSpec> frames;
  // The list is circular and allocatedStacks is its sentinel, so the walk ends on coming back to
  // it. The result is in call order only while the page list is too, newest page first.
  for (StackPage *p = allocatedStacks.next; p != &allocatedStacks; p = p->next)
    for (uint32_t fp : pageFrames(p)) frames.push_back(readFrame(fp));
  return frames;
}

TEST_F(Frames, AStackSurvivesRelocationStabilizingAndRebuilding) {
  StackPage *a = freshPage(nilOop());
  pushFrame(a, frame(0, 1, 1));
  pushFrame(a, frame(3, 1, 2));
  uint32_t f3 = pushFrame(a, frame(4, 2, 0));
  Oop c3 = frameMakeHybrid(f3, 0);
  std::vector<FrameSpec> before = snapshot();
  // Only the newest frame moves to the new page. Its context must follow to the new frame address,
  // and the frame left on top of the old page needs a context, since a root sender slot can't
  // refer to a frame directly.
  ASSERT_EQ(relocateDownTo(f3, 0, 0), 1);
  StackPage *b = currentStack;
  ASSERT_NE(b, a);
  EXPECT_TRUE(isLiveHybrid(c3));
  EXPECT_TRUE(isBottomFrame(hybridFp(c3)));
  EXPECT_EQ(bottomContextSlot(b), c3);
  EXPECT_EQ(rootSenderSlot(b), frameContext(a->savedFp));
  uint32_t f4 = pushFrame(b, frame(2, 3, 1));
  std::vector<FrameSpec> frames = snapshot();
  ASSERT_EQ(frames.size(), 4u);
  // Index 0 is now the frame just pushed, so the three older frames have each moved up by one:
  // before[0], the relocated frame, is frames[1].
  for (size_t i = 0; i < 3; i++) expectSameFrame(frames[i + 1], before[i]);

  // Every frame gets its context while the frames can still be walked. After stabilizing there are
  // no pages left to find the contexts through.
  ASSERT_EQ(reifyAllStacks(), 1);
  std::vector<Oop> contexts;
  for (StackPage *p = allocatedStacks.next; p != &allocatedStacks; p = p->next)
    for (uint32_t fp : pageFrames(p)) contexts.push_back(frameContext(fp));
  EXPECT_EQ(contexts[0], frameContext(f4));
  ASSERT_EQ(stabilizeAllStacks(), 1);
  EXPECT_EQ(allocatedStacks.next, &allocatedStacks);
  for (size_t i = 0; i < 4; i++) {
    EXPECT_FALSE(isHybridContext(contexts[i]));
    EXPECT_EQ(contextSlots(contexts[i])[ctxSender], i + 1 < 4 ? contexts[i + 1] : nilOop());
  }
  ASSERT_EQ(heapProblems(), "");

  // Resume the top and return through every bottom frame: each sender is
  // rebuilt with the contents and resume address it had.
  resumeContext(contexts[0]);
  for (size_t i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    expectSameFrame(readFrame(currentStack->savedFp), frames[i]);
    EXPECT_EQ(frameContext(currentStack->savedFp), contexts[i]);
    // Three returns link four frames. The fourth would leave the oldest activation, whose sender
    // is nil, and is made separately below.
    if (i < 3) CrootReturn();
  }
  ASSERT_EQ(heapProblems(), "");
  // The first activation returns: it cannot. Its context is resumed as the
  // dead context it now is, with cantReturn planted on top.
  uint32_t nm = frames[3].nm;
  CrootReturn();
  EXPECT_EQ(contextOnTop, contexts[3]);
  EXPECT_EQ(stackWord(currentStack->savedSp), (uint32_t)(uintptr_t)&cantReturn);
  EXPECT_EQ(stackWord(currentStack->savedSp + 4), nm + nMethodCannotResumeEntry);
  EXPECT_EQ(frameContext(currentStack->savedFp), contexts[3]);
}

TEST_F(Frames, RelocationCarriesAPendingPrimitiveCall) {
  StackPage *page = freshPage(nilOop());
  pushFrame(page, frame(0, 0, 0));
  uint32_t fp = pushFrame(page, frame(1, 0, 0));
  // A nonzero receiver marks the page as having a primitive call pending; the fields after it are
  // that call's saved state. The values are invented, but each is distinct, so a field copied to
  // the wrong place shows.
  page->receiver = smallIntegerOop(1);
  page->numArgs = 2;
  page->savedEsi = smallIntegerOop(2);
  page->savedEdi = smallIntegerOop(3);
  page->failAddr = 0x1234;
  page->primErr = smallIntegerOop(4);
  ASSERT_EQ(relocateDownTo(fp, 0, 0), 1);
  StackPage *q = currentStack;
  EXPECT_NE(q, page);
  // The old page must give the call up. Were the mark left on both pages, the same call would seem
  // to be pending twice.
  EXPECT_EQ(page->receiver, 0u);
  EXPECT_EQ(q->receiver, smallIntegerOop(1));
  EXPECT_EQ(q->numArgs, 2u);
  EXPECT_EQ(q->savedEsi, smallIntegerOop(2));
  EXPECT_EQ(q->savedEdi, smallIntegerOop(3));
  EXPECT_EQ(q->failAddr, 0x1234u);
  EXPECT_EQ(q->primErr, smallIntegerOop(4));
  q->receiver = 0;
}

TEST_F(Frames, AStolenPageResumesAsItWas) {
  std::vector<std::vector<FrameSpec>> pagesFrames;
  std::vector<Oop> tops;
  Oop sender = nilOop();
  for (uint32_t i = 0; i < NumStacks; i++) {
    StackPage *page = freshPage(sender);
    pushFrame(page, frame(i % 4, 2, 20));
    uint32_t top = pushFrame(page, frame(3, 1, 1));
    // The context of this page's top frame becomes the root sender of the next page, so the pages
    // form one chain of calls with the first page oldest.
    sender = frameMakeHybrid(top, 0);
    tops.push_back(sender);
    pagesFrames.push_back({readFrame(top), readFrame(frameCallerFp(top))});
  }
  // No page is free, so this allocation takes the least recently used one, the first filled.
  // Stabilizing the rest as well makes the resume below rebuild from contexts alone.
  stackAlloc(0);
  ASSERT_FALSE(isHybridContext(tops[0]));
  stabilizeAllStacks();
  resumeContext(tops[0]);
  expectSameFrame(readFrame(currentStack->savedFp), pagesFrames[0][0]);
  CrootReturn();
  expectSameFrame(readFrame(currentStack->savedFp), pagesFrames[0][1]);
}

TEST_F(Frames, ResumeAddresses) {
  Oop m = method();
  uint32_t nm = translator.makeNMethod(m, {1, 1, 12, 0, 0});
  Oop r = smallIntegerOop(5);
  translator.mapPc(m, 7, 88);
  struct Case {
    Oop pc;
    uint32_t expected;
    int compactions;
  } cases[] = {
      {smallIntegerOop(-64), 64, 0},                       // a native pc: resumes exactly there
      {smallIntegerOop(7), 88, 0},                         // a bytecode pc: mapped
      {smallIntegerOop(9), nMethodCannotResumeEntry, 1},   // no native pc: after both compactions
      {smallIntegerOop(1), testFirstNonPrimitiveOffset, 0},  // pc 1 without a primitive
      {smallIntegerOop(4), nMethodCannotResumeEntry, 1},   // pc 4 without a primitive: general mapping
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(smallIntegerValue(c.pc));
    // Both counters restart for each case, since the expected values are per resume: for pc 9,
    // which has no mapping, each kind of compaction is tried once before the cannot-resume entry
    // is used.
    translator.compactions = translator.fullCompactions = 0;
    Oop context = stableContext(m, c.pc, nilOop(), r, {smallIntegerOop(1), nilOop()});
    StackPage *page = stableToHybrid(context);
    EXPECT_EQ(stackWord(page->savedSp), nm + c.expected);
    EXPECT_EQ(translator.compactions, c.compactions);
    EXPECT_EQ(translator.fullCompactions, c.compactions);
    stabilizeAllStacks();
  }
  // An immutable context, or one of a frameless method, cannot resume.
  Oop frozen = stableContext(m, smallIntegerOop(-64), nilOop(), r, {});
  // The pc of -64 is the one that resumed in the first case, so the refusal comes from the
  // immutable flag and not from the address.
  hdr(frozen)->flags |= fImmutable;
  EXPECT_EQ(stackWord(stableToHybrid(frozen)->savedSp), nm + nMethodCannotResumeEntry);
  Oop frameless = method();
  // The third number is the frame size. With 0 there is no frame to rebuild, so even a native pc
  // leads to the cannot-resume entry.
  uint32_t nm0 = translator.makeNMethod(frameless, {0, 0, 0, 0, 0});
  EXPECT_EQ(stackWord(stableToHybrid(stableContext(frameless, smallIntegerOop(-64), nilOop(), r, {}))->savedSp),
            nm0 + nMethodCannotResumeEntry);
}

// A method whose bytecodes hold a primitive, with or without the
// return-point marker.
Oop primitiveMethod(Oop m, bool returnPoint) {
  // The two forms differ in the fifth byte alone, so a difference in where they resume comes from
  // the marker.
  const uint8_t bytes[] = {0, 254, 0, 21, returnPoint ? mhReturnPointMarker : (uint8_t)102, 120};
  ObjectHeader *b = allocInOldSpace(sysOop(byteArrayClassX), 0, sizeof bytes, flagsBytes, 0, 1);
  memcpy(bytesOf(b), bytes, sizeof bytes);
  slotsOf(hdr(m))[0] = oopOf(b);
  return m;
}

TEST_F(Frames, PrimitiveMethodsResumeAtTheirPrimitivePoints) {
  // Without the marker the return point is pc 3 and the failure code pc 4;
  // bytecodes that do not show a primitive count as the marker form.
  enum Form { unknown, marker, leaf };
  for (Form form : {unknown, marker, leaf}) {
    Oop m = form == unknown ? method() : primitiveMethod(method(), form == marker);
    uint32_t nm = translator.makeNMethod(m, {0, 0, 12, nmfPrimitive, 0});
    int returnPc = form == leaf ? 3 : 4;
    // Each form is resumed at pc 1, at its return point and just past it. For leaf these are pcs
    // 1, 3 and 4, for the other two forms 1, 4 and 5, and all must reach the same three native
    // offsets.
    for (auto [pc, offset] : {std::pair{1, testPrimitiveRestartOffset}, {returnPc, testPrimitiveReturnOffset},
                              {returnPc + 1, testFirstNonPrimitiveOffset}}) {
      SCOPED_TRACE(testing::Message() << "form " << form << " pc " << pc);
      Oop context = stableContext(m, smallIntegerOop(pc), nilOop(), nilOop(), {smallIntegerOop(3)});
      resumeContext(context);
      EXPECT_EQ(stackWord(currentStack->savedSp), nm + offset);
      EXPECT_EQ(currentStack->receiver, 0u);
      // Resumed at its return or restart point, the primitive's failure
      // continuation is known again.
      EXPECT_EQ(currentStack->failAddr,
                pc == returnPc + 1 ? 0u : nm + testPrimitiveReturnOffset - nMethodPrimitiveJumpSize);
      EXPECT_EQ(topOfStack(0), smallIntegerOop(3));
      // Cleared by hand so that a leftover address can't reach the next round, which may get the
      // same page and expects 0 when it resumes in the failure code.
      currentStack->failAddr = 0;
      stabilizeAllStacks();
    }
  }
}

TEST_F(Frames, StableContextsInAPrimitiveContinueAtTheirMethodsOwnPoints) {
  // {form, pc after convertRestartToReturn (0: refused), pc after a late failure}
  struct Case {
    bool hasPrimitive, marker;
    int returnPc, failPc;
  } cases[] = {{true, true, 4, 5}, {true, false, 3, 4}, {false, false, 0, 5}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "primitive " << c.hasPrimitive << " marker " << c.marker);
    Oop m = c.hasPrimitive ? primitiveMethod(method(), c.marker) : method();
    Oop context = stableContext(m, smallIntegerOop(1), nilOop(), nilOop(), {smallIntegerOop(3)});
    // A refused conversion must leave the pc at 1. In the form without the marker the pc goes from
    // 1 to 3 here, and the late failure then moves it from 3 to 4.
    EXPECT_EQ(convertRestartToReturn(context), c.returnPc ? 1 : 0);
    EXPECT_EQ(contextSlots(context)[ctxPc], smallIntegerOop(c.returnPc ? c.returnPc : 1));
    asynchReCommitOrFailPrimitive(context, smallIntegerOop(9), 1);
    EXPECT_EQ(contextSlots(context)[ctxPc], smallIntegerOop(c.failPc));
  }
}

// A process waiting in a committed primitive whose frame has a newer one
// above it (a callback running while the call is pending): the late value
// goes to the word just above the newer frame's arguments, and a late
// failure redirects the newer frame's return address to the method's
// failure code. The newer frame itself is left as it was.
TEST_F(Frames, ALateCompletionUnderANewerFrameWritesItsCallersWords) {
  for (uint32_t k : {0u, 1u, 2u, 3u, 5u}) {
    for (int fail : {0, 1}) {
      SCOPED_TRACE(testing::Message() << k << " arguments, fail " << fail);
      StackPage *page = freshPage(nilOop());
      FrameSpec waiting = frame(1, 1, 2, nmfPrimitive);
      uint32_t fp = pushFrame(page, waiting);
      uint32_t valueSlot = page->savedSp + 4;  // the primitive's result slot: its top operand
      FrameSpec newer = frame(k, 1, 1);
      uint32_t newerFp = pushFrame(page, newer);
      // The context belongs to the older frame, though the page's saved stack pointer now
      // describes the newer one. The completion therefore has to find its words from the newer
      // frame, whose argument count k shifts them.
      Oop context = frameMakeHybrid(fp, 0);
      asynchReCommitOrFailPrimitive(context, smallIntegerOop(77), fail);
      EXPECT_EQ(stackWord(valueSlot), smallIntegerOop(77));
      // The older frame has one argument, so it resumes at 40 + 4 in its n-method. Success leaves
      // that return address alone; failure replaces it with the first offset after the primitive.
      EXPECT_EQ(stackWord(newerFp + frameReturnOffset),
                waiting.nm + (fail ? testFirstNonPrimitiveOffset : waiting.resumeOffset));
      expectSameFrame(readFrame(newerFp), flattened(newer));
      EXPECT_EQ(readFrame(fp).operands.front(), waiting.temps[0]);
      // Ten rounds run in a zone of 8 pages, so each gives its page back.
      stackDeAlloc(page);
    }
  }
}

TEST_F(Frames, ImageMadeStacksAreBoundedWhenResumed) {
  Oop m = method();
  uint32_t nm = translator.makeNMethod(m, {1, 0, 12, 0, 0});
  // sp beyond the frame size and the Array: only what both hold is pushed.
  std::vector<Oop> deep;
  for (int i = 0; i < 30; i++) deep.push_back(smallIntegerOop(i));
  Oop context = stableContext(m, smallIntegerOop(-50), nilOop(), nilOop(), deep);
  contextSlots(context)[ctxSp] = smallIntegerOop(1000);
  stableToHybrid(context);
  FrameSpec f = readFrame(currentStack->savedFp);
  // The smallest of three bounds wins: sp claims 1000, the Array holds 30, and the n-method's
  // frame size is 12.
  EXPECT_EQ(f.args.size() + f.operands.size(), 12u);
  EXPECT_EQ(f.resumeOffset, 50u);
  // A short Array in slot 5 is not written past: reifying gets a new one.
  ObjectHeader *shortArray = allocSmallObj(sysOop(arrayClassX), 0, 8, flagsPointers, nilOop());
  slotsOf(shortArray)[0] = smallIntegerOop(1);
  Oop small = stableContext(m, smallIntegerOop(-50), nilOop(), nilOop(), {});
  // The 12-slot Array from stableContext is swapped for one of two slots. The frame can grow to 12
  // values after it resumes, more than this Array could take back.
  contextSlots(small)[ctxStack] = oopOf(shortArray);
  contextSlots(small)[ctxSp] = smallIntegerOop(1);
  StackPage *page = stableToHybrid(small);
  ASSERT_EQ(stackReify(page), 1);
  EXPECT_NE(contextSlots(small)[ctxStack], oopOf(shortArray));
  EXPECT_EQ(slotCount(hdr(contextSlots(small)[ctxStack])), 12u);
  EXPECT_EQ(slotsOf(hdr(contextSlots(small)[ctxStack]))[0], smallIntegerOop(1));
  (void)nm;
}

TEST_F(Frames, AMethodIsTranslatedWhenResumed) {
  Oop m = method();
  uint32_t nm = translator.makeNMethod(m, {0, 0, 12, 0, 0}, true);
  StackPage *page = stableToHybrid(stableContext(m, smallIntegerOop(-50), nilOop(), nilOop(), {}));
  EXPECT_EQ(translator.translations, 1);
  EXPECT_EQ(stackWord(page->savedSp), nm + 50);
}

TEST_F(Frames, AnUntranslatableMethodEndsTheEngine) {
  Oop context = stableContext(method(), smallIntegerOop(-50), nilOop(), nilOop(), {});
  // The statement runs in a child process, so its exit doesn't end the test run and the child's
  // changes to the translator are not seen here.
  EXPECT_EXIT(stableToHybrid(context), testing::ExitedWithCode(9), "");
  EXPECT_EQ(translator.translations, 0);  // only in the child
}

TEST_F(Frames, AContextWhoseFrameReturnedIsDead) {
  StackPage *page = freshPage(nilOop());
  uint32_t caller = pushFrame(page, frame(0, 0, 1));
  Oop callerContext = frameMakeHybrid(caller, 0);
  uint32_t fp = pushFrame(page, frame(2, 0, 0));
  Oop context = frameMakeHybrid(fp, 0);
  EXPECT_TRUE(isLiveHybrid(context));
  resumeContext(callerContext);  // discards the newer frame
  EXPECT_EQ(page->savedFp, caller);
  EXPECT_FALSE(isLiveHybrid(context));
  EXPECT_EQ(hdr(context)->classWord, sysOop(methodContextClassX));
  EXPECT_EQ(contextSlots(context)[ctxSender], nilOop());
  // The dead context gets an ordinary negative native pc that points at the cannot-resume entry.
  // Resuming it later then needs no special case: the usual rule for native pcs leads there.
  EXPECT_EQ(contextSlots(context)[ctxPc], smallIntegerOop(-(int32_t)nMethodCannotResumeEntry));
  EXPECT_TRUE(isLiveHybrid(callerContext));
}

TEST_F(Frames, BlockFramesGetBlockContexts) {
  StackPage *page = freshPage(nilOop());
  uint32_t fp = pushFrame(page, frame(1, 0, 0, nmfBlock));
  Oop context = frameMakeHybrid(fp, 0);
  EXPECT_EQ(hdr(context)->classWord, hybridBlockContextClassWord);
  stackStabilize(page);
  EXPECT_EQ(hdr(context)->classWord, sysOop(blockContextClassX));
}

TEST_F(Frames, ContextsInOldSpaceGetTheStoreCheck) {
  StackPage *page = freshPage(nilOop());
  pushFrame(page, frame(0, 0, 0));
  // The frame and the objects in it are made before new space is filled. In the other order they
  // could land in old space themselves, and nothing would need the store check.
  uint32_t fp = pushFrame(page, frame(2, 1, 1));
  // With new space full, contexts and stack Arrays land in old space and
  // the new objects they hold put them in the rt.
  for (uint32_t bytes : {1000u, 100u, 4u, 0u})
    while (allocInNewSpace(sysOop(byteArrayClassX), 0, bytes, flagsBytes, 0)) {}
  Oop context = frameMakeHybrid(fp, 0);
  EXPECT_TRUE(isOldAddress(context));
  ASSERT_EQ(stackStabilize(page), 1);
  EXPECT_TRUE(isInRt(hdr(context)));
  EXPECT_TRUE(isOldAddress(contextSlots(context)[ctxStack]));
  EXPECT_TRUE(isInRt(hdr(contextSlots(context)[ctxStack])));
  // Filling new space can leave a scavenge request behind. It is acknowledged and withdrawn so
  // that nothing later in the test run acts on it.
  anyAck = anyReq;
  clearRequest(reqScavenge);
}

TEST_F(Frames, StabilizingContextsOfAMethod) {
  StackPage *page = freshPage(nilOop());
  FrameSpec a = frame(0, 0, 1), b = frame(1, 0, 0);
  pushFrame(page, a);
  pushFrame(page, b);
  // The method to be removed is now both the oldest and the newest activation, with another
  // between them. The middle frame has to survive while the frames on both sides of it become
  // contexts.
  uint32_t top = pushFrame(page, a);  // the first method again
  Oop doomed = nmAt(a.nm)->method;
  ASSERT_EQ(stabilizeContextsWithMethod(doomed), 1);
  std::vector<uint32_t> left;
  for (StackPage *p = allocatedStacks.next; p != &allocatedStacks; p = p->next)
    for (uint32_t fp : pageFrames(p)) {
      EXPECT_NE(frameNMethod(fp)->method, doomed);
      left.push_back(fp);
    }
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(frameNMethod(left[0])->method, nmAt(b.nm)->method);
  (void)top;
}

}  // namespace

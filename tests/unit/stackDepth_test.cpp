// The depth of the running chain, counted per page: carried across an
// overflow, counted again after the frames became contexts, carried on a
// return into a context, and compared with the limit.
#include <gtest/gtest.h>

#include "ext/exPrimUtil.h"
#include "primHarness.h"
#include "stack/contexts.h"
#include "stack/stackDepth.h"
#include "stackTestFixture.h"

namespace {

class StackDepth : public StackTest {
 protected:
  void TearDown() override {
    recursionLimit = 0;
    StackTest::TearDown();
  }
  // A first page of n frames (the process's first activation at its bottom),
  // made current; answers the newest frame.
  uint32_t firstPage(uint32_t n) {
    StackPage *page = freshPage(nilOop());
    page->depthBelow = 0;
    uint32_t fp = 0;
    for (uint32_t i = 0; i < n; i++) fp = pushFrame(page, frame(i % 4, 1, 1));
    currentStack = page;
    return fp;
  }
  static uint32_t framesOn(StackPage *page) {
    uint32_t n = 0;
    for (uint32_t fp = page->savedFp; fp != rootMarkerOf(page); fp = frameCallerFp(fp)) n++;
    return n;
  }
};

TEST_F(StackDepth, AnOverflowCarriesTheFigureAndTheLimitComparesTheWholeChain) {
  uint32_t top = firstPage(5);
  ASSERT_EQ(relocateDownTo(top, 0, 0), 1);
  StackPage *second = currentStack;
  EXPECT_EQ(second->depthBelow, 4u);
  uint32_t fp = pushFrame(second, frame(1, 0, 0));
  ASSERT_EQ(relocateDownTo(fp, 0, 0), 1);
  EXPECT_EQ(currentStack->depthBelow, 5u);
  // Six activations in all: a limit of 6 holds, 5 does not.
  recursionLimit = 6;
  EXPECT_EQ(depthBeyondLimit(), 0u);
  recursionLimit = 5;
  EXPECT_EQ(depthBeyondLimit(), 6u);
  recursionLimit = 0;
  EXPECT_EQ(depthBeyondLimit(), 0u);
}

TEST_F(StackDepth, FramesRebuiltFromContextsAreCountedOnceAndCarriedOnReturn) {
  uint32_t top = firstPage(4);
  Oop topContext = frameMakeHybrid(top, 0);
  ASSERT_EQ(stabilizeAllStacks(), 1);
  // The newest context resumed on a page of its own: its figure is unknown
  // until an overflow above it counts the contexts below.
  resumeContext(topContext);
  StackPage *page = currentStack;
  EXPECT_EQ(page->depthBelow, unknownDepth);
  uint32_t fp = pushFrame(page, frame(0, 0, 0));
  ASSERT_EQ(relocateDownTo(fp, 0, 0), 1);
  EXPECT_EQ(currentStack->depthBelow, unknownDepth);
  recursionLimit = 100;
  EXPECT_EQ(depthBeyondLimit(), 0u);
  EXPECT_EQ(currentStack->depthBelow, 4u);
  EXPECT_EQ(page->depthBelow, 3u);
  // A count that reaches past the limit stops there and records nothing.
  ASSERT_EQ(stabilizeAllStacks(), 1);
  resumeContext(topContext);
  recursionLimit = 2;
  EXPECT_EQ(depthBeyondLimit(), 4u);
  EXPECT_EQ(currentStack->depthBelow, unknownDepth);
  // Returning from a page's bottom frame into the context below it: the
  // sender is rebuilt on a fresh page that knows what lies below it.
  currentStack->depthBelow = 3;
  CrootReturn();
  EXPECT_EQ(currentStack->depthBelow, 2u);
  EXPECT_EQ(framesOn(currentStack), 1u);
}

TEST_F(StackDepth, AnotherSenderIsCountedAgain) {
  uint32_t top = firstPage(3);
  Oop below = frameMakeHybrid(frameCallerFp(frameCallerFp(top)), 0);
  Oop topContext = frameMakeHybrid(top, 0);
  recursionLimit = 100;
  // The newest frame's sender becomes the bottom frame: it moves to a page
  // of its own with one activation below it.
  storeContextInstVar(topContext, below, ctxSender);
  EXPECT_EQ(currentStack->depthBelow, 1u);
  EXPECT_EQ(framesOn(currentStack), 1u);
}

TEST_F(StackDepth, ThePrimitiveRefusesWhatIsNotALimitHandlerAndSelector) {
  initStackDepthPrimitives();
  Oop selector = sysOop(dnuSelectorX);
  Oop bad = PrimitiveErrorCodes(pfBadArgument);
  struct {
    const char *what;
    Oop limit, selector;
  } refused[] = {{"a negative limit", smallIntegerOop(-1), selector},
                 {"a limit that is not a SmallInteger", nilOop(), selector},
                 {"a selector that is not a Symbol", smallIntegerOop(10), smallIntegerOop(3)},
                 {"a selector that is nil", smallIntegerOop(10), nilOop()}};
  for (const auto &c : refused) {
    PrimOutcome out = callPrimitive(317, nilOop(), {c.limit, nilOop(), c.selector});
    EXPECT_TRUE(out.failed) << c.what;
    EXPECT_EQ(out.value, bad) << c.what;
    EXPECT_EQ(recursionLimit, 0u) << c.what;
  }
  PrimOutcome on = callPrimitive(317, nilOop(), {smallIntegerOop(1000), nilOop(), selector});
  EXPECT_FALSE(on.failed);
  EXPECT_EQ(recursionLimit, 1000u);
  Oop taken = 0;
  EXPECT_EQ(takeRecursionReport(&taken), nilOop());
  EXPECT_EQ(taken, selector);
  EXPECT_EQ(recursionLimit, 0u);
}

}  // namespace

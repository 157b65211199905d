// The run-time routines' C halves on frames built word by word: Array and
// closure creation from pushed values, and the stack-overflow handler.
#include <gtest/gtest.h>

#include "mman/mmRegistry.h"
#include "stack/rtSupport.h"
#include "stackTestFixture.h"

namespace {

class RtSupportTest : public StackTest {
 protected:
  // A page whose newest frame has pushed the values for a run-time routine,
  // with the glue call's return address on top.
  uint32_t pushValues(const std::vector<Oop> &values) {
    StackPage *page = freshPage(nilOop());
    pushFrame(page, frame(0, 0, 0));
    page->savedSp += 4;  // the frame's resume address gives way to the values
    for (Oop v : values) pushStackWord(page, v);
    pushStackWord(page, 0xC0DE);
    return page->savedSp;
  }
  std::vector<Oop> elements(Oop array) {
    std::vector<Oop> out;
    for (uint32_t i = 0; i < slotCount(hdr(array)); i++) out.push_back(slotsOf(hdr(array))[i]);
    return out;
  }
  Oop closureSlot(Oop closure, int i) { return slotsOf(hdr(closure))[i]; }
};

TEST_F(RtSupportTest, ConsArrayTakesThePushedValuesInPushOrderAndDropsThem) {
  for (uint32_t n : {0u, 1u, 3u}) {
    std::vector<Oop> values;
    for (uint32_t i = 0; i < n; i++) values.push_back(smallIntegerOop((int)i + 1));
    uint32_t sp = pushValues(values);
    Oop array = CrtConsArray(n);
    EXPECT_EQ(hdr(array)->classWord, sysOop(arrayClassX));
    EXPECT_EQ(elements(array), values);
    EXPECT_EQ(currentStack->savedSp, sp + 4 * n);
    EXPECT_EQ(stackWord(currentStack->savedSp), 0xC0DEu) << "the return address moved up over the values";
  }
}

TEST_F(RtSupportTest, CreateArrayFillsWithNil) {
  Oop array = CrtCreateArray(12);
  EXPECT_EQ(elements(array), std::vector<Oop>(3, nilOop()));
  EXPECT_EQ(byteSize(hdr(CrtCreateArray(2100))), 2100u);
}

TEST_F(RtSupportTest, CopiedValuesAreTheValueItselfForOneAndAnArrayForMore) {
  Oop block = method();
  Oop a = smallIntegerOop(1), b = smallIntegerOop(2);
  // What the block's code reads: one value directly, more from an Array.
  pushValues({a});
  Oop one = CrtMakeCopyingBlock(block, 1);
  EXPECT_EQ(closureSlot(one, 0), block);
  EXPECT_EQ(closureSlot(one, 1), nilOop());
  EXPECT_EQ(closureSlot(one, 2), a);
  pushValues({a, b});
  EXPECT_EQ(elements(closureSlot(CrtMakeCopyingBlock(block, 2), 2)), (std::vector<Oop>{a, b}));
  pushValues({});
  EXPECT_EQ(elements(closureSlot(CrtMakeCopyingBlock(block, 0), 2)), std::vector<Oop>{});
  EXPECT_EQ(closureSlot(CrtMakeCopyingBlock1(block, b), 2), b);

  pushValues({a});
  Oop full = CrtMakeFullCopyingBlock(block, 1);
  EXPECT_EQ(closureSlot(full, 2), a);
  EXPECT_EQ(closureSlot(full, 1), frameContext(currentStack->savedFp)) << "thisContext of the newest frame";
  pushValues({});
  EXPECT_EQ(closureSlot(CrtMakeFullCopyingBlock(block, 0), 2), nilOop());
  pushValues({});
  Oop plain = CrtMakeFullBlock(block);
  EXPECT_TRUE(isHybridContext(closureSlot(plain, 1)));
  EXPECT_EQ(closureSlot(plain, 2), nilOop());
}

TEST_F(RtSupportTest, RepeatedOverflowsOfOnePageMoveMoreFrames) {
  StackPage *page = freshPage(nilOop());
  // A deep bottom frame puts the next frames below page + 2592.
  FrameSpec deep = frame(0, 0, 0);
  deep.nm = nmethod({0, 0, 255, 0, 0});
  deep.operands.assign(420, smallIntegerOop(0));
  pushFrame(page, deep);
  uint32_t f1 = pushFrame(page, frame(1, 0, 0));
  pushFrame(page, frame(0, 1, 0));
  ASSERT_LT(f1, pageAddress(page) + 2592);
  lastOverflowPage = nullptr;

  handleStackOverflow();
  EXPECT_EQ(pageFrames(currentStack).size(), 1u) << "the first overflow moves the newest frame alone";
  EXPECT_EQ(pageFrames(page).size(), 2u);

  stackAtHead(page);
  pushFrame(page, frame(2, 0, 1));
  handleStackOverflow();
  EXPECT_EQ(pageFrames(currentStack).size(), 2u) << "the second moves the newest and its caller";
  EXPECT_EQ(pageFrames(page).size(), 1u);
}

TEST_F(RtSupportTest, AnOverflowOfAPageWithOnlyItsBottomFrameIsReported) {
  StackPage *page = freshPage(nilOop());
  pushFrame(page, frame(0, 0, 0));
  lastOverflowPage = nullptr;
  EXPECT_EXIT(handleStackOverflow(), testing::ExitedWithCode(9), "");
}

}  // namespace

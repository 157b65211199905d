// The enumerators: every frame and context once, in order, and the slots a
// moving collector must update, shown by moving every object the frames
// reach with scavengeStacks and a stand-in copyAndForward.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "mman/mmRt.h"
#include "mman/mmScavenge.h"
#include "stackTestFixture.h"

namespace {

struct Built {
  FrameSpec spec;
  uint32_t fp;
};

class Enumerators : public StackTest {
 protected:
  // Page A: a bottom frame of 3 arguments under a stable sender, and a frame
  // with a context. Page B (current): a bottom frame under A's top context,
  // and a frame of 5 arguments whose n-method has a selector.
  void build() {
    sender = stableSender();
    StackPage *a = freshPage(sender);
    push(a, frame(3, 2, 1));
    push(a, frame(1, 0, 2));
    Oop aTop = frameMakeHybrid(frames.back().fp, 0);
    StackPage *b = freshPage(aTop);
    push(b, frame(0, 1, 0));
    FrameSpec top = frame(5, 1, 3);
    nmAt(top.nm)->selector = oopOf(allocInOldSpace(sysOop(byteSymbolClassX), 0, 4, flagsBytes, 0, 0));
    push(b, top);
    pages = {b, a};
  }
  Oop stableSender() {
    ObjectHeader *c = allocInOldSpace(sysOop(methodContextClassX), 6, 24, flagsPointers, nilOop(), 0);
    return oopOf(c);
  }
  void push(StackPage *page, const FrameSpec &f) { frames.push_back({f, pushFrame(page, f)}); }

  // Values in the order of the walk: for each page, newest frame first, the
  // frame's words from its stack top up to its receiver, its method and
  // selector and context, then what its caller pushed for it, and after the
  // bottom frame the root sender.
  std::vector<Oop> expectedValues(bool withImmediates) {
    std::vector<Oop> out;
    auto add = [&](Oop o) {
      if (withImmediates || !isImmediate(o)) out.push_back(o);
    };
    for (StackPage *page : pages) {
      std::vector<Built> onPage;
      for (const Built &b : frames)
        if (pageOf(b.fp) == page) onPage.insert(onPage.begin(), b);
      for (const Built &b : onPage) {
        const FrameSpec &f = b.spec;
        uint32_t n = (uint32_t)f.args.size();
        for (auto o = f.operands.rbegin(); o != f.operands.rend(); ++o) add(*o);
        for (auto t = f.temps.rbegin(); t != f.temps.rend(); ++t) add(*t);
        if (n >= 2) add(f.args[n - 1]);
        if (n >= 1) add(f.args[n >= 2 ? n - 2 : 0]);
        add(f.receiver);
        NMethod *nm = nmAt(f.nm);
        out.push_back(nm->method);
        if (nm->selector) out.push_back(nm->selector);
        if (frameHasContext(b.fp)) out.push_back(frameContext(b.fp));
        for (uint32_t k = n > 2 ? n - 2 : 0; k >= 1; k--) add(f.args[k - 1]);
        if (n > 2) add(f.receiver);
      }
      add(rootSenderSlot(page));
    }
    return out;
  }

  Oop sender = 0;
  std::vector<Built> frames;
  std::vector<StackPage *> pages;
};

std::vector<Oop> visited;
std::vector<Oop *> visitedSlots;
void recordOop(Oop o) { visited.push_back(o); }
void recordSlot(Oop *slot) { visitedSlots.push_back(slot); }

TEST_F(Enumerators, VisitEveryFrameOnceInOrder) {
  build();
  visited.clear();
  stackEnumerateOopsForGC(recordOop);
  EXPECT_EQ(visited, expectedValues(false));

  visitedSlots.clear();
  stackEnumerateRefsForGC(recordSlot);
  std::vector<Oop> values;
  for (Oop *slot : visitedSlots) values.push_back(*slot);
  EXPECT_EQ(values, expectedValues(true));
  // Never a return address, the word at savedSp, the bottomContextSlot or the n-method copy.
  std::set<uint32_t> slots;
  for (Oop *slot : visitedSlots) slots.insert((uint32_t)(uintptr_t)slot);
  EXPECT_EQ(slots.size(), visitedSlots.size());
  for (StackPage *page : pages) {
    EXPECT_FALSE(slots.count(page->savedSp));
    EXPECT_FALSE(slots.count(pageAddress(page) + bottomContextSlotOffset));
    EXPECT_FALSE(slots.count(pageAddress(page) + bottomNMethodCopyOffset));
    EXPECT_TRUE(slots.count(pageAddress(page) + rootSenderSlotOffset));
  }
  for (const Built &b : frames) {
    EXPECT_FALSE(slots.count(b.fp + 4));
    EXPECT_FALSE(slots.count(b.fp));
    EXPECT_FALSE(slots.count(b.fp - 8));
  }
}

std::vector<std::pair<uint32_t, uint32_t>> calls;
void recordFrame(uint32_t fp, uint32_t *returnSlot) {
  calls.push_back({fp, (uint32_t)(uintptr_t)returnSlot});
  // A pseudo frame names the n-method of a pending primitive call.
  if (calls.size() == 1 && returnSlot == &currentStack->failAddr) calls.back().first = stackWord(fp - 8);
}

TEST_F(Enumerators, FramesAndReturnsWithAPendingPrimitive) {
  build();
  frameMakeHybrid(frames[0].fp, 0);
  uint32_t primNm = nmethod({1, 0, 12, nmfPrimitive, 0});
  currentStack->receiver = smallIntegerOop(3);
  currentStack->failAddr = primNm + testPrimitiveReturnOffset - nMethodPrimitiveJumpSize;
  calls.clear();
  enumerateFramesAndReturns(recordFrame);
  std::vector<std::pair<uint32_t, uint32_t>> expected = {{primNm, (uint32_t)(uintptr_t)&currentStack->failAddr}};
  for (StackPage *page : pages) {
    uint32_t slot = page->savedSp;
    for (uint32_t fp : pageFrames(page)) {
      expected.push_back({fp, slot});
      slot = fp + 4;
    }
  }
  EXPECT_EQ(calls, expected);
  // Page A's bottom frame has a context (the sender of B's bottom frame): its n-method is copied.
  StackPage *a = pages[1];
  EXPECT_EQ(stackWord(pageAddress(a) + bottomNMethodCopyOffset), frames[0].spec.nm);
  currentStack->receiver = 0;
}

// A stand-in for the scavenger's copyAndForward: copies into old space and
// forwards; the test then scans the copies as the scavenger would.
struct Moved {
  ObjectHeader *from;
  uint32_t fromData;
  ObjectHeader *to;
};
std::vector<Moved> moved;
void copyToOldSpace(ObjectHeader *h) {
  uint32_t bytes = byteSize(h);
  ObjectHeader *c = allocInOldSpace(h->classWord, 0, bytes, h->flags & fCallerBits & ~(fInRt | fInOldRt), noFill, 1);
  memcpy(bodyOf(c), bodyOf(h), bytes);
  moved.push_back({h, h->dataPtr, c});
  h->dataPtr = oopOf(c) | 1;
}
// Finishes the move: forwards the copies' references (copying what they
// reach), then gives the originals back to new space as fillers.
void finishMove() {
  for (size_t i = 0; i < moved.size(); i++) {
    ObjectHeader *c = moved[i].to;
    if (!hasPointers(c)) continue;
    for (uint32_t s = 0; s < slotCount(c); s++) {
      Oop o = slotsOf(c)[s];
      if (!isHeapOop(o) || !isNewAddress(o)) continue;
      if ((hdr(o)->dataPtr & 3) == 0) copyToOldSpace(hdr(o));
      storeSlot(c, s, hdr(o)->dataPtr & ~3u, "test", __LINE__);
    }
  }
  for (Moved &m : moved) {
    m.from->dataPtr = m.fromData;
    recycleNewObj(m.from);
  }
}

TEST_F(Enumerators, ScavengeMovesExactlyTheSlotsTheEnumeratorsReport) {
  build();
  // Two frames run one n-method whose method lies in new space.
  Oop youngMethod = newPoint(7);
  FrameSpec shared = frame(2, 0, 1);
  nmAt(shared.nm)->method = youngMethod;
  push(currentStack, shared);
  push(currentStack, shared);
  frameMakeHybrid(frames.back().fp, 0);
  ASSERT_EQ(reifyAllStacks(), 1);
  ASSERT_EQ(heapProblems(), "");

  visitedSlots.clear();
  stackEnumerateRefsForGC(recordSlot);
  std::set<uint32_t> youngSlots;
  uint32_t selectorSlot = (uint32_t)(uintptr_t)&nmAt(frames[3].spec.nm)->selector;
  for (Oop *slot : visitedSlots)
    if (isHeapOop(*slot) && isNewAddress(*slot) && (uint32_t)(uintptr_t)slot != selectorSlot)
      youngSlots.insert((uint32_t)(uintptr_t)slot);
  std::vector<uint32_t> before(NumStacks * stackPageBytes / 4);
  memcpy(before.data(), (void *)(uintptr_t)stackZone, before.size() * 4);
  std::vector<Oop> contexts;
  for (StackPage *page : pages)
    for (uint32_t fp : pageFrames(page)) contexts.push_back(frameContext(fp));

  moved.clear();
  scavengeCopyAndForward = copyToOldSpace;
  scavengeStacks();
  scavengeCopyAndForward = nullptr;
  // Every word of the zone that changed is a reported slot that held a new
  // object (or a page's bottomContextSlot), and every such slot changed.
  std::set<uint32_t> changed;
  for (uint32_t i = 0; i < before.size(); i++) {
    uint32_t a = stackZone + 4 * i;
    if (stackWord(a) != before[i]) {
      changed.insert(a);
      EXPECT_TRUE(youngSlots.count(a) || ((a - stackZone) & 4095) == bottomContextSlotOffset) << std::hex << a;
    }
  }
  for (uint32_t a : youngSlots)
    if (a >= stackZone && a < endOfStackZone) {
      EXPECT_TRUE(changed.count(a)) << std::hex << a;
    }
  EXPECT_TRUE(isOldAddress(nmAt(shared.nm)->method));
  translator.byMethod[nmAt(shared.nm)->method] = shared.nm;  // the code zone's tables follow the move
  size_t copiesOfMethod = 0;
  for (Moved &m : moved) copiesOfMethod += oopOf(m.from) == youngMethod;
  EXPECT_EQ(copiesOfMethod, 1u);
  finishMove();
  ASSERT_EQ(heapProblems(), "");

  // The moved contexts are still bound to their frames, and the stack can be
  // stabilized and rebuilt as before.
  std::vector<FrameSpec> specs;
  size_t i = 0;
  for (StackPage *page : pages)
    for (uint32_t fp : pageFrames(page)) {
      Oop c = frameContext(fp);
      EXPECT_TRUE(isOldAddress(c));
      EXPECT_NE(c, contexts[i++]);
      EXPECT_TRUE(isLiveHybrid(c));
      specs.push_back(readFrame(fp));
    }
  for (StackPage *page : pages) EXPECT_EQ(bottomContextSlot(page), frameContext(pageFrames(page).back()));
  Oop top = frameContext(currentStack->savedFp);
  ASSERT_EQ(stabilizeAllStacks(), 1);
  ASSERT_EQ(heapProblems(), "");
  resumeContext(top);
  FrameSpec again = readFrame(currentStack->savedFp);
  EXPECT_EQ(again.receiver, specs[0].receiver);
  EXPECT_EQ(again.args, specs[0].args);
  EXPECT_EQ(again.operands, specs[0].operands);
  EXPECT_EQ(again.resumeOffset, specs[0].resumeOffset);
}

}  // namespace

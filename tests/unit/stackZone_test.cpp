// The stack zone: carving, page lists, the stack limit, and stealing.
#include <gtest/gtest.h>

#include "stackTestFixture.h"

namespace {

// Checks how the stack zone hands out its pages: free ones in address order first, then, when none
// is left, one taken from the allocated list after its frames have become contexts. StackZone
// tests look at the lists, the root area and the stack limit directly. Stealing and MinimumZone
// first fill every page with a linked frame, then allocate once more and see whose context stopped
// being live. Recency is the order of the allocated list, so each stackAlloc, stackAtHead or
// promoteStack changes which page goes next.
class StackZone : public StackTest {};

std::vector<StackPage *> allocatedList() {
  std::vector<StackPage *> pages;
  for (StackPage *p = allocatedStacks.next; p != &allocatedStacks; p = p->next) {
    // Checking the back link at each step catches an insertion or removal that repaired one
    // direction of the list only. The sentinel itself is not part of the answer.
    EXPECT_EQ(p->next->prev, p);
    pages.push_back(p);
  }
  return pages;
}

TEST_F(StackZone, PagesStartFreeInAddressOrder) {
  EXPECT_EQ(NumStacks, 8u);
  EXPECT_EQ(endOfStackZone - startOfStackZone, 8 * stackPageBytes);
  EXPECT_EQ(currentStack, nullptr);
  uint32_t expected = stackZone, count = 0;
  for (StackPage *p = freeStacks; p; p = p->next, expected += stackPageBytes, count++) {
    EXPECT_EQ(pageAddress(p), expected);
    EXPECT_EQ(p->limit, expected + 2228);
    // An empty page keeps its saved stack pointer just past its last word, because frames grow
    // down from the top of the page.
    EXPECT_EQ(p->savedFp, expected + 4092);
    EXPECT_EQ(p->savedSp, expected + 4096);
    EXPECT_EQ(p->receiver, 0u);
  }
  EXPECT_EQ(count, 8u);
  EXPECT_TRUE(allocatedList().empty());
  EXPECT_EQ(pageOf(stackZone + 3 * stackPageBytes + 4095), pageAt(stackZone + 3 * stackPageBytes));
}

TEST_F(StackZone, AllocationPreparesTheRootAreaAndLoadsTheLimit) {
  StackPage *a = stackAlloc(0);
  uint32_t base = pageAddress(a);
  EXPECT_EQ(currentStack, a);
  EXPECT_EQ(stackLimit, a->limit);
  EXPECT_EQ(stackWord(base + 4092), 0u);
  EXPECT_EQ(stackWord(base + 4088), 0u);
  EXPECT_EQ(stackWord(base + 4080), nilOop());
  EXPECT_EQ(stackWord(base + 4076), (uint32_t)(uintptr_t)&rootReturn);
  // The saved stack pointer stands on the rootReturn address, so the first frame pushed returns
  // into the engine instead of into another frame.
  EXPECT_EQ(a->savedSp, base + 4076);
  EXPECT_EQ(a->savedFp, base + 4092);

  // A pending request makes every page change load -1.
  setRequest(reqInput);
  StackPage *b = stackAlloc(0);
  // As an unsigned number -1 is above every stack address, so the next comparison with the limit
  // fails whichever page is current. That is how a request gets noticed.
  EXPECT_EQ(stackLimit, 0xFFFFFFFFu);
  stackAtHead(a);
  EXPECT_EQ(stackLimit, 0xFFFFFFFFu);
  anyAck = anyReq;
  clearRequest(reqInput);
  stackAtHead(b);
  EXPECT_EQ(stackLimit, b->limit);
  EXPECT_EQ(allocatedList(), (std::vector<StackPage *>{b, a}));
}

TEST_F(StackZone, ListMovesAndDeallocation) {
  StackPage *a = stackAlloc(0), *b = stackAlloc(0), *c = stackAlloc(0), *d = stackAlloc(0);
  EXPECT_EQ(allocatedList(), (std::vector<StackPage *>{d, c, b, a}));
  promoteStack(d);  // first: nothing
  promoteStack(c);  // second: nothing
  EXPECT_EQ(allocatedList(), (std::vector<StackPage *>{d, c, b, a}));
  promoteStack(a);
  // Promotion puts a page second, behind the current one, so the head of the list still is the
  // page that is running.
  EXPECT_EQ(allocatedList(), (std::vector<StackPage *>{d, a, c, b}));
  stackAtHead(b);
  EXPECT_EQ(allocatedList(), (std::vector<StackPage *>{b, d, a, c}));
  EXPECT_EQ(currentStack, b);
  stackDeAlloc(d);
  EXPECT_EQ(currentStack, b);
  stackDeAlloc(b);
  EXPECT_EQ(currentStack, nullptr);
  // Freed pages go to the front of the free list: b was freed after d, so it comes first and links
  // to d.
  EXPECT_EQ(freeStacks, b);
  EXPECT_EQ(b->next, d);
  EXPECT_EQ(b->savedSp, pageAddress(b) + 4096);
  EXPECT_EQ(allocatedList(), (std::vector<StackPage *>{a, c}));
}

TEST_F(StackZone, CarvedFromTheCStackForTheContinuation) {
  // These are static because the continuation is passed as a plain function, and a lambda that
  // captured locals could not be converted to one.
  static uint32_t zoneWord, seenPages;
  static uintptr_t seenLocal;
  zoneWord = 0;
  auto continuation = [] {
    int local;
    seenLocal = (uintptr_t)&local;
    seenPages = NumStacks;
    stackAlloc(0);
  };
  int here;
  EXPECT_EQ(initStacksOnStack(3, &zoneWord, continuation), 1);
  EXPECT_EQ(zoneWord % 16, 0u);
  EXPECT_EQ(seenPages, 3u);
  // The zone lies in the C stack between this frame and the continuation's.
  EXPECT_LT(seenLocal, zoneWord);
  EXPECT_LT(zoneWord + 3 * stackPageBytes, (uintptr_t)&here);
}

// Every page in use holds one frame; the next allocation steals one.
class Stealing : public StackTest {
 protected:
  // Fills every page: each gets a bottom frame whose sender is the previous
  // page's frame context, and answers the frames' contexts.
  std::vector<Oop> fillPages(uint32_t operandsOnSmallPage = 99, uint32_t smallPageIndex = 99) {
    // The default index 99 matches no page, so by default each frame has 20 operands and no page
    // counts as small. With an index given, that page's frame has none.
    std::vector<Oop> contexts;
    Oop sender = nilOop();
    for (uint32_t i = 0; i < NumStacks; i++) {
      StackPage *page = freshPage(sender);
      uint32_t fp = pushFrame(page, frame(1, 1, i == smallPageIndex ? 0 : 20));
      sender = frameMakeHybrid(fp, 0);
      contexts.push_back(sender);
    }
    return contexts;
  }
};

TEST_F(Stealing, TheLeastRecentlyUsedPageBecomesContexts) {
  std::vector<Oop> contexts = fillPages();
  // The page before the sentinel is the tail of the list, the one used longest ago. Here it is the
  // first page filled.
  StackPage *lru = allocatedStacks.prev;
  uint64_t steals = stackCompactCount;
  StackPage *page = stackAlloc(0);
  EXPECT_EQ(page, lru);
  EXPECT_EQ(stackCompactCount, steals + 1);
  EXPECT_FALSE(isLiveHybrid(contexts[0]));
  EXPECT_EQ(hdr(contexts[0])->classWord, sysOop(methodContextClassX));
  EXPECT_EQ(contextSlots(contexts[0])[ctxSender], nilOop());
  EXPECT_TRUE(isSmallInteger(contextSlots(contexts[0])[ctxPc]));
  EXPECT_LT(smallIntegerValue(contextSlots(contexts[0])[ctxPc]), 0);
  for (size_t i = 1; i < contexts.size(); i++) EXPECT_TRUE(isLiveHybrid(contexts[i])) << i;
}

TEST_F(Stealing, ASmallPageAmongTheOldestIsPreferred) {
  // 8 pages: the two oldest are examined; the second oldest holds one small frame.
  std::vector<Oop> contexts = fillPages(0, 1);
  EXPECT_LE(pageBytesInUse(pageOf(hybridFp(contexts[1]))), 96u);
  StackPage *page = stackAlloc(0);
  // Pages were handed out in address order, so the second oldest is the second page of the zone.
  EXPECT_EQ(page, pageOf(stackZone + stackPageBytes));
  EXPECT_TRUE(isLiveHybrid(contexts[0]));
  EXPECT_FALSE(isLiveHybrid(contexts[1]));
}

TEST_F(Stealing, ASmallPageBeyondTheExaminedOnesIsNot) {
  std::vector<Oop> contexts = fillPages(0, 2);
  stackAlloc(0);
  // With 8 pages, 8 >> 2 = 2 are examined. The small page is third oldest, so the choice falls
  // back to the oldest page.
  EXPECT_FALSE(isLiveHybrid(contexts[0]));
  EXPECT_TRUE(isLiveHybrid(contexts[2]));
}

class MinimumZone : public Stealing {
  uint32_t pages() override { return 3; }
};

TEST_F(MinimumZone, ExaminesNoPageAndStealsTheLeastRecentlyUsed) {
  std::vector<Oop> contexts = fillPages(0, 0);
  // Even a small page that is not the oldest is passed over: 3 >> 2 is 0.
  stackAtHead(pageOf(hybridFp(contexts[0])));
  stackAlloc(0);
  EXPECT_TRUE(isLiveHybrid(contexts[0]));
  EXPECT_FALSE(isLiveHybrid(contexts[1]));
  EXPECT_TRUE(isLiveHybrid(contexts[2]));
}

}  // namespace

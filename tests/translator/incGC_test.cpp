// Real Smalltalk on the kernel library that collects its own old-space
// garbage with the incremental collector: a loop that tenures garbage and
// steps the collector (primitive 449) as it goes, with its frames on the
// stack and its translated code in the zone; the answers of 449 for each
// kind of bound, the long-computation bracket of unserved steps, and
// primitive 327's abort.
#include "tranFixture.h"

#include "mman/mmIncGC.h"
#include "mman/mmRegistry.h"
#include "mman/mmScavenge.h"
#include "mman/mmVerify.h"
#include "plat/platform.h"
#include "tran/primTable.h"

using namespace trantest;

namespace {

// Smalltalk methods do the allocating and stepping, and the C++ tests judge them by collector
// counters, heap verification and the returned values. The fixture replaces the two
// long-computation hooks with counters, so each test can tell how many brackets were opened and
// closed. The collector's state is global, so teardown ends a cycle still under way before the
// next test starts. In the churn loop, i // 20 is odd at 20 and even at 40, so unserved and served
// steps alternate.
const char *const library =
    "Object subclass: #IncChurn instanceVariableNames: 'kept' classVariableNames: '' package: 'T'!\n"
    "!IncChurn methodsFor: 'gc'!\n"
    "step: serve count: count budget: budget\n\t<primitive: 449>\n\t^nil\n!\n"
    "abortMarking\n\t<primitive: 327>\n\t^nil\n!\n"
    "flushNew\n\t<primitive: 322>\n\t^nil\n!\n"
    "churn: n every: k\n"
    "\t| sum |\n"
    "\tkept := Array new: n // k + 1.\n"
    "\tsum := 0.\n"
    "\t1 to: n do: [:i | | a |\n"
    "\t\ta := Array new: 10.\n"
    "\t\ta at: 1 put: i.\n"
    "\t\ta at: 2 put: (Array new: 5).\n"
    "\t\ti \\\\ k = 0 ifTrue: [kept at: i // k put: a].\n"
    "\t\ti \\\\ 300 = 0 ifTrue: [self flushNew].\n"
    "\t\ti \\\\ 20 = 0 ifTrue: [self step: (i // 20) even count: 40 budget: 4000]].\n"
    "\tkept do: [:a | a isNil ifFalse: [sum := sum + (a at: 1) + (a at: 2) size]].\n"
    "\t^sum\n!\n"
    "bounds\n"
    "\t| answers |\n"
    "\tanswers := OrderedCollection new.\n"
    "\tanswers add: (self step: true count: nil budget: nil).\n"
    "\tanswers add: (self step: false count: 1 budget: 100).\n"
    "\tanswers add: (self step: false count: -1 budget: nil).\n"
    "\tanswers add: (self step: true count: 2147483648 budget: 4294967295).\n"
    "\tanswers add: (self step: false count: nil budget: nil).\n"
    "\t^answers asArray\n!\n"
    "abortTwice\n"
    "\t| first |\n"
    "\tself step: false count: 1 budget: 1.\n"
    "\tfirst := self abortMarking.\n"
    "\t^Array with: first with: self abortMarking\n! !\n";

// At namespace scope because the hooks are plain function pointers, and a lambda that captured
// them could not convert to one.
int longComps = 0, finishes = 0;

class IncGCRun : public TranslatorTest {
 protected:
  void SetUp() override {
    TranslatorTest::SetUp();
    loadOnKernel(library);
    initIncGCPrims();
    // A registry slot is used because collections can move the object; receiver() reads the slot
    // afresh each time.
    receiverX = registerNewSysOop(instance("IncChurn"));
    ASSERT_GE(receiverX, 0);
    savedStart = pdStartLongComp;
    savedFinish = pdFinishLongComp;
    longComps = finishes = 0;
    // Only a bracket announced as 10000 ms counts, so one with another length would leave
    // longComps behind finishes.
    pdStartLongComp = [](int ms) { longComps += ms == 10000; };
    pdFinishLongComp = [] { finishes++; };
  }
  void TearDown() override {
    pdStartLongComp = savedStart;
    pdFinishLongComp = savedFinish;
    // Must run before the base teardown, while the heap that the cycle refers to is still there.
    if (currentIncGCState != incResting) blowAwayIncGC();
    TranslatorTest::TearDown();
  }
  Oop receiver() { return sysOop(receiverX); }
  static std::string problems() {
    const char *p = verifyHeap();
    return p ? p : "";
  }
  int receiverX = -1;
  void (*savedStart)(int) = nullptr;
  void (*savedFinish)(void) = nullptr;
};

// Each kept array adds its index and its inner array's size of 5: expected(21, 7) is 12 + 19 + 26
// = 57.
int expected(int n, int k) {
  int sum = 0;
  for (int i = k; i <= n; i += k) sum += i + 5;
  return sum;
}

TEST_F(IncGCRun, ALoopCollectsItsOwnGarbageInSteps) {
  uint64_t cycles = numIncGCs;
  // The second round replaces kept, which turns the first round's surviving arrays into garbage
  // too.
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    EXPECT_EQ(run("IncChurn", "churn:every:", receiver(), {smi(20000), smi(7)}), smi(expected(20000, 7)));
    EXPECT_EQ(problems(), "");
  }
  EXPECT_GT(numIncGCs - cycles, 2u);
  EXPECT_EQ(longComps, finishes);
  EXPECT_GT(longComps, 0);
  // Slot 9 counts from zero, so it is Smalltalk index 10, stored when i was 70.
  Oop kept = slotsOf(hdr(receiver()))[0];
  EXPECT_EQ(slotsOf(hdr(slotsOf(hdr(kept))[9]))[0], smi(70));
}

TEST_F(IncGCRun, EveryKindOfBoundRunsAndAnswersMicroseconds) {
  uint64_t overflows = incGCMarkStackOverflows;
  Oop answers = run("IncChurn", "bounds", receiver());
  ASSERT_EQ(slotCount(hdr(answers)), 5u);
  for (uint32_t i = 0; i < 5; i++) {
    Oop a = slotsOf(hdr(answers))[i];
    EXPECT_TRUE(isSmallInteger(a) && smallIntegerValue(a) >= 0) << i;
  }
  // Unserved steps ran inside the bracket; served ones did not.
  EXPECT_EQ(longComps, 3);
  EXPECT_EQ(finishes, 3);
  EXPECT_EQ(incGCMarkStackOverflows, overflows);
  EXPECT_EQ(problems(), "");
}

TEST_F(IncGCRun, Primitive327AbortsMarkingOnce) {
  uint64_t aborts = incGCAbortedCount;
  Oop answers = run("IncChurn", "abortTwice", receiver());
  EXPECT_EQ(slotsOf(hdr(answers))[0], receiver());
  // With no marking left to abort, the primitive fails and the method falls through to ^nil.
  EXPECT_EQ(slotsOf(hdr(answers))[1], nilOop());
  EXPECT_EQ(incGCAbortedCount, aborts + 1);
  EXPECT_NE(currentIncGCState, incMarking);
  EXPECT_EQ(problems(), "");
}

}  // namespace

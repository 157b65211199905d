// Real Smalltalk on the kernel library allocating garbage in a loop across
// many scavenges and global collections that it asks for itself
// (primitives 138 and 406): every collection makes the running frames
// contexts, discards all translated code and moves objects, and the loop
// carries on where it was with its results intact.
#include "tranFixture.h"

#include "mman/mmGlobalGC.h"
#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmScavenge.h"
#include "mman/mmVerify.h"
#include "nativeRunner.h"
#include "stack/lookup.h"
#include "stack/send.h"
#include "stack/stackZone.h"
#include "tran/nmLayout.h"
#include "tran/primTable.h"

using namespace trantest;

namespace {

const char *const library =
    "Object subclass: #Churn instanceVariableNames: 'kept' classVariableNames: '' package: 'T'!\n"
    "!Churn methodsFor: 'gc'!\n"
    "collect\n\t<primitive: 138>\n\t^nil\n!\n"
    "collectAll\n\t<primitive: 406>\n\t^nil\n!\n"
    "exitWith: x\n\t<primitive: 9201>\n\t^nil\n!\n"
    "churn: n every: k\n"
    "\t| sum |\n"
    "\tkept := Array new: n // k + 1.\n"
    "\tsum := 0.\n"
    "\t1 to: n do: [:i | | a |\n"
    "\t\ta := Array new: 10.\n"
    "\t\ta at: 1 put: i.\n"
    "\t\ta at: 2 put: (Array new: 5).\n"
    "\t\ti \\\\ k = 0 ifTrue: [kept at: i // k put: a].\n"
    "\t\ti \\\\ 1000 = 0 ifTrue: [self collect].\n"
    "\t\ti \\\\ 7000 = 0 ifTrue: [self collectAll]].\n"
    "\tkept do: [:a | a isNil ifFalse: [sum := sum + (a at: 1) + (a at: 2) size]].\n"
    "\t^sum\n!\n"
    "run: n\n\t^self exitWith: (self churn: n every: 7)\n!\n"
    "flushNew\n\t<primitive: 322>\n\t^nil\n!\n"
    "scavenge\n\t<primitive: 448>\n\t^nil\n!\n"
    "compactOld\n\t<primitive: 325>\n\t^nil\n!\n"
    "policy\n"
    "\t| a r |\n"
    "\ta := Array new: 3.\n"
    "\ta at: 1 put: 42.\n"
    "\tr := 0.\n"
    "\tself scavenge == true ifTrue: [r := r + 1].\n"
    "\tself flushNew == true ifTrue: [r := r + 10].\n"
    "\tself compactOld == self ifTrue: [r := r + 100].\n"
    "\t^r + (a at: 1)\n! !\n";

// Primitive 9201 leaves the run: the frames of the run became contexts in
// the first collection, and a context does not return to a C caller.
Oop primExitWith(Oop, Oop result) { exitRunNative(result); }

class GlobalGCRun : public TranslatorTest {
 protected:
  void SetUp() override {
    TranslatorTest::SetUp();
    loadOnKernel(library);
    initGarbagePrims();
    addCPrimitive(9201, primExitWith, 1);
    // What C holds across the collections lives in registry slots.
    receiverX = registerNewSysOop(instance("Churn"));
    selectorX = registerNewSysOop(symbol("run:"));
    ASSERT_GE(receiverX, 0);
    ASSERT_GE(selectorX, 0);
  }
  Oop runChurn(int n) {
    Oop receiver = sysOop(receiverX);
    uint32_t nm = lookupForSend(classOf(receiver), sysOop(selectorX));
    EXPECT_GT(nm, (uint32_t)maxLookupCode);
    return runNative(nm + nMethodGlueEntry, receiver, {smi(n)});
  }
  static int expected(int n) {
    int sum = 0;
    for (int i = 7; i <= n; i += 7) sum += i + 5;
    return sum;
  }
  int receiverX = -1, selectorX = -1;
};

TEST_F(GlobalGCRun, GarbageInALoopAcrossScavengesAndCollections) {
  uint64_t scavenges = numScavenges, gcs = numGCs, ggcs = numGlobalGCs;
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    EXPECT_EQ(runChurn(30000), smi(expected(30000)));
    const char *problem = verifyHeap();
    EXPECT_EQ(problem ? problem : "", std::string());
  }
  EXPECT_EQ(numGCs - gcs, 3u * 30);
  EXPECT_EQ(numGlobalGCs - ggcs, 3u * 4);
  EXPECT_GT(numScavenges - scavenges, 3u * 4);
  // The object the loop kept, read from C after everything moved.
  Oop kept = slotsOf(hdr(sysOop(receiverX)))[0];
  EXPECT_EQ(slotCount(hdr(kept)), 30000u / 7 + 1);
  EXPECT_EQ(slotsOf(hdr(slotsOf(hdr(kept))[9]))[0], smi(70));
}

TEST_F(GlobalGCRun, FlushScavengeAndCompactAnswerFromSmalltalk) {
  uint64_t scavenges = numScavenges;
  Oop receiver = sysOop(receiverX);
  // The flush empties past space, which a scavenge with live objects left.
  EXPECT_EQ(run("Churn", "policy", receiver), smi(111 + 42));
  EXPECT_EQ(numScavenges - scavenges, 2u);
  EXPECT_EQ(pastSpace.top, pastSpace.start);
  const char *problem = verifyHeap();
  EXPECT_EQ(problem ? problem : "", std::string());
}

}  // namespace

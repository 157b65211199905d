// Native pcs of saved contexts become bytecode pcs: contexts in old space
// and in new space, of methods and blocks; a pc that maps to nothing is
// reported and the context resumes at its method's cannot-resume point; a
// context whose method cannot be translated at all fails the whole pass.
#include <string>

#include "ext/exError.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmSnapshot.h"
#include "stack/stackFrame.h"
#include "tran/nmLayout.h"
#include "tran/translator.h"
#include "tranFixture.h"

using namespace trantest;

namespace {

const char *const library =
    "Object subclass: #T instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
    "!T methodsFor: 'm'!\n"
    "sum: n\n\t| s |\n\ts := 0.\n\t1 to: n do: [:i | s := s + (self twice: i)].\n\t^s\n!\n"
    "twice: i\n\t^i + i\n! !\n";

class MapNativePcs : public TranslatorTest {
 protected:
  void SetUp() override {
    TranslatorTest::SetUp();
    load(library);
    sum = method("T>>sum:");
  }
  void TearDown() override {
    qvtErrorStatus = 0;
    TranslatorTest::TearDown();
  }
  // A stable context with the method and pc, in old space or in eden.
  Oop context(uint32_t classIndex, Oop method, Oop pc, bool inEden = false) {
    ObjectHeader *h = inEden ? allocInEdenUnderLimit(sysOop(classIndex), contextBodyBytes, flagsPointers)
                             : allocInOldSpace(sysOop(classIndex), contextSlotCount, contextBodyBytes, flagsPointers,
                                               nilOop(), 1);
    EXPECT_NE(h, nullptr);
    for (uint32_t i = 0; i < contextSlotCount; i++) slotsOf(h)[i] = nilOop();
    slotsOf(h)[ctxMethod] = method;
    slotsOf(h)[ctxPc] = pc;
    keep.push_back(registerNewSysOop(oopOf(h)));
    return oopOf(h);
  }
  Oop pcOf(size_t k) { return slotsOf(hdr(sysOop(keep[k])))[ctxPc]; }
  // The bytecodes after the header: the cannot-resume point is one past them.
  int32_t bytecodeCount(Oop m) {
    TVInfo info;
    EXPECT_TRUE(unpackVMethod(m, &info));
    return (int32_t)(info.end - info.firstByte);
  }
  Oop sum = 0;
  std::vector<int> keep;
};

TEST_F(MapNativePcs, NativePcsBecomeBytecodePcsEverywhere) {
  int32_t first = mapVToNPC(sum, 1);
  ASSERT_GT(first, 0);
  Oop native = smi(-first);
  context(methodContextClassX, sum, native);
  context(blockContextClassX, sum, native);
  context(methodContextClassX, sum, native, true);
  context(methodContextClassX, sum, smi(3));  // already a bytecode pc
  context(methodContextClassX, sum, nilOop());

  ASSERT_EQ(mapAllNPCs(), 1);
  EXPECT_EQ(pcOf(0), smi(1));
  EXPECT_EQ(pcOf(1), smi(1));
  EXPECT_EQ(pcOf(2), smi(1));
  EXPECT_EQ(pcOf(3), smi(3));
  EXPECT_EQ(pcOf(4), nilOop());
  EXPECT_EQ(qvtErrorStatus, 0u);
}

TEST_F(MapNativePcs, UnmappablePcIsReportedAndResumesAtTheCannotResumePoint) {
  // Inside the n-method's header: no bytecode stands there.
  int32_t offset = 21;
  context(methodContextClassX, sum, smi(-offset));
  testing::internal::CaptureStdout();
  int answer = mapAllNPCs();
  std::string report = testing::internal::GetCapturedStdout();
  ASSERT_EQ(answer, 1);
  EXPECT_EQ(pcOf(0), smi(bytecodeCount(sum) + 1));
  EXPECT_NE(report.find("Unmappable n-PC encountered:\n\t\t\tn-PC = 0x15/21,\n\t\t\tv-PC = 0xffffffff/-1,\n"),
            std::string::npos)
      << report;
  EXPECT_EQ(qvtErrorStatus & (esError | esCauseVMBug), esError | esCauseVMBug);
}

TEST_F(MapNativePcs, ContextWithoutATranslatableMethodFailsThePass) {
  Oop notAMethod = instance("T");
  context(methodContextClassX, notAMethod, smi(-40));
  testing::internal::CaptureStdout();
  int answer = mapAllNPCs();
  std::string report = testing::internal::GetCapturedStdout();
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(pcOf(0), smi(-40));
  EXPECT_NE(report.find("Unmappable n-PC encountered:"), std::string::npos) << report;
}

}  // namespace

// The primitive table, the failure protocol, and the quit and debugger primitives.
#include <unistd.h>

#include "ext/exStart.h"
#include "heapFixture.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRegistry.h"
#include "primHarness.h"
#include "stack/stackZone.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

namespace {

Oop answerReceiver(Oop r) { return r; }
Oop failTwo(Oop r, Oop, Oop) { return failPrimitive(smallIntegerOop(-4)); }
// With n = 4 the stack part holds argument 2 at args[1], argument 1 at args[2] and the receiver at
// args[3]; arguments 3 and 4 come from the registers saved in the current stack page. Both
// registers are read whatever n is, so this helper needs at least two arguments.
Oop varArgSum(Oop receiver, uint32_t n, Oop *args) {
  // Arguments n-2 .. 1 above the return address, the last two in ESI and EDI.
  int32_t sum = 0;
  // Written as i + 2 <= n because n - 2 would wrap around in unsigned arithmetic for n below 2.
  for (uint32_t i = 1; i + 2 <= n; i++) sum += smallIntegerValue(args[i]);
  sum += smallIntegerValue(currentStack->savedEsi) + smallIntegerValue(currentStack->savedEdi);
  // With more than two arguments the receiver must lie just above the stacked ones; if it doesn't,
  // the answer is 0 instead of the sum, and the caller's comparison fails.
  return n > 2 && args[n - 1] != receiver ? 0 : smallIntegerOop(sum);
}
Oop failMany(Oop, uint32_t n, Oop *) { return failPrimitive(smallIntegerOop(-7)); }

TEST(PrimitiveTable, RegistrationAndDefaults) {
  initPrimitiveTable();
  const PrimEntry *none = getPrimEntry(700);
  // An unregistered number yields the shared default entry, not null, so its fields can be read
  // without a check.
  EXPECT_EQ(none, &defaultPrimEntry);
  EXPECT_EQ(none->function, nullptr);
  EXPECT_EQ(none->kind, pkCVarArg);
  addVarArgCPrimitiveForRange(700, 709, (void *)varArgSum);
  EXPECT_EQ(getPrimEntry(700)->function, (void *)varArgSum);
  EXPECT_EQ(getPrimEntry(708)->kind, pkCVarArg);
  EXPECT_EQ(getPrimEntry(709)->function, nullptr);  // the last number is not included
  // 65535 is the highest number the table accepts. Registering 65536 must leave no trace, and
  // looking it up gives the default entry.
  addCPrimitive(65535, answerReceiver, 0);
  addCPrimitive(65536, answerReceiver, 0);
  EXPECT_EQ(getPrimEntry(65535)->function, (void *)answerReceiver);
  EXPECT_EQ(getPrimEntry(65536), &defaultPrimEntry);
  EXPECT_EQ(getPrimEntry(0xffffffff), &defaultPrimEntry);
  addCPrimitive(704, failTwo, 2);  // a later registration replaces an earlier one
  EXPECT_EQ(getPrimEntry(704)->kind, pkCFixed);
  EXPECT_EQ(getPrimEntry(704)->numArgs, 2);
  addUPrimitive(10000, (void *)answerReceiver, 1);
  EXPECT_EQ(getPrimEntry(10000)->kind, pkUserFixed);
  addVarArgUPrimitive(10001, (void *)answerReceiver);
  EXPECT_EQ(getPrimEntry(10001)->kind, pkUserVarArg);
  addPrimitiveWithParams(60, (void *)answerReceiver, 1, pkTranslated, 9);
  EXPECT_EQ(getPrimEntry(60)->param, 9);
}

TEST(PrimitiveTable, HarnessCallsEveryShape) {
  initPrimitiveTable();
  addCPrimitive(1, answerReceiver, 0);
  addCPrimitive(2, failTwo, 2);
  addVarArgCPrimitive(3, varArgSum);
  addVarArgCPrimitive(4, failMany);
  EXPECT_EQ(callPrimitive(1, smallIntegerOop(9)).value, smallIntegerOop(9));
  PrimOutcome f = callPrimitive(2, smallIntegerOop(9), {smallIntegerOop(1), smallIntegerOop(2)});
  EXPECT_TRUE(f.failed);
  EXPECT_EQ(f.value, smallIntegerOop(-4));
  // The count leaves out the receiver.
  EXPECT_EQ(f.failNumArgs, 2u);
  PrimOutcome s = callPrimitive(3, smallIntegerOop(100),
                                {smallIntegerOop(1), smallIntegerOop(2), smallIntegerOop(3), smallIntegerOop(4)});
  EXPECT_FALSE(s.failed);
  // 1 + 2 from the stack plus 3 + 4 from ESI and EDI; the receiver, 100, is checked for position
  // but not added.
  EXPECT_EQ(s.value, smallIntegerOop(10));
  PrimOutcome m = callPrimitive(4, smallIntegerOop(100), {smallIntegerOop(1), smallIntegerOop(2), smallIntegerOop(3)});
  EXPECT_TRUE(m.failed);
  EXPECT_EQ(m.value, smallIntegerOop(-7));
  EXPECT_TRUE(callPrimitive(5, smallIntegerOop(100)).failed);  // absent: fails without a call
}

class LeavePrimitives : public HeapTest {};

TEST_F(LeavePrimitives, QuitEndsWithStatusZero) {
  // The death test runs the primitive in a child process, so quitting doesn't end the test run.
  EXPECT_EXIT(callPrimitive(113, nilOop()), testing::ExitedWithCode(0), "");
}

TEST_F(LeavePrimitives, QuitWithStatusUsesTheLowByteOrNine) {
  struct Case {
    int32_t status;
    // An exit status keeps only its low byte. 513 is 0x201 and leaves 1, but 256 would leave 0 and
    // look like success, so 9 is used for it.
    int exitCode;
  } cases[] = {{0, 0}, {7, 7}, {256, 9}, {513, 1}};
  for (const Case &c : cases)
    EXPECT_EXIT(callPrimitive(117, nilOop(), {smallIntegerOop(c.status)}), testing::ExitedWithCode(c.exitCode), "")
        << c.status;
  // A status that isn't a SmallInteger makes the primitive fail and return, so no child process is
  // needed here.
  PrimOutcome out = callPrimitive(117, nilOop(), {nilOop()});
  EXPECT_TRUE(out.failed);
  EXPECT_EQ(out.value, smallIntegerOop(-4));
}

TEST_F(LeavePrimitives, CheckReferenceAnswersTheReceiver) {
  ObjectHeader *young = allocFSObj(sysOop(pointClassX));
  ObjectHeader *old = allocInOldSpace(sysOop(pointClassX), 0, 8, flagsPointers, nilOop(), 0);
  // Immediate values count as valid references, as do the starts of objects in the different
  // spaces.
  const Oop valid[] = {smallIntegerOop(5), characterOop(65), nilOop(), oopOf(young), oopOf(old), pastSpace.start};
  // An address inside an object, such as oopOf(old) + 4, is not a reference even though it lies in
  // a heap space.
  const Oop invalid[] = {6, eden.cur, oopOf(old) + 4, oldSpace.tableLowMark, 0x10};
  for (Oop o : valid) {
    // Capturing starts afresh for each value, so a message is tied to the value that caused it.
    testing::internal::CaptureStderr();
    PrimOutcome out = callPrimitive(118, trueOop(), {o});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << std::hex << o;
    EXPECT_EQ(out.value, trueOop());
  }
  for (Oop o : invalid) {
    testing::internal::CaptureStderr();
    PrimOutcome out = callPrimitive(118, trueOop(), {o});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "quelmar: no debugger attached\n") << std::hex << o;
    // A bad reference is reported but isn't a failure: the answer is still the receiver, which
    // differs from every argument tried.
    EXPECT_EQ(out.value, trueOop());
  }
  testing::internal::CaptureStderr();
  // Unlike 118, this primitive takes no argument and prints the message unconditionally.
  EXPECT_EQ(callPrimitive(114, falseOop()).value, falseOop());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "quelmar: no debugger attached\n");
}

}  // namespace

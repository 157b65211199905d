// The lazy binding of the window-system module from real methods: a method
// translated while its GUI number is reserved calls primLoadGUIOnDemand,
// which commits the call and lets the method's restart point run the
// module's own primitive with all of the method's arguments (ten here, more
// than any fixed-argument call form takes); a number the module does not
// implement fails with entry 0, on every call.
#include "ext/exPrimUtil.h"
#include "mman/mmRegistry.h"
#include "plat/unxLoadGUI.h"
#include "tran/primCall.h"
#include "tran/primTable.h"
#include "tranFixture.h"

using namespace trantest;

namespace {

const char *const library =
    "Object subclass: #GuiBind instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
    "!GuiBind methodsFor: 'prims'!\n"
    "warmUp\n\t^3\n!\n"
    "a: a b: b c: c d: d e: e f: f g: g h: h i: i j: j\n\t<primitive: 1120 error: ec>\n\t^{#failed. ec}\n!\n"
    "unimplemented\n\t<primitive: 709 error: ec>\n\t^{#failed. ec}\n! !\n";

// The module's stand-in for primitive 1120: the arguments weighed by their
// position, so that each must arrive in its place; nil first fails it.
Oop tenArguments(Oop, Oop a1, Oop a2, Oop a3, Oop a4, Oop a5, Oop a6, Oop a7, Oop a8, Oop a9, Oop a10) {
  if (a1 == nilOop()) return failPrimitive(PrimitiveErrorCodes(pfBadArgument));
  Oop args[] = {a1, a2, a3, a4, a5, a6, a7, a8, a9, a10};
  int32_t sum = 0;
  for (int i = 0; i < 10; i++) sum += (i + 1) * smallIntegerValue(args[i]);
  return smallIntegerOop(sum);
}

class GuiBinding : public TranslatorTest {
 protected:
  void SetUp() override {
    TranslatorTest::SetUp();
    savedState = guiLoadState;
    load(library);
    receiver = instance("GuiBind");
    reserveOrLoadGUIPrimitives();
    // (A first run starts the allocation stress mode where it is asked for,
    // which discards translated code: the methods are translated after it.)
    run("GuiBind", "warmUp", receiver);
    nmethodFor(method("GuiBind>>a:b:c:d:e:f:g:h:i:j:"), symbol("a:b:c:d:e:f:g:h:i:j:"));
    nmethodFor(method("GuiBind>>unimplemented"), symbol("unimplemented"));
    // The module is bound and has registered 1120 (not 709).
    guiLoadState = guiBound;
    addCPrimitive(1120, (void *)tenArguments, 10);
  }
  void TearDown() override {
    guiLoadState = savedState;
    TranslatorTest::TearDown();
  }
  Oop call(Oop first) {
    std::vector<Oop> args{first};
    for (int i = 2; i <= 10; i++) args.push_back(smi(i));
    return run("GuiBind", "a:b:c:d:e:f:g:h:i:j:", receiver, args);
  }
  // {#failed. ec}'s ec, or 0 when the answer is something else.
  Oop failure(Oop answer) {
    if (!isHeapOop(answer) || !hasPointers(hdr(answer)) || slotCount(hdr(answer)) != 2) return 0;
    return slotsOf(hdr(answer))[1];
  }
  int savedState;
  Oop receiver;
};

TEST_F(GuiBinding, AReservedNumberRunsTheModulesPrimitiveWithAllItsArguments) {
  int32_t expected = 0;
  for (int i = 1; i <= 10; i++) expected += i * i;
  EXPECT_EQ(call(smi(1)), smi(expected));
  EXPECT_EQ(call(smi(1)), smi(expected)) << "again";
  EXPECT_EQ(failure(call(nilOop())), PrimitiveErrorCodes(pfBadArgument)) << "the module's failure";
}

TEST_F(GuiBinding, ANumberTheModuleLacksFailsWithEntry0) {
  for (int i = 0; i < 2; i++)
    EXPECT_EQ(failure(run("GuiBind", "unimplemented", receiver)), PrimitiveErrorCodes(pfGeneric)) << i;
}

}  // namespace

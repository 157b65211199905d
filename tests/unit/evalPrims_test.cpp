// The evaluation primitives run natively from methods whose primitive they
// are, and the send layouts that sends from C build.
#include <gtest/gtest.h>

#include "ext/exPrimUtil.h"
#include "mman/mmNewSpace.h"
#include "sendFixture.h"
#include "stack/evalPrims.h"
#include "stack/contexts.h"
#include "stack/stackFrame.h"
#include "tran/primTable.h"

namespace {

// The Message last handed to a dnuRecorder method, or 0 if none ran since SetUp. It is a global
// because the generated code stores to its fixed address.
Oop messageSeen;
// Emits a method that saves its one argument, which arrives in ESI, then answers the given value
// in EBX and returns past its arguments.
HandBody dnuRecorder(Oop answer) {
  return [answer](Emitter &e, const HandMethod &m) {
    movAR(e, (uint32_t)(uintptr_t)&messageSeen, rESI);
    movRI(e, rEBX, answer);
    emitHandReturn(e, m.args);
  };
}

class Evaluation : public SendTest {
 protected:
  void SetUp() override {
    SendTest::SetUp();
    TestMethods &t = *methods;
    // B starts without methods of its own, so a send to an instance of B has to be looked up in A.
    a = t.makeClass("A");
    b = t.makeClass("B", a);
    // An answer of 99 therefore means that lookup failed and the Message was delivered to A.
    t.define(a, sysOop(dnuSelectorX), t.method({1, 0, false, -1, nullptr, dnuRecorder(smi(99))}));
    messageSeen = 0;
  }
  // A method of the Object class whose primitive is the number's function;
  // its failure code answers the failure value.
  void definePrimitive(const char *selector, uint32_t number) {
    const PrimEntry *entry = getPrimEntry(number);
    // A fatal assertion leaves this helper alone; the calling test goes on, without the method
    // defined.
    ASSERT_NE(entry->function, nullptr) << number;
    // Defined in the root class, one method serves instances of B, SmallIntegers and blocks alike.
    methods->define(bootClasses.object, selector,
                    {entry->numArgs, 0, false, (int)number, entry->function, failureCodeBody()});
  }
  // The call site takes its argument count from args, so the vector must be as long as the
  // selector demands.
  Oop send(Oop receiver, const char *selector, const std::vector<Oop> &args) {
    TestMethods::Caller c = methods->caller(skOrdinary, (uint32_t)args.size(), methods->sym(selector));
    Oop result = methods->call(c, receiver, args);
    // A callee that pops the wrong number of argument words leaves the stack pointer different
    // after the call, even if its answer is right.
    EXPECT_EQ(runnerSpBefore, runnerSpAfter) << selector;
    return result;
  }
  Oop array(const std::vector<Oop> &elements) {
    ObjectHeader *h = allocInOldSpace(sysOop(arrayClassX), 0, 4 * (uint32_t)elements.size(), flagsPointers, nilOop(), 1);
    for (size_t i = 0; i < elements.size(); i++) slotsOf(h)[i] = elements[i];
    return oopOf(h);
  }
  // Slot 0 of the closure holds the compiled block, whose third field marks it as a block; the
  // other two slots stay nil. Running it records receiver and arguments in sendSeen.
  Oop closure(uint32_t args, Oop answer) {
    Oop block = methods->method({args, 0, true, -1, nullptr, recordingBody(answer)});
    ObjectHeader *h = allocInOldSpace(sysOop(blockClassX), 0, 12, flagsPointers, nilOop(), 1);
    slotsOf(h)[0] = block;
    return oopOf(h);
  }
  // Slot 1 of the Message is its argument Array. Call this after a message was not understood,
  // since messageSeen is dereferenced without a test for 0.
  std::vector<Oop> messageArgs() {
    Oop arr = slotsOf(hdr(messageSeen))[1];
    return std::vector<Oop>(slotsOf(hdr(arr)), slotsOf(hdr(arr)) + slotCount(hdr(arr)));
  }
  Oop a = 0, b = 0;
};

TEST_F(Evaluation, PerformFamily) {
  TestMethods &t = *methods;
  definePrimitive("perform:", 511);
  definePrimitive("perform:with:", 512);
  definePrimitive("perform:with:with:", 513);
  definePrimitive("perform:withArguments:", 510);
  definePrimitive("object:perform:withArguments:", 184);
  // Each method has its own answer, so the result alone tells which one the perform reached.
  t.define(a, "zero", {0, 0, false, -1, nullptr, recordingBody(smi(10))});
  t.define(a, "one:", {1, 0, false, -1, nullptr, recordingBody(smi(11))});
  t.define(a, "two:and:", {2, 0, false, -1, nullptr, recordingBody(smi(12))});
  t.define(a, "three:and:and:", {3, 0, false, -1, nullptr, recordingBody(smi(13))});
  // The receiver is a B while the methods are in A, so the performed selector must be found
  // through the superclass.
  Oop r = t.instance(b);
  Oop e7 = PrimitiveErrorCodes(pfWrongArgCount), e3 = PrimitiveErrorCodes(pfBadArgument);
  struct Case {
    const char *perform;
    std::vector<Oop> args;
    Oop expected;
    std::vector<Oop> received;
  } cases[] = {
      {"perform:", {t.sym("zero")}, smi(10), {}},
      {"perform:with:", {t.sym("one:"), smi(1)}, smi(11), {smi(1)}},
      {"perform:with:with:", {t.sym("two:and:"), smi(1), smi(2)}, smi(12), {smi(1), smi(2)}},
      {"perform:withArguments:", {t.sym("three:and:and:"), array({smi(1), smi(2), smi(3)})}, smi(13),
       {smi(1), smi(2), smi(3)}},
      {"perform:withArguments:", {t.sym("zero"), array({})}, smi(10), {}},
      {"object:perform:withArguments:", {r, t.sym("two:and:"), array({smi(5), smi(6)})}, smi(12), {smi(5), smi(6)}},
      // Wrong argument counts and a non-Array fail.
      {"perform:", {t.sym("one:")}, e7, {}},
      {"perform:with:with:", {t.sym("one:"), smi(1), smi(2)}, e7, {}},
      {"perform:withArguments:", {t.sym("zero"), array({smi(1)})}, e7, {}},
      {"perform:withArguments:", {t.sym("zero"), smi(1)}, e3, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.perform);
    // Cleared for each case, so that a record left by the previous one cannot satisfy the checks.
    sendSeen = {};
    // The object:perform: form takes the real receiver as its first argument. Sending it to 0
    // shows that the performed method sees r and not the receiver of the primitive.
    Oop receiver = std::string(c.perform) == "object:perform:withArguments:" ? smi(0) : r;
    EXPECT_EQ(send(receiver, c.perform, c.args), c.expected);
    // A failed perform runs no recording method, so there is nothing further to compare.
    if (c.expected == e7 || c.expected == e3) continue;
    EXPECT_EQ(sendSeen.receiver, r);
    for (size_t i = 0; i < c.received.size(); i++) EXPECT_EQ(sendSeen.args[i], c.received[i]) << i;
  }
}

TEST_F(Evaluation, APerformNotUnderstoodDeliversThePerformedSelector) {
  TestMethods &t = *methods;
  definePrimitive("perform:with:with:", 513);
  definePrimitive("perform:withArguments:inSuperclass:", 515);
  definePrimitive("object:perform:withArguments:inSuperclass:", 185);
  // Gives Message three pointer slots: selector, arguments and, in slot 2, the class read below.
  slotsOf(hdr(sysOop(messageClassX)))[classFormatSlot] = smallIntegerOop(cfPointers | 3);
  Oop r = t.instance(b);
  // The Message must name nope:nope: and not the perform selector, and its arguments must no
  // longer include the performed selector.
  EXPECT_EQ(send(r, "perform:with:with:", {t.sym("nope:nope:"), smi(1), smi(2)}), smi(99));
  EXPECT_EQ(slotsOf(hdr(messageSeen))[0], t.sym("nope:nope:"));
  EXPECT_EQ(messageArgs(), (std::vector<Oop>{smi(1), smi(2)}));
  EXPECT_EQ(slotsOf(hdr(messageSeen))[2], nilOop());
  // In the superclass of a class the receiver inherits from: the class goes into the Message.
  t.define(b, "only", {0, 0, false, -1, nullptr, recordingBody(smi(5))});
  // B does define the selector, with answer 5, but the search starts in B's superclass A and
  // misses. Slot 2 then holds B, the class that was passed, not the one where the search began.
  EXPECT_EQ(send(r, "perform:withArguments:inSuperclass:", {t.sym("only"), array({}), b}), smi(99));
  EXPECT_EQ(slotsOf(hdr(messageSeen))[2], b);
  // X is not among the receiver's classes, so the primitive fails instead of sending a Message.
  EXPECT_EQ(send(r, "perform:withArguments:inSuperclass:", {t.sym("only"), array({}), t.makeClass("X")}),
            PrimitiveErrorCodes(pfBadArgument));
  // A class whose superclass is nil: not understood.
  Oop root = bootMakeClass("Root", nilOop(), cfPointers);
  Oop leaf = t.makeClass("Leaf", root);
  // Root has no superclass to search, yet the Message still reaches this method, which Leaf
  // inherits. The answer 98 tells it apart from the one in A.
  t.define(root, sysOop(dnuSelectorX), t.method({1, 0, false, -1, nullptr, dnuRecorder(smi(98))}));
  // Root does not inherit from the root class where the primitives are defined, so an instance of
  // Leaf could not receive the perform itself. It is passed as an argument to a send to 0.
  EXPECT_EQ(send(smi(0), "object:perform:withArguments:inSuperclass:",
                 {t.instance(leaf), t.sym("only"), array({smi(4)}), root}),
            smi(98));
  EXPECT_EQ(messageArgs(), std::vector<Oop>{smi(4)});
  EXPECT_EQ(slotsOf(hdr(messageSeen))[2], root);
}

TEST_F(Evaluation, BlocksRightAndWrongArgumentCounts) {
  TestMethods &t = *methods;
  definePrimitive("value", 501);
  definePrimitive("value:", 502);
  definePrimitive("value:value:", 503);
  definePrimitive("value:value:value:", 504);
  definePrimitive("valueWithArguments:", 500);
  Oop e7 = PrimitiveErrorCodes(pfWrongArgCount);
  const char *selectors[] = {"value", "value:", "value:value:", "value:value:value:"};
  for (uint32_t n = 0; n <= 3; n++) {
    SCOPED_TRACE(n);
    Oop c = closure(n, smi(50 + (int)n));
    std::vector<Oop> args;
    for (uint32_t i = 0; i < n; i++) args.push_back(smi(60 + (int)i));
    // The wrong count fails before and after the block has its n-method.
    const char *wrong = selectors[(n + 1) % 4];
    // The wrong selector takes one argument more than the block, or none when n is 3.
    EXPECT_EQ(send(c, wrong, std::vector<Oop>((n + 1) % 4, smi(0))), e7);
    sendSeen = {};
    EXPECT_EQ(send(c, selectors[n], args), smi(50 + (int)n));
    // The block runs with the closure itself as its receiver.
    EXPECT_EQ(sendSeen.receiver, c);
    for (uint32_t i = 0; i < n; i++) EXPECT_EQ(sendSeen.args[i], smi(60 + (int)i));
    EXPECT_EQ(send(c, wrong, std::vector<Oop>((n + 1) % 4, smi(0))), e7);
    // The same block and values through an Array must give the same answer as the direct form.
    EXPECT_EQ(send(c, "valueWithArguments:", {array(args)}), smi(50 + (int)n));
  }
  EXPECT_EQ(send(closure(0, smi(1)), "valueWithArguments:", {smi(3)}), PrimitiveErrorCodes(pfBadArgument));
  EXPECT_EQ(send(closure(0, smi(1)), "valueWithArguments:", {array({})}), smi(1));
  sendSeen = {};
  // Five arguments are more than the value selectors defined here can pass, so the Array is the
  // way in. The first and last are checked for order.
  EXPECT_EQ(send(closure(5, smi(7)), "valueWithArguments:", {array({smi(1), smi(2), smi(3), smi(4), smi(5)})}),
            smi(7));
  EXPECT_EQ(sendSeen.args[0], smi(1));
  EXPECT_EQ(sendSeen.args[4], smi(5));
  // Not a compiled block.
  ObjectHeader *bogus = allocInOldSpace(sysOop(blockClassX), 0, 12, flagsPointers, nilOop(), 1);
  // The third field is false here, unlike in closure(), so slot 0 holds an ordinary method and the
  // receiver is refused.
  slotsOf(bogus)[0] = t.method({0, 0, false, -1, nullptr, {}});
  EXPECT_EQ(send(oopOf(bogus), "value", {}), PrimitiveErrorCodes(pfBadReceiver));
}

TEST_F(Evaluation, RunningAMethodOnAReceiver) {
  TestMethods &t = *methods;
  definePrimitive("run:on:", 523);
  // The method object itself becomes the receiver of run:on: below, and the object to run it on is
  // an argument.
  Oop m = t.define(a, "two:and:", {2, 0, false, -1, nullptr, recordingBody(smi(21))});
  Oop r = t.instance(b);
  sendSeen = {};
  EXPECT_EQ(send(m, "run:on:", {r, array({smi(1), smi(2)})}), smi(21));
  EXPECT_EQ(sendSeen.receiver, r);
  EXPECT_EQ(sendSeen.args[1], smi(2));
  EXPECT_EQ(send(m, "run:on:", {r, array({smi(1)})}), PrimitiveErrorCodes(pfWrongArgCount));
  // Other does not inherit from A, where the method is defined, so the class check fails although
  // the argument count is right.
  EXPECT_EQ(send(m, "run:on:", {t.instance(t.makeClass("Other")), array({smi(1), smi(2)})}),
            PrimitiveErrorCodes(pfWrongClass));
  EXPECT_EQ(send(m, "run:on:", {r, smi(1)}), PrimitiveErrorCodes(pfBadArgument));
  Oop broken = t.define(a, "broken", {});
  // Makes the next translation fail, so a method that cannot be translated comes back as a
  // primitive failure.
  t.failNextWith = lookupInvalidMethod;
  EXPECT_EQ(send(broken, "run:on:", {r, array({})}), PrimitiveErrorCodes(pfTranslation));
}

TEST_F(Evaluation, SendLayoutsFromC) {
  TestMethods &t = *methods;
  Oop sel3 = t.sym("x:y:z:");
  t.define(a, sel3, t.method({3, 1, false, -1, nullptr, {}}));
  Oop r = t.instance(a);
  Oop args[3] = {smi(1), smi(2), smi(3)};
  // Kept so that the later layouts can be built from the same stack position.
  uint32_t top = page->savedSp;
  stackWord(page->savedSp -= 4) = 0x1234;  // the return address into the sender
  // Both refused sends must leave the stack as it was: the layout built after them still has
  // 0x1234 directly above the entry address.
  EXPECT_EQ(buildSendWithArgs(r, sel3, args, 2), 0) << "wrong argument count";
  EXPECT_EQ(buildSendWithArgs(r, t.sym("none"), nullptr, 0), 0);
  ASSERT_EQ(buildSendWithArgs(r, sel3, args, 3), 1);
  uint32_t nm = findMethod(sel3, a);
  uint32_t *w = (uint32_t *)(uintptr_t)page->savedSp;
  std::vector<uint32_t> words(w, w + 7);
  // From the lowest address up: the receiver, the last two arguments for ESI and EDI, the address
  // to enter, the sender's return address, then the first argument and the receiver again as stack
  // words.
  EXPECT_EQ(words, (std::vector<uint32_t>{r, smi(2), smi(3), nm + nMethodGlueEntry, 0x1234, smi(1), r}));
  // One argument: ESI holds it, EDI is 0.
  stackWord(page->savedSp = top - 4) = 0x1234;
  Oop sel1 = t.sym("one:");
  t.define(a, sel1, t.method({1, 0, false, -1, nullptr, {}}));
  ASSERT_EQ(buildSendWithArgs(r, sel1, args, 1), 1);
  w = (uint32_t *)(uintptr_t)page->savedSp;
  // The single argument travels in a register, so no argument word is expected above the return
  // address and five words are compared.
  EXPECT_EQ(std::vector<uint32_t>(w, w + 5), (std::vector<uint32_t>{r, smi(1), 0, findMethod(sel1, a) + nMethodGlueEntry, 0x1234}));
  // An activation: the frame its prologue would have built, with a context.
  stackWord(page->savedSp = top - 4) = 0x1234;
  Oop context = buildActivationOfSendWithArgs(r, sel3, args, 3);
  ASSERT_NE(context, 0u);
  uint32_t fp = page->savedFp;
  EXPECT_EQ(hybridFp(context), fp);
  EXPECT_EQ(frameNMethod(fp), nmAt(nm));
  EXPECT_EQ(frameReceiver(fp), r);
  // The two register arguments are stored in the frame at -16 and -20, followed by the method's
  // one temporary, set to nil. The first argument and the receiver stay above the return address,
  // at +8 and +12.
  EXPECT_EQ(stackWord(fp - 16), smi(2));
  EXPECT_EQ(stackWord(fp - 20), smi(3));
  EXPECT_EQ(stackWord(fp - 24), nilOop());
  EXPECT_EQ(stackWord(fp + 4), 0x1234u);
  EXPECT_EQ(stackWord(fp + 8), smi(1));
  EXPECT_EQ(stackWord(fp + 12), r);
  // Reading the receiver through the context checks that context and frame agree.
  EXPECT_EQ(CLoadContextInstVar(context, 4 * ctxReceiver), r);
}

}  // namespace

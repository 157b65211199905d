// Sends run natively from emitted send sites: linking, new-space classes,
// class misses, super sends, relinking after an unlink, doesNotUnderstand.
#include <gtest/gtest.h>

#include "ext/exOption.h"
#include "mman/mmNewSpace.h"
#include "sendFixture.h"
#include "stack/dnu.h"

namespace {

// Exercises machine-code send sites by running them and then reading what they hold. A test
// defines hand-written methods, builds a caller around one send site, and runs it; the method's
// body records its receiver and arguments in globals, and its answer tells which method ran. The
// site's immediate and target then show whether it is still unlinked (selector and glue) or linked
// (class or tag, and an entry of the translated method). The second fixture builds on the first
// for sends that find no method, where a doesNotUnderstand: method does the recording. Those
// globals outlive a call, so they are cleared wherever an old value could pass for a new one.
class Sends : public SendTest {
 protected:
  // A callee that pops the wrong number of arguments can still answer correctly, so the stack
  // pointer is compared around the call as well.
  Oop run(const TestMethods::Caller &c, Oop receiver, const std::vector<Oop> &args = {}) {
    Oop result = methods->call(c, receiver, args);
    EXPECT_EQ(runnerSpBefore, runnerSpAfter) << "the stack is unbalanced";
    return result;
  }
  // Values are distinct and ordered, so swapped or lost arguments show up: n = 3 gives 101, 102,
  // 103, and n = 0 an empty list.
  std::vector<Oop> argList(uint32_t n) {
    std::vector<Oop> a;
    for (uint32_t i = 1; i <= n; i++) a.push_back(smi(100 + (int)i));
    return a;
  }
  // The number of keywords matches the argument count: 2 gives "k0:k1:", 0 gives "unary".
  static std::string selectorFor(uint32_t n) {
    if (n == 0) return "unary";
    std::string s;
    for (uint32_t i = 0; i < n; i++) s += "k" + std::to_string(i) + ":";
    return s;
  }
  // Copies the class model into new space and makes an empty instance of the copy. The copy is
  // shallow: its slots hold the same objects as the model's, so a send to the instance finds the
  // model's methods although its class is a different, young object.
  Oop newSpaceInstanceOfNewSpaceClass(Oop model) {
    // The size is in bytes, four per slot, so a class of 5 slots takes 20. The body is not filled
    // on allocation, so the loop must store every slot before the copy is used as a class.
    ObjectHeader *c = allocInNewSpace(hdr(model)->classWord, 0, 4 * slotCount(hdr(model)), flagsPointers, noFill);
    for (uint32_t i = 0; i < slotCount(hdr(model)); i++) slotsOf(c)[i] = slotsOf(hdr(model))[i];
    return oopOf(allocInNewSpace(oopOf(c), 0, 0, flagsPointers, noFill));
  }
};

TEST_F(Sends, EveryKindAndArgumentCountLinksToItsEntryAndRuns) {
  TestMethods &t = *methods;
  Oop a = t.makeClass("A");
  Oop receiver = t.instance(a);
  for (SendKind kind : {skOrdinary, skNoCheck, skNonImmediate}) {
    for (uint32_t n : {0u, 1u, 2u, 3u, 6u}) {
      SCOPED_TRACE(testing::Message() << "kind " << kind << " args " << n);
      // The kind is appended so that no two of the 15 combinations share a selector, and each
      // defines and links its own method.
      Oop selector = t.sym(selectorFor(n) + std::to_string(kind));
      Oop m = t.method({n, 0, false, -1, nullptr, recordingBody(smi(40 + (int)n))});
      t.define(a, selector, m);
      TestMethods::Caller c = t.caller(kind, n, selector);
      // The first round goes through linking, the second through the linked site; both must
      // deliver the same arguments and leave the site as it is.
      for (int round = 0; round < 2; round++) {
        sendSeen = {};
        EXPECT_EQ(run(c, receiver, argList(n)), smi(40 + (int)n));
        EXPECT_EQ(sendSeen.receiver, receiver);
        for (uint32_t i = 0; i < n; i++) EXPECT_EQ(sendSeen.args[i], smi(101 + (int)i)) << i;
        uint32_t nm = t.lastTranslation[m];
        // Where a linked call enters the method depends on the send's kind and argument count, so
        // the expected offset comes from the send type table.
        uint32_t offset = sendTypeTable[sendTypeOf(kind, n)].entryOffset;
        EXPECT_EQ(TestMethods::siteImmediate(c.site), a);
        EXPECT_EQ(TestMethods::siteTarget(c.site), nm + offset);
      }
      // One translation for two calls: the second round reused the code of the first. The count is
      // reset for the next combination.
      EXPECT_EQ(t.translations, 1);
      t.translations = 0;
    }
  }
}

TEST_F(Sends, AClassInNewSpaceLeavesTheSiteUnlinked) {
  TestMethods &t = *methods;
  Oop a = t.makeClass("A");
  Oop m = t.define(a, "foo", {0, 0, false, -1, nullptr, recordingBody(smi(5))});
  Oop young = newSpaceInstanceOfNewSpaceClass(a);
  TestMethods::Caller c = t.caller(skOrdinary, 0, t.sym("foo"));
  uint32_t glue = glueAddress(SendTable[0]);
  // The second round shows that the first left nothing behind: the site still holds the selector
  // and goes through the glue again.
  for (int round = 0; round < 2; round++) {
    EXPECT_EQ(run(c, young), smi(5));
    EXPECT_EQ(TestMethods::siteImmediate(c.site), t.sym("foo"));
    EXPECT_EQ(TestMethods::siteTarget(c.site), glue);
  }
  // An old receiver of the old class links it.
  EXPECT_EQ(run(c, t.instance(a)), smi(5));
  EXPECT_EQ(TestMethods::siteTarget(c.site), t.lastTranslation[m] + nMethodEntry);
}

TEST_F(Sends, ImmediatesLinkWithTheirTagAndAClassMissRelinks) {
  TestMethods &t = *methods;
  Oop foo = t.sym("foo");
  Oop smiFoo = t.method({0, 0, false, -1, nullptr, recordingBody(smi(1))});
  Oop charFoo = t.method({0, 0, false, -1, nullptr, recordingBody(smi(2))});
  t.define(sysOop(smallIntegerClassX), foo, smiFoo);
  t.define(sysOop(characterClassX), foo, charFoo);
  TestMethods::Caller c = t.caller(skOrdinary, 0, foo);
  EXPECT_EQ(run(c, smi(9)), smi(1));
  // For an immediate receiver the site holds its tag instead of a class: 3 for a SmallInteger, 1
  // for a Character.
  EXPECT_EQ(TestMethods::siteImmediate(c.site), 3u);
  EXPECT_EQ(TestMethods::siteTarget(c.site), t.lastTranslation[smiFoo] + nMethodEntry);
  // The Character misses the class check; without PICs the site is relinked.
  EXPECT_EQ(run(c, characterOop('x')), smi(2));
  EXPECT_EQ(sendSeen.receiver, characterOop('x'));
  EXPECT_EQ(TestMethods::siteImmediate(c.site), 1u);
  EXPECT_EQ(TestMethods::siteTarget(c.site), t.lastTranslation[charFoo] + nMethodEntry);
  // Relinking works in both directions: the site now holds 1, so the SmallInteger misses in turn
  // and the tag goes back to 3.
  EXPECT_EQ(run(c, smi(9)), smi(1));
  EXPECT_EQ(TestMethods::siteImmediate(c.site), 3u);
}

TEST_F(Sends, SuperSendsLookUpFromTheSuperclassOfTheMethodsClass) {
  TestMethods &t = *methods;
  Oop a = t.makeClass("A"), b = t.makeClass("B", a), c = t.makeClass("C", b);
  // The answers 10, 20 and 30 tell which class's method ran. Only a lookup starting above B gives
  // 10; one starting at the receiver's class C would give 30.
  Oop aFoo = t.define(a, "foo:", {1, 0, false, -1, nullptr, recordingBody(smi(10))});
  t.define(b, "foo:", {1, 0, false, -1, nullptr, recordingBody(smi(20))});
  t.define(c, "foo:", {1, 0, false, -1, nullptr, recordingBody(smi(30))});
  // A site in a method of B: super foo: reaches A's method for a C.
  TestMethods::Caller site = t.caller(skSuper, 1, t.sym("foo:"), b);
  Oop receiver = t.instance(c);
  EXPECT_EQ(run(site, receiver, {smi(7)}), smi(10));
  EXPECT_EQ(sendSeen.receiver, receiver);
  EXPECT_EQ(sendSeen.args[0], smi(7));
  EXPECT_EQ(TestMethods::siteImmediate(site.site), a);
  // The site holds A while the receiver's class is C, so a super send must use the entry without a
  // class check.
  EXPECT_EQ(TestMethods::siteTarget(site.site), t.lastTranslation[aFoo] + nMethodEntryNoCheck);
  // Relinking after the method changed takes the class from the site's own code.
  Oop aFoo2 = t.define(a, "foo:", {1, 0, false, -1, nullptr, recordingBody(smi(11))});
  // The linked site jumps straight into aFoo's code; flushing that code makes the next call look
  // the selector up again and find aFoo2.
  nmFlushCachedCodeForMethod(aFoo);
  EXPECT_EQ(run(site, receiver, {smi(8)}), smi(11));
  EXPECT_EQ(TestMethods::siteTarget(site.site), t.lastTranslation[aFoo2] + nMethodEntryNoCheck);
}

TEST_F(Sends, AfterAnUnlinkTheNextCallRelinksKeepingTheEntryKind) {
  TestMethods &t = *methods;
  Oop a = t.makeClass("A");
  Oop receiver = t.instance(a);
  for (SendKind kind : {skOrdinary, skNoCheck, skNonImmediate}) {
    SCOPED_TRACE(kind);
    Oop selector = t.sym("bar" + std::to_string(kind));
    Oop first = t.method({2, 0, false, -1, nullptr, recordingBody(smi(1))});
    t.define(a, selector, first);
    TestMethods::Caller c = t.caller(kind, 2, selector);
    EXPECT_EQ(run(c, receiver, argList(2)), smi(1));
    // Taken from the kind before the flush and used after it: the relinked site must enter the new
    // method at the same offset as the old one.
    uint32_t offset = sendTypeTable[sendTypeOf(kind, 2)].entryOffset;
    Oop second = t.method({2, 0, false, -1, nullptr, recordingBody(smi(2))});
    t.define(a, selector, second);
    nmFlushCachedCodeForMethod(first);
    // Cleared so that 102 below can only come from the second method, which proves that the
    // arguments survive relinking.
    sendSeen = {};
    EXPECT_EQ(run(c, receiver, argList(2)), smi(2));
    EXPECT_EQ(sendSeen.args[1], smi(102));
    EXPECT_EQ(TestMethods::siteTarget(c.site), t.lastTranslation[second] + offset);
  }
}

// doesNotUnderstand: methods record the Message (one argument) or the
// selector and the Array (two).
Oop dnuMessage, dnuSelectorSeen, dnuArraySeen, dnuReceiverSeen;

// Makes a body that stores what it was passed and returns answer. With one argument the Message is
// in ESI; with two, the selector is in ESI and the Array in EDI. Both values are captured by copy
// because the body may be emitted after this function has returned.
HandBody dnuBody(uint32_t args, Oop answer) {
  return [args, answer](Emitter &e, const HandMethod &m) {
    movAR(e, (uint32_t)(uintptr_t)&dnuReceiverSeen, rEBX);
    if (args == 1) {
      movAR(e, (uint32_t)(uintptr_t)&dnuMessage, rESI);
    } else {
      movAR(e, (uint32_t)(uintptr_t)&dnuSelectorSeen, rESI);
      movAR(e, (uint32_t)(uintptr_t)&dnuArraySeen, rEDI);
    }
    // EBX carries the receiver in and the answer out, so it may be overwritten only after the
    // receiver has been stored.
    movRI(e, rEBX, answer);
    emitHandReturn(e, m.args);
  };
}

class NotUnderstood : public Sends {
 protected:
  void SetUp() override {
    Sends::SetUp();
    dnuMessage = dnuSelectorSeen = dnuArraySeen = dnuReceiverSeen = 0;
  }
  void TearDown() override {
    // The option is global, and a failed ASSERT leaves the test body early, so it is reset here
    // and not at the end of the test.
    qvtOptions = 0;
    Sends::TearDown();
  }
  std::vector<Oop> elements(Oop array) {
    return std::vector<Oop>(slotsOf(hdr(array)), slotsOf(hdr(array)) + slotCount(hdr(array)));
  }
};

TEST_F(NotUnderstood, TheMessageCarriesSelectorAndArgumentsAndItsAnswerReturns) {
  TestMethods &t = *methods;
  Oop a = t.makeClass("A");
  t.define(a, sysOop(dnuSelectorX), t.method({1, 0, false, -1, nullptr, dnuBody(1, smi(77))}));
  Oop receiver = t.instance(a);
  for (uint64_t options : {0ull, qoNoMnuPics}) {
    qvtOptions = options;
    for (uint32_t n : {0u, 1u, 2u, 3u, 6u}) {
      SCOPED_TRACE(n);
      Oop selector = t.sym("missing" + selectorFor(n));
      TestMethods::Caller c = t.caller(skOrdinary, n, selector);
      EXPECT_EQ(run(c, receiver, argList(n)), smi(77));
      EXPECT_EQ(dnuReceiverSeen, receiver);
      // An ASSERT, since the checks below read through this pointer.
      ASSERT_TRUE(isHeapOop(dnuMessage) && dnuMessage);
      EXPECT_EQ(hdr(dnuMessage)->classWord, sysOop(messageClassX));
      EXPECT_EQ(slotsOf(hdr(dnuMessage))[0], selector);
      // The arguments arrive in an Array in slot 1; a send without arguments must give an empty
      // one.
      EXPECT_EQ(elements(slotsOf(hdr(dnuMessage))[1]), argList(n));
      EXPECT_EQ(TestMethods::siteImmediate(c.site), selector) << "a not-understood send stays unlinked";
    }
  }
}

TEST_F(NotUnderstood, ATwoArgumentMethodGetsSelectorAndArrayAndAThreeSlotMessageTheLookupClass) {
  TestMethods &t = *methods;
  Oop a = t.makeClass("A"), b = t.makeClass("B", a);
  t.define(a, sysOop(dnuSelectorX), t.method({2, 0, false, -1, nullptr, dnuBody(2, smi(3))}));
  TestMethods::Caller c = t.caller(skOrdinary, 3, t.sym("x:y:z:"));
  EXPECT_EQ(run(c, t.instance(b), argList(3)), smi(3));
  EXPECT_EQ(dnuSelectorSeen, t.sym("x:y:z:"));
  EXPECT_EQ(elements(dnuArraySeen), argList(3));

  // A Message class of three slots: the super send's class goes to slot 2.
  slotsOf(hdr(sysOop(messageClassX)))[classFormatSlot] = smallIntegerOop(cfPointers | 3);
  t.define(a, sysOop(dnuSelectorX), t.method({1, 0, false, -1, nullptr, dnuBody(1, smi(4))}));
  // The two-argument method was already looked up under this selector, so its cached entries must
  // go before the one-argument method can be found.
  nmFlushLookupEntriesForSelector(sysOop(dnuSelectorX));
  TestMethods::Caller super = t.caller(skSuper, 1, t.sym("up:"), b);
  EXPECT_EQ(run(super, t.instance(b), {smi(1)}), smi(4));
  // The slot holds B, the class the super send was compiled for, not A, where its lookup starts.
  // The ordinary send below leaves it nil although its receiver is also a B.
  EXPECT_EQ(slotsOf(hdr(dnuMessage))[2], b);
  TestMethods::Caller plain = t.caller(skOrdinary, 0, t.sym("plain"));
  EXPECT_EQ(run(plain, t.instance(b)), smi(4));
  EXPECT_EQ(slotsOf(hdr(dnuMessage))[2], nilOop());
}

TEST_F(NotUnderstood, ASelectorThatVanishesBecomesDoesNotUnderstandWithTheOldArgumentCount) {
  TestMethods &t = *methods;
  Oop a = t.makeClass("A");
  t.define(a, sysOop(dnuSelectorX), t.method({1, 0, false, -1, nullptr, dnuBody(1, smi(66))}));
  Oop m = t.define(a, "gone:and:", {2, 0, false, -1, nullptr, recordingBody(smi(1))});
  TestMethods::Caller c = t.caller(skOrdinary, 2, t.sym("gone:and:"));
  Oop receiver = t.instance(a);
  EXPECT_EQ(run(c, receiver, argList(2)), smi(1));
  t.undefine(a, t.sym("gone:and:"));
  // The site was linked by the first call and would go on running the removed method's code until
  // that code is flushed.
  nmFlushCachedCodeForMethod(m);
  EXPECT_EQ(run(c, receiver, argList(2)), smi(66));
  EXPECT_EQ(elements(slotsOf(hdr(dnuMessage))[1]), argList(2));
}

TEST_F(NotUnderstood, NoDoesNotUnderstandMethodIsFatal) {
  TestMethods &t = *methods;
  TestMethods::Caller c = t.caller(skOrdinary, 0, t.sym("nothing"));
  Oop receiver = t.instance(t.makeClass("A"));
  // The call runs in a child process, which must end by exiting with code 9; dying from a signal
  // would not match.
  EXPECT_EXIT(run(c, receiver), testing::ExitedWithCode(9), "");
}

}  // namespace

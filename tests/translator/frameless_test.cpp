// Sums and leaf returns answered before the frame is built, against the
// ordinary code: the same methods run with both paths on and off answer
// the same at the SmallInteger ends and for operands that are no
// SmallIntegers, a context made on the slow path (inside the `+` or the
// send that the frame's code makes) reports the same pc, stack depth, stack
// top and receiver, and a leaf method whose frame build traps (a stack page
// overflow, a request) answers the same.
#include "mman/mmRegistry.h"
#include "stack/contexts.h"
#include "stack/rtSupport.h"
#include "stack/vmRequests.h"
#include "stack/stackFrame.h"
#include "tran/nmZone.h"
#include "tran/primTable.h"
#include "tran/tInternal.h"
#include "tran/translator.h"
#include "tranFixture.h"

using namespace trantest;

namespace {

// bytecodePc: ctx, the bytecode pc at which the context waits (a context
// with a frame holds the native one).
constexpr uint32_t bytecodePcPrimitive = 9105;
Oop primBytecodePc(Oop, Oop ctx) {
  Oop pc = CLoadContextInstVar(ctx, 4 * ctxPc);
  if (!isSmallInteger(pc) || smallIntegerValue(pc) >= 0) return pc;
  return smallIntegerOop(mapNToVPC(CLoadContextInstVar(ctx, 4 * ctxMethod), -smallIntegerValue(pc)));
}

const char *const library =
    "Object subclass: #LPair instanceVariableNames: 'left right' classVariableNames: '' package: 'T'!\n"
    "Object subclass: #LProbe instanceVariableNames: 'seen' classVariableNames: '' package: 'T'!\n"
    "!MethodContext methodsFor: 'probe'!\nstackTop\n\t^stack at: stackp\n! !\n"
    "!LProbe methodsFor: 'x'!\n"
    "seen\n\t^seen\n!\n"
    "bytecodePc: ctx\n\t<primitive: 9105>\n\t^#failed\n!\n"
    "report\n\t| s |\n\ts := thisContext sender sender.\n"
    "\tseen := {self bytecodePc: s. s stackPtr. s stackPtr > 0 ifTrue: [s stackTop] ifFalse: [#none]. s receiver}\n!\n"
    "+ y\n\tself report.\n\t^y\n!\n"
    "- y\n\tself report.\n\t^y\n!\n"
    "check\n\tself report.\n\t^10\n!\n"
    "< y\n\tself report.\n\t^true\n!\n"
    ">= y\n\tself report.\n\t^false\n! !\n"
    "!Object methodsFor: 'x'!\n"
    "low: x\n\t^self < x ifTrue: [self] ifFalse: [x]\n!\n"
    "high: x\n\t^x >= self ifTrue: [x] ifFalse: [self]\n! !\n"
    "!LPair methodsFor: 'x'!\n"
    "left: l right: r\n\tleft := l.\n\tright := r\n!\n"
    "sum\n\t^left + right\n!\n"
    "diff\n\t^left - right\n!\n"
    "plus: x\n\t^left + x\n!\n"
    "from: x\n\t^x - right\n!\n"
    "add: x to: y\n\t^x + y\n!\n"
    "inc\n\t^left + 1\n!\n"
    "above\n\t^200 - right\n!\n"
    "less: x\n\t^x - 1000\n!\n"
    "plusLeft: x\n\t^-3 + x\n!\n"
    "check\n\tleft == nil ifTrue: [^1].\n\t^1 + left check + right check\n!\n"
    "other\n\tright ~~ 7 ifTrue: [^left].\n\t^#seven\n!\n"
    "unless\n\tleft == false ifFalse: [^self].\n\t^nil\n!\n"
    "bump: x\n\tleft := left + x\n!\n"
    "drop\n\tright := right - 3\n!\n"
    "grow\n\tleft := left + right\n!\n"
    "tick\n\tleft := left + 1\n!\n"
    "safe: aSelector with: x\n\t^[aSelector numArgs = 0 ifTrue: [self perform: aSelector] ifFalse: [self perform: aSelector with: x]]\n"
    "\t\ton: Error do: [:e | #error]\n! !\n";

class Frameless : public TranslatorTest {
 protected:
  void SetUp() override {}
  void TearDown() override {
    if (booted) TranslatorTest::TearDown();
    booted = false;
    enableFramelessSums = enableLeafReturns = enableFramelessSumStores = enableFramelessChoices = 1;
  }
  void boot(bool on) {
    TearDown();
    enableFramelessSums = enableLeafReturns = enableFramelessSumStores = enableFramelessChoices = on ? 1 : 0;
    TranslatorTest::SetUp();
    addCPrimitive(bytecodePcPrimitive, (void *)primBytecodePc, 1);
    loadOnKernel(library);
    booted = true;
  }
  Oop pair(Oop l, Oop r) {
    Oop p = instance("LPair");
    run("LPair", "left:right:", p, {l, r});
    return p;
  }
  std::string describe(Oop o, Oop self) {
    return describeValue(o, [&](Oop x) -> std::string {
      if (x == self) return "self";
      Oop c = classOf(x);
      if (c == sysOop(byteSymbolClassX)) return "#" + std::string((const char *)bytesOf(hdr(x)), byteSize(hdr(x)));
      return c == cls("LProbe") ? "probe" : c == cls("LPair") ? "pair" : "<object>";
    });
  }
  bool booted = false;
};

TEST_F(Frameless, SumsAndLeafReturnsAnswerAsTheOrdinaryCode) {
  std::vector<std::string> answers[2];
  for (int on : {0, 1}) {
    uint32_t sums = framelessSums, leaves = leafReturns;
    boot(on);
    Oop nil = nilOop(), max = smi(smallIntegerMax), min = smi(smallIntegerMin);
    struct Case {
      const char *selector;
      Oop left, right;
      std::vector<Oop> args;
      bool probe;  // left (or the argument) is a probe: its report is added
    };
    std::vector<Case> cases = {
        {"sum", smi(3), smi(4), {}, false},      {"sum", max, smi(1), {}, false},
        {"sum", min, smi(-1), {}, false},         {"sum", 0, smi(4), {}, true},
        {"diff", smi(5), smi(7), {}, false},
        {"diff", min, smi(1), {}, false},         {"diff", max, smi(-1), {}, false},
        {"diff", 0, smi(1), {}, true},            {"plus:", smi(2), nil, {max}, false},
        {"plus:", smi(2), nil, {smi(-9)}, false}, {"plus:", 0, nil, {smi(3)}, true},
        {"from:", nil, smi(3), {smi(1)}, false},  {"from:", nil, max, {smi(-2)}, false},
        {"from:", nil, smi(3), {0}, true},        {"add:to:", nil, nil, {smi(1), smi(2)}, false},
        {"add:to:", nil, nil, {max, max}, false}, {"add:to:", nil, nil, {0, smi(1)}, true},
        {"inc", max, nil, {}, false},             {"inc", smi(-1), nil, {}, false},
        {"inc", 0, nil, {}, true},                {"above", nil, smi(5), {}, false},
        {"above", nil, min, {}, false},           {"less:", nil, nil, {min}, false},
        {"less:", nil, nil, {smi(1000)}, false},  {"less:", nil, nil, {0}, true},
        {"plusLeft:", nil, nil, {min}, false},    {"plusLeft:", nil, nil, {smi(3)}, false},
        {"other", nil, smi(7), {}, false},        {"other", smi(5), smi(8), {}, false},
        {"other", smi(5), nil, {}, false},        {"unless", falseOop(), nil, {}, false},
        {"unless", nil, nil, {}, false},          {"unless", trueOop(), nil, {}, false},
    };
    auto &out = answers[on];
    for (const Case &c : cases) {
      // A probe in place of the 0 operand: its `+`, `-` report the context
      // of the method that sent them.
      Oop probe = instance("LProbe");
      Oop p = pair(c.left ? c.left : probe, c.right ? c.right : probe);
      std::vector<Oop> args = c.args;
      for (Oop &a : args)
        if (!a) a = probe;
      Oop answer = run("LPair", c.selector, p, args);
      std::string text = std::string(c.selector) + " " + describe(answer, p);
      if (c.probe) text += " seen " + describe(slotsOf(hdr(probe))[0], p);
      out.push_back(text);
    }
    // Trees: leaves answer before the frame; a probe below a node is sent
    // check from the frame's code, and sees the 1 it is added to.
    Oop leaf = pair(nil, nil);
    Oop tree = pair(pair(leaf, pair(nil, nil)), leaf);
    out.push_back("tree " + describe(run("LPair", "check", tree), tree));
    Oop probe = instance("LProbe");
    Oop node = pair(probe, leaf);
    std::string answer = describe(run("LPair", "check", node), node);
    out.push_back("probe node " + answer + " seen " + describe(slotsOf(hdr(probe))[0], node));
    // A chain of nodes deep enough to overflow stack pages at the nodes'
    // frame builds, and a request served at one: the trapped stack check
    // resumes in the ordinary code, which tests again.
    Oop chain = leaf;
    for (int i = 0; i < 2000; i++) chain = pair(chain, leaf);
    lastOverflowPage = nullptr;
    out.push_back("chain " + describe(run("LPair", "check", chain), chain));
    EXPECT_NE(lastOverflowPage, nullptr);
    setRequest(reqScavenge);
    out.push_back("served " + describe(run("LPair", "check", tree), tree));
    if (on) {
      EXPECT_GE(framelessSums - sums, 9u);
      EXPECT_GE(leafReturns - leaves, 3u);
    } else {
      EXPECT_EQ(framelessSums, sums);
      EXPECT_EQ(leafReturns, leaves);
    }
  }
  ASSERT_EQ(answers[0].size(), answers[1].size());
  for (size_t i = 0; i < answers[0].size(); i++) EXPECT_EQ(answers[1][i], answers[0][i]) << "case " << i;
  // What the ordinary code answers (a check that the cases reach the
  // interesting places: overflows, probes, both sides of the tests).
  EXPECT_EQ(answers[1][0], "sum 7");
  EXPECT_EQ(answers[1][1], "sum 0x20000000");
  EXPECT_EQ(answers[1][5], "diff -0x20000001");
  EXPECT_EQ(answers[1].end()[-4], "tree 5");
  EXPECT_EQ(answers[1].end()[-3].find("probe node 12 seen {"), 0u) << answers[1].end()[-3];
  EXPECT_EQ(answers[1].end()[-2], "chain 4001");
  EXPECT_EQ(answers[1].end()[-1], "served 5");
}

// A sum stored into an instance variable and min:/max: shapes: on and off
// the same answers, slots and probes' reports (the slow path's context made
// inside the + or the comparison), at the SmallInteger ends, for operands
// that are no SmallIntegers and for an immutable receiver.
TEST_F(Frameless, SumStoresAndChoicesAnswerAsTheOrdinaryCode) {
  std::vector<std::string> answers[2];
  for (int on : {0, 1}) {
    uint32_t stores = framelessSumStores, choices = framelessChoices;
    boot(on);
    Oop nil = nilOop(), max = smi(smallIntegerMax), min = smi(smallIntegerMin);
    struct Case {
      const char *selector;
      Oop left, right, arg;  // 0: a probe
      bool immutable;
    };
    const Case stores_[] = {
        {"bump:", smi(3), nil, smi(4), false},   {"bump:", max, nil, smi(1), false},
        {"bump:", min, nil, smi(-1), false},     {"bump:", 0, nil, smi(1), false},
        {"bump:", smi(3), nil, nil, false},      {"bump:", smi(3), nil, smi(4), true},
        {"drop", nil, smi(5), nil, false},       {"drop", nil, min, nil, false},
        {"drop", nil, smi(5), nil, true},        {"grow", smi(-3), smi(4), nil, false},
        {"grow", max, max, nil, false},          {"grow", 0, smi(4), nil, false},
        {"grow", smi(1), trueOop(), nil, false}, {"tick", smi(3), nil, nil, false},
        {"tick", max, nil, nil, false},          {"tick", 0, nil, nil, false},
    };
    auto &out = answers[on];
    for (const Case &c : stores_) {
      Oop probe = instance("LProbe");
      Oop p = pair(c.left ? c.left : probe, c.right ? c.right : probe);
      if (c.immutable) hdr(p)->flags |= fImmutable;
      Oop answer = run("LPair", "safe:with:", p, {symbol(c.selector), c.arg ? c.arg : probe});
      out.push_back(std::string(c.selector) + " " + describe(answer, p) + " " + describe(slotsOf(hdr(p))[0], p) + " " +
                    describe(slotsOf(hdr(p))[1], p) + " seen " + describe(slotsOf(hdr(probe))[0], p));
    }
    const Case choices_[] = {
        {"low:", smi(3), nil, smi(4), false},   {"low:", smi(4), nil, smi(3), false},
        {"low:", smi(5), nil, smi(5), false},   {"low:", max, nil, min, false},
        {"low:", 0, nil, smi(2), false},        {"high:", smi(3), nil, smi(4), false},
        {"high:", min, nil, max, false},        {"high:", smi(6), nil, smi(6), false},
        {"high:", smi(6), nil, 0, false},       {"high:", smi(6), nil, smi(-7), false},
    };
    for (const Case &c : choices_) {
      Oop probe = instance("LProbe");
      Oop receiver = c.left ? c.left : probe, arg = c.arg ? c.arg : probe;
      Oop answer = run("Object", c.selector, receiver, {arg});
      out.push_back(std::string(c.selector) + " " + describe(answer, receiver) + " seen " +
                    describe(slotsOf(hdr(probe))[0], receiver));
    }
    if (on) {
      EXPECT_GE(framelessSumStores - stores, 3u);
      EXPECT_GE(framelessChoices - choices, 2u);
    } else {
      EXPECT_EQ(framelessSumStores, stores);
      EXPECT_EQ(framelessChoices, choices);
    }
  }
  ASSERT_EQ(answers[0].size(), answers[1].size());
  for (size_t i = 0; i < answers[0].size(); i++) EXPECT_EQ(answers[1][i], answers[0][i]) << "case " << i;
  EXPECT_EQ(answers[1][0], "bump: self 7 nil seen nil");
  EXPECT_EQ(answers[1][1], "bump: self 0x20000000 nil seen nil");
  EXPECT_EQ(answers[1][5], "bump: #error 3 nil seen nil");  // immutable
  EXPECT_EQ(answers[1][3], "bump: self 1 nil seen {4 1 1 self}");
  EXPECT_EQ(answers[1][10], "grow self 0x3ffffffe 536870911 seen nil");
  EXPECT_EQ(answers[1][13], "tick self 4 nil seen nil");
  EXPECT_EQ(answers[1][14], "tick self 0x20000000 nil seen nil");
  EXPECT_EQ(answers[1][19], "low: -536870912 seen nil");
  EXPECT_EQ(answers[1][20], "low: self seen {4 1 2 self}");
  EXPECT_EQ(answers[1][24], "high: 6 seen {4 1 probe 6}");
}

// `x + 1` compiles to the increment instruction (push 1 and + in one
// byte): the sum and the sum store take it as that.
TEST_F(Frameless, TheIncrementInstructionIsASumOfOne) {
  boot(true);
  const struct {
    const char *key, *selector;
    uint32_t *counter;
  } cases[] = {{"LPair>>inc", "inc", &framelessSums}, {"LPair>>tick", "tick", &framelessSumStores}};
  for (const auto &c : cases) {
    uint32_t before = *c.counter;
    uint32_t nm = nmTranslate(method(c.key), symbol(c.selector), nullptr);
    ASSERT_GT(nm, maxLookupCode) << c.key;
    EXPECT_EQ(*c.counter, before + 1) << c.key;
    nMethodDealloc(nm);
  }
}

}  // namespace

// Real methods compiled from Smalltalk, materialised, translated and run.
#include "tranFixture.h"

#include <functional>

#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmScavenge.h"
#include "stack/contexts.h"
#include "stack/lookup.h"
#include "stack/rtSupport.h"
#include "stack/stackFrame.h"
#include "stack/stackZone.h"
#include "stack/vmRequests.h"
#include "tran/nmZone.h"
#include "tran/pcMap.h"
#include "tran/primTable.h"
#include "tran/tInternal.h"
#include "tran/translator.h"
#include "tran/txPrims.h"

using namespace trantest;

namespace {

const char *const library =
    "Object subclass: #T instanceVariableNames: 'a b c d e' classVariableNames: '' package: 'T'!\n"
    "T subclass: #U instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
    "Object subclass: #V instanceVariableNames: 'x' classVariableNames: '' package: 'T'!\n"
    "!SmallInteger methodsFor: 'x'!\n+ y\n\t^#slowAdd\n!\n- y\n\t^#slowSub\n!\n< y\n\t^#slowLess\n! !\n"
    "!V methodsFor: 'x'!\n+ y\n\t^y + 1000\n!\n< y\n\t^true\n! !\n"
    "!T methodsFor: 'x'!\n"
    "a\n\t^a\n!\n"
    "setA: v\n\ta := v.\n\t^a\n!\n"
    "setE: v\n\te := v.\n\t^e\n!\n"
    "swap\n\t| t |\n\tt := a.\n\ta := b.\n\tb := t.\n\t^a\n!\n"
    "add: x to: y\n\t^x + y\n!\n"
    "sub: x from: y\n\t^y - x\n!\n"
    "inc: x\n\t^x + 1\n!\n"
    "big: x\n\t^x + 1000000\n!\n"
    "constant\n\t^3 + 4\n!\n"
    "max: x and: y\n\tx < y ifTrue: [^y].\n\t^x\n!\n"
    "atLeast5: x\n\t^x >= 5\n!\n"
    "eq3: x\n\t^3 = x\n!\n"
    "same: x as: y\n\tx == y ifTrue: [^1].\n\t^2\n!\n"
    "sum: n\n\t| s |\n\ts := 0.\n\t1 to: n do: [:i | s := s + i].\n\t^s\n!\n"
    "countTo: n\n\t| i |\n\ti := 0.\n\t[i < n] whileTrue: [i := i + 1].\n\t^i\n!\n"
    "nested: n\n\t| s |\n\ts := 0.\n\t1 to: n do: [:i | 1 to: i do: [:j | s := s + j]].\n\t^s\n!\n"
    "fib: n\n\tn < 2 ifTrue: [^n].\n\t^(self fib: n - 1) + (self fib: n - 2)\n!\n"
    "depth: n\n\tn = 0 ifTrue: [^0].\n\t^(self depth: n - 1) + 1\n!\n"
    "f: p g: q h: r i: s\n\t^p - q - r - s\n!\n"
    "callF\n\t^self f: 100 g: 1 h: 2 i: 3\n!\n"
    "lit\n\t^#(7 8 9)\n!\n"
    "glob\n\t^V\n!\n"
    "pair\n\t^{self. 3}\n!\n"
    "adder: x\n\t^[:y | x + y]\n!\n"
    "useAdder\n\t^(self adder: 3) value: 4\n!\n"
    "each: blk\n\tblk value: 1.\n\tblk value: 2.\n\tblk value: 3\n!\n"
    "total\n\t| t |\n\tt := 0.\n\tself each: [:k | t := t + k].\n\t^t\n!\n"
    "find\n\tself each: [:k | k = 2 ifTrue: [^k + 100]].\n\t^0\n!\n"
    "findNested\n\tself each: [:k | self each: [:f | f = 3 ifTrue: [^k + f + 10]]].\n\t^0\n!\n"
    "callFind\n\t^self find\n!\n"
    "callFindNested\n\t^self findNested\n!\n"
    "returner\n\t^[:v | ^v]\n!\n"
    "deadHome\n\t^self returner value: 55\n!\n"
    "ctx\n\t^thisContext\n!\n"
    "notBool: x\n\tx ifTrue: [^1].\n\t^2\n!\n"
    "twoBlocks: x\n\t| p q |\n\tp := [x + 1].\n\tq := [:y | y + x].\n\t^p value + (q value: 10)\n!\n"
    "id: v\n\t^v\n!\n"
    "addSent: x to: y\n\t^(self id: x) + (self id: y)\n!\n"
    "lessSent: x than: y\n\t^(self id: x) < (self id: y)\n!\n"
    "maxSent: x and: y\n\t(self id: x) < (self id: y) ifTrue: [^y].\n\t^x\n!\n"
    "homeOf: x\n\t| blk |\n\tblk := [:y | ^x + y].\n\t^{blk. thisContext}\n!\n"
    "homeOfNothing\n\t| blk |\n\tblk := [^3].\n\t^{blk. thisContext}\n!\n"
    "contextFirst\n\t| ctx blk |\n\tctx := thisContext.\n\tblk := [^4].\n\t^{blk. ctx}\n!\n"
    "fromBlock: x\n\t^[:k | {[^k]. thisContext}] value: x\n!\n"
    "call: selector\n\t^self perform: selector\n!\n"
    "callHomeOf: x\n\t^self homeOf: x\n!\n"
    "callFromBlock: x\n\t^self fromBlock: x\n!\n"
    "callHomeOfNothing\n\t^self homeOfNothing\n!\n"
    "callContextFirst\n\t^self contextFirst\n!\n"
    "liveHome: x\n\t| blk |\n\tblk := [:y | ^x + y].\n\t^self outerOf: blk\n!\n"
    "callLiveHome: x\n\t^self liveHome: x\n!\n"
    "outerOf: blk\n\t<primitive: 9102>\n\t^#failed\n!\n"
    "find: p with: q with: r\n\tself each: [:k | k = 2 ifTrue: [^k + p + q + r]].\n\t^0\n!\n"
    "callFind3\n\t^(self id: 100) + (self find: 1 with: 2 with: 3)\n!\n"
    "sink: n do: blk\n\tn = 0 ifTrue: [blk value. ^0].\n\t^self sink: n - 1 do: blk\n!\n"
    "deepHome: n\n\tself sink: n do: [^n + 1].\n\t^0\n!\n"
    "callDeepHome: n\n\t^self deepHome: n\n!\n"
    "contextAbove\n\tself each: [:k | thisContext. k = 3 ifTrue: [^k]].\n\t^0\n!\n"
    "callContextAbove\n\t^self contextAbove\n!\n"
    "countTo: n below: m\n\t| i k |\n\ti := 0.\n\tk := 0.\n\t[i < n and: [k <= m]] whileTrue: [i := i + 1. k := k + 3].\n\t^i\n!\n"
    "is: x before: y\n\t^x < y or: [x = y and: [x > 0]]\n!\n"
    "pick: x and: y\n\t(x > 0 and: [x == y]) ifTrue: [^1].\n\t^2\n!\n"
    "less: x and: y\n\t| k |\n\tk := 1.\n\t(k > 0 and: [x < y]) ifTrue: [^1].\n\t^2\n!\n"
    "sign: x\n\t^x > 0 ifTrue: [x > 5 ifTrue: [#big] ifFalse: [#small]] ifFalse: [#none]\n! !\n"
    "!U methodsFor: 'x'!\na\n\t^super a + 1\n! !\n";

// outerOf: blk, while blk's home runs: what the outer context says of its
// frame, as a debugger would read it: 1 when it is live, its home's method
// and receiver, and its sender the context of the home's caller.
Oop expectedHomeMethod, expectedCallerMethod, expectedReceiver;
Oop primOuterOf(Oop, Oop closure) {
  Oop outer = slotsOf(hdr(closure))[1];
  if (!isHeapOop(outer) || !isLiveHybrid(outer)) return smallIntegerOop(0);
  Oop sender = CLoadContextInstVar(outer, 4 * ctxSender);
  bool same = CLoadContextInstVar(outer, 4 * ctxMethod) == expectedHomeMethod &&
              CLoadContextInstVar(outer, 4 * ctxReceiver) == expectedReceiver && isHeapOop(sender) &&
              CLoadContextInstVar(sender, 4 * ctxMethod) == expectedCallerMethod;
  return smallIntegerOop(same ? 1 : 2);
}

class Execution : public TranslatorTest {
 protected:
  void SetUp() override {
    TranslatorTest::SetUp();
    addCPrimitive(9102, (void *)primOuterOf, 1);
    load(library);
    t = instance("T");
  }
  Oop t = 0;
};

TEST_F(Execution, ArithmeticWithOverflowIntoTheFallback) {
  EXPECT_EQ(run("T", "add:to:", t, {smi(3), smi(4)}), smi(7));
  EXPECT_EQ(run("T", "add:to:", t, {smi(-30), smi(4)}), smi(-26));
  EXPECT_EQ(run("T", "sub:from:", t, {smi(10), smi(3)}), smi(-7));
  EXPECT_EQ(run("T", "inc:", t, {smi(41)}), smi(42));
  EXPECT_EQ(run("T", "big:", t, {smi(5)}), smi(1000005));
  EXPECT_EQ(run("T", "constant", t), smi(7));
  // Overflow and a non-SmallInteger operand go to the send.
  EXPECT_EQ(run("T", "add:to:", t, {smi(smallIntegerMax), smi(1)}), symbol("slowAdd"));
  EXPECT_EQ(run("T", "inc:", t, {smi(smallIntegerMax)}), symbol("slowAdd"));
  EXPECT_EQ(run("T", "big:", t, {smi(smallIntegerMax)}), symbol("slowAdd"));
  EXPECT_EQ(run("T", "sub:from:", t, {smi(1), smi(smallIntegerMin)}), symbol("slowSub"));
  Oop v = instance("V");
  EXPECT_EQ(run("T", "add:to:", t, {v, smi(4)}), smi(1004));
  EXPECT_EQ(run("T", "inc:", t, {v}), smi(1001));
  EXPECT_EQ(run("T", "add:to:", t, {smi(4), nilOop()}), symbol("slowAdd"));
}

TEST_F(Execution, ComparisonsAndBranches) {
  EXPECT_EQ(run("T", "max:and:", t, {smi(3), smi(9)}), smi(9));
  EXPECT_EQ(run("T", "max:and:", t, {smi(9), smi(3)}), smi(9));
  EXPECT_EQ(run("T", "max:and:", t, {smi(-9), smi(-3)}), smi(-3));
  EXPECT_EQ(run("T", "atLeast5:", t, {smi(5)}), trueOop());
  EXPECT_EQ(run("T", "atLeast5:", t, {smi(4)}), falseOop());
  EXPECT_EQ(run("T", "eq3:", t, {smi(3)}), trueOop());
  EXPECT_EQ(run("T", "eq3:", t, {smi(4)}), falseOop());
  EXPECT_EQ(run("T", "same:as:", t, {t, t}), smi(1));
  EXPECT_EQ(run("T", "same:as:", t, {t, nilOop()}), smi(2));
  // A non-SmallInteger receiver of < answers through its own method.
  Oop v = instance("V");
  EXPECT_EQ(run("T", "max:and:", t, {v, smi(3)}), smi(3));
  // A SmallInteger receiver with a non-SmallInteger argument sends too; the
  // answer is not a Boolean, so mustBeBoolean is sent and its answer tested.
  EXPECT_EQ(run("T", "max:and:", t, {smi(1), v}), v);
  EXPECT_EQ(mustBeBooleanSends, 1);
}

// A sum or a compare of two operands that sends answered pops the receiver
// into ESI and keeps the argument in EBX: the answers, and the receiver and
// argument of the slow path's send, are those of the ordinary order.
TEST_F(Execution, OperandsThatSendsAnsweredKeepTheirOrderOnTheSlowPath) {
  // Off first (nothing is translated yet), then on in a fresh engine.
  for (int on : {0, 1}) {
    if (on) TearDown();
    enableSwappedOperands = on;
    if (on) SetUp();
    Oop v = instance("V");
    struct {
      const char *selector;
      Oop x, y, answer;
    } cases[] = {
        {"addSent:to:", smi(3), smi(4), smi(7)},
        {"addSent:to:", smi(-30), smi(4), smi(-26)},
        {"addSent:to:", smi(smallIntegerMax), smi(1), symbol("slowAdd")},
        {"addSent:to:", v, smi(5), smi(1005)},
        {"addSent:to:", smi(5), v, symbol("slowAdd")},
        {"lessSent:than:", smi(3), smi(4), trueOop()},
        {"lessSent:than:", smi(4), smi(3), falseOop()},
        {"lessSent:than:", smi(4), smi(4), falseOop()},
        {"lessSent:than:", v, smi(5), trueOop()},
        {"lessSent:than:", smi(5), v, symbol("slowLess")},
        {"maxSent:and:", smi(3), smi(9), smi(9)},
        {"maxSent:and:", smi(9), smi(3), smi(9)},
        {"maxSent:and:", v, smi(3), smi(3)},
    };
    uint32_t swaps = swappedOperands;
    for (const auto &c : cases) EXPECT_EQ(run("T", c.selector, t, {c.x, c.y}), c.answer) << c.selector << " " << on;
    if (on) {
      EXPECT_GT(swappedOperands, swaps);
    } else {
      EXPECT_EQ(swappedOperands, swaps);
    }
  }
}

// A sum or a difference with a constant whose answer is the one argument of
// the send that follows (`self id: x - 1`) pushes that send's receiver on
// its slow path only: the answers, and the sender's stack that a context
// made inside the operation's send sees, are those of the ordinary code.
const char *const deferredLibrary =
    "Object subclass: #W instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
    "Object subclass: #Probe instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
    "!Object methodsFor: 'probe'!\nid: v\n\t^v\n! !\n"
    "!MethodContext methodsFor: 'probe'!\nstackTop\n\t^stack at: stackp\n! !\n"
    "!Probe methodsFor: 'x'!\n"
    "- y\n\t| s |\n\ts := thisContext sender.\n\t^{s stackPtr. s stackTop}\n!\n"
    "+ y\n\t| s |\n\ts := thisContext sender.\n\t^{s stackPtr. s stackTop}\n! !\n"
    "!W methodsFor: 'x'!\n"
    "dec: x\n\t^self id: x - 1\n!\n"
    "inc: x\n\t| w |\n\tw := 7.\n\t^w id: x + 536870911\n!\n"
    "lit: x\n\t^#abc id: x - 1\n!\n"
    "fib: n\n\tn < 2 ifTrue: [^n].\n\t^(self fib: n - 1) + (self fib: n - 2)\n!\n"
    "count: n\n\tn < 536870900 ifTrue: [^0].\n\t^(self count: n - 1) + 1\n!\n"
    "countFromLarge\n\t^self count: 536870911 + 1500\n! !\n";

class DeferredPush : public TranslatorTest {
 protected:
  void SetUp() override {
    TranslatorTest::SetUp();
    loadOnKernel(deferredLibrary);
  }
};

TEST_F(DeferredPush, TheSlowPathPushesTheReceiverAsTheOrdinaryCode) {
  // Off first (nothing of W is translated yet), then on in a fresh engine.
  for (int on : {0, 1}) {
    if (on) TearDown();
    enableDeferredPush = on;
    if (on) SetUp();
    uint32_t before = deferredPushes;
    Oop w = instance("W"), probe = instance("Probe");
    EXPECT_EQ(run("W", "dec:", w, {smi(5)}), smi(4));
    EXPECT_EQ(run("W", "inc:", w, {smi(-5)}), smi(536870906));
    EXPECT_EQ(run("W", "lit:", w, {smi(0)}), smi(-1));
    EXPECT_EQ(run("W", "fib:", w, {smi(15)}), smi(610));
    // 1500 levels whose differences take the slow path (LargeIntegers), deep
    // enough to overflow stack pages while receivers wait on them.
    lastOverflowPage = nullptr;
    EXPECT_EQ(run("W", "countFromLarge", w), smi(1512));
    EXPECT_NE(lastOverflowPage, nullptr);
    // Overflow: the kernel's LargeIntegers.
    EXPECT_EQ(classOf(run("W", "inc:", w, {smi(1)})), sysOop(largePositiveIntegerClassX));
    EXPECT_EQ(classOf(run("W", "dec:", w, {smi(smallIntegerMin)})), sysOop(largeNegativeIntegerClassX));
    // A receiver that is no SmallInteger: the operation's method sees the
    // argument (and the temp) and the send's receiver on the sender's stack.
    struct {
      const char *selector;
      Oop depth, top;
    } cases[] = {{"dec:", smi(2), w}, {"inc:", smi(3), smi(7)}, {"lit:", smi(2), symbol("abc")}};
    for (const auto &c : cases) {
      Oop seen = run("W", c.selector, w, {probe});
      ASSERT_EQ(classOf(seen), sysOop(arrayClassX)) << c.selector;
      EXPECT_EQ(slotsOf(hdr(seen))[0], c.depth) << c.selector << " " << on;
      EXPECT_EQ(slotsOf(hdr(seen))[1], c.top) << c.selector << " " << on;
    }
    if (on) {
      EXPECT_GE(deferredPushes, before + 4);
    } else {
      EXPECT_EQ(deferredPushes, before);
    }
  }
  enableDeferredPush = 1;
}

// A method that starts by comparing an argument with a constant compares
// the register the argument came in, a fall-through that only answers a
// value returns at the comparison's exit, and the branch's sum or
// difference that is a send's argument takes the argument from that
// register: the same answers with each of them on and off, at the
// SmallInteger boundaries, for receivers that are no SmallIntegers, and
// with the stack that a context made in the slow sends sees.
TEST_F(DeferredPush, ArgumentsComparedInTheirRegistersAnswerAsTheFrameWords) {
  const char *const library =
      "!Probe methodsFor: 'x'!\n> y\n\t^false\n!\n< y\n\t^true\n!\n<= y\n\t^self\n! !\n"
      "!W methodsFor: 'x'!\n"
      "guard: x\n\tx > 5 ifTrue: [^#big].\n\t^self id: x - 1\n!\n"
      "second: x y: y\n\ty < 3 ifFalse: [^x].\n\t^self id: y + 536870911\n!\n"
      "both: x y: y\n\t^y <= 0 ifTrue: [self id: x] ifFalse: [y]\n!\n"
      "reuse: x\n\tx < 10 ifTrue: [^x + 1].\n\t^x - 1\n!\n"
      "pair: x\n\t^{x <= 5. x}\n!\n"
      "pair: x y: y\n\t^{y <= 5. y}\n! !\n";
  auto answers = [&](int on) {
    enableArgumentRegisters = enableReturnExits = on;
    TearDown();
    TranslatorTest::SetUp();
    loadOnKernel(std::string(deferredLibrary) + library);
    Oop w = instance("W"), probe = instance("Probe");
    Oop big = run("W", "countFromLarge", w);
    std::vector<Oop> values = {smi(0), smi(5), smi(6), smi(2), smi(3), smi(smallIntegerMax), smi(smallIntegerMin),
                               smi(9), smi(10), probe};
    std::vector<std::string> out;
    auto text = [&](Oop o) {
      if (isSmallInteger(o)) return std::to_string(smallIntegerValue(o));
      if (classOf(o) == sysOop(arrayClassX))
        return "{" + std::to_string(smallIntegerValue(slotsOf(hdr(o))[0])) + " " +
               (slotsOf(hdr(o))[1] == w ? std::string("w") : std::string("?")) + "}";
      return std::string(o == symbol("big") ? "big" : o == nilOop() ? "nil" : "object");
    };
    for (Oop v : values) {
      out.push_back(text(run("W", "guard:", w, {v})));
      out.push_back(text(run("W", "second:y:", w, {big, v})));
      out.push_back(text(run("W", "both:y:", w, {v, v == probe ? smi(1) : v})));
      if (v != probe) out.push_back(text(run("W", "reuse:", w, {v})));
    }
    EXPECT_EQ(run("W", "fib:", w, {smi(15)}), smi(610));
    // A young argument and a scavenge served at the prologue's trapped
    // stack check: the method resumes with the moved argument, in its
    // register as in the frame (the comparison answers its receiver).
    for (const char *selector : {"pair:", "pair:y:"}) {
      Oop young = oopOf(allocInNewSpace(cls("Probe"), 0, 0, flagsPointers, nilOop()));
      EXPECT_TRUE(isNewOop(young));
      setRequest(reqScavenge);
      std::vector<Oop> args = {young};
      if (selector[4] == ':' && selector[5]) args = {smi(1), young};
      Oop pair = run("W", selector, w, args);
      EXPECT_EQ(classOf(pair), sysOop(arrayClassX));
      EXPECT_EQ(slotsOf(hdr(pair))[0], slotsOf(hdr(pair))[1]) << selector;
      EXPECT_NE(slotsOf(hdr(pair))[1], young) << selector;
    }
    return out;
  };
  uint32_t compares = argumentRegisterCompares, exits = returnExits, entries = deferredPushEntries;
  std::vector<std::string> off = answers(0);
  EXPECT_EQ(argumentRegisterCompares, compares);
  EXPECT_EQ(returnExits, exits);
  std::vector<std::string> on = answers(1);
  EXPECT_EQ(on, off);
  EXPECT_GE(argumentRegisterCompares, compares + 3);
  EXPECT_GE(returnExits, exits + 3);
  EXPECT_GT(deferredPushEntries, entries);
  // The sums and differences overflowed on the register's path too.
  EXPECT_EQ(off[1 * 4 + 0], "4");
  EXPECT_EQ(off[6 * 4 + 0], "object");
}

TEST_F(Execution, NonBooleanConditionSendsMustBeBoolean) {
  EXPECT_EQ(run("T", "notBool:", t, {trueOop()}), smi(1));
  EXPECT_EQ(run("T", "notBool:", t, {falseOop()}), smi(2));
  EXPECT_EQ(mustBeBooleanSends, 0);
  EXPECT_EQ(run("T", "notBool:", t, {smi(3)}), smi(1));
  EXPECT_EQ(mustBeBooleanSends, 1);
}

TEST_F(Execution, Loops) {
  EXPECT_EQ(run("T", "sum:", t, {smi(100)}), smi(5050));
  EXPECT_EQ(run("T", "sum:", t, {smi(0)}), smi(0));
  EXPECT_EQ(run("T", "countTo:", t, {smi(1000)}), smi(1000));
  EXPECT_EQ(run("T", "nested:", t, {smi(10)}), smi(220));
}

TEST_F(Execution, LoopsAndProloguesTrapWhenTheStackLimitIsRaised) {
  // A request sets stackLimit to -1: the next prologue or back-edge traps,
  // the routine reloads the page's limit and the method goes on.
  stackLimit = 0xFFFFFFFFu;
  EXPECT_EQ(run("T", "sum:", t, {smi(10)}), smi(55));
  EXPECT_EQ(stackLimit, currentStack->limit);
  for (int i = 0; i < 3; i++) {
    stackLimit = 0xFFFFFFFFu;
    EXPECT_EQ(run("T", "countTo:", t, {smi(50)}), smi(50));
    EXPECT_EQ(stackLimit, currentStack->limit);
  }
}

TEST_F(Execution, TemporariesInstanceVariablesLiteralsAndGlobals) {
  EXPECT_EQ(run("T", "a", t), nilOop());
  EXPECT_EQ(run("T", "setA:", t, {smi(5)}), smi(5));
  EXPECT_EQ(run("T", "a", t), smi(5));
  EXPECT_EQ(slotsOf(hdr(t))[0], smi(5));
  // A store of a new-space object into an old object enters it in the rt.
  Oop young = oopOf(allocInNewSpace(cls("V"), 1, 4, flagsPointers, nilOop()));
  ASSERT_TRUE(isNewOop(young));
  EXPECT_EQ(run("T", "setE:", t, {young}), young);
  EXPECT_EQ(slotsOf(hdr(t))[4], young);
  EXPECT_TRUE(isInRt(hdr(t)));
  EXPECT_EQ(run("T", "setA:", t, {young}), young);
  slotsOf(hdr(t))[1] = smi(9);
  EXPECT_EQ(run("T", "swap", t), smi(9));
  EXPECT_EQ(slotsOf(hdr(t))[1], young);
  Oop lit = run("T", "lit", t);
  ASSERT_TRUE(isHeapOop(lit));
  EXPECT_EQ(slotsOf(hdr(lit))[2], smi(9));
  EXPECT_EQ(run("T", "glob", t), cls("V"));
  Oop pair = run("T", "pair", t);
  EXPECT_EQ(classOf(pair), sysOop(arrayClassX));
  EXPECT_EQ(slotsOf(hdr(pair))[0], t);
  EXPECT_EQ(slotsOf(hdr(pair))[1], smi(3));
}

TEST_F(Execution, SendsWithManyArgumentsAndSuper) {
  EXPECT_EQ(run("T", "callF", t), smi(94));
  EXPECT_EQ(run("T", "fib:", t, {smi(15)}), smi(610));
  Oop u = instance("U");
  slotsOf(hdr(u))[0] = smi(41);
  EXPECT_EQ(run("U", "a", u), smi(42));
}

TEST_F(Execution, BlocksWithCopiedValuesAndOuterTemporaries) {
  EXPECT_EQ(run("T", "useAdder", t), smi(7));
  EXPECT_EQ(run("T", "total", t), smi(6));
  EXPECT_EQ(run("T", "twoBlocks:", t, {smi(5)}), smi(21));
}

TEST_F(Execution, NonLocalReturnFromNestedBlocks) {
  EXPECT_EQ(run("T", "callFind", t), smi(102));
  EXPECT_EQ(run("T", "callFindNested", t), smi(14));
  EXPECT_EQ(cantReturnCount, 0);
  // Run from C, the home is the bottom frame of its page with no sender:
  // cantReturn, the block answers its value and the home goes on.
  EXPECT_EQ(run("T", "find", t), smi(0));
  EXPECT_EQ(cantReturnCount, 1);
  cantReturnCount = 0;
  // A home that has returned: cantReturn, and the block answers the value.
  EXPECT_EQ(run("T", "deadHome", t), smi(55));
  EXPECT_EQ(cantReturnCount, 1);
  EXPECT_EQ(cantReturnValue, smi(55));
}

// A block that returns with ^ gets its frame's context as its outer
// context: made with the closure when the frame has none, the frame's own
// when it has one, a block context when a block makes it. The frame of a
// method run straight from C is its page's bottom frame, which the C
// routine serves; called from Smalltalk, the generated routine does.
TEST_F(Execution, FullBlocksTakeTheirFramesContext) {
  for (int on : {0, 1}) {
    TearDown();
    enableBlockRoutines = on;
    SetUp();
    for (const char *prefix : {"", "call"}) {
      auto go = [&](std::string selector, std::vector<Oop> args = {}) {
        if (*prefix) selector = "call" + std::string(1, (char)toupper(selector[0])) + selector.substr(1);
        Oop pair = run("T", selector, t, args);
        EXPECT_TRUE(isHeapOop(pair) && slotCount(hdr(pair)) == 2) << selector;
        return pair;
      };
      struct {
        const char *selector;
        std::vector<Oop> args;
        Oop copied, contextClass, method;  // method 0: a block's context, whose receiver is its closure
      } cases[] = {
          {"homeOf:", {smi(7)}, smi(7), sysOop(methodContextClassX), method("T>>homeOf:")},
          {"homeOfNothing", {}, nilOop(), sysOop(methodContextClassX), method("T>>homeOfNothing")},
          {"contextFirst", {}, nilOop(), sysOop(methodContextClassX), method("T>>contextFirst")},
          {"fromBlock:", {smi(6)}, smi(6), sysOop(blockContextClassX), 0},
      };
      for (const auto &c : cases) {
        Oop pair = go(c.selector, c.args);
        Oop closure = slotsOf(hdr(pair))[0], context = slotsOf(hdr(pair))[1];
        ASSERT_EQ(classOf(closure), sysOop(blockClassX)) << c.selector << on;
        EXPECT_EQ(slotsOf(hdr(closure))[1], context) << c.selector << on;
        EXPECT_EQ(slotsOf(hdr(closure))[2], c.copied) << c.selector << on;
        // The home has returned: the context is widowed, as any other.
        EXPECT_FALSE(isLiveHybrid(context)) << c.selector << on;
        EXPECT_EQ(classOf(context), c.contextClass) << c.selector << on;
        if (c.method) {
          EXPECT_EQ(contextSlots(context)[ctxReceiver], t) << c.selector << on;
          EXPECT_EQ(contextSlots(context)[ctxMethod], c.method) << c.selector << on;
        } else {
          EXPECT_EQ(classOf(contextSlots(context)[ctxReceiver]), sysOop(blockClassX)) << c.selector << on;
        }
        EXPECT_EQ(contextSlots(context)[ctxSender], nilOop()) << c.selector << on;
      }
    }
    // Live, the outer context stands for its frame.
    expectedHomeMethod = method("T>>liveHome:");
    expectedCallerMethod = method("T>>callLiveHome:");
    expectedReceiver = t;
    EXPECT_EQ(run("T", "callLiveHome:", t, {smi(1)}), smi(1)) << on;
  }
  enableBlockRoutines = 1;
  // The returns themselves, from live homes and from one that has returned.
  EXPECT_EQ(run("T", "callFind", t), smi(102));
  EXPECT_EQ(run("T", "callFindNested", t), smi(14));
  EXPECT_EQ(cantReturnCount, 0);
  EXPECT_EQ(run("T", "deadHome", t), smi(55));
  EXPECT_EQ(cantReturnCount, 1);
}

// ^ in a block returns from its home in translated code when nothing lies
// between but ordinary frames of this page; a home with three arguments,
// one some pages down, a dead one and returns from two levels take the C
// path. Every one answers the same either way.
TEST_F(Execution, NonLocalReturnsInTranslatedCode) {
  for (int on : {0, 1}) {
    TearDown();
    enableDirectReturn = on;
    SetUp();
    uint32_t before = directReturns;
    EXPECT_EQ(run("T", "callFind", t), smi(102)) << on;
    EXPECT_EQ(run("T", "callFindNested", t), smi(14)) << on;
    // (the caller's stack below the call holds the receiver of +)
    EXPECT_EQ(run("T", "callFind3", t), smi(108)) << on;
    EXPECT_EQ(run("T", "callContextAbove", t), smi(3)) << on;
    for (int n : {1, 20, 600}) EXPECT_EQ(run("T", "callDeepHome:", t, {smi(n)}), smi(n + 1)) << on << " " << n;
    EXPECT_EQ(cantReturnCount, 0) << on;
    EXPECT_EQ(run("T", "deadHome", t), smi(55)) << on;
    EXPECT_EQ(cantReturnCount, 1) << on;
    if (on) {
      EXPECT_GT(directReturns, before);
    } else {
      EXPECT_EQ(directReturns, before);
    }
  }
  enableDirectReturn = 1;
}

// The Boolean at the end of an and: or or: decides the test that takes it
// from the comparison's flags, and a jump to a return returns where it
// jumps; a slow comparison's answer, also one that is no Boolean, goes
// through the ordinary test. Both ways answer the same.
TEST_F(Execution, BooleansOfAndOrDecideTheirTestsThroughJumps) {
  for (int on : {0, 1}) {
    TearDown();
    enableThroughJumps = enableReturnAtJump = on;
    SetUp();
    uint32_t branchesBefore = throughJumpBranches, returnsBefore = returnsAtJumps;
    Oop v = instance("V");
    struct {
      const char *selector;
      std::vector<Oop> args;
      Oop answer;
    } const cases[] = {
        {"countTo:below:", {smi(5), smi(100)}, smi(5)},
        {"countTo:below:", {smi(100), smi(30)}, smi(11)},
        {"countTo:below:", {smi(0), smi(30)}, smi(0)},
        {"is:before:", {smi(1), smi(2)}, trueOop()},
        {"is:before:", {smi(2), smi(1)}, falseOop()},
        {"is:before:", {smi(3), smi(3)}, trueOop()},
        {"is:before:", {smi(0), smi(0)}, falseOop()},
        {"is:before:", {smi(-1), smi(-1)}, falseOop()},
        {"pick:and:", {smi(5), smi(5)}, smi(1)},
        {"pick:and:", {smi(5), smi(6)}, smi(2)},
        {"pick:and:", {smi(0), smi(0)}, smi(2)},
        {"less:and:", {smi(1), smi(2)}, smi(1)},
        {"less:and:", {smi(2), smi(1)}, smi(2)},
        // V>>< answers true; SmallInteger>>< of this library answers a
        // Symbol, which the test sends mustBeBoolean for (answered true).
        {"less:and:", {v, smi(1)}, smi(1)},
        {"sign:", {smi(7)}, symbol("big")},
        {"sign:", {smi(3)}, symbol("small")},
        {"sign:", {smi(-1)}, symbol("none")},
    };
    for (const auto &c : cases)
      EXPECT_EQ(run("T", c.selector, t, c.args), c.answer) << c.selector << " " << on;
    EXPECT_EQ(mustBeBooleanSends, 0) << on;
    EXPECT_EQ(run("T", "less:and:", t, {smi(1), v}), smi(1)) << on;
    EXPECT_EQ(mustBeBooleanSends, 1) << on;
    if (on) {
      EXPECT_GT(throughJumpBranches, branchesBefore);
      EXPECT_GT(returnsAtJumps, returnsBefore);
    } else {
      EXPECT_EQ(throughJumpBranches, branchesBefore);
      EXPECT_EQ(returnsAtJumps, returnsBefore);
    }
  }
  enableThroughJumps = enableReturnAtJump = 1;
}

TEST_F(Execution, ThisContext) {
  Oop c = run("T", "ctx", t);
  ASSERT_TRUE(isHeapOop(c));
  EXPECT_EQ(contextSlots(c)[ctxReceiver], t);
  EXPECT_EQ(contextSlots(c)[ctxMethod], method("T>>ctx"));
}

TEST_F(Execution, DeepRecursionCrossesStackPages) {
  EXPECT_EQ(run("T", "depth:", t, {smi(300)}), smi(300));
  EXPECT_EQ(run("T", "depth:", t, {smi(2000)}), smi(2000));
}

}  // namespace

// A send of value, value: or value:value: keeps the last block it evaluated
// and enters that block's n-method without the primitive's probe. Every
// receiver answers what the primitive or its own method answers, a context
// made in the block sees the sender at the same pc, and the cache follows or
// forgets its n-method when code is compacted, flushed or dies.
const char *const blockCacheLibrary =
    "Object subclass: #BV instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
    "Object subclass: #Evaluable instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
    "!Evaluable methodsFor: 'x'!\nvalue: x\n\t^x + 1000\n! !\n"
    "!SmallInteger methodsFor: 'x'!\nvalue: x\n\t^#intValue\n! !\n"
    "!BV methodsFor: 'x'!\n"
    "apply: blk to: x\n\t^blk value: x\n!\n"
    "apply0: blk\n\t^blk value\n!\n"
    "apply2: blk\n\t^blk value: 3 value: 4\n!\n"
    "plus: k\n\t^[:x | x + k]\n!\n"
    "times: k\n\t^[:x | x * k]\n!\n"
    "seven\n\t^[7]\n!\n"
    "minus\n\t^[:x :y | x - y]\n!\n"
    "where\n\t^[:x | self pcOfSender: thisContext]\n!\n"
    "pcOfSender: ctx\n\t<primitive: 9103>\n\t^#failed\n!\n"
    "junk\n\t^1\n!\n"
    "compactHere\n\t<primitive: 9104>\n\t^#failed\n!\n"
    "compacting\n\t^[:x | x + self compactHere]\n!\n"
    // Each makes its receiver and argument afresh: nothing young is kept
    // across runs, which scavenge under the allocation stress mode.
    "plus: k to: x\n\t^self apply: (self plus: k) to: x\n!\n"
    "times: k to: x\n\t^self apply: (self times: k) to: x\n!\n"
    "immediate: x\n\t^self apply: 3 to: x\n!\n"
    "minusWithOne: x\n\t^self apply: self minus to: x\n!\n"
    "seven0\n\t^self apply0: self seven\n!\n"
    "plus0\n\t^self apply0: (self plus: 3)\n!\n"
    "minus2\n\t^self apply2: self minus\n!\n"
    "plus2\n\t^self apply2: (self plus: 3)\n!\n"
    "whereFrom\n\t^self apply: self where to: 0\n!\n"
    // Blocks that copy nothing are made once: these allocate nothing.
    "inc: x\n\t^self apply: [:y | y + 1] to: x\n!\n"
    "dbl: x\n\t^self apply: [:y | y * 2] to: x\n!\n"
    "compacting: x\n\t^self apply: self compacting to: x\n! !\n";

// pcOfSender: ctx, the bytecode pc at which the context's sender waits.
Oop primPcOfSender(Oop, Oop ctx) {
  Oop sender = CLoadContextInstVar(ctx, 4 * ctxSender);
  if (!isHeapOop(sender)) return nilOop();
  Oop pc = CLoadContextInstVar(sender, 4 * ctxPc);
  if (!isSmallInteger(pc) || smallIntegerValue(pc) >= 0) return pc;
  return smallIntegerOop(mapNToVPC(CLoadContextInstVar(sender, 4 * ctxMethod), -smallIntegerValue(pc)));
}

// compactHere: when asked for, everything without a frame may go
// (compaction_test.cpp).
bool compactInBlock;
Oop primCompactHere(Oop) {
  if (!compactInBlock) return smallIntegerOop(100);
  for (uint32_t a = nmZone.begin; a < nmZone.top; a += nmAt(a)->usedSize ? nmAt(a)->usedSize : zoneWord(a + 12))
    if (nmAt(a)->usedSize) nmAt(a)->age = 0;
  compactAllNMethods();
  return smallIntegerOop(100);
}

// Comparisons that return what they decide: a fused comparison whose
// branch only answers a value returns at that exit (also where the value
// reaches its return through jumps), and one whose Boolean is returned
// returns true and false at its exits. Off and on answer the same, the
// Doubles' and the slow paths' too, and a comparison method run on the slow
// path sees the same sender pc and stack depth (Cmp's = answers the
// opposite of its other comparisons, so that is:before: reaches its last).
TEST_F(DeferredPush, ComparisonsReturnAtTheirExitsAsTheOrdinaryCode) {
  const char *const library =
      "Object subclass: #Cmp instanceVariableNames: 'seen answer' classVariableNames: '' package: 'T'!\n"
      "!Cmp methodsFor: 'x'!\nanswer: b\n\tanswer := b\n!\nseen\n\t^seen\n!\n"
      "pcOfSender: ctx\n\t<primitive: 9103>\n\t^#failed\n!\n"
      "< y\n\tseen := {self pcOfSender: thisContext. thisContext sender stackPtr}.\n\t^answer\n!\n"
      "<= y\n\tseen := {self pcOfSender: thisContext. thisContext sender stackPtr}.\n\t^answer\n!\n"
      "> y\n\tseen := {self pcOfSender: thisContext. thisContext sender stackPtr}.\n\t^answer\n!\n"
      ">= y\n\tseen := {self pcOfSender: thisContext. thisContext sender stackPtr}.\n\t^answer\n!\n"
      "= y\n\tseen := {self pcOfSender: thisContext. thisContext sender stackPtr}.\n\t^answer not\n! !\n"
      "!W methodsFor: 'x'!\n"
      "less: x than: y\n\t^x < y\n!\n"
      "atLeast: x\n\t^x >= 3\n!\n"
      "is: x before: y\n\t^x < y or: [x = y and: [x > 0]]\n!\n"
      "pick: x with: y\n\t^x <= y ifTrue: [self id: x] ifFalse: [x > 100 ifTrue: [y] ifFalse: [x]]\n!\n"
      "halves: x with: y\n\t^x asDouble * 0.5d < y asDouble\n!\n"
      "large\n\t^536870921\n! !\n";
  const char *const selectors[] = {"less:than:", "atLeast:", "is:before:", "pick:with:", "halves:with:"};
  auto answers = [&](int branch, int boolean) {
    TearDown();
    enableBranchReturnExits = branch;
    enableBooleanReturns = boolean;
    TranslatorTest::SetUp();
    addCPrimitive(9103, (void *)primPcOfSender, 1);
    loadOnKernel(std::string(deferredLibrary) + library);
    Oop w = instance("W");
    Oop large = run("W", "large", w);  // a literal: old, so it stays put under the stress mode
    Oop yes = instance("Cmp"), no = instance("Cmp");
    run("Cmp", "answer:", yes, {trueOop()});
    run("Cmp", "answer:", no, {falseOop()});
    auto text = [&](Oop o) -> std::string {
      if (isSmallInteger(o)) return std::to_string(smallIntegerValue(o));
      if (o == trueOop()) return "true";
      if (o == falseOop()) return "false";
      return "object";
    };
    const std::vector<std::pair<Oop, Oop>> pairs = {{smi(1), smi(2)}, {smi(2), smi(1)}, {smi(3), smi(3)},
                                                     {smi(0), smi(0)}, {smi(101), smi(200)}, {smi(300), smi(200)},
                                                     {smi(smallIntegerMax), smi(smallIntegerMin)}, {large, smi(1)},
                                                     {smi(1), large}, {yes, smi(1)}, {no, smi(1)}};
    std::vector<std::string> out;
    for (const char *selector : selectors) {
      for (const auto &[x, y] : pairs) {
        bool one = std::string(selector) == "atLeast:";
        if (std::string(selector) == "halves:with:" && !isSmallInteger(x)) continue;
        Oop answer = one ? run("W", selector, w, {x}) : run("W", selector, w, {x, y});
        std::string line = std::string(selector) + " " + text(x) + " " + text(y) + ": " + text(answer);
        for (Oop probe : {yes, no}) {
          Oop seen = run("Cmp", "seen", probe);
          if (seen == nilOop()) continue;
          line += " seen " + text(slotsOf(hdr(seen))[0]) + "/" + text(slotsOf(hdr(seen))[1]);
          slotsOf(hdr(probe))[0] = nilOop();  // seen (nil needs no store check)
        }
        out.push_back(line);
      }
    }
    return out;
  };
  std::vector<std::string> off;
  for (int branch : {0, 1}) {
    for (int boolean : {0, 1}) {
      uint32_t branches = branchReturnExits, booleans = booleanReturns, exits = returnExits;
      std::vector<std::string> seen = answers(branch, boolean);
      if (!branch && !boolean) off = seen;
      EXPECT_EQ(seen, off) << branch << boolean;
      // (the kernel's methods that these runs translate count too)
      if (boolean) {
        // less:than:, atLeast:, halves:with: and the end of is:before:'s and:
        EXPECT_GE(booleanReturns - booleans, 4u);
      } else {
        EXPECT_EQ(booleanReturns, booleans);
      }
      if (branch) {
        // is:before:'s first two comparisons; pick:with:'s x > 100, whose
        // fall-through answers y through a jump
        EXPECT_GE(branchReturnExits - branches, 2u);
        EXPECT_GE(returnExits - exits, 1u);
      } else {
        EXPECT_EQ(branchReturnExits, branches);
      }
    }
  }
  enableBranchReturnExits = enableBooleanReturns = 1;
  // Spot checks of the ordinary answers.
  EXPECT_EQ(off[0], "less:than: 1 2: true");
  EXPECT_EQ(off[7], "less:than: object 1: false");
  EXPECT_EQ(off[2 * 11 + 0], "is:before: 1 2: true");
  EXPECT_EQ(off[2 * 11 + 2], "is:before: 3 3: true");
  EXPECT_EQ(off[2 * 11 + 3], "is:before: 0 0: false");
  EXPECT_EQ(off[3 * 11 + 5], "pick:with: 300 200: 200");
  EXPECT_EQ(off[3 * 11 + 3], "pick:with: 0 0: 0");
}

// A method that only compares an instance variable with a SmallInteger
// constant answers before its frame build when the variable is a
// SmallInteger; anything else takes the frame and sends. Off and on answer
// the same, and a comparison method that the send reaches sees the same
// sender pc and stack depth.
TEST_F(DeferredPush, InstanceVariableTestsAnswerWithoutAFrame) {
  const char *const library =
      "Object subclass: #Box instanceVariableNames: 'tag size' classVariableNames: '' package: 'T'!\n"
      "Object subclass: #Odd instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
      "!Odd methodsFor: 'x'!\npcOfSender: ctx\n\t<primitive: 9103>\n\t^#failed\n!\n"
      "= y\n\t^{self pcOfSender: thisContext. thisContext sender stackPtr. y}\n!\n~= y\n\t^{self pcOfSender: thisContext. thisContext sender stackPtr. y}\n!\n< y\n\t^{self pcOfSender: thisContext. thisContext sender stackPtr. y}\n!\n> y\n\t^{self pcOfSender: thisContext. thisContext sender stackPtr. y}\n!\n<= y\n\t^{self pcOfSender: thisContext. thisContext sender stackPtr. y}\n!\n>= y\n\t^{self pcOfSender: thisContext. thisContext sender stackPtr. y}\n!\n! !\n"
      "!Box methodsFor: 'x'!\nsize: n\n\tsize := n\n!\n"
      "isEmpty\n\t^size = 0\n!\nnotSeven\n\t^size ~= 7\n!\nbelow\n\t^size < 3\n!\n"
      "above\n\t^size > 200\n!\natMost\n\t^size <= 1\n!\natLeast\n\t^size >= 2\n! !\n"
      "!W methodsFor: 'x'!\nlarge\n\t^536870921\n! !\n";
  const char *const selectors[] = {"isEmpty", "notSeven", "below", "above", "atMost", "atLeast"};
  auto answers = [&](int on) {
    TearDown();
    enableFramelessTests = on;
    TranslatorTest::SetUp();
    addCPrimitive(9103, (void *)primPcOfSender, 1);
    loadOnKernel(std::string(deferredLibrary) + library);
    Oop box = instance("Box");
    std::vector<Oop> values = {smi(0), smi(1), smi(2), smi(3), smi(7), smi(200), smi(201), smi(-1),
                               smi(smallIntegerMax), smi(smallIntegerMin), run("W", "large", instance("W")),
                               instance("Odd"), nilOop()};
    std::function<std::string(Oop)> text = [&](Oop o) -> std::string {
      if (isSmallInteger(o)) return std::to_string(smallIntegerValue(o));
      if (o == trueOop()) return "true";
      if (o == falseOop()) return "false";
      if (isHeapOop(o) && classOf(o) == sysOop(arrayClassX)) {
        std::string s = "{";
        for (uint32_t i = 0; i < slotCount(hdr(o)); i++) s += (i ? " " : "") + text(slotsOf(hdr(o))[i]);
        return s + "}";
      }
      return "object";
    };
    std::vector<std::string> out;
    for (Oop v : values) {
      run("Box", "size:", box, {v});
      for (const char *selector : selectors) {
        // nil answers = and ~= only
        if (v == nilOop() && std::string(selector) != "isEmpty" && std::string(selector) != "notSeven") continue;
        out.push_back(text(v) + " " + selector + ": " + text(run("Box", selector, box)));
      }
    }
    return out;
  };
  uint32_t before = framelessTests;
  std::vector<std::string> off = answers(0);
  EXPECT_EQ(framelessTests, before);
  std::vector<std::string> on = answers(1);
  EXPECT_EQ(on, off);
  EXPECT_GE(framelessTests, before + 6);
  enableFramelessTests = 1;
  EXPECT_EQ(off[0], "0 isEmpty: true");
  EXPECT_EQ(off[4 * 6 + 1], "7 notSeven: false");
  EXPECT_EQ(off[10 * 6 + 2], "object below: false");
  // The send from the frame that the test builds: pc and stack depth.
  EXPECT_EQ(off[11 * 6 + 0], "object isEmpty: {4 0 0}");
  EXPECT_EQ(off.back(), "object notSeven: true");
}

class BlockValueCache : public TranslatorTest {
 protected:
  void SetUp() override {
    TranslatorTest::SetUp();
    addCPrimitive(9103, (void *)primPcOfSender, 1);
    addCPrimitive(9104, (void *)primCompactHere, 0);
    load(blockCacheLibrary);
    bv = instance("BV");
  }
  struct Cache {
    uint32_t at = 0;  // the record's position, 0: none
    Oop block = 0;
    uint32_t nm = 0;  // where the jump leads, as an n-method
  };
  // The cache of BV>>selector's send.
  Cache cacheOf(const char *selector) {
    uint32_t caller = nmethodFor(method(std::string("BV>>") + selector), symbol(selector));
    Cache c;
    forEachMapRecord(caller, [&](const PCMapRecord &r) {
      if (r.byte != pmBlockCache) return;
      c.at = r.position;
      c.block = zoneWord(r.position - blockCacheBlockBefore);
      c.nm = r.position + 4 + (uint32_t)(int32_t)codeI32(r.position) - nMethodBlockEntry;
    });
    return c;
  }
  // A full cache leads to a live n-method of its block.
  void expectSound(const Cache &c, const char *when) {
    ASSERT_NE(c.at, 0u) << when;
    if (c.block == 0) return;
    EXPECT_NE(nmAt(c.nm)->usedSize, 0u) << when;
    EXPECT_TRUE(nmIsBlock(nmAt(c.nm))) << when;
    EXPECT_EQ(nmAt(c.nm)->method, c.block) << when;
  }
  static Oop blockOf(Oop closure) { return slotsOf(hdr(closure))[0]; }
  Oop bv = 0;
};

TEST_F(BlockValueCache, EveryReceiverAnswersAsThePrimitiveOrItsMethod) {
  Oop pcSeen[2];
  for (int on : {0, 1}) {
    TearDown();
    enableBlockValueCache = on;
    SetUp();
    uint32_t before = blockValueCaches;
    Oop other = instance("Evaluable");
    struct {
      const char *selector;
      std::vector<Oop> args;
      Oop answer;
    } cases[] = {
        {"plus:to:", {smi(3), smi(4)}, smi(7)},
        {"plus:to:", {smi(3), smi(4)}, smi(7)},
        {"plus:to:", {smi(5), smi(4)}, smi(9)},  // another closure of the same block
        {"times:to:", {smi(4), smi(4)}, smi(16)},  // another block
        {"plus:to:", {smi(3), smi(10)}, smi(13)},
        {"apply:to:", {other, smi(4)}, smi(1004)},  // not a closure (an old object)
        {"immediate:", {smi(4)}, symbol("intValue")},
        {"minusWithOne:", {smi(1)}, symbol("badValue")},  // two arguments
        {"plus:to:", {smi(5), smi(1)}, smi(6)},
        {"seven0", {}, smi(7)},
        {"seven0", {}, smi(7)},
        {"plus0", {}, symbol("badValue")},
        {"minus2", {}, smi(-1)},
        {"plus2", {}, symbol("badValue")},
        {"minus2", {}, smi(-1)},
    };
    for (const auto &c : cases) EXPECT_EQ(run("BV", c.selector, bv, c.args), c.answer) << c.selector << " " << on;
    // The sender's pc, seen from a context made in the block (the first
    // run translates the block, the second takes the cache).
    pcSeen[on] = run("BV", "whereFrom", bv);
    EXPECT_TRUE(isSmallInteger(pcSeen[on]) && smallIntegerValue(pcSeen[on]) > 0) << on;
    EXPECT_EQ(run("BV", "whereFrom", bv), pcSeen[on]) << on;
    if (on) {
      EXPECT_GE(blockValueCaches, before + 3);
      Cache c = cacheOf("apply:to:");
      expectSound(c, "after a run");
      EXPECT_EQ(c.block, blockOf(run("BV", "where", bv)));
    } else {
      EXPECT_EQ(blockValueCaches, before);
      EXPECT_EQ(cacheOf("apply:to:").at, 0u);
    }
  }
  EXPECT_EQ(pcSeen[0], pcSeen[1]);
  enableBlockValueCache = 1;
}

TEST_F(BlockValueCache, FollowsOrForgetsItsNMethod) {
  // Compaction from inside the cached block: its frame keeps its n-method,
  // which moves down over the junk freed below it; the cache follows.
  EXPECT_EQ(run("BV", "junk", bv), smi(1));
  compactInBlock = false;
  for (int i = 0; i < 2; i++) EXPECT_EQ(run("BV", "compacting:", bv, {smi(1)}), smi(101));
  Oop compacting = blockOf(run("BV", "compacting", bv));
  Cache before = cacheOf("apply:to:");
  EXPECT_EQ(before.block, compacting);
  compactInBlock = true;
  EXPECT_EQ(run("BV", "compacting:", bv, {smi(2)}), smi(102));
  compactInBlock = false;
  Cache after = cacheOf("apply:to:");
  expectSound(after, "compacted in the block");
  EXPECT_EQ(after.block, compacting);
  EXPECT_LT(after.nm, before.nm) << "the block's n-method should have moved down";
  EXPECT_EQ(run("BV", "compacting:", bv, {smi(3)}), smi(103));
  Oop plus = blockOf(run("BV", "plus:", bv, {smi(3)}));
  auto hit = [&](const char *when) {
    // The first run may find the block untranslated and send.
    for (int i = 0; i < 2; i++) EXPECT_EQ(run("BV", "plus:to:", bv, {smi(3), smi(4)}), smi(7)) << when;
    Cache c = cacheOf("apply:to:");
    expectSound(c, when);
    EXPECT_EQ(c.block, plus) << when;
  };
  hit("armed");
  // Compaction outside it frees the block's n-method: the cache is emptied,
  // never left pointing at other code.
  for (int i = 0; i < 3; i++) {
    compactAllNMethods();
    expectSound(cacheOf("apply:to:"), "compacted");
    hit("after compaction");
  }
  // The block's code flushed (it was changed): emptied.
  nmFlushCachedCodeForMethod(plus);
  EXPECT_EQ(cacheOf("apply:to:").block, 0u);
  hit("after the flush");
  // value: changed for BlockClosure: the site sends again until the
  // method is translated anew.
  invalidateInlinedSends(symbol("value:"), 0);
  EXPECT_EQ(run("BV", "plus:to:", bv, {smi(3), smi(4)}), smi(7));
  hit("retranslated");
  // Outside a collection nothing is marked: as after one in which the block
  // died (and BlockClosure with it: the guard goes too), the cache is
  // emptied and the site sends.
  nmInvalidateLinksToUnmarked(nmethodFor(method("BV>>apply:to:"), symbol("apply:to:")));
  EXPECT_EQ(cacheOf("apply:to:").block, 0u);
  EXPECT_EQ(run("BV", "plus:to:", bv, {smi(3), smi(4)}), smi(7));
}

// Rewriting code costs far more than running it where it must be noticed:
// a site that sees another block at every send stops rewriting itself when
// the writes allowed until the next scavenge are spent, and answers as the
// primitive does.
TEST_F(BlockValueCache, ASiteThatSeesAnotherBlockAtEverySendStopsRewritingItself) {
  // (Nothing here allocates, so that no scavenge intervenes, also under the
  // allocation stress mode.)
  for (int i = 0; i < 2; i++) {
    // Translated, both blocks and the site.
    EXPECT_EQ(run("BV", "inc:", bv, {smi(4)}), smi(5));
    EXPECT_EQ(run("BV", "dbl:", bv, {smi(4)}), smi(8));
  }
  blockCacheWrites = 3;
  Oop last = cacheOf("apply:to:").block;
  int changes = 0;
  for (int i = 0; i < 10; i++) {
    EXPECT_EQ(run("BV", "inc:", bv, {smi(4)}), smi(5));
    Oop now = cacheOf("apply:to:").block;
    changes += now != last;
    last = now;
    EXPECT_EQ(run("BV", "dbl:", bv, {smi(4)}), smi(8));
    now = cacheOf("apply:to:").block;
    changes += now != last;
    last = now;
  }
  EXPECT_EQ(changes, 3);
  EXPECT_EQ(blockCacheWrites, 0u);
  // A scavenge allows writes again.
  ASSERT_TRUE(scavengeNewSpace());
  EXPECT_EQ(blockCacheWrites, blockCacheWritesPerScavenge);
  EXPECT_EQ(run("BV", "inc:", bv, {smi(4)}), smi(5));
  EXPECT_EQ(run("BV", "dbl:", bv, {smi(4)}), smi(8));
  EXPECT_NE(cacheOf("apply:to:").block, last);
  expectSound(cacheOf("apply:to:"), "written again");
}

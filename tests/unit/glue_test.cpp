// The glue, run for real: hand-written n-methods entered from C through
// inToNcode, calling C primitives through the primitive glue, failing into
// their fallback code, committing, trapping their stack checks and loop
// back-edges into the run-time routines.
#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

#include "handMethods.h"
#include "heapFixture.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRegistry.h"
#include "nativeRunner.h"
#include "plat/platform.h"
#include "stack/frameHooks.h"
#include "stack/glue.h"
#include "sendFixture.h"
#include "stack/stackFrame.h"
#include "stack/vmRequests.h"
#include "tran/primCall.h"

namespace {

// Builds small native methods with an emitter, enters them from C and checks how the glue passes
// arguments, registers, failures, commits and pending requests between translated code and C
// primitives. The primitives and emitted bodies leave what they saw in file-level variables, which
// a test reads once the run is over. The fixture gives each test a new stack zone and a request
// server that only counts its calls, and puts the global hooks and lists back afterwards. Most
// primitive methods get a body that serves as the fallback, so the value answered tells whether
// the primitive succeeded or its fallback ran.
struct Registers {
  uint32_t ebx, esi, edi, edx, top;
};
// Emitted code stores here through absolute 32-bit addresses taken when the method is built, so
// this must stay a static object.
Registers seen;
std::vector<Oop> primArgs;
int primCalls;
int serverCalls;
// Offset of the C stack from a 16-byte boundary as prim1 or prim6 found it; 0 is aligned. SetUp
// does not reset it.
uint32_t primFrameAlignment;

void countingServer() { serverCalls++; }

class GlueTest : public HeapTest {
 protected:
  void SetUp() override {
    HeapTest::SetUp();
    // One page more than the eight in use: rounding the start up to a page boundary can skip up to
    // stackPageBytes - 1 bytes.
    memory.reset(new uint8_t[9 * stackPageBytes]);
    initStacks((void *)(((uintptr_t)memory.get() + stackPageBytes - 1) & ~(uintptr_t)(stackPageBytes - 1)), 8);
    installHandTranslatorHooks();
    // Equal counters mean that nothing is pending, so a request left from before cannot trap this
    // test's first stack check.
    anyAck = anyReq;
    savedServer = requestServers[reqUserPoll];
    requestServers[reqUserPoll] = countingServer;
    // Follows initStacks, which sets up the zone this page is taken from.
    page = stackAlloc(0);
    primArgs.clear();
    seen = {};
    primCalls = serverCalls = 0;
  }
  // Undoes the global state while the pages still exist: memory is released only when the fixture
  // object is destroyed, after this returns.
  void TearDown() override {
    requestServers[reqUserPoll] = savedServer;
    frameTranslatorHooks = noTranslatorHooks;
    currentStack = nullptr;
    NumStacks = 0;
    // The pages go with this test's memory: no list may point into it.
    allocatedStacks.next = allocatedStacks.prev = &allocatedStacks;
    HeapTest::TearDown();
  }
  // Enters the method from C and also checks that the stack pointer is the same before and after,
  // so each test that uses it covers the callee's removal of its arguments. The check does not
  // stop the test; the result is still returned.
  Oop run(const HandMethod &m, Oop receiver, const std::vector<Oop> &args = {}) {
    Oop result = runNative(handEntry(m.nm), receiver, args);
    EXPECT_EQ(runnerSpBefore, runnerSpAfter) << "the callee left the stack unbalanced";
    return result;
  }
  static Oop smi(int v) { return smallIntegerOop(v); }
  // Arguments 1..n as 101, 102 and so on: with distinct values, a swapped or shifted argument
  // shows in a comparison.
  std::vector<Oop> argList(uint32_t n) {
    std::vector<Oop> args;
    for (uint32_t i = 1; i <= n; i++) args.push_back(smi(100 + (int)i));
    return args;
  }

  std::unique_ptr<uint8_t[]> memory;
  StackPage *page = nullptr;
  RequestServer savedServer = nullptr;
};

// Bodies.
void returnConstant(Emitter &e, const HandMethod &m, Oop value) {
  // A method answers in EBX. Tests whose primitive should succeed give the fallback the constant
  // -1, so entering it by mistake changes the result.
  movRI(e, rEBX, value);
  emitHandReturn(e, m.args);
}
// Records the registers the failure code starts with and answers the
// failure code (the operand on top).
void recordAndAnswerFailureCode(Emitter &e, const HandMethod &m) {
  // The registers are stored before anything else, because loading the answer below overwrites
  // EBX, which still holds the receiver.
  movAR(e, (uint32_t)(uintptr_t)&seen.ebx, rEBX);
  movAR(e, (uint32_t)(uintptr_t)&seen.esi, rESI);
  movAR(e, (uint32_t)(uintptr_t)&seen.edi, rEDI);
  movAR(e, (uint32_t)(uintptr_t)&seen.edx, rEDX);
  movRM(e, rEBX, rESP, 0);
  emitHandReturn(e, m.args);
}

// Describes a method that calls the C function first; the body later given to buildHandMethod is
// then its fallback code.
HandMethodSpec primitiveMethod(uint32_t args, PrimKind kind, void *function, uint32_t temps = 0) {
  HandMethodSpec spec;
  spec.args = args;
  spec.temps = temps;
  spec.hasPrimitive = true;
  spec.primitive.kind = kind;
  spec.primitive.function = function;
  return spec;
}

// On i386 the frame address lies 8 bytes below the stack pointer at the call, past the return
// address and the saved EBP, and the ABI wants that pointer on a 16-byte boundary. A frame address
// ending in 8 gives (8 + 8) & 15 = 0; one ending in 4 gives 12.
uint32_t frameAlignment() { return ((uint32_t)(uintptr_t)__builtin_frame_address(0) + 8) & 15; }

// Answers 7, where prim6 answers 8 and primVar 9, so the result also tells which function was
// called.
Oop prim1(Oop r, Oop a) {
  primFrameAlignment = frameAlignment();
  primArgs = {r, a};
  return smallIntegerOop(7);
}
Oop prim6(Oop r, Oop a, Oop b, Oop c, Oop d, Oop e, Oop f) {
  primFrameAlignment = frameAlignment();
  primArgs = {r, a, b, c, d, e, f};
  return smallIntegerOop(8);
}
// Rebuilds the argument list from two places: the last two arguments come from the registers saved
// in the stack page, the earlier ones from the stack through argp.
Oop primVar(Oop r, uint32_t n, Oop *argp) {
  primArgs = {r};
  // The stack holds later arguments at lower addresses, so the index falls as k rises: for n = 5,
  // arguments 1, 2 and 3 are argp[3], argp[2] and argp[1]. Writing the bound as k + 2 <= n avoids
  // the unsigned wrap of n - 2 when n is 0 or 1.
  for (uint32_t k = 1; k + 2 <= n; k++) primArgs.push_back(argp[n - 1 - k]);
  // A single argument travels in ESI; with two or more, ESI has the last but one and EDI the last.
  if (n >= 1) primArgs.push_back(currentStack->savedEsi);
  if (n >= 2) primArgs.push_back(currentStack->savedEdi);
  return smallIntegerOop(9);
}

TEST_F(GlueTest, CEntersAMethodAndGetsItsResult) {
  HandMethodSpec spec;
  HandMethod m = buildHandMethod(spec, [](Emitter &e, const HandMethod &hm) { returnConstant(e, hm, smi(42)); });
  EXPECT_EQ(run(m, nilOop()), smi(42));
  // Frameless: the receiver's second slot.
  HandMethodSpec frameless;
  // Without a frame the body finds the receiver in EBX and ends with a plain return instead of
  // emitHandReturn.
  frameless.frameSize = 0;
  HandMethod f = buildHandMethod(frameless, [](Emitter &e, const HandMethod &) {
    // The object's first word points to its slots, and slot 1 lies 4 bytes into them.
    movRM(e, rEDX, rEBX, 0);
    movRM(e, rEBX, rEDX, 4);
    ret(e);
  });
  ObjectHeader *pair = allocInOldSpace(sysOop(arrayClassX), 0, 8, flagsPointers, nilOop(), 0);
  slotsOf(pair)[1] = smi(-5);
  EXPECT_EQ(run(f, oopOf(pair)), smi(-5));
}

TEST_F(GlueTest, FixedAndVariableArgumentPrimitivesSeeTheirArgumentsInOrder) {
  struct Case {
    uint32_t n;
    PrimKind kind;
    void *function;
    Oop result;
  } cases[] = {{1, pkCFixed, (void *)prim1, smi(7)},
               {6, pkCFixed, (void *)prim6, smi(8)},
               {1, pkCVarArg, (void *)primVar, smi(9)},
               {2, pkCVarArg, (void *)primVar, smi(9)},
               {5, pkCVarArg, (void *)primVar, smi(9)}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << " arguments, kind " << (int)c.kind);
    HandMethod m = buildHandMethod(primitiveMethod(c.n, c.kind, c.function),
                                   [](Emitter &e, const HandMethod &hm) { returnConstant(e, hm, smi(-1)); });
    std::vector<Oop> args = argList(c.n);
    // No alignment can be 99, since the value is masked to 0..15; a 0 left by an earlier case
    // therefore cannot pass for a new measurement.
    primFrameAlignment = 99;
    EXPECT_EQ(run(m, smi(1000), args), c.result);
    std::vector<Oop> expected{smi(1000)};
    expected.insert(expected.end(), args.begin(), args.end());
    EXPECT_EQ(primArgs, expected);
    EXPECT_EQ(currentStack->receiver, 0u);
    // primVar does not record the alignment, so only the fixed-count cases can check it.
    if (c.kind == pkCFixed) {
      EXPECT_EQ(primFrameAlignment, 0u) << "C called with a misaligned stack";
    }
  }
}

// Reads none of its parameters, so one function can serve the cases of 0 to 6 arguments.
Oop failingPrim(Oop, Oop, Oop, Oop, Oop, Oop, Oop) { return failPrimitive(smallIntegerOop(-23)); }
Oop failingVarPrim(Oop, uint32_t n, Oop *) { return failPrimitive(smallIntegerOop(-23)); }

TEST_F(GlueTest, AFailingPrimitiveEntersTheFallbackWithTheErrorAndTheRegistersAsAtTheCall) {
  // failPrimitive takes the count the glue recorded for the call: each case
  // follows one of another count, whose count is still in the page, and the
  // stack must be as at the call (run checks its balance).
  struct Case {
    uint32_t n;
    PrimKind kind;
    void *function;
  } cases[] = {{0, pkCVarArg, (void *)failingVarPrim}, {1, pkCVarArg, (void *)failingVarPrim},
               {2, pkCVarArg, (void *)failingVarPrim}, {3, pkCFixed, (void *)failingPrim},
               {6, pkCFixed, (void *)failingPrim},     {0, pkCFixed, (void *)failingPrim},
               {4, pkCVarArg, (void *)failingVarPrim}, {1, pkCFixed, (void *)failingPrim},
               {5, pkCFixed, (void *)failingPrim},     {2, pkCFixed, (void *)failingPrim}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << " arguments, kind " << (int)c.kind);
    // The two temporaries lie beneath the failure code, so the body reads the code from the top of
    // the stack only if the frame was completed in that order.
    HandMethod m = buildHandMethod(primitiveMethod(c.n, c.kind, c.function, 2), recordAndAnswerFailureCode);
    std::vector<Oop> args = argList(c.n);
    // Cleared for each case, so that registers recorded by the previous one cannot satisfy the
    // checks.
    seen = {};
    EXPECT_EQ(run(m, smi(1000), args), smi(-23));
    EXPECT_EQ(seen.ebx, smi(1000));
    EXPECT_EQ(seen.edx, smi(-23));
    if (c.n >= 1) {
      // With six arguments ESI must hold args[4], which is 105, and EDI args[5], which is 106;
      // with one argument ESI holds args[0].
      EXPECT_EQ(seen.esi, args[c.n >= 2 ? c.n - 2 : 0]);
    }
    if (c.n >= 2) {
      EXPECT_EQ(seen.edi, args[c.n - 1]);
    }
    EXPECT_EQ(currentStack->receiver, 0u);
  }
}

Oop shortFailingPrim(Oop, Oop, Oop) { return failPrimitive(smallIntegerOop(-24)); }

TEST_F(GlueTest, AShortPrimitiveFailsThroughPrimFailShort) {
  HandMethod m = buildHandMethod(primitiveMethod(2, pkCFixed, (void *)shortFailingPrim, 1), recordAndAnswerFailureCode);
  EXPECT_EQ(run(m, smi(5), {smi(6), smi(7)}), smi(-24));
  EXPECT_EQ(seen.ebx, smi(5));
  EXPECT_EQ(seen.esi, smi(6));
  EXPECT_EQ(seen.edi, smi(7));
}

// Kept outside the primitive because the test looks at the same stack word again after the run.
uint32_t frameBeforeSecondCommit, spBeforeSecondCommit;
// The first commit turns the call into a real frame: from fp downwards come the context word, the
// n-method, the receiver at fp - 12, the argument at fp - 16 and the temporary at fp - 20. The
// second commit must replace the value in that frame and build nothing, so both saved pointers
// stay as they were.
Oop committingTwice(Oop receiver, Oop arg) {
  commitPrimitive(smallIntegerOop(1));
  EXPECT_EQ(currentStack->receiver, 0u);
  uint32_t fp = currentStack->savedFp;
  EXPECT_EQ(frameReceiver(fp), receiver);
  EXPECT_EQ(stackWord(fp - 16), arg);
  EXPECT_EQ(stackWord(fp - 20), nilOop()) << "the temporary";
  frameBeforeSecondCommit = fp;
  spBeforeSecondCommit = currentStack->savedSp;
  commitPrimitive(smallIntegerOop(2));
  EXPECT_EQ(currentStack->savedFp, frameBeforeSecondCommit);
  EXPECT_EQ(currentStack->savedSp, spBeforeSecondCommit);
  // The saved stack pointer addresses the resume address, and the committed value is the word
  // above it.
  return stackWord(currentStack->savedSp + 4);
}

TEST_F(GlueTest, CommittingTwiceKeepsTheLastValueAndReturnsThroughThePrimitiveReturnPoint) {
  HandMethod m = buildHandMethod(primitiveMethod(1, pkCFixed, (void *)committingTwice, 1),
                                 [](Emitter &e, const HandMethod &hm) { returnConstant(e, hm, smi(-1)); });
  EXPECT_EQ(run(m, smi(3), {smi(4)}), smi(2));
  // The page still holds the word the commit left, which is where the frame resumed: the method's
  // primitive return point.
  EXPECT_EQ(stackWord(spBeforeSecondCommit), m.primReturn);
}

// Raises the request inside the primitive, after the method's entry, so that the commit is what
// finds it pending.
Oop committingAndServing(Oop, Oop, Oop, Oop) {
  setRequest(reqUserPoll);
  return commitPrimitiveAndHandleRequests(smallIntegerOop(11));
}

TEST_F(GlueTest, CommitAndHandleRequestsServesThemAndAnswersTheValue) {
  HandMethod m = buildHandMethod(primitiveMethod(3, pkCFixed, (void *)committingAndServing),
                                 [](Emitter &e, const HandMethod &hm) { returnConstant(e, hm, smi(-1)); });
  EXPECT_EQ(run(m, smi(3), argList(3)), smi(11));
  EXPECT_EQ(serverCalls, 1);
}

// A real numeric primitive that makes a result while a request is pending
// commits and serves it before answering.
TEST_F(GlueTest, ALargeIntegerResultServesPendingRequests) {
  ObjectHeader *large = allocInOldSpace(sysOop(largePositiveIntegerClassX), 0, 6, fImmutable, 0, 0);
  ASSERT_NE(large, nullptr);
  bytesOf(large)[5] = 1;  // 2^40
  HandMethod m = buildHandMethod(primitiveMethod(1, pkCFixed, getPrimEntry(21)->function),
                                 [](Emitter &e, const HandMethod &hm) { returnConstant(e, hm, smi(-1)); });
  setRequest(reqUserPoll);
  Oop sum = run(m, oopOf(large), {smi(1)});
  ASSERT_TRUE(isHeapOop(sum));
  // 2^40 + 1 still takes six bytes: the lowest is 1 from the argument and the highest is 1 from
  // the receiver.
  EXPECT_EQ(byteSize(hdr(sum)), 6u);
  EXPECT_EQ(bytesOf(hdr(sum))[0], 1);
  EXPECT_EQ(bytesOf(hdr(sum))[5], 1);
  EXPECT_EQ(serverCalls, 1);
  EXPECT_EQ(anyReq, anyAck);
}

// By the time of the failure the commit has already built the frame, so the failure code has to
// replace the committed 1 there rather than start a second frame.
Oop failingAfterCommit(Oop, Oop) {
  commitPrimitive(smallIntegerOop(1));
  return failPrimitive(smallIntegerOop(-30));
}

TEST_F(GlueTest, AFailureAfterACommitRunsTheFallbackInTheBuiltFrame) {
  HandMethod m = buildHandMethod(primitiveMethod(1, pkCFixed, (void *)failingAfterCommit, 2),
                                 [](Emitter &e, const HandMethod &hm) {
                                   movRM(e, rEBX, rESP, 0);
                                   emitHandReturn(e, hm.args);
                                 });
  EXPECT_EQ(run(m, smi(3), {smi(4)}), smi(-30));
}

// The first call commits with a restart, and its own 0 never becomes the answer; the second call,
// counted by primCalls, answers 77.
Oop restarting(Oop receiver, Oop arg) {
  primArgs.push_back(receiver);
  primArgs.push_back(arg);
  if (++primCalls == 1) {
    commitPrimitiveWithRestart(smallIntegerOop(0));
    return smallIntegerOop(0);
  }
  EXPECT_EQ(currentStack->receiver, 0u) << "a careful call runs committed";
  return smallIntegerOop(77);
}

TEST_F(GlueTest, ACommitWithRestartRunsThePrimitiveAgainFromItsFrame) {
  HandMethod m = buildHandMethod(primitiveMethod(1, pkCFixed, (void *)restarting),
                                 [](Emitter &e, const HandMethod &hm) { returnConstant(e, hm, smi(-1)); });
  EXPECT_EQ(run(m, smi(3), {smi(4)}), smi(77));
  EXPECT_EQ(primCalls, 2);
  // The second pair shows that the restarted call got the same receiver and argument.
  EXPECT_EQ(primArgs, (std::vector<Oop>{smi(3), smi(4), smi(3), smi(4)}));
}

// Sender chain: the stub calls outer (bottom frame), outer calls inner,
// inner calls the method with the primitive, whose commit finds the page
// short: inner's frame moves to a fresh page first.
StackPage *pageAtCommit;
Oop committingNearTheLimit(Oop, Oop) {
  pageAtCommit = currentStack;
  // Leaves only 8 bytes above the limit, too few for the method's frame, so the commit has to make
  // room first.
  currentStack->limit = currentStack->savedSp - 8;
  commitPrimitive(smallIntegerOop(55));
  EXPECT_NE(currentStack, pageAtCommit) << "the sender's frame moved first";
  uint32_t fp = currentStack->savedFp;
  uint32_t inner = frameCallerFp(fp);
  EXPECT_TRUE(isBottomFrame(inner));
  EXPECT_EQ(pageOf(inner), currentStack);
  // Inner's caller stayed on the old page, so the return address is now the glue's root return,
  // which finds its way back there.
  EXPECT_EQ(stackWord(inner + 4), glueAddress(rootReturn));
  return smallIntegerOop(55);
}

// A method without arguments that calls the target and returns. The callee's answer is already in
// EBX, so it passes through unchanged. The target's address goes into the code, so chains are
// built from the innermost method outwards.
HandMethod caller(uint32_t target) {
  return buildHandMethod(HandMethodSpec{}, [target](Emitter &e, const HandMethod &) {
    callAbs(e, handEntry(target));
    emitHandReturn(e, 0);
  });
}

TEST_F(GlueTest, ACommitNearThePageLimitRelocatesTheSenderAndTheRootReturnResumesIt) {
  HandMethod prim = buildHandMethod(primitiveMethod(0, pkCFixed, (void *)committingNearTheLimit),
                                    [](Emitter &e, const HandMethod &hm) { returnConstant(e, hm, smi(-1)); });
  HandMethod inner = caller(prim.nm);
  HandMethod outer = caller(inner.nm);
  uint32_t limit = page->limit;
  EXPECT_EQ(run(outer, smi(1)), smi(55));
  // The primitive changed this page's limit to force the move; the page gets its own value back.
  pageAtCommit->limit = limit;
  EXPECT_EQ(currentStack, page) << "the root return resumed the outer frame's page";
  EXPECT_FALSE(pageHasFrames(page));
}

// The same commit when the sender is the bottom frame of its page: moving
// it to a fresh page would give it no more room than it has, and a bottom
// frame cannot be handed to the relocation, so the engine stops with its
// stack overflow report instead of building the frame past the limit.
Oop committingOnAFullPage(Oop, Oop) {
  currentStack->limit = currentStack->savedSp - 8;
  commitPrimitive(smallIntegerOop(55));
  return smallIntegerOop(55);
}

TEST_F(GlueTest, ACommitWhoseSenderIsTheBottomFrameOfAFullPageIsAStackOverflow) {
  HandMethod prim = buildHandMethod(primitiveMethod(0, pkCFixed, (void *)committingOnAFullPage),
                                    [](Emitter &e, const HandMethod &hm) { returnConstant(e, hm, smi(-1)); });
  HandMethod sender = caller(prim.nm);
  // The death test matches only standard error, so the child first makes standard output a copy of
  // it; the report is then seen whichever of the two it is written to.
  EXPECT_EXIT((dup2(2, 1), run(sender, smi(1))), testing::ExitedWithCode(9), "Fatal error: Stack overflow");
}

// A loop of five iterations over a counter in temporary 0, polling at its
// back-edge as translated loops do.
void loopBody(Emitter &e, const HandMethod &m) {
  // The counter lives in the frame, not in a register, so it survives the call into the run-time
  // routine.
  int32_t counter = m.tempOffset(0);
  movMI(e, rEBP, counter, 5);
  // No stack pointer reaches this limit, so the first back-edge must trap.
  movRI(e, rEAX, 0xFFFFFFFFu);
  movAR(e, (uint32_t)(uintptr_t)&stackLimit, rEAX);
  Label head, done;
  bindLabel(e, head);
  movRM(e, rEAX, rEBP, counter);
  decR(e, rEAX);
  movMR(e, rEBP, counter, rEAX);
  cmpRI(e, rEAX, 0);
  jccLabel(e, ccE, done);
  // The counter runs 4, 3, 2, 1 at the back-edges. The first finds the raised limit and calls
  // rtEndLoop, which puts the page's limit back; the other three then jump straight to the head,
  // which is why the server runs once.
  cmpRA(e, rESP, (uint32_t)(uintptr_t)&stackLimit);
  jccLabel(e, ccAE, head);
  callAbs(e, glueAddress(rtEndLoop));
  jmpLabel(e, head);
  bindLabel(e, done);
  returnConstant(e, m, smallIntegerOop(99));
}

TEST_F(GlueTest, ALoopBackEdgeTrapsIntoEndLoopWhichServesRequestsOnce) {
  HandMethodSpec spec;
  spec.temps = 1;
  HandMethod m = buildHandMethod(spec, loopBody);
  // The request is pending but the prologue's check passes; the body sets
  // stackLimit to -1 as a signal handler's raise would.
  setRequest(reqUserPoll);
  stackLimit = 0;
  EXPECT_EQ(run(m, smi(0)), smi(99));
  EXPECT_EQ(serverCalls, 1);
  EXPECT_EQ(stackLimit, page->limit);
}

TEST_F(GlueTest, APrologueStackCheckTrapsIntoAbortSendAndTheMethodGoesOn) {
  HandMethodSpec spec;
  spec.args = 1;
  spec.temps = 2;
  HandMethod m = buildHandMethod(spec, [](Emitter &e, const HandMethod &hm) {
    // Reads the second temporary, which is nil only if the trap path completed the frame before
    // going on.
    movRM(e, rEAX, rEBP, hm.tempOffset(1));
    movAR(e, (uint32_t)(uintptr_t)&seen.top, rEAX);
    // The argument's place in the frame; answering it shows that it survived the trap.
    movRM(e, rEBX, rEBP, -16);
    emitHandReturn(e, hm.args);
  });
  setRequest(reqUserPoll);
  EXPECT_EQ(run(m, smi(0), {smi(12)}), smi(12));
  EXPECT_EQ(serverCalls, 1);
  EXPECT_EQ(seen.top, nilOop()) << "the temporaries were pushed by the abort path";
}

// Raises the request just before failing, so the fallback's own stack check traps while the error
// value 0 is on its way to the frame.
Oop failingWithZeroAfterRaising(Oop) {
  setRequest(reqUserPoll);
  return failPrimitive(0);
}

TEST_F(GlueTest, AFallbackWhoseStackCheckTrapsGetsNilForAZeroError) {
  HandMethod m = buildHandMethod(primitiveMethod(0, pkCFixed, (void *)failingWithZeroAfterRaising, 1),
                                 [](Emitter &e, const HandMethod &hm) {
                                   movRM(e, rEBX, rESP, 0);
                                   emitHandReturn(e, hm.args);
                                 });
  EXPECT_EQ(run(m, smi(0)), nilOop());
  EXPECT_EQ(serverCalls, 1);
}

// Moves the C stack pointer by 4 bytes, which breaks the 16-byte alignment that calls into C need.
Oop misaligningCStack(Oop receiver) {
  CStack -= 4;
  return receiver;
}

TEST_F(GlueTest, AMisalignedCallIntoCStopsTheEngine) {
  HandMethod m = buildHandMethod(primitiveMethod(0, pkCFixed, (void *)misaligningCStack),
                                 [](Emitter &e, const HandMethod &hm) { returnConstant(e, hm, smi(-1)); });
  // Runs in a child process, so the changed CStack and the exit do not reach the other tests.
  EXPECT_EXIT(run(m, smi(0)), testing::ExitedWithCode(9), "");
}

// Volatile because a signal handler writes them while the test is running.
volatile uint32_t handlerLocal;
volatile int handlerOnAltStack;
// Notes where it runs in two ways: by the address of a local variable, and by asking the system
// whether the alternate stack is in use.
PD_SIGNAL_HANDLER void recordSignalStack(int, siginfo_t *, void *) {
  volatile int local = 0;
  handlerLocal = (uint32_t)(uintptr_t)&local;
  stack_t current;
  sigaltstack(nullptr, &current);
  handlerOnAltStack = (current.ss_flags & SS_ONSTACK) != 0;
}

TEST_F(GlueTest, SignalsArrivingInTranslatedCodeRunOnTheAlternateStack) {
  pdInstallSignalStack();
  pdSetSignalHandler(SIGUSR1, recordSignalStack);
  HandMethod m = buildHandMethod(HandMethodSpec{}, [](Emitter &e, const HandMethod &hm) {
    movRI(e, rEAX, 37);  // kill(getpid(), SIGUSR1)
    movRI(e, rEBX, (uint32_t)getpid());
    movRI(e, rECX, SIGUSR1);
    // An unblocked signal a process sends itself is delivered before kill returns, so the handler
    // starts while the stack pointer is still in the translated code's page.
    int80(e);
    returnConstant(e, hm, smallIntegerOop(1));
  });
  EXPECT_EQ(run(m, smi(0)), smi(1));
  signal(SIGUSR1, SIG_DFL);
  EXPECT_TRUE(handlerOnAltStack);
  EXPECT_FALSE(inStackZone(handlerLocal));
}

TEST_F(GlueTest, ARunTimeRoutineSendsAndTheSendReturnsToItsCaller) {
  // attemptToAssign:withIndex: of SmallInteger records its receiver and arguments.
  TestMethods methods;
  TestMethod target;
  target.args = 2;
  target.body = [](Emitter &e, const HandMethod &hm) {
    movAR(e, (uint32_t)(uintptr_t)&seen.ebx, rEBX);
    movAR(e, (uint32_t)(uintptr_t)&seen.esi, rESI);
    movAR(e, (uint32_t)(uintptr_t)&seen.edi, rEDI);
    returnConstant(e, hm, smi(31));
  };
  // Defined in SmallInteger because the receiver of the send, 20, is one.
  methods.define(sysOop(smallIntegerClassX), sysOop(attemptToAssignSelectorX), methods.method(target));
  HandMethod m = buildHandMethod(HandMethodSpec{}, [](Emitter &e, const HandMethod &hm) {
    // The routine takes the receiver of the send in ESI, the value to assign in EBX and an index
    // counted from 0 in ECX; the send moves them to EBX, ESI and EDI, with 4 becoming the
    // SmallInteger 5.
    movRI(e, rESI, smi(20));
    movRI(e, rEBX, smi(21));
    movRI(e, rECX, 4);
    callAbs(e, glueAddress(rtAttemptToAssign));
    emitHandReturn(e, hm.args);
  });
  EXPECT_EQ(run(m, smi(0)), smi(31));
  EXPECT_EQ(seen.ebx, smi(20));
  EXPECT_EQ(seen.esi, smi(21));
  EXPECT_EQ(seen.edi, smi(5)) << "the index counts from 1";
}

}  // namespace

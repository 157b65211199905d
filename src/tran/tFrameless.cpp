// Answers before the frame: two method shapes whose common case needs no
// frame, answered at the no-check entry before the frame build. Anything
// else goes on into the frame build and the method's ordinary code, with
// EBX, ESI and EDI as they came (the paths use EAX, ECX and EDX only), so
// every send, context and debugger sees what the ordinary code gives it.
//
// Sums (`^left + right`, mhSumShape: + or - of instance variables,
// arguments and SmallInteger constants):
//
//           mov eax, [ebx] ; mov ecx, [eax+4j] ; mov eax, [eax+4i]
//           test al, 2 ; je build ; test cl, 2 ; je build
//           sub eax, 3 ; add eax, ecx ; jo build      (a - b: sub ; jo ; add 3)
//           mov ebx, eax ; ret
//   build:  the frame and the ordinary code
//
// An operand that is no SmallInteger, and an overflow, build the frame: the
// ordinary code does the same test and sends `+` (a LargeInteger, a Double,
// an object of the image's own), with the frame's pc and stack.
//
// Leaf returns (`left == nil ifTrue: [^1]` as the first statement,
// mhLeafShape: an instance variable compared with nil, true, false or a
// SmallInteger by == or ~~, and self, a constant or an instance variable
// answered when the test goes one way):
//
//           mov edx, [ebx] ; cmp dword [edx+4i], K ; jne build
//           mov ebx, answer ; ret
//   build:  the frame ; jmp branch
//           the ordinary code from the first instruction
//
// The other way, the frame is built and the code jumps to the target of
// the method's conditional jump, with self's body in EDX as the ordinary
// code has it after its own test; the place after the jump, where a trapped
// stack check and a context at the method's start resume, runs the whole
// ordinary code, test included.
//
// == and ~~ never send, so the test is the ordinary code's own; a method
// compiled for a build that sends them (no inlined specials) is left alone.
//
// Neither path calls, stores or allocates, so there is no safe point in it
// and nothing a context could see; like the frameless getters they skip the
// stack check, which can wait: the path runs a bounded number of
// instructions and uses no stack, and a pending request is served at the
// caller's next check (its back-edges, its sends' frame builds).
#include "tran/methodHeader.h"
#include "tran/tInternal.h"

int enableFramelessSums = 1;
int enableLeafReturns = 1;
uint32_t framelessSums, leafReturns;

namespace {

Emitter &e = tCode;  // the code emitter: tp is its pointer

// The methods whose first instructions may run before the frame: no
// primitive, not a block, no context access, no handler or unwind marks
// (the frame is what such marks are found by).
bool answersBeforeFrame(void) {
  return !tVInfo.block && tVInfo.primitive < 0 && !tVInfo.contextAccess && !tVInfo.handler && !tVInfo.unwind;
}

void returnFrameless(void) {
  uint32_t n = tVInfo.numArgs;
  if (n <= 2) ret(e);
  else retN(e, (uint16_t)(4 * n - 4));
}

// The tag test of a register holding an operand: je to build when it is no
// SmallInteger.
void tagTest(Reg r, Label &build) {
  if (r == rEAX) testALI8(e, 2);
  else if (r <= rEBX) testRI8(e, r, 2);
  else testRI(e, r, 2);
  jccLabel(e, ccE, build, true);
}

}  // namespace

void tFramelessSum(void) {
  if (!enableFramelessSums || !answersBeforeFrame() || tVInfo.numTemps || tVInfo.numArgs > 2 || tsMaxIndex < 1)
    return;
  SumShape s = mhSumShape(tVInfo.firstByte, (size_t)(tVInfo.end - tVInfo.firstByte), tVInfo.numArgs);
  if (!s.valid) return;
  const SumTerm *terms[2] = {&s.left, &s.right};
  for (const SumTerm *t : terms)
    if (t->kind == SumOperand::InstVar && t->index >= tVInfo.instVarLimit) return;
  tNeedRoom(60);
  Label build;
  // The operands in registers: arguments where they came, instance
  // variables in EAX (the left one) and ECX (the right one), a constant
  // (the shape has at most one) as an immediate. The answer is made in res.
  Reg regs[2] = {rEAX, rECX};
  bool body = false;
  for (int k : {1, 0}) {
    const SumTerm &t = *terms[k];
    if (t.kind == SumOperand::Argument) {
      regs[k] = t.index == 0 ? rESI : rEDI;
    } else if (t.kind == SumOperand::InstVar) {
      if (!body) movRM(e, rEAX, rEBX, 0);
      body = true;
      movRM(e, regs[k], rEAX, (int32_t)(4 * t.index));
    }
  }
  for (int k : {0, 1})
    if (terms[k]->kind != SumOperand::Constant) tagTest(regs[k], build);
  // Tagged operands (4v + 3): a + b is a + (b - 3), a - b is a - b + 3; the
  // overflow of the 32-bit operation is the SmallInteger's. A register
  // argument is copied first: the build needs it as it came.
  Reg res = rEAX;
  auto scratch = [&](Reg r) {
    if (r == rEAX || r == rECX) res = r;
    else movRR(e, rEAX, r);
  };
  if (s.right.kind == SumOperand::Constant || (s.left.kind == SumOperand::Constant && s.add)) {
    bool rightConstant = s.right.kind == SumOperand::Constant;
    scratch(regs[rightConstant ? 0 : 1]);
    int32_t c = 4 * (rightConstant ? s.right.value : s.left.value);
    if (s.add) addRI(e, res, c);
    else subRI(e, res, c);
    jccLabel(e, ccO, build, true);
  } else if (s.add) {
    // regs[1] is ECX or an argument, never EAX.
    if (regs[0] == rEAX) subRI(e, rEAX, 3);
    else leaRM(e, rEAX, regs[0], -3);
    addRR(e, rEAX, regs[1]);
    jccLabel(e, ccO, build, true);
  } else {
    if (s.left.kind == SumOperand::Constant) movRI(e, rEAX, smallIntegerOop(s.left.value));
    else if (regs[0] != rEAX) movRR(e, rEAX, regs[0]);
    subRR(e, rEAX, regs[1]);
    jccLabel(e, ccO, build, true);
    addRI(e, rEAX, 3);
  }
  movRR(e, rEBX, res);
  returnFrameless();
  bindLabel(e, build);
  framelessSums++;
}

const uint8_t *tLeafReturn(void) {
  if (!enableLeafReturns || !answersBeforeFrame() || tsMaxIndex < mhSpecialIdentical) return nullptr;
  LeafShape s = mhLeafShape(tVInfo.firstByte, (size_t)(tVInfo.end - tVInfo.firstByte));
  if (!s.valid || s.slot >= tVInfo.instVarLimit) return nullptr;
  if (s.answer == LeafAnswer::InstVar && s.answerSlot >= tVInfo.instVarLimit) return nullptr;
  tNeedRoom(40);
  Label build;
  // The body in EDX, where the frame's code expects it at the branch.
  movRM(e, rEDX, rEBX, 0);
  cmpMemI32(e, mem(rEDX, (int32_t)(4 * s.slot)), pushedConstant(s.constant, s.smallInt));
  jccLabel(e, s.whenIdentical ? ccNE : ccE, build, true);
  switch (s.answer) {
    case LeafAnswer::Self: break;
    case LeafAnswer::Constant: movRI(e, rEBX, pushedConstant(s.answerConstant, s.answerSmallInt)); break;
    case LeafAnswer::InstVar: movRM(e, rEBX, rEDX, (int32_t)(4 * s.answerSlot)); break;
  }
  returnFrameless();
  bindLabel(e, build);
  leafReturns++;
  return tVInfo.firstByte + s.branch;
}

void tLeafBranch(const uint8_t *branch, uint8_t *fixup, int depth) {
  // On this path EDX holds self's body (edxState 1) and ECX nothing known.
  int16_t edx = edxState, ecx = ecxState;
  edxState = 1;
  ecxState = stUnknown;
  addAction(akJump, branch, depth, fixup);
  edxState = edx;
  ecxState = ecx;
}

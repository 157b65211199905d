// Answers before the frame: method shapes whose common case needs no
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
// Sum stores (`clock := clock + units`, mhSumStoreShape: an instance
// variable plus or minus an argument, an instance variable or a constant,
// stored back into it, answering self):
//
//           mov eax, [ebx] ; mov ecx, [eax+4i] ; test cl, 2 ; je build
//           test esi, 2 ; je build ; sub ecx, 3 ; add ecx, esi ; jo build
//           test byte [ebx+11], immutable ; jne build
//           mov [eax+4i], ecx ; ret
//
// The value is a SmallInteger, which needs no store check; everything that
// can fail is tested before the store, so the frame's way starts with
// nothing done.
//
// Choices (`^self < x ifTrue: [self] ifFalse: [x]`, mhChoiceShape: min:,
// max:): both tags at once, the compare, and the answer:
//
//           mov eax, ebx ; and eax, esi ; test al, 2 ; je build
//           cmp ebx, esi ; jl t ; mov ebx, esi ; ret
//       t:  ret
//
// == and ~~ never send, so the test is the ordinary code's own; a method
// compiled for a build that sends them (no inlined specials) is left alone.
//
// No path calls or allocates, and the sum store stores only at its end,
// once nothing can fail, so there is no safe point in it
// and nothing a context could see; like the frameless getters they skip the
// stack check, which can wait: the path runs a bounded number of
// instructions and uses no stack, and a pending request is served at the
// caller's next check (its back-edges, its sends' frame builds).
#include "tran/methodHeader.h"
#include "tran/tInternal.h"

int enableFramelessSums = 1;
int enableLeafReturns = 1;
int enableFramelessSumStores = 1;
int enableFramelessChoices = 1;
uint32_t framelessSums, leafReturns, framelessSumStores, framelessChoices;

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

void tFramelessSumStore(void) {
  if (!enableFramelessSumStores || !answersBeforeFrame() || tVInfo.numTemps || tVInfo.numArgs > 2 || tsMaxIndex < 1)
    return;
  SumStoreShape s = mhSumStoreShape(tVInfo.firstByte, (size_t)(tVInfo.end - tVInfo.firstByte), tVInfo.numArgs);
  if (!s.valid || s.slot >= tVInfo.instVarLimit || storesClassLayout(s.slot)) return;
  if (s.operand.kind == SumOperand::InstVar && s.operand.index >= tVInfo.instVarLimit) return;
  // Only heap receivers have the slot (as the lean entries decide).
  if (tVInfo.receiverTag || mayReceiveImmediates(tVInfo.owner)) return;
  tNeedRoom(60);
  Label build;
  movRM(e, rEAX, rEBX, 0);
  movRM(e, rECX, rEAX, (int32_t)(4 * s.slot));
  tagTest(rECX, build);
  Reg operand = rEDX;
  switch (s.operand.kind) {
    case SumOperand::Argument: operand = s.operand.index == 0 ? rESI : rEDI; break;
    case SumOperand::InstVar: movRM(e, rEDX, rEAX, (int32_t)(4 * s.operand.index)); break;
    case SumOperand::Constant: break;
  }
  if (s.operand.kind != SumOperand::Constant) tagTest(operand, build);
  // The result in ECX: a + b is a + (b - 3), a - b is a - b + 3.
  if (s.operand.kind == SumOperand::Constant) {
    if (s.add) addRI(e, rECX, 4 * s.operand.value);
    else subRI(e, rECX, 4 * s.operand.value);
    jccLabel(e, ccO, build, true);
  } else if (s.add) {
    subRI(e, rECX, 3);
    addRR(e, rECX, operand);
    jccLabel(e, ccO, build, true);
  } else {
    subRR(e, rECX, operand);
    jccLabel(e, ccO, build, true);
    addRI(e, rECX, 3);
  }
  // A SmallInteger needs no store check; an immutable receiver takes the
  // frame, whose store fails as it always does.
  testMemI8(e, mem(rEBX, 11), (uint8_t)(fImmutable >> 24));
  jccLabel(e, ccNE, build, true);
  movMR(e, rEAX, (int32_t)(4 * s.slot), rECX);
  returnFrameless();
  bindLabel(e, build);
  framelessSumStores++;
}

void tFramelessChoice(void) {
  if (!enableFramelessChoices || !answersBeforeFrame() || tVInfo.numTemps) return;
  ChoiceShape s = mhChoiceShape(tVInfo.firstByte, (size_t)(tVInfo.end - tVInfo.firstByte), tVInfo.numArgs);
  // Only where the comparison is inlined, so that the test is the ordinary
  // code's own.
  if (!s.valid || tsMaxIndex < s.special) return;
  tNeedRoom(40);
  Label build, isTrue;
  // Both SmallIntegers (the tag bits of the two and-ed), else the frame.
  movRR(e, rEAX, rEBX);
  andRR(e, rEAX, rESI);
  testALI8(e, 2);
  jccLabel(e, ccE, build, true);
  static constexpr Cond whenTrue[] = {ccL, ccG, ccLE, ccGE};
  auto reg = [](ChoiceOperand o) { return o == ChoiceOperand::Self ? rEBX : rESI; };
  cmpRR(e, reg(s.left), reg(s.right));
  jccLabel(e, whenTrue[s.special - 2], isTrue, true);
  if (s.ifFalse == ChoiceOperand::Argument) movRR(e, rEBX, rESI);
  returnFrameless();
  bindLabel(e, isTrue);
  if (s.ifTrue == ChoiceOperand::Argument) movRR(e, rEBX, rESI);
  returnFrameless();
  bindLabel(e, build);
  framelessChoices++;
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

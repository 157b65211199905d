// Jumps, loops and pending actions.
//
// The translator emits code in one forward pass. A forward jump is emitted
// with an empty displacement and a pending action for its target; when the
// loop reaches the target it brings the simulated stack into the form the
// jump assumed and patches the displacement. Actions are kept sorted by pc.
// Backward jumps may only close the innermost open loop head, and every
// back-edge polls the stack limit (engine requests set it to -1).
#include <vector>

#include "mman/mmRegistry.h"
#include "stack/glue.h"
#include "stack/vmRequests.h"
#include "tran/bytecodes.h"
#include "tran/tInternal.h"

Action *actNext;
uint32_t notBooleanRoutine;
uint32_t bxpStandardSize, bxpStandardOffset;
int effectiveMaxVBytesJumpShort = 7;
bool tJumpPastEnd;
uint32_t loopHeadSkips;

namespace {

Emitter &e = tCode;  // the code emitter: tp is its pointer

Action *actFree;
Action sentinel;

struct LoopRecord {
  const uint8_t *pc;
  uint32_t native;
  // Where a path may enter the head that holds the value of the temporary
  // skipTemp in EBX, proven a SmallInteger: past the head's load and tag
  // test of that temporary (null: nowhere).
  uint8_t *skipTo = nullptr;
  Desc skipTemp{-1, 0};
};
std::vector<LoopRecord> loops;

bool isFalseJump(uint8_t op) {
  return bcGroupOf(op) == BcGroup::JumpFalseShort || bcGroupOf(op) == BcGroup::JumpFalse;
}
bool isTrueJump(uint8_t op) { return bcGroupOf(op) == BcGroup::JumpTrue; }
bool isCondJump(uint8_t op) { return isFalseJump(op) || isTrueJump(op); }

// The destination of a conditional jump at pc (no prefix before it).
const uint8_t *condJumpTarget(const uint8_t *pc) {
  uint8_t op = *pc;
  if (bcGroupOf(op) == BcGroup::JumpFalseShort) return pc + 1 + bcImplicit(op);
  return pc + 2 + bcJumpDisplacement(op, pc[1], 0);
}
int condJumpSize(const uint8_t *pc) { return bcFormSize(bcInfo(*pc).form); }

bool shortDistance(const uint8_t *from, const uint8_t *to) { return to - from <= effectiveMaxVBytesJumpShort; }

// An unconditional jump; the optimisation record travels with it when the
// jump is emitted right where the record holds.
void jmpTo(int depth, const uint8_t *jumpPc, const uint8_t *target) {
  const OptRecord carried = optAtJump(tp);
  bool isShort = shortDistance(jumpPc, target);
  jmpOpen(e, isShort);
  addAction(isShort ? akJumpShort : akJump, target, depth, tp, &carried);
}

}  // namespace

void actionInit(void) { actFree = nullptr; }

void actionReset(const uint8_t *end) {
  while (actNext && actNext != &sentinel) {
    Action *a = actNext;
    actNext = a->next;
    freeAction(a);
  }
  loops.clear();
  tJumpPastEnd = false;
  sentinel = Action{nullptr, end, akEnd, 0, stUnknown, stUnknown, nullptr, OptRecord{}};
  actNext = &sentinel;
}

void addAction(ActionKind kind, const uint8_t *target, int depth, uint8_t *fixup, const OptRecord *opt) {
  // The end action is the only one at the end; a jump there or beyond would
  // never be patched.
  if (kind != akEnd && target >= tVInfo.end) tJumpPastEnd = true;
  Action *a = actFree;
  if (a) actFree = a->next;
  else a = new Action;
  *a = Action{nullptr, target, kind, depth, edxState, ecxState, fixup, opt && opt->valid ? *opt : OptRecord{}};
  if (!actNext || target < actNext->pc) {
    a->next = actNext;
    actNext = a;
    return;
  }
  Action *prev = actNext;
  while (prev->next && prev->next->pc < target) prev = prev->next;
  a->next = prev->next;
  prev->next = a;
}

Action *popAction(void) {
  Action *a = actNext;
  actNext = a->next;
  return a;
}

void freeAction(Action *a) {
  if (a == &sentinel) return;
  a->next = actFree;
  actFree = a;
}

int lookBranch(const uint8_t *pc, const uint8_t **target) {
  if (pc >= tVInfo.end || !isCondJump(*pc) || (actNext && actNext->pc == pc)) return 0;
  // A two-byte jump cut by the end is left to the main loop to refuse.
  if (pc + condJumpSize(pc) > tVInfo.end) return 0;
  *target = condJumpTarget(pc);
  return 1;
}

void tJmp(const uint8_t *jumpPc, const uint8_t *target, int &top) {
  // An empty simulated stack has no top to look at (type -1 matches no kind).
  const Desc d = top > stackEmpty ? stackSim[top] : Desc{-1, 0};
  const uint8_t *branch;
  if (d.type == dConst && (d.value == tTrue || d.value == tFalse) && top > stackEmpty && lookBranch(target, &branch)) {
    bool jumps = (d.value == tTrue) == isTrueJump(*target);
    const uint8_t *newTarget = jumps ? branch : target + condJumpSize(target);
    tStackFlush(top - 1, flushAll);
    jmpTo(top - 1, jumpPc, newTarget);
    return;
  }
  if (d.type == dReg && top > stackEmpty) {
    tStackFlush(top - 1, flushAll);
    const OptRecord carried = optAtJump(tp);
    jmpOpen(e, false);
    addAction(akJumpWithValue, target, top, tp, &carried);
    return;
  }
  tStackFlush(top, flushAll);
  const OptRecord carried = optAtJump(tp);
  jmpOpen(e, false);
  addAction(akJump, target, top, tp, &carried);
}

bool tBxp(const uint8_t *jumpPc, const uint8_t *target, bool ifTrue, int &top) {
  tStackFlush(top - 1, flushAll);
  const uint8_t *t = target;
  const uint8_t *branch;
  if (t < tVInfo.end && (*t == bcPushTrue || *t == bcPushFalse) && lookBranch(t + 1, &branch)) {
    bool jumps = (*t == bcPushTrue) == isTrueJump(t[1]);
    t = jumps ? branch : t + 1 + condJumpSize(t + 1);
  } else if (t < tVInfo.end && bcGroupOf(*t) == BcGroup::JumpShort) {
    t = t + 1 + bcImplicit(*t);
  } else if (t + 1 < tVInfo.end && bcGroupOf(*t) == BcGroup::Jump) {
    t = t + 2 + bcJumpDisplacement(*t, t[1], 0);
  }
  const Desc d = stackSim[top];
  int depth = top - 1;
  bool unconditional = false;
  // A conditional jump never carries the record: its path would skip the
  // test. Emitting no code keeps the record where it holds.
  const uint8_t *start = tp;
  if (d.type == dFlags) {
    // The flags' jcc opcode; its low bit negates the condition.
    Cond cc = (Cond)((ifTrue ? d.value : d.value ^ 1) & 0x0F);
    bool isShort = shortDistance(jumpPc, t);
    jccOpen(e, cc, isShort);
    addAction(isShort ? akCondJumpShort : akCondJump, t, depth, tp);
  } else if (d.type == dConst && (d.value == tTrue || d.value == tFalse)) {
    if ((d.value == tTrue) == ifTrue) {
      jmpTo(depth, jumpPc, t);
      unconditional = true;
    }
  } else {
    uint8_t *before = tp;
    tStackLoad(d, rEBX);
    uint32_t testStart = tp == before ? genMapTest(jumpPc) : 0;
    if (!testStart) {
      testStart = here();
      genMapOnly(jumpPc, testStart);
    }
    cmpRI32(e, rEBX, ifTrue ? tTrue : tFalse);
    bool isShort = shortDistance(jumpPc, t);
    jccOpen(e, ccE, isShort);
    addAction(isShort ? akCondJumpShort : akCondJump, t, depth, tp);
    cmpRI32(e, rEBX, ifTrue ? tFalse : tTrue);
    Label overCall;
    jccLabel(e, ccE, overCall, true);
    if (here() - testStart == bxpStandardSize) {
      emitCallOut(notBooleanRoutine);
    } else {
      uint8_t *start = tp;
      genMapMark();
      uint32_t guess = here() + 7 - testStart;
      for (;;) {
        tp = start;
        genMapBackToMark();
        emitLoadCount(rECX, guess);
        emitCallOut(glueAddress(rtNotBoolean));
        uint32_t actual = here() - testStart;
        if (actual == guess) break;
        guess = actual;
      }
    }
    bindLabel(e, overCall);
    edxState = ecxState = stUnknown;
  }
  if (tp != start) optReset();
  top = depth;
  return unconditional;
}

namespace {

// The back-edge: the poll of the stack limit (an engine request sets it to
// -1) to the head, else the request served and the head; answers the
// address of the call that serves it.
uint32_t emitBackEdge(const uint8_t *jumpPc, uint32_t head) {
  uint32_t serve;
  {
    TEmit t;
    Label toHead;
    toHead.at = (uint8_t *)(uintptr_t)head;
    cmpRA(t.e, rESP, (uint32_t)(uintptr_t)&stackLimit);
    jccLabel(t.e, ccAE, toHead);
    serve = emitAddress(t.e);
  }
  emitCallOut(glueAddress(rtEndLoop));
  genMapOnly(jumpPc, here());
  emitJmpRel32(head);
  return serve;
}

}  // namespace

bool tJmpBack(const uint8_t *jumpPc, const uint8_t *target, int &top) {
  if (loops.empty() || loops.back().pc != target) return false;
  uint32_t head = loops.back().native;
  loops.pop_back();
  optReset();
  tStackFlush(top, flushAll);
  emitBackEdge(jumpPc, head);
  return true;
}

void tLoopHead(const uint8_t *pc, int &top) {
  tStackFlush(top, flushAll);
  edxState = ecxState = stUnknown;
  loops.push_back(LoopRecord{pc, here()});
}

int enableLoopHeadSkip = 1;

bool tAtLoopHead(const uint8_t *at) {
  return enableLoopHeadSkip && !loops.empty() && loops.back().native == (uint32_t)(uintptr_t)at;
}

void tLoopHeadTested(const Desc &temp, const uint8_t *loadStart) {
  if (!tAtLoopHead(loadStart)) return;
  if (!isMemDesc(temp) || descBase(temp) != 5) return;
  loops.back().skipTo = tp;
  loops.back().skipTemp = temp;
}

bool tStoreAndJumpBack(const Desc &dest, const uint8_t *jumpPc, const uint8_t *target, int top) {
  if (!enableLoopHeadSkip || loops.empty() || loops.back().pc != target || !loops.back().skipTo) return false;
  const LoopRecord loop = loops.back();
  if (loop.skipTemp.type != dest.type || loop.skipTemp.value != dest.value || top - 1 != stackEmpty) return false;
  // The value is EBX, proven a SmallInteger on the record's path only.
  if (!optApplies(dreg(rEBX)) || !optRecord.fixup || !isRegDesc(stackSim[top], rEBX)) return false;
  const OptRecord fast = optRecord;
  optReset();
  loops.pop_back();
  tStackStore(dreg(rEBX), rEBP, descDisp(dest));
  uint32_t serve = emitBackEdge(jumpPc, loop.native);
  uint8_t *fastStart = tp;
  {
    TEmit t;
    Label skip, toServe;
    skip.at = loop.skipTo;
    toServe.at = (uint8_t *)(uintptr_t)serve;
    movMR(t.e, rEBP, descDisp(dest), rEBX);
    cmpRA(t.e, rESP, (uint32_t)(uintptr_t)&stackLimit);
    jccLabel(t.e, ccAE, skip);
    jmpLabel(t.e, toServe);
  }
  // Re-point the record's jump to the copy; out of a short jump's reach the
  // copy goes and the path takes the back-edge above.
  int32_t d = (int32_t)(fastStart - fast.fixup);
  if (fast.wide) memcpy(fast.fixup - 4, &d, 4);
  else if (d < 128) fast.fixup[-1] = (uint8_t)d;
  else tp = fastStart;
  if (tp != fastStart) loopHeadSkips++;
  return true;
}

namespace {

uint32_t scratchTestStart;

// The test's form as tBxp emits it (sizes only: the values do not matter).
void emitStandardTest(void) {
  for (int i = 0; i < 2; i++) {
    cmpRI32(e, rEBX, 0);
    jccOpen(e, ccE, true);
  }
}

void emitNotBooleanRoutine(int k) {
  static GlueEntry const glue[3] = {rtNotBoolean, rtNotBooleanFalse, rtNotBooleanTrue};
  emitLoadCount(rECX, bxpStandardOffset);
  pushI(e, glueAddress(glue[k]));  // continues in the glue
  ret(e);
}

}  // namespace

void initBxpNotBoolean(void) {
  uint8_t scratch[50];
  Emitter saved = tCode;
  tCode = makeEmitter(scratch, sizeof scratch);
  scratchTestStart = here();
  emitStandardTest();
  bxpStandardSize = here() - scratchTestStart;
  bxpStandardOffset = bxpStandardSize + 5;
  tCode = saved;
  for (int k = 0; k < 3; k++) {
    uint32_t r = tGenerate1(emitNotBooleanRoutine, k, "notBoolean");
    if (k == 0) notBooleanRoutine = r;
  }
}

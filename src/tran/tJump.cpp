// Jumps, loops and pending actions.
//
// The translator emits code in one forward pass. A forward jump is emitted
// with an empty displacement and a pending action for its target; when the
// loop reaches the target it brings the simulated stack into the form the
// jump assumed and patches the displacement. Actions are kept sorted by pc.
// Backward jumps may only close the innermost open loop head, and every
// back-edge polls the stack limit (engine requests set it to -1).
//
// Forward jumps land past the unconditional forward jumps at their targets,
// a jump to a return returns in place, and a comparison whose Boolean an
// unconditional jump takes to a conditional one (the end of an and:/or:)
// branches there on its flags. Forward jumps are no safe points, so no
// context can tell; the jumps and returns no path reaches any more are left
// out (tDeadJumpOrReturn).
//
// Subscripts hoisted out of loops: a loop whose body sends nothing on its
// fast paths (a scan of its bytecodes at the head says so) gives each
// `T at: i` and `T at: i put: c` of a temporary T that the body never
// assigns a slot of hoistSlots: the body's address and the indexable size of
// T's object, written by the site's full path once it has passed the class
// guard, the size, immutability and store-check tests. Later steps compare
// the index with the slot's size alone. Nothing that could change the
// object, its class, its space or the collector's state runs without a
// call, so the slots of every open loop are cleared after every call in it
// (its slow sends, the back-edge's request service, the store routines)
// and before its head (tHoistInvalidate): a cleared size fails every index
// and the site takes its full path again. The slots are global: code
// between a slot's write and its use runs no other method without a call.
#include <algorithm>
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
int enableHoistedSubscripts = 1;
int enableThroughJumps = 1;
int enableReturnAtJump = 1;
uint32_t throughJumpBranches, returnsAtJumps;
HoistSlot hoistSlots[hoistSlotCount];

namespace {

Emitter &e = tCode;  // the code emitter: tp is its pointer

Action *actFree;
Action sentinel;

struct LoopRecord {
  const uint8_t *pc = nullptr;
  uint32_t native = 0;
  // Where a path may enter the head that holds the value of the temporary
  // skipTemp in EBX, proven a SmallInteger: past the head's load and tag
  // test of that temporary (null: nowhere).
  uint8_t *skipTo = nullptr;
  Desc skipTemp{-1, 0};
  // The hoisted subscripts of its body (not of loops within): the pc after
  // each send, and its slot.
  std::vector<std::pair<const uint8_t *, int>> hoisted;
  // The stack depth at the head, which the back-edge must have too.
  int depth = 0;
};
std::vector<LoopRecord> loops;
int hoistNext;  // the next free slot of this translation
constexpr size_t hoistSlotsPerLoop = 2;
constexpr int hoistSlotsOpen = 4;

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

void clearSlots(const LoopRecord &loop) {
  if (loop.hoisted.empty()) return;
  // The send sites that answer in line reserved their room before their
  // send's clearing was known: room for the rest of such a site too.
  tNeedRoom(10 * (uint32_t)loop.hoisted.size() + 200);
  TEmit t;
  for (auto [at, slot] : loop.hoisted) movMemI(t.e, memAbs((uint32_t)(uintptr_t)&hoistSlots[slot].size), 0);
}

// The special selectors that a loop's fast paths may answer without a
// send: arithmetic, comparisons, identity, subscripts and size. The others
// (and every ordinary send) make the loop send each step, so that slots
// would be cleared as often as they are written.
bool answeredInLine(int special) {
  return (special >= 0 && special <= 8) || special == 10 || (special >= 13 && special <= 19) || special == 22;
}

// Whether a jump from outside the loop (head at head, back-edge ending at
// end) lands in its body: that path skips the head's clearing of the
// slots, which may then still speak for another loop's object (the slots
// are shared by every method). A damaged jump does that.
bool enteredPastHead(const uint8_t *head, const uint8_t *end) {
  BcWalk walk;
  BcUnit u;
  for (const uint8_t *p = tFirstInstruction(); p < tVInfo.end; p = u.next) {
    if (!bcStep(walk, p, tVInfo.end, u)) return true;
    const uint8_t *target = bcJumpTarget(u);
    if (target && (p < head || p >= end) && target > head && target < end) return true;
  }
  return false;
}

// Scans the body of the loop whose head is at pc (up to its back-edge):
// when it has nothing that sends on its fast paths, each subscript of a
// temporary that the body never assigns gets a slot (those of nested loops
// belong to them). Anything unexpected leaves the loop without slots, and
// so does a conditional jump on a value that no special send answered
// (its test would clear the slots at every step: see tBxp).
void scanLoop(const uint8_t *pc, LoopRecord &loop) {
  if (!enableHoistedSubscripts || tVInfo.contextAccess || tVInfo.large) return;
  struct Push {
    bool simple = false;  // one instruction that pushes one value
    int temp = -1;        // the temporary it pushes, or -1
  };
  Push last[3];
  std::vector<std::pair<const uint8_t *, int>> sites;  // the pc after the send, the receiver's temporary
  std::vector<int> stored;
  int special = -1, depth = 0;
  // The walk starts at the method's first instruction so that its prefixes
  // are those the emitter sees at the loop's head.
  BcWalk walk;
  BcUnit u;
  const uint8_t *p = tFirstInstruction();
  for (; p <= pc; p = u.next)
    if (!bcStep(walk, p, tVInfo.end, u)) return;
  if (u.pc != pc) return;
  for (; p < tVInfo.end; p = u.next) {
    if (!bcStep(walk, p, tVInfo.end, u)) return;
    if (u.prefix) continue;
    const uint8_t op = u.op, *next = u.next;
    const uint32_t b = u.b;
    Push pushed;
    int thisSpecial = -1;
    switch (u.group) {
      case BcGroup::PushTemp: pushed = {true, bcImplicit(op)}; break;
      case BcGroup::PushTempExt: pushed = {true, (int)b}; break;
      case BcGroup::PushInstVar: case BcGroup::PushInstVarExt: case BcGroup::PushLiteral:
      case BcGroup::PushLiteralExt: case BcGroup::PushSelf: case BcGroup::PushNil: case BcGroup::PushTrue:
      case BcGroup::PushFalse: case BcGroup::PushSmallConstant: case BcGroup::PushSmallInt:
      case BcGroup::PushSmallIntExt: case BcGroup::PushCharacter:
        pushed.simple = true;
        break;
      case BcGroup::PopIntoTemp: stored.push_back(bcImplicit(op)); break;
      case BcGroup::PopIntoTempExt: stored.push_back((int)b); break;
      case BcGroup::Nop: case BcGroup::Pop: case BcGroup::PopAlt: case BcGroup::Dup: case BcGroup::PopDup:
      case BcGroup::ReplaceWithSelf: case BcGroup::ReplaceWithTemp: case BcGroup::PopIntoInstVar:
      case BcGroup::PopIntoInstVarExt: case BcGroup::ReturnSelf: case BcGroup::ReturnNil: case BcGroup::ReturnTrue:
      case BcGroup::ReturnFalse: case BcGroup::ReturnTop: case BcGroup::JumpShort: case BcGroup::Jump:
        break;
      case BcGroup::LoopHead: depth++; break;
      case BcGroup::JumpBack:
        if (bcJumpTarget(u) == pc) {
          if (enteredPastHead(pc, next)) return;
          std::sort(stored.begin(), stored.end());
          for (auto [at, temp] : sites) {
            // A few per loop and in all open loops: every call in them
            // clears them all.
            if (std::binary_search(stored.begin(), stored.end(), temp) || hoistNext >= hoistSlotCount ||
                loop.hoisted.size() >= hoistSlotsPerLoop || tHoistOpenSlots() + (int)loop.hoisted.size() >= hoistSlotsOpen)
              continue;
            loop.hoisted.push_back({at, hoistNext++});
          }
          return;
        }
        depth--;
        break;
      case BcGroup::JumpFalseShort: case BcGroup::JumpFalse: case BcGroup::JumpTrue:
        if (special < 0) return;
        break;
      case BcGroup::SendSpecial: thisSpecial = bcImplicit(op); break;
      case BcGroup::Increment: thisSpecial = 0; break;
      case BcGroup::SendSpecialNonImm: case BcGroup::SendSpecialNoCheck: case BcGroup::SendSpecialExt:
        thisSpecial = (int)b;
        break;
      default: return;  // sends, blocks, contexts, arrays
    }
    if (thisSpecial >= 0) {
      if (!answeredInLine(thisSpecial)) return;
      // The receiver of at: (at:put:) was pushed two (three) instructions
      // before, each operand by one instruction.
      int operands = thisSpecial == 16 ? 1 : thisSpecial == 17 ? 2 : -1;
      bool simple = operands > 0 && depth == 0;
      for (int k = 0; simple && k <= operands; k++) simple = last[k].simple;
      if (simple && last[operands].temp >= 0) sites.push_back({next, last[operands].temp});
    }
    special = thisSpecial;
    last[2] = last[1];
    last[1] = last[0];
    last[0] = pushed;
  }
}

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
  hoistNext = 0;
  tJumpPastEnd = false;
  sentinel = Action{nullptr, end, akEnd, 0, stUnknown, stUnknown, nullptr, OptRecord{}, false};
  actNext = &sentinel;
}

void addAction(ActionKind kind, const uint8_t *target, int depth, uint8_t *fixup, const OptRecord *opt) {
  // The end action is the only one at the end; a jump there or beyond would
  // never be patched.
  if (kind != akEnd && target >= tVInfo.end) tJumpPastEnd = true;
  Action *a = actFree;
  if (a) actFree = a->next;
  else a = new Action;
  *a = Action{nullptr, target, kind, depth, edxState, ecxState, fixup, opt && opt->valid ? *opt : OptRecord{}, inDeadCode};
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

namespace {

// A conditional jump at pc, whatever lands there.
bool condJumpAt(const uint8_t *pc, const uint8_t **target) {
  if (pc >= tVInfo.end || !isCondJump(*pc) || pc + condJumpSize(pc) > tVInfo.end) return false;
  *target = condJumpTarget(pc);
  return true;
}

// The value a jump leaves on top, decided where it lands: the return
// there, or null.
const Desc *returnedAt(const uint8_t *pc, int top) {
  static Desc value;
  if (pc >= tVInfo.end) return nullptr;
  switch (bcGroupOf(*pc)) {
    case BcGroup::ReturnTop:
      if (top <= stackEmpty) return nullptr;
      value = stackSim[top];
      break;
    case BcGroup::ReturnSelf: value = seSelf; break;
    case BcGroup::ReturnNil: value = dconst(tNil); break;
    case BcGroup::ReturnTrue: value = dconst(tTrue); break;
    case BcGroup::ReturnFalse: value = dconst(tFalse); break;
    default: return nullptr;
  }
  return &value;
}

// The target of an unconditional forward jump at pc (no prefix before it)
// that lands inside the method, or null.
const uint8_t *forwardJumpTarget(const uint8_t *pc) {
  if (pc >= tVInfo.end) return nullptr;
  uint8_t op = *pc;
  const uint8_t *target;
  if (bcGroupOf(op) == BcGroup::JumpShort) target = pc + 1 + bcImplicit(op);
  else if (bcGroupOf(op) == BcGroup::Jump && pc + 1 < tVInfo.end) target = pc + 2 + bcJumpDisplacement(op, pc[1], 0);
  else return nullptr;
  return target > pc && target < tVInfo.end ? target : nullptr;
}

}  // namespace

const uint8_t *tJumpEnd(const uint8_t *target) {
  if (!enableThroughJumps) return target;
  return tPastJumps(target);
}

const uint8_t *tPastJumps(const uint8_t *target) {
  for (int i = 0; i < 8; i++) {
    const uint8_t *next = forwardJumpTarget(target);
    if (!next) break;
    target = next;
  }
  return target;
}

const uint8_t *tBranchThroughJump(const uint8_t *pc) {
  if (!enableThroughJumps || (actNext && actNext->pc == pc)) return nullptr;
  const uint8_t *target = forwardJumpTarget(pc);
  if (!target) return nullptr;
  target = tJumpEnd(target);
  const uint8_t *branch;
  return condJumpAt(target, &branch) ? target : nullptr;
}

bool tReturnsTopAt(const uint8_t *pc) {
  pc = tPastJumps(pc);
  return pc < tVInfo.end && bcGroupOf(*pc) == BcGroup::ReturnTop;
}

bool tCondJumpIsTrue(const uint8_t *pc) { return isTrueJump(*pc); }
const uint8_t *tCondJumpTarget(const uint8_t *pc) { return condJumpTarget(pc); }
const uint8_t *tCondJumpNext(const uint8_t *pc) { return pc + condJumpSize(pc); }

bool tDeadJumpOrReturn(const uint8_t *pc) {
  if (!enableThroughJumps && !enableReturnAtJump) return false;
  switch (bcGroupOf(*pc)) {
    case BcGroup::JumpShort: case BcGroup::Jump: case BcGroup::ReturnTop: case BcGroup::ReturnSelf:
    case BcGroup::ReturnNil: case BcGroup::ReturnTrue: case BcGroup::ReturnFalse:
      return pc + bcFormSize(bcInfo(*pc).form) <= tVInfo.end;
    default: return false;
  }
}

int lookBranch(const uint8_t *pc, const uint8_t **target) {
  if (pc >= tVInfo.end || !isCondJump(*pc) || (actNext && actNext->pc == pc)) return 0;
  // A two-byte jump cut by the end is left to the main loop to refuse.
  if (pc + condJumpSize(pc) > tVInfo.end) return 0;
  *target = condJumpTarget(pc);
  return 1;
}

void tJmp(const uint8_t *jumpPc, const uint8_t *target, int &top) {
  target = tJumpEnd(target);
  // A jump to a return returns here.
  if (enableReturnAtJump) {
    if (const Desc *value = returnedAt(target, top)) {
      tStackLoad(*value, rEBX);
      tReturn();
      returnsAtJumps++;
      return;
    }
  }
  // An empty simulated stack has no top to look at (type -1 matches no kind).
  const Desc d = top > stackEmpty ? stackSim[top] : Desc{-1, 0};
  const uint8_t *branch;
  // A comparison's Boolean in the flags decides the conditional jump it
  // lands on (tBranchThroughJump said so before the comparison).
  if (d.type == dFlags && top > stackEmpty && condJumpAt(target, &branch)) {
    Cond cc = (Cond)((isTrueJump(*target) ? d.value : d.value ^ 1) & 0x0F);
    tStackFlush(top - 1, flushAll);
    bool isShort = shortDistance(jumpPc, branch);
    jccOpen(e, cc, isShort);
    addAction(isShort ? akCondJumpShort : akCondJump, branch, top - 1, tp);
    jmpTo(top - 1, jumpPc, target + condJumpSize(target));
    throughJumpBranches++;
    return;
  }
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
    // A value that is no Boolean resumes at testStart after the not-Boolean
    // send, never after its call. A test that starts where a call returned
    // (the send that answered the value, a store routine) runs that call's
    // clearing of hoisted subscripts again; any other start clears them
    // itself, at every test.
    if (!testStart) {
      testStart = here();
      if (tForPCMapping) genMapNextDepth(tMachineDepth(top));
      genMapOnly(jumpPc, testStart);
      tHoistInvalidate();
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
uint32_t emitBackEdge(const uint8_t *jumpPc, uint32_t head, const LoopRecord &loop) {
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
  // The loop is closed already: its own slots, then those of the loops
  // around it.
  clearSlots(loop);
  tHoistInvalidate();
  emitJmpRel32(head);
  return serve;
}

}  // namespace

bool tJmpBack(const uint8_t *jumpPc, const uint8_t *target, int &top) {
  // A back-edge deeper or shallower than its head (damaged code) would
  // grow or shrink the frame at each step, past its page in the end.
  if (loops.empty() || loops.back().pc != target || loops.back().depth != top) return false;
  const LoopRecord loop = loops.back();
  loops.pop_back();
  optReset();
  tStackFlush(top, flushAll);
  if (tForPCMapping) genMapNextDepth(tMachineDepth(top + 1));
  emitBackEdge(jumpPc, loop.native, loop);
  return true;
}

void tLoopHead(const uint8_t *pc, int &top) {
  argsInRegsAt = nullptr;  // the back-edge comes without the arguments in registers
  tStackFlush(top, flushAll);
  edxState = ecxState = stUnknown;
  LoopRecord loop;
  loop.pc = pc;
  loop.depth = top;
  scanLoop(pc, loop);
  // Entering the loop: its slots speak for no object yet.
  clearSlots(loop);
  loop.native = here();
  loops.push_back(loop);
}

void tHoistInvalidate(void) {
  for (const LoopRecord &loop : loops) clearSlots(loop);
}

int tHoistOpenSlots(void) {
  int n = 0;
  for (const LoopRecord &loop : loops) n += (int)loop.hoisted.size();
  return n;
}

bool tHoistActive(void) { return tHoistOpenSlots() > 0; }

int tHoistSlot(const uint8_t *nextPc) {
  if (loops.empty()) return -1;
  for (auto [at, slot] : loops.back().hoisted)
    if (at == nextPc) return slot;
  return -1;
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
  if (tForPCMapping) genMapNextDepth(tMachineDepth(top));
  uint32_t serve = emitBackEdge(jumpPc, loop.native, loop);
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

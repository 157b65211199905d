// Double expressions kept unboxed: a run of Double arithmetic, e.g. the body
// of `tr := (zr * zr) - (zi * zi) + cr. zi := (2.0d * zr * zi) + ci. zr :=
// tr`, is computed on the x87 stack without boxing what it does not store.
//
// A run is a stretch of bytecodes that push temps and Double literals, send
// + - * / < > <= >=, and pop into temps, with no send or safe point between
// (special sends answered by the Double primitives only). It ends
//   - after an operation, answering its result (one value left),
//   - after a comparison whose Boolean is answered,
//   - after a comparison whose Boolean only decides a forward conditional
//     jump (directly, or through the unconditional jump of `a and: [x <=
//     y]`): the fast path jumps where each answer leads, or
//   - after a statement (a pop into a temp).
// A comparison that decides a jump may also sit inside a run, with nothing
// stored before it: the run goes on along the jump's fall-through side and
// the other side leaves the fast path (`[... and: [(zr * zr) + (zi * zi) <=
// 4.0d]] whileTrue: [...]`: the loop test and its body are one run).
//
// Before translating the run in the ordinary way, the translator emits a
// fast path for it:
//
//   checks: for each selector, the class word of one of the run's own
//           Double site guards (below) is not 0 (several and-ed in EAX)
//   leaves: each distinct temp read before the run assigns it, and each
//           literal: not immediate, class Double, its body address in EBX,
//           ESI, EDX, ECX or EDI (a literal past those is loaded into EAX
//           where it is used)
//   fnclex
//   ops:    the primitives' x87 operations on the x87 stack: a result that
//           is an operand again is stored into a static scratch slot (fst)
//           and kept in its register; equal operations on equal operands
//           are computed once
//   commit: the results that are stored or answered boxed in eden by one
//           allocation (popping stores into their bodies), every exception
//           flag tested, the temps stored, the answer in EBX; jmp done
//   slow:   the run translated in the ordinary way (its sites' Double
//           paths, its sends)
//   done:
//
// Exactness. Each operation is the primitive's operation on the same
// values under the engine's control word (53-bit precision). A register
// holds a result rounded to 53 bits but with the x87's wider exponent: the
// `fst` rounds it to a double as boxing would, and the two differ only when
// that store overflows or underflows inexactly, which sets the overflow or
// underflow flag. The primitives fail on an infinite or NaN result; from
// finite operands such a result raises the overflow, zero-divide or invalid
// flag, and an infinite or NaN operand carries into the result except as a
// divisor or a comparison operand, so the fast path tests the flags
// (sticky since the fnclex) and, for infinity/NaN, only the values that can
// drop it: stored and answered results, divisors and comparison operands
// that are results. Any failure (a flag, such a value, an operand that is
// no Double, an eden without room, a cleared guard) goes to the slow path
// before anything has been stored or sent (x87 registers in use are
// dropped with fninit and the engine's control word): the fast path has no
// call, no safe point and no side effect but the final allocation, so the
// slow path runs the run from its start on the same operands and makes
// exactly the boxed objects, sends, pc map records and contexts that the
// unoptimised code makes. A failure after the allocation leaves whole
// Doubles behind as garbage, as the send site's own Double path does.
//
// A counted loop: when the run is the body of `[i < n ...] whileTrue: [...
// i := i + k]` (loopTail), its commit goes on with the loop's next step
// instead of jumping to done: the stack limit polled, i incremented and
// stored, the head's test, and the run again past its checks (emitNextStep
// says why that is sound). Each step still boxes and stores what it stores,
// so the frame holds the plain translation's values at every safe point.
//
// Invalidation: the fast path's class compares are not guards; instead it
// reads, for each selector, the class word of the first guard that the slow
// path's site for that selector records (patched in when the run's end is
// reached). Those words are cleared by every guard invalidation that
// concerns the site (the selector's method changes, the Double class is
// become or dies), and the fast path then always fails to the slow path. A
// run whose slow path did not record one guard per operation keeps a fast
// path that always fails.
//
// The machine stack below the run is flushed before the fast path, as the
// slow path's first site would flush it, so both paths meet at done with the
// same stack (and the answer in EBX). The scratch slot is static: only the
// engine thread runs translated code.
#include <algorithm>
#include <vector>

#include "ext/exOption.h"
#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"
#include "stack/vmRequests.h"
#include "tran/bytecodes.h"
#include "tran/tInternal.h"
#include "tran/txPrims.h"

int enableSiteDoubleChains = 1;
uint32_t doubleChains;
int enableDoubleLoops = 1;
uint32_t doubleLoops;

namespace {

constexpr int maxLeaves = 8, maxRegisterLeaves = 5, maxNodes = 24, maxSends = 24, maxDepth = 8, maxStores = 8;
constexpr int maxX87 = 7;  // values kept on the x87 stack at once
constexpr Reg leafRegs[maxRegisterLeaves] = {rEBX, rESI, rEDX, rECX, rEDI};
constexpr int specialDivide = 9, specialTimes = 8;
constexpr uint32_t doubleBytes = 20;  // header and body of a Double in eden
// The x87 exception flags that fail a run: invalid, zero divide, overflow,
// underflow; only the last two where infinities and NaNs are answered.
constexpr uint8_t failFlags = 0x1D, failFlagsIEEE = 0x18;

alignas(8) double scratch;
const uint32_t zeroWord = 0;

struct Chain {
  bool active = false;
  const uint8_t *end = nullptr;
  int baseTop = 0;
  int ops = 0;
  int guardsSeen = 0;
  uint32_t guards[maxSends] = {};
  int specials[maxSends] = {};
  // The selector checks of the fast path: the check's address and the
  // operation whose first guard it reads.
  uint8_t *checks[maxSends] = {};
  int checkOp[maxSends] = {};
  int checkCount = 0;
  int leaves = 0;  // what the run leaves on the stack: 0, or 1 (in EBX)
  bool jumps = false;  // ends in a comparison whose fast path jumps itself
  Label done;
};
Chain chain;
// Temps that the method assigns a Double literal (or a literal operated on):
// a run must read one of them, or a Double literal, to get a fast path, so
// that SmallInteger arithmetic does not pay for a test that fails.
uint64_t likelyDoubles;
bool doubleLiterals;  // the method has a Double literal

bool isArithmetic(int special) { return special == 0 || special == 1 || special == specialTimes || special == specialDivide; }
bool isComparison(int special) { return special >= 2 && special <= 5; }

bool isOldDouble(Oop o) { return isHeapOop(o) && !isNewOop(o) && classOf(o) == sysOop(doubleClassX); }

// The special selector and its argument count, or false.
bool specialOf(uint32_t index, Oop &selector) {
  Oop specials = sysOop(specialSelectorsX);
  if (!isHeapOop(specials) || !hasPointers(hdr(specials)) || 2 * index + 1 >= slotCount(hdr(specials))) return false;
  selector = slotsOf(hdr(specials))[2 * index];
  return slotsOf(hdr(specials))[2 * index + 1] == smallIntegerOop(1);
}

// The temp that the instruction at p pops into, or -1.
int popIntoTemp(const uint8_t *p) {
  BcGroup group = bcGroupOf(*p);
  if (group == BcGroup::PopIntoTemp) return bcImplicit(*p);
  if (group == BcGroup::PopIntoTempExt && p + 1 < tVInfo.end) return p[1];
  return -1;
}

bool pushesDoubleLiteral(const BcUnit &u) {
  uint32_t i = u.group == BcGroup::PushLiteral      ? (uint32_t)bcImplicit(u.op)
               : u.group == BcGroup::PushLiteralExt ? u.b + (u.ext1 << bcOperandExtShift)
                                                    : UINT32_MAX;
  return i < tVInfo.numLiterals && isOldDouble(tVInfo.firstLiteral[i]);
}

// Marks the temps assigned `literal`, `... op literal` or `... literal op`
// (through a dup or not).
void markLikelyDoubles(void) {
  likelyDoubles = 0;
  BcWalk walk;
  BcUnit u, last, beforeLast;  // the instructions before u (op 0: none)
  for (const uint8_t *p = tFirstInstruction(); p < tVInfo.end; p = u.next) {
    if (!bcStep(walk, p, tVInfo.end, u)) return;
    if (u.prefix) continue;
    int t = u.group == BcGroup::PopIntoTemp ? bcImplicit(u.op) : u.group == BcGroup::PopIntoTempExt ? (int)u.b : -1;
    if (t >= 0 && t < 64 && last.pc) {
      const BcUnit &value = last.group == BcGroup::Dup ? beforeLast : last;
      bool arithmetic = value.pc && value.group == BcGroup::SendSpecial && isArithmetic(bcImplicit(value.op));
      if (value.pc && (pushesDoubleLiteral(value) ||
                       (arithmetic && value.pc == last.pc && beforeLast.pc && pushesDoubleLiteral(beforeLast))))
        likelyDoubles |= uint64_t{1} << t;
    }
    beforeLast = last;
    last = u;
  }
}
struct Leaf {
  Desc desc;
  bool constant;
};

// An operand: a leaf, or the result of an operation (its node).
struct Operand {
  bool leaf = true;
  int index = 0;
  bool operator==(const Operand &o) const { return leaf == o.leaf && index == o.index; }
};

struct Node {
  int special = 0;
  Operand r, a;
  int uses = 0;       // as an operand of later operations and comparisons
  bool sink = false;  // a divisor or a comparison operand: tested for infinity/NaN
};

// A step of the fast path: an operation (its node) or a comparison.
struct Step {
  int node = -1;
  int special = 0;  // a comparison's
  Operand r, a;
  // A comparison inside the run: where the answer that leaves the run
  // leads (a bytecode pc), and which answer that is.
  const uint8_t *exit = nullptr;
  bool exitOn = false;
};

struct Store {
  int temp;
  int node;
};

enum class End { none, value, boolean, jumps, statements };

struct Recognised {
  Leaf leaves[maxLeaves];
  int leafCount = 0;
  Node nodes[maxNodes];
  int nodeCount = 0;
  Step steps[maxSends];
  int stepCount = 0;
  int sends = 0;  // special sends: one Double site each in the slow path
  int specials[maxSends];
  Store stores[maxStores];
  int storeCount = 0;
  End end = End::none;
  const uint8_t *endPc = nullptr;
  Operand answer;  // End::value
  // End::jumps: where each answer of the last comparison leads.
  const uint8_t *ifTrue = nullptr, *ifFalse = nullptr;
};


// Whether an action (a jump's landing) lies strictly between from and to.
bool actionWithin(const uint8_t *from, const uint8_t *to) {
  for (Action *a = actNext; a; a = a->next)
    if (a->pc > from && a->pc < to) return true;
  return false;
}

// Where the Boolean that the instruction at p receives leads when it goes
// straight to a forward conditional jump, possibly through an unconditional
// forward jump (the shape of `a and: [x <= y]`); after is the conditional
// jump's fall-through. All null when it does not.
struct Branch {
  const uint8_t *ifTrue = nullptr, *ifFalse = nullptr, *after = nullptr;
};
Branch branchAt(const uint8_t *p) {
  auto inMethod = [](const uint8_t *q, int size) { return q >= tVInfo.firstByte && q + size <= tVInfo.end; };
  if (!inMethod(p, 1)) return {};
  BcGroup group = bcGroupOf(*p);
  if (group == BcGroup::JumpShort) {
    p = p + 1 + bcImplicit(*p);
  } else if (group == BcGroup::Jump) {
    if (!inMethod(p, 2)) return {};
    const uint8_t *to = p + 2 + bcJumpDisplacement(*p, p[1], 0);
    if (to <= p) return {};
    p = to;
  }
  if (!inMethod(p, 1)) return {};
  group = bcGroupOf(*p);
  const uint8_t *after, *target;
  if (group == BcGroup::JumpFalseShort) {
    after = p + 1;
    target = p + 1 + bcImplicit(*p);
  } else if ((group == BcGroup::JumpFalse || group == BcGroup::JumpTrue) && inMethod(p, 2)) {
    after = p + 2;
    target = p + 2 + bcJumpDisplacement(*p, p[1], 0);
  } else {
    return {};
  }
  if (target <= p || target >= tVInfo.end || after >= tVInfo.end) return {};
  bool onFalse = group != BcGroup::JumpTrue;
  return Branch{onFalse ? after : target, onFalse ? target : after, after};
}

// The longest run that starts at pc, or one with end none.
Recognised recognise(const uint8_t *pc) {
  Recognised best, r;
  Operand stack[maxDepth];
  int depth = 0;
  bool hinted = false;
  std::pair<int, Operand> assigned[maxStores];  // temp, its value in the run
  int assignedCount = 0;
  const uint8_t *segment = pc;  // where the straight stretch being read starts
  auto isConstant = [&](Operand o) { return o.leaf && r.leaves[o.index].constant; };
  auto candidate = [&](End end, const uint8_t *at) {
    if (!hinted || r.sends < 2 || actionWithin(segment, at)) return;
    best = r;
    best.end = end;
    best.endPc = at;
    best.storeCount = 0;
    for (int i = 0; i < assignedCount; i++)
      best.stores[best.storeCount++] = Store{assigned[i].first, assigned[i].second.index};
  };
  auto use = [&](Operand o, bool sink) {
    if (o.leaf) return;
    r.nodes[o.index].uses++;
    r.nodes[o.index].sink |= sink;
  };
  for (const uint8_t *p = pc; p < tVInfo.end;) {
    uint8_t op = *p;
    int size = bcFormSize(bcInfo(op).form);
    if (p + size > tVInfo.end) break;
    BcGroup group = bcGroupOf(op);
    if (group == BcGroup::PushTemp || group == BcGroup::PushTempExt || group == BcGroup::PushLiteral ||
        group == BcGroup::PushLiteralExt) {
      if (depth == maxDepth) break;
      Desc d{};
      bool constant = false;
      if (group == BcGroup::PushTemp || group == BcGroup::PushTempExt) {
        int i = group == BcGroup::PushTemp ? bcImplicit(op) : p[1];
        if (i >= (int)tVInfo.numTemps + (int)tVInfo.numArgs) break;
        const std::pair<int, Operand> *value = nullptr;
        for (int k = 0; k < assignedCount; k++)
          if (assigned[k].first == i) value = &assigned[k];
        if (value) {
          stack[depth++] = value->second;
          p += size;
          continue;
        }
        d = tempDesc(i);
        if (d.type != dMem && d.type != dMemFixed) break;
        hinted |= i < 64 && (likelyDoubles >> i & 1);
      } else {
        uint32_t i = group == BcGroup::PushLiteral ? (uint32_t)bcImplicit(op) : p[1];
        if (i >= tVInfo.numLiterals || !isOldDouble(tVInfo.firstLiteral[i])) break;
        d = dconst(tVInfo.firstLiteral[i]);
        constant = hinted = true;
      }
      int j = 0;
      while (j < r.leafCount && !(r.leaves[j].desc.type == d.type && r.leaves[j].desc.value == d.value)) j++;
      if (j == r.leafCount) {
        int variables = 0;
        for (int k = 0; k < r.leafCount; k++) variables += !r.leaves[k].constant;
        if (j == maxLeaves || (!constant && variables == maxRegisterLeaves)) break;
        r.leaves[r.leafCount++] = Leaf{d, constant};
      }
      stack[depth++] = Operand{true, j};
      p += size;
      continue;
    }
    if (group == BcGroup::SendSpecial || group == BcGroup::SendSpecialExt || group == BcGroup::SendSpecialNonImm) {
      uint32_t index = group == BcGroup::SendSpecial ? (uint32_t)bcImplicit(op) : p[1];
      Oop selector;
      if (depth < 2 || !specialOf(index, selector)) break;
      int special = (int)index;
      if (!isArithmetic(special) && !isComparison(special)) break;
      Operand a = stack[depth - 1], rec = stack[depth - 2];
      // The ordinary site has no Double path for a literal receiver of a
      // comparison, nor for two literals.
      if ((isComparison(special) && isConstant(rec)) || (isConstant(rec) && isConstant(a))) break;
      if (!tSiteDoubleApplies(special, selector)) break;
      if (r.sends == maxSends || r.stepCount == maxSends || r.nodeCount == maxNodes) break;
      r.specials[r.sends++] = special;
      depth -= 2;
      p += size;
      if (isArithmetic(special)) {
        int n = 0;
        while (n < r.nodeCount && !(r.nodes[n].special == special && r.nodes[n].r == rec && r.nodes[n].a == a)) n++;
        if (n == r.nodeCount) {
          // Not computed before in the run: a new step.
          r.nodes[r.nodeCount++] = Node{special, rec, a};
          use(rec, false);
          use(a, special == specialDivide);
          r.steps[r.stepCount++] = Step{n, 0, {}, {}, nullptr, false};
        }
        stack[depth++] = Operand{false, n};
        if (depth == 1) {
          r.answer = stack[0];
          candidate(End::value, p);
        }
        continue;
      }
      if (depth != 0) break;
      use(rec, true);
      use(a, true);
      Step s{-1, special, rec, a};
      Branch b = branchAt(p);
      if (b.after) {
        // Nothing may be stored before a comparison that leaves the run.
        if (assignedCount) break;
        r.steps[r.stepCount++] = s;
        r.ifTrue = b.ifTrue;
        r.ifFalse = b.ifFalse;
        candidate(End::jumps, p);
        // The run goes on along the jump's fall-through.
        if (actionWithin(segment, p)) break;
        r.stepCount--;
        s.exitOn = b.after != b.ifTrue;
        s.exit = s.exitOn ? b.ifTrue : b.ifFalse;
        r.steps[r.stepCount++] = s;
        r.ifTrue = r.ifFalse = nullptr;
        segment = p = b.after;
        continue;
      }
      // An answered Boolean, only where the ordinary code answers one too
      // (it fuses the comparison of two variables with its jump).
      const uint8_t *branch;
      if (!assignedCount && !(lookBranch(p, &branch) && !isConstant(a))) {
        r.steps[r.stepCount++] = s;
        candidate(End::boolean, p);
      }
      break;
    }
    if (group == BcGroup::PopIntoTemp || group == BcGroup::PopIntoTempExt) {
      int t = group == BcGroup::PopIntoTemp ? bcImplicit(op) : p[1];
      if (depth != 1 || stack[0].leaf || t < (int)tVInfo.numArgs || t >= (int)tVInfo.numTemps + (int)tVInfo.numArgs)
        break;
      Desc d = tempDesc(t);
      if (d.type != dMem || descBase(d) != rEBP) break;
      int k = 0;
      while (k < assignedCount && assigned[k].first != t) k++;
      if (k == maxStores) break;
      assigned[k] = {t, stack[0]};
      assignedCount = std::max(assignedCount, k + 1);
      depth = 0;
      p += size;
      // The ordinary code takes a push of the same temp, or a jump back,
      // with the store: the run cannot end between them.
      const uint8_t *next = p;
      bool fusedNext = next < tVInfo.end &&
                       (bcGroupOf(*next) == BcGroup::JumpBack ||
                        ((bcGroupOf(*next) == BcGroup::PushTemp && bcImplicit(*next) == t) ||
                         (bcGroupOf(*next) == BcGroup::PushTempExt && next + 1 < tVInfo.end && next[1] == t)));
      if (!fusedNext) candidate(End::statements, p);
      continue;
    }
    break;
  }
  return best;
}

// A loop whose body is the run and then `i := i + k`, closed by its head's
// test `i < n` (or `i <= n`), k and n SmallInteger constants (k > 0), the
// run starting right after that test (`[i < n and: [...]] whileTrue: [...
// i := i + 1]`). Its fast path may take the loop's next step itself.
struct LoopTail {
  int temp = -1;                  // i
  int32_t step = 0;               // k, as a difference of SmallInteger oops
  Oop limit = 0;                  // n
  Cond leave = ccGE;              // i against n: where the test fails
  const uint8_t *exit = nullptr;  // where the failed test leads
};

// The temp that the instruction at p pushes, or -1; its size in size.
int pushedTemp(const uint8_t *p, int &size) {
  if (p >= tVInfo.end) return -1;
  size = bcFormSize(bcInfo(*p).form);
  if (p + size > tVInfo.end) return -1;
  BcGroup group = bcGroupOf(*p);
  if (group == BcGroup::PushTemp) return bcImplicit(*p);
  if (group == BcGroup::PushTempExt) return p[1];
  return -1;
}

// Whether the instruction at p pushes a SmallInteger constant (value, size).
bool pushedSmallInteger(const uint8_t *p, int32_t &value, int &size) {
  if (p >= tVInfo.end) return false;
  size = bcFormSize(bcInfo(*p).form);
  if (p + size > tVInfo.end) return false;
  BcGroup group = bcGroupOf(*p);
  if (group == BcGroup::PushSmallConstant) value = bcImplicit(*p);
  else if (group == BcGroup::PushSmallInt) value = p[1];
  else return false;
  return true;
}

LoopTail loopTail(const uint8_t *start, const Recognised &r) {
  const uint8_t *p = r.endPc;
  int size;
  int32_t k, n;
  int i = pushedTemp(p, size);
  if (i < (int)tVInfo.numArgs || i >= (int)tVInfo.numTemps + (int)tVInfo.numArgs) return {};
  p += size;
  if (p < tVInfo.end && bcGroupOf(*p) == BcGroup::Increment) {
    k = 1;
    p++;
  } else if (pushedSmallInteger(p, k, size) && p + size < tVInfo.end && bcGroupOf(p[size]) == BcGroup::SendSpecial &&
             bcImplicit(p[size]) == 0) {
    p += size + 1;
  } else {
    return {};
  }
  if (k <= 0 || popIntoTemp(p) != i) return {};
  p += bcFormSize(bcInfo(*p).form);
  if (p + 2 > tVInfo.end || bcGroupOf(*p) != BcGroup::JumpBack) return {};
  const uint8_t *q = p + 2 + bcJumpDisplacement(*p, p[1], 0);
  if (q < tVInfo.firstByte || q >= start) return {};
  if (bcGroupOf(*q) == BcGroup::LoopHead) q++;
  if (pushedTemp(q, size) != i) return {};
  q += size;
  if (!pushedSmallInteger(q, n, size)) return {};
  q += size;
  if (q >= tVInfo.end || bcGroupOf(*q) != BcGroup::SendSpecial || (bcImplicit(*q) != 2 && bcImplicit(*q) != 4)) return {};
  Cond leave = bcImplicit(*q) == 2 ? ccGE : ccG;
  q++;
  const uint8_t *after, *exit;
  if (q < tVInfo.end && bcGroupOf(*q) == BcGroup::JumpFalseShort) {
    after = q + 1;
    exit = after + bcImplicit(*q);
  } else if (q + 2 <= tVInfo.end && bcGroupOf(*q) == BcGroup::JumpFalse) {
    after = q + 2;
    exit = after + bcJumpDisplacement(*q, q[1], 0);
  } else {
    return {};
  }
  if (after != start || exit <= start || exit >= tVInfo.end) return {};
  // The run itself neither reads nor stores i (it would not hold a Double).
  Desc d = tempDesc(i);
  if (d.type != dMem || descBase(d) != rEBP) return {};
  for (int j = 0; j < r.leafCount; j++)
    if (r.leaves[j].desc.type == d.type && r.leaves[j].desc.value == d.value) return {};
  for (int s = 0; s < r.storeCount; s++)
    if (r.stores[s].temp == i) return {};
  return LoopTail{i, 4 * k, smallIntegerOop(n), leave, exit};
}

// The selector check c of count, reading word (emitted again in place, with
// the same length, once the guard's word is known).
void emitCheck(Emitter &e, int c, int count, uint32_t word) {
  if (count == 1) cmpMemI(e, memAbs(word), 0);
  else if (c == 0) movEAXA(e, word);
  else andRMem(e, rEAX, memAbs(word));
}

// The box that holds what the run stored into a leaf's temp, or -1.
int storedBox(const Recognised &r, const Leaf &leaf, const int *boxOf) {
  int box = -1;
  for (int s = 0; s < r.storeCount; s++) {
    Desc d = tempDesc(r.stores[s].temp);
    if (!leaf.constant && d.type == leaf.desc.type && d.value == leaf.desc.value) box = boxOf[r.stores[s].node];
  }
  return box;
}

// The loop's next step after a run's commit, all of it the ordinary code's
// but the run's checks: nothing between them can be a safe point, so what
// the checks proved still holds and the temps hold what was just stored.
// The stack's limit is polled first: a request (or the stack's end) goes
// on in the ordinary code at the run's end, which polls it too; so do an
// i that is no SmallInteger and an overflow (which the head's test rules
// out, unless its `<` was sent to a method that answers otherwise). The
// test's failure leaves as the head's test leaves. The leaves' bodies go
// into their registers again: a temp the run stored from its box, the
// register that the allocation took (EDI) from its temp or literal.
void emitNextStep(TEmit &t, const Recognised &r, int top, const Reg *leafReg, const LoopTail &loop,
                  const int *boxOf, Label &again) {
  Emitter &e = t.e;
  Desc counter = tempDesc(loop.temp);
  cmpRA(e, rESP, (uint32_t)(uintptr_t)&stackLimit);
  jccLabel(e, ccB, chain.done);
  movRM(e, rEAX, rEBP, descDisp(counter));
  testRI8(e, rEAX, 2);
  jccLabel(e, ccE, chain.done);
  addRI(e, rEAX, loop.step);
  jccLabel(e, ccO, chain.done);
  movMR(e, rEBP, descDisp(counter), rEAX);
  cmpRI(e, rEAX, (int32_t)loop.limit);
  addAction(akCondJump, loop.exit, top, jccOpen(e, loop.leave, false));
  int last = -1;  // the leaf in EDI, whose register the boxes' address takes
  for (int j = 0; j < r.leafCount; j++) {
    int box = storedBox(r, r.leaves[j], boxOf);
    if (leafReg[j] == rEDI) last = j;
    else if (leafReg[j] != rEAX && box >= 0) leaRM(e, leafReg[j], rEDI, (int32_t)doubleBytes * box + 12);
  }
  if (last >= 0) {
    int box = storedBox(r, r.leaves[last], boxOf);
    if (box >= 0) {
      leaRM(e, rEDI, rEDI, (int32_t)doubleBytes * box + 12);
    } else {
      t.raw([&] { tStackLoad(r.leaves[last].desc, rEDI); });
      movRM(e, rEDI, rEDI, 0);
    }
  }
  jmpLabel(e, again);
}

FpuOp reversed(FpuOp op) {
  if (op == fpuSub) return fpuSubr;
  if (op == fpuDiv) return fpuDivr;
  return op;
}

// The fast path after its checks and leaves, from the fnclex on. With e
// null it only follows the x87 stack and answers whether the run stays
// within maxX87 values; otherwise it emits, and every failure goes to slow
// (the x87 stack empty) or to a stub that empties it first.
bool emitOps(TEmit *t, const Recognised &r, int top, const Reg *leafReg, const LoopTail &loop, Label &slow) {
  Emitter *e = t ? &t->e : nullptr;
  static const Cond whenTrue[] = {ccB, ccA, ccBE, ccAE};
  const uint8_t flags = IEEEInfNaN ? failFlagsIEEE : failFlags;
  const uint32_t scratchAt = (uint32_t)(uintptr_t)&scratch;
  std::vector<int> x87;  // nodes on the x87 stack, bottom first; -1 a dead value
  int usesLeft[maxNodes];
  bool isFinal[maxNodes] = {};
  for (int n = 0; n < r.nodeCount; n++) usesLeft[n] = r.nodes[n].uses;
  for (int s = 0; s < r.storeCount; s++) isFinal[r.stores[s].node] = true;
  if (r.end == End::value) isFinal[r.answer.index] = true;
  Label failX87;
  struct Exit {
    Label label;
    int depth;
    const uint8_t *target;
  };
  std::vector<Exit> exits;
  exits.reserve(maxSends);

  auto st = [&](int node) {
    for (int i = (int)x87.size() - 1; i >= 0; i--)
      if (x87[(size_t)i] == node) return (int)x87.size() - 1 - i;
    return -1;
  };
  auto slot = [&](int node) -> int & { return x87[x87.size() - 1 - (size_t)st(node)]; };
  auto push = [&](int node) {
    x87.push_back(node);
    return x87.size() <= (size_t)maxX87;
  };
  // A leaf's body as a memory operand (a literal past the registers is
  // loaded into EAX first).
  auto memOf = [&](Operand o) {
    Reg reg = leafReg[o.index];
    if (reg == rEAX && e) {
      t->raw([&] { tStackLoad(r.leaves[o.index].desc, rEAX); });
      movRM(*e, rEAX, rEAX, 0);
    }
    return mem(reg);
  };
  auto dies = [&](Operand o) { return !o.leaf && usesLeft[o.index] == 0 && !isFinal[o.index]; };
  auto infNaN = [&](const Mem &highWord, Label &fail) {
    if (e) tSiteInfNaNTest(*e, highWord, fail);
  };

  Label again;  // where the loop's next step starts: the flags are clear
  if (e) fnclex(*e);
  if (e) bindLabel(*e, again);
  for (int i = 0; i < r.stepCount; i++) {
    const Step &s = r.steps[i];
    Operand ro = s.node >= 0 ? r.nodes[s.node].r : s.r, ao = s.node >= 0 ? r.nodes[s.node].a : s.a;
    if (!ro.leaf) usesLeft[ro.index]--;
    if (!ao.leaf) usesLeft[ao.index]--;
    bool rDies = dies(ro), aDies = dies(ao);
    int ir = ro.leaf ? -1 : st(ro.index), ia = ao.leaf ? -1 : st(ao.index);
    if (s.node < 0) {
      // A comparison: the receiver in st(0) against the argument, popped.
      if (!ro.leaf && ir == 0 && rDies) {
        if (e) ao.leaf ? fpuOpM64(*e, fpuComp, memOf(ao)) : fpuOpST(*e, fpuComp, (uint8_t)ia);
        x87.pop_back();
      } else {
        if (e) ro.leaf ? fldM64(*e, memOf(ro)) : fldST(*e, (uint8_t)ir);
        if (!push(-1)) return false;
        if (e) ao.leaf ? fpuOpM64(*e, fpuComp, memOf(ao)) : fpuOpST(*e, fpuComp, (uint8_t)(ia + 1));
        x87.pop_back();
      }
      for (Operand o : {ro, ao})
        if (dies(o) && st(o.index) >= 0) slot(o.index) = -1;
      if (!e) continue;
      fnstswAX(*e);
      Cond yes = whenTrue[s.special - 2];
      if (s.exit) {
        // Inside the run: the answer that leaves goes through a stub.
        exits.push_back(Exit{Label{}, (int)x87.size(), s.exit});
        Label &leave = exits.back().label;
        sahf(*e);
        if (s.exitOn) {
          Label stay;
          jccLabel(*e, ccP, stay, true);
          jccLabel(*e, yes, leave);
          bindLabel(*e, stay);
        } else {
          jccLabel(*e, ccP, leave);
          jccLabel(*e, (Cond)(yes ^ 1), leave);
        }
        continue;
      }
      // The run's last step.
      testRI8(*e, rEAX, flags);
      jccLabel(*e, ccNE, failX87);
      for (size_t k = 0; k < x87.size(); k++) fstpST(*e, 0);
      x87.clear();
      sahf(*e);
      if (r.end == End::jumps) {
        addAction(akCondJump, r.ifFalse, top, jccOpen(*e, ccP, false));
        addAction(akCondJump, r.ifFalse, top, jccOpen(*e, (Cond)(yes ^ 1), false));
        addAction(akJump, r.ifTrue, top, jmpOpen(*e, false));
      } else {
        movRI(*e, rEBX, tFalse);
        jccLabel(*e, ccP, chain.done);
        jccLabel(*e, (Cond)(yes ^ 1), chain.done);
        movRI(*e, rEBX, tTrue);
        jmpLabel(*e, chain.done);
      }
      break;
    }
    // An operation: its result in a register of the x87 stack.
    int n = s.node;
    FpuOp op = tSiteFpuOp(r.nodes[n].special), rev = reversed(op);
    if (ro.leaf && ao.leaf) {
      if (e) fldM64(*e, memOf(ro));
      if (e) fpuOpM64(*e, op, memOf(ao));
      if (!push(n)) return false;
    } else if (!ro.leaf && ao.leaf) {
      if (ir == 0 && rDies) {
        if (e) fpuOpM64(*e, op, memOf(ao));
        x87.back() = n;
      } else {
        if (e) fldST(*e, (uint8_t)ir);
        if (e) fpuOpM64(*e, op, memOf(ao));
        if (!push(n)) return false;
      }
    } else if (ro.leaf) {
      if (ia == 0 && aDies) {
        if (e) fpuOpM64(*e, rev, memOf(ro));
        x87.back() = n;
      } else {
        if (e) fldM64(*e, memOf(ro));
        if (e) fpuOpST(*e, op, (uint8_t)(ia + 1));
        if (!push(n)) return false;
      }
    } else if (ro.index == ao.index) {
      if (ir == 0 && rDies) {
        if (e) fpuOpST(*e, op, 0);
        x87.back() = n;
      } else {
        if (e) fldST(*e, (uint8_t)ir);
        if (e) fpuOpST(*e, op, 0);
        if (!push(n)) return false;
      }
    } else if (ia == 0 && aDies && rDies) {
      if (e) fpuOpPopST(*e, op, (uint8_t)ir);
      x87.pop_back();
      slot(ro.index) = n;
    } else if (ir == 0 && rDies && aDies) {
      if (e) fpuOpPopST(*e, rev, (uint8_t)ia);
      x87.pop_back();
      slot(ao.index) = n;
    } else if (ia == 0 && aDies) {
      if (e) fpuOpST(*e, rev, (uint8_t)ir);
      x87.back() = n;
    } else if (ir == 0 && rDies) {
      if (e) fpuOpST(*e, op, (uint8_t)ia);
      x87.back() = n;
    } else {
      if (e) fldST(*e, (uint8_t)ir);
      if (e) fpuOpST(*e, op, (uint8_t)(ia + 1));
      if (!push(n)) return false;
    }
    // Operands that died below the top stay as dead values until the end.
    for (Operand o : {ro, ao})
      if (dies(o) && st(o.index) >= 0) slot(o.index) = -1;
    if (r.nodes[n].uses > 0 && e) {
      // An operand again: rounded to a double as boxing would round it.
      fstM64(*e, memAbs(scratchAt));
      if (r.nodes[n].sink) infNaN(memAbs(scratchAt + 4), failX87);
    }
  }
  if (r.end == End::value || r.end == End::statements) {
    // The results that are stored or answered, boxed by one allocation.
    int boxOf[maxNodes];
    int boxes = 0;
    for (int k = (int)x87.size() - 1; k >= 0; k--)
      if (x87[(size_t)k] >= 0) boxOf[x87[(size_t)k]] = boxes++;
    if (!e) return true;
    uint32_t cur = (uint32_t)(uintptr_t)&eden.cur;
    movRA(*e, rEDI, cur);
    leaRM(*e, rEAX, rEDI, (int32_t)(doubleBytes * (uint32_t)boxes));
    cmpRA(*e, rEAX, (uint32_t)(uintptr_t)&eden.limit);
    jccLabel(*e, ccA, failX87);
    movAR(*e, cur, rEAX);
    Oop cls = sysOop(doubleClassX);
    for (int b = 0; b < boxes; b++) {
      int32_t at = (int32_t)doubleBytes * b;
      // Boxed as the primitive boxes: header whole before the body is stored.
      leaRM(*e, rEAX, rEDI, at + 12);
      movMR(*e, rEDI, at, rEAX);
      movMI(*e, rEDI, at + 4, cls);
      movMI(*e, rEDI, at + 8, 0x08080000);
    }
    for (int k = (int)x87.size() - 1; k >= 0; k--) {
      if (x87[(size_t)k] < 0) fstpST(*e, 0);
      else fstpM64(*e, mem(rEDI, (int32_t)doubleBytes * boxOf[x87[(size_t)k]] + 12));
    }
    x87.clear();
    for (int b = 0; b < boxes; b++) infNaN(mem(rEDI, (int32_t)doubleBytes * b + 16), slow);
    fnstswAX(*e);
    testRI8(*e, rEAX, flags);
    jccLabel(*e, ccNE, slow);
    for (int b = 0; b < boxes; b++) {
      Reg from = rEDI;
      for (int s = 0; s < r.storeCount; s++) {
        if (boxOf[r.stores[s].node] != b) continue;
        if (b && from == rEDI) {
          leaRM(*e, rEAX, rEDI, (int32_t)doubleBytes * b);
          from = rEAX;
        }
        movMR(*e, rEBP, descDisp(tempDesc(r.stores[s].temp)), from);
      }
    }
    if (r.end == End::value) {
      int b = boxOf[r.answer.index];
      if (b) leaRM(*e, rEBX, rEDI, (int32_t)doubleBytes * b);
      else movRR(*e, rEBX, rEDI);
    }
    if (loop.temp >= 0) emitNextStep(*t, r, top, leafReg, loop, boxOf, again);
    else jmpLabel(*e, chain.done);
  }
  if (!e) return true;
  // The answers that leave the run inside it: the flags tested (the
  // comparison's status word is in AX), the x87 stack emptied.
  for (Exit &x : exits) {
    bindLabel(*e, x.label);
    testRI8(*e, rEAX, flags);
    jccLabel(*e, ccNE, failX87);
    for (int k = 0; k < x.depth; k++) fstpST(*e, 0);
    addAction(akJump, x.target, top, jmpOpen(*e, false));
  }
  bindLabel(*e, failX87);
  fninit(*e);
  fldcwA(*e, (uint32_t)(uintptr_t)&txFPUDoublePrecision);
  jmpLabel(*e, slow);
  return true;
}

}  // namespace

void tChainReset(void) {
  chain = Chain{};
  if (!enableSiteDoubleChains) return;
  markLikelyDoubles();
  doubleLiterals = false;
  for (uint32_t i = 0; i < tVInfo.numLiterals; i++) doubleLiterals |= isOldDouble(tVInfo.firstLiteral[i]);
}

void tChainBegin(const uint8_t *pc, int top) {
  if (chain.active || !enableSiteDoubleChains || !enableSiteDoubles || framelessMethod || tVInfo.contextAccess || tVInfo.large ||
      deadCodeNative == tp)
    return;
  // A method that reads neither gets no run: spare it the recogniser.
  if (!likelyDoubles && !doubleLiterals) return;
  BcGroup first = bcGroupOf(*pc);
  if (first != BcGroup::PushTemp && first != BcGroup::PushTempExt && first != BcGroup::PushLiteral &&
      first != BcGroup::PushLiteralExt)
    return;
  Oop cls = sysOop(doubleClassX);
  if (!isHeapOop(cls) || isNewOop(cls)) return;
  static Recognised r;
  r = recognise(pc);
  if (r.end == End::none || top + maxDepth + 2 >= stackSimSize) return;
  // Registers for the leaves: the temps first, then the literals; a literal
  // past them is loaded into EAX where it is used.
  Reg leafReg[maxLeaves];
  int registers = 0;
  for (bool constants : {false, true})
    for (int j = 0; j < r.leafCount; j++)
      if (r.leaves[j].constant == constants) leafReg[j] = registers < maxRegisterLeaves ? leafRegs[registers++] : rEAX;
  Label slow;
  LoopTail loop;
  if (enableDoubleLoops && r.end == End::statements) loop = loopTail(pc, r);
  if (!emitOps(nullptr, r, top, leafReg, loop, slow)) return;
  tNeedRoom(200 + 13 * (uint32_t)r.sends + 32 * (uint32_t)r.leafCount + 64 * (uint32_t)r.stepCount +
            64 * (uint32_t)(r.storeCount + 1) + (loop.temp >= 0 ? 64 + 8 * (uint32_t)r.leafCount : 0));
  // What the slow path's first site would flush: both paths meet with it.
  tStackFlush(top, flushAll);
  optReset();
  edxState = ecxState = stUnknown;
  chain.active = true;
  chain.end = r.endPc;
  chain.baseTop = top;
  chain.ops = r.sends;
  chain.guardsSeen = 0;
  chain.checkCount = 0;
  chain.leaves = r.end == End::value || r.end == End::boolean ? 1 : 0;
  chain.jumps = r.end == End::jumps;
  chain.done = Label{};
  {
    TEmit t;
    Emitter &e = t.e;
    for (int op = 0; op < r.sends; op++) {
      chain.specials[op] = r.specials[op];
      bool seen = false;
      for (int c = 0; c < chain.checkCount; c++) seen |= chain.specials[chain.checkOp[c]] == r.specials[op];
      if (!seen) chain.checkOp[chain.checkCount++] = op;
    }
    // The guard words hold the Double class or 0: one of them alone is
    // compared with 0, several are and-ed together.
    for (int c = 0; c < chain.checkCount; c++) {
      chain.checks[c] = e.p;
      emitCheck(e, c, chain.checkCount, (uint32_t)(uintptr_t)&zeroWord);
    }
    jccLabel(e, ccE, slow);
    for (int j = 0; j < r.leafCount; j++) {
      Reg reg = leafReg[j];
      t.raw([&] { tStackLoad(r.leaves[j].desc, reg); });
      if (!r.leaves[j].constant) {
        if (reg <= rEBX) testRI8(e, reg, 3);
        else testRI(e, reg, 3);
        jccLabel(e, ccNE, slow);
      }
      cmpMemI(e, mem(reg, 4), (int32_t)cls);
      jccLabel(e, ccNE, slow);
      if (reg != rEAX) movRM(e, reg, reg, 0);
    }
    emitOps(&t, r, top, leafReg, loop, slow);
    bindLabel(e, slow);
  }
  doubleChains++;
  doubleLoops += loop.temp >= 0;
}

bool tChainActive(void) { return chain.active; }

void tChainSiteGuard(uint32_t classWordAddress) {
  if (!chain.active) return;
  if (chain.guardsSeen < maxSends) chain.guards[chain.guardsSeen] = classWordAddress;
  chain.guardsSeen++;
}

void tChainEnd(const uint8_t *pc, int top) {
  if (!chain.active || pc != chain.end) return;
  // Both paths meet here with the same stack (and the answer in EBX); a slow
  // path of another shape (which the recogniser should have refused) keeps
  // the fast path failing.
  bool shaped = chain.jumps || (top == chain.baseTop + chain.leaves &&
                                (!chain.leaves || (stackSim[top].type == dReg && stackSim[top].value == 3)));
  bool sound = chain.guardsSeen == chain.ops && shaped;
  for (int c = 0; c < chain.checkCount; c++) {
    Emitter at{chain.checks[c], chain.checks[c], chain.checks[c] + 16};
    emitCheck(at, c, chain.checkCount, sound ? chain.guards[chain.checkOp[c]] : (uint32_t)(uintptr_t)&zeroWord);
  }
  {
    TEmit t;
    bindLabel(t.e, chain.done);
  }
  optReset();
  edxState = ecxState = stUnknown;
  chain.active = false;
}

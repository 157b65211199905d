// Double expressions kept unboxed: a run of Double arithmetic whose results
// feed each other directly, e.g. `(zr * zr) - (zi * zi) + cr`, is computed
// without boxing the intermediate results.
//
// A chain is a run of bytecodes that pushes temps and Double literals and
// sends + - * / (the last may be < > <= >=), leaves exactly one value and
// holds no jump target. A last comparison whose Boolean goes straight to a
// forward conditional jump (directly, or through the unconditional jump of
// `a and: [x <= y]`) is fused: the fast path jumps where each answer
// leads instead of making the Boolean. Before translating the chain in the
// ordinary way, the translator emits a fast path for it:
//
//   check:  for each selector of the chain, the class word of one of the
//           chain's own Double site guards (below) is not 0
//   leaves: each distinct leaf tested: not immediate, class Double; its
//           body address kept in EBX, ESI, EDX or ECX
//   ops:    fld receiver; fadd/fsub/fmul/fdiv argument; fstp into a static
//           scratch slot; the infinity/NaN test of the stored result.
//           The last operation stores into a Double allocated in eden just
//           before it (answer in EBX); a last comparison answers true or
//           false in EBX, or, fused, jumps to the bytecode where its answer
//           leads (pending actions, with the stack as the chain found it).
//           jmp done
//   slow:   the chain translated in the ordinary way (its sites' Double
//           paths, its sends)
//   done:
//
// Every operation is the translated primitive's own sequence on the same
// values: the receiver loaded, the operation with the argument in memory,
// a popping store of the double. An intermediate result goes through its
// store and is loaded back, so it is rounded to a double exactly as when it
// was boxed; the results are bit for bit the primitives'. Any failure (an
// operand that is not a Double, a result that the primitive would refuse,
// an eden without room, a guard cleared) goes to the slow path before
// anything has been stored or sent: the fast path has no call, no safe
// point and no side effect but the final allocation, so the slow path runs
// the chain from its start on the same operands and makes exactly the
// boxed objects, sends, pc map records and contexts the unoptimised code
// makes. A failure after the allocation leaves a whole Double behind as
// garbage, as the send site's own Double path does.
//
// Invalidation: the fast path's class compares are not guards; instead it
// reads, for each selector, the class word of the first guard that the slow
// path's site for that selector records (patched in when the chain's end is
// reached). Those words are cleared by every guard invalidation that
// concerns the site (the selector's method changes, the Double class is
// become or dies), and the fast path then always fails to the slow path. A
// chain whose slow path did not record one guard per operation keeps a
// fast path that always fails.
//
// The machine stack below the chain is flushed before the fast path, as the
// slow path's first site would flush it, so both paths meet at done with the
// same stack and the answer in EBX. The scratch slots are static: only the
// engine thread runs translated code, and nothing runs between a store into
// a slot and its load.
#include <algorithm>

#include "mman/mmRegistry.h"
#include "tran/bytecodes.h"
#include "tran/tInternal.h"

int enableSiteDoubleChains = 1;
uint32_t doubleChains;

namespace {

constexpr int maxLeaves = 4, maxOps = 16, maxDepth = 8;
constexpr Reg leafRegs[maxLeaves] = {rEBX, rESI, rEDX, rECX};
constexpr int specialDivide = 9, specialTimes = 8;

alignas(8) double scratch[maxDepth];
const uint32_t zeroWord = 0;

// A value of the chain's stack: a leaf, or an operation's result kept in
// the scratch slot of its position.
struct Value {
  int leaf;  // index into leaves, or -1: scratch[position]
};

struct Step {
  bool push;
  int leaf;     // push: the leaf
  int special;  // operation: its special selector index
  Oop selector;
};

struct Chain {
  bool active = false;
  const uint8_t *end = nullptr;
  int baseTop = 0;
  int ops = 0;
  int guardsSeen = 0;
  uint32_t guards[maxOps] = {};
  int specials[maxOps] = {};
  // The selector checks of the fast path: the check's address and the
  // operation whose first guard it reads.
  uint8_t *checks[maxOps] = {};
  int checkOp[maxOps] = {};
  int checkCount = 0;
  bool fused = false;  // ends in a comparison whose fast path jumps itself
  Label done;
};
Chain chain;
// Temps that the method assigns a Double literal (or a literal operated on):
// a run must read one of them, or a Double literal, to get a fast path, so
// that SmallInteger arithmetic does not pay for a test that fails.
uint64_t likelyDoubles;

struct Leaf {
  Desc desc;
  bool constant;
};

bool isOldDouble(Oop o) { return isHeapOop(o) && !isNewOop(o) && classOf(o) == sysOop(doubleClassX); }

// The special selector and its argument count, or false.
bool specialOf(uint32_t index, Oop &selector) {
  Oop specials = sysOop(specialSelectorsX);
  if (!isHeapOop(specials) || !hasPointers(hdr(specials)) || 2 * index + 1 >= slotCount(hdr(specials))) return false;
  selector = slotsOf(hdr(specials))[2 * index];
  return slotsOf(hdr(specials))[2 * index + 1] == smallIntegerOop(1);
}

bool isArithmetic(int special) { return special == 0 || special == 1 || special == specialTimes || special == specialDivide; }
bool isComparison(int special) { return special >= 2 && special <= 5; }

// Whether an action (a jump's landing) lies strictly between from and to.
bool actionWithin(const uint8_t *from, const uint8_t *to) {
  for (Action *a = actNext; a; a = a->next)
    if (a->pc > from && a->pc < to) return true;
  return false;
}

// The temp that the instruction at p pops into, or -1.
int popIntoTemp(const uint8_t *p) {
  BcGroup group = bcGroupOf(*p);
  if (group == BcGroup::PopIntoTemp) return bcImplicit(*p);
  if (group == BcGroup::PopIntoTempExt && p + 1 < tVInfo.end) return p[1];
  return -1;
}

bool pushesDoubleLiteral(const uint8_t *p) {
  BcGroup group = bcGroupOf(*p);
  uint32_t i = group == BcGroup::PushLiteral ? (uint32_t)bcImplicit(*p)
               : group == BcGroup::PushLiteralExt && p + 1 < tVInfo.end ? p[1]
                                                                       : UINT32_MAX;
  return i < tVInfo.numLiterals && isOldDouble(tVInfo.firstLiteral[i]);
}

// Marks the temps assigned `literal`, `... op literal` or `... literal op`
// (through a dup or not).
void markLikelyDoubles(void) {
  likelyDoubles = 0;
  const uint8_t *last = nullptr, *beforeLast = nullptr;
  for (const uint8_t *p = tVInfo.firstByte; p < tVInfo.end;) {
    int size = bcFormSize(bcInfo(*p).form);
    int t = popIntoTemp(p);
    if (t >= 0 && t < 64 && last) {
      const uint8_t *value = bcGroupOf(*last) == BcGroup::Dup ? beforeLast : last;
      bool arithmetic = value && bcGroupOf(*value) == BcGroup::SendSpecial && isArithmetic(bcImplicit(*value));
      if (value && (pushesDoubleLiteral(value) || (arithmetic && value == last && beforeLast && pushesDoubleLiteral(beforeLast))))
        likelyDoubles |= uint64_t{1} << t;
    }
    beforeLast = last;
    last = p;
    p += size;
  }
}

struct Recognised {
  Step steps[2 * maxOps + 1];
  int count = 0;  // steps of the chain
  Leaf leaves[maxLeaves];
  int leafCount = 0;
  const uint8_t *end = nullptr;
  int ops = 0;
  // A last comparison whose Boolean only decides a conditional jump: where
  // each answer continues (bytecode pcs), or null.
  const uint8_t *ifTrue = nullptr, *ifFalse = nullptr;
};

bool isJumpFalse(uint8_t op) { return bcGroupOf(op) == BcGroup::JumpFalseShort || bcGroupOf(op) == BcGroup::JumpFalse; }

// Where the Boolean that the instruction at p receives leads when it goes
// straight to a forward conditional jump, possibly through an unconditional
// forward jump (the shape of `a and: [x <= y]`): sets ifTrue and ifFalse.
void fusedTargets(const uint8_t *p, Recognised &r) {
  auto inMethod = [](const uint8_t *q, int size) { return q >= tVInfo.firstByte && q + size <= tVInfo.end; };
  if (!inMethod(p, 1)) return;
  BcGroup group = bcGroupOf(*p);
  if (group == BcGroup::JumpShort) {
    p = p + 1 + bcImplicit(*p);
  } else if (group == BcGroup::Jump) {
    if (!inMethod(p, 2)) return;
    const uint8_t *to = p + 2 + bcJumpDisplacement(*p, p[1], 0);
    if (to <= p) return;
    p = to;
  }
  if (!inMethod(p, 1)) return;
  group = bcGroupOf(*p);
  const uint8_t *after, *target;
  if (group == BcGroup::JumpFalseShort) {
    after = p + 1;
    target = p + 1 + bcImplicit(*p);
  } else if ((group == BcGroup::JumpFalse || group == BcGroup::JumpTrue) && inMethod(p, 2)) {
    after = p + 2;
    target = p + 2 + bcJumpDisplacement(*p, p[1], 0);
  } else {
    return;
  }
  if (target <= p || target >= tVInfo.end || after >= tVInfo.end) return;
  r.ifTrue = isJumpFalse(*p) ? after : target;
  r.ifFalse = isJumpFalse(*p) ? target : after;
}

// The longest chain that starts at pc, or count 0.
Recognised recognise(const uint8_t *pc) {
  Recognised best, r;
  int depth = 0;
  bool hinted = false;
  bool constantAt[maxDepth] = {};
  for (const uint8_t *p = pc; p < tVInfo.end && r.count < 2 * maxOps + 1;) {
    uint8_t op = *p;
    const BcGroupInfo &g = bcInfo(op);
    int size = bcFormSize(g.form);
    if (p + size > tVInfo.end) break;
    BcGroup group = bcGroupOf(op);
    Step s{};
    bool constant = false;
    Desc d{};
    if (group == BcGroup::PushTemp || group == BcGroup::PushTempExt) {
      int i = group == BcGroup::PushTemp ? bcImplicit(op) : p[1];
      if (i >= (int)tVInfo.numTemps + (int)tVInfo.numArgs) break;
      d = tempDesc(i);
      if (d.type != dMem && d.type != dMemFixed) break;
      hinted |= i < 64 && (likelyDoubles >> i & 1);
    } else if (group == BcGroup::PushLiteral || group == BcGroup::PushLiteralExt) {
      uint32_t i = group == BcGroup::PushLiteral ? (uint32_t)bcImplicit(op) : p[1];
      if (i >= tVInfo.numLiterals || !isOldDouble(tVInfo.firstLiteral[i])) break;
      d = dconst(tVInfo.firstLiteral[i]);
      constant = hinted = true;
    } else if (group == BcGroup::SendSpecial || group == BcGroup::SendSpecialExt ||
               group == BcGroup::SendSpecialNonImm) {
      uint32_t index = group == BcGroup::SendSpecial ? (uint32_t)bcImplicit(op) : p[1];
      Oop selector;
      if (depth < 2 || !specialOf(index, selector)) break;
      int special = (int)index;
      if (!isArithmetic(special) && !isComparison(special)) break;
      // A literal receiver of a comparison: its site has no Double path.
      if (isComparison(special) && constantAt[depth - 2]) break;
      // Two literals: the site sends (no Double path to stand for it).
      if (constantAt[depth - 1] && constantAt[depth - 2]) break;
      if (!tSiteDoubleApplies(special, selector)) break;
      s.special = special;
      s.selector = selector;
      if (r.ops == maxOps) break;
      r.steps[r.count++] = s;
      r.ops++;
      depth--;
      constantAt[depth - 1] = false;
      p += size;
      if (depth == 1 && r.ops >= 2 && hinted && !actionWithin(pc, p)) {
        // A comparison ends the chain. Its Boolean either decides a jump
        // (the fast path jumps where the answer leads) or is answered.
        best = r;
        best.end = p;
        if (isComparison(special)) fusedTargets(p, best);
        // An answer that the ordinary code fuses with its jump is no Boolean
        // in EBX: only the fused fast path can stand for it.
        const uint8_t *branch;
        bool fusedByOrdinaryCode =
            lookBranch(p, &branch) && !(r.steps[r.count - 2].push && r.leaves[r.steps[r.count - 2].leaf].constant);
        if (isComparison(special) && fusedByOrdinaryCode && !best.ifTrue) best = Recognised{};
      }
      if (isComparison(special)) break;
      continue;
    } else {
      break;
    }
    if (depth == maxDepth) break;
    int j = 0;
    while (j < r.leafCount && !(r.leaves[j].desc.type == d.type && r.leaves[j].desc.value == d.value)) j++;
    if (j == r.leafCount) {
      if (j == maxLeaves) break;
      r.leaves[r.leafCount++] = Leaf{d, constant};
    }
    s.push = true;
    s.leaf = j;
    r.steps[r.count++] = s;
    constantAt[depth++] = constant;
    p += size;
  }
  return best;
}

// Re-emits the selector check at at (same length) to read word.
void emitCheck(Emitter &e, uint32_t word) { cmpMemI(e, memAbs(word), 0); }

}  // namespace

void tChainReset(void) {
  chain = Chain{};
  if (enableSiteDoubleChains) markLikelyDoubles();
}

void tChainBegin(const uint8_t *pc, int top) {
  if (chain.active || !enableSiteDoubleChains || !enableSiteDoubles || framelessMethod || tVInfo.contextAccess ||
      deadCodeNative == tp)
    return;
  Oop cls = sysOop(doubleClassX);
  if (!isHeapOop(cls) || isNewOop(cls)) return;
  Recognised r = recognise(pc);
  if (r.count == 0 || top + maxDepth + 2 >= stackSimSize) return;
  tNeedRoom(64 + 24 * r.leafCount + 48 * r.ops);
  // What the slow path's first site would flush: both paths meet with it.
  tStackFlush(top, flushAll);
  optReset();
  edxState = ecxState = stUnknown;
  chain.active = true;
  chain.end = r.end;
  chain.baseTop = top;
  chain.ops = r.ops;
  chain.guardsSeen = 0;
  chain.checkCount = 0;
  chain.fused = r.ifTrue != nullptr;
  chain.done = Label{};
  Label slow;
  {
    TEmit t;
    Emitter &e = t.e;
    for (int j = 0; j < r.leafCount; j++) {
      Reg reg = leafRegs[j];
      t.raw([&] { tStackLoad(r.leaves[j].desc, reg); });
      if (!r.leaves[j].constant) {
        if (reg <= rEBX) testRI8(e, reg, 3);
        else testRI(e, reg, 3);
        jccLabel(e, ccNE, slow);
      }
      cmpMemI(e, mem(reg, 4), (int32_t)cls);
      jccLabel(e, ccNE, slow);
      movRM(e, reg, reg, 0);
    }
    int op = 0;
    for (int i = 0; i < r.count; i++) {
      if (r.steps[i].push) continue;
      chain.specials[op] = r.steps[i].special;
      bool seen = false;
      for (int c = 0; c < chain.checkCount; c++) seen |= chain.specials[chain.checkOp[c]] == r.steps[i].special;
      if (!seen) {
        chain.checks[chain.checkCount] = e.p;
        chain.checkOp[chain.checkCount++] = op;
        emitCheck(e, (uint32_t)(uintptr_t)&zeroWord);
        jccLabel(e, ccE, slow);
      }
      op++;
    }
    ffreeST(e, 7);
    Value stack[maxDepth];
    int depth = 0;
    auto operand = [&](int position) {
      Value v = stack[position];
      return v.leaf >= 0 ? mem(leafRegs[v.leaf]) : memAbs((uint32_t)(uintptr_t)&scratch[position]);
    };
    op = 0;
    for (int i = 0; i < r.count; i++) {
      const Step &s = r.steps[i];
      if (s.push) {
        stack[depth++] = Value{s.leaf};
        continue;
      }
      bool last = ++op == r.ops;
      int position = depth - 2;
      if (isComparison(s.special)) {
        // The receiver against the argument, popped: unordered is false.
        static const Cond whenTrue[] = {ccB, ccA, ccBE, ccAE};
        fldM64(e, operand(position));
        fpuOpM64(e, fpuComp, operand(position + 1));
        fnstswAX(e);
        sahf(e);
        if (r.ifTrue) {
          // Where the Boolean would lead, with the stack as the chain found it.
          addAction(akCondJump, r.ifFalse, top, jccOpen(e, ccP, false));
          addAction(akCondJump, r.ifFalse, top, jccOpen(e, (Cond)(whenTrue[s.special - 2] ^ 1), false));
          addAction(akJump, r.ifTrue, top, jmpOpen(e, false));
          break;
        }
        movRI(e, rEBX, tFalse);
        jccLabel(e, ccP, chain.done);
        jccLabel(e, (Cond)(whenTrue[s.special - 2] ^ 1), chain.done);
        movRI(e, rEBX, tTrue);
        jmpLabel(e, chain.done);
        break;
      }
      Mem result = memAbs((uint32_t)(uintptr_t)&scratch[position]);
      if (last) {
        tSiteBoxDouble(e, rEAX, slow, false);
        result = mem(rEDI, 12);
      }
      fldM64(e, operand(position));
      fpuOpM64(e, tSiteFpuOp(s.special), operand(position + 1));
      fstpM64(e, result);
      tSiteInfNaNTest(e, last ? mem(rEDI, 16) : memAbs((uint32_t)(uintptr_t)&scratch[position] + 4), slow);
      stack[position] = Value{-1};
      depth--;
      if (last) {
        movRR(e, rEBX, rEDI);
        jmpLabel(e, chain.done);
      }
    }
    bindLabel(e, slow);
  }
  doubleChains++;
}

void tChainSiteGuard(uint32_t classWordAddress) {
  if (!chain.active) return;
  if (chain.guardsSeen < maxOps) chain.guards[chain.guardsSeen] = classWordAddress;
  chain.guardsSeen++;
}

void tChainEnd(const uint8_t *pc, int top) {
  if (!chain.active || pc != chain.end) return;
  // Both paths meet here with the answer in EBX; a slow path of another
  // shape (which the recogniser should have refused) keeps the fast path
  // failing.
  bool sound = chain.guardsSeen == chain.ops &&
               (chain.fused || (top == chain.baseTop + 1 && stackSim[top].type == dReg && stackSim[top].value == 3));
  for (int c = 0; c < chain.checkCount; c++) {
    Emitter at{chain.checks[c], chain.checks[c], chain.checks[c] + 16};
    emitCheck(at, sound ? chain.guards[chain.checkOp[c]] : (uint32_t)(uintptr_t)&zeroWord);
  }
  {
    TEmit t;
    bindLabel(t.e, chain.done);
  }
  optReset();
  edxState = ecxState = stUnknown;
  chain.active = false;
}

// The simulated operand stack: descriptors turned into x86 code when a value
// must be materialised, the send set-up, instance-variable access with the
// inline store check and the generated store routines, and the return.
//
// Registers hold values only within one instruction's code, except EBX (a
// send's result, named by a register descriptor), EDX (self's body pointer
// while edxState is 1) and ECX (self while ecxState is 0, the body of
// temporary t's object while it is -3-t). Any code that may clobber EDX or
// ECX sets the states to stUnknown.
#include <cstdio>

#include "mman/mmIncGC.h"
#include "mman/mmRegistry.h"
#include "stack/glue.h"
#include "stack/lookup.h"
#include "tran/nmZone.h"
#include "tran/tInternal.h"

static const char reportedPath[] = "src/tran/tstack";

Emitter tCode;
Desc stackSim[stackSimSize];
int stackEmpty;
int16_t edxState, ecxState;
Desc seSelf;
bool framelessMethod;
uint32_t storeFirstEntry[5], storeSecondEntry[5], storeImmutableEntry[5], storeCheckEntry[5];

namespace {
Emitter &e = tCode;  // the code emitter: tp is its pointer
}  // namespace

void emitCallRel(uint32_t target) { callAbs(e, target); }

void emitCallOut(uint32_t target) {
  emitCallRel(target);
  genMapRelCall(here());
}

void emitJmpRel32(uint32_t target) { jmpAbs(e, target); }

void emitLoadCount(Reg r, uint32_t n) {
  if (n > 255 || r > rEBX) {
    movRI(e, r, n);
    return;
  }
  xorRR(e, r, r);
  if (n) movRI8(e, r, (uint8_t)n);
}

namespace {

bool smallImmediate(Oop o) { return isImmediate(o) && (int32_t)o >= -128 && (int32_t)o <= 127; }

// Stack positions map to frame words below the register arguments.
int32_t positionDisp(int j) { return -16 - 4 * j; }

[[noreturn]] void badType(const char *op, int line) { tFault(op, reportedPath, line); }

void movImm(Reg reg, Oop o) {
  movRI(e, reg, o);
  genMapLit(o, here(), -4);
}

}  // namespace

Desc spillDesc(int j) { return dmem(dMemFixed, rEBP, positionDisp(j)); }

Desc tempDesc(int i) {
  if (framelessMethod) return dreg(i == 0 ? rESI : rEDI);
  int n = tVInfo.numArgs;
  int idx = n >= 2 ? 255 - n + i : 253 + i;
  if (idx < 253) return dmem(dMemFixed, rEBP, 1016 - 4 * idx);
  if (idx < 255) return dmem(i < n ? dMemFixed : dMem, rEBP, idx == 253 ? -16 : -20);
  return dmem(dMem, rEBP, -24 - 4 * (idx - 255));
}

void tStackLoad(const Desc &d, Reg r) {
  switch (d.type) {
    case dReg:
      if (descReg(d) != r) movRR(e, r, descReg(d));
      return;
    case dConst:
      if (enableLeanForms && d.value != 0) {
        movImm(r, d.value);  // one instruction where xor and a byte move take two
      } else if (isImmediate(d.value) && d.value <= 255 && r <= rEBX) {
        emitLoadCount(r, d.value);
      } else {
        movImm(r, d.value);
      }
      return;
    case dStack:
      popR(e, r);
      return;
    case dMem:
    case dMemFixed:
      movRM(e, r, descBase(d), descDisp(d));
      return;
    default: badType("Bad type in tStackLoad", 353);
  }
}

void tStackLoadBase(const Desc &d, Reg r) {
  if (d.type == dAbs) {
    movRA(e, r, d.value);
  } else if (d.type == dNMethod) {
    movRI(e, r, d.value);
    genMapLocProg(here(), -4);
  } else if (d.type == dFlags || d.type > dNMethod || d.type < 0) {
    badType("Bad type in tStackLoadBase", 470);
  } else {
    tStackLoad(d, r);
  }
}

void tStackCompare(const Desc &d, Reg r) {
  switch (d.type) {
    case dReg:
      cmpRR(e, r, descReg(d));
      return;
    case dConst:
      if (smallImmediate(d.value)) {
        cmpRI(e, r, (int32_t)d.value);
      } else {
        cmpRI32(e, r, d.value);
        genMapLit(d.value, here(), -4);
      }
      return;
    case dStack:
      popR(e, rEAX);
      cmpRR(e, r, rEAX);
      return;
    case dMem:
    case dMemFixed:
      cmpRMem(e, r, mem(descBase(d), descDisp(d)));
      return;
    case dAbs:
      cmpRA(e, r, d.value);
      return;
    default: badType("Bad type in tStackCompareBase", 653);
  }
}

void tStackStore(const Desc &d, Reg base, int32_t disp) {
  switch (d.type) {
    case dReg:
      movMR(e, base, disp, descReg(d));
      return;
    case dConst:
      if (enableLeanForms) {
        // One instruction, no scratch register.
        movMI(e, base, disp, d.value);
        genMapLit(d.value, here(), -4);
        return;
      }
      if (isImmediate(d.value) && d.value <= 255) {
        xorRR(e, rEAX, rEAX);
        movRI8(e, rEAX, (uint8_t)d.value);
      } else {
        movImm(rEAX, d.value);
      }
      break;
    case dStack:
      popMem(e, mem(base, disp));
      return;
    case dMem:
    case dMemFixed: tStackLoad(d, rEAX); break;
    default: badType("Bad type in tStackStore", 0);
  }
  movMR(e, base, disp, rEAX);
}

void tStackPush(int j) {
  Desc &d = stackSim[j];
  switch (d.type) {
    case dReg: pushR(e, descReg(d)); break;
    case dConst:
      if (smallImmediate(d.value)) {
        pushI8(e, (int8_t)d.value);
      } else {
        pushI(e, d.value);
        genMapLit(d.value, here(), -4);
      }
      break;
    case dMem:
    case dMemFixed:
      pushM(e, descBase(d), descDisp(d));
      break;
    case dNMethod:
      pushI(e, d.value);
      genMapLocProg(here(), -4);
      break;
    case dStack: return;
    default: badType("Bad type in tStackPush", 271);
  }
  d = Desc{dStack, (uint32_t)j};
}

void tStackFlush(int top, StackFlush m) {
  int stop = stackEmpty;
  for (int j = top; j > stackEmpty; j--) {
    const Desc &d = stackSim[j];
    bool lazy;
    if (m == flushRegisters)
      lazy = d.type == dConst || d.type == dStack || d.type == dAbs || d.type == dNMethod || d.type == dFlags ||
             isFrameWord(d);
    else if (m == flushMutable)
      lazy = d.type == dConst || d.type == dNMethod || (d.type == dMemFixed && descBase(d) == rEBP);
    else
      lazy = false;
    if (!lazy) {
      stop = j;
      break;
    }
  }
  int low = stackEmpty + 1;
  while (low <= stop && stackSim[low].type == dStack) low++;
  for (int j = low; j <= stop; j++) tStackPush(j);
}

void tStackClear(int top) {
  for (int j = stackEmpty + 1; j <= top; j++) stackSim[j] = Desc{dStack, (uint32_t)j};
}

void emitArgs(int n, int top) {
  int rpos = top - n;
  tStackFlush(rpos - 1, flushAll);
  Desc receiver = stackSim[rpos];
  if (n == 1) {
    tStackLoad(stackSim[top], rESI);
  } else if (n == 2) {
    tStackLoad(stackSim[top], rEDI);
    tStackLoad(stackSim[top - 1], rESI);
  } else if (n > 2) {
    if (receiver.type == dStack) receiver = spillDesc(rpos);
    for (int j = rpos; j <= top - 2; j++) tStackPush(j);
    tStackLoad(stackSim[top], rEDI);
    tStackLoad(stackSim[top - 1], rESI);
  }
  tStackLoad(receiver, rEBX);
  stackSim[rpos] = dreg(rEBX);
}

void tDup(int top) {
  const Desc d = stackSim[top];
  if (d.type == dReg) {
    tStackFlush(top, flushAll);
    stackSim[top + 1] = d;
  } else if (d.type == dStack) {
    movRM(e, rEBX, rESP, 0);
    stackSim[top + 1] = dreg(rEBX);
  } else {
    stackSim[top + 1] = d;
  }
}

void tLoadInst(void) {
  if (edxState == 1) return;
  // The path of the optimisation record may already hold self's body in
  // EDX: it then jumps past this load.
  const bool pathHasBody = optRecord.valid && optRecord.pc == tp && optRecord.savedEdx == 1;
  const int16_t pathEcx = optRecord.savedEcx;
  // Self is in EBX without a frame, in ECX when ecxState is 0, else in the
  // frame's self word.
  if (framelessMethod) {
    movRM(e, rEDX, rEBX, 0);
  } else if (ecxState == 0) {
    movRM(e, rEDX, rECX, 0);
  } else if (ecxState == stUnknown) {
    movRM(e, rECX, rEBP, -12);
    movRM(e, rEDX, rECX, 0);
    ecxState = 0;
  } else {
    movRM(e, rEDX, rEBP, -12);
    movRM(e, rEDX, rEDX, 0);
  }
  edxState = 1;
  // Past the load, ECX is what both paths agree on.
  if (pathHasBody && optReFix("tLoadInst") && ecxState != pathEcx) ecxState = stUnknown;
}

// The holder (in a register) must be a pointer object whose size code
// covers slot h.reach: its tag, then the flags word's pointers bit and size
// code against one bound, six instructions where the check passes.
// Otherwise the bad bytecode is reported, with the stack flushed so that a
// context made meanwhile sees the instruction's pc and operands, and the
// method answers self should the report return. The report's return maps
// back to the instruction's pc, but not the other way: a context stopped
// at that pc (after the send before it, or at a block's start) resumes at
// the instruction, never at the report. The code after the check sees the
// translator's state as it was before.
void tCheckSlotHolder(Reg holder, const SlotHolder &h, int top) {
  Label fail, ok;
  testRI(e, holder, 3);
  jccLabel(e, ccNE, fail, true);
  movRM(e, rEAX, holder, 8);
  andRI(e, rEAX, (int32_t)(fHasPtrs | fSizeMask));
  cmpRI32(e, rEAX, fHasPtrs | ((4 * h.reach + 3) << fSizeShift));
  jccLabel(e, ccA, ok);
  bindLabel(e, fail);
  Desc saved[stackSimSize];
  std::copy(stackSim, stackSim + top + 1, saved);
  const int16_t edx = edxState, ecx = ecxState;
  tStackFlush(top, flushAll);
  emitLoadCount(rEBX, h.reportedPc);
  emitCallOut(glueAddress(rtBadBytecode));
  genMapReport(h.pc, here());
  tStackLoad(seSelf, rEBX);
  tReturn();
  std::copy(saved, saved + top + 1, stackSim);
  edxState = edx;
  ecxState = ecx;
  bindLabel(e, ok);
}

void tLoadLocalIndirect(int t, uint32_t i, int top, const SlotHolder &h) {
  if (tVInfo.contextAccess) {
    tStackFlush(top, flushRegisters);
    tStackLoad(tempDesc(t), rEBX);
    tCheckSlotHolder(rEBX, h, top);
    emitLoadCount(rECX, 4 * i);
    emitCallOut(glueAddress(rtLoadContextInstVar));
    edxState = ecxState = stUnknown;
    stackSim[top + 1] = dreg(rEBX);
    return;
  }
  if (ecxState != -3 - t) {
    if (ecxState != stUnknown) tStackFlush(top, flushMutable);
    tStackLoad(tempDesc(t), rECX);
    tCheckSlotHolder(rECX, h, top);
    movRM(e, rECX, rECX, 0);
    ecxState = (int16_t)(-3 - t);
  }
  stackSim[top + 1] = dmem(dMem, rECX, (int32_t)(4 * i));
}

namespace {

bool isSelfDesc(const Desc &o) { return o.type == seSelf.type && o.value == seSelf.value; }

// A constant that needs no store check: immediate or in perm space.
bool needsNoCheck(const Desc &v) {
  return v.type == dConst && (isImmediate(v.value) || isPermAddress(v.value));
}

}  // namespace

int enableIntegerStores = 1;
int enableStoreKeepsBody = 1;
uint32_t integerStores;

namespace {

// Self's body into EDX from the frame (a call may have moved it).
void reloadSelfBody(void) {
  movRM(e, rEDX, rEBP, -12);
  movRM(e, rEDX, rEDX, 0);
}

}  // namespace

bool storesClassLayout(uint32_t slot) {
  return (slot == (uint32_t)classSuperclassSlot || slot == (uint32_t)classFormatSlot) && tVInfo.owner &&
         instancesMayBeClasses(tVInfo.owner);
}

// The call answers nothing; a refused store sends from it, so its return
// maps back to the next instruction as the context store's does.
void tStoreClassSlot(uint32_t slot, const Desc &value, const uint8_t *nextPc) {
  tStackLoad(seSelf, rESI);
  tStackLoad(value, rEBX);
  emitLoadCount(rECX, slot);
  emitCallOut(glueAddress(rtStoreClassSlot));
  genMapOnly(nextPc, here());
  edxState = ecxState = stUnknown;
  tHoistInvalidate();
  optReset();
}

void tStoreInst(const Desc &o, uint32_t i, const Desc &v, const uint8_t *nextPc) {
  if (tVInfo.contextAccess) {
    tStackLoad(o, rESI);
    tStackLoad(v, rEBX);
    emitLoadCount(rECX, i);
    emitCallOut(glueAddress(rtStoreContextInstVar));
    genMapOnly(nextPc, here());
  } else if (i > 3) {
    tStackLoad(v, rEBX);
    emitLoadCount(rECX, 4 * i);
    if (isSelfDesc(o)) {
      emitCallOut(storeFirstEntry[4]);
    } else {
      tStackLoad(o, rESI);
      emitCallOut(storeSecondEntry[4]);
    }
    genMapOnly(nextPc, here());
    tHoistInvalidate();
  } else {
    bool selfBody = isSelfDesc(o) && edxState == 1;
    // The record's path stores a SmallInteger, which needs no barrier: it
    // gets a copy of the store without it (below), the record's jump
    // re-pointed there.
    const bool intCopy = enableIntegerStores && optApplies(v) && optRecord.fixup && v.type == dReg &&
                         (o.type == dMem || o.type == dMemFixed);
    const OptRecord fast = optRecord;
    if (intCopy) optReset();
    // Every way out of the store leaves self's body in EDX (the calls' ways
    // load it again from the frame).
    const bool keepBody = enableStoreKeepsBody && isSelfDesc(o) && !framelessMethod;
    tStackLoad(o, rESI);
    tStackLoad(v, rEBX);
    Label store, done, immutable;
    movRM(e, rEDI, rESI, 8);
    btRI(e, rEDI, 27);  // immutable
    jccLabel(e, ccAE, store, true);
    bindLabel(e, immutable);
    emitCallOut(storeImmutableEntry[i]);
    genMapOnly(nextPc, here());
    tHoistInvalidate();
    if (keepBody) reloadSelfBody();
    // The copy and the loads lie between the jumps and their end.
    const bool near = !intCopy && !keepBody;
    jmpLabel(e, done, near);
    bindLabel(e, store);
    if (!selfBody) movRM(e, rEDX, rESI, 0);
    movMR(e, rEDX, (int32_t)(4 * i), rEBX);
    if (!needsNoCheck(v)) {
      movRI(e, rEAX, oldNewSpaceBoundary);
      cmpRR(e, rEAX, rESI);
      jccLabel(e, ccA, done, near);  // a new object
      testRI8(e, rEBX, 1);
      jccLabel(e, ccNE, done, near);  // an immediate value
      emitCallOut(storeCheckEntry[i]);
      tHoistInvalidate();
      if (keepBody) reloadSelfBody();
    }
    if (intCopy) {
      jmpLabel(e, done);
      uint8_t *fastStart = tp;
      tStackLoad(o, rESI);
      testMemI8(e, mem(rESI, 11), (uint8_t)(fImmutable >> 24));
      jccLabel(e, ccNE, immutable);
      if (!selfBody) movRM(e, rEDX, rESI, 0);
      movMR(e, rEDX, (int32_t)(4 * i), rEBX);
      // Out of a short jump's reach the copy goes and the path runs the
      // store above.
      int32_t d = (int32_t)(fastStart - fast.fixup);
      if (fast.wide) memcpy(fast.fixup - 4, &d, 4);
      else if (d < 128) fast.fixup[-1] = (uint8_t)d;
      else tp = fastStart;
      if (tp != fastStart) {
        integerStores++;
        if (fast.carried) optCarriedReFixes++;
      }
    }
    bindLabel(e, done);
    if (keepBody) {
      optReset();
      edxState = 1;
      ecxState = stUnknown;
      return;
    }
  }
  edxState = ecxState = stUnknown;
  optReset();
}

void tStoreLocalIndirect(int t, uint32_t i, const Desc &v, const uint8_t *nextPc, const SlotHolder &h, int top) {
  tStackLoad(tempDesc(t), rESI);
  tCheckSlotHolder(rESI, h, top);
  tStoreInst(dreg(rESI), i, v, nextPc);
}

int enableLeanReturn = 1;

void tReturn(void) {
  if (!framelessMethod && enableLeanReturn) {
    leave(e);  // one instruction for the two
  } else if (!framelessMethod) {
    movRR(e, rESP, rEBP);
    popR(e, rEBP);
  }
  uint32_t n = tVInfo.numArgs;
  if (n <= 2) ret(e);
  else retN(e, (uint16_t)(4 * n - 4));  // the arguments beyond the two in registers
}

namespace {

// Store routine i (0-3), or 4 for "store inst var N" (the byte offset in ECX).
void emitStoreRoutine(int n) {
  int i = n < 0 ? 4 : n;
  storeFirstEntry[i] = here();
  movRM(e, rESI, rEBP, -12);  // self
  storeSecondEntry[i] = here();
  movRM(e, rEDX, rESI, 0);
  movRM(e, rEDI, rESI, 8);
  btRI(e, rEDI, 27);  // immutable
  Label store;
  jccLabel(e, ccAE, store, true);
  storeImmutableEntry[i] = here();
  if (i == 4) shrRI(e, rECX, 2);
  else emitLoadCount(rECX, (uint32_t)i);
  pushI(e, glueAddress(rtAttemptToAssign));  // return into the glue
  ret(e);
  bindLabel(e, store);
  if (i == 4) movMemR(e, memIndex(rEDX, rECX), rEBX);
  else movMR(e, rEDX, 4 * i, rEBX);
  tStoreCheck(rESI, rEBX, rEDI, true, rEAX, nullptr, nullptr, true, &storeCheckEntry[i]);
}

// A conditional skip: in routine form a jump over a ret taken when the
// check goes on (the opposite condition), inline a short jump to the end.
void skipIf(uint8_t cc, bool routine, TxJumps &skips) {
  if (routine) {
    Label goOn;
    jccLabel(e, (Cond)((cc ^ 1) & 0x0F), goOn, true);
    ret(e);
    bindLabel(e, goOn);
  } else {
    skips.add8(cc);
  }
}

}  // namespace

// Compares are unsigned and strict as the object memory's own range tests:
// a header exactly at a boundary belongs to the space above it.
void tStoreCheck(Reg o, Reg v, Reg f, bool flagsLoaded, Reg bound, TxJumps *slow, void (*extra)(void), bool routine,
                 uint32_t *entry) {
  TxJumps skips, toNewValue, toPermCheck, routineSlow;
  TxJumps &slowExits = routine ? routineSlow : *slow;
  auto slowIf = [&](uint8_t cc) {
    if (routine) slowExits.add8(cc);
    else slowExits.add32(cc & 0x0F);
  };
  // 1, 2: an object in new space, or an immediate value, needs nothing.
  // The lean inline form compares the object with the boundary itself and
  // loads the register only for the tests that follow.
  const bool lean = enableLeanForms && !routine;
  if (lean) {
    cmpRI32(e, o, oldNewSpaceBoundary);
    skipIf(jB, routine, skips);
  } else {
    movRI(e, bound, oldNewSpaceBoundary);
    cmpRR(e, bound, o);
    skipIf(jA, routine, skips);
  }
  if (v <= rEBX) {
    if (v == rEAX) testALI8(e, 1);
    else testRI8(e, v, 1);
    skipIf(jNE, routine, skips);
  } else {
    btRI(e, v, 0);
    skipIf(jB, routine, skips);
  }
  if (lean) movRI(e, bound, oldNewSpaceBoundary);
  if (entry) *entry = here();
  if (!flagsLoaded) movRM(e, f, o, 8);
  // 4: a new value.
  cmpRR(e, bound, v);
  toNewValue.add8(jA);
  // 5: the incremental collector marking, a marked object and an unmarked value.
  btRI(e, f, 29);
  toPermCheck.add8(jAE);
  movRA(e, rEAX, (uint32_t)(uintptr_t)&currentIncGCState);
  andRI(e, rEAX, 0xFF);
  cmpRI(e, rEAX, 0x6D);  // marking
  toPermCheck.add8(jNE);
  movRM(e, rEAX, v, 8);
  btRI(e, rEAX, 29);
  slowIf(jAE);
  // 6: an old value into a perm object not yet in the old table.
  toPermCheck.land();
  movRI(e, bound, oldPermSpaceBoundary);
  cmpRR(e, bound, v);
  skipIf(jA, routine, skips);
  cmpRR(e, bound, o);
  skipIf(jBE, routine, skips);
  btRI(e, f, 15);
  skipIf(jB, routine, skips);
  if (routine) slowExits.add8(jShort);
  else slowExits.addJmp32();
  if (extra && !routine) extra();
  // 7: a new value into an object not yet in the table.
  toNewValue.land();
  btRI(e, f, 28);
  slowIf(jAE);
  if (routine) {
    ret(e);
    routineSlow.land();
    pushI(e, glueAddress(rtCheckStore));  // return into the glue
    ret(e);
  }
  skips.land();
}

void initStoreInst(void) {
  tGenerate1(emitStoreRoutine, -1, "store inst var N");
  for (int i = 3; i >= 0; i--) tGenerate1(emitStoreRoutine, i, "store inst var");
}

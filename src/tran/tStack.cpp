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
#include "tran/nmZone.h"
#include "tran/tInternal.h"

static const char thisFile[] = "src/tran/tstack";

Emitter tCode;
Desc stackSim[stackSimSize];
int stackEmpty;
int16_t edxState, ecxState;
Desc seSelf;
bool framelessMethod;
uint32_t storeFirstEntry[5], storeSecondEntry[5], storeImmutableEntry[5], storeCheckEntry[5];

void modrmMem(int reg, int base, int32_t disp) {
  int r = (reg & 7) << 3;
  if (disp == 0 && base != 5) {
    b1(r | base);
    if (base == 4) b1(0x24);
  } else if (fits8(disp)) {
    b1(0x40 | r | base);
    if (base == 4) b1(0x24);
    b1((uint8_t)disp);
  } else {
    b1(0x80 | r | base);
    if (base == 4) b1(0x24);
    l4((uint32_t)disp);
  }
}

void modrmReg(int reg, int rm) { b1(0xC0 | (reg << 3) | rm); }

void emitCallRel(uint32_t target) {
  b1(0xE8);
  l4(target - (here() + 4));
}

void emitCallOut(uint32_t target) {
  emitCallRel(target);
  genMapRelCall(here());
}

void emitJmpRel32(uint32_t target) {
  b1(0xE9);
  l4(target - (here() + 4));
}

void emitLoadCount(int reg, uint32_t n) {
  if (n > 255 || reg > 3) {
    b1(0xB8 + reg);
    l4(n);
    return;
  }
  b1(0x33);
  modrmReg(reg, reg);
  if (n) {
    b1(0xB0 + reg);
    b1(n);
  }
}

namespace {

bool smallImmediate(Oop o) { return isImmediate(o) && (int32_t)o >= -128 && (int32_t)o <= 127; }

// Stack positions map to frame words below the register arguments.
int32_t positionDisp(int j) { return -16 - 4 * j; }

[[noreturn]] void badType(const char *op, int line) { tFault(op, thisFile, line); }

void movImm(int reg, Oop o) {
  b1(0xB8 + reg);
  l4(o);
  genMapLit(o, here(), -4);
}

}  // namespace

Desc spillDesc(int j) { return dmem(dMemFixed, 5, positionDisp(j)); }

Desc tempDesc(int i) {
  if (framelessMethod) return dreg(i == 0 ? 6 : 7);
  int n = tVInfo.numArgs;
  int idx = n >= 2 ? 255 - n + i : 253 + i;
  if (idx < 253) return dmem(dMemFixed, 5, 1016 - 4 * idx);
  if (idx < 255) return dmem(i < n ? dMemFixed : dMem, 5, idx == 253 ? -16 : -20);
  return dmem(dMem, 5, -24 - 4 * (idx - 255));
}

void tStackLoad(const Desc &d, int r) {
  switch (d.type) {
    case dReg:
      if ((int)d.value != r) {
        b1(0x89);
        modrmReg((int)d.value, r);
      }
      return;
    case dConst:
      if (enableLeanForms && d.value != 0) {
        movImm(r, d.value);  // one instruction where xor and a byte move take two
      } else if (isImmediate(d.value) && d.value <= 255 && r < 4) {
        b1(0x33);
        modrmReg(r, r);
        if (d.value) {
          b1(0xB0 + r);
          b1(d.value);
        }
      } else {
        movImm(r, d.value);
      }
      return;
    case dStack:
      b1(0x58 + r);
      return;
    case dMem:
    case dMemFixed:
      b1(0x8B);
      modrmMem(r, descBase(d), descDisp(d));
      return;
    default: badType("Bad type in tStackLoad", 353);
  }
}

void tStackLoadBase(const Desc &d, int r) {
  if (d.type == dAbs) {
    b1(0x8B);
    b1(0x05 | (r << 3));
    l4(d.value);
  } else if (d.type == dNMethod) {
    b1(0xB8 + r);
    l4(d.value);
    genMapLocProg(here(), -4);
  } else if (d.type == dFlags || d.type > dNMethod || d.type < 0) {
    badType("Bad type in tStackLoadBase", 470);
  } else {
    tStackLoad(d, r);
  }
}

void tStackCompare(const Desc &d, int r) {
  switch (d.type) {
    case dReg:
      b1(0x3B);
      modrmReg(r, (int)d.value);
      return;
    case dConst:
      if (smallImmediate(d.value)) {
        b1(0x83);
        modrmReg(7, r);
        b1(d.value);
      } else {
        b1(0x81);
        modrmReg(7, r);
        l4(d.value);
        genMapLit(d.value, here(), -4);
      }
      return;
    case dStack:
      b1(0x58);
      b1(0x3B);
      modrmReg(r, 0);
      return;
    case dMem:
    case dMemFixed:
      b1(0x3B);
      modrmMem(r, descBase(d), descDisp(d));
      return;
    case dAbs:
      b1(0x3B);
      b1(0x05 | (r << 3));
      l4(d.value);
      return;
    default: badType("Bad type in tStackCompareBase", 653);
  }
}

void tStackStore(const Desc &d, int base, int32_t disp) {
  switch (d.type) {
    case dReg:
      b1(0x89);
      modrmMem((int)d.value, base, disp);
      return;
    case dConst:
      if (enableLeanForms) {
        // mov dword [base+disp], imm32: one instruction, no scratch register.
        b1(0xC7);
        modrmMem(0, base, disp);
        l4(d.value);
        genMapLit(d.value, here(), -4);
        return;
      }
      if (isImmediate(d.value) && d.value <= 255) {
        b1(0x33);
        b1(0xC0);
        b1(0xB0);
        b1(d.value);
      } else {
        movImm(0, d.value);
      }
      break;
    case dStack:
      b1(0x8F);
      modrmMem(0, base, disp);
      return;
    case dMem:
    case dMemFixed: tStackLoad(d, 0); break;
    default: badType("Bad type in tStackStore", 0);
  }
  b1(0x89);
  modrmMem(0, base, disp);
}

void tStackPush(int j) {
  Desc &d = stackSim[j];
  switch (d.type) {
    case dReg: b1(0x50 + d.value); break;
    case dConst:
      if (smallImmediate(d.value)) {
        b1(0x6A);
        b1(d.value);
      } else {
        b1(0x68);
        l4(d.value);
        genMapLit(d.value, here(), -4);
      }
      break;
    case dMem:
    case dMemFixed:
      b1(0xFF);
      modrmMem(6, descBase(d), descDisp(d));
      break;
    case dNMethod:
      b1(0x68);
      l4(d.value);
      genMapLocProg(here(), -4);
      break;
    case dStack: return;
    default: badType("Bad type in tStackPush", 271);
  }
  d = Desc{dStack, (uint32_t)j};
}

void tStackFlush(int top, int mode) {
  int m = mode > 3 ? mode - 4 : mode;
  int stop = stackEmpty;
  for (int j = top; j > stackEmpty; j--) {
    const Desc &d = stackSim[j];
    bool lazy;
    if (m == 1)
      lazy = d.type == dConst || d.type == dStack || d.type == dAbs || d.type == dNMethod || d.type == dFlags ||
             (isMemDesc(d) && descBase(d) == 5);
    else if (m == 2)
      lazy = d.type == dConst || d.type == dNMethod || (d.type == dMemFixed && descBase(d) == 5);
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
  tStackFlush(rpos - 1, 3);
  Desc receiver = stackSim[rpos];
  if (n == 1) {
    tStackLoad(stackSim[top], 6);
  } else if (n == 2) {
    tStackLoad(stackSim[top], 7);
    tStackLoad(stackSim[top - 1], 6);
  } else if (n > 2) {
    if (receiver.type == dStack) receiver = spillDesc(rpos);
    for (int j = rpos; j <= top - 2; j++) tStackPush(j);
    tStackLoad(stackSim[top], 7);
    tStackLoad(stackSim[top - 1], 6);
  }
  tStackLoad(receiver, 3);
  stackSim[rpos] = dreg(3);
}

void tDup(int top) {
  const Desc d = stackSim[top];
  if (d.type == dReg) {
    tStackFlush(top, 3);
    stackSim[top + 1] = d;
  } else if (d.type == dStack) {
    b1(0x8B);
    b1(0x1C);
    b1(0x24);
    stackSim[top + 1] = dreg(3);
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
  if (framelessMethod) {
    b1(0x8B);
    modrmMem(2, 3, 0);
  } else if (ecxState == 0) {
    b1(0x8B);
    b1(0x11);
  } else if (ecxState == stUnknown) {
    b1(0x8B);
    b1(0x4D);
    b1(0xF4);
    b1(0x8B);
    b1(0x11);
    ecxState = 0;
  } else {
    b1(0x8B);
    b1(0x55);
    b1(0xF4);
    b1(0x8B);
    b1(0x12);
  }
  edxState = 1;
  // Past the load, ECX is what both paths agree on.
  if (pathHasBody && optReFix("tLoadInst") && ecxState != pathEcx) ecxState = stUnknown;
}

void tLoadLocalIndirect(int t, uint32_t i, int top) {
  if (tVInfo.contextAccess) {
    tStackFlush(top, 5);
    tStackLoad(tempDesc(t), 3);
    emitLoadCount(1, 4 * i);
    emitCallOut(glueAddress(rtLoadContextInstVar));
    edxState = ecxState = stUnknown;
    stackSim[top + 1] = dreg(3);
    return;
  }
  if (ecxState != -3 - t) {
    if (ecxState != stUnknown) tStackFlush(top, 6);
    tStackLoad(tempDesc(t), 1);
    b1(0x8B);
    b1(0x09);
    ecxState = (int16_t)(-3 - t);
  }
  stackSim[top + 1] = dmem(dMem, 1, (int32_t)(4 * i));
}

namespace {

bool isSelfDesc(const Desc &o) { return o.type == seSelf.type && o.value == seSelf.value; }

// A constant that needs no store check: immediate or in perm space.
bool needsNoCheck(const Desc &v) {
  return v.type == dConst && (isImmediate(v.value) || isPermAddress(v.value));
}

}  // namespace

void tStoreInst(const Desc &o, uint32_t i, const Desc &v, const uint8_t *nextPc) {
  if (tVInfo.contextAccess) {
    tStackLoad(o, 6);
    tStackLoad(v, 3);
    emitLoadCount(1, i);
    emitCallOut(glueAddress(rtStoreContextInstVar));
    genMapOnly(nextPc, here());
  } else if (i > 3) {
    tStackLoad(v, 3);
    emitLoadCount(1, 4 * i);
    if (isSelfDesc(o)) {
      emitCallOut(storeFirstEntry[4]);
    } else {
      tStackLoad(o, 6);
      emitCallOut(storeSecondEntry[4]);
    }
    genMapOnly(nextPc, here());
  } else {
    bool selfBody = isSelfDesc(o) && edxState == 1;
    tStackLoad(o, 6);
    tStackLoad(v, 3);
    for (uint8_t b : {0x8B, 0x7E, 0x08, 0x0F, 0xBA, 0xE7, 0x1B, 0x73, 0x00}) b1(b);
    uint8_t *jncStore = tp;
    emitCallOut(storeImmutableEntry[i]);
    genMapOnly(nextPc, here());
    b1(0xEB);
    b1(0);
    uint8_t *jmpDone = tp;
    jncStore[-1] = (uint8_t)(tp - jncStore);
    if (!selfBody) {
      b1(0x8B);
      b1(0x16);
    }
    b1(0x89);
    modrmMem(3, 2, (int32_t)(4 * i));
    uint8_t *jaeDone = nullptr, *jnzDone = nullptr;
    if (!needsNoCheck(v)) {
      b1(0xB8);
      l4(oldNewSpaceBoundary);
      for (uint8_t b : {0x3B, 0xC6, 0x77, 0x00}) b1(b);  // cmp eax, esi; ja done: a new object
      jaeDone = tp;
      for (uint8_t b : {0xF6, 0xC3, 0x01, 0x75, 0x00}) b1(b);
      jnzDone = tp;
      emitCallOut(storeCheckEntry[i]);
    }
    jmpDone[-1] = (uint8_t)(tp - jmpDone);
    if (jaeDone) jaeDone[-1] = (uint8_t)(tp - jaeDone);
    if (jnzDone) jnzDone[-1] = (uint8_t)(tp - jnzDone);
  }
  edxState = ecxState = stUnknown;
  optReset();
}

void tStoreLocalIndirect(int t, uint32_t i, const Desc &v, const uint8_t *nextPc) {
  tStoreInst(tempDesc(t), i, v, nextPc);
}

void tReturn(void) {
  if (!framelessMethod) {
    b1(0x89);
    b1(0xEC);
    b1(0x5D);
  }
  uint32_t n = tVInfo.numArgs;
  if (n <= 2) {
    b1(0xC3);
  } else {
    b1(0xC2);
    w2((uint16_t)(4 * n - 4));
  }
}

namespace {

// Store routine i (0-3), or 4 for "store inst var N" (the byte offset in ECX).
void emitStoreRoutine(int n) {
  int i = n < 0 ? 4 : n;
  storeFirstEntry[i] = here();
  for (uint8_t b : {0x8B, 0x75, 0xF4}) b1(b);
  storeSecondEntry[i] = here();
  for (uint8_t b : {0x8B, 0x16, 0x8B, 0x7E, 0x08, 0x0F, 0xBA, 0xE7, 0x1B, 0x73, 0x00}) b1(b);
  uint8_t *jncStore = tp;
  storeImmutableEntry[i] = here();
  if (i == 4) {
    for (uint8_t b : {0xC1, 0xE9, 0x02}) b1(b);
  } else {
    emitLoadCount(1, (uint32_t)i);
  }
  b1(0x68);
  l4(glueAddress(rtAttemptToAssign));
  b1(0xC3);
  jncStore[-1] = (uint8_t)(tp - jncStore);
  if (i == 4) {
    for (uint8_t b : {0x89, 0x1C, 0x0A}) b1(b);
  } else {
    b1(0x89);
    modrmMem(3, 2, 4 * i);
  }
  tStoreCheck(6, 3, 7, true, 0, nullptr, nullptr, true, &storeCheckEntry[i]);
}

// A conditional skip: in routine form a jump over a ret taken when the
// check goes on (the opposite condition), inline a short jump to the end.
void skipIf(uint8_t cc, bool routine, TxJumps &skips) {
  if (routine) {
    b1(cc ^ 1);
    b1(1);
    b1(0xC3);
  } else {
    skips.add8(cc);
  }
}

void bitTest(int reg, uint8_t bit) {
  b1(0x0F);
  b1(0xBA);
  b1(0xE0 | reg);
  b1(bit);
}

void cmpRegs(int a, int b) {
  b1(0x3B);
  b1(0xC0 | a << 3 | b);
}

}  // namespace

// Compares are unsigned and strict as the object memory's own range tests:
// a header exactly at a boundary belongs to the space above it.
void tStoreCheck(int o, int v, int f, bool flagsLoaded, int e, TxJumps *slow, void (*extra)(void), bool routine,
                 uint32_t *entry) {
  TxJumps skips, toNewValue, toPermCheck, routineSlow;
  TxJumps &slowExits = routine ? routineSlow : *slow;
  auto slowIf = [&](uint8_t cc) {
    if (routine) slowExits.add8(cc);
    else slowExits.add32(cc & 0x0F);
  };
  // 1, 2: an object in new space, or an immediate value, needs nothing.
  b1(0xB8 | e);
  l4(oldNewSpaceBoundary);
  cmpRegs(e, o);
  skipIf(jA, routine, skips);
  if (v <= 3) {
    if (v == 0) {
      b1(0xA8);
    } else {
      b1(0xF6);
      b1(0xC0 | v);
    }
    b1(1);
    skipIf(jNE, routine, skips);
  } else {
    bitTest(v, 0);
    skipIf(jB, routine, skips);
  }
  if (entry) *entry = here();
  if (!flagsLoaded) {
    b1(0x8B);
    b1(0x40 | f << 3 | o);
    b1(8);
  }
  // 4: a new value.
  cmpRegs(e, v);
  toNewValue.add8(jA);
  // 5: the incremental collector marking, a marked object and an unmarked value.
  bitTest(f, 29);
  toPermCheck.add8(jAE);
  b1(0x8B);
  b1(0x05);
  l4((uint32_t)(uintptr_t)&currentIncGCState);
  for (uint8_t b : {0x81, 0xE0, 0xFF, 0x00, 0x00, 0x00, 0x83, 0xF8, 0x6D}) b1(b);
  toPermCheck.add8(jNE);
  b1(0x8B);
  b1(0x40 | v);
  b1(8);
  bitTest(0, 29);
  slowIf(jAE);
  // 6: an old value into a perm object not yet in the old table.
  toPermCheck.land();
  b1(0xB8 | e);
  l4(oldPermSpaceBoundary);
  cmpRegs(e, v);
  skipIf(jA, routine, skips);
  cmpRegs(e, o);
  skipIf(jBE, routine, skips);
  bitTest(f, 15);
  skipIf(jB, routine, skips);
  if (routine) slowExits.add8(jShort);
  else slowExits.addJmp32();
  if (extra && !routine) extra();
  // 7: a new value into an object not yet in the table.
  toNewValue.land();
  bitTest(f, 28);
  slowIf(jAE);
  if (routine) {
    b1(0xC3);
    routineSlow.land();
    b1(0x68);
    l4(glueAddress(rtCheckStore));
    b1(0xC3);
  }
  skips.land();
}

void initStoreInst(void) {
  tGenerate1(emitStoreRoutine, -1, "store inst var N");
  for (int i = 3; i >= 0; i--) tGenerate1(emitStoreRoutine, i, "store inst var");
}

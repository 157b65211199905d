// The code before the first bytecode: the fixed entry sequence, the
// primitive call through the glue, the frame build with its stack check,
// the temporaries; the primitive tail after the last bytecode; and the abort
// routines that a failed stack check enters.
//
// Entry offsets (4-aligned n-methods): cannot-resume entry 20 (mov eax,
// abort; call eax), abort offset field 27, methods: PIC-miss call 29 (returns
// at 34), checked entry 36, non-immediate entry 43, no-check/glue entry 50;
// blocks: the single entry 32. nmLayout's globals hold the same values.
#include <algorithm>
#include <cstring>

#include "mman/mmAccess.h"
#include "mman/mmRegistry.h"
#include "stack/glue.h"
#include "stack/rtSupport.h"
#include "stack/vmRequests.h"
#include "tran/methodCheck.h"
#include "tran/methodHeader.h"
#include "tran/nmZone.h"
#include "tran/primTable.h"
#include "tran/tInternal.h"

uint32_t AbortSendTable[3], AbortPrimFailTable[3], AbortNoFrame;
int enableLeanEntry = 1;
int enableArgumentRegisters = 1;
uint8_t *argsInRegsAt;
uint32_t argumentRegisterCompares;
namespace {
// Where the code that took an argument from its register starts (null: no
// such code), for the resumption stub at the method's end.
uint8_t *argsResumeTo;
// Longer methods are left alone: the stub's distance is a 16-bit field.
constexpr ptrdiff_t argumentRegistersMaxBytecodes = 255;
}  // namespace
uint32_t primReturnEntry;
bool primHasReturn;

namespace {

Emitter &e = tCode;  // the code emitter: tp is its pointer

uint32_t abortRoutine(uint32_t frameSize, bool hasPrimitive, uint32_t numArgs) {
  uint32_t k = std::min(numArgs, 2u);
  if (frameSize == 0) return AbortNoFrame;
  return hasPrimitive ? AbortPrimFailTable[k] : AbortSendTable[k];
}

void tPushArgs(uint32_t numArgs) {
  pushR(e, rEBX);
  if (numArgs >= 1) pushR(e, rESI);
  if (numArgs >= 2) pushR(e, rEDI);
}

// The frame size that the translation uses (0: frameless).
uint32_t decideFrameSize(const uint8_t *firstByte) {
  if (tVInfo.frameSize) return tVInfo.frameSize;
  // At most what the n-method's counts hold (a damaged header's 255 temporaries).
  if (tVInfo.numTemps) return std::min(std::max(12, tVInfo.numTemps + 2), 255);
  if (tVInfo.contextAccess) return 12;
  if (mhFramelessCandidate(firstByte, (size_t)(tVInfo.end - firstByte), tVInfo.numArgs)) return 0;
  return 12;
}

void tMethodEntries(uint32_t frameSize) {
  uint32_t nm = startNMethod;
  movRI(e, rEAX, abortRoutine(frameSize, tVInfo.primitive >= 0, tVInfo.numArgs));
  callR(e, rEAX);
  nop(e);
  nop(e);
  if (tVInfo.block) {
    cNopGenTo((uint8_t *)(uintptr_t)(nm + nMethodBlockEntry));
    return;
  }
  emitCallRel(glueAddress(rtPICAbortSendMiss));
  cNopGenTo((uint8_t *)(uintptr_t)(nm + nMethodEntry));
  Label miss = labelAt(nm + nMethodAbortSendMissOffset);
  if (enableLeanForms && tVInfo.receiverTag) {
    // The tag tests fill the checked entry exactly (near jumps instead of
    // padding), so no padding runs on every call. A SmallInteger jumps to
    // the no-check entry; anything else falls into the jump to the miss.
    if (tVInfo.receiverTag == 3) {
      Label noCheck = labelAt(nm + nMethodEntryNoCheck);
      testRI(e, rEBX, 2);
      jccLabel(e, ccNE, noCheck);
      jmpLabel(e, miss, true);
    } else {
      movRR(e, rEAX, rEBX);
      andRI(e, rEAX, 3);
      cmpRI(e, rEAX, 1);
      jccLabel(e, ccNE, miss);
    }
    if (here() != nm + nMethodEntryNoCheck) tFault("Entry sequence does not fill the entry", "src/tran/tprologue", __LINE__);
    return;
  }
  if (enableLeanEntry && !tVInfo.receiverTag && !mayReceiveImmediates(tVInfo.owner)) {
    // Only heap receivers: an immediate is a miss. The class compare at
    // the non-immediate entry jumps to the no-check entry on a hit, so a
    // hit runs two instructions from there and four from the checked entry.
    Label nonImmediate = labelAt(nm + nMethodEntryNonImmediate), noCheck = labelAt(nm + nMethodEntryNoCheck);
    testRI8(e, rEBX, 3);
    jccLabel(e, ccE, nonImmediate, true);
    jmpLabel(e, miss, true);
    if (here() != nm + nMethodEntryNonImmediate) tFault("Entry sequence does not fill the entry", "src/tran/tprologue", __LINE__);
    cmpRMem(e, rEDX, mem(rEBX, 4));
    jccLabel(e, ccE, noCheck, true);
    jmpLabel(e, miss, true);
    if (here() != nm + nMethodEntryNoCheck) tFault("Entry sequence does not fill the entry", "src/tran/tprologue", __LINE__);
    return;
  }
  // The receiver's tag (SmallInteger 3, any immediate 1), or its class word
  // against the class in EDX; a mismatch is a miss.
  if (tVInfo.receiverTag == 3) {
    testRI8(e, rEBX, 2);
    jccLabel(e, ccE, miss, true);
  } else {
    movRR(e, rEAX, rEBX);
    andRI(e, rEAX, 3);
    if (tVInfo.receiverTag == 1) {
      cmpRI(e, rEAX, 1);
    } else {
      Label compare;
      jccLabel(e, ccNE, compare, true);
      movRM(e, rEAX, rEBX, 4);
      bindLabel(e, compare);
      cmpRR(e, rEAX, rEDX);
    }
    jccLabel(e, ccNE, miss, true);
  }
  cNopGenTo((uint8_t *)(uintptr_t)(nm + nMethodEntryNoCheck));
}

// The call of a C primitive through its glue; answers whether a failure
// continuation (jmp to the frame build, offset word) follows.
bool emitPrimitiveCall(const PrimEntry *entry, bool dropsFailureCode) {
  uint32_t n = tVInfo.numArgs;
  void *fn = entry->function;
  if (entry->kind > pkUserVarArg) tFault("This primitive type is not recognized", "src/tran/taux", 1087);
  if (entry->kind == pkTranslated) fn = translatedPrimFallback ? translatedPrimFallback(entry) : nullptr;
  if (!fn) {
    if (dropsFailureCode) xorRR(e, rEDX, rEDX);
    else movRI(e, rEDX, tNil);
    return false;
  }
  movRI(e, rEDX, (uint32_t)(uintptr_t)fn);
  if (entry->kind == pkCVarArg || entry->kind == pkUserVarArg) {
    emitLoadCount(rECX, n);
    emitCallOut(glueAddress(rtPrimGlueVarArgMany));
  } else {
    const GlueEntry *table = entry->kind == pkUserFixed ? UserPrimGlueTable : PrimGlueTable;
    if (n > 3) emitLoadCount(rECX, n);
    emitCallOut(glueAddress(table[std::min(n, 4u)]));
  }
  return true;
}

const PrimEntry *tPrimEntry;
int primFirstOperand;
const uint8_t *primFirstByte;

}  // namespace

// Whether an immediate may be a receiver of the owner's methods: the owner
// is SmallInteger, Character or one of their superclasses, or unknown (no
// class). A hierarchy changed later only costs speed: an immediate that
// reaches a method translated without the immediates' compare misses, and
// the miss makes a PIC (or, without PICs, relinks) whose case enters at
// no-check.
bool mayReceiveImmediates(Oop owner) {
  if (!owner || !isClassLike(owner)) return true;
  // An image-made hierarchy may be cyclic: a long chain counts as a hit.
  for (uint32_t root : {(uint32_t)smallIntegerClassX, (uint32_t)characterClassX})
    if (walkSuperclasses(sysOop(root), [owner](Oop c) { return c == owner; }) != ChainEnd::ended) return true;
  return false;
}

void tPrimMarker(void) {
  Label frameBuild;
  jmpLabel(e, frameBuild, true);
  emitLong(e, here() - startNMethod);  // the offset word
  // Every method whose primitive is called gets a return point, with or
  // without the return-point marker: any C primitive may commit (an
  // allocation that raises a request is enough), and a commit continues
  // here. Without the marker it is mapped from pc 3, the primitive number's
  // last byte, which no instruction uses.
  primReturnEntry = here();
  genMapOnly(primFirstByte + (primHasReturn ? 3 : 2), here());
  movRM(e, rEBX, rEBP, -16 - 4 * primFirstOperand);
  tReturn();
  bindLabel(e, frameBuild);
}

uint32_t firstWordTemplate(bool frameless, bool hasPrimitive, uint32_t numArgs) {
  uint32_t abort = abortRoutine(frameless ? 0 : 12, hasPrimitive, numArgs);
  return 0xB8 | (abort << 8);
}

void restoreNMethodPostRelocation(uint32_t nm) {
  NMethod *m = nmAt(nm);
  zoneWord(nm + nmHeaderBytes) = firstWordTemplate(nmFrameSize(m) == 0, nmHasPrimitive(m), nmNumArgs(m));
}

void initTemps(const uint8_t *firstByte, int &top) {
  uint32_t nm = startNMethod;
  uint32_t frameSize = decideFrameSize(firstByte);
  tVInfo.frameSize = (uint8_t)frameSize;
  framelessMethod = frameSize == 0;
  seSelf = framelessMethod ? dreg(rEBX) : dmem(dMemFixed, rEBP, -12);
  uint32_t n = tVInfo.numArgs;
  top = n >= 2 ? 1 : (int)n - 1;
  primReturnEntry = 0;
  primHasReturn = tVInfo.primReturnPoint;

  tMethodEntries(frameSize);
  primFirstOperand = top + tVInfo.numTemps + 1;
  primFirstByte = firstByte;
  if (tVInfo.primitive >= 0) {
    tPrimEntry = getPrimEntry((uint32_t)tVInfo.primitive);
    const uint8_t *after = firstByte + 3 + (primHasReturn ? 1 : 0);
    uint8_t next = after < tVInfo.end ? *after : 0;
    bool drops = next == 102 || next == 69 || next == 86;
    if (tPrimEntry->kind == pkTranslated) {
      TxPrimDescriptor *d = (TxPrimDescriptor *)tPrimEntry->function;
      tp = d->emitter(tp, d, drops);
    } else if (emitPrimitiveCall(tPrimEntry, drops)) {
      tPrimMarker();
    }
  }
  const uint8_t *leafBranch = nullptr;
  uint8_t *leafFixup = nullptr;
  if (!framelessMethod) {
    tYoungSetter();
    tFramelessTest(!tVInfo.receiverTag && !mayReceiveImmediates(tVInfo.owner));
    tFramelessSum();
    tFramelessSumStore();
    tFramelessChoice();
    leafBranch = tLeafReturn();
    pushR(e, rEBP);
    movRR(e, rEBP, rESP);
    subRI(e, rESP, 4);
    pushI(e, nm);
    genMapLocProg(here(), -4);
    // The stack check: ESP, less the frame's words beyond 12, against the
    // limit; below it, the cannot-resume entry.
    uint32_t limit = (uint32_t)(uintptr_t)&stackLimit;
    if (frameSize <= 12) {
      cmpRA(e, rESP, limit);
    } else {
      leaRM(e, rEAX, rESP, 48 - 4 * (int32_t)frameSize);
      cmpRA(e, rEAX, limit);
    }
    uint32_t target = nm + nMethodCannotResumeEntry;
    Label cannotResume = labelAt(target);
    jccLabel(e, ccB, cannotResume, here() + 2 - target <= 120);
    tPushArgs(std::min(n, 2u));
    uint32_t t = tVInfo.numTemps;
    if (t == 1) {
      pushI(e, tNil);
    } else if (t > 1) {
      movRI(e, rEAX, tNil);
      for (uint32_t i = 0; i < t; i++) pushR(e, rEAX);
    }
    if (tVInfo.primitive >= 0) pushR(e, rEDX);
    // The leaf's other way goes to its branch; the code after this jump,
    // where resumptions enter, is the whole ordinary code.
    if (leafBranch) leafFixup = jmpOpen(e, false);
    top += (int)t;
    for (int j = 0; j <= top; j++) stackSim[j] = Desc{dStack, (uint32_t)j};
  }
  stackEmpty = top;
  if (!framelessMethod && tVInfo.primitive >= 0) stackSim[++top] = Desc{dStack, (uint32_t)top};
  // The frame build stored the arguments and left their registers alone;
  // a primitive's failure path need not have.
  argsInRegsAt = !framelessMethod && tVInfo.primitive < 0 && !tVInfo.block &&
                         tVInfo.end - firstByte <= argumentRegistersMaxBytecodes
                     ? tp
                     : nullptr;
  argsResumeTo = nullptr;
  uint16_t distance = (uint16_t)(here() - (nm + nMethodAbortOffsetOffset));
  memcpy((void *)(uintptr_t)(nm + nMethodAbortOffsetOffset), &distance, 2);
  actionReset(tVInfo.end);
  if (leafFixup) tLeafBranch(leafBranch, leafFixup, stackEmpty);
}

// The first argument of one is in ESI, the last two of more in ESI and
// EDI: the frame words at -16 and -20. Only where nothing has been emitted
// since the frame build (no loop head either: a back-edge to the same
// place would come without them).
bool tArgumentInRegister(const Desc &d, Reg *r) {
  if (!enableArgumentRegisters || !argsInRegsAt || tp != argsInRegsAt || d.type != dMemFixed || descBase(d) != rEBP)
    return false;
  if (descDisp(d) == -16 && tVInfo.numArgs >= 1) *r = rESI;
  else if (descDisp(d) == -20 && tVInfo.numArgs >= 2) *r = rEDI;
  else return false;
  argsResumeTo = argsInRegsAt;
  return true;
}

void tFinishMethod(void) {
  uint32_t nm = startNMethod;
  if (argsResumeTo) {
    // A trapped stack check (the abort routines) and a context at the
    // method's start resume at the abort offset's place with the frame
    // built but the argument registers not loaded: that place is this stub,
    // which loads them from the frame, out of the straight path.
    tNeedRoom(16);
    uint32_t distance = here() - (nm + nMethodAbortOffsetOffset);
    if (distance > 0xFFFF) tFault("The arguments' resumption lies out of reach", "src/tran/tprologue", __LINE__);
    movRM(e, rESI, rEBP, -16);
    if (tVInfo.numArgs >= 2) movRM(e, rEDI, rEBP, -20);
    jmpAbs(e, (uint32_t)(uintptr_t)argsResumeTo);
    uint16_t field = (uint16_t)distance;
    memcpy((void *)(uintptr_t)(nm + nMethodAbortOffsetOffset), &field, 2);
    argsResumeTo = nullptr;
  }
  if (tVInfo.primitive < 0) return;
  genMapOnly(tVInfo.firstByte, here());
  uint32_t restart = here() - nm;
  movRI(e, rEBX, (uint32_t)(uintptr_t)tPrimEntry);
  movRI(e, rEAX, glueAddress(rtCarefulCallPrim));
  callR(e, rEAX);
  // Two aligned words: the restart offset and the return point's.
  uint8_t *end = (uint8_t *)(((uintptr_t)tp + 11) & ~(uintptr_t)3);
  while (tp < end - 8) nop(e);
  emitLong(e, restart);
  emitLong(e, primReturnEntry ? primReturnEntry - nm : 0xFFFFFFFFu);
}

namespace {

// push glue; ret: continues in the glue routine.
void continueInGlue(GlueEntry glue) {
  pushI(e, glueAddress(glue));
  ret(e);
}

// The return address points at the n-method's abort offset field; that
// address plus the distance the field holds is pushed in its place.
void emitAbort(int k, GlueEntry glue) {
  popR(e, rEAX);
  movzxRM16(e, rECX, rEAX, 0);
  addRR(e, rECX, rEAX);
  pushR(e, rECX);
  if (!glue) {
    continueInGlue(rtCannotResume);
    return;
  }
  addRI(e, rEBP, -16);
  cmpRR(e, rESP, rEBP);
  Label dead;
  jccLabel(e, ccBE, dead, true);
  subRI(e, rEBP, -16);
  popR(e, rEAX);
  tPushArgs((uint32_t)k);
  pushR(e, rEAX);
  continueInGlue(glue);
  bindLabel(e, dead);
  subRI(e, rEBP, -16);
  continueInGlue(rtCannotResume);
}

void emitAbortSend(int k) { emitAbort(k, rtAbortSend); }
void emitAbortPrimFail(int k) { emitAbort(k, rtAbortPrimFail); }
void emitAbortNoFrame(void) { emitAbort(0, nullptr); }

}  // namespace

void initTxAborts(void) {
  for (int k = 0; k < 3; k++) {
    AbortSendTable[k] = tGenerate1(emitAbortSend, k, "abort send");
    AbortPrimFailTable[k] = tGenerate1(emitAbortPrimFail, k, "abort prim fail");
  }
  AbortNoFrame = tGenerate(emitAbortNoFrame, "abort send no frame");
}

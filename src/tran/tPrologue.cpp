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

#include "mman/mmRegistry.h"
#include "stack/glue.h"
#include "stack/rtSupport.h"
#include "stack/vmRequests.h"
#include "tran/methodHeader.h"
#include "tran/nmZone.h"
#include "tran/primTable.h"
#include "tran/tInternal.h"

uint32_t AbortSendTable[3], AbortPrimFailTable[3], AbortNoFrame;
uint32_t primReturnEntry;
bool primHasReturn;

namespace {

uint32_t abortRoutine(uint32_t frameSize, bool hasPrimitive, uint32_t numArgs) {
  uint32_t k = std::min(numArgs, 2u);
  if (frameSize == 0) return AbortNoFrame;
  return hasPrimitive ? AbortPrimFailTable[k] : AbortSendTable[k];
}

void tPushArgs(uint32_t numArgs) {
  b1(0x53);
  if (numArgs >= 1) b1(0x56);
  if (numArgs >= 2) b1(0x57);
}

// The frame size that the translation uses (0: frameless).
uint32_t decideFrameSize(const uint8_t *firstByte) {
  if (tVInfo.frameSize) return tVInfo.frameSize;
  if (tVInfo.numTemps) return std::max(12, tVInfo.numTemps + 2);
  if (tVInfo.contextAccess) return 12;
  if (mhFramelessCandidate(firstByte, (size_t)(tVInfo.end - firstByte), tVInfo.numArgs)) return 0;
  return 12;
}

void tMethodEntries(uint32_t frameSize) {
  uint32_t nm = startNMethod;
  b1(0xB8);
  l4(abortRoutine(frameSize, tVInfo.primitive >= 0, tVInfo.numArgs));
  b1(0xFF);
  b1(0xD0);
  b1(0x90);
  b1(0x90);
  if (tVInfo.block) {
    cNopGenTo((uint8_t *)(uintptr_t)(nm + nMethodBlockEntry));
    return;
  }
  emitCallRel(glueAddress(rtPICAbortSendMiss));
  cNopGenTo((uint8_t *)(uintptr_t)(nm + nMethodEntry));
  const uint32_t miss = nm + nMethodAbortSendMissOffset;
  if (enableLeanForms && tVInfo.receiverTag) {
    // The tag tests fill the checked entry exactly (near jumps instead of
    // padding), so no padding runs on every call. A SmallInteger jumps to
    // the no-check entry; anything else falls into the jump to the miss.
    if (tVInfo.receiverTag == 3) {
      for (uint8_t b : {0xF7, 0xC3, 0x02, 0x00, 0x00, 0x00, 0x0F, 0x85}) b1(b);  // test ebx, 2; jne no-check
      l4(nm + nMethodEntryNoCheck - (here() + 4));
      b1(0xEB);
      b1((uint8_t)(int8_t)((int32_t)miss - (int32_t)(here() + 1)));
    } else {
      for (uint8_t b : {0x89, 0xD8, 0x83, 0xE0, 0x03, 0x83, 0xF8, 0x01, 0x0F, 0x85}) b1(b);  // ...; cmp eax, 1; jne
      l4(miss - (here() + 4));
    }
    if (here() != nm + nMethodEntryNoCheck) tFault("Entry sequence does not fill the entry", "src/tran/tprologue", __LINE__);
    return;
  }
  switch (tVInfo.receiverTag) {
    case 3:
      for (uint8_t b : {0xF6, 0xC3, 0x02, 0x74, 0x00}) b1(b);
      break;
    case 1:
      for (uint8_t b : {0x89, 0xD8, 0x83, 0xE0, 0x03, 0x83, 0xF8, 0x01, 0x75, 0x00}) b1(b);
      break;
    default:
      for (uint8_t b : {0x89, 0xD8, 0x83, 0xE0, 0x03, 0x75, 0x03, 0x8B, 0x43, 0x04, 0x3B, 0xC2, 0x75, 0x00}) b1(b);
  }
  tp[-1] = (uint8_t)(int8_t)((int32_t)miss - (int32_t)here());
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
    if (dropsFailureCode) {
      b1(0x33);
      b1(0xD2);
    } else {
      b1(0xBA);
      l4(tNil);
    }
    return false;
  }
  b1(0xBA);
  l4((uint32_t)(uintptr_t)fn);
  if (entry->kind == pkCVarArg || entry->kind == pkUserVarArg) {
    emitLoadCount(1, n);
    emitCallOut(glueAddress(rtPrimGlueVarArgMany));
  } else {
    const GlueEntry *table = entry->kind == pkUserFixed ? UserPrimGlueTable : PrimGlueTable;
    if (n > 3) emitLoadCount(1, n);
    emitCallOut(glueAddress(table[std::min(n, 4u)]));
  }
  return true;
}

const PrimEntry *tPrimEntry;
int primFirstOperand;
const uint8_t *primFirstByte;

}  // namespace

void tPrimMarker(void) {
  b1(0xEB);
  b1(0);
  uint8_t *jmpToFrame = tp;
  l4(here() - startNMethod);
  // Every method whose primitive is called gets a return point, with or
  // without the return-point marker: any C primitive may commit (an
  // allocation that raises a request is enough), and a commit continues
  // here. Without the marker it is mapped from pc 3, the primitive number's
  // last byte, which no instruction uses.
  primReturnEntry = here();
  genMapOnly(primFirstByte + (primHasReturn ? 3 : 2), here());
  b1(0x8B);
  modrmMem(3, 5, -16 - 4 * primFirstOperand);
  tReturn();
  jmpToFrame[-1] = (uint8_t)(tp - jmpToFrame);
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
  seSelf = framelessMethod ? dreg(3) : dmem(dMemFixed, 5, -12);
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
  if (!framelessMethod) {
    for (uint8_t b : {0x55, 0x89, 0xE5, 0x83, 0xEC, 0x04, 0x68}) b1(b);
    l4(nm);
    genMapLocProg(here(), -4);
    uint32_t limit = (uint32_t)(uintptr_t)&stackLimit;
    if (frameSize <= 12) {
      b1(0x3B);
      b1(0x25);
      l4(limit);
    } else {
      int32_t disp = 48 - 4 * (int32_t)frameSize;
      b1(0x8D);
      if (fits8(disp)) {
        b1(0x44);
        b1(0x24);
        b1((uint8_t)disp);
      } else {
        b1(0x84);
        b1(0x24);
        l4((uint32_t)disp);
      }
      b1(0x3B);
      b1(0x05);
      l4(limit);
    }
    uint32_t target = nm + nMethodCannotResumeEntry;
    if (here() + 2 - target <= 120) {
      b1(0x72);
      b1((uint8_t)(int8_t)(target - (here() + 1)));
    } else {
      b1(0x0F);
      b1(0x82);
      l4(target - (here() + 4));
    }
    tPushArgs(std::min(n, 2u));
    uint32_t t = tVInfo.numTemps;
    if (t == 1) {
      b1(0x68);
      l4(tNil);
    } else if (t > 1) {
      b1(0xB8);
      l4(tNil);
      for (uint32_t i = 0; i < t; i++) b1(0x50);
    }
    if (tVInfo.primitive >= 0) b1(0x52);
    top += (int)t;
    for (int j = 0; j <= top; j++) stackSim[j] = Desc{dStack, (uint32_t)j};
  }
  stackEmpty = top;
  if (!framelessMethod && tVInfo.primitive >= 0) stackSim[++top] = Desc{dStack, (uint32_t)top};
  uint16_t distance = (uint16_t)(here() - (nm + nMethodAbortOffsetOffset));
  memcpy((void *)(uintptr_t)(nm + nMethodAbortOffsetOffset), &distance, 2);
  actionReset(tVInfo.end);
}

void tFinishMethod(void) {
  if (tVInfo.primitive < 0) return;
  uint32_t nm = startNMethod;
  genMapOnly(tVInfo.firstByte, here());
  uint32_t restart = here() - nm;
  b1(0xBB);
  l4((uint32_t)(uintptr_t)tPrimEntry);
  b1(0xB8);
  l4(glueAddress(rtCarefulCallPrim));
  b1(0xFF);
  b1(0xD0);
  uint8_t *end = (uint8_t *)(((uintptr_t)tp + 11) & ~(uintptr_t)3);
  while (tp < end - 8) b1(0x90);
  l4(restart);
  l4(primReturnEntry ? primReturnEntry - nm : 0xFFFFFFFFu);
}

namespace {

void emitAbort(int k, GlueEntry glue) {
  for (uint8_t b : {0x58, 0x0F, 0xB7, 0x08, 0x03, 0xC8, 0x51}) b1(b);
  if (!glue) {
    b1(0x68);
    l4(glueAddress(rtCannotResume));
    b1(0xC3);
    return;
  }
  for (uint8_t b : {0x83, 0xC5, 0xF0, 0x3B, 0xE5, 0x76, 0x00}) b1(b);
  uint8_t *jbeDead = tp;
  for (uint8_t b : {0x83, 0xED, 0xF0, 0x58}) b1(b);
  tPushArgs((uint32_t)k);
  b1(0x50);
  b1(0x68);
  l4(glueAddress(glue));
  b1(0xC3);
  jbeDead[-1] = (uint8_t)(tp - jbeDead);
  for (uint8_t b : {0x83, 0xED, 0xF0}) b1(b);
  b1(0x68);
  l4(glueAddress(rtCannotResume));
  b1(0xC3);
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

// Hand-written n-methods with the real entry layout (see handMethods.h).
//
// Offsets the layout must reproduce (the translator learns the same from its
// first translation): cannot-resume entry 20, abort offset field 27, the PIC
// abort call 29 (returning at 34), checked entry 36, non-immediate entry 43,
// glue/no-check entry 50; a block's single entry 32. buildHandMethod stops
// with a report when its code disagrees with nmLayout's globals.
#include "handMethods.h"

#include <cstring>
#include <deque>
#include <map>

#include "ext/exError.h"
#include "ext/exExecMem.h"
#include "mman/mmRegistry.h"
#include "stack/frameHooks.h"
#include "stack/glue.h"
#include "stack/vmRequests.h"
#include "tran/unaligned.h"
#include "tran/nmLayout.h"

// Emits x86 machine code for n-methods into blocks of executable memory and answers frame queries
// about them. buildHandMethod picks a stack-check failure target from handAborts, writes header
// and code in ascending order, and patches the abort distance once the end of the frame build is
// known. It files the result in methodsByOop, where the lookup hooks find it, while the address
// hooks decode words it left in the code. The frame code reaches these hooks through a table that
// installHandTranslatorHooks fills.
static const char reportedPath[] = "tools/boot/handmethods";

namespace {

std::map<Oop, uint32_t> methodsByOop;
// Generated code holds the address of its entry as an immediate, so entries must not move. A deque
// keeps element addresses valid across push_back, which a vector would not.
std::deque<PrimEntry> primEntries;  // the entries that restart points load

void expectAt(const Emitter &e, uint8_t *base, uint32_t offset, const char *what) {
  if ((uint32_t)(e.p - base) != offset)
    reportFatalf(esFatal | esCauseVMBug, reportedPath, __LINE__, "hand method: %s at %u, not %u", what,
                 (unsigned)(e.p - base), (unsigned)offset);
}

uint32_t address(const void *p) { return (uint32_t)(uintptr_t)p; }

// Emits an abort routine of the entry sequence (see initTxAborts): the
// resume point from the abort offset field becomes the return address; a
// frame header just built is completed with the receiver and register
// arguments and enters the glue routine; anything deeper cannot resume.
uint32_t emitAbort(Emitter &e, int registerArgs, GlueEntry glue) {
  uint32_t start = emitAddress(e);
  // The entry sequence gets here by a call placed directly before the abort offset field, so the
  // popped return address is the field's address, and adding the field's value gives the resume
  // point. EDX stays untouched because it may hold a primitive's failure code.
  popR(e, rEAX);
  movzxRM16(e, rECX, rEAX, 0);
  addRR(e, rECX, rEAX);
  pushR(e, rECX);
  if (!glue) {
    pushI(e, glueAddress(rtCannotResume));
    ret(e);
    return start;
  }
  Label dead;
  // A failed stack check leaves ESP at EBP-8, so with the resume point pushed it is EBP-12, above
  // the EBP-16 limit. Had the receiver already been pushed, ESP would be EBP-16 and the branch to
  // dead would be taken. Both paths add the 16 back to EBP.
  addRI(e, rEBP, -16);
  cmpRR(e, rESP, rEBP);
  jccLabel(e, ccBE, dead, true);
  subRI(e, rEBP, -16);
  popR(e, rEAX);
  pushR(e, rEBX);
  if (registerArgs >= 1) pushR(e, rESI);
  if (registerArgs >= 2) pushR(e, rEDI);
  pushR(e, rEAX);
  pushI(e, glueAddress(glue));
  ret(e);
  bindLabel(e, dead);
  subRI(e, rEBP, -16);
  pushI(e, glueAddress(rtCannotResume));
  ret(e);
  return start;
}

// The primitive map: the two words just below P.
uint32_t primMapEnd(uint32_t nm) {
  const NMethod *m = nmAt(nm);
  // With a trailer in a 768-byte block the answer is 764, so the restart offset lies at 756 and
  // the return offset at 760.
  return nm + m->usedSize - (nmHasTrailer(m) ? 4 : 0);
}

uint32_t hookVToNMethod(Oop method, int) {
  auto it = methodsByOop.find(method);
  return it == methodsByOop.end() ? 0 : it->second;
}
uint32_t hookAddNMethod(Oop method, Oop) {
  uint32_t nm = hookVToNMethod(method, 0);
  // Nothing is translated on demand: a method without a hand-built n-method is answered as
  // invalid.
  return nm ? nm : lookupInvalidMethod;
}
void hookCompact(void) {}
int32_t hookMapVToNPC(Oop, int32_t) { return -1; }
// The word that ends nMethodPrimitiveJumpSize bytes after the glue call's
// return address holds its own distance from the n-method's start.
// The word lies in the code, at any alignment.
uint32_t hookNmethFromPrimReturn(uint32_t failAddr) {
  uint32_t word = failAddr + nMethodPrimitiveJumpSize - 4;
  return word - codeU32(word);
}
uint32_t hookPrimitiveRestart(uint32_t nm) { return nm + codeU32(primMapEnd(nm) - 8); }
uint32_t hookPrimitiveReturn(uint32_t nm) { return nm + codeU32(primMapEnd(nm) - 4); }
uint32_t hookFirstNonPrimitive(uint32_t nm) {
  uint32_t field = nm + nMethodAbortOffsetOffset;
  // The field lies at an odd offset, hence the memcpy. The same distance serves stack-check aborts
  // and this query.
  uint16_t offset;
  memcpy(&offset, (const void *)(uintptr_t)field, sizeof offset);
  return field + offset;
}

}  // namespace

const HandAborts &handAborts(std::vector<ListingLine> *listing) {
  static HandAborts aborts;
  static uint8_t *code;
  // The routines are built once and shared, so a listing passed on a later call receives nothing.
  if (!code) {
    code = (uint8_t *)oeExecAlloc(512);
    Emitter e = makeEmitter(code, 512);
    e.listing = listing;
    for (int k = 0; k < 3; k++) {
      aborts.send[k] = emitAbort(e, k, rtAbortSend);
      aborts.primFail[k] = emitAbort(e, k, rtAbortPrimFail);
    }
    aborts.noFrame = emitAbort(e, 0, nullptr);
    emitNote(e, emitOffset(e), "(end)");
  }
  return aborts;
}

uint32_t handEntry(uint32_t nm) { return nm + (nmIsBlock(nmAt(nm)) ? nMethodBlockEntry : nMethodGlueEntry); }

void emitHandReturn(Emitter &e, uint32_t args) {
  movRR(e, rESP, rEBP);
  popR(e, rEBP);
  // The callee removes the receiver and all arguments but the last two, which is n-1 words: for 5
  // arguments, 16 bytes.
  if (args > 2) retN(e, (uint16_t)(4 * args - 4));
  else ret(e);
}

HandMethod buildHandMethod(const HandMethodSpec &spec, const HandBody &body, std::vector<ListingLine> *listing) {
  const HandAborts &aborts = handAborts();
  uint8_t *mem = (uint8_t *)oeExecAlloc(handMethodBytes);
  if (!mem) reportFatal("no executable memory for a hand method", esFatal | esCauseLimit, reportedPath, __LINE__);
  memset(mem, 0, handMethodBytes);
  NMethod *nm = (NMethod *)mem;
  nm->usedSize = handMethodBytes;
  nm->flags = (uint8_t)((spec.block ? nmfBlock : 0) | (spec.hasPrimitive ? nmfPrimitive : 0));
  nm->counts = nmPackCounts(spec.args, spec.temps, spec.frameSize);
  nm->method = spec.method ? spec.method : nilOop();  // contexts read it
  nm->selector = spec.selector;
  // Asked only after flags and counts are filled in, and primMapEnd asks again later, so these
  // header fields must not change in between.
  bool trailer = nmHasTrailer(nm);
  if (trailer) {
    mem[handMethodBytes - 3] = (uint8_t)spec.frameSize;
    mem[handMethodBytes - 2] = (uint8_t)spec.temps;
    mem[handMethodBytes - 1] = (uint8_t)spec.args;
  }
  HandMethod hm;
  hm.nm = address(mem);
  hm.args = spec.args;
  hm.temps = spec.temps;
  uint32_t registerArgs = spec.args < 2 ? spec.args : 2;

  // The last 12 bytes are withheld from the emitter: two words of primitive map and up to 4 bytes
  // of trailer.
  Emitter e = makeEmitter(mem, handMethodBytes - 12);
  e.listing = listing;
  e.p = mem + nmHeaderBytes;
  Label cannotResume;
  bindLabel(e, cannotResume);
  uint32_t abort = spec.frameSize == 0      ? aborts.noFrame
                   : spec.hasPrimitive     ? aborts.primFail[registerArgs]
                                           : aborts.send[registerArgs];
  // The 5-byte move and 2-byte call lead from offset 20 to 27, which makes the call's return
  // address the abort offset field.
  movRI(e, rEAX, abort);
  callR(e, rEAX);
  expectAt(e, mem, nMethodAbortOffsetOffset, "abort offset field");
  uint8_t *abortField = e.p;
  emitWord16(e, 0);
  emitNote(e, nMethodAbortOffsetOffset, "(data)");
  if (spec.block) {
    nopTo(e, mem + nMethodBlockEntry);
  } else {
    Label miss;
    bindLabel(e, miss);
    callAbs(e, glueAddress(rtPICAbortSendMiss));
    expectAt(e, mem, nMethodAbortSendMissReturnOffset, "PIC abort return");
    nopTo(e, mem + nMethodEntry);
    // An immediate receiver has nonzero low bits, and these bits themselves are compared with EDX
    // in place of a class. Otherwise the class is loaded from the object's second word.
    movRR(e, rEAX, rEBX);
    andRI(e, rEAX, 3);
    Label classTest;
    jccLabel(e, ccNE, classTest, true);
    expectAt(e, mem, nMethodEntryNonImmediate, "non-immediate entry");
    movRM(e, rEAX, rEBX, 4);
    bindLabel(e, classTest);
    cmpRR(e, rEAX, rEDX);
    jccLabel(e, ccNE, miss, true);
    expectAt(e, mem, nMethodGlueEntry, "glue entry");
  }

  Label frameBuild;
  if (spec.hasPrimitive) {
    const HandPrimitive &p = spec.primitive;
    movRI(e, rEDX, address(p.function));
    if (p.kind == pkCVarArg || p.kind == pkUserVarArg) {
      movRI(e, rECX, spec.args);
      callAbs(e, glueAddress(rtPrimGlueVarArgMany));
    } else {
      const GlueEntry *table = p.kind == pkUserFixed ? UserPrimGlueTable : PrimGlueTable;
      // Counts above 3 share the last table entry and need ECX to tell them apart: 7 arguments
      // load ECX with 7 and use index 4.
      if (spec.args > 3) movRI(e, rECX, spec.args);
      callAbs(e, glueAddress(table[spec.args < 4 ? spec.args : 4]));
    }
    jmpLabel(e, frameBuild, true);
    uint32_t wordOffset = emitOffset(e);
    emitLong(e, wordOffset);
    emitNote(e, wordOffset, "(data)");
    if (p.returnPoint) {
      hm.primReturn = emitAddress(e);
      // The slot just below the last temporary is the first operand, here the primitive's answer.
      // With 2 arguments and 1 temporary it is EBP-28.
      movRM(e, rEBX, rEBP, hm.tempOffset(spec.temps));
      emitHandReturn(e, spec.args);
    }
  }
  if (spec.frameSize > 0) {
    bindLabel(e, frameBuild);
    pushR(e, rEBP);
    movRR(e, rEBP, rESP);
    subRI(e, rESP, 4);
    pushI(e, hm.nm);
    uint32_t limit = address((const void *)&stackLimit);
    // Frames of up to 12 slots compare ESP itself; larger ones compare the depth beyond those 48
    // bytes. A frame size of 40 tests ESP-112.
    if (spec.frameSize <= 12) {
      cmpRA(e, rESP, limit);
    } else {
      leaRM(e, rEAX, rESP, 48 - 4 * (int32_t)spec.frameSize);
      cmpRA(e, rEAX, limit);
    }
    // The check precedes the receiver push because the abort routine pushes the receiver and
    // register arguments itself. The short form is used only while the backward distance stays
    // within 120 bytes.
    jccLabel(e, ccB, cannotResume, e.p + 2 - cannotResume.at <= 120);
    pushR(e, rEBX);
    if (registerArgs >= 1) pushR(e, rESI);
    if (registerArgs >= 2) pushR(e, rEDI);
    if (spec.temps == 1) {
      pushI(e, nilOop());
    } else if (spec.temps > 1) {
      movRI(e, rEAX, nilOop());
      for (uint32_t i = 0; i < spec.temps; i++) pushR(e, rEAX);
    }
    if (spec.hasPrimitive) pushR(e, rEDX);
  }
  // Measured from the field, not from the n-method's start, since the abort routine adds it to the
  // field's address.
  uint16_t distance = (uint16_t)(e.p - abortField);
  memcpy(abortField, &distance, 2);
  hm.firstNonPrimitive = emitAddress(e);
  // The body sees primReturn and firstNonPrimitive already set, but primRestart is still 0.
  body(e, hm);

  if (spec.hasPrimitive) {
    primEntries.push_back(PrimEntry{spec.primitive.function, (uint8_t)spec.args, (uint8_t)spec.primitive.kind, 0});
    hm.primRestart = emitAddress(e);
    movRI(e, rEBX, address(&primEntries.back()));
    movRI(e, rEAX, glueAddress(rtCarefulCallPrim));
    callR(e, rEAX);
    uint32_t end = primMapEnd(hm.nm);
    uint32_t restartOffset = hm.primRestart - hm.nm;
    uint32_t returnOffset = hm.primReturn ? hm.primReturn - hm.nm : 0xFFFFFFFFu;
    memcpy((void *)(uintptr_t)(end - 8), &restartOffset, 4);
    memcpy((void *)(uintptr_t)(end - 4), &returnOffset, 4);
  }
  emitNote(e, emitOffset(e), "(end)");
  // A spec without a method oop leaves the n-method unknown to the lookup hooks; building again
  // for the same oop replaces the earlier entry.
  if (spec.method) methodsByOop[spec.method] = hm.nm;
  return hm;
}

void installHandTranslatorHooks(void) {
  frameTranslatorHooks = {hookVToNMethod,        hookAddNMethod,        hookCompact,         hookCompact,
                          hookMapVToNPC,         hookNmethFromPrimReturn, hookPrimitiveRestart, hookPrimitiveReturn,
                          hookFirstNonPrimitive};
}

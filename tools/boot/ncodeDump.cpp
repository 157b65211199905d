// quelmar-ncode-dump: writes the hand-written n-methods and abort routines
// with the emitter's listing, for the end-to-end test that decodes the same
// bytes with GNU objdump. Output, per code block:
//   block <start address> <hex bytes>
//   <offset> <instruction text>      (one line per emitted instruction)
//   end
// Data words (the abort offset field, the primitive jump's offset word) are
// listed as "(data)"; the last line, "(end)", marks the end of the code.
#include <cstdio>

#include "bootMemory.h"
#include "handMethods.h"
#include "stack/vmRequests.h"

namespace {

// Builds the abort routines and a range of hand methods, and prints each as raw bytes beside its
// listing. The code is only emitted and read back, not executed, so bodies may hold instruction
// sequences that would make no sense to run. The boot memory must exist first because the frame
// build embeds nil. This function merely lends its address to the primitive methods, whatever
// their argument count.
Oop fakePrimitive(Oop receiver) { return receiver; }

void dump(uint32_t start, uint32_t bytes, const std::vector<ListingLine> &listing) {
  printf("block 0x%x ", start);
  for (uint32_t i = 0; i < bytes; i++) printf("%02x", ((const uint8_t *)(uintptr_t)start)[i]);
  printf("\n");
  for (const ListingLine &line : listing) printf("%u %s\n", line.offset, line.text.c_str());
  printf("end\n");
}

void dumpMethod(const HandMethodSpec &spec, const HandBody &body) {
  std::vector<ListingLine> listing;
  HandMethod m = buildHandMethod(spec, body, &listing);
  // The listing's last line is the end note, so its offset is the number of code bytes. The hex
  // therefore includes the 20-byte header, which has no listing lines, and leaves out the
  // primitive map at the block's end.
  dump(m.nm, listing.back().offset, listing);
}

}  // namespace

int main() {
  if (!bootObjectMemory()) return 1;
  std::vector<ListingLine> abortListing;
  // This must come before the first buildHandMethod, which would build the shared routines without
  // a listing and leave this one empty. send[0] is the first routine emitted, so its address
  // starts the whole block.
  const HandAborts &aborts = handAborts(&abortListing);
  dump(aborts.send[0], abortListing.back().offset, abortListing);

  auto simple = [](Emitter &e, const HandMethod &m) {
    // The answer travels in EBX. The return resets ESP from EBP, so temporaries and a pushed
    // failure code need no popping.
    movRI(e, rEBX, 3);
    emitHandReturn(e, m.args);
  };
  HandMethodSpec plain;
  dumpMethod(plain, simple);
  HandMethodSpec block;
  block.block = true;
  // More than one temporary makes the frame build load nil into EAX once and push it three times.
  block.temps = 3;
  dumpMethod(block, simple);
  HandMethodSpec large;
  // Five arguments need a return that removes 16 bytes, and a frame size of 40 takes the longer
  // stack check through EAX.
  large.args = 5;
  large.temps = 4;
  large.frameSize = 40;
  dumpMethod(large, [](Emitter &e, const HandMethod &m) {
    Label loop, done;
    bindLabel(e, loop);
    movRM(e, rEAX, rEBP, m.tempOffset(0));
    decR(e, rEAX);
    movMR(e, rEBP, m.tempOffset(0), rEAX);
    cmpRI(e, rEAX, 0);
    jccLabel(e, ccE, done);
    cmpRA(e, rESP, (uint32_t)(uintptr_t)&stackLimit);
    jccLabel(e, ccAE, loop);
    jmpLabel(e, loop, true);
    bindLabel(e, done);
    movMI(e, rESP, 8, 0x1234);
    pushM(e, rEAX, 8);
    // A displacement of -300 does not fit a signed byte, so it needs the 32-bit form.
    leaRM(e, rEDX, rEBP, -300);
    movzxRM16(e, rECX, rEAX, 0);
    addRR(e, rECX, rEAX);
    xorRR(e, rECX, rECX);
    testRI8(e, rEBX, 2);
    andRI(e, rEAX, 0x7FF);
    subRI(e, rESP, 1000);
    movRA(e, rEAX, (uint32_t)(uintptr_t)&stackLimit);
    // Control cannot fall through this jump; what follows is here only for its encodings.
    jmpR(e, rEAX);
    // Any memory operand, the shifts, bit tests and the other arithmetic.
    movRMem(e, rEBX, memIndex(rECX, rEAX));
    movRMem(e, rEDX, memIndex(rEBP, rESI, 8, 4));
    movMemR(e, memIndex(rECX, rEAX, -300), rEDI);
    movMemR8(e, memIndex(rECX, rEAX), rEDX);
    // ESP as a base register requires a SIB byte in x86 encoding, a case of its own for the
    // emitter.
    movMemI(e, memIndex(rESP, rEBX, 4, 2), 0x8000);
    movMemI8(e, mem(rECX, 3), 0x7F);
    movzxRMem8(e, rEBX, memIndex(rECX, rEAX, 1));
    leaRMem(e, rEBX, memScaled(rEBX, 4, 3));
    leaRMem(e, rEAX, memScaled(rEDX, 8, -1));
    cmpMemI(e, mem(rEBX, 4), 0x8354EE0);
    cmpMemI(e, memIndex(rEAX, rECX, 0), -2);
    testRI(e, rEAX, 2);
    testRI(e, rEDI, 0xFFFFFC02);
    btRI(e, rESI, 1);
    shlRI(e, rEAX, 16);
    shrRI(e, rEDX, 2);
    sarRI(e, rECX, 31);
    subRR(e, rEDX, rECX);
    andRR(e, rEAX, rESI);
    orRR(e, rEBX, rESI);
    orRI(e, rEBX, 3);
    orRI(e, rEDI, 0x12345);
    testRR(e, rEDX, rEDX);
    imulRR(e, rEAX, rEDX);
    imulRRI(e, rEAX, rEAX, 12);
    imulRRI(e, rECX, rEBX, 4000);
    cdq(e);
    idivR(e, rECX);
    incR(e, rEDI);
    // Fixed displacement and immediate widths, the EAX forms and the
    // other direction bit.
    leaRMem(e, rEDI, memDisp32(rECX, 16));
    movRMem(e, rEAX, memDisp8(rECX, 0));
    xorRI(e, rEBX, 0);
    addRMem(e, rECX, mem(rEBX));
    addMemI(e, mem(rEDX, 4), 4);
    addMemI(e, memIndex(rEDX, rEAX, 8), 0x1000);
    testMemI(e, mem(rECX, 8), 0x4000);
    testMemI8(e, mem(rEBX, 11), 0x80);
    movMemR16(e, memIndex(rECX, rEAX), rEDX);
    movzxRMem16(e, rEBX, memIndex(rECX, rEAX));
    cmpRI32(e, rEDI, 5);
    cmpMemI32(e, mem(rECX, 4), 0x8354EE0);
    andEAXI(e, 0x3FFC);
    cmpEAXI(e, 0x400);
    cmpRR39(e, rECX, rEDI);
    subRR29(e, rEDX, rECX);
    addRR01(e, rEAX, rEDX);
    orRR09(e, rEAX, rESI);
    cmpRMem(e, rEDX, mem(rEBP, -16));
    movRI8(e, rECX, 0x83);
    pushI8(e, -3);
    pushI8(e, 0x7F);
    popMem(e, mem(rEBP, -20));
    popMem(e, mem(rESP, 4));
    testALI8(e, 1);
    movEAXA(e, (uint32_t)(uintptr_t)&stackLimit);
    fninit(e);
    fldcwA(e, (uint32_t)(uintptr_t)&stackLimit);
    nop(e);
    jmpOpen(e, true);
    jmpOpen(e, false);
    jccOpen(e, ccE, true);
    jccOpen(e, ccAE, false);
    andRR21(e, rEBX, rESI);
    xorRR31(e, rEDX, rESI);
    xchgRR(e, rECX, rESI);
    negR(e, rESI);
    shlRCL(e, rEBX);
    sarRCL(e, rEAX);
    // The x87 memory forms, qword and dword.
    fldM64(e, mem(rEAX));
    fldM32(e, mem(rEAX));
    fpuOpM64(e, fpuComp, mem(rEAX));
    fpuOpM32(e, fpuSubr, mem(rEAX));
    fpuOpM32(e, fpuDivr, mem(rEBX, 8));
    fstpM64(e, mem(rECX));
    fstpM32(e, mem(rECX));
    fildM32(e, mem(rESP));
    Label near;
    // The jumps take two bytes each and share a target right after the last, so their
    // displacements run from 14 down to 0.
    for (Cond cc : {ccO, ccNO, ccS, ccNS, ccP, ccNP, ccLE, ccG}) jccLabel(e, cc, near, true);
    bindLabel(e, near);
    // Each round pads from the current position, giving one filler of every length from 1 to 11
    // bytes.
    for (int pad = 1; pad <= 11; pad++) nopTo(e, e.p + pad);
    emitHandReturn(e, m.args);
  });
  // These counts use glue table indexes 0, 2, 3 and 4; only 7 also loads ECX. The returns remove
  // nothing for 0 and 2, 8 bytes for 3 and 24 for 7.
  for (uint32_t args : {0u, 2u, 3u, 7u}) {
    HandMethodSpec prim;
    prim.args = args;
    prim.temps = 1;
    prim.hasPrimitive = true;
    prim.primitive.function = (void *)fakePrimitive;
    dumpMethod(prim, simple);
  }
  HandMethodSpec varArg;
  varArg.args = 2;
  varArg.hasPrimitive = true;
  varArg.primitive.kind = pkCVarArg;
  varArg.primitive.function = (void *)fakePrimitive;
  // Without a return point the frame build follows directly after the jump's offset word.
  varArg.primitive.returnPoint = false;
  dumpMethod(varArg, simple);
  releaseBootMemory();
  return 0;
}

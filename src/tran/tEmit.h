// A small x86-32 emitter: the byte-level helpers that the translator and the
// hand-written n-methods of the tests share.
//
// An Emitter writes into a fixed buffer (the code zone or scratch memory) and
// never grows it; writing past the end stops the engine, since code that was
// cut short must never run. Relative jumps and calls to absolute addresses
// are resolved as they are emitted (the code must not move afterwards);
// jumps to Labels are fixed up when the label is bound.
//
// With a listing attached, every instruction also records its offset and its
// text in the form GNU objdump prints it (Intel syntax), so that tests can
// check the bytes against an independent decoder.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

enum Reg : uint8_t { rEAX = 0, rECX = 1, rEDX = 2, rEBX = 3, rESP = 4, rEBP = 5, rESI = 6, rEDI = 7 };

// Condition codes (the low nibble of Jcc).
enum Cond : uint8_t {
  ccO = 0x0, ccNO = 0x1, ccB = 0x2, ccAE = 0x3, ccE = 0x4, ccNE = 0x5, ccBE = 0x6, ccA = 0x7,
  ccS = 0x8, ccNS = 0x9, ccP = 0xA, ccNP = 0xB, ccL = 0xC, ccGE = 0xD, ccLE = 0xE, ccG = 0xF,
};

struct ListingLine {
  uint32_t offset;  // from the emitter's start
  std::string text;
};

struct Label {
  uint8_t *at = nullptr;  // bound position, or null
  struct Use {
    uint8_t *field;  // the displacement to patch
    bool rel8;
  };
  std::vector<Use> uses;
};

struct Emitter {
  uint8_t *start;
  uint8_t *p;
  uint8_t *end;
  std::vector<ListingLine> *listing = nullptr;
};

inline Emitter makeEmitter(void *buffer, uint32_t bytes) {
  return Emitter{(uint8_t *)buffer, (uint8_t *)buffer, (uint8_t *)buffer + bytes};
}
inline uint32_t emitAddress(const Emitter &e) { return (uint32_t)(uintptr_t)e.p; }
inline uint32_t emitOffset(const Emitter &e) { return (uint32_t)(e.p - e.start); }

// Data words within the code (no listing): an n-method's offset word, the
// words a routine reads. Instructions are written only by the named
// functions below, whose raw byte and ModRM encoders stay in tEmit.cpp.
void emitWord16(Emitter &e, uint16_t w);
void emitLong(Emitter &e, uint32_t w);
// Records a listing line for the instruction that starts at offset.
void emitNote(Emitter &e, uint32_t offset, const std::string &text);

// A memory operand [base + index*scale + disp]; without a base (noBase) the
// SIB form with a 32-bit displacement, [index*scale + disp].
struct Mem {
  Reg base;
  int32_t disp = 0;
  int index = -1;  // a Reg, or -1 for none
  uint8_t scale = 1;
  bool noBase = false;
  uint8_t dispBytes = 0;  // 1 or 4: that displacement width however small disp is (0: the shortest)
};
inline Mem mem(Reg base, int32_t disp = 0) { return Mem{base, disp}; }
inline Mem memIndex(Reg base, Reg index, int32_t disp = 0, uint8_t scale = 1) {
  return Mem{base, disp, (int)index, scale};
}
inline Mem memScaled(Reg index, uint8_t scale, int32_t disp) { return Mem{rEAX, disp, (int)index, scale, true}; }
// An absolute address [disp32] (neither base nor index: the short ModRM form).
inline Mem memAbs(uint32_t address) { return Mem{rEAX, (int32_t)address, -1, 1, true}; }
// [base + disp] with an 8-bit or a 32-bit displacement whatever its value
// (code whose layout other code relies on, or that keeps its length).
inline Mem memDisp8(Reg base, int32_t disp) { return Mem{base, disp, -1, 1, false, 1}; }
inline Mem memDisp32(Reg base, int32_t disp) { return Mem{base, disp, -1, 1, false, 4}; }
// Instructions.
void movRR(Emitter &e, Reg dst, Reg src);
void movRI(Emitter &e, Reg dst, uint32_t imm);
void movRM(Emitter &e, Reg dst, Reg base, int32_t disp);   // mov dst, [base+disp]
void movMR(Emitter &e, Reg base, int32_t disp, Reg src);   // mov [base+disp], src
void movRA(Emitter &e, Reg dst, uint32_t address);         // mov dst, [abs]
void movAR(Emitter &e, uint32_t address, Reg src);         // mov [abs], src
void movMI(Emitter &e, Reg base, int32_t disp, uint32_t imm);  // mov dword [base+disp], imm
void leaRM(Emitter &e, Reg dst, Reg base, int32_t disp);
void movzxRM16(Emitter &e, Reg dst, Reg base, int32_t disp);  // movzx dst, word [base+disp]
void pushR(Emitter &e, Reg r);
void popR(Emitter &e, Reg r);
void pushI(Emitter &e, uint32_t imm);                      // push imm32
void pushM(Emitter &e, Reg base, int32_t disp);            // push dword [base+disp]
void addRI(Emitter &e, Reg r, int32_t imm);
void subRI(Emitter &e, Reg r, int32_t imm);
void andRI(Emitter &e, Reg r, int32_t imm);
void cmpRI(Emitter &e, Reg r, int32_t imm);
void cmpRR(Emitter &e, Reg a, Reg b);                      // cmp a, b (3B /r)
void addRR(Emitter &e, Reg a, Reg b);                      // add a, b (03 /r)
void cmpRA(Emitter &e, Reg r, uint32_t address);           // cmp r, [abs]
void xorRR(Emitter &e, Reg a, Reg b);                      // 33 /r
void decR(Emitter &e, Reg r);
void testRI8(Emitter &e, Reg r, uint8_t imm);              // test r8, imm8 (low byte registers)
void nop(Emitter &e);                                        // one-byte nop (90)
void ret(Emitter &e);
void leave(Emitter &e);                                      // mov esp, ebp; pop ebp (C9)
void retN(Emitter &e, uint16_t bytes);
void callR(Emitter &e, Reg r);
void callAbs(Emitter &e, uint32_t target);                 // E8 rel32
void jmpAbs(Emitter &e, uint32_t target);                  // E9 rel32
void jmpR(Emitter &e, Reg r);
void jmpMem(Emitter &e, const Mem &m);                       // jmp dword [m] (FF /4)
void int80(Emitter &e);

// Instructions with any memory operand, and the shifts and bit tests.
void movRMem(Emitter &e, Reg dst, const Mem &m);             // mov dst, dword [m]
void movMemR(Emitter &e, const Mem &m, Reg src);             // mov dword [m], src
void movMemR8(Emitter &e, const Mem &m, Reg src);            // mov byte [m], src8 (EAX-EBX)
void movMemI(Emitter &e, const Mem &m, uint32_t imm);        // mov dword [m], imm32
void movMemI8(Emitter &e, const Mem &m, uint8_t imm);        // mov byte [m], imm8
void movzxRMem8(Emitter &e, Reg dst, const Mem &m);          // movzx dst, byte [m]
void leaRMem(Emitter &e, Reg dst, const Mem &m);
void cmpMemI(Emitter &e, const Mem &m, int32_t imm);         // cmp dword [m], imm
void testRI(Emitter &e, Reg r, uint32_t imm);                // test r, imm32
void btRI(Emitter &e, Reg r, uint8_t bit);                   // bt r, bit
void shiftRI(Emitter &e, uint8_t digit, Reg r, uint8_t count);  // rol ... sar: /digit (4 shl, 5 shr, 7 sar)
inline void shlRI(Emitter &e, Reg r, uint8_t count) { shiftRI(e, 4, r, count); }
inline void shrRI(Emitter &e, Reg r, uint8_t count) { shiftRI(e, 5, r, count); }
inline void sarRI(Emitter &e, Reg r, uint8_t count) { shiftRI(e, 7, r, count); }
void subRR(Emitter &e, Reg a, Reg b);                        // sub a, b (2B /r)
void orRR(Emitter &e, Reg a, Reg b);                         // or a, b (0B /r)
void orRI(Emitter &e, Reg r, int32_t imm);
void testRR(Emitter &e, Reg a, Reg b);                       // test a, b (85 /r)
void imulRR(Emitter &e, Reg a, Reg b);                       // imul a, b (0F AF /r)
void imulRRI(Emitter &e, Reg dst, Reg src, int32_t imm);     // imul dst, src, imm
void cdq(Emitter &e);
void repMovsb(Emitter &e);                                   // rep movsb (ECX bytes, [ESI] to [EDI], upwards)
void repMovsd(Emitter &e);                                   // rep movsd (ECX words, [ESI] to [EDI], upwards)
void idivR(Emitter &e, Reg r);
void incR(Emitter &e, Reg r);
void andRR(Emitter &e, Reg a, Reg b);                        // and a, b (23 /r)
void xorRI(Emitter &e, Reg r, int32_t imm);
void addRMem(Emitter &e, Reg dst, const Mem &m);             // add dst, dword [m] (03 /r)
void addMemI(Emitter &e, const Mem &m, int32_t imm);         // add dword [m], imm
void testMemI(Emitter &e, const Mem &m, uint32_t imm);       // test dword [m], imm32
void testMemI8(Emitter &e, const Mem &m, uint8_t imm);       // test byte [m], imm8
void cmpMemI8(Emitter &e, const Mem &m, uint8_t imm);        // cmp byte [m], imm8
void movMemR16(Emitter &e, const Mem &m, Reg src);           // mov word [m], src16
void movzxRMem16(Emitter &e, Reg dst, const Mem &m);         // movzx dst, word [m]
void andRMem(Emitter &e, Reg dst, const Mem &m);             // and dst, dword [m] (23 /r)
void cmpRMem(Emitter &e, Reg r, const Mem &m);               // cmp r, dword [m] (3B /r)
void movRI8(Emitter &e, Reg r, uint8_t imm);                 // mov r8, imm8 (EAX-EBX: al-bl)
void pushI8(Emitter &e, int8_t imm);                         // push imm8, sign-extended (6A)
void popMem(Emitter &e, const Mem &m);                       // pop dword [m] (8F /0)
void testALI8(Emitter &e, uint8_t imm);                      // test al, imm8 (A8)
void movEAXA(Emitter &e, uint32_t address);                  // mov eax, [abs] (A1)
void fninit(Emitter &e);
void fldcwA(Emitter &e, uint32_t address);                   // fldcw word [abs]

// Forms with a 32-bit immediate whatever its value: the immediate is patched
// later or its place is recorded (a literal of the code, eden's limit).
void cmpRI32(Emitter &e, Reg r, uint32_t imm);               // cmp r, imm32 (81 /7)
// The one-byte-opcode forms for EAX.
void andEAXI(Emitter &e, uint32_t imm);                      // and eax, imm32 (25)
void cmpEAXI(Emitter &e, uint32_t imm);                      // cmp eax, imm32 (3D)
// The register-to-register forms with the other direction bit: the same
// instruction as cmpRR, subRR, addRR and orRR in the encoding that names the
// first operand in ModRM.rm.
void cmpRR39(Emitter &e, Reg a, Reg b);                      // cmp a, b (39 /r)
void subRR29(Emitter &e, Reg a, Reg b);                      // sub a, b (29 /r)
void addRR01(Emitter &e, Reg a, Reg b);                      // add a, b (01 /r)
void orRR09(Emitter &e, Reg a, Reg b);                       // or a, b (09 /r)
void andRR21(Emitter &e, Reg a, Reg b);                      // and a, b (21 /r)
void xorRR31(Emitter &e, Reg a, Reg b);                      // xor a, b (31 /r)
void xchgRR(Emitter &e, Reg a, Reg b);                       // xchg a, b (87 /r)
void negR(Emitter &e, Reg r);                                // neg r (F7 /3)
// Shifts by CL: /digit as in shiftRI.
void shiftRCL(Emitter &e, uint8_t digit, Reg r);
inline void shlRCL(Emitter &e, Reg r) { shiftRCL(e, 4, r); }
inline void sarRCL(Emitter &e, Reg r) { shiftRCL(e, 7, r); }

// x87 instructions on qword (double) memory operands and stack registers.
enum FpuOp : uint8_t { fpuAdd = 0, fpuMul = 1, fpuCom = 2, fpuComp = 3, fpuSub = 4, fpuSubr = 5, fpuDiv = 6, fpuDivr = 7 };
// cmp DWORD PTR [m], imm32 in the imm32 form whatever the value (a word
// that is patched later).
void cmpMemI32(Emitter &e, const Mem &m, uint32_t imm);
void fldM64(Emitter &e, const Mem &m);                       // fld QWORD PTR [m]
void fpuOpM64(Emitter &e, FpuOp op, const Mem &m);           // fadd ... fdivr st(0), QWORD PTR [m]
void fstpM64(Emitter &e, const Mem &m);                      // fstp QWORD PTR [m]
// The same on dword (float) operands, and the integer load.
void fldM32(Emitter &e, const Mem &m);                       // fld DWORD PTR [m]
void fpuOpM32(Emitter &e, FpuOp op, const Mem &m);           // fadd ... fdivr st(0), DWORD PTR [m]
void fstpM32(Emitter &e, const Mem &m);                      // fstp DWORD PTR [m]
void fildM32(Emitter &e, const Mem &m);                      // fild DWORD PTR [m]
void fstpST(Emitter &e, uint8_t i);                          // fstp st(i)
void ffreeST(Emitter &e, uint8_t i);                         // ffree st(i)
void fnstswAX(Emitter &e);
void sahf(Emitter &e);
void fldST(Emitter &e, uint8_t i);                           // fld st(i)
void fpuOpST(Emitter &e, FpuOp op, uint8_t i);               // fadd ... fdivr st(0), st(i): st(0) = st(0) op st(i)
void fpuOpPopST(Emitter &e, FpuOp op, uint8_t i);            // faddp ...: st(i) = st(i) op st(0), popped (add mul sub subr div divr)
void fstM64(Emitter &e, const Mem &m);                       // fst QWORD PTR [m]
void fnclex(Emitter &e);

// Labels: forward jumps are patched when bound; a rel8 jump whose label is
// out of reach stops the engine.
// A label bound at an address already written (an entry of the code, a routine).
inline Label labelAt(uint32_t address) {
  Label label;
  label.at = (uint8_t *)(uintptr_t)address;
  return label;
}
void bindLabel(Emitter &e, Label &label);
void jmpLabel(Emitter &e, Label &label, bool rel8 = false);
void jccLabel(Emitter &e, Cond cc, Label &label, bool rel8 = false);
void callLabel(Emitter &e, Label &label);
// A jump whose target its owner patches later: emitted to the next
// instruction (displacement 0); answers the end of the displacement field,
// from which the displacement counts.
uint8_t *jmpOpen(Emitter &e, bool rel8);
uint8_t *jccOpen(Emitter &e, Cond cc, bool rel8);

// No-operation padding up to an address, in the translator's standard forms.
void nopTo(Emitter &e, uint8_t *to);

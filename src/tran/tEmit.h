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
enum Cond : uint8_t { ccB = 0x2, ccAE = 0x3, ccE = 0x4, ccNE = 0x5, ccBE = 0x6, ccA = 0x7, ccL = 0xC, ccGE = 0xD };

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

// Raw bytes (no listing).
void emitByte(Emitter &e, uint8_t b);
void emitWord16(Emitter &e, uint16_t w);
void emitLong(Emitter &e, uint32_t w);
// Records a listing line for the instruction that starts at offset.
void emitNote(Emitter &e, uint32_t offset, const std::string &text);

// A ModRM byte (with SIB and displacement as needed) for [base + disp].
void emitModRMDisp(Emitter &e, uint8_t regField, Reg base, int32_t disp);
// A ModRM byte for an absolute address [disp32].
void emitModRMAbs(Emitter &e, uint8_t regField, uint32_t address);
// A register-direct ModRM byte.
void emitModRMReg(Emitter &e, uint8_t regField, Reg rm);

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
void ret(Emitter &e);
void retN(Emitter &e, uint16_t bytes);
void callR(Emitter &e, Reg r);
void callAbs(Emitter &e, uint32_t target);                 // E8 rel32
void jmpAbs(Emitter &e, uint32_t target);                  // E9 rel32
void jmpR(Emitter &e, Reg r);
void int80(Emitter &e);

// Labels: forward jumps are patched when bound; a rel8 jump whose label is
// out of reach stops the engine.
void bindLabel(Emitter &e, Label &label);
void jmpLabel(Emitter &e, Label &label, bool rel8 = false);
void jccLabel(Emitter &e, Cond cc, Label &label, bool rel8 = false);
void callLabel(Emitter &e, Label &label);

// No-operation padding up to an address, in the translator's standard forms.
void nopTo(Emitter &e, uint8_t *to);

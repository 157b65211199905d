// The x86-32 emitter. Every instruction is written by one small function;
// the listing text (when asked) follows GNU objdump's Intel syntax so that a
// test can compare it with objdump's own decoding of the bytes.
#include "tran/tEmit.h"

#include <cstdio>
#include <cstring>

#include "ext/exError.h"

// Turns calls named after instructions into x86-32 machine code at the cursor e.p of a caller's
// buffer, and into matching text when e.listing is set. A named function passes its opcode to a
// shared encoder; the ModRM helpers add the operand bytes, and each new byte goes through
// emitByte, which checks the room left. An instruction's start is saved before its first byte, so
// that its listing line gets the right offset. Jumps to a Label not yet bound leave a zero field
// that bindLabel fills in later. Labels hold raw pointers into the buffer, so the code must stay
// where it is until they are bound.
static const char reportedPath[] = "src/tran/temit";

namespace {

// Indexed by Reg, whose value is also the hardware register number: the encoders put it straight
// into opcodes and ModRM bytes, so the order here is fixed by the processor.
const char *const regNames[8] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
// Just four names, because in byte instructions the numbers 4 to 7 mean ah, ch, dh and bh, not the
// low bytes of esp to edi. The byte emitters refuse registers above rEBX for this reason.
const char *const byteRegNames[4] = {"al", "cl", "dl", "bl"};
const char *const shiftNames[8] = {"rol", "ror", "rcl", "rcr", "shl", "shr", "sal", "sar"};  // the C1/D3 group

std::string hex(uint32_t v) {
  char buf[16];
  snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

// Prints the sign apart from the magnitude: -8 gives "-0x8", 8 gives "+0x8", and 0 gives nothing.
std::string signedDisp(int32_t d) {
  if (d == 0) return "";
  return d < 0 ? "-" + hex((uint32_t)-d) : "+" + hex((uint32_t)d);
}

// [base+disp] as objdump prints it; ebp always carries a displacement.
std::string memText(Reg base, int32_t disp) {
  std::string text = std::string("[") + regNames[base];
  text += (disp == 0 && base == rEBP) ? "+0x0" : signedDisp(disp);
  return text + "]";
}

std::string dwordMem(Reg base, int32_t disp) { return "DWORD PTR " + memText(base, disp); }

// Any memory operand as objdump prints it: [base+index*scale+disp], and
// [index*scale+disp] (always with its displacement) without a base.
std::string memText(const Mem &m) {
  // Neither index nor base is an absolute address. The size prefix, such as "DWORD PTR ", is left
  // to the caller, as lea takes none.
  if (m.index < 0 && m.noBase) return "ds:" + hex((uint32_t)m.disp);
  // A displacement forced by dispBytes is present in the bytes even when it is zero, so the text
  // must show it too.
  if (m.index < 0 && !m.noBase && m.dispBytes && m.disp == 0) return std::string("[") + regNames[m.base] + "+0x0]";
  if (m.index < 0 && !m.noBase) return memText(m.base, m.disp);
  std::string text = "[";
  if (!m.noBase) text += std::string(regNames[m.base]) + "+";
  text += std::string(regNames[m.index]) + "*" + std::to_string(m.scale);
  if (m.noBase) text += m.disp < 0 ? "-" + hex((uint32_t)-m.disp) : "+" + hex((uint32_t)m.disp);
  else text += (m.disp == 0 && m.base == rEBP) ? "+0x0" : signedDisp(m.disp);
  return text + "]";
}
std::string dwordAbs(uint32_t address) { return "DWORD PTR ds:" + hex(address); }

// Immediates of the 83 group are sign-extended: objdump prints the 32-bit value.
std::string imm32Text(int32_t imm) { return hex((uint32_t)imm); }

// The range that survives sign extension from one byte: 127 fits, 128 does not, since 0x80 would
// come back as -128.
bool fitsInt8(int32_t v) { return v >= -128 && v <= 127; }

// The encoders under the named instructions, private to this file so that
// code is written only as named instructions: a raw byte, and the ModRM
// byte (with SIB and displacement as needed) of [base + disp], of an
// absolute address [disp32], of a register, and of any memory operand.
void emitByte(Emitter &e, uint8_t b);
void emitModRMDisp(Emitter &e, uint8_t regField, Reg base, int32_t disp);
void emitModRMAbs(Emitter &e, uint8_t regField, uint32_t address);
void emitModRMReg(Emitter &e, uint8_t regField, Reg rm);
void emitModRM(Emitter &e, uint8_t regField, const Mem &m);

// Reports a fatal error when fewer than the given bytes are left. As emitByte asks for one byte at
// a time, an instruction that does not fit may already be partly written by then.
void need(Emitter &e, uint32_t bytes) {
  if ((uint32_t)(e.end - e.p) < bytes) reportFatal("emitter overran its buffer", esFatal | esCauseVMBug, reportedPath, __LINE__);
}

// Callers test e.listing first: the texts cost more than the code they name.
void note(Emitter &e, uint8_t *at, const std::string &text) { e.listing->push_back({(uint32_t)(at - e.start), text}); }

// An ALU operation of the 81/83 group: /digit with an immediate.
void aluRI(Emitter &e, uint8_t digit, const char *name, Reg r, int32_t imm) {
  uint8_t *at = e.p;
  // The short form is 3 bytes, the long one 6. cmp eax,-1 becomes 83 F8 FF, which the processor
  // widens to 0xffffffff; an immediate of 128 needs the 81 form.
  if (fitsInt8(imm)) {
    emitByte(e, 0x83);
    emitModRMReg(e, digit, r);
    emitByte(e, (uint8_t)imm);
  } else {
    emitByte(e, 0x81);
    emitModRMReg(e, digit, r);
    emitLong(e, (uint32_t)imm);
  }
  if (e.listing) note(e, at, std::string(name) + " " + regNames[r] + "," + imm32Text(imm));
}

// An instruction without operands: its one or two bytes and its name.
void fixedBytes(Emitter &e, const char *name, uint8_t first, int second = -1) {
  uint8_t *at = e.p;
  emitByte(e, first);
  if (second >= 0) emitByte(e, (uint8_t)second);
  if (e.listing) note(e, at, name);
}

// Two registers: "op a,b" with b in the r/m field (the MR forms, opcode
// 0x01, 0x89, ...) or a in the reg field (the RM forms, 0x03, 0x3B, ...).
void rrMR(Emitter &e, uint8_t opcode, const char *name, Reg a, Reg b) {
  uint8_t *at = e.p;
  emitByte(e, opcode);
  // Here a, the destination, goes into r/m and b into the reg field: mov eax,ecx is 89 C8.
  emitModRMReg(e, b, a);
  if (e.listing) note(e, at, std::string(name) + " " + regNames[a] + "," + regNames[b]);
}

void rrRM(Emitter &e, uint8_t opcode, const char *name, Reg a, Reg b) {
  uint8_t *at = e.p;
  emitByte(e, opcode);
  // The mirror image of rrMR, with a in the reg field and b in r/m: cmp eax,ecx is 3B C1 here, but
  // 39 C8 through cmpRR39. Both do the same, so the choice only matters where exact bytes do.
  emitModRMReg(e, a, b);
  if (e.listing) note(e, at, std::string(name) + " " + regNames[a] + "," + regNames[b]);
}

void rel32To(Emitter &e, uint8_t opcode, const char *name, uint32_t target) {
  uint8_t *at = e.p;
  emitByte(e, opcode);
  // The processor counts from the end of the instruction, 4 bytes past the start of this field.
  // emitAddress must therefore be asked after the opcode is out. With the field at 0x1001 and a
  // target of 0x1010, the value is 0x1010 - 0x1005 = 0xb.
  emitLong(e, target - (emitAddress(e) + 4));
  if (e.listing) note(e, at, std::string(name) + " " + hex(target));
}

// The index is the hardware condition code, the same number that jccLabel puts into the low four
// bits of its opcode: 4 is je, 74 in the short form.
const char *condName(Cond cc) {
  static const char *const names[16] = {"jo", "jno", "jb",  "jae", "je", "jne", "jbe", "ja",
                                        "js", "jns", "jp", "jnp", "jl", "jge", "jle", "jg"};
  return names[cc & 15];
}

// Writes the distance from the end of the jump to the target into a field that is already emitted.
// A one-byte field at offset 0x21 with its target at 0x30 gets 0x30 - 0x22 = 0xe. The field is the
// last part of the instruction, so its end is the point the processor counts from.
void patch(Label::Use use, uint8_t *target) {
  int32_t d = (int32_t)(target - (use.field + (use.rel8 ? 1 : 4)));
  if (use.rel8) {
    if (!fitsInt8(d)) reportFatal("short jump out of reach", esFatal | esCauseVMBug, reportedPath, __LINE__);
    *use.field = (uint8_t)d;
  } else {
    // The field can lie at any alignment, which memcpy allows and a store through an int32_t
    // pointer would not.
    memcpy(use.field, &d, 4);
  }
}

// Emits the opcode and a zero displacement, then either fills it at once, when the label is
// already bound (a backward jump), or queues it for bindLabel. The caller chooses rel8 beforehand;
// for a forward jump, a distance too long for it shows up only when the label is bound.
void jumpToLabel(Emitter &e, Label &label, bool rel8, uint8_t shortOp, const uint8_t *longOp, int longLen,
                 const char *name) {
  uint8_t *at = e.p;
  if (rel8) {
    emitByte(e, shortOp);
  } else {
    for (int i = 0; i < longLen; i++) emitByte(e, longOp[i]);
  }
  // Taken after the opcode and before the placeholder, so that it points at the displacement
  // itself.
  Label::Use use{e.p, rel8};
  if (rel8) emitByte(e, 0); else emitLong(e, 0);
  if (label.at) {
    patch(use, label.at);
    if (e.listing) note(e, at, std::string(name) + " " + hex((uint32_t)(uintptr_t)label.at));
  } else {
    // The trailing space of the text noted below is the mark by which bindLabel recognizes an
    // unfinished line; a change to one needs a change to the other.
    label.uses.push_back(use);
    // Completed in bindLabel: the target address goes after the name.
    if (e.listing) note(e, at, std::string(name) + " ");
  }
}

void emitByte(Emitter &e, uint8_t b) {
  need(e, 1);
  *e.p++ = b;
}

}  // namespace

// Low byte first, as x86 expects: 0x1234 is written as 34 12.
void emitWord16(Emitter &e, uint16_t w) {
  emitByte(e, (uint8_t)w);
  emitByte(e, (uint8_t)(w >> 8));
}

void emitLong(Emitter &e, uint32_t w) {
  for (int i = 0; i < 4; i++) emitByte(e, (uint8_t)(w >> (8 * i)));
}

// Adds a line at an offset of the caller's choosing and, unlike note, may be called without a
// listing. bindLabel searches the same list, so such lines can lie among those of the jumps.
void emitNote(Emitter &e, uint32_t offset, const std::string &text) {
  if (e.listing) e.listing->push_back({offset, text});
}

namespace {

// mod 0 (no displacement), 1 (8 bits) or 2 (32 bits) for [base + disp].
uint8_t dispMod(Reg base, int32_t disp, uint8_t dispBytes) {
  if (dispBytes == 4) return 2;
  if (dispBytes == 1) return 1;
  return (disp == 0 && base != rEBP) ? 0 : fitsInt8(disp) ? 1 : 2;
}

// For instance, [esp+8] with a reg field of 0 gives 44 24 08: mod 1, the SIB byte, then the
// displacement.
void emitModRMDispMod(Emitter &e, uint8_t regField, Reg base, int32_t disp, uint8_t mod) {
  emitByte(e, (uint8_t)(mod << 6 | (regField & 7) << 3 | base));
  // An r/m of 4 does not mean esp but announces a SIB byte, so esp as a base needs one even
  // without an index.
  if (base == rESP) emitByte(e, 0x24);  // SIB: no index, base esp
  if (mod == 1) emitByte(e, (uint8_t)disp);
  if (mod == 2) emitLong(e, (uint32_t)disp);
}

void emitModRMDisp(Emitter &e, uint8_t regField, Reg base, int32_t disp) {
  emitModRMDispMod(e, regField, base, disp, dispMod(base, disp, 0));
}

void emitModRMAbs(Emitter &e, uint8_t regField, uint32_t address) {
  // mod 0 with r/m 5, the pattern that ebp gives up, stands for a bare 32-bit address.
  emitByte(e, (uint8_t)((regField & 7) << 3 | 5));
  emitLong(e, address);
}

void emitModRMReg(Emitter &e, uint8_t regField, Reg rm) { emitByte(e, (uint8_t)(0xC0 | (regField & 7) << 3 | rm)); }

// Handles the four shapes of Mem: base alone, absolute address, index without base, and base with
// index. Any immediate must be emitted after this call, since it follows the displacement in the
// instruction.
void emitModRM(Emitter &e, uint8_t regField, const Mem &m) {
  if (m.index < 0 && !m.noBase) {
    emitModRMDispMod(e, regField, m.base, m.disp, dispMod(m.base, m.disp, m.dispBytes));
    return;
  }
  if (m.index < 0) {
    emitModRMAbs(e, regField, (uint32_t)m.disp);
    return;
  }
  // The scale is stored as its power of two; any value other than 2, 4 or 8 is encoded as 1. The
  // index must not be esp, whose number 4 means "no index" in a SIB byte.
  uint8_t ss = m.scale == 8 ? 3 : m.scale == 4 ? 2 : m.scale == 2 ? 1 : 0;
  uint8_t index = (uint8_t)m.index;
  if (m.noBase) {
    emitByte(e, (uint8_t)((regField & 7) << 3 | 4));
    // Base 5 under mod 0 means no base, and the processor then expects a full 32-bit displacement,
    // zero or not.
    emitByte(e, (uint8_t)(ss << 6 | index << 3 | 5));
    emitLong(e, (uint32_t)m.disp);
    return;
  }
  // dispBytes is not consulted with an index: the shortest displacement is taken. mov
  // edx,[eax+ecx*4+8] becomes 8B 54 88 08, where 54 holds mod 1, edx and the SIB mark, and 88
  // holds scale 4, ecx and eax.
  uint8_t mod = (m.disp == 0 && m.base != rEBP) ? 0 : fitsInt8(m.disp) ? 1 : 2;
  emitByte(e, (uint8_t)(mod << 6 | (regField & 7) << 3 | 4));
  emitByte(e, (uint8_t)(ss << 6 | index << 3 | m.base));
  if (mod == 1) emitByte(e, (uint8_t)m.disp);
  if (mod == 2) emitLong(e, (uint32_t)m.disp);
}

}  // namespace

void movRR(Emitter &e, Reg dst, Reg src) { rrMR(e, 0x89, "mov", dst, src); }

// Takes 5 bytes whatever the value, zero included, and leaves the flags alone, which clearing a
// register with xorRR does not.
void movRI(Emitter &e, Reg dst, uint32_t imm) {
  uint8_t *at = e.p;
  emitByte(e, (uint8_t)(0xB8 + dst));
  emitLong(e, imm);
  if (e.listing) note(e, at, std::string("mov ") + regNames[dst] + "," + hex(imm));
}

void movRM(Emitter &e, Reg dst, Reg base, int32_t disp) {
  uint8_t *at = e.p;
  emitByte(e, 0x8B);
  emitModRMDisp(e, dst, base, disp);
  if (e.listing) note(e, at, std::string("mov ") + regNames[dst] + "," + dwordMem(base, disp));
}

void movMR(Emitter &e, Reg base, int32_t disp, Reg src) {
  uint8_t *at = e.p;
  emitByte(e, 0x89);
  emitModRMDisp(e, src, base, disp);
  if (e.listing) note(e, at, "mov " + dwordMem(base, disp) + "," + regNames[src]);
}

void movRA(Emitter &e, Reg dst, uint32_t address) {
  uint8_t *at = e.p;
  emitByte(e, 0x8B);
  emitModRMAbs(e, dst, address);
  if (e.listing) note(e, at, std::string("mov ") + regNames[dst] + "," + dwordAbs(address));
}

void movAR(Emitter &e, uint32_t address, Reg src) {
  uint8_t *at = e.p;
  emitByte(e, 0x89);
  emitModRMAbs(e, src, address);
  if (e.listing) note(e, at, "mov " + dwordAbs(address) + "," + regNames[src]);
}

void movMI(Emitter &e, Reg base, int32_t disp, uint32_t imm) {
  uint8_t *at = e.p;
  emitByte(e, 0xC7);
  emitModRMDisp(e, 0, base, disp);
  // The immediate comes after the ModRM byte and its displacement; the processor reads them in
  // that order.
  emitLong(e, imm);
  if (e.listing) note(e, at, "mov " + dwordMem(base, disp) + "," + hex(imm));
}

void leaRM(Emitter &e, Reg dst, Reg base, int32_t disp) {
  uint8_t *at = e.p;
  emitByte(e, 0x8D);
  emitModRMDisp(e, dst, base, disp);
  if (e.listing) note(e, at, std::string("lea ") + regNames[dst] + "," + memText(base, disp));
}

void movzxRM16(Emitter &e, Reg dst, Reg base, int32_t disp) {
  uint8_t *at = e.p;
  emitByte(e, 0x0F);
  emitByte(e, 0xB7);
  emitModRMDisp(e, dst, base, disp);
  if (e.listing) note(e, at, std::string("movzx ") + regNames[dst] + ",WORD PTR " + memText(base, disp));
}

void pushR(Emitter &e, Reg r) {
  uint8_t *at = e.p;
  emitByte(e, (uint8_t)(0x50 + r));
  if (e.listing) note(e, at, std::string("push ") + regNames[r]);
}

void popR(Emitter &e, Reg r) {
  uint8_t *at = e.p;
  emitByte(e, (uint8_t)(0x58 + r));
  if (e.listing) note(e, at, std::string("pop ") + regNames[r]);
}

// 5 bytes for any value; pushI8 is the 2-byte form for small ones.
void pushI(Emitter &e, uint32_t imm) {
  uint8_t *at = e.p;
  emitByte(e, 0x68);
  emitLong(e, imm);
  if (e.listing) note(e, at, "push " + hex(imm));
}

void pushM(Emitter &e, Reg base, int32_t disp) {
  uint8_t *at = e.p;
  emitByte(e, 0xFF);
  // In the FF group the reg field selects the operation: 2 is call, 4 is jmp, 6 is push. With esp
  // as the base, the address uses esp as it was before the push.
  emitModRMDisp(e, 6, base, disp);
  if (e.listing) note(e, at, "push " + dwordMem(base, disp));
}

// The second argument of aluRI is the operation's number in the 81/83 group: 0 add, 1 or, 4 and, 5
// sub, 6 xor, 7 cmp.
void addRI(Emitter &e, Reg r, int32_t imm) { aluRI(e, 0, "add", r, imm); }
void subRI(Emitter &e, Reg r, int32_t imm) { aluRI(e, 5, "sub", r, imm); }
void andRI(Emitter &e, Reg r, int32_t imm) { aluRI(e, 4, "and", r, imm); }
void cmpRI(Emitter &e, Reg r, int32_t imm) { aluRI(e, 7, "cmp", r, imm); }

void cmpRR(Emitter &e, Reg a, Reg b) { rrRM(e, 0x3B, "cmp", a, b); }

void addRR(Emitter &e, Reg a, Reg b) { rrRM(e, 0x03, "add", a, b); }

void cmpRA(Emitter &e, Reg r, uint32_t address) {
  uint8_t *at = e.p;
  emitByte(e, 0x3B);
  emitModRMAbs(e, r, address);
  if (e.listing) note(e, at, std::string("cmp ") + regNames[r] + "," + dwordAbs(address));
}

void xorRR(Emitter &e, Reg a, Reg b) { rrRM(e, 0x33, "xor", a, b); }

// One byte, an encoding that exists in 32-bit code only. Like inc, dec leaves the carry flag as it
// was, so it cannot stand in for a subRI by 1 where the carry is read later.
void decR(Emitter &e, Reg r) {
  uint8_t *at = e.p;
  emitByte(e, (uint8_t)(0x48 + r));
  if (e.listing) note(e, at, std::string("dec ") + regNames[r]);
}

// Tests the low byte of the register only. The check comes before any byte is written, as register
// numbers from 4 up would silently test ah to bh.
void testRI8(Emitter &e, Reg r, uint8_t imm) {
  if (r > rEBX) reportFatal("no byte register", esFatal | esCauseVMBug, reportedPath, __LINE__);
  uint8_t *at = e.p;
  emitByte(e, 0xF6);
  emitModRMReg(e, 0, r);
  emitByte(e, imm);
  if (e.listing) note(e, at, std::string("test ") + byteRegNames[r] + "," + hex(imm));
}

void nop(Emitter &e) { fixedBytes(e, "nop", 0x90); }

void ret(Emitter &e) { fixedBytes(e, "ret", 0xC3); }

// Sets esp to ebp and then pops ebp, so ebp must still hold the frame it was set up with.
void leave(Emitter &e) { fixedBytes(e, "leave", 0xC9); }

// Returns and then drops that many bytes of arguments from the stack: 8 gives C2 08 00.
void retN(Emitter &e, uint16_t bytes) {
  uint8_t *at = e.p;
  emitByte(e, 0xC2);
  emitWord16(e, bytes);
  if (e.listing) note(e, at, "ret " + hex(bytes));
}

// The register holds the absolute target, so unlike callAbs the bytes do not depend on where the
// code lies.
void callR(Emitter &e, Reg r) {
  uint8_t *at = e.p;
  emitByte(e, 0xFF);
  emitModRMReg(e, 2, r);
  if (e.listing) note(e, at, std::string("call ") + regNames[r]);
}

void callAbs(Emitter &e, uint32_t target) { rel32To(e, 0xE8, "call", target); }
void jmpAbs(Emitter &e, uint32_t target) { rel32To(e, 0xE9, "jmp", target); }

void jmpR(Emitter &e, Reg r) {
  uint8_t *at = e.p;
  emitByte(e, 0xFF);
  emitModRMReg(e, 4, r);
  if (e.listing) note(e, at, std::string("jmp ") + regNames[r]);
}

// The software interrupt by which 32-bit Linux code enters the kernel.
void int80(Emitter &e) { fixedBytes(e, "int 0x80", 0xCD, 0x80); }

void movRMem(Emitter &e, Reg dst, const Mem &m) {
  uint8_t *at = e.p;
  emitByte(e, 0x8B);
  emitModRM(e, dst, m);
  if (e.listing) note(e, at, std::string("mov ") + regNames[dst] + ",DWORD PTR " + memText(m));
}

void movMemR(Emitter &e, const Mem &m, Reg src) {
  uint8_t *at = e.p;
  emitByte(e, 0x89);
  emitModRM(e, src, m);
  if (e.listing) note(e, at, "mov DWORD PTR " + memText(m) + "," + regNames[src]);
}

void movMemR8(Emitter &e, const Mem &m, Reg src) {
  if (src > rEBX) reportFatal("no byte register", esFatal | esCauseVMBug, reportedPath, __LINE__);
  uint8_t *at = e.p;
  emitByte(e, 0x88);
  emitModRM(e, src, m);
  if (e.listing) note(e, at, "mov BYTE PTR " + memText(m) + "," + byteRegNames[src]);
}

namespace {
// An operation of /0 on a memory operand with an immediate of the operand's width.
void memI32(Emitter &e, uint8_t opcode, const char *name, const Mem &m, uint32_t imm) {
  uint8_t *at = e.p;
  emitByte(e, opcode);
  emitModRM(e, 0, m);
  emitLong(e, imm);
  if (e.listing) note(e, at, std::string(name) + " DWORD PTR " + memText(m) + "," + hex(imm));
}

// The digit defaults to 0, which serves mov (C6) and test (F6); cmpMemI8 passes 7 to pick cmp from
// the 80 group.
void memI8(Emitter &e, uint8_t opcode, const char *name, const Mem &m, uint8_t imm, uint8_t digit = 0) {
  uint8_t *at = e.p;
  emitByte(e, opcode);
  emitModRM(e, digit, m);
  emitByte(e, imm);
  if (e.listing) note(e, at, std::string(name) + " BYTE PTR " + memText(m) + "," + hex(imm));
}
}  // namespace

void movMemI(Emitter &e, const Mem &m, uint32_t imm) { memI32(e, 0xC7, "mov", m, imm); }

void movMemI8(Emitter &e, const Mem &m, uint8_t imm) { memI8(e, 0xC6, "mov", m, imm); }

// movzx from a byte (0F B6) or a word (0F B7) in memory.
static void movzxRMem(Emitter &e, Reg dst, const Mem &m, uint8_t op, const char *width) {
  uint8_t *at = e.p;
  emitByte(e, 0x0F);
  emitByte(e, op);
  emitModRM(e, dst, m);
  if (e.listing) note(e, at, std::string("movzx ") + regNames[dst] + "," + width + " PTR " + memText(m));
}

void movzxRMem8(Emitter &e, Reg dst, const Mem &m) { movzxRMem(e, dst, m, 0xB6, "BYTE"); }

void leaRMem(Emitter &e, Reg dst, const Mem &m) {
  uint8_t *at = e.p;
  emitByte(e, 0x8D);
  emitModRM(e, dst, m);
  if (e.listing) note(e, at, std::string("lea ") + regNames[dst] + "," + memText(m));
}

namespace {
// The 81/83 group on a memory operand: /digit with an immediate.
void aluMemI(Emitter &e, uint8_t digit, const char *name, const Mem &m, int32_t imm) {
  uint8_t *at = e.p;
  // The opcode has to announce the immediate's width before the operand is written, hence the same
  // test again below. Both must agree, or the processor would misread where the instruction ends.
  emitByte(e, fitsInt8(imm) ? 0x83 : 0x81);
  emitModRM(e, digit, m);
  if (fitsInt8(imm)) emitByte(e, (uint8_t)imm);
  else emitLong(e, (uint32_t)imm);
  if (e.listing) note(e, at, std::string(name) + " DWORD PTR " + memText(m) + "," + imm32Text(imm));
}
}  // namespace

void cmpMemI(Emitter &e, const Mem &m, int32_t imm) { aluMemI(e, 7, "cmp", m, imm); }

// Keeps the 4-byte immediate even for small values, where cmpMemI would shorten it, so the length
// does not vary with imm.
void cmpMemI32(Emitter &e, const Mem &m, uint32_t imm) {
  uint8_t *at = e.p;
  emitByte(e, 0x81);
  emitModRM(e, 7, m);
  emitLong(e, imm);
  if (e.listing) note(e, at, "cmp DWORD PTR " + memText(m) + "," + imm32Text((int32_t)imm));
}

namespace {
// An x87 instruction on a memory operand: opcode /digit.
void fpuMem(Emitter &e, uint8_t opcode, uint8_t digit, const char *name, const char *width, const Mem &m) {
  uint8_t *at = e.p;
  emitByte(e, opcode);
  emitModRM(e, digit, m);
  if (e.listing) note(e, at, std::string(name) + " " + width + " PTR " + memText(m));
}
// Indexed by FpuOp, whose value also serves as the reg field of the D8 and DC instructions; the
// order must match both.
const char *const fpuOpNames[] = {"fadd", "fmul", "fcom", "fcomp", "fsub", "fsubr", "fdiv", "fdivr"};
}  // namespace

void fldM64(Emitter &e, const Mem &m) { fpuMem(e, 0xDD, 0, "fld", "QWORD", m); }
void fpuOpM64(Emitter &e, FpuOp op, const Mem &m) { fpuMem(e, 0xDC, op, fpuOpNames[op], "QWORD", m); }
void fstpM64(Emitter &e, const Mem &m) { fpuMem(e, 0xDD, 3, "fstp", "QWORD", m); }
void fldM32(Emitter &e, const Mem &m) { fpuMem(e, 0xD9, 0, "fld", "DWORD", m); }
void fpuOpM32(Emitter &e, FpuOp op, const Mem &m) { fpuMem(e, 0xD8, op, fpuOpNames[op], "DWORD", m); }
void fstpM32(Emitter &e, const Mem &m) { fpuMem(e, 0xD9, 3, "fstp", "DWORD", m); }
void fildM32(Emitter &e, const Mem &m) { fpuMem(e, 0xDB, 0, "fild", "DWORD", m); }

// Copies st(0) to st(i) and pops; with i = 0 it simply discards the top. Here and in the other
// st(i) forms i must be 0 to 7, since a larger one would spill into the bits that select the
// operation.
void fstpST(Emitter &e, uint8_t i) {
  uint8_t *at = e.p;
  emitByte(e, 0xDD);
  emitByte(e, (uint8_t)(0xD8 + i));
  if (e.listing) note(e, at, "fstp st(" + std::to_string(i) + ")");
}

// Marks st(i) as empty without moving the top of the x87 stack, so the other registers keep their
// numbers.
void ffreeST(Emitter &e, uint8_t i) {
  uint8_t *at = e.p;
  emitByte(e, 0xDD);
  emitByte(e, (uint8_t)(0xC0 + i));
  if (e.listing) note(e, at, "ffree st(" + std::to_string(i) + ")");
}

// Copies the x87 status word to ax. A sahf after it moves ah into the flags, so that a comparison
// can be tested with the unsigned conditions (jb, je, ja), and with jp for unordered operands. The
// old value of ax is lost.
void fnstswAX(Emitter &e) { fixedBytes(e, "fnstsw ax", 0xDF, 0xE0); }

void sahf(Emitter &e) { fixedBytes(e, "sahf", 0x9E); }

// Pushes a copy of st(i), counted before the push; afterwards the former st(0) is st(1).
void fldST(Emitter &e, uint8_t i) {
  uint8_t *at = e.p;
  emitByte(e, 0xD9);
  emitByte(e, (uint8_t)(0xC0 + i));
  if (e.listing) note(e, at, "fld st(" + std::to_string(i) + ")");
}

void fpuOpST(Emitter &e, FpuOp op, uint8_t i) {
  uint8_t *at = e.p;
  emitByte(e, 0xD8);
  emitByte(e, (uint8_t)(0xC0 | op << 3 | i));
  if (e.listing) note(e, at, std::string(fpuOpNames[op]) + " st(0), st(" + std::to_string(i) + ")");
}

void fpuOpPopST(Emitter &e, FpuOp op, uint8_t i) {
  // The DE forms name the reversed subtraction and division in the other
  // reg field: DE E8+i is st(i) - st(0).
  uint8_t field = op >= fpuSub ? (uint8_t)(op ^ 1) : (uint8_t)op;
  uint8_t *at = e.p;
  emitByte(e, 0xDE);
  emitByte(e, (uint8_t)(0xC0 | field << 3 | i));
  if (e.listing) note(e, at, std::string(fpuOpNames[op]) + "p st(" + std::to_string(i) + "), st(0)");
}

void fstM64(Emitter &e, const Mem &m) { fpuMem(e, 0xDD, 2, "fst", "QWORD", m); }

void fnclex(Emitter &e) { fixedBytes(e, "fnclex", 0xDB, 0xE2); }

void testRI(Emitter &e, Reg r, uint32_t imm) {
  uint8_t *at = e.p;
  // eax has an opcode of its own without a ModRM byte, so the test takes 5 bytes there and 6 for
  // the other registers.
  if (r == rEAX) {
    emitByte(e, 0xA9);
  } else {
    emitByte(e, 0xF7);
    emitModRMReg(e, 0, r);
  }
  emitLong(e, imm);
  if (e.listing) note(e, at, std::string("test ") + regNames[r] + "," + hex(imm));
}

// Copies the chosen bit into the carry flag, so a following jb jumps if it was set and jae if it
// was clear.
void btRI(Emitter &e, Reg r, uint8_t bit) {
  uint8_t *at = e.p;
  emitByte(e, 0x0F);
  emitByte(e, 0xBA);
  emitModRMReg(e, 4, r);
  emitByte(e, bit);
  if (e.listing) note(e, at, std::string("bt ") + regNames[r] + "," + hex(bit));
}

// The digit is an index into shiftNames as well as the reg field: 4 shl, 5 shr, 7 sar. The
// processor uses only the low five bits of the count, so 32 shifts by nothing.
void shiftRI(Emitter &e, uint8_t digit, Reg r, uint8_t count) {
  uint8_t *at = e.p;
  emitByte(e, 0xC1);
  emitModRMReg(e, digit, r);
  emitByte(e, count);
  if (e.listing) note(e, at, std::string(shiftNames[digit & 7]) + " " + regNames[r] + "," + hex(count));
}

void orRR(Emitter &e, Reg a, Reg b) { rrRM(e, 0x0B, "or", a, b); }

void orRI(Emitter &e, Reg r, int32_t imm) { aluRI(e, 1, "or", r, imm); }

void testRR(Emitter &e, Reg a, Reg b) { rrMR(e, 0x85, "test", a, b); }

void imulRR(Emitter &e, Reg a, Reg b) {
  uint8_t *at = e.p;
  emitByte(e, 0x0F);
  emitByte(e, 0xAF);
  emitModRMReg(e, a, b);
  if (e.listing) note(e, at, std::string("imul ") + regNames[a] + "," + regNames[b]);
}

// Three operands: src times imm goes to dst, and src is kept if it is another register. As in
// aluRI, an immediate from -128 to 127 takes the one-byte form.
void imulRRI(Emitter &e, Reg dst, Reg src, int32_t imm) {
  uint8_t *at = e.p;
  emitByte(e, fitsInt8(imm) ? 0x6B : 0x69);
  emitModRMReg(e, dst, src);
  if (fitsInt8(imm)) emitByte(e, (uint8_t)imm);
  else emitLong(e, (uint32_t)imm);
  if (e.listing) note(e, at, std::string("imul ") + regNames[dst] + "," + regNames[src] + "," + imm32Text(imm));
}

// Spreads the sign of eax over edx, which makes the 64-bit dividend that idivR needs.
void cdq(Emitter &e) { fixedBytes(e, "cdq", 0x99); }

// Copies ecx bytes from [esi] to [edi], advancing both by the direction flag and leaving ecx at 0.
// For repMovsd ecx counts 4-byte units.
void repMovsb(Emitter &e) { fixedBytes(e, "rep movsb", 0xF3, 0xA4); }

void repMovsd(Emitter &e) { fixedBytes(e, "rep movsd", 0xF3, 0xA5); }

// Divides edx:eax by r, with the quotient in eax and the remainder in edx. The processor faults on
// a zero divisor and on a quotient too large for 32 bits, such as 0x80000000 divided by -1.
void idivR(Emitter &e, Reg r) {
  uint8_t *at = e.p;
  emitByte(e, 0xF7);
  emitModRMReg(e, 7, r);
  if (e.listing) note(e, at, std::string("idiv ") + regNames[r]);
}

void incR(Emitter &e, Reg r) {
  uint8_t *at = e.p;
  emitByte(e, (uint8_t)(0x40 + r));
  if (e.listing) note(e, at, std::string("inc ") + regNames[r]);
}

void subRR(Emitter &e, Reg a, Reg b) { rrRM(e, 0x2B, "sub", a, b); }

void andRR(Emitter &e, Reg a, Reg b) { rrRM(e, 0x23, "and", a, b); }

void xorRI(Emitter &e, Reg r, int32_t imm) { aluRI(e, 6, "xor", r, imm); }

void addRMem(Emitter &e, Reg dst, const Mem &m) {
  uint8_t *at = e.p;
  emitByte(e, 0x03);
  emitModRM(e, dst, m);
  if (e.listing) note(e, at, std::string("add ") + regNames[dst] + ",DWORD PTR " + memText(m));
}

void addMemI(Emitter &e, const Mem &m, int32_t imm) { aluMemI(e, 0, "add", m, imm); }

void testMemI(Emitter &e, const Mem &m, uint32_t imm) { memI32(e, 0xF7, "test", m, imm); }

void testMemI8(Emitter &e, const Mem &m, uint8_t imm) { memI8(e, 0xF6, "test", m, imm); }

void cmpMemI8(Emitter &e, const Mem &m, uint8_t imm) { memI8(e, 0x80, "cmp", m, imm, 7); }

void movMemR16(Emitter &e, const Mem &m, Reg src) {
  static const char *const wordRegNames[8] = {"ax", "cx", "dx", "bx", "sp", "bp", "si", "di"};
  uint8_t *at = e.p;
  // The 66 prefix turns the 32-bit store of opcode 89 into a 16-bit one and must come before the
  // opcode. No register check is needed, as all eight have a 16-bit half.
  emitByte(e, 0x66);
  emitByte(e, 0x89);
  emitModRM(e, src, m);
  if (e.listing) note(e, at, "mov WORD PTR " + memText(m) + "," + wordRegNames[src]);
}

void movzxRMem16(Emitter &e, Reg dst, const Mem &m) { movzxRMem(e, dst, m, 0xB7, "WORD"); }

void andRMem(Emitter &e, Reg dst, const Mem &m) {
  uint8_t *at = e.p;
  emitByte(e, 0x23);
  emitModRM(e, dst, m);
  if (e.listing) note(e, at, std::string("and ") + regNames[dst] + ",DWORD PTR " + memText(m));
}

void cmpRMem(Emitter &e, Reg r, const Mem &m) {
  uint8_t *at = e.p;
  emitByte(e, 0x3B);
  emitModRM(e, r, m);
  if (e.listing) note(e, at, std::string("cmp ") + regNames[r] + ",DWORD PTR " + memText(m));
}

void movRI8(Emitter &e, Reg r, uint8_t imm) {
  if (r > rEBX) reportFatal("no byte register", esFatal | esCauseVMBug, reportedPath, __LINE__);
  uint8_t *at = e.p;
  emitByte(e, (uint8_t)(0xB0 + r));
  emitByte(e, imm);
  if (e.listing) note(e, at, std::string("mov ") + byteRegNames[r] + "," + hex(imm));
}

// The byte is sign-extended to a full stack slot, so -1 pushes 0xffffffff and is listed that way.
void pushI8(Emitter &e, int8_t imm) {
  uint8_t *at = e.p;
  emitByte(e, 0x6A);
  emitByte(e, (uint8_t)imm);
  if (e.listing) note(e, at, "push " + imm32Text(imm));
}

// Jumps to the address stored at the operand, not to the operand itself, so an indexed Mem can
// select from a table of targets.
void jmpMem(Emitter &e, const Mem &m) {
  uint8_t *at = e.p;
  emitByte(e, 0xFF);
  emitModRM(e, 4, m);
  if (e.listing) note(e, at, "jmp DWORD PTR " + memText(m));
}

// If the operand is based on esp, the processor computes its address after the pop has raised esp
// by 4.
void popMem(Emitter &e, const Mem &m) {
  uint8_t *at = e.p;
  emitByte(e, 0x8F);
  emitModRM(e, 0, m);
  if (e.listing) note(e, at, "pop DWORD PTR " + memText(m));
}

void testALI8(Emitter &e, uint8_t imm) {
  uint8_t *at = e.p;
  emitByte(e, 0xA8);
  emitByte(e, imm);
  if (e.listing) note(e, at, "test al," + hex(imm));
}

// The short form that only eax has: 5 bytes, against 6 from movRA. The text has no "DWORD PTR",
// unlike that of the general form.
void movEAXA(Emitter &e, uint32_t address) {
  uint8_t *at = e.p;
  emitByte(e, 0xA1);
  emitLong(e, address);
  if (e.listing) note(e, at, "mov eax,ds:" + hex(address));
}

void fninit(Emitter &e) { fixedBytes(e, "fninit", 0xDB, 0xE3); }

void fldcwA(Emitter &e, uint32_t address) {
  uint8_t *at = e.p;
  emitByte(e, 0xD9);
  emitModRMAbs(e, 5, address);
  if (e.listing) note(e, at, "fldcw WORD PTR ds:" + hex(address));
}

// Always the 6-byte form, even for an immediate that cmpRI would put in one byte.
void cmpRI32(Emitter &e, Reg r, uint32_t imm) {
  uint8_t *at = e.p;
  emitByte(e, 0x81);
  emitModRMReg(e, 7, r);
  emitLong(e, imm);
  if (e.listing) note(e, at, std::string("cmp ") + regNames[r] + "," + hex(imm));
}

namespace {

// The accumulator forms: eax is implied by the opcode, so there is no ModRM byte, and the
// immediate always takes 4 bytes.
void eaxI(Emitter &e, uint8_t opcode, const char *name, uint32_t imm) {
  uint8_t *at = e.p;
  emitByte(e, opcode);
  emitLong(e, imm);
  if (e.listing) note(e, at, std::string(name) + " eax," + hex(imm));
}

}  // namespace

void andEAXI(Emitter &e, uint32_t imm) { eaxI(e, 0x25, "and", imm); }
void cmpEAXI(Emitter &e, uint32_t imm) { eaxI(e, 0x3D, "cmp", imm); }
// This and the next five give the same results as the forms without a number in their names but
// use the MR opcodes, with the operands' places in the ModRM byte exchanged.
void cmpRR39(Emitter &e, Reg a, Reg b) { rrMR(e, 0x39, "cmp", a, b); }
void subRR29(Emitter &e, Reg a, Reg b) { rrMR(e, 0x29, "sub", a, b); }
void addRR01(Emitter &e, Reg a, Reg b) { rrMR(e, 0x01, "add", a, b); }
void orRR09(Emitter &e, Reg a, Reg b) { rrMR(e, 0x09, "or", a, b); }
void andRR21(Emitter &e, Reg a, Reg b) { rrMR(e, 0x21, "and", a, b); }
void xorRR31(Emitter &e, Reg a, Reg b) { rrMR(e, 0x31, "xor", a, b); }
void xchgRR(Emitter &e, Reg a, Reg b) { rrMR(e, 0x87, "xchg", a, b); }

void negR(Emitter &e, Reg r) {
  uint8_t *at = e.p;
  emitByte(e, 0xF7);
  emitModRMReg(e, 3, r);
  if (e.listing) note(e, at, std::string("neg ") + regNames[r]);
}

// The count is taken from cl when the code runs, so ecx must be loaded first; the digits are those
// of shiftRI.
void shiftRCL(Emitter &e, uint8_t digit, Reg r) {
  uint8_t *at = e.p;
  emitByte(e, 0xD3);
  emitModRMReg(e, digit, r);
  if (e.listing) note(e, at, std::string(shiftNames[digit & 7]) + " " + regNames[r] + ",cl");
}

// Fixes the label at the current position, fills in the jumps waiting for it and completes their
// listing lines. The address is kept, so later jumps to the label are resolved on the spot.
void bindLabel(Emitter &e, Label &label) {
  label.at = e.p;
  for (Label::Use use : label.uses) {
    patch(use, label.at);
    if (!e.listing) continue;
    // The jump's listing line is the last one that starts before its field
    // and still lacks its target.
    uint32_t fieldOffset = (uint32_t)(use.field - e.start);
    // Searching from the end finds the jump's own line: it starts at least one opcode byte before
    // the field, while the instructions after it start beyond the field. The test for a trailing
    // space keeps a line that is already complete from getting a second address.
    for (auto it = e.listing->rbegin(); it != e.listing->rend(); ++it)
      if (it->offset < fieldOffset) {
        if (!it->text.empty() && it->text.back() == ' ') it->text += hex((uint32_t)(uintptr_t)label.at);
        break;
      }
  }
  // Once emptied, the list cannot have its fields patched again if the label is bound a second
  // time.
  label.uses.clear();
}

void jmpLabel(Emitter &e, Label &label, bool rel8) {
  static const uint8_t op[] = {0xE9};
  jumpToLabel(e, label, rel8, 0xEB, op, 1, "jmp");
}

void jccLabel(Emitter &e, Cond cc, Label &label, bool rel8) {
  // Not static like its neighbours, as it depends on cc: je is 0F 84 in the long form and 74 in
  // the short. jumpToLabel copies the bytes before it returns, so a local array is enough.
  const uint8_t op[] = {0x0F, (uint8_t)(0x80 | cc)};
  jumpToLabel(e, label, rel8, (uint8_t)(0x70 | cc), op, 2, condName(cc));
}

void callLabel(Emitter &e, Label &label) {
  static const uint8_t op[] = {0xE8};
  // A relative call has no one-byte form, so rel8 is false and the short opcode 0 is never
  // emitted.
  jumpToLabel(e, label, false, 0, op, 1, "call");
}

// Emits a jump to the instruction right after it, with a displacement of 0, and returns the end of
// the jump. The field is the 1 or 4 bytes just before the returned pointer, which is also the
// point from which a real displacement has to be counted.
uint8_t *jmpOpen(Emitter &e, bool rel8) {
  Label next;
  jmpLabel(e, next, rel8);
  bindLabel(e, next);
  return e.p;
}

uint8_t *jccOpen(Emitter &e, Cond cc, bool rel8) {
  Label next;
  jccLabel(e, cc, next, rel8);
  bindLabel(e, next);
  return e.p;
}

// Fills the space up to the given address with instructions that change neither registers nor
// flags, using few long ones instead of many nops. A gap of 14 bytes becomes 6 + 6 + 2.
void nopTo(Emitter &e, uint8_t *to) {
  while (to - e.p >= 6) {
    uint8_t *at = e.p;
    emitByte(e, 0x8D);
    emitByte(e, 0x80);
    emitLong(e, 0);
    if (e.listing) note(e, at, "lea eax,[eax+0x0]");
  }
  uint8_t *at = e.p;
  // After the loop at most 5 bytes are left. A target behind e.p makes the difference negative,
  // which skips the loop, matches no case and ends in the fatal report.
  switch (to - e.p) {
    case 0: return;
    case 1: emitByte(e, 0x90); if (e.listing) note(e, at, "nop"); return;
    case 2: emitByte(e, 0x89); emitByte(e, 0xDB); if (e.listing) note(e, at, "mov ebx,ebx"); return;
    case 3: for (uint8_t b : {0x8D, 0x6D, 0x00}) emitByte(e, b); if (e.listing) note(e, at, "lea ebp,[ebp+0x0]"); return;
    case 4: for (uint8_t b : {0x8D, 0x44, 0x20, 0x00}) emitByte(e, b); if (e.listing) note(e, at, "lea eax,[eax+eiz*1+0x0]"); return;
    case 5:
      for (uint8_t b : {0x66, 0x8D, 0x44, 0x20, 0x00}) emitByte(e, b);
      if (e.listing) note(e, at, "lea ax,[eax+eiz*1+0x0]");
      return;
  }
  reportFatal("padding backwards", esFatal | esCauseVMBug, reportedPath, __LINE__);
}

// The x86 disassembler behind the n-method listings.
//
// Design: most instructions are described by a template string from the
// opcode table, interpreted letter by letter (see `runTemplate`); the few
// forms a template cannot say (prefixes, relative calls, far pointers, the
// groups selected by the modrm reg field, the x87 and the 0f page) are
// handled by code around it. Operands are printed in AT&T order, source
// first. The text of one instruction is built in a bounded line buffer and
// written with no line end; whatever cannot be decoded prints as ".byte".
//
// Invariants: one call reads exactly the bytes of one instruction (prefixes
// included) and answers the address just after them; the line buffer is
// never overrun (appends are cut at its end).
#include "tran/dis386.h"

#include <cstdarg>
#include <cstring>

namespace {

// Entries 0-7 are the word registers and 8-15 the byte registers, so adding 8 to a 3-bit register
// field selects the byte name.
const char *const regNames[16] = {"ax", "cx", "dx", "bx", "sp", "bp", "si", "di",
                                  "al", "cl", "dl", "bl", "ah", "ch", "dh", "bh"};
// The last two entries are fillers: the 3-bit reg field of a segment move can hold 6 or 7, and the
// lookup must stay inside the table.
const char *const segNames[8] = {"es", "cs", "ss", "ds", "fs", "gs", "6s?", "7s?"};
const char *const arithNames[8] = {"add", "or", "adc", "sbb", "and", "sub", "xor", "cmp"};
// Indexed by the low three opcode bits and printed right after the mnemonic, so a leading b
// becomes its byte suffix. The mov opcodes 0x88-0x8b share the first four entries through the
// letter A.
const char *const arithTemplates[6] = {"Xb H,B", "X R,W", "Xb B,H", "X W,R", "b $Q,ZH", " $C,ZR"};
// These have no X because the table entry for 0x80-0x83 has already read the modrm byte; a second
// X would swallow the immediate. The last entry is 0x83, a sign-extended byte applied to a
// full-size operand.
const char *const immGroupTemplates[4] = {"b $Q,B", " $C,W", "b $Q,B", " $Q,W"};
const char *const shiftNames[8] = {"rol", "ror", "rcl", "rcr", "shl", "shr", "sh6??", "sar"};
// The first eight names serve f6/f7 and the last eight fe/ff, each half indexed by the modrm reg
// field.
const char *const unaryNames[16] = {"test", "f6/1?", "not",    "neg",     "mul",   "imul",    "div",  "idiv",
                                    "inc",  "dec",   "call *", "callf *", "jmp *", "jmpf *", "push", "fe/7?"};
const char *const bitTestNames[8] = {"bt0?", "bt1?", "bt2?", "bt3?", "bt", "bts", "btr", "btc"};
const char *const conditionNames[16] = {"jo", "jno", "jb", "jae", "jz", "jnz", "jbe", "ja",
                                        "js", "jns", "jpe", "jpo", "jl", "jge", "jle", "jg"};

// The one-byte opcode table; null: no template.
struct OpcodeTable {
  const char *t[256] = {};
  constexpr OpcodeTable() {
    // Bits 3 and 4 of these opcodes number the segment: 0x06, 0x0e, 0x16 and 0x1e push es, cs, ss
    // and ds. The letter T recovers that number from the opcode.
    for (int i = 0; i < 4; i++) {
      t[0x06 + 8 * i] = "push T";
      if (i != 1) t[0x07 + 8 * i] = "pop T";  // 0f is the second page
    }
    t[0x27] = "daa";
    t[0x2f] = "das";
    t[0x37] = "aaa";
    t[0x3f] = "aas";
    for (int i = 0; i < 8; i++) {
      t[0x40 + i] = "inc R";
      t[0x48 + i] = "dec R";
      t[0x50 + i] = "push R";
      t[0x58 + i] = "pop R";
      t[0xb0 + i] = "movb $Q,H";
      t[0xb8 + i] = "mov $C,R";
    }
    t[0x60] = "pusha";
    t[0x61] = "popa";
    t[0x68] = "push $C";
    t[0x6a] = "push $Q";
    // Lower-case letters print as themselves and the final capital J reads the 8-bit distance, so
    // "jzJ" prints jz, a space and the target.
    const char *const jumps[16] = {"joJ", "jnoJ", "jbJ", "jaeJ", "jzJ", "jnzJ", "jbeJ", "jaJ",
                                   "jsJ", "jnsJ", "jpeJ", "jpoJ", "jlJ", "jgeJ", "jleJ", "jgJ"};
    for (int i = 0; i < 16; i++) t[0x70 + i] = jumps[i];
    t[0x84] = "Xtestb B,H";
    t[0x85] = "Xtest W,R";
    t[0x86] = "Xxchgb B,H";
    t[0x87] = "Xxchg W,R";
    for (int i = 0x88; i <= 0x8b; i++) t[i] = "movA";
    t[0x8c] = "Xmov S,W";
    t[0x8d] = "Xlea W,R";
    t[0x8e] = "Xmov W,S";
    t[0x8f] = "Xpop W";
    t[0x90] = "nop";
    // Order matters here: the first R prints the register from the opcode, then Z clears reg so
    // that the second R prints the accumulator.
    for (int i = 0x91; i <= 0x97; i++) t[i] = "xchg R,ZR";
    const char *const n98[8] = {"cbw", "cwd", "call ", "wait", "pushf", "popf", "sahf", "lahf"};
    for (int i = 0; i < 8; i++) t[0x98 + i] = n98[i];
    t[0xa0] = "movb D,ZH";
    t[0xa1] = "movb D,ZR";
    t[0xa2] = "movb ZH,D";
    t[0xa3] = "movb ZR,D";
    t[0xa4] = "movsb";
    t[0xa5] = "movs";
    t[0xa6] = "cmpsb";
    t[0xa7] = "cmps";
    t[0xa8] = "testb $Q,ZH";
    t[0xa9] = "test $C,ZR";
    t[0xaa] = "stosb";
    t[0xab] = "stos";
    t[0xac] = "lodsb";
    t[0xad] = "lods";
    t[0xae] = "scasb";
    t[0xaf] = "scas";
    // F prints the shift name picked by the modrm reg field, so X must come first. The count is
    // read by K as unsigned, unlike the signed immediates of Q.
    t[0xc0] = "XFb $K,B";
    t[0xc1] = "XF $K,W";
    // The template stops at the dollar sign; decode reads and prints the 16-bit operand
    // afterwards. The enter, far call and far jump entries are completed the same way.
    t[0xc2] = "ret $";
    t[0xc3] = "ret";
    t[0xca] = "retf $";
    t[0xcb] = "retf";
    t[0xc4] = "Xles W,R";
    t[0xc5] = "Xlds W,R";
    t[0xc6] = "Xmovb $Q,B";
    t[0xc7] = "Xmov $C,W";
    t[0xc8] = "enter ";
    t[0xc9] = "leave";
    t[0xd0] = "XFb $1,B";
    t[0xd1] = "XF $1,W";
    t[0xd2] = "XFb cl,B";
    t[0xd3] = "XF cl,W";
    t[0xd7] = "xlat";
    t[0xe0] = "loopneJ";
    t[0xe1] = "loopeJ";
    t[0xe2] = "loopJ";
    t[0xe3] = "jcxzJ";
    // No trailing space, unlike the far jump below: putRelative supplies the space before the
    // target.
    t[0xe8] = "call";
    t[0xe9] = "jmp";
    t[0xea] = "jmp ";
    t[0xeb] = "jmpJ";
    // Repeat prefixes are decoded as one-byte instructions of their own, so the string instruction
    // after them is the result of the next call.
    t[0xf2] = "rep(ne)";
    t[0xf3] = "repe";
    t[0xf5] = "cmc";
    t[0xf8] = "clc";
    t[0xf9] = "stc";
    t[0xfc] = "cld";
    t[0xfd] = "std";
    // A bare X reads the modrm byte and prints nothing. decode then picks the mnemonic from the
    // reg field, which must be known by that time.
    for (int i = 0x80; i <= 0x83; i++) t[i] = "X";
    for (int i = 0xd8; i <= 0xdf; i++) t[i] = "X";
    t[0xf6] = t[0xf7] = t[0xfe] = t[0xff] = "X";
  }
};
constexpr OpcodeTable opcodeTable;

// x87 names by opcode (d8-df) and reg; null prints nothing.
const char *const fpuMemory[8][8] = {
    {"fadds", "fmuls", "fcoms", "fcomps", "fsubs", "fsubrs", "fdivs", "fdivrs"},
    {"flds", nullptr, "fsts", "fstps", "fldenv", "fldcw", "fstenv", "fstcw"},
    {"faddh", "fmulh", "fcomh", "fcomph", "fsubh", "fsubrh", "fdivh", "fdivrh"},
    {"fldh", nullptr, "fsth", "fstph", nullptr, "fldx", nullptr, "fstpx"},
    {"faddd", "fmuld", "fcomd", "fcompd", "fsubd", "fsubrd", "fdivd", "fdivrd"},
    {"fldd", nullptr, "fstd", "fstpd", "frstor", nullptr, "fsave", "fstsw"},
    {"faddi", "fmuli", "fcomi", "fcompi", "fsubi", "fsubri", "fdivi", "fdivri"},
    {"fldi", nullptr, "fsti", "fstpi", "fldb", "fldl", "fstpb", "fstpl"},
};
// Register forms that take ST(i).
const char *const fpuRegister[8][8] = {
    {"fadd", "fmul", "fcom", "fcomp", "fsub", "fsubr", "fdiv", "fdivr"},
    {"fld", "fxch", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"faddp", "fmulp", nullptr, nullptr, "fsubp", "fsubrp", "fdivp", "fdivrp"},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"fadd~", "fmul~", nullptr, nullptr, "fsub~", "fsubr~", "fdiv~", "fdivr~"},
    {"ffree", nullptr, "fst", "fstp", nullptr, nullptr, nullptr, nullptr},
    {"fadd~p", "fmul~p", nullptr, nullptr, "fsub~p", "fsubr~p", "fdiv~p", "fdivr~p"},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};
// d9 e0-ff, one name per modrm byte.
const char *const fpuD9Specials[32] = {
    "fchs",  "fabs",   "",       "",       "ftst",    "fxam",    "",        "",
    "fld1",  "fldl2t", "fldl2e", "fldpi",  "fldlg2",  "fldln2",  "fldz",    "",
    "f2xm1", "fy2lx",  "fptan",  "fpatan", "fxtract", "",        "fdecstp", "fincstp",
    "fprem", "fyl2xp1", "fsqrt", "",       "frndint", "fscale",  "",        ""};

// The state of one decode. The fields without initializers (the read pointer, the sizes and the
// namers) must be set before decode runs; prefixes then change seg, addr32 and op32, and the
// printing methods read them.
struct Dis {
  const uint8_t *p;
  uint8_t opcode = 0;
  int mod = 0, reg = 0, rm = 0;
  bool sib = false;
  // An index of 4 means no index register, as in the SIB encoding, where esp cannot be an index.
  int scale = 1, index = 4, base = 0;
  int32_t disp = 0;
  // addr32 and op32 start from the mode and are flipped by prefixes 0x67 and 0x66. far32 keeps the
  // mode itself, since no prefix changes it.
  int addr32, op32, far32;
  int seg = -1;
  DisNamer registerNamer, targetNamer;
  char line[256];
  size_t length = 0;
  bool ended = false;  // a J ends the template

  void put(const char *format, ...) __attribute__((format(printf, 2, 3))) {
    if (length >= sizeof line - 1) return;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line + length, sizeof line - length, format, args);
    va_end(args);
    // vsnprintf returns the length it wanted to write, not what fitted, so the sum is capped at
    // 255. With length 250 and n = 10, length becomes 255 and later calls return at once.
    if (n > 0) length = length + (size_t)n < sizeof line - 1 ? length + (size_t)n : sizeof line - 1;
  }

  uint8_t u8() { return *p++; }
  int8_t s8() { return (int8_t)*p++; }
  uint16_t u16() {
    // memcpy allows a read at any alignment, which instruction operands need; the bytes are taken
    // in host order.
    uint16_t v;
    memcpy(&v, p, 2);
    p += 2;
    return v;
  }
  uint32_t u32() {
    uint32_t v;
    memcpy(&v, p, 4);
    p += 4;
    return v;
  }

  // Values from -9 to 9 print in decimal and others in hex with the sign in front: -16 gives
  // -0x10. The 64-bit parameter lets the smallest 32-bit value be negated without overflow.
  void putSigned(long long v) {
    if (v >= -9 && v <= 9) put("%ld", (long)v);
    else if (v < 0) put("-0x%llx", (unsigned long long)-v);
    else put("0x%llx", (unsigned long long)v);
  }
  void putUnsigned(unsigned long long v) {
    if (v <= 9) put("%ld", (long)v);
    else put("0x%llx", v);
  }

  // A register of the given width (32-bit names for word registers when wide).
  void putRegister(int number, bool wide) {
    // The namer is asked first and gets the same 0-15 number whatever the width; null or an empty
    // name falls back to the table. Number 3 gives %ebx when wide and %bx otherwise, while 11
    // gives %bl in both cases.
    const char *name = registerNamer ? registerNamer(number) : nullptr;
    if (name && *name) put("%s", name);
    else put("%%%s%s", number < 8 && wide ? "e" : "", regNames[number & 15]);
  }
  void putTarget(uint32_t target) {
    // With 16-bit operands the instruction pointer wraps at 64K, so 0x12345 becomes 0x2345 before
    // the namer sees it.
    if (!op32) target &= 0xffff;
    const char *name = targetNamer ? targetNamer((long)target) : nullptr;
    if (name && *name) put("%s", name);
    else put("_%lx", (unsigned long)target);
  }

  // Reads the modrm byte, the SIB byte if there is one, and the displacement, leaving p at any
  // immediate. It must run once per instruction. For 44 24 08 it finds mod 1, reg 0, rm 4, then no
  // index, base 4 and disp 8, which prints as 8(%esp).
  void readModrm() {
    uint8_t b = u8();
    mod = b >> 6;
    reg = (b >> 3) & 7;
    rm = b & 7;
    sib = false;
    index = 4;
    disp = 0;
    if (addr32) {
      if (mod != 3 && rm == 4) {
        uint8_t s = u8();
        sib = true;
        scale = 1 << (s >> 6);
        index = (s >> 3) & 7;
        base = s & 7;
      }
      if (mod == 1) disp = s8();
      else if (mod == 2 || (mod == 0 && rm == 5) || (mod == 0 && sib && base == 5)) disp = (int32_t)u32();
    } else {
      if (mod == 1) disp = s8();
      else if (mod == 2) disp = (int16_t)u16();
      else if (mod == 0 && rm == 6) disp = (int32_t)u16();
    }
  }

  void putMemory() {
    static const char *const forms16[8] = {"(%bx,%si)", "(%bx,%di)", "(%bp,%si)", "(%bp,%di)",
                                           "(%si)",     "(%di)",     "(%bp)",     "(%bx)"};
    if (seg >= 0) put("%s:", segNames[seg]);
    if (!addr32) {
      if (mod == 0 && rm == 6) {
        // The same bytes print differently by mode: f0 ff gives -0x10 in 32-bit mode, under an
        // address-size prefix, and 0xfff0 in 16-bit mode.
        if (far32) putSigned((int16_t)disp);
        else putUnsigned((uint16_t)disp);
        return;
      }
      if (disp) putSigned(disp);
      put("%s", forms16[rm]);
      return;
    }
    if (!sib) {
      if (mod == 0 && rm == 5) {
        putSigned(disp);
        return;
      }
      if (disp) putSigned(disp);
      put("(");
      putRegister(rm, true);
      put(")");
      return;
    }
    // Without a base register the displacement is printed even when it is 0, and the index follows
    // an empty base place, as in 0x1000(,%eax,4).
    if (mod == 0 && base == 5) {
      putSigned(disp);
      if (index != 4) {
        put("(,");
        putRegister(index, true);
        put(",%d)", scale);
      }
      return;
    }
    if (disp) putSigned(disp);
    put("(");
    putRegister(base, true);
    if (index != 4) {
      put(",");
      putRegister(index, true);
      put(",%d", scale);
    }
    put(")");
  }

  void putOperand(bool byte) {
    if (mod == 3) putRegister(byte ? rm + 8 : rm, op32);
    else putMemory();
  }

  // Capital letters listed here read bytes or print operands, and other characters are copied.
  // Since printing and reading go together, the letters must follow the byte order of the
  // instruction: X comes before any immediate, because the displacement precedes it.
  void runTemplate(const char *t) {
    for (; *t && !ended; t++) {
      switch (*t) {
        case 'X': readModrm(); break;
        case 'M': break;  // the modrm byte is split as it is read
        case 'R': putRegister(reg, op32); break;
        case 'H': putRegister(reg + 8, op32); break;
        case 'W': putOperand(false); break;
        case 'B': putOperand(true); break;
        case 'S': put("%%%s", segNames[reg]); break;
        case 'T': put("%%%s", segNames[(opcode >> 3) & 7]); break;
        case 'Z': reg = 0; break;
        // The nested template continues the same instruction, sharing p, the modrm fields and the
        // ended flag.
        case 'A': runTemplate(arithTemplates[opcode & 7]); break;
        case 'F': put("%s", shiftNames[reg]); break;
        case 'Q': putSigned(s8()); break;
        case 'K': put("%ld", (long)u8()); break;
        case 'C': putSigned(op32 ? (int32_t)u32() : (int16_t)u16()); break;
        case 'D':
          if (seg >= 0) put("%s:", segNames[seg]);
          putUnsigned(addr32 ? u32() : u16());
          break;
        case 'J': {
          int8_t rel = s8();
          put(" ");
          // The distance counts from the next instruction, so p must already be past it. For eb 02
          // at 0x1000, p is 0x1002 and the target 0x1004.
          putTarget((uint32_t)(uintptr_t)p + (uint32_t)(int32_t)rel);
          ended = true;
          break;
        }
        case '!': break;
        case '\\':
          // A backslash prints the next character literally; the test keeps the loop from stepping
          // over the terminating zero.
          if (t[1]) put("%c", *++t);
          break;
        default: put("%c", *t);
      }
    }
  }

  void putRelative() {
    // The distance is read first because the target is relative to the address after it. For e8 fb
    // ff ff ff at 0x1000, p becomes 0x1005 and -5 leads back to 0x1000.
    int32_t rel = op32 ? (int32_t)u32() : (int16_t)u16();
    put(" ");
    putTarget((uint32_t)(uintptr_t)p + (uint32_t)rel);
  }

  // Expects the modrm byte to be read already. Any mod but 3 is a memory form named by opcode and
  // reg; mod 3 tries the operand-free instructions first, then the ST(i) forms. Combinations with
  // no name print nothing, though their bytes are consumed.
  void fpu() {
    int row = opcode - 0xd8;
    if (mod != 3) {
      const char *name = fpuMemory[row][reg];
      if (!name) return;
      put("%s ", name);
      putMemory();
      return;
    }
    uint8_t modrm = (uint8_t)(0xc0 | (reg << 3) | rm);
    const char *special = nullptr;
    if (opcode == 0xd9 && modrm == 0xd0) special = "fnop";
    else if (opcode == 0xd9 && modrm >= 0xe0) special = fpuD9Specials[modrm - 0xe0];
    else if (opcode == 0xdb && modrm >= 0xe2 && modrm <= 0xe4) special = modrm == 0xe2 ? "fclex" : modrm == 0xe3 ? "finit" : "fsetpm";
    else if (opcode == 0xde && modrm == 0xd9) special = "fcompp";
    else if (opcode == 0xdf && modrm == 0xe0) special = "fstsw ax";
    // An empty name from the d9 table is still non-null, so such a code ends here with no text.
    if (special) {
      put("%s", special);
      return;
    }
    const char *name = fpuRegister[row][reg];
    if (name) put("%s ST(%d)", name, rm);
  }

  void page0f() {
    uint8_t second = u8();
    // The second byte replaces the opcode so that T works on this page too: 0xa0 yields segment 4,
    // fs, and 0xa8 yields 5, gs.
    opcode = second;
    reg = second & 7;
    switch (second) {
      case 0xa2: put("cpuid"); return;
      case 0xaf: runTemplate("Ximul W,R"); return;
      case 0xb2: runTemplate("Xlss W,R"); return;
      case 0xb4: runTemplate("Xlfs W,R"); return;
      case 0xb5: runTemplate("Xlgs W,R"); return;
      case 0xb6: runTemplate("Xmovzb B,R"); return;
      case 0xb7: case 0xbf: {
        // The source is a 16-bit register or word, whatever the operand size.
        readModrm();
        put("%s ", second == 0xb7 ? "movz" : "movs");
        int size = op32;
        // Clearing op32 for the source alone makes a register print under its 16-bit name; it is
        // restored before the destination. Thus 0f b7 c1 prints movz %cx,%eax.
        op32 = 0;
        putOperand(false);
        op32 = size;
        runTemplate(",R");
        return;
      }
      case 0xbe: runTemplate("Xmovsb B,R"); return;
      case 0xa0: case 0xa8: runTemplate("push T"); return;
      case 0xa1: case 0xa9: runTemplate("pop T"); return;
      case 0xba:
        readModrm();
        put("%s", bitTestNames[reg]);
        runTemplate(" $K,W");
        return;
      default: break;
    }
    if (second >= 0x80 && second <= 0x8f) {
      put("%s", conditionNames[second - 0x80]);
      putRelative();
      return;
    }
    // Both bytes have been consumed, so both are printed: 0f 05 gives .byte 0x0f,5.
    put(".byte 0x0f,");
    putUnsigned(second);
  }

  // Collects prefixes, then prints one instruction. The table template runs first, and the switch
  // after it adds what the template left out, so a change to either must keep the two in step.
  void decode(int mode) {
    const uint8_t *start = p;
    for (;;) {
      // No instruction is longer than 15 bytes: a longer run of prefixes is
      // printed as its first byte rather than read on without end.
      if (p - start >= 15) {
        // Stepping back to just after the first byte lets the next call start on the second one,
        // so no byte of the run is lost from the listing.
        p = start + 1;
        put(".byte ");
        putUnsigned(*start);
        return;
      }
      opcode = u8();
      if (opcode == 0x26 || opcode == 0x2e || opcode == 0x36 || opcode == 0x3e) {
        // Bits 3 and 4 of the prefix are the segment number: 0x26 gives 0 (es), 0x2e 1, 0x36 2 and
        // 0x3e 3.
        seg = (opcode >> 3) & 3;
        continue;
      }
      // In 16-bit mode 0x64-0x67 are not taken as prefixes; they have no template either, so they
      // print as .byte.
      if (mode) {
        if (opcode == 0x64 || opcode == 0x65) {
          seg = opcode - 0x60;
          continue;
        }
        if (opcode == 0x67) {
          addr32 = !addr32;
          continue;
        }
        if (opcode == 0x66) {
          op32 = !op32;
          continue;
        }
      }
      break;
    }
    // The default for opcodes that hold a register in their low three bits, such as push and inc;
    // readModrm overwrites it for the others.
    reg = opcode & 7;
    // Bits 3-5 select the operation and the low three bits the operand form. 0x2b gives name 5,
    // sub, and template 3, memory or register to register. Low bits 6 and 7 are left to the table
    // and the 0f page.
    if (opcode < 0x40 && (opcode & 7) <= 5) {
      put("%s", arithNames[(opcode >> 3) & 7]);
      runTemplate(arithTemplates[opcode & 7]);
      return;
    }
    if (const char *t = opcodeTable.t[opcode]) runTemplate(t);
    switch (opcode) {
      case 0xe8: case 0xe9: putRelative(); return;
      case 0x9a: case 0xea: {
        // The offset is stored before the segment but printed after it, so both are read before
        // anything is printed.
        uint32_t offset = far32 && op32 ? u32() : u16();
        uint16_t segment = u16();
        putUnsigned(segment);
        put(":");
        putUnsigned(offset);
        return;
      }
      case 0xc2: case 0xca: putUnsigned(u16()); return;
      case 0xc8: {
        uint16_t size = u16();
        putUnsigned(size);
        put(",");
        putUnsigned(u8());
        return;
      }
      case 0x80: case 0x81: case 0x82: case 0x83:
        put("%s", arithNames[reg]);
        runTemplate(immGroupTemplates[opcode & 3]);
        return;
      case 0xf6: case 0xf7: case 0xfe: case 0xff: {
        bool even = (opcode & 1) == 0;
        put("%s", unaryNames[reg + (opcode >= 0xfe ? 8 : 0)]);
        // Within f6/f7, reg 0 is test, which has an immediate after the modrm bytes; leaving it
        // unread would put the next instruction at the wrong address.
        if (opcode <= 0xf7 && reg == 0) runTemplate(even ? "b $Q,B" : " $C,W");
        else runTemplate(even ? "b B" : " W");
        return;
      }
      default: break;
    }
    if (opcode >= 0xd8 && opcode <= 0xdf) {
      fpu();
      return;
    }
    if (opcode == 0x0f && mode) {
      page0f();
      return;
    }
    // Opcodes with a template have printed their text by now; the rest become a single data byte,
    // including 0x0f in 16-bit mode.
    if (!opcodeTable.t[opcode]) {
      put(".byte ");
      putUnsigned(opcode);
    }
  }
};

}  // namespace

extern "C" {

// Decodes the instruction at the given address and returns the address of the next one, so a
// caller can walk code by feeding the result back. A null out skips the printing but still
// measures the instruction. A nonzero mode selects 32-bit defaults, zero 16-bit; all bytes of the
// instruction must be readable.
uint32_t dis80x86(uint32_t code, FILE *out, DisNamer registerNamer, DisNamer targetNamer, int mode) {
  Dis d;
  d.p = (const uint8_t *)(uintptr_t)code;
  d.addr32 = d.op32 = d.far32 = mode ? 1 : 0;
  d.registerNamer = registerNamer;
  d.targetNamer = targetNamer;
  d.line[0] = 0;
  d.decode(mode);
  if (out) fwrite(d.line, 1, d.length, out);
  return (uint32_t)(uintptr_t)d.p;
}

uint32_t dis80386(uint32_t code, FILE *out, DisNamer registerNamer, DisNamer targetNamer) {
  return dis80x86(code, out, registerNamer, targetNamer, 1);
}

uint32_t dis80286(uint32_t code, FILE *out, DisNamer registerNamer, DisNamer targetNamer) {
  return dis80x86(code, out, registerNamer, targetNamer, 0);
}

}  // extern "C"

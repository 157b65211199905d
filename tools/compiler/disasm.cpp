// The disassembler decodes with the same table (tran/bytecodes.h) that the
// encoders use, so a listing shows what the engine will read, prefixes and
// all. Pcs are the engine's: 1-based from the first byte after the header.
#include "disasm.h"

#include <cstdio>
#include <cstring>

#include "registryData.h"
#include "tran/bytecodes.h"

namespace stc {

// Turns a method model into a text listing. disassemble sets up a Printer, whose run decodes the
// header from the method's bytes, prints the literals while noting nested blocks, then walks the
// code with decodeInstruction, moving on by the length each call reports. Printer::text words one
// decoded instruction by its group, and the literal printers supply readable operands. Undecodable
// bytes do not throw: they leave a message in the instruction's error, which the listing shows in
// place of the mnemonic. After the method's own text, disassemble calls itself for the noted
// blocks.
static std::string utf8(const std::u32string &s) {
  std::string out;
  for (char32_t c : s) {
    if (c < 0x80) out += static_cast<char>(c);
    else if (c < 0x800) {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xe0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

// Each pass divides the whole number by 10 from its most significant byte down, and the last
// remainder becomes the next digit to the left. For 300, stored as bytes 44, 1, the passes leave
// 30, 3 and nothing, yielding 0, 0 and 3, so "300". The remainder stays below 10, so cur is at
// most 2559 and its quotient fits a byte.
static std::string largeToString(const std::vector<uint8_t> &mag) {
  // repeated division by 10 of a little-endian magnitude
  std::vector<uint8_t> v = mag;
  std::string digits;
  while (!v.empty()) {
    unsigned rem = 0;
    for (size_t i = v.size(); i-- > 0;) {
      unsigned cur = (rem << 8) | v[i];
      v[i] = static_cast<uint8_t>(cur / 10);
      rem = cur % 10;
    }
    digits.insert(digits.begin(), static_cast<char>('0' + rem));
    while (!v.empty() && v.back() == 0) v.pop_back();
  }
  // An empty magnitude never enters the loop but still has to print as a number.
  return digits.empty() ? "0" : digits;
}

std::string printLiteral(const Literal &l) {
  char buf[64];
  switch (l.kind) {
  case LitKind::Nil: return "nil";
  case LitKind::True: return "true";
  case LitKind::False: return "false";
  case LitKind::SmallInteger: return std::to_string(l.smallInt);
  case LitKind::LargeInteger: return (l.negative ? "-" : "") + largeToString(l.bytes);
  case LitKind::Float:
    std::snprintf(buf, sizeof buf, "%.9g", l.number);
    // %g drops the point from whole values, so 3 gets ".0" added to read as a float; text with a
    // point or exponent, such as 1e+20, is left alone.
    return std::string(buf) + (std::strpbrk(buf, ".e") ? "" : ".0");
  case LitKind::Double:
    std::snprintf(buf, sizeof buf, "%.17g", l.number);
    return std::string(buf) + (std::strpbrk(buf, ".e") ? "d" : ".0d");
  case LitKind::Character:
    // Space is left out of the $ form because it would be invisible there: code 32 prints as
    // (Character value: 32), as do control codes and those from 127 up.
    if (l.code > 32 && l.code < 127) return std::string("$") + static_cast<char>(l.code);
    return "(Character value: " + std::to_string(l.code) + ")";
  case LitKind::String: {
    std::string s = "'";
    // Embedded quotes are doubled, Smalltalk's own escape, so it's prints as 'it''s'. Going byte
    // by byte works because UTF-8 never uses the quote's byte inside a longer sequence.
    for (char c : utf8(l.text)) s += c == '\'' ? std::string("''") : std::string(1, c);
    return s + "'";
  }
  case LitKind::Symbol: return "#" + utf8(l.text);
  case LitKind::Array: {
    std::string s = "#(";
    for (size_t i = 0; i < l.elements.size(); i++) s += (i ? " " : "") + printLiteral(l.elements[i]);
    return s + ")";
  }
  case LitKind::ByteArray: {
    std::string s = "#[";
    for (size_t i = 0; i < l.bytes.size(); i++) s += (i ? " " : "") + std::to_string(l.bytes[i]);
    return s + "]";
  }
  case LitKind::Binding: return "{" + (l.owner.empty() ? l.name : l.owner + "." + l.name) + "}";
  case LitKind::ClassObject: return l.name + (l.meta ? " class" : "");
  case LitKind::Block: return l.clean ? "[] clean block" : "[] block";
  }
  return "?";
}

std::string methodTitle(const MethodModel &m) {
  std::string owner = m.className + (m.classSide ? " class" : "");
  if (m.header.block) return "[] in " + owner + ">>" + m.selector;
  return owner + ">>" + m.selector;
}

// Prefixes are gathered first, then the opcode's form fixes how many operand bytes follow and how
// they combine with the prefixes. Even on error the length is filled in, so a caller can step past
// the bytes; on truncation it reaches the end of the code, which ends a walk. It is 0 only when
// offset is already at or past size.
Instruction decodeInstruction(const uint8_t *code, size_t size, size_t offset) {
  Instruction in;
  in.offset = offset;
  size_t p = offset;
  for (;;) {
    if (p >= size) {
      in.error = "truncated instruction";
      in.length = p - offset;
      return in;
    }
    uint8_t op = code[p];
    if (op != bcExtend && op != bcExtend2) break;
    size_t len = op == bcExtend ? 2 : 3;
    if (p + len > size) {
      in.error = "truncated prefix";
      in.length = size - offset;
      return in;
    }
    // The three-byte prefix holds its value high byte first: bytes 1 and 44 give 300.
    uint32_t v = op == bcExtend ? code[p + 1] : static_cast<uint32_t>((code[p + 1] << 8) | code[p + 2]);
    // Prefixes are told apart by order alone, the first being ext1. A third would overwrite ext2,
    // but the count then makes the instruction an error below.
    if (in.prefixes == 0) in.ext1 = v;
    else in.ext2 = v;
    in.prefixes++;
    p += len;
  }
  in.opcode = code[p];
  const BcGroupInfo &g = bcInfo(in.opcode);
  size_t len = static_cast<size_t>(bcFormSize(g.form));
  // This bound has to hold before the operand bytes are read into b1 and b2.
  if (p + len > size) {
    in.error = "truncated instruction";
    in.length = size - offset;
    return in;
  }
  // Set before the opcode is judged, so that a listing can resume after an invalid one.
  in.length = p + len - offset;
  if (!bcIsInstruction(in.opcode)) {
    in.error = "invalid bytecode";
    return in;
  }
  // A group that takes no prefix tolerates one or two of value zero, since they change nothing;
  // otherwise more than g.ext is an error, and three are an error for any group. Decoding still
  // goes on, so the operands are filled in.
  if (in.prefixes > 2 || in.prefixes > g.ext) {
    bool harmless = g.ext == 0 && in.ext1 == 0 && in.ext2 == 0;
    if (in.prefixes > 2 || !harmless) in.error = "too many extension prefixes";
  }
  uint8_t b1 = len > 1 ? code[p + 1] : 0, b2 = len > 2 ? code[p + 2] : 0;
  auto ext = [&](uint32_t base, uint32_t e) { return static_cast<int>(base + (e << bcOperandExtShift)); };
  switch (g.form) {
  case BcForm::None: in.a = bcImplicit(in.opcode); break;
  case BcForm::Byte:
    // Long jumps keep part of the displacement in the opcode itself, so opcode, byte and prefix
    // are needed together.
    if (in.opcode >= bcJumpBack && in.opcode <= bcJumpTrueLast) in.a = bcJumpDisplacement(in.opcode, b1, in.ext1);
    else if (g.ext) in.a = ext(b1, in.ext1);
    else in.a = b1;
    break;
  case BcForm::HighLow:
    in.a = in.opcode == bcPushSmallIntExt ? bcSmallIntValue(b1, b2, in.ext1) : (b1 << 8) | b2;
    break;
  // In the two-operand forms a and b follow byte order but the prefixes do not: ext1 widens the
  // literal or slot, ext2 the count or temporary. Exchanging them would read a large literal index
  // as a large count.
  case BcForm::CountLit:
    in.a = ext(b1, in.ext2); // count
    in.b = ext(b2, in.ext1); // literal
    break;
  case BcForm::LitCount:
    in.a = ext(b1, in.ext1); // literal
    in.b = ext(b2, in.ext2); // count
    break;
  case BcForm::TempSlot:
    in.a = ext(b1, in.ext2); // temporary
    in.b = ext(b2, in.ext1); // slot
    break;
  default: break;
  }
  return in;
}

namespace {

// Holds m by reference and blocks as plain pointers to models owned through m's literals, so the
// model must outlive the printer.
struct Printer {
  const MethodModel &m;
  std::string out;
  std::vector<const MethodModel *> blocks;

  std::string lit(int i) const {
    // A bad index becomes visible text, so a damaged method can still be listed to its end.
    if (i < 0 || static_cast<size_t>(i) >= m.literals.size()) return "<literal " + std::to_string(i) + " missing>";
    return printLiteral(m.literals[static_cast<size_t>(i)]);
  }

  std::string special(int i) const {
    std::string s = "sendSpecial " + std::to_string(i);
    if (i >= 0 && i < specialSelectorCount) s += " #" + std::string(specialSelectors[i].selector);
    return s;
  }

  std::string send(const char *what, int literal, int n) const {
    return std::string(what) + " " + lit(literal) + " (lit " + std::to_string(literal) + ", " + std::to_string(n) +
           (n == 1 ? " arg)" : " args)");
  }

  // pcAfter is the pc just past the instruction, the point that jump displacements count from.
  // Groups without a case here print as the bare mnemonic.
  std::string text(const Instruction &in, int pcAfter) {
    uint8_t op = in.opcode;
    const BcGroupInfo &g = bcInfo(op);
    std::string name = g.mnemonic;
    switch (bcGroupOf(op)) {
    case BcGroup::PushInstVar:
    case BcGroup::PushInstVarExt:
    case BcGroup::PopIntoInstVar:
    case BcGroup::PopIntoInstVarExt:
    case BcGroup::PushTemp:
    case BcGroup::PushTempExt:
    case BcGroup::PopIntoTemp:
    case BcGroup::PopIntoTempExt:
    case BcGroup::ReplaceWithTemp:
    case BcGroup::CopyValues:
    case BcGroup::PushSmallConstant:
    case BcGroup::PushSmallInt:
    case BcGroup::PushSmallIntExt: return name + " " + std::to_string(in.a);
    case BcGroup::PushLiteral:
    case BcGroup::PushLiteralExt:
    case BcGroup::PushLiteralValue:
    case BcGroup::PushLiteralValueExt: return name + " " + std::to_string(in.a) + "  ; " + lit(in.a);
    case BcGroup::PushCharacter: {
      Literal c;
      c.kind = LitKind::Character;
      c.code = static_cast<uint32_t>(in.a);
      return name + " " + printLiteral(c);
    }
    case BcGroup::NewArray:
    // The operand is one less than the number listed, so an operand of 0 prints as 1.
    case BcGroup::ConsArray: return name + " " + std::to_string(in.a + 1);
    case BcGroup::PushTempSlot:
      // Temporary and slot share one byte, the temporary in the high four bits: 0x23 is slot 3 of
      // temp 2.
      return name + " " + std::to_string(in.a & 15) + " of temp " + std::to_string(in.a >> 4);
    case BcGroup::PopIntoTempSlot:
      return name + " " + std::to_string(in.a & 15) + " of temp " + std::to_string(in.a >> 4);
    case BcGroup::PushTempSlotExt:
    case BcGroup::PopIntoTempSlotExt: return name + " " + std::to_string(in.b) + " of temp " + std::to_string(in.a);
    case BcGroup::NonLocalReturn: return name + " " + std::to_string(in.a) + (in.a == 1 ? " level" : " levels");
    case BcGroup::Send0: return send("send", in.a, 0);
    case BcGroup::Send1: return send("send", in.a, 1);
    case BcGroup::Send2: return send("send", in.a, 2);
    case BcGroup::SelfSend0: return send("selfSend", in.a, 0);
    case BcGroup::SendShort:
    case BcGroup::SuperSendShort:
    case BcGroup::SendNonImmShort:
    // One byte holds both operands, the argument count in the top three bits and the literal in
    // the low five: 0x45 gives literal 5 with 2 arguments.
    case BcGroup::SendNoCheckShort: return send(g.mnemonic, in.a & 31, in.a >> 5);
    case BcGroup::Send:
    case BcGroup::SuperSend:
    case BcGroup::SendNonImm:
    case BcGroup::SendNoCheck: return send(g.mnemonic, in.b, in.a);
    case BcGroup::SendSpecial:
    case BcGroup::SendSpecialExt: return special(in.a);
    case BcGroup::SendSpecialNonImm: return "nonImm " + special(in.a);
    case BcGroup::SendSpecialNoCheck: return "noCheck " + special(in.a);
    case BcGroup::Increment: return "increment (push 1; sendSpecial 0 #+)";
    case BcGroup::JumpShort:
    case BcGroup::JumpFalseShort:
    case BcGroup::Jump:
    case BcGroup::JumpBack:
    case BcGroup::JumpFalse:
    case BcGroup::JumpTrue: {
      // A two-byte jump at pc 5 has pcAfter 7, so a displacement of +3 is listed as going to 10.
      std::string d = (in.a >= 0 ? "+" : "") + std::to_string(in.a);
      return name + " " + d + " (to " + std::to_string(pcAfter + in.a) + ")";
    }
    case BcGroup::PushFullBlock: return name + " lit " + std::to_string(in.a) + blockNote(in.a);
    case BcGroup::PushFullCopyingBlock:
    case BcGroup::PushCopyingBlock:
      return name + " lit " + std::to_string(in.a) + ", " + std::to_string(in.b) + " copied" + blockNote(in.a);
    default: return name;
    }
  }

  std::string blockNote(int literal) {
    if (literal < 0 || static_cast<size_t>(literal) >= m.literals.size() ||
        m.literals[static_cast<size_t>(literal)].kind != LitKind::Block)
      return "  ; not a block";
    return "";
  }

  void run() {
    MethodHeader h;
    char buf[160];
    out += methodTitle(m) + "\n";
    // Without a readable header the start of the code is unknown, so the listing stops here;
    // blocks stays empty and nested blocks are not listed either.
    if (!mhDecode(m.bytes.data(), m.bytes.size(), h)) {
      out += "  (no header)\n";
      return;
    }
    std::string hex;
    for (int i = 0; i < (h.longForm ? 4 : 1); i++) {
      std::snprintf(buf, sizeof buf, "%s%02x", i ? " " : "", m.bytes[static_cast<size_t>(i)]);
      hex += buf;
    }
    std::snprintf(buf, sizeof buf, "  header %s: %s, %d args, %d temps, frame %d", hex.c_str(),
                  h.longForm ? "long" : "short", h.numArgs, h.numTemps, h.frameSize);
    out += buf;
    if (h.block) out += ", block";
    if (h.contextAccess) out += ", context access";
    if (h.unwind) out += ", unwind";
    if (h.handler) out += ", handler";
    out += "\n";
    if (h.primitive >= 0) {
      std::snprintf(buf, sizeof buf, "  primitive %d%s\n", h.primitive,
                    h.primReturnPoint ? " with return point" : "");
      out += buf;
    }
    for (size_t i = 0; i < m.literals.size(); i++) {
      std::snprintf(buf, sizeof buf, "  lit %zu: ", i);
      out += buf + printLiteral(m.literals[i]) + "\n";
      // Only noted here, so that a block's listing follows the whole method instead of breaking
      // into it.
      if (m.literals[i].kind == LitKind::Block && m.literals[i].block) blocks.push_back(m.literals[i].block.get());
    }
    size_t headerBytes = h.longForm ? 4 : 1; // pcs count from the byte after it
    // Decoding starts at headerSize while pcs count from headerBytes. The two must be kept apart,
    // or pcs and jump targets would shift whenever they differ.
    size_t pos = static_cast<size_t>(h.headerSize);
    while (pos < m.bytes.size()) {
      Instruction in = decodeInstruction(m.bytes.data(), m.bytes.size(), pos);
      // A zero length would leave pos in place and the loop would never end.
      if (in.length == 0) break;
      std::string bytes;
      for (size_t k = 0; k < in.length; k++) {
        std::snprintf(buf, sizeof buf, "%s%02x", k ? " " : "", m.bytes[pos + k]);
        bytes += buf;
      }
      int pc = static_cast<int>(pos - headerBytes) + 1;
      int pcAfter = pc + static_cast<int>(in.length);
      std::string t = in.error.empty() ? text(in, pcAfter) : in.error;
      std::snprintf(buf, sizeof buf, "  %4d  %-14s ", pc, bytes.c_str());
      out += buf;
      if (bytes.size() >= 14) out += ' '; // long byte lists stay apart from the text
      out += t + "\n";
      pos += in.length;
    }
  }
};

} // namespace

// The order is depth first: a block is followed by its own nested blocks before the next block of
// the same method.
std::string disassemble(const MethodModel &m) {
  Printer p{m, {}, {}};
  p.run();
  std::string text = p.out;
  for (const MethodModel *b : p.blocks) text += disassemble(*b);
  return text;
}

} // namespace stc

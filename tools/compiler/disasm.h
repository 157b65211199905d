// The bytecode disassembler: a method model in readable form, one line per
// instruction (pc, bytes, mnemonic, operands, the literal named).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "model.h"

namespace stc {

// One decoded instruction, prefixes included.
struct Instruction {
  size_t offset = 0;  // of its first prefix, in the bytecode object
  size_t length = 0;  // prefixes included
  uint8_t opcode = 0;
  uint32_t ext1 = 0, ext2 = 0;
  int prefixes = 0;
  int a = 0, b = 0;   // operands after extension (meaning by group)
  std::string error;  // not empty when the bytes are not a valid instruction
};

// Decodes the instruction at offset (after the header); never reads past size.
Instruction decodeInstruction(const uint8_t *code, size_t size, size_t offset);

std::string printLiteral(const Literal &lit);
// The method (and its blocks, after it) as text.
std::string disassemble(const MethodModel &m);
// "Foo>>bar:", "Foo class>>bar", "[] in Foo>>bar:".
std::string methodTitle(const MethodModel &m);

} // namespace stc

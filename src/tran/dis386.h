// A small table-driven disassembler for 16- and 32-bit x86 code (8086 to
// 80386 integer instructions and the x87), used by the n-method listings.
#pragma once
#include <cstdint>
#include <cstdio>

extern "C" {
// Names a register (0-7 word registers, 8-15 byte registers) or a jump or
// call target; null or "" means "print the default text".
typedef const char *(*DisNamer)(long number);

// Prints the instruction at code (AT&T operand order, no line end) and
// answers the address of the next one. mode 1: 32-bit code, 0: 16-bit code.
uint32_t dis80x86(uint32_t code, FILE *out, DisNamer registerNamer, DisNamer targetNamer, int mode);
uint32_t dis80386(uint32_t code, FILE *out, DisNamer registerNamer, DisNamer targetNamer);
uint32_t dis80286(uint32_t code, FILE *out, DisNamer registerNamer, DisNamer targetNamer);
}

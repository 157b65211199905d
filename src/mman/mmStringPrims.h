// The string primitives: the range copy of two-byte strings, and the quick
// normalisation check, decomposition and primary collation comparison over
// the Unicode character data that the image supplies.
#pragma once
#include <cstdint>

extern "C" {
void initStringPrims(void);
// The decomposition output buffer, kept from call to call: its capacity in
// 16-bit units (0 until first used).
extern uint32_t decompositionBufferCapacity;
// Makes room for n more units after the used part; 0 when there is no memory.
int growUnitBuffer(uint32_t n);
}

// Object-model and registry constants that the image builder needs: the
// engine's own, from its object-model and registry headers, plus the few
// facts about compiled code and special selectors that only the compiler
// and the translator share.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"
#include "mman/mmRegistry.h"

namespace stc {

using ::cfNamedMask;
using ::cfIndexable;
using ::cfPointers;
using ::cfWeak;
using ::cfEphemeron;
using ::classSuperclassSlot;
using ::classFormatSlot;
using ::smallIntegerMin;
using ::smallIntegerMax;

constexpr int cfMaxNamed = cfNamedMask;

// Slots of a class that the engine reads besides superclass and format.
constexpr int classMethodDictSlot = 1;

// Named slots of compiled code; literals follow as indexed slots.
constexpr int compiledCodeBytesSlot = 0;
constexpr int compiledCodeOwnerSlot = 1; // method: its class; block: its home method

// The fixed registry slots are the engine's SysOopSlot constants.
using RegistrySlot = ::SysOopSlot;
constexpr int registryFixedSlots = fixedSysOopSlots;

// Special-selector indices that the translator inlines or that bytecodes
// name; the rest of the table is the image's choice (registryData.cpp).
constexpr int specialPlus = 0;
constexpr int specialMinus = 1;
constexpr int specialLess = 2;
constexpr int specialGreater = 3;
constexpr int specialLessOrEqual = 4;
constexpr int specialGreaterOrEqual = 5;
constexpr int specialEqual = 6;
constexpr int specialNotEqual = 7;
constexpr int specialNotIdentical = 19;
constexpr int specialIdentical = 22;
constexpr int specialValueColon = 24; // stores into a variable binding
constexpr int specialValue = 25;      // 52-63 and 211 read a variable binding with it

} // namespace stc

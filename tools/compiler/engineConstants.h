// Object-model and registry constants that the image builder needs.
//
// To be replaced by the engine's own object-model and registry headers
// (src/mman) when the branches meet: the values here are the engine's, kept
// in one place so that the swap touches one file.
#pragma once
#include <cstdint>

namespace stc {

// ClassFormat: the SmallInteger value in a class's third slot.
constexpr uint32_t cfNamedMask = 0xfff;
constexpr uint32_t cfIndexable = 0x1000;
constexpr uint32_t cfPointers = 0x4000;
constexpr uint32_t cfWeak = 0x8000;
constexpr uint32_t cfEphemeron = 0x10000;
constexpr int cfMaxNamed = 4095;

// Slots of a class that the engine reads.
constexpr int classSuperclassSlot = 0;
constexpr int classMethodDictSlot = 1;
constexpr int classFormatSlot = 2;

// Named slots of compiled code; literals follow as indexed slots.
constexpr int compiledCodeBytesSlot = 0;
constexpr int compiledCodeOwnerSlot = 1; // method: its class; block: its home method

// SmallInteger range.
constexpr int32_t smallIntegerMin = -(1 << 29);
constexpr int32_t smallIntegerMax = (1 << 29) - 1;

// Fixed registry slots (the registry Array's indices).
enum RegistrySlot : int {
  nilOopX = 0,
  trueOopX = 1,
  falseOopX = 2,
  schedulerOopX = 3,
  methodContextClassX = 4,
  blockContextClassX = 5,
  blockClassX = 6,
  smallIntegerClassX = 7,
  characterClassX = 8,
  floatClassX = 9,
  pointClassX = 10,
  messageClassX = 11,
  arrayClassX = 12,
  semaphoreClassX = 13,
  dnuSelectorX = 14,
  cannotReturnSelectorX = 15,
  mustBeBooleanSelectorX = 16,
  specialSelectorsX = 17,
  primErrorCodesX = 18,
  byteStringClassX = 19,
  largePositiveIntegerClassX = 20,
  cByteDataClassX = 21,
  byteSymbolClassX = 22,
  cannotResumeSelectorX = 23,
  byteArrayClassX = 24,
  basicAtSelectorX = 25,
  basicAtPutSelectorX = 26,
  basicSizeSelectorX = 27,
  largeNegativeIntegerClassX = 28,
  twoByteStringClassX = 29,
  twoByteSymbolClassX = 30,
  rtOopX = 31,
  doubleClassX = 32,
  methodReturnSelectorX = 33,
  weakArrayClassX = 34,
  oldRtOopX = 35,
  finalQueueOopX = 36,
  weakTombstoneOopX = 37,
  badBytecodeSelectorX = 38,
  attemptToAssignSelectorX = 39,
  registryFixedSlots = 64,
};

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

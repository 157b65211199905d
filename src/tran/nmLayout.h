// The n-method header and the fixed entry offsets: the contract between the
// translator, which writes n-methods, and everything that reads them (frames,
// the glue, the inline caches, the map walkers).
//
// An n-method is a block in the code zone: a 20-byte header, native code, the
// PC map stored backwards up to the end, and, when the counts do not fit the
// packed byte, a 3-byte trailer {frame size, temporaries, arguments} ending
// the block (arguments last).
#pragma once
#include <cstddef>
#include <cstdint>

#include "mman/mmObject.h"

struct NMethod {
  uint32_t link;      // next n-method of the same hash chain
  uint32_t usedSize;  // bytes, header and trailer included; a multiple of 4
  uint8_t flags;
  uint8_t counts;     // packed: args (bits 0-1), temps (2-3), frame size (4-7)
  uint8_t age;
  uint8_t unused;
  Oop method;         // word 3: the compiled method
  Oop selector;       // word 4: 0 when translated for pc mapping
};
static_assert(sizeof(NMethod) == 20);
static_assert(offsetof(NMethod, usedSize) == 4);
static_assert(offsetof(NMethod, flags) == 8);
static_assert(offsetof(NMethod, counts) == 9);
static_assert(offsetof(NMethod, age) == 10);
static_assert(offsetof(NMethod, method) == 12);
static_assert(offsetof(NMethod, selector) == 16);

constexpr uint32_t nmHeaderBytes = 20;
constexpr uint32_t nmMethodOffset = 12;
constexpr uint32_t nmSelectorOffset = 16;

// Flags.
constexpr uint8_t nmfBlock = 0x80;
constexpr uint8_t nmfPrimitive = 0x40;
constexpr uint8_t nmfUnwind = 0x20;
constexpr uint8_t nmfHandler = 0x10;
constexpr uint8_t nmfPIC = 0x08;
constexpr uint8_t nmfRefersToNew = 0x04;
constexpr uint8_t nmfUnlinked = 0x02;

// The packed byte's high nibble when the trailer holds the counts.
constexpr uint8_t nmCountsExtended = 15;

extern "C" {
// Entry offsets, learnt from the first translation; these are their values
// for 4-byte aligned n-methods.
extern uint32_t nMethodCannotResumeEntry;
extern uint32_t nMethodAbortOffsetOffset;
extern uint32_t nMethodAbortSendMissOffset;
extern uint32_t nMethodAbortSendMissReturnOffset;
extern uint32_t nMethodEntry;
extern uint32_t nMethodEntryNonImmediate;
extern uint32_t nMethodGlueEntry;
extern uint32_t nMethodEntryNoCheck;
extern uint32_t nMethodBlockEntry;
extern uint32_t nMethodBlockGlueEntry;
extern uint32_t nMethodPrimitiveJumpSize;

// The trailer bytes (only meaningful when the packed high nibble is 15).
uint32_t nmGetXNumArgs(const NMethod *nm);
uint32_t nmGetXNumTemps(const NMethod *nm);
uint32_t nmGetXFrameSize(const NMethod *nm);
}

inline NMethod *nmAt(uint32_t address) { return (NMethod *)(uintptr_t)address; }
inline uint32_t nmAddress(const NMethod *nm) { return (uint32_t)(uintptr_t)nm; }
inline bool nmHasTrailer(const NMethod *nm) { return (nm->counts >> 4) == nmCountsExtended; }
inline uint32_t nmNumArgs(const NMethod *nm) { return nmHasTrailer(nm) ? nmGetXNumArgs(nm) : nm->counts & 3; }
inline uint32_t nmNumTemps(const NMethod *nm) { return nmHasTrailer(nm) ? nmGetXNumTemps(nm) : (nm->counts >> 2) & 3; }
inline uint32_t nmFrameSize(const NMethod *nm) { return nmHasTrailer(nm) ? nmGetXFrameSize(nm) : nm->counts >> 4; }
inline bool nmIsBlock(const NMethod *nm) { return (nm->flags & nmfBlock) != 0; }
inline bool nmHasPrimitive(const NMethod *nm) { return (nm->flags & nmfPrimitive) != 0; }
// The packed counts byte for these counts (without trailer when they fit).
// Its low two bits always hold the argument count capped at 3, so that
// translated perform can test for 0 and 1 arguments from the byte alone.
constexpr uint8_t nmPackCounts(uint32_t args, uint32_t temps, uint32_t frameSize) {
  if (args > 3 || temps > 3 || frameSize > 14) return (uint8_t)((nmCountsExtended << 4) | (args > 3 ? 3 : args));
  return (uint8_t)(args | (temps << 2) | ((frameSize > 13 ? 14 : frameSize) << 4));
}

// Sends: the inline cache at every send site, the C halves of the unlinked
// sends, relinking after an n-method is unlinked, the treatment of lookup
// failures, and sends made by run-time routines.
//
// A send site is 10 bytes, mov edx, imm32 (0xBA) then call rel32 (0xE8);
// R, its return address, is the site's address plus 10. Unlinked, the
// immediate is the selector and the call goes to SendTable[send type];
// linked, the immediate is the expected class word (or the tag 1 or 3 of an
// immediate receiver) and the call goes to an n-method's entry for the
// send type.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

enum SendKind : uint32_t {
  skOrdinary = 0,
  skNoCheck = 1,
  skNonImmediate = 2,
  skSuper = 3,
};
constexpr uint32_t sendTypeCount = 20;
constexpr uint32_t sendTypeOf(SendKind kind, uint32_t numArgs) { return 5 * kind + (numArgs < 4 ? numArgs : 4); }
constexpr SendKind sendKindOfType(uint32_t type) { return (SendKind)(type / 5); }

constexpr uint32_t sendSiteBytes = 10;
constexpr uint8_t sendSiteMovEdx = 0xBA;
constexpr uint8_t sendSiteCall = 0xE8;

struct SendTypeRecord {
  uint32_t glue;         // the unlinked-send glue entry
  uint32_t entryOffset;  // the n-method entry a linked site calls
};

extern "C" {
// Null until initSendTypeTable.
extern SendTypeRecord *sendTypeTable;
// Where a super site's store of the lookup class lies relative to R; the
// class word is the 32-bit word just before it.
extern int32_t superLookupClassLoadOffset;

void smashInlineCache(uint32_t returnAddress, Oop key, uint32_t entry);
void updateInlineCache(uint32_t returnAddress, Oop key, uint32_t oldTarget, uint32_t newTarget);
void updateInlineCacheToPIC(uint32_t returnAddress, uint32_t oldTarget, uint32_t newTarget);
uint32_t relinkSend(Oop receiver, Oop cls, Oop selector, uint32_t oldTarget, Oop superMethodClass = 0);
int relinkSendToUnlinked(Oop receiver);
uint32_t nMethodUnlink(uint32_t nm);
void initSendTypeTable(void);
// Compacts the code zone and looks again for code 2; answers an n-method
// or 1 (not understood); any other outcome ends the engine.
uint32_t handleTranFailure(Oop cls, Oop selector, uint32_t code);
}

// The word an inline cache compares: the tag of an immediate, else the
// class word (odd for a context bound to a frame).
inline Oop inlineCacheKey(Oop receiver) { return isImmediate(receiver) ? (receiver & 3) : hdr(receiver)->classWord; }
// The class of a receiver as lookup takes it (an odd class word stays odd).
inline Oop lookupClassOf(Oop receiver) {
  return isImmediate(receiver) ? immediateTable[receiver & 3] : hdr(receiver)->classWord;
}
// The n-method for a send, after handleTranFailure; 1 when not understood.
uint32_t lookupForSend(Oop cls, Oop selector);
// The n-method that a send from a run-time routine enters; a not-understood
// send becomes doesNotUnderstand: with the arguments (does not return).
uint32_t methodForSend(Oop receiver, Oop selector, uint32_t numArgs, const Oop *args);

// The object model: what an object reference, a header, a flags word and a
// class format are, bit by bit, and the small typed helpers that every other
// part of the engine uses instead of repeating the bit fiddling.
//
// An Oop is one 32-bit word. Tag 00 is the address of a three-word
// ObjectHeader {dataPtr, class word, flags}; 11 is a SmallInteger (value * 4
// + 3); 01 a Character (code * 4 + 1); 10 is never a valid reference.
//
// Invariants that every part relies on:
// - new space lies below oldNewSpaceBoundary, perm space from there up to
//   oldPermSpaceBoundary, old-space headers and bodies at or above it;
// - a body of 2016 bytes or more carries its byte size in the word before it
//   (size code 2016); large and fixed bodies (2017, 2018) always do;
// - allocators write the size code themselves and take bits 27-31 and 0-15
//   of the flags word from their caller.
#pragma once
#include <cstdint>
#include <cstring>

using Oop = uint32_t;

// A header; its address is the object's Oop.
struct ObjectHeader {
  uint32_t dataPtr;  // first body word; 0 for no body; forwarding word while collecting
  Oop classWord;     // class oop, 0 (filler, free header) or an odd registry-slot word
  uint32_t flags;
};
static_assert(sizeof(ObjectHeader) == 12);

constexpr uint32_t headerBytes = 12;

// The flags word.
constexpr uint32_t fHashMask = 0x3fff;
constexpr uint32_t fGCSpecial = 0x4000;
constexpr uint32_t fInOldRt = 0x8000;
constexpr uint32_t fSizeMask = 0x07ff0000;
constexpr uint32_t fSizeShift = 16;
constexpr uint32_t fImmutable = 0x08000000;
constexpr uint32_t fInRt = 0x10000000;
constexpr uint32_t fMarked = 0x20000000;
constexpr uint32_t fEphemeronNotWeak = 0x40000000;
constexpr uint32_t fHasPtrs = 0x80000000;
// The bits an allocator takes from its caller; it writes the size code itself.
constexpr uint32_t fCallerBits = 0xf800ffff;
constexpr uint32_t fWeakMask = fEphemeronNotWeak | fGCSpecial;

// Flags words that callers pass to the allocators.
constexpr uint32_t flagsBytes = 0;
constexpr uint32_t flagsPointers = fHasPtrs;
constexpr uint32_t flagsWeakPointers = fHasPtrs | fGCSpecial;

// Size codes.
constexpr uint32_t maxInlineSize = 2015;
constexpr uint32_t sizeCodeExtended = 2016;
constexpr uint32_t sizeCodeLarge = 2017;
constexpr uint32_t sizeCodeFixed = 2018;

// The fill value that means "leave the body as it is".
constexpr Oop noFill = 1;

// Class words that stand for registry slots 4 and 5 (contexts bound to frames).
constexpr Oop hybridMethodContextClassWord = 19;
constexpr Oop hybridBlockContextClassWord = 23;

// ClassFormat fields (of the SmallInteger value in a class's slot 2).
constexpr uint32_t cfNamedMask = 0xfff;
constexpr uint32_t cfIndexable = 0x1000;
constexpr uint32_t cfPointers = 0x4000;
constexpr uint32_t cfWeak = 0x8000;
constexpr uint32_t cfEphemeron = 0x10000;
constexpr int classFormatSlot = 2;
constexpr int classSuperclassSlot = 0;

constexpr int32_t smallIntegerMin = -536870912;
constexpr int32_t smallIntegerMax = 536870911;

extern "C" {
// Space boundaries (the address order of the spaces).
extern uint32_t newSpaceLowerBound;
extern uint32_t oldNewSpaceBoundary;
extern uint32_t oldPermSpaceBoundary;

// Class oops of the immediates, indexed by the low two bits.
extern Oop immediateTable[4];

// The last identity hash handed out.
extern uint32_t lastHash;

// The identity hash of a heap object (1-16383), assigning one when it has none.
uint32_t getObjHash(ObjectHeader *header);
uint32_t maximumIdentityHashValue(void);
}

// Tags.
constexpr bool isImmediate(Oop o) { return (o & 1) != 0; }
constexpr bool isSmallInteger(Oop o) { return (o & 3) == 3; }
constexpr bool isCharacter(Oop o) { return (o & 3) == 1; }
constexpr bool isHeapOop(Oop o) { return (o & 3) == 0; }
constexpr Oop smallIntegerOop(int32_t value) { return (Oop)(value * 4 + 3); }
constexpr int32_t smallIntegerValue(Oop o) { return (int32_t)o >> 2; }
constexpr bool fitsSmallInteger(int64_t value) { return value >= smallIntegerMin && value <= smallIntegerMax; }
constexpr Oop characterOop(uint32_t code) { return code * 4 + 1; }
constexpr uint32_t characterValue(Oop o) { return o >> 2; }

inline ObjectHeader *hdr(Oop o) { return (ObjectHeader *)(uintptr_t)o; }
inline Oop oopOf(const ObjectHeader *h) { return (Oop)(uintptr_t)h; }

// Space tests, by address.
inline bool isNewAddress(uint32_t a) { return a < oldNewSpaceBoundary; }
inline bool isPermAddress(uint32_t a) { return a >= oldNewSpaceBoundary && a < oldPermSpaceBoundary; }
inline bool isOldAddress(uint32_t a) { return a >= oldPermSpaceBoundary; }
inline bool isNewObj(const ObjectHeader *h) { return isNewAddress(oopOf(h)); }
inline bool isPermObj(const ObjectHeader *h) { return isPermAddress(oopOf(h)); }
inline bool isOldObj(const ObjectHeader *h) { return isOldAddress(oopOf(h)); }
// A heap reference into new space (between the lower bound and the boundary).
inline bool isNewOop(Oop o) { return isHeapOop(o) && o >= newSpaceLowerBound && o < oldNewSpaceBoundary; }

// Flags.
constexpr uint32_t sizeCodeOf(uint32_t flags) { return (flags & fSizeMask) >> fSizeShift; }
constexpr uint32_t withSizeCode(uint32_t flags, uint32_t code) { return (flags & ~fSizeMask) | (code << fSizeShift); }
inline uint32_t sizeCode(const ObjectHeader *h) { return sizeCodeOf(h->flags); }
inline bool hasPointers(const ObjectHeader *h) { return (int32_t)h->flags < 0; }
inline bool isWeak(const ObjectHeader *h) { return (h->flags & fWeakMask) == fGCSpecial; }
inline bool isEphemeron(const ObjectHeader *h) { return (h->flags & fWeakMask) == fWeakMask; }
inline bool isMarked(const ObjectHeader *h) { return (h->flags & fMarked) != 0; }
inline bool isInRt(const ObjectHeader *h) { return (h->flags & fInRt) != 0; }
inline bool isInOldRt(const ObjectHeader *h) { return (h->flags & fInOldRt) != 0; }
inline bool isImmutableObj(const ObjectHeader *h) { return (h->flags & fImmutable) != 0; }
inline bool isFiller(const ObjectHeader *h) { return h->classWord == 0; }

// Bodies.
inline uint32_t *bodyOf(const ObjectHeader *h) { return (uint32_t *)(uintptr_t)h->dataPtr; }
inline Oop *slotsOf(const ObjectHeader *h) { return (Oop *)(uintptr_t)h->dataPtr; }
inline uint8_t *bytesOf(const ObjectHeader *h) { return (uint8_t *)(uintptr_t)h->dataPtr; }
// The byte size of a body: the size code, or the size word before the body.
inline uint32_t byteSize(const ObjectHeader *h) {
  uint32_t code = sizeCode(h);
  return code < sizeCodeExtended ? code : bodyOf(h)[-1];
}
constexpr uint32_t wordsForBytes(uint32_t bytes) { return (bytes + 3) >> 2; }
inline uint32_t wordSize(const ObjectHeader *h) { return wordsForBytes(byteSize(h)); }
inline uint32_t slotCount(const ObjectHeader *h) { return byteSize(h) >> 2; }
// The size code for a body of that many bytes in new, old or perm space.
constexpr uint32_t sizeCodeForBytes(uint32_t bytes) { return bytes > maxInlineSize ? sizeCodeExtended : bytes; }
// Words that a body of that many bytes takes, with its size word when it has one.
constexpr uint32_t bodyBlockWords(uint32_t bytes) { return wordsForBytes(bytes) + (bytes > maxInlineSize ? 1 : 0); }

// Fills a body of that many words with a value (nothing for noFill).
inline void fillWords(uint32_t *body, uint32_t words, Oop fill) {
  if (fill == noFill) return;
  // Byte bodies are zeroed by the C library's block fill, which runs far
  // fewer instructions a word than a loop.
  if (fill == 0) {
    memset(body, 0, (size_t)words * 4);
    return;
  }
  for (uint32_t i = 0; i < words; i++) body[i] = fill;
}

// Classes.
Oop registryClassOfWord(Oop classWord);  // the class that an odd class word names
inline Oop classOf(Oop o) {
  if (isImmediate(o)) return immediateTable[o & 3];
  Oop word = hdr(o)->classWord;
  return (word & 1) ? registryClassOfWord(word) : word;
}
// The ClassFormat value of a class (its slot 2, a SmallInteger).
inline uint32_t classFormat(Oop cls) { return (uint32_t)smallIntegerValue(slotsOf(hdr(cls))[classFormatSlot]); }
constexpr uint32_t namedSlotsOfFormat(uint32_t format) { return format & cfNamedMask; }
constexpr bool formatIsIndexable(uint32_t format) { return (format & cfIndexable) != 0; }
constexpr bool formatIsPointers(uint32_t format) { return (format & cfPointers) != 0; }
constexpr bool formatIsByteIndexable(uint32_t format) { return (format & (cfIndexable | cfPointers)) == cfIndexable; }
// Bytes that also name slots: the methods such a class inherits read slots
// that its instances' bodies do not hold (the engine makes no instance).
constexpr bool formatNamesSlotsOverBytes(uint32_t format) {
  return formatIsByteIndexable(format) && namedSlotsOfFormat(format) != 0;
}
// The GC-special bits that instances of a class with that format get.
constexpr uint32_t gcSpecialFlagsOfFormat(uint32_t format) {
  if (!(format & cfPointers)) return 0;
  if (format & cfEphemeron) return fGCSpecial | fEphemeronNotWeak;
  if (format & cfWeak) return fGCSpecial;
  return 0;
}

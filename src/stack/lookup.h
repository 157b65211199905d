// Method lookup: the method cache, the vToN tables of translated code, the
// search through method dictionaries, and the flushes the image asks for
// when methods change.
//
// Lookup results are n-method addresses (above maxLookupCode) or the small
// codes 1 not understood, 2 no room in the code zone, 3 invalid method.
//
// What lookup needs of the translator and its code zone goes through
// lookupTranslatorHooks: the translation itself, freeing an n-method, the
// code zone's new-references list, the invalidation of all links, and the
// reading of a send site's type from an n-method's PC map. The translator
// sets them when it starts; tests install stand-ins.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"
#include "stack/frameHooks.h"
#include "tran/nmLayout.h"

// Lookup answers.
constexpr uint32_t lookupNotUnderstood = 1;
constexpr uint32_t lookupNoRoom = 2;

struct LookupTranslatorHooks {
  // nmTranslate: a new n-method of the method bound to the selector (0 for
  // none), flagged 0x04 when it refers to new space; or a code up to 4.
  uint32_t (*translate)(Oop method, Oop selector);
  // nMethodDealloc.
  void (*dealloc)(uint32_t nm);
  // Enters an n-method in the new-references list: 1, or 0 when it is full.
  int (*addToNewRefs)(uint32_t nm);
  // Drops freed n-methods from the new-references list.
  void (*dropFreedNewRefs)(void);
  // invalidateNMethods: every link into translated code is undone.
  void (*invalidateNMethods)(void);
  // The SendType of the site whose return address is given, in the n-method
  // that holds it (from its PC map); -1 when it is not a send site.
  int (*sendTypeAt)(uint32_t nm, uint32_t returnAddress);
  // mapNToVPC: the bytecode pc of a native offset in the method's
  // translation; 0 or less when there is none. Like the frame hooks'
  // mapVToNPC it leaves the stack depth expected there in
  // mappedResumeDepth (-1 unknown).
  int32_t (*mapNToVPC)(Oop method, int32_t offset);
  // Sites that answer in line for what a lookup of selector (or any, 0)
  // found, or found the method (when not 0), stop doing so.
  void (*invalidateInlinedSends)(Oop selector, Oop method);
  // A site's first link: the site of the n-method caller whose return
  // address is given, linked for instances of cls to the n-method target,
  // may answer it in line from now on.
  void (*siteLinked)(uint32_t caller, uint32_t returnAddress, Oop cls, uint32_t target);
};

// The method cache.
struct MethodCacheEntry {
  Oop cls;      // 0: empty
  uint32_t nm;  // the n-method; its selector word is the entry's selector
};
constexpr uint32_t mCacheEntries = 2048;
constexpr uint32_t mCacheMask = mCacheEntries - 1;
constexpr uint32_t mCacheSecondProbe = 819;
constexpr uint32_t mCacheBytes = mCacheEntries * sizeof(MethodCacheEntry);

// A vToN table: chains of n-methods linked through their link words.
struct VToNTable {
  uint32_t *buckets;
  uint32_t mask;
};
enum VToNTableIndex : int {
  vtBlock0 = 0,
  vtBlock1 = 1,
  vtBlock2 = 2,
  vtBlockMany = 3,
  vtMethods = 4,
  vtPICs = 5,
  vToNTableCount = 6,
};

constexpr uint32_t defaultLinearSearchLimit = 128;
constexpr uint32_t alwaysLinearSearchLimit = 0x10000000;

extern "C" {
extern LookupTranslatorHooks lookupTranslatorHooks;
// The hooks before a translator is installed: nothing can be translated.
extern const LookupTranslatorHooks noLookupTranslatorHooks;
// The cache lives in the code zone once the zone places it (initMCache);
// until then in a static array of the same size.
extern MethodCacheEntry *mCache;
extern uint8_t mCacheNewBits[mCacheEntries / 8];
extern uint32_t mCacheVictimToggle;
extern VToNTable allVToNTables[vToNTableCount];
extern uint32_t linearSearchLimit;
extern Oop lastUntranslatableMethod;

uint32_t findMethod(Oop selector, Oop cls);
uint32_t findMethodForOpenPIC(Oop selector, Oop cls, int cacheAlreadyProbed);
uint32_t vToNMethod(Oop method, Oop selector);
uint32_t blockVToNMethod(Oop block, uint32_t numArgs);
uint32_t addNMethod(Oop method, Oop selector);
uint32_t getPrimitiveNumber(Oop method);
int32_t initMCache(uint32_t base, uint32_t bytesAvailable);
void clearMCache(void);
void nmFlushLookupCache(void);
// Drops every translation of a compiled method or block (see lookup.cpp).
void nmFlushCachedCodeForMethod(Oop method);
// Whether some linked translation of code exists, in any table.
bool codeHasNMethods(Oop code);
// After an exchange gave the oop of a compiled method or block the other
// operand's contents: its translations go, whatever it holds now.
void nmFlushCodeOfExchanged(Oop code);
// The report that ends the engine when a class's chain is circular or holds
// an object that is no class.
[[noreturn]] void lookupDamagedChain(Oop cls);
// After a store into a class's superclass (format false) or format slot.
void nmClassLayoutChanged(Oop cls, bool format);
// After a store into slot k of o that held old: when o is a class and its
// superclass or format changed, nmClassLayoutChanged.
void nmClassSlotStored(Oop o, uint32_t k, Oop old);
void nmFlushLookupEntriesForSelector(Oop selector);
uint32_t findNMethodLinkBefore(uint32_t nm);
// 1 when the address is a live n-method or PIC reachable from its chain.
int nMethodIsInTables(uint32_t address);
// Why the last nMethodIsInTables answered 0: 1 not in the n-method area, 2 a
// PIC without a selector, 3 its selector has no hash, 4 no compiled method,
// 5 the method is no object or the n-method is not in its chain, 6 the
// method has no hash.
extern int notInTableReason;
// After a scavenge: the entries of new-space classes follow their classes
// (emptied when a class died or an n-method was freed).
void nmUpdateNewRefsFromMCache(void);
// Empties every entry whose n-method has been freed; run wherever
// n-methods are freed.
void purgeMCacheOfFreedNMethods(void);
void purgeMCacheOfUnlinkedNMethods(void);
// Empties the six vToN tables (the code zone's; declared here for lookup).
void clearNTable(void);
// Back to the state of a fresh engine: empty cache and tables, default
// search limit (and the option's), basic-access cache reset.
void resetLookupState(void);

// Whether the method may run on instances of cls: cls inherits from its
// owner, or has at least the owner's named slots and no immediate instances
// where the owner has none (always, for a block or a method whose owner is
// no class). Lookup refuses other methods; a
// context resumes with such a receiver only at its cannot-resume entry.
bool methodRunsOn(Oop method, Oop cls);
// Whether instances of the class may be classes (it is the class of
// classes' common ancestor, Behavior, or inherits from it): its methods'
// stores into the superclass and format slots change a class's layout.
bool instancesMayBeClasses(Oop cls);

// The compiled method that a class (or a superclass) defines for the
// selector, or 0; the dictionary search of findMethod without the cache.
Oop lookupCompiledMethod(Oop cls, Oop selector);
// The same for the translator's own questions: no report, 0 when nothing is
// found or the class chain is damaged (a send would report that).
Oop lookupMethodQuietly(Oop cls, Oop selector);
// The method in one method dictionary (nil: none), or 0.
Oop searchMethodDictionary(Oop dictionary, Oop selector);
}

// The hash that the cache and the sorted dictionaries use for a selector:
// an immediate's value, an object's identity hash (0: none yet).
inline uint32_t selectorHash(Oop selector) {
  return isImmediate(selector) ? (uint32_t)((int32_t)selector >> 2) : hdr(selector)->flags & fHashMask;
}
// The class a class word names (an odd word is a registry slot).
Oop lookupClassOfWord(Oop cls);
// The vToN table that a compiled method or block belongs to.
int vToNTableOfMethod(Oop method);
// The flags of the bytecode header of compiled code, or -1 when its first
// slot holds no bytecodes.
int bytecodeHeaderByte(Oop method);
int bytecodeArgCount(Oop method);

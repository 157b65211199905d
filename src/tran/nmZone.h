// The code zone: one block of executable memory holding the flush routine,
// the method cache, the n-methods and PICs, the new-references list and a
// permanent part for run-time routines and tables.
//
//   [flush routine][mCache 16384][begin .. top: blocks][free][listLow .. listEnd: list][listEnd ..: permanent]
//
// Invariants:
// - blocks tile [begin, top) without gaps; a live block has its used size in
//   word 1, a free block 0 there and its size in word 3;
// - no free block lies below firstFit; holes counts the bytes of free blocks;
// - the permanent part only grows downwards and is never freed;
// - an n-method is reachable from exactly one chain of the six vToN tables
//   (tables 0-3 blocks by argument count, 4 methods, 5 PICs) while it lives.
#pragma once
#include "tran/unaligned.h"
#include <cstdint>

#include "mman/mmObject.h"
#include "stack/lookup.h"
#include "stack/vToNTables.h"
#include "tran/nmLayout.h"

using TAbortFn = void (*)(const char *message, const char *sourcePath, int line);

struct NMZone {
  uint32_t begin;
  uint32_t listEnd;  // also the lowest permanent address
  uint32_t listLow;
  uint32_t top;
  uint32_t firstFit;
  uint32_t holes;
};

// The method cache (mCache) and the vToN tables (allVToNTables) belong to
// method lookup (stack/lookup.h); the zone places the cache and empties the
// tables.
constexpr uint32_t minBlockBytes = 20;
// Age bits of the age byte (lookup's used mark is the same bit).
constexpr uint8_t ageMask = nmAgeBits;
constexpr uint8_t ageNew = 7;
constexpr uint8_t ageUsedMark = nmAgeUsed;

// Where age-based freeing stopped: it goes on from there the next time, so
// that successive calls spread over all chains.
struct NMFreeCursor {
  uint32_t bucket;
  int table;
};

extern "C" {
extern NMZone nmZone;
extern NMFreeCursor nmFreeCursor;
extern uint32_t minNZonePC, minNZoneRTPC, maxNZonePC, runtimeBase;
extern uint32_t nmZoneBytes, nmAllocRequest, numCompactNMethods, relocatingNMethods;

// Memory that lives as long as the engine, from the code zone's permanent
// area (the C heap until the zone exists).
void *nMethodPermAlloc(uint32_t bytes);
// The translator's abort routine: reports and does not return.
extern TAbortFn TAbortFunc;

int initNMethods(uint32_t address, uint32_t bytes);
void initNMethodAlloc(uint32_t address, uint32_t bytes);
// No zone any more: permanent allocation falls back to the C heap, the
// method cache to lookup's static one, the tables are emptied.
void releaseNMethodAlloc(void);
void reInitNMethods(void);
bool codeZoneReady(void);
uint32_t nMethodAlloc(uint32_t bytes);
// The largest block that nMethodAlloc can take from the free area above
// the n-methods (after a compaction, all the zone has).
uint32_t nMethodTopRoom(void);
uint32_t nMethodDealloc(uint32_t block);
void nMethodShorten(uint32_t block, uint32_t bytes);
int nMethodAddToList(uint32_t block);
void nMethodSelectFromList(uint32_t (*filter)(uint32_t block));
uint32_t listNMethod(uint32_t block);
uint32_t nMethodAllocScratch(uint32_t bytes);
// The zone's n-method area, for a collector that uses the emptied zone
// (after reInitNMethods) as scratch.
void scratchNmzBounds(uint32_t *start, uint32_t *end);
uint32_t compactNMethods(void);
uint32_t compactAllNMethods(void);
void nmCompact(uint32_t amount);
uint32_t freeNMethodsByAge(uint32_t amount, uint32_t mask, int skipIfZero);
void invalidatePostFreeNMethods(void);
void invalidateNMethods(void);
// Sites that answer in line for selector (0: every selector), or for the
// classes whose lookup finds method (when not 0), send again; so do those
// guarded by either of two exchanged objects.
void invalidateInlinedSends(Oop selector, Oop method);
void invalidateGuardsOfExchanged(Oop a, Oop b);
int markNMethodsWithMarkedObjs(void);
int markNMethodsAsNotReferringTo(Oop object);
void unlinkAndFreeUnmarkedNMethods(void);
void nmUpdateNewRefs(void);
uint32_t nMethodForPC(uint32_t pc);
uint32_t nMethodForPCVal(uint32_t pc);
int isNMethod(uint32_t address);
void printNMZone(void);
void printNM(uint32_t block);
}

inline Unaligned<uint32_t> zoneWord(uint32_t address) { return codeU32(address); }

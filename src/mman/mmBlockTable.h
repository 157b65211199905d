// Block tables: the scheme that large space and every fixed-space segment
// share. An area holds blocks growing up from its start and a table of
// BlockTableEntry records growing down from its end; the entries are linked
// in address order of their blocks (not in table order).
//
// Invariants (checked by btCheck):
// - the blocks, linked by prev and next from head, cover the area from
//   head's data up to the table's lowest entry without gaps;
// - the tail is the last block, always free, and ends exactly at the lowest
//   entry (tail data + 4 * size == lowest);
// - the hint is the lowest free block;
// - every entry between lowest and highest describes one block or is vacant
//   (data 0), and no block is described twice;
// - freeWords is the sum of the sizes of the free blocks.
#pragma once
#include <cstddef>
#include <cstdint>

#include "mman/mmObject.h"

struct BlockTableEntry {
  BlockTableEntry *prev;  // the block just below, or null for the first
  BlockTableEntry *next;  // the block just above, or null for the last
  uint32_t owner;         // header whose body lies in the block; 0 when free
  uint32_t data;          // the block's first word; 0 marks a vacant entry
  uint32_t size;          // words
};
static_assert(sizeof(BlockTableEntry) == 20);
constexpr uint32_t entryWords = 5;
constexpr uint32_t entryBytes = 20;

// The part of a space's descriptor that describes its table.
struct BlockTable {
  BlockTableEntry *highest;  // the first entry, at the top of the area
  BlockTableEntry *lowest;   // the table's bottom ("top" of the data)
  BlockTableEntry *head;     // the block at the start of the area
  BlockTableEntry *hint;     // the lowest free block
  BlockTableEntry *tail;     // the last block, free
  uint32_t freeWords;
};
static_assert(sizeof(BlockTable) == 24);

// Blocks can never be this large in a 32-bit address space; sizes at or above
// it are refused before any arithmetic on them.
constexpr uint64_t btImpossibleWords = 0x40000000;

inline uint32_t *blockWords(uint32_t data) { return (uint32_t *)(uintptr_t)data; }
inline uint32_t entryAddress(const BlockTableEntry *e) { return (uint32_t)(uintptr_t)e; }

// One free block over the whole area below a table of one entry at its top;
// an area too small for an entry gets an empty table that never has room.
void btInitEmpty(BlockTable *t, uint32_t areaStart, uint32_t areaWords, uint32_t tableBytes);
// The first free block of at least that many words from the hint upward.
BlockTableEntry *btFindFree(const BlockTable *t, uint32_t words);
// The first free block after e.
BlockTableEntry *btNextFree(BlockTableEntry *e);
// The entry whose block the header owns, or null.
BlockTableEntry *btOwnedBy(const BlockTable *t, uint32_t owner);
// Cuts block down to used words; a new entry just below the table describes
// the free remainder (the table's growth costs the tail 5 words).
void btSplit(BlockTable *t, BlockTableEntry *block, uint32_t used);
// Gives a free block an owner, moving the hint on when it was the hint.
void btTake(BlockTable *t, BlockTableEntry *block, uint32_t owner);
// Frees an owned block; answers its size.
uint32_t btRelease(BlockTable *t, BlockTableEntry *block);
// Merges the block after e into e; its entry becomes vacant.
void btAbsorbNext(BlockTable *t, BlockTableEntry *e, int *vacancies);
// The lowest free block (the hint's definition).
BlockTableEntry *btLowestFree(const BlockTable *t);
// Moves used entries into vacant ones so that the table shrinks; the words
// gained go to the tail and the free words. Only when *vacancies is set;
// clears it.
void btSqueeze(BlockTable *t, int *vacancies);
// Slides every owned block from the free block `from` upward down over the
// free ones; the last free block becomes the tail and the hint.
void btSlide(BlockTable *t, BlockTableEntry *from, int *vacancies);
// The sweep after a scavenge: surviving new owners follow their forwarding
// word, dead ones free their blocks, free blocks merge; hint and free words
// are recomputed. Live blocks do not move.
void btSweepAfterScavenge(BlockTable *t, int *vacancies);
// The sweep of a global collection: frees every block whose owner is not new
// and not marked (and, when keepPerm, not perm); resets the hint.
void btFreeUnmarked(BlockTable *t, bool keepPerm);
// After compaction: owners that are old and marked take their forwarding
// address (the first header word).
void btForwardMarkedOld(BlockTable *t);
// Every free block absorbs the free blocks that follow it.
void btMergeFree(BlockTable *t, int *vacancies);

struct BlockStats {
  uint32_t ownedWords, freeWords, entries, owned, newOwners, oldOwners, unowned;
};
BlockStats btStats(const BlockTable *t);

// Null when the table's invariants hold, else a description (in buffer).
const char *btCheck(const BlockTable *t, uint32_t areaStart, char *buffer, size_t size);

// Block tables shared by large space and the fixed-space segments.
//
// The table grows downward into the tail: every split takes a new entry just
// below the lowest one and 5 words from the tail, which is why both spaces
// refuse a split that would use the tail up. Freed entries become vacant
// (data 0) and stay in place until a squeeze moves the lowest used entries up
// into the holes; the table is only ever shrunk from the bottom, and the
// words gained go back to the tail.
#include "mman/mmBlockTable.h"

#include <cstdio>
#include <cstring>
#include <unordered_set>

// The area holds both the blocks and, at its very end, the table. One free block, which is head,
// tail and hint at once, starts out covering all but the table's bytes: an area of 1000 words with
// a table of 20 bytes gives a block of 995 words.
void btInitEmpty(BlockTable *t, uint32_t areaStart, uint32_t areaWords, uint32_t tableBytes) {
  *t = {};
  // An area too small leaves the table zeroed; a null highest is how the other functions recognise
  // an empty table.
  if (areaWords < entryWords || areaWords < tableBytes / 4) return;
  BlockTableEntry *e = (BlockTableEntry *)(uintptr_t)(areaStart + areaWords * 4 - entryBytes);
  *e = {nullptr, nullptr, 0, areaStart, areaWords - tableBytes / 4};
  t->highest = t->lowest = t->head = t->hint = t->tail = e;
  t->freeWords = e->size;
}

// First fit in address order. Starting at the hint misses nothing, because the hint is kept at the
// lowest free block, or null when none is free.
BlockTableEntry *btFindFree(const BlockTable *t, uint32_t words) {
  for (BlockTableEntry *e = t->hint; e; e = e->next)
    if (!e->owner && e->size >= words) return e;
  return nullptr;
}

BlockTableEntry *btNextFree(BlockTableEntry *e) {
  for (e = e->next; e; e = e->next)
    if (!e->owner) return e;
  return nullptr;
}

// Walks the table's memory rather than the chain, so it must skip vacant entries by their zero
// data. Owner 0 is refused because it would match free blocks.
BlockTableEntry *btOwnedBy(const BlockTable *t, uint32_t owner) {
  if (!t->highest || !owner) return nullptr;
  for (BlockTableEntry *e = t->lowest; e <= t->highest; e++)
    if (e->data && e->owner == owner) return e;
  return nullptr;
}

BlockTableEntry *btLowestFree(const BlockTable *t) {
  for (BlockTableEntry *e = t->head; e; e = e->next)
    if (!e->owner) return e;
  return nullptr;
}

// The block must be free, and the tail must have 5 words to spare for the new entry. Ownership
// does not change here, so freeWords drops only by those 5 words; btTake subtracts the block
// itself.
void btSplit(BlockTable *t, BlockTableEntry *block, uint32_t used) {
  BlockTableEntry *e = t->lowest - 1;
  t->lowest = e;
  // This comes before block->size is read, since block may be the tail: splitting 30 words off a
  // tail of 100 first makes it 95, then leaves a remainder of 65.
  t->tail->size -= entryWords;
  t->freeWords -= entryWords;
  *e = {block, block->next, 0, block->data + used * 4, block->size - used};
  if (block->next)
    block->next->prev = e;
  else
    t->tail = e;
  block->next = e;
  block->size = used;
}

void btTake(BlockTable *t, BlockTableEntry *block, uint32_t owner) {
  t->freeWords -= block->size;
  block->owner = owner;
  if (t->hint == block) t->hint = btNextFree(block);
}

// Frees without merging, so free neighbours can stand side by side until btMergeFree or a sweep
// joins them. The block must be owned, or its words would be counted twice.
uint32_t btRelease(BlockTable *t, BlockTableEntry *block) {
  block->owner = 0;
  t->freeWords += block->size;
  if (!t->hint || block->data < t->hint->data) t->hint = block;
  return block->size;
}

// Leaves freeWords alone, so callers must either join blocks already counted as free or recount
// afterwards. The victim's entry becomes vacant, and the vacancies flag tells btSqueeze that there
// is a hole to fill.
void btAbsorbNext(BlockTable *t, BlockTableEntry *e, int *vacancies) {
  BlockTableEntry *victim = e->next;
  e->size += victim->size;
  e->next = victim->next;
  if (victim->next)
    victim->next->prev = e;
  else
    t->tail = e;
  if (t->hint == victim) t->hint = e;
  *victim = {};
  *vacancies = 1;
}

// Points the owner (or the header its first word forwards to) at the block.
static void setOwnerBody(uint32_t owner, uint32_t data) {
  ObjectHeader *h = hdr(owner);
  if (h->dataPtr & 3) h = hdr(h->dataPtr & ~3u);
  // The body starts one word into the block: data 0x1000 gives a dataPtr of 0x1004.
  h->dataPtr = data + 4;
}

// Moves entry from into the vacant entry to, fixing its neighbours' links.
static void moveEntry(BlockTable *t, BlockTableEntry *from, BlockTableEntry *to) {
  *to = *from;
  if (to->prev)
    to->prev->next = to;
  else
    t->head = to;
  if (to->next)
    to->next->prev = to;
  else
    t->tail = to;
  if (t->hint == from) t->hint = to;
  *from = {};
}

// Only entries move; the blocks stay where they are, so no owner needs updating. With entries
// used, vacant, used, vacant, used from the bottom up, the lowest fills the upper hole, the bottom
// rises by two entries and the tail gains 10 words.
void btSqueeze(BlockTable *t, int *vacancies) {
  if (!*vacancies || !t->highest) return;
  BlockTableEntry *oldLowest = t->lowest;
  while (t->lowest < t->highest && !t->lowest->data) t->lowest++;
  for (BlockTableEntry *e = t->highest; e > t->lowest; e--) {
    if (e->data) continue;
    moveEntry(t, t->lowest, e);
    t->lowest++;
    while (t->lowest < e && !t->lowest->data) t->lowest++;
  }
  uint32_t gained = (uint32_t)(t->lowest - oldLowest) * entryWords;
  // The tail is looked up only now because its own entry may have been moved above. The gained
  // words adjoin it, as it ends where the table began.
  t->tail->size += gained;
  t->freeWords += gained;
  *vacancies = 0;
}

// Slides every owned block after from downward, so that the free space gathers in one block at the
// end. The entry from must be the lowest free block, since the hint is finally set to that last
// block. The free total is unchanged.
void btSlide(BlockTable *t, BlockTableEntry *from, int *vacancies) {
  BlockTableEntry *cur = from;
  for (;;) {
    while (cur->next && !cur->next->owner) btAbsorbNext(t, cur, vacancies);
    BlockTableEntry *owned = cur->next;
    if (!owned) break;
    uint32_t freeSize = cur->size, ownedSize = owned->size;
    // The ranges overlap when the owned block is larger than the gap, hence memmove.
    memmove(blockWords(cur->data), blockWords(owned->data), ownedSize * 4);
    cur->owner = owned->owner;
    cur->size = ownedSize;
    // The two entries swap roles instead of being relinked: a gap of 10 words before an owned 4
    // becomes an owned 4 and then a gap of 10, which goes on to absorb the free blocks behind it.
    owned->owner = 0;
    owned->data = cur->data + ownedSize * 4;
    owned->size = freeSize;
    setOwnerBody(cur->owner, cur->data);
    cur = owned;
  }
  t->tail = cur;
  t->hint = cur;
}

// A block whose owner is a new object that the scavenge did not forward.
static bool ownerDied(const BlockTableEntry *e) {
  return e->owner && isNewAddress(e->owner) && !(hdr(e->owner)->dataPtr & 3);
}

// Must run while the old headers in new space still hold their forwarding addresses. Owners are
// replaced by their forwards, or by 0 if they died, and freeWords is recounted from nothing.
void btSweepAfterScavenge(BlockTable *t, int *vacancies) {
  t->freeWords = 0;
  for (BlockTableEntry *e = t->head; e; e = e->next) {
    if (e->owner && isNewAddress(e->owner)) {
      uint32_t forward = hdr(e->owner)->dataPtr;
      e->owner = (forward & 3) ? forward & ~3u : 0;
    }
    // The blocks ahead still carry untranslated owners, so the merge has to ask ownerDied as well
    // as look for owner 0.
    if (e->owner) continue;
    while (e->next && (!e->next->owner || ownerDied(e->next))) btAbsorbNext(t, e, vacancies);
    t->freeWords += e->size;
  }
  t->hint = btLowestFree(t);
}

// Blocks of new objects are kept whatever their mark, and those of permanent objects if keepPerm
// is set. Nothing is merged here.
void btFreeUnmarked(BlockTable *t, bool keepPerm) {
  for (BlockTableEntry *e = t->head; e; e = e->next) {
    if (!e->owner || isNewAddress(e->owner) || (keepPerm && isPermAddress(e->owner))) continue;
    if (isMarked(hdr(e->owner))) continue;
    e->owner = 0;
    t->freeWords += e->size;
  }
  t->hint = btLowestFree(t);
}

// Relies on dataPtr of a marked old header holding the object's new address at this point, without
// tag bits.
void btForwardMarkedOld(BlockTable *t) {
  for (BlockTableEntry *e = t->head; e; e = e->next)
    if (e->owner && isOldAddress(e->owner) && isMarked(hdr(e->owner))) e->owner = hdr(e->owner)->dataPtr;
}

void btMergeFree(BlockTable *t, int *vacancies) {
  for (BlockTableEntry *e = t->head; e; e = e->next)
    if (!e->owner)
      while (e->next && !e->next->owner) btAbsorbNext(t, e, vacancies);
  t->hint = btLowestFree(t);
}

BlockStats btStats(const BlockTable *t) {
  BlockStats s = {};
  if (!t->highest) return s;
  for (const BlockTableEntry *e = t->head; e; e = e->next) (e->owner ? s.ownedWords : s.freeWords) += e->size;
  // Counts entries in table memory, so vacant ones add to unowned along with free blocks.
  for (const BlockTableEntry *e = t->lowest; e <= t->highest; e++) {
    s.entries++;
    if (!e->data || !e->owner) {
      s.unowned++;
      continue;
    }
    s.owned++;
    (isNewAddress(e->owner) ? s.newOwners : s.oldOwners)++;
  }
  return s;
}

// Returns null when the table is consistent, otherwise the first violation as text in buffer.
const char *btCheck(const BlockTable *t, uint32_t areaStart, char *buffer, size_t size) {
#define BT_FAIL(...) (snprintf(buffer, size, __VA_ARGS__), buffer)
  if (!t->highest) {
    if (t->lowest || t->head || t->hint || t->tail || t->freeWords) return BT_FAIL("empty table with blocks");
    return nullptr;
  }
  if (!t->lowest || t->lowest > t->highest) return BT_FAIL("table bottom 0x%x above its top", entryAddress(t->lowest));
  if (!t->head || t->head->prev || t->head->data != areaStart)
    return BT_FAIL("head 0x%x does not start the area at 0x%x", entryAddress(t->head), areaStart);
  uint32_t used = 0;
  for (const BlockTableEntry *e = t->lowest; e <= t->highest; e++) used += e->data != 0;
  std::unordered_set<const BlockTableEntry *> seen;
  uint32_t expected = areaStart;
  uint64_t free = 0;
  const BlockTableEntry *last = nullptr, *lowestFree = nullptr;
  for (const BlockTableEntry *e = t->head; e; e = e->next) {
    uint32_t a = entryAddress(e);
    // Checked before the entry is read, so that a stray link is reported rather than followed.
    if (e < t->lowest || e > t->highest) return BT_FAIL("block entry 0x%x lies outside the table", a);
    if (!seen.insert(e).second || seen.size() > used) return BT_FAIL("the block chain loops at 0x%x", a);
    if (!e->data) return BT_FAIL("vacant entry 0x%x is in the block chain", a);
    // Blocks must tile the area without gap or overlap, each starting where the previous one
    // ended.
    if (e->data != expected) return BT_FAIL("block 0x%x starts at 0x%x, not at 0x%x", a, e->data, expected);
    if (e->prev != last) return BT_FAIL("block 0x%x has prev 0x%x", a, entryAddress(e->prev));
    if (!e->owner) {
      free += e->size;
      if (!lowestFree) lowestFree = e;
    }
    expected = e->data + e->size * 4;
    last = e;
  }
  if (seen.size() != used) return BT_FAIL("%u used entries but %u blocks", used, (uint32_t)seen.size());
  if (last != t->tail) return BT_FAIL("the last block 0x%x is not the tail 0x%x", entryAddress(last), entryAddress(t->tail));
  // The tail has to stay free because btSplit takes the words for new entries from it.
  if (t->tail->owner) return BT_FAIL("the tail 0x%x is owned", entryAddress(t->tail));
  if (expected != entryAddress(t->lowest))
    return BT_FAIL("the tail ends at 0x%x, the table starts at 0x%x", expected, entryAddress(t->lowest));
  if (t->hint != lowestFree) return BT_FAIL("the hint 0x%x is not the lowest free block 0x%x", entryAddress(t->hint),
                                            entryAddress(lowestFree));
  if (free != t->freeWords) return BT_FAIL("free words %u, the free blocks hold %u", t->freeWords, (uint32_t)free);
  return nullptr;
#undef BT_FAIL
}

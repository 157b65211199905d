// The code zone: allocation of n-method blocks, the vToN tables, ageing,
// compaction with relocation of everything that points into moving code,
// and the hooks through which the collectors keep translated code valid.
//
// Compaction runs with translated code stopped. It marks the n-methods of all
// frames used, frees by age, gives each survivor its move distance in its
// first code word (the translator restores that word from a template), moves
// frame words and return addresses, cache entries, the new-references list
// and the chains, relocates each block's code in place, then slides the runs
// of live blocks down.
#include "tran/nmZone.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ext/exError.h"
#include "mman/mmAccess.h"
#include "mman/mmKernel.h"
#include "mman/mmRegistry.h"
#include "stack/glue.h"
#include "stack/lookup.h"
#include "stack/send.h"
#include "tran/nmPrint.h"
#include "stack/stackFrame.h"
#include "stack/stackZone.h"
#include "tran/nPIC.h"
#include "tran/nmPrims.h"
#include "tran/pcMap.h"
#include "tran/translator.h"
#include "tran/txPrims.h"

static const char reportedPath[] = "src/tran/nmalloc.c";

NMZone nmZone;
uint32_t minNZonePC, minNZoneRTPC, maxNZonePC, runtimeBase;
uint32_t nmZoneBytes, nmAllocRequest, numCompactNMethods, relocatingNMethods;

namespace {

bool zoneReady;

void abortWithFatalReport(const char *message, const char *sourcePath, int line) {
  tAbortReport(message, nullptr, 0, sourcePath, line);
}

[[noreturn]] void panic(int line) { reportFatalf(0x4400, reportedPath, line, "in file %s, line %d", reportedPath, line); }

constexpr uint32_t roundUp4(uint32_t n) { return (n + 3) & ~3u; }

NMethod *blockAt(uint32_t a) { return nmAt(a); }
uint32_t blockSize(uint32_t a) {
  NMethod *b = blockAt(a);
  return b->usedSize ? b->usedSize : zoneWord(a + 12);
}
bool isLive(uint32_t a) { return blockAt(a)->usedSize != 0; }
void makeFree(uint32_t a, uint32_t size) {
  zoneWord(a + 4) = 0;
  zoneWord(a + 12) = size;
}

// The first code word borrowed by compaction for a block's move distance.
int32_t &moveDistance(uint32_t a) { return *(int32_t *)(uintptr_t)(a + nmHeaderBytes); }

template <typename Fn>
void forEachBlock(Fn fn) {
  for (uint32_t a = nmZone.begin; a < nmZone.top;) {
    uint32_t size = blockSize(a);
    if (size < minBlockBytes) break;
    fn(a);
    a += size;
  }
}

// Every chain of the six tables, through the address of each link word.
template <typename Fn>
void forEachChainLink(Fn fn) {
  for (VToNTable &t : allVToNTables)
    for (uint32_t i = 0; i <= t.mask; i++) fn(&t.buckets[i]);
}

void removeFromChain(uint32_t *link) { *link = zoneWord(*link); }

void reverseChain(uint32_t *link) {
  uint32_t reversed = 0;
  for (uint32_t a = *link; a;) {
    uint32_t next = zoneWord(a);
    zoneWord(a) = reversed;
    reversed = a;
    a = next;
  }
  *link = reversed;
}

// One round of age-based freeing visits this many chains.
constexpr uint32_t chainsPerRound = 1536;

}  // namespace

TAbortFn TAbortFunc = abortWithFatalReport;
NMFreeCursor nmFreeCursor;

extern "C" {

bool codeZoneReady(void) { return zoneReady; }

void *nMethodPermAlloc(uint32_t request) {
  if (!zoneReady) return calloc(1, request ? request : 1);
  uint32_t size = roundUp4(request);
  if (nmZone.top + 24 >= nmZone.listLow - size) {
    nmAllocRequest = request;
    return nullptr;
  }
  uint32_t listBytes = nmZone.listEnd - nmZone.listLow;
  memmove((void *)(uintptr_t)(nmZone.listLow - size), (void *)(uintptr_t)nmZone.listLow, listBytes);
  nmZone.listLow -= size;
  nmZone.listEnd -= size;
  minNZoneRTPC = nmZone.listEnd;
  memset((void *)(uintptr_t)nmZone.listEnd, 0, size);
  return (void *)(uintptr_t)nmZone.listEnd;
}

void clearNTable(void) {
  forEachChainLink([](uint32_t *link) { *link = 0; });
}

void initNMethodAlloc(uint32_t a, uint32_t n) {
  if (initClearICache(a, n) < 0) panic(123);
  int32_t cacheBytes = initMCache(a + 3, n - 3);
  if (cacheBytes < 0) panic(127);
  nmZone.begin = roundUp4(a + 3 + (uint32_t)cacheBytes);
  if (a + n < nmZone.begin + 24) panic(131);
  nmZone.listEnd = (a + n - 1) & ~3u;
  nmZoneBytes = a + n - nmZone.begin;
  minNZonePC = nmZone.begin;
  maxNZonePC = minNZoneRTPC = nmZone.listEnd - 1;
  zoneReady = true;
  reInitNMethods();
}

void releaseNMethodAlloc(void) {
  zoneReady = false;
  rtFlushICache = glueReturnOnly;
  nmZone = {};
  minNZonePC = minNZoneRTPC = maxNZonePC = runtimeBase = 0;
  nmZoneBytes = nmAllocRequest = relocatingNMethods = 0;
  resetLookupState();
}

void reInitNMethods(void) {
  clearMCache();
  clearNTable();
  nmZone.holes = 0;
  nmZone.top = nmZone.firstFit = nmZone.begin;
  nmZone.listLow = nmZone.listEnd;
  nmFreeCursor = {};
}

uint32_t nMethodAlloc(uint32_t request) {
  uint32_t size = roundUp4(request);
  nmAllocRequest = request;
  uint32_t block = 0;
  if (nmZone.top + size + 24 < nmZone.listLow) {
    block = nmZone.top;
    nmZone.top += size;
  } else {
    for (uint32_t a = nmZone.firstFit; a < nmZone.top && !block;) {
      if (isLive(a)) {
        a += blockAt(a)->usedSize;
        continue;
      }
      uint32_t free = zoneWord(a + 12);
      if (a + free >= nmZone.top) break;
      if (free == size) {
        nmZone.holes -= size;
        nmZone.firstFit = a;
        block = a;
      } else if (free > size + minBlockBytes) {
        makeFree(a + size, free - size);
        nmZone.holes -= size;
        nmZone.firstFit = a + size;
        block = a;
      } else if (!isLive(a + free) && a + free < nmZone.top) {
        zoneWord(a + 12) = free + zoneWord(a + free + 12);  // merge and look again
      } else {
        a += free;
      }
    }
    if (!block) return 0;
  }
  NMethod *nm = blockAt(block);
  nm->link = 0;
  nm->usedSize = size;
  nm->flags = 0;
  nm->age = ageNew;
  return block;
}

uint32_t nMethodTopRoom(void) {
  // nMethodAlloc takes the top when top + size + 24 < listLow.
  return nmZone.listLow > nmZone.top + 28 ? (nmZone.listLow - nmZone.top - 25) & ~3u : 0;
}

uint32_t nMethodDealloc(uint32_t block) {
  uint32_t size = blockAt(block)->usedSize;
  if (block + size == nmZone.top) {
    nmZone.top = block;
  } else {
    nmZone.holes += size;
    if (block < nmZone.firstFit) nmZone.firstFit = block;
  }
  makeFree(block, size);
  return size;
}

// A remainder of less than 20 bytes cannot be a free block; it stays in the
// block (the used size then overstates the code a little) so that blocks keep
// tiling the area.
void nMethodShorten(uint32_t block, uint32_t bytes) {
  NMethod *nm = blockAt(block);
  uint32_t size = roundUp4(bytes), old = nm->usedSize;
  if (size >= old) return;
  if (block + old == nmZone.top) {
    nmZone.top = block + size;
  } else if (old - size >= minBlockBytes) {
    makeFree(block + size, old - size);
    nmZone.holes += old - size;
    if (block + size < nmZone.firstFit) nmZone.firstFit = block + size;
  } else {
    return;
  }
  nm->usedSize = size;
}

int nMethodAddToList(uint32_t block) {
  if (nmZone.listLow < nmZone.top + 24) return 0;
  nmZone.listLow -= 4;
  zoneWord(nmZone.listLow) = block;
  return 1;
}

void nMethodSelectFromList(uint32_t (*filter)(uint32_t)) {
  // Entries were added at the low end: keep their order, compacting upwards.
  uint32_t to = nmZone.listEnd;
  for (uint32_t from = nmZone.listEnd; from > nmZone.listLow;) {
    from -= 4;
    if (uint32_t kept = filter(zoneWord(from))) {
      to -= 4;
      zoneWord(to) = kept;
    }
  }
  nmZone.listLow = to;
}

uint32_t listNMethod(uint32_t block) { return isLive(block) ? block : 0; }

void scratchNmzBounds(uint32_t *start, uint32_t *end) {
  if (zoneReady) {
    *start = nmZone.begin;
    *end = nmZone.listEnd;
    return;
  }
  // No zone laid out (a memory made without start-up): the carved block is
  // all free.
  *start = carvedCodeZone();
  *end = *start + slots.code * 4;
}

uint32_t nMethodAllocScratch(uint32_t bytes) {
  if (nmZone.top + bytes < nmZone.listLow) return nmZone.top;
  reportFatal("Could not provide scratch space for compilation", 0x4400, reportedPath, 332);
}

// ---- lookups ----

uint32_t nMethodForPC(uint32_t pc) {
  if (pc >= nmZone.begin && pc < nmZone.top) {
    uint32_t found = 0;
    forEachBlock([&](uint32_t a) {
      if (pc >= a && pc < a + blockSize(a)) found = a;
    });
    if (found) return found;
  }
  for (uint32_t l = nmZone.listLow; l < nmZone.listEnd; l += 4) {
    uint32_t a = zoneWord(l);
    if (pc >= a && pc < a + blockSize(a)) return a;
  }
  return 0;
}

uint32_t nMethodForPCVal(uint32_t pc) { return nMethodForPC(pc); }

// The walk is exact; a shortcut through the tables would read the header
// words of whatever an arbitrary address points at.
int isNMethod(uint32_t a) {
  if ((a & 3) || a < minNZonePC || a >= minNZoneRTPC || a >= nmZone.top) return 0;
  int found = 0;
  forEachBlock([&](uint32_t b) {
    if (b == a && isLive(b)) found = 1;
  });
  return found;
}

// ---- ageing and compaction ----

uint32_t freeNMethodsByAge(uint32_t amount, uint32_t mask, int skipIfZero) {
  if (amount == 0 && skipIfZero) return 0;
  // Chains run most recently used first: reversed, they are walked from
  // their least recently used end.
  forEachChainLink(reverseChain);
  uint32_t freed = 0;
  uint32_t c = nmFreeCursor.bucket;
  int t = nmFreeCursor.table < 0 || nmFreeCursor.table >= vToNTableCount ? vToNTableCount - 1 : nmFreeCursor.table;
  for (bool done = false; !done;) {
    for (uint32_t step = 0; step < chainsPerRound && !done; step++) {
      VToNTable &table = allVToNTables[t];
      for (uint32_t *l = &table.buckets[c & table.mask]; *l;) {
        uint32_t a = *l;
        if ((blockAt(a)->age & mask & ageMask) != 0) {
          l = (uint32_t *)(uintptr_t)a;  // block words are aligned
          continue;
        }
        removeFromChain(l);
        freed += nMethodDealloc(a);
        if (freed >= amount) {
          done = true;
          break;
        }
      }
      if (done) break;
      // Tables i, i-1, ..., 0 for one bucket index, then the next index
      // from table 5 down.
      if (--t < 0) {
        t = vToNTableCount - 1;
        c++;
      }
    }
    if (done || mask == 15 || mask == 4) break;
    mask = (mask * 2) & 7;
    if (!mask) break;
  }
  nmFreeCursor = {c, t};
  forEachChainLink(reverseChain);
  if (freed) purgeMCacheOfFreedNMethods();
  freeStalePICs(0);
  return freed;
}

}  // extern "C"

namespace {

void markFrameNMethodUsed(uint32_t fp, uint32_t *) {
  NMethod *nm = frameNMethod(fp);
  if (nmAddress(nm) >= nmZone.begin && nmAddress(nm) < nmZone.top) nm->age |= ageUsedMark;
}

bool inArea(uint32_t a) { return a >= nmZone.begin && a < nmZone.top; }

void relocateFrame(uint32_t fp, uint32_t *returnSlot) {
  uint32_t word = frameNMethodWord(fp);
  uint32_t nm = word & ~3u;
  if (!inArea(nm) || !isLive(nm)) return;
  int32_t d = moveDistance(nm);
  stackWord(fp + frameNMethodOffset) = (uint32_t)((int32_t)nm + d) | (word & 3);
  uint32_t r = *returnSlot;
  if (r >= nm && r < nm + blockAt(nm)->usedSize) *returnSlot = (uint32_t)((int32_t)r + d);
  if (blockAt(nm)->flags & nmfUnlinked) blockAt(nm)->age &= ~ageMask;
}

uint32_t relocatedListEntry(uint32_t a) { return isLive(a) ? (uint32_t)((int32_t)a + moveDistance(a)) : 0; }

}  // namespace

extern "C" {

void nmCompact(uint32_t amount) {
  enumerateFramesAndReturns(markFrameNMethodUsed);
  freeNMethodsByAge(amount, 7, 1);
  relocatingNMethods = 1;
  uint32_t freeBelow = 0;
  forEachBlock([&](uint32_t a) {
    if (!isLive(a)) {
      freeBelow += blockSize(a);
      return;
    }
    moveDistance(a) = -(int32_t)freeBelow;
    NMethod *nm = blockAt(a);
    nm->age = (uint8_t)((nm->age & ~ageMask) | ((nm->age & ageMask) >> 1));
  });
  enumerateFramesAndReturns(relocateFrame);
  for (uint32_t i = 0; i < mCacheEntries; i++) {
    MethodCacheEntry &e = mCache[i];
    if (!e.cls) continue;
    if (inArea(e.nm) && isLive(e.nm)) e.nm = (uint32_t)((int32_t)e.nm + moveDistance(e.nm));
    else if (inArea(e.nm)) e.cls = 0, e.nm = 0;
  }
  nMethodSelectFromList(relocatedListEntry);
  // Relink the chains to the new addresses, and relocate each block's code
  // in place before it moves.
  forEachChainLink([](uint32_t *link) {
    for (uint32_t *l = link; *l;) {
      uint32_t a = *l;
      *l = (uint32_t)((int32_t)a + moveDistance(a));
      l = (uint32_t *)(uintptr_t)a;
    }
  });
  forEachBlock([](uint32_t a) {
    if (!isLive(a)) return;
    if (blockAt(a)->flags & nmfPIC) {
      if (nPICRelocateLinksHook) nPICRelocateLinksHook(a);
    } else {
      nMethodRelocateLinks(a);
    }
  });
  // Slide the live blocks down.
  uint32_t to = nmZone.begin;
  std::vector<uint32_t> live;
  forEachBlock([&](uint32_t a) {
    if (isLive(a)) live.push_back(a);
  });
  for (uint32_t a : live) {
    uint32_t size = blockAt(a)->usedSize;
    if (blockAt(a)->flags & nmfPIC) {
      if (restoreNPICPostRelocationHook) restoreNPICPostRelocationHook(a);
    } else {
      restoreNMethodPostRelocation(a);
    }
    if (to != a) {
      memmove((void *)(uintptr_t)to, (void *)(uintptr_t)a, size);
      profileMovedCode(to, a, size);
    }
    to += size;
  }
  profileClearCounters(to, nmZone.top);
  nmZone.top = to;
  nmZone.holes = 0;
  nmZone.firstFit = nmZone.begin;
  relocatingNMethods = 0;
  rtFlushICache();
}

static uint32_t compactStep(void) {
  uint32_t target = std::max(nmZoneBytes / 3, nmZoneBytes / 4 + nmAllocRequest);
  int64_t amount = (int64_t)nmZone.top + target - nmZone.holes - nmZone.listEnd;
  uint32_t request = nmAllocRequest;
  nmCompact(amount > 0 ? (uint32_t)amount : 0);
  uint32_t block = nMethodAlloc(request);
  if (!block) return 0;
  nMethodDealloc(block);
  return 1;
}

uint32_t compactNMethods(void) {
  numCompactNMethods++;
  uint32_t ok = compactStep();
  if (!ok) ok = compactStep();
  return ok;
}

uint32_t compactAllNMethods(void) {
  nmAllocRequest = nmZoneBytes;
  return compactNMethods();
}

// ---- hooks for the collectors ----

void invalidatePostFreeNMethods(void) {
  freeStalePICs(1);
  forEachBlock([](uint32_t a) {
    if (isLive(a) && !(blockAt(a)->flags & nmfPIC)) nmInvalidateLinksToFree(a);
  });
  nMethodSelectFromList(listNMethod);
}

}  // extern "C"

namespace {

// A method n-method (not a block's, not unlinked) whose guards were cleared
// is unlinked, so that its next call translates it again with the lookups
// as they are now; frames that run in it go on with their sites sending.
void retranslateLater(uint32_t a) {
  NMethod *nm = blockAt(a);
  if (!nmIsBlock(nm) && !(nm->flags & nmfUnlinked)) nMethodUnlink(a);
}

template <typename Clear>
void clearGuardsInZone(Clear clear) {
  bool any = false;
  forEachBlock([&](uint32_t a) {
    if (!isLive(a) || (blockAt(a)->flags & nmfPIC) || !clear(a)) return;
    any = true;
    retranslateLater(a);
  });
  if (!any) return;
  purgeMCacheOfUnlinkedNMethods();
  rtFlushICache();
}

}  // namespace

extern "C" {

void invalidateInlinedSends(Oop selector, Oop method) {
  if (!method) {
    clearGuardsInZone([&](uint32_t a) { return nmInvalidateGuards(a, selector); });
    return;
  }
  // A flushed block: the caches that lead to its n-methods, which go.
  bool emptied = false;
  forEachBlock([&](uint32_t a) {
    if (isLive(a) && !(blockAt(a)->flags & nmfPIC) && nmClearBlockCaches(a, method)) emptied = true;
  });
  if (emptied) rtFlushICache();
  // A flushed method: the guards of the classes whose lookup finds it.
  struct Find {
    Oop method;
  } find{method};
  clearGuardsInZone([&](uint32_t a) {
    return nmInvalidateGuardsWhere(
        a, [](Oop cls, Oop sel, void *data) { return (int)(lookupMethodQuietly(cls, sel) == ((Find *)data)->method); },
        &find);
  });
}

// An exchange of classes changes the layout behind each class oop, as a
// store into its format slot does: the links and lookups made for the old
// layouts go too (a class exchanged with one of fewer slots ran the
// methods linked for the old one on instances without those slots).
void invalidateGuardsOfExchanged(Oop a, Oop b) {
  // Exchanged compiled code: what was translated from it no longer is it.
  nmFlushCodeOfExchanged(a);
  nmFlushCodeOfExchanged(b);
  if (!isClassLike(a) && !isClassLike(b)) return;
  clearGuardsInZone([&](uint32_t nm) { return nmInvalidateGuardsOfClass(nm, a) | nmInvalidateGuardsOfClass(nm, b); });
  nmClassLayoutChanged(a, true);
  nmClassLayoutChanged(b, true);
}

void invalidateNMethods(void) {
  clearGuardsInZone([](uint32_t a) { return nmInvalidateGuards(a, 0); });
  uint32_t *picBuckets = allVToNTables[vtPICs].buckets;
  for (uint32_t i = 0; i <= allVToNTables[vtPICs].mask; i++) {
    for (uint32_t a = picBuckets[i]; a;) {
      uint32_t next = zoneWord(a);
      nMethodDealloc(a);
      a = next;
    }
    picBuckets[i] = 0;
  }
  forEachBlock([](uint32_t a) {
    if (isLive(a) && !(blockAt(a)->flags & nmfPIC)) nmInvalidateLinks(a);
  });
  nMethodSelectFromList(listNMethod);
}

int markNMethodsWithMarkedObjs(void) {
  int condemned = 0;
  auto markedOrImmediate = [](Oop o) { return o == 0 || isImmediate(o) || isMarked(hdr(o)); };
  forEachBlock([&](uint32_t a) {
    if (!isLive(a)) return;
    NMethod *nm = blockAt(a);
    bool survives = (nm->flags & nmfPIC) ? markedOrImmediate(nm->selector)
                                         : markedOrImmediate(nm->selector) && isMarked(hdr(nm->method));
    if (!survives) {
      nm->age &= ~ageMask;
      condemned = 1;
    } else if ((nm->age & ageMask) == 0) {
      nm->age |= 1;
    }
  });
  return condemned;
}

int markNMethodsAsNotReferringTo(Oop object) {
  int condemned = 0;
  int scan = nMethodRefersToMustScanNMethod(object);
  bool young = isNewOop(object);
  forEachBlock([&](uint32_t a) {
    if (!isLive(a)) return;
    NMethod *nm = blockAt(a);
    bool refers = (!young || (nm->flags & nmfRefersToNew)) && nMethodRefersTo(a, object, scan);
    if (refers) {
      nm->age &= ~ageMask;
      condemned = 1;
    } else if ((nm->age & ageMask) == 0) {
      nm->age |= 1;
    }
  });
  return condemned;
}

void unlinkAndFreeUnmarkedNMethods(void) {
  bool anyCondemned = false, unlinked = false;
  forEachBlock([](uint32_t a) {
    NMethod *nm = blockAt(a);
    if (isLive(a) && (nm->flags & nmfPIC) && (nm->age & ageMask) && nPICHasLinksToUnmarked(a)) nm->age &= ~ageMask;
  });
  forEachBlock([&](uint32_t a) {
    if (!isLive(a)) return;
    NMethod *nm = blockAt(a);
    if ((nm->age & ageMask) == 0) anyCondemned = true;
    else if (!(nm->flags & nmfPIC) && nmInvalidateLinksToUnmarked(a)) unlinked = true;
  });
  if (anyCondemned) freeNMethodsByAge(nmZone.listEnd - nmZone.begin, 15, 0);
  nMethodSelectFromList(listNMethod);
  if (unlinked) rtFlushICache();
}

void nmUpdateNewRefs(void) {
  blockCacheWrites = blockCacheWritesPerScavenge;
  if (nmUpdateNewLiterals()) {
    purgeMCacheOfFreedNMethods();
    invalidatePostFreeNMethods();
  }
  nmUpdateNewRefsFromMCache();
}

}  // extern "C"

// The PC map writer (called by the translator's emitters) and the walkers
// that read maps to unlink, relocate and update n-methods.
//
// The writer fills its area from the low end in reading order; nmTranslate
// moves the finished map right after the code and turns it around so that
// it is stored backwards from the n-method's end. Bytes that would pass the
// area's limit are counted but not stored, so that closing reports the
// overflow. Outside pc-mapping mode only the last (bytecode pc, native pc)
// pair is remembered; in pc-mapping mode a table gets every pair. A report
// point (a call that reports a fault and never goes on with the
// instruction) maps only from native to bytecode pc, in a second table: a
// context resumed at that bytecode pc must go on at the instruction, not
// at the report.
#include "tran/pcMap.h"

#include <algorithm>
#include <cstring>

#include "mman/mmRegistry.h"
#include "mman/mmScavenge.h"
#include "stack/glue.h"
#include "tran/nPIC.h"
#include "tran/nmZone.h"
#include "tran/unaligned.h"

void (*nPICRelocateLinksHook)(uint32_t pic);
void (*restoreNPICPostRelocationHook)(uint32_t pic);

namespace {

uint8_t *mapStart, *mapNext, *mapLimit;
uint32_t runningPc;
uint8_t *markNext;
uint32_t markPc;
const uint8_t *firstBytecode;
uint32_t mapNM;
bool newSpaceFlag;
int32_t *pcTable, *reportTable;
// In pc-mapping mode: for each bytecode pc, 1 + the stack depth (in a
// context's sp units) that the code at its native pc expects, 0 unknown;
// the depth of the next mapping, -1 unknown.
int32_t *depthTable;
int32_t nextDepth = -1;
const uint8_t *lastVPc;
uint32_t lastNPc;

void put(uint8_t b) {
  if (mapNext < mapLimit) *mapNext = b;
  mapNext++;
}

void advanceTo(uint32_t q) {
  while (q - runningPc > 31) {
    put(0x9F);
    runningPc += 31;
  }
}

void record(uint32_t q, uint8_t code) {
  if (!mapStart) return;
  advanceTo(q);
  uint32_t d = q - runningPc;
  if (d) put((uint8_t)(pmDelta + d));
  put(code);
  runningPc = q;
}

bool isNewHeapOop(Oop o) { return isHeapOop(o) && o < oldNewSpaceBoundary; }

void mapPc(const uint8_t *pc, uint32_t nativePc) {
  if (!mapStart) return;
  if (pcTable) pcTable[pc - firstBytecode] = (int32_t)(nativePc - mapNM);
  else lastVPc = pc, lastNPc = nativePc;
  if (depthTable) depthTable[pc - firstBytecode] = nextDepth + 1;
  nextDepth = -1;
}

}  // namespace

extern "C" {

void genMapAlloc(uint8_t *start, uint8_t *end, int32_t *table, int32_t *reports) {
  mapStart = mapNext = start;
  mapLimit = start + ((end - start) & ~1);
  pcTable = table;
  reportTable = reports;
  depthTable = nullptr;
  nextDepth = -1;
  lastVPc = nullptr;
  lastNPc = 0;
}

void genMapInit(const uint8_t *first, uint32_t nm) {
  firstBytecode = first;
  mapNM = nm;
  runningPc = nm + nmHeaderBytes;
  newSpaceFlag = false;
  mapNext = mapStart;
}

void genMapSend(Oop selector, const uint8_t *nextPc, uint32_t returnAddress, int type) {
  if (!mapStart) return;
  advanceTo(returnAddress);
  uint32_t d = returnAddress - runningPc;
  if (type == 0 || type == 1 || type == 10 || type == 11) {
    uint8_t base = type == 0 ? 0x00 : type == 1 ? 0x20 : type == 10 ? 0x40 : 0x60;
    put((uint8_t)(base + d));
  } else {
    if (d) put((uint8_t)(pmDelta + d));
    put((uint8_t)(pmSend + type));
  }
  runningPc = returnAddress;
  if (isNewHeapOop(selector)) {
    put(pmNewSel);
    newSpaceFlag = true;
  }
  mapPc(nextPc, returnAddress);
}

void genMapRelCall(uint32_t afterDisplacement) { record(afterDisplacement - 4, pmRelCall); }
void genMapLocProg(uint32_t address, int32_t length) { record(address + length, pmLocProg); }
void genMapLit(Oop oop, uint32_t address, int32_t length) {
  if (!mapStart || !isNewHeapOop(oop)) return;
  record(address + length, pmNewLit);
  newSpaceFlag = true;
}

void genMapGuard(uint32_t classWordAddress) { record(classWordAddress, pmGuard); }
void genMapBlockCache(uint32_t displacementAddress) { record(displacementAddress, pmBlockCache); }

void genMapOnly(const uint8_t *pc, uint32_t nativePc) { mapPc(pc, nativePc); }

void genMapDepths(int32_t *depths) { depthTable = mapStart ? depths : nullptr; }
void genMapNextDepth(int32_t depth) { nextDepth = depth; }

void genMapReport(const uint8_t *pc, uint32_t nativePc) {
  if (mapStart && reportTable) reportTable[pc - firstBytecode] = (int32_t)(nativePc - mapNM);
}

uint32_t genMapTest(const uint8_t *pc) {
  if (pcTable) {
    int32_t e = pcTable[pc - firstBytecode];
    return e ? mapNM + (uint32_t)e : 0;
  }
  return pc == lastVPc ? lastNPc : 0;
}

void genMapMark(void) {
  markNext = mapNext;
  markPc = runningPc;
}

void genMapBackToMark(void) {
  mapNext = markNext;
  runningPc = markPc;
}

uint8_t *genMapClose(uint32_t roomAfter) {
  put(pmEnd);
  if (newSpaceFlag) nmAt(mapNM)->flags |= nmfRefersToNew;
  return mapNext + roomAfter <= mapLimit ? mapNext : nullptr;
}

uint32_t genMapLength(void) { return (uint32_t)(mapNext - mapStart); }
uint8_t *genMapStart(void) { return mapStart; }

void genMapMove(uint8_t *codeEnd, uint32_t length) { memmove(codeEnd, mapStart, length); }

void genMapPlace(uint8_t *codeEnd, uint8_t *placeEnd, uint32_t length) {
  memset(codeEnd + length, 0, placeEnd - codeEnd - length);
  std::reverse(codeEnd, placeEnd);
}

// ---- readers ----

uint32_t findPCMapStart(uint32_t address) {
  const uint8_t *p = (const uint8_t *)(uintptr_t)address;
  while (*p != pmEnd) p--;
  return (uint32_t)(uintptr_t)p;
}

uint32_t getPrimMap(uint32_t nm) { return findPCMapStart(pcMapFirstByte(nm)) & ~3u; }
uint32_t mapPrimitiveRestart(uint32_t nm) { return nm + zoneWord(getPrimMap(nm) - 8); }
uint32_t mapPrimitiveReturn(uint32_t nm) { return nm + zoneWord(getPrimMap(nm) - 4); }

uint32_t nmethFromPrimReturn(uint32_t failAddr) {
  uint32_t word = failAddr + nMethodPrimitiveJumpSize - 4;
  return word - zoneWord(word);
}

uint32_t nPCofFirstNonPrimitiveVPC(uint32_t nm) {
  uint32_t field = nm + nMethodAbortOffsetOffset;
  uint16_t offset;  // an instruction field, not 2-byte aligned
  memcpy(&offset, (const void *)(uintptr_t)field, sizeof offset);
  return field + offset;
}

uint32_t lastValidNPCOf(uint32_t nm) {
  uint32_t end = findPCMapStart(pcMapFirstByte(nm));
  return nmIsBlock(nmAt(nm)) ? end : end - 1;
}

// Every byte that stands at the pc counts, the advances that reach it too;
// the walk stops at the first byte the buffer has no room for (counted).
int mapDataForNpc(uint32_t nm, uint32_t pc, uint8_t *buffer, int length, const SendTypeRecord **typeOut) {
  int count = 0;
  uint32_t position = nm + nmHeaderBytes;
  if (typeOut) *typeOut = nullptr;
  for (const uint8_t *p = (const uint8_t *)(uintptr_t)pcMapFirstByte(nm);; p--) {
    uint8_t b = *p;
    if (b < 0xA0) position += b & 0x1F;
    if (position == pc) {
      if (count >= length) return count + 1;
      buffer[count++] = b;
      if (typeOut) {
        int type = mapSendType(b);
        *typeOut = type >= 0 && sendTypeTable ? &sendTypeTable[type] : nullptr;
        return count;
      }
    }
    if (b == pmEnd) return count;
  }
}

int mapSendTypeAt(uint32_t nm, uint32_t pc) {
  int type = -1;
  forEachMapRecord(nm, [&](const PCMapRecord &r) {
    if (type < 0 && r.position == pc && r.sendType >= 0) type = r.sendType;
  });
  return type;
}

}  // extern "C"

namespace {

Unaligned<int32_t> siteDisplacement(uint32_t r) { return codeI32(r - 4); }
Unaligned<uint32_t> siteImmediate(uint32_t r) { return zoneWord(r - 9); }
uint32_t siteTarget(uint32_t r) { return r + (uint32_t)siteDisplacement(r); }
bool inNMethodArea(uint32_t a) { return a >= minNZonePC && a < minNZoneRTPC; }
uint32_t targetNMethod(uint32_t r, int type) { return siteTarget(r) - sendTypeTable[type].entryOffset; }

void unlinkSite(uint32_t r, int type, int32_t adjust) {
  siteImmediate(r) = nmAt(targetNMethod(r, type))->selector;
  siteDisplacement(r) = (int32_t)(sendTypeTable[type].glue - r) + adjust;
}

template <typename Pred>
int unlinkSitesWhere(uint32_t nm, Pred pred) {
  int any = 0;
  forEachMapRecord(nm, [&](const PCMapRecord &r) {
    if (r.sendType < 0 || !inNMethodArea(siteTarget(r.position))) return;
    if (!pred(nmAt(targetNMethod(r.position, r.sendType)), r.position)) return;
    unlinkSite(r.position, r.sendType, 0);
    any = 1;
  });
  return any;
}

// The selector of the send site whose return address is r.
Oop siteSelector(uint32_t r, int type) {
  uint32_t target = siteTarget(r);
  return inNMethodArea(target) ? nmAt(targetNMethod(r, type))->selector : siteImmediate(r);
}

// Calls fn(class word address, the site's selector) for every guard of the
// n-method: a guard's site is the first send recorded after it.
template <typename Fn>
void forEachGuard(uint32_t nm, Fn fn) {
  uint32_t pending[8];
  int count = 0;
  forEachMapRecord(nm, [&](const PCMapRecord &r) {
    if (r.byte == pmGuard) {
      if (count < 8) pending[count++] = r.position;
    } else if (r.sendType >= 0 && count) {
      Oop selector = siteSelector(r.position, r.sendType);
      for (int i = 0; i < count; i++) fn(pending[i], selector);
      count = 0;
    }
  });
}

// Overwrites the class word of every guard for which pred(class, selector)
// holds with 0, which no class word equals; answers whether any.
template <typename Pred>
int clearGuardsWhere(uint32_t nm, Pred pred) {
  int any = 0;
  forEachGuard(nm, [&](uint32_t at, Oop selector) {
    Unaligned<uint32_t> word = zoneWord(at);
    Oop cls = word;
    if (cls == 0 || !pred(cls, selector)) return;
    word = 0;
    any = 1;
  });
  return any;
}

// Block-value caches: the cached block, and the n-method the jump leads to.
Unaligned<uint32_t> cachedBlock(uint32_t d) { return zoneWord(d - blockCacheBlockBefore); }
uint32_t cachedNMethod(uint32_t d) { return d + 4 + (uint32_t)codeI32(d) - nMethodBlockEntry; }

// Empties every cache for which pred(block, the n-method) holds (the block
// first: a jump is never taken without it); answers whether any.
template <typename Pred>
int clearBlockCachesWhere(uint32_t nm, Pred pred) {
  int any = 0;
  forEachMapRecord(nm, [&](const PCMapRecord &r) {
    if (r.byte != pmBlockCache || cachedBlock(r.position) == 0) return;
    if (!pred((Oop)cachedBlock(r.position), nmAt(cachedNMethod(r.position)))) return;
    cachedBlock(r.position) = 0;
    codeI32(r.position) = 0;
    any = 1;
  });
  return any;
}

}  // namespace

extern "C" {

int nmClearBlockCaches(uint32_t nm, Oop block) {
  return clearBlockCachesWhere(nm, [&](Oop b, NMethod *) { return block == 0 || b == block; });
}

int nmInvalidateGuards(uint32_t nm, Oop selector) {
  return clearGuardsWhere(nm, [&](Oop, Oop s) { return selector == 0 || s == selector; });
}

int nmInvalidateGuardsOfClass(uint32_t nm, Oop cls) {
  return clearGuardsWhere(nm, [&](Oop c, Oop) { return c == cls; });
}

int nmInvalidateGuardsWhere(uint32_t nm, int (*pred)(Oop cls, Oop selector, void *data), void *data) {
  return clearGuardsWhere(nm, [&](Oop c, Oop s) { return pred(c, s, data) != 0; });
}

void nmInvalidateLinks(uint32_t nm) {
  if (unlinkSitesWhere(nm, [](NMethod *, uint32_t) { return true; }) | nmClearBlockCaches(nm, 0)) rtFlushICache();
}

void nmInvalidateLinksToFree(uint32_t nm) {
  int caches = clearBlockCachesWhere(nm, [](Oop, NMethod *t) { return t->usedSize == 0; });
  if (unlinkSitesWhere(nm, [](NMethod *t, uint32_t) { return t->usedSize == 0; }) | caches) rtFlushICache();
}

int nmInvalidateLinksToUnmarked(uint32_t nm) {
  // A dead class's address may be taken by a new class: its guards go.
  int guards = clearGuardsWhere(nm, [](Oop cls, Oop) { return isOldAddress(cls) && !isMarked(hdr(cls)); });
  // A cache goes with its block or with the n-method it leads to.
  guards |= clearBlockCachesWhere(nm, [](Oop block, NMethod *t) {
    return (t->age & 7) == 0 || (isOldAddress(block) && !isMarked(hdr(block)));
  });
  return unlinkSitesWhere(nm, [](NMethod *t, uint32_t r) {
    if ((t->age & 7) == 0 || (t->flags & nmfUnlinked)) return true;
    Oop tag = siteImmediate(r);
    return isHeapOop(tag) && !isMarked(hdr(tag));
  }) | guards;
}

void nMethodRelocateLinks(uint32_t nm) {
  int32_t d = codeI32(nm + nmHeaderBytes);
  int32_t a = -d;
  NMethod *m = nmAt(nm);
  forEachMapRecord(nm, [&](const PCMapRecord &r) {
    uint32_t q = r.position;
    if (r.sendType >= 0) {
      uint32_t target = siteTarget(q);
      if (!inNMethodArea(target)) {
        siteDisplacement(q) += a;
        return;
      }
      uint32_t t = targetNMethod(q, r.sendType);
      if (nmAt(t)->usedSize) siteDisplacement(q) += a + codeI32(t + nmHeaderBytes);
      else unlinkSite(q, r.sendType, a);
    } else if (r.byte == pmBlockCache) {
      // Empty, the jump leads to its own next instruction, which moves with
      // it; a full one follows its n-method, or empties when that is freed.
      if (cachedBlock(q) == 0) {
        codeI32(q) = 0;
        return;
      }
      uint32_t t = cachedNMethod(q);
      if (inNMethodArea(t) && nmAt(t)->usedSize) {
        codeI32(q) += a + codeI32(t + nmHeaderBytes);
      } else {
        cachedBlock(q) = 0;
        codeI32(q) = 0;
      }
    } else if (r.byte == pmRelCall) {
      codeI32(q) += a;
    } else if (r.byte == pmLocProg) {
      uint32_t noCheck = nm + nMethodEntryNoCheck;
      if ((m->flags & nmfUnlinked) && q >= noCheck && q < noCheck + 2) return;
      codeI32(q) += d;
    }
  });
  if (!nmIsBlock(m)) codeI32(nm + nMethodAbortSendMissReturnOffset - 4) += a;
}

int nMethodRefersToMustScanNMethod(Oop object) {
  Oop specials = sysOop(specialSelectorsX);
  if (!isHeapOop(specials) || !hasPointers(hdr(specials))) return 0;
  uint32_t n = slotCount(hdr(specials));
  for (uint32_t i = 0; i < n; i += 2)
    if (slotsOf(hdr(specials))[i] == object) return 1;
  return 0;
}

int nMethodRefersTo(uint32_t nm, Oop object, int scanSends) {
  NMethod *m = nmAt(nm);
  if (m->method == object || m->selector == object) return 1;
  if (m->flags & nmfPIC) return 0;
  if (isHeapOop(m->method) && hasPointers(hdr(m->method))) {
    ObjectHeader *h = hdr(m->method);
    for (uint32_t i = 0; i < slotCount(h); i++)
      if (slotsOf(h)[i] == object) return 1;
  }
  int found = 0;
  forEachGuard(nm, [&](uint32_t at, Oop) {
    if ((Oop)zoneWord(at) == object) found = 1;
  });
  if (found || !scanSends) return found;
  forEachMapRecord(nm, [&](const PCMapRecord &r) {
    if (r.sendType < 0 || found) return;
    uint32_t target = siteTarget(r.position);
    Oop selector = inNMethodArea(target) ? nmAt(targetNMethod(r.position, r.sendType))->selector
                                         : siteImmediate(r.position);
    if (selector == object) found = 1;
  });
  return found;
}

}  // extern "C"

namespace {

bool literalsFreed;

// One entry of the new-references list after a scavenge: update what the
// code holds, free an n-method whose method or literal died, and keep the
// entry only while a new-space reference is left.
uint32_t updateListEntry(uint32_t a) {
  NMethod *m = nmAt(a);
  if (m->flags & nmfPIC) {
    int changed = 0;
    uint32_t kept = nPICUpdateNewLits(a, &changed);
    if (changed) literalsFreed = true;
    return kept;
  }
  bool stillNew = false;
  auto freeIt = [&]() {
    if (uint32_t link = findNMethodLinkBefore(a)) zoneWord(link) = m->link;
    nMethodDealloc(a);
    literalsFreed = true;
    return 0u;
  };
  if (isNewOop(m->method)) {
    if (!updateNewObjRef(&m->method)) return freeIt();
    stillNew |= isNewOop(m->method);
  }
  if (isNewOop(m->selector)) {
    if (!updateNewObjRef(&m->selector)) m->selector = 0;
    stillNew |= isNewOop(m->selector);
  }
  bool died = false;
  uint32_t skipBelow = (m->flags & nmfUnlinked) ? a + nMethodEntryNoCheck + 2 : 0;
  uint32_t lastSite = 0;
  int lastType = -1;
  forEachMapRecord(a, [&](const PCMapRecord &r) {
    if (died || r.position < skipBelow) return;
    if (r.sendType >= 0) lastSite = r.position, lastType = r.sendType;
    // The literal is an instruction's immediate, at any byte.
    uint32_t at = r.byte == pmNewLit ? r.position : r.byte == pmNewSel && lastSite ? lastSite - 9 : 0;
    if (!at) return;
    Oop ref = codeU32(at);
    if (isNewOop(ref)) {
      // Kept on the list only while the literal is still young.
      int survived = updateNewObjRef(&ref);
      codeU32(at) = ref;
      if (!survived) died = true;
      else stillNew |= isNewOop(ref);
    }
    // A linked site holds its receiver's class; unlinking it writes back
    // its target's selector, which may still be young: the entry stays
    // while that selector is.
    if (r.byte == pmNewSel && !died && isNewOop(siteSelector(lastSite, lastType))) stillNew = true;
  });
  if (died) return freeIt();
  rtFlushICache();
  if (!stillNew) {
    m->flags &= ~nmfRefersToNew;
    return 0;
  }
  return a;
}

}  // namespace

extern "C" {

int nmUpdateNewLiterals(void) {
  literalsFreed = false;
  nMethodSelectFromList(updateListEntry);
  return literalsFreed;
}

void fprintPCMapByte(FILE *f, uint8_t b) {
  static const char *const low[] = {"send0", "send1", "non-imm-send0", "non-imm-send1", "delta", "unused", "send"};
  static const char *const high[] = {"end", "new-lit", "rel-call", "loc-prog", "new-sel", "guard", "block-cache"};
  if (b < 0xE0) fprintf(f, "0x%x: %s(%d)", b, low[b >> 5], b & 0x1F);
  else if (b <= pmBlockCache) fprintf(f, "0x%x: %s", b, high[b - 0xE0]);
  else fprintf(f, "0x%x?", b);
}

void fprintPCMap(FILE *f, uint32_t start) {
  for (const uint8_t *p = (const uint8_t *)(uintptr_t)start;; p--) {
    fprintPCMapByte(f, *p);
    fputc(' ', f);
    if (*p == pmEnd) break;
  }
  fputc('\n', f);
}

}  // extern "C"

// Character scanning: primitives 956 (one width table) and 972 (a table of
// width tables) add up the widths of a run of bytes until a stop character,
// the end of the run or the right margin.
//
// The receiver is a scanner: slot 0 holds the current x (a SmallInteger),
// slot 1 receives the last index looked at, and for 956 slot 2 holds the
// width table (an Array of at least 256 SmallInteger widths). The stop map
// is a byte object read as 256 16-bit entries in machine order, indexed by
// the byte: 0xFFFF marks a stop character, anything else selects a width.
// x, the index and the tables stay in locals; the receiver's slots are
// written only together with an answer, so a failing scan changes nothing.
// An immutable scanner fails before the scan (956: entry 23; 972, whose
// every failure is entry 0: entry 0), as every store into an object does.
#include "prim/prScanChar.h"

#include <cstring>

#include "ext/exPrimUtil.h"
#include "mman/mmObject.h"
#include "mman/mmRegistry.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

namespace {

constexpr uint32_t stopMapBytes = 512;
constexpr uint32_t widthTableSlots = 256;
constexpr uint16_t stopEntry = 0xFFFF;
constexpr int32_t answerEndOfRun = -1;
constexpr int32_t answerPastRight = -2;

struct ScanRun {
  int32_t start, stop, rightX;
  int64_t x;
  const uint8_t *source;
  const uint8_t *stopMap;
};

// The failure entries of each primitive's checks.
struct ScanFailures {
  int arguments, range, receiver, immutable;
};
constexpr ScanFailures oneTableFailures{pfBadArgument, pfOutOfBounds, pfBadReceiver, pfImmutable};
constexpr ScanFailures tableOfTablesFailures{pfGeneric, pfGeneric, pfGeneric, pfGeneric};

bool holdsBytes(Oop o) { return isHeapOop(o) && !hasPointers(hdr(o)); }

bool isWidthTable(Oop o) {
  return isHeapOop(o) && classOf(o) == sysOop(arrayClassX) && slotCount(hdr(o)) >= widthTableSlots;
}

// The checks shared by both primitives; answers the failure kind, or -1.
int checkRun(Oop rcvr, Oop start, Oop stop, Oop source, Oop rightX, Oop stopMap, uint32_t receiverSlots,
             const ScanFailures &f, ScanRun &run) {
  if (!isSmallInteger(start) || !isSmallInteger(stop) || !isSmallInteger(rightX)) return f.arguments;
  if (smallIntegerValue(rightX) < 1 || !holdsBytes(source) || !holdsBytes(stopMap)) return f.arguments;
  if (byteSize(hdr(stopMap)) < stopMapBytes) return f.arguments;
  // An empty run (stop below start, down to 0) answers at once.
  int32_t first = smallIntegerValue(start), last = smallIntegerValue(stop);
  if (first < 1 || last < 0 || (uint32_t)last > byteSize(hdr(source))) return f.range;
  if (!isHeapOop(rcvr) || !hasPointers(hdr(rcvr)) || slotCount(hdr(rcvr)) < receiverSlots) return f.receiver;
  Oop x = slotsOf(hdr(rcvr))[0];
  if (!isSmallInteger(x)) return f.receiver;
  run = {first, last, smallIntegerValue(rightX), smallIntegerValue(x), bytesOf(hdr(source)), bytesOf(hdr(stopMap))};
  return -1;
}

Oop finish(Oop rcvr, int32_t index, int64_t x, int32_t answer) {
  Oop *slots = slotsOf(hdr(rcvr));
  slots[1] = smallIntegerOop(index);
  slots[0] = smallIntegerOop((int32_t)x);
  return smallIntegerOop(answer);
}

// widthOf(entry, &width) answers false when the entry has no SmallInteger width.
template <typename WidthOf>
Oop scan(Oop rcvr, ScanRun run, WidthOf widthOf, Oop failure) {
  for (int32_t i = run.start;; i++) {
    if (i > run.stop) return finish(rcvr, run.stop, run.x, answerEndOfRun);
    uint8_t c = run.source[i - 1];
    uint16_t entry;
    memcpy(&entry, run.stopMap + 2 * c, 2);
    if (entry == stopEntry) return finish(rcvr, i, run.x, c);
    int32_t width;
    if (!widthOf(entry, width)) return failPrimitive(failure);
    int64_t next = run.x + width;
    if (next > run.rightX) return finish(rcvr, i, run.x, answerPastRight);
    // Negative widths could carry x out of the SmallInteger range.
    if (next < smallIntegerMin) return failPrimitive(failure);
    run.x = next;
  }
}

Oop primScanOneTable(Oop rcvr, Oop start, Oop stop, Oop source, Oop rightX, Oop stopMap) {
  const ScanFailures &f = oneTableFailures;
  ScanRun run;
  int kind = checkRun(rcvr, start, stop, source, rightX, stopMap, 3, f, run);
  if (kind >= 0) return failPrimitive(PrimitiveErrorCodes(kind));
  Oop table = slotsOf(hdr(rcvr))[2];
  if (!isWidthTable(table)) return failPrimitive(PrimitiveErrorCodes(f.receiver));
  if (isImmutableObj(hdr(rcvr))) return failPrimitive(PrimitiveErrorCodes(f.immutable));
  ObjectHeader *t = hdr(table);
  uint32_t size = slotCount(t);
  auto widthOf = [t, size](uint32_t m, int32_t &width) {
    if (m >= size || !isSmallInteger(slotsOf(t)[m])) return false;
    width = smallIntegerValue(slotsOf(t)[m]);
    return true;
  };
  return scan(rcvr, run, widthOf, PrimitiveErrorCodes(f.receiver));
}

Oop primScanTableOfTables(Oop rcvr, Oop start, Oop stop, Oop source, Oop rightX, Oop stopMap, Oop tables) {
  const ScanFailures &f = tableOfTablesFailures;
  Oop failure = PrimitiveErrorCodes(pfGeneric);
  ScanRun run;
  if (checkRun(rcvr, start, stop, source, rightX, stopMap, 2, f, run) >= 0) return failPrimitive(failure);
  if (!isHeapOop(tables) || !hasPointers(hdr(tables)) || !isKindOf(tables, sysOop(arrayClassX)))
    return failPrimitive(failure);
  if (isImmutableObj(hdr(rcvr))) return failPrimitive(PrimitiveErrorCodes(f.immutable));
  ObjectHeader *all = hdr(tables);
  uint32_t named = namedSlotsOfFormat(classFormat(classOf(tables)));
  uint32_t count = slotCount(all);
  uint32_t indexed = count > named ? count - named : 0;
  // Tables looked up once per call, by the entry's high byte.
  ObjectHeader *cache[256] = {};
  auto widthOf = [&](uint32_t m, int32_t &width) {
    uint32_t hi = m >> 8, lo = m & 0xFF;
    if (!cache[hi]) {
      if (hi >= indexed) return false;
      Oop table = slotsOf(all)[named + hi];
      if (!isWidthTable(table)) return false;
      cache[hi] = hdr(table);
    }
    Oop w = slotsOf(cache[hi])[lo];
    if (!isSmallInteger(w)) return false;
    width = smallIntegerValue(w);
    return true;
  };
  return scan(rcvr, run, widthOf, failure);
}

}  // namespace

extern "C" void initScanCharPrimitives(void) {
  addCPrimitive(956, primScanOneTable, 5);
  addCPrimitive(972, primScanTableOfTables, 6);
}

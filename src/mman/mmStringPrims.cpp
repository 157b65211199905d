// The string primitives.
//
// The engine holds no character data of its own. The receiver of 1710-1712
// is the image's object of Unicode tables, read by slot:
//   0 decompositions (pages of objects)     2 properties (16-bit pages)
//   3 collation kinds (16-bit)  7 its override or nil
//   4 contraction list          8 its override or nil
//   5 collation weights (32-bit) 9 its override or nil
// A table's indexed slots are pages of 256 entries, one per block of 256
// codes; a page is nil or a body of 256 entries of the table's width. A
// base table holds its size in a size word and has a page slot for each
// block of the Unicode range; an override, when present, is asked first.
// Each call looks pages up through cursors that cache the page bodies it
// found; nothing allocates and nothing moves during the lookups, so the
// cached addresses hold for the call. Every page is checked for its kind
// and size before its first entry is read: a page that cannot hold 256
// entries of the table's width makes the table unsuitable.
//
// The primitives cover the common cases and fail whenever a case needs
// more (a combining run of more than 30 marks, contractions, a tie at the
// primary level, characters they do not handle, decompositions that do not
// settle), so that the image finishes the work in Smalltalk.
#include "mman/mmStringPrims.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "ext/exConvert.h"
#include "ext/exPrimUtil.h"
#include "mman/mmAccess.h"
#include "mman/mmRegistry.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

namespace {

Oop failWithDetail(int kind, uint32_t detail) {
  return failPrimitive(cloneErrorWith(PrimitiveErrorCodes(kind), detail));
}

constexpr int pfDecomposition = 12;

// ---- Two-byte range copy (414).

Oop primReplaceUnits(Oop receiver, Oop start, Oop stop, Oop replacement, Oop repStart) {
  if (isImmediate(replacement) || classOf(replacement) != classOf(receiver)) return fail(pfBadArgument);
  // Units are moved as bytes: both must be byte objects.
  if (!isByteObject(receiver) || !isByteObject(replacement)) return fail(pfBadArgument);
  if (!isSmallIntegerIn(start, 1, smallIntegerMax) || !isSmallIntegerIn(stop, 1, smallIntegerMax) ||
      !isSmallIntegerIn(repStart, 1, smallIntegerMax))
    return fail(pfBadArgument);
  int64_t s = smallIntegerValue(start), e = smallIntegerValue(stop), rs = smallIntegerValue(repStart);
  int64_t count = e - s + 1;
  if (count < 0 || e > byteSize(hdr(receiver)) / 2 || byteSize(hdr(replacement)) / 2 < rs + count - 1)
    return fail(pfBadArgument);
  if (!count) return receiver;
  if (isImmutableObj(hdr(receiver))) return fail(pfImmutable);
  memmove(bytesOf(hdr(receiver)) + 2 * (s - 1), bytesOf(hdr(replacement)) + 2 * (rs - 1), 2 * (size_t)count);
  return receiver;
}

// ---- Tables.

enum DataSlot : uint32_t {
  decompositionsX = 0,
  propertiesX = 2,
  kindsX = 3,
  contractionsX = 4,
  weightsX = 5,
  kindsOverrideX = 7,
  contractionsOverrideX = 8,
  weightsOverrideX = 9,
};

constexpr uint32_t tablePages = 4352;
constexpr uint32_t baseTableMinBytes = tablePages * 4;
constexpr uint32_t pageEntries = 256;

// A slot of the character-data object; nil when it has none.
Oop dataSlot(Oop data, uint32_t slot) {
  if (!isPointerObject(data) || slotCount(hdr(data)) <= slot) return nilOop();
  return slotsOf(hdr(data))[slot];
}

enum class PageKind { units16, words32, objects };

bool isPage(Oop page, PageKind kind) {
  switch (kind) {
    case PageKind::units16: return isByteObject(page) && byteSize(hdr(page)) >= 2 * pageEntries;
    case PageKind::words32: return isByteObject(page) && byteSize(hdr(page)) >= 4 * pageEntries;
    case PageKind::objects: return isPointerObject(page) && slotCount(hdr(page)) >= pageEntries;
  }
  return false;
}

struct TableSource {
  const Oop *pages;
  uint32_t count;
};

// Looks pages up in an override (when present) and then the base table,
// caching the body of each page found (1: no page).
struct TableCursor {
  TableSource sources[2];
  uint32_t sourceCount = 0;
  PageKind kind = PageKind::units16;
  bool bad = false;  // a page that is no page of this kind
  uintptr_t cache[tablePages];

  const uint8_t *page(uint32_t code) {
    uint32_t k = code >> 8;
    uintptr_t cached = k < tablePages ? cache[k] : 0;
    if (cached) return cached == 1 ? nullptr : (const uint8_t *)cached;
    uintptr_t found = 1;
    for (uint32_t s = 0; s < sourceCount; s++) {
      if (k >= sources[s].count || sources[s].pages[k] == nilOop()) continue;
      Oop p = sources[s].pages[k];
      if (!isPage(p, kind)) {
        bad = true;
      } else {
        found = (uintptr_t)bytesOf(hdr(p));
      }
      break;
    }
    if (k < tablePages) cache[k] = found;
    return found == 1 ? nullptr : (const uint8_t *)found;
  }
  bool entry16(uint32_t code, uint32_t *e) {
    const uint8_t *p = page(code);
    if (p) *e = ((const uint16_t *)p)[code & 0xff];
    return p != nullptr;
  }
  bool entry32(uint32_t code, uint32_t *e) {
    const uint8_t *p = page(code);
    if (p) *e = ((const uint32_t *)p)[code & 0xff];
    return p != nullptr;
  }
  bool entryOop(uint32_t code, Oop *e) {
    const uint8_t *p = page(code);
    if (p) *e = ((const Oop *)p)[code & 0xff];
    return p != nullptr;
  }
};

bool addSource(TableCursor &c, Oop table) {
  if (!isPointerObject(table)) return false;
  c.sources[c.sourceCount++] = {slotsOf(hdr(table)) + namedSlotsOf(table), indexedSlotsOf(table)};
  return true;
}

// A base table holds its size in its size word and covers the Unicode range.
bool isBaseTable(Oop table) {
  return isPointerObject(table) && sizeCode(hdr(table)) >= sizeCodeExtended &&
         byteSize(hdr(table)) >= baseTableMinBytes;
}

// The cursor over a base table and its override (0: none); false when a
// table is missing or too small.
bool initTableCursor(TableCursor &c, Oop data, uint32_t overrideSlot, uint32_t baseSlot, PageKind kind) {
  c.sourceCount = 0;
  c.kind = kind;
  c.bad = false;
  memset(c.cache, 0, sizeof c.cache);
  if (overrideSlot) {
    Oop o = dataSlot(data, overrideSlot);
    if (o != nilOop() && !addSource(c, o)) return false;
  }
  Oop base = dataSlot(data, baseSlot);
  return isBaseTable(base) && addSource(c, base);
}

// Property entries: bits 0-7 combining class, 8-11 decomposition level,
// 14-15 decomposition kind.
constexpr uint32_t combiningClassOf(uint32_t e) { return e & 0xff; }
constexpr uint32_t levelOf(uint32_t e) { return (e >> 8) & 0xf; }
constexpr uint32_t decompositionKindOf(uint32_t e) { return e >> 14; }
constexpr uint32_t kindNone = 0, kindHangul = 2;
constexpr uint32_t quickCheckMask = 0xc0ff;

// ---- Quick check (1710).

Oop primIsNormalized(Oop data, Oop string) {
  if (!isAnyString(string)) return fail(pfBadArgument);
  TableCursor props;
  if (!initTableCursor(props, data, 0, propertiesX, PageKind::units16)) return fail(pfBadArgument);
  for (uint32_t i = 0, n = stringLength(string); i < n; i++) {
    uint32_t e;
    if (props.entry16(stringCharAt(string, i), &e) && (e & quickCheckMask)) return falseOop();
    if (props.bad) return fail(pfBadArgument);
  }
  return trueOop();
}

// ---- Decomposition (1711).

// The output, in C memory, kept from call to call so that it is rarely grown.
uint16_t *outputUnits = nullptr;
uint32_t outputUsed = 0;

constexpr uint32_t initialOutputUnits = 10;
constexpr uint32_t runLimit = 30;
constexpr uint32_t pendingLimit = 30;
// Table decompositions allowed per character of the string: real data
// settles within a few; a table that maps a character back to itself would
// otherwise never end.
constexpr uint32_t decompositionsPerCharacter = 64;

bool appendUnit(uint32_t unit) {
  if (!growUnitBuffer(1)) return false;
  outputUnits[outputUsed++] = (uint16_t)unit;
  return true;
}

struct Run {
  uint16_t units[runLimit];
  uint8_t classes[runLimit];
  uint32_t length = 0;
};

// Appends the run to the output, its marks in canonical order (a stable
// exchange sort by combining class), and empties it.
bool flushCombiningRun(Run &run) {
  for (bool swapped = run.length > 1; swapped;) {
    swapped = false;
    for (uint32_t i = 1; i < run.length; i++) {
      if (run.classes[i] >= run.classes[i - 1]) continue;
      std::swap(run.units[i], run.units[i - 1]);
      std::swap(run.classes[i], run.classes[i - 1]);
      swapped = true;
    }
  }
  if (run.length && !growUnitBuffer(run.length)) return false;
  for (uint32_t i = 0; i < run.length; i++) outputUnits[outputUsed++] = run.units[i];
  run.length = 0;
  return true;
}

bool appendHangul(uint32_t x) {
  uint32_t s = x - 0xAC00;
  if (!appendUnit(0x1100 + s / 588) || !appendUnit(0x1161 + (s % 588) / 28)) return false;
  return s % 28 == 0 || appendUnit(0x11A7 + s % 28);
}

bool isDecompositionString(Oop o) {
  return isByteObject(o) && (hdr(o)->classWord == sysOop(byteStringClassX) ||
                             hdr(o)->classWord == sysOop(twoByteStringClassX));
}

Oop primDecompose(Oop data, Oop string, Oop level) {
  TableCursor props, decompositions;
  if (!initTableCursor(props, data, 0, propertiesX, PageKind::units16) ||
      !initTableCursor(decompositions, data, 0, decompositionsX, PageKind::objects))
    return fail(pfBadArgument);
  if (!isAnyString(string) || !isImmediate(level)) return fail(pfBadArgument);
  int64_t maxLevel = isSmallInteger(level) ? smallIntegerValue(level) : (int64_t)characterValue(level);
  outputUsed = 0;
  Run run;
  uint32_t pending[pendingLimit];
  for (uint32_t i = 0, n = stringLength(string); i < n; i++) {
    uint32_t depth = 0, expansions = 0;
    pending[depth++] = stringCharAt(string, i);
    while (depth) {
      uint32_t x = pending[--depth], e;
      bool hasPage = props.entry16(x, &e);
      if (props.bad) return fail(pfBadArgument);
      uint32_t markClass = hasPage ? combiningClassOf(e) : 0;
      if (hasPage && decompositionKindOf(e) == kindHangul) {
        if (!flushCombiningRun(run) || !appendHangul(x)) return fail(pfNoMemory);
      } else if (!hasPage || decompositionKindOf(e) == kindNone || levelOf(e) > maxLevel) {
        if (!markClass) {
          if (!flushCombiningRun(run)) return fail(pfNoMemory);
        } else if (run.length == runLimit) {
          return fail(pfGeneric);
        }
        run.units[run.length] = (uint16_t)x;
        run.classes[run.length++] = (uint8_t)markClass;
      } else {
        Oop d;
        bool found = decompositions.entryOop(x, &d);
        if (decompositions.bad) return fail(pfBadArgument);
        if (!found || !isDecompositionString(d)) return fail(pfDecomposition);
        uint32_t length = stringLength(d);
        if (length > pendingLimit - depth || ++expansions > decompositionsPerCharacter) return fail(pfGeneric);
        for (uint32_t k = length; k > 0; k--) pending[depth++] = stringCharAt(d, k - 1);
      }
    }
  }
  if (!flushCombiningRun(run)) return fail(pfNoMemory);
  ObjectHeader *h = allocZeroedBytes(sysOop(twoByteStringClassX), 2 * outputUsed, flagsBytes);
  if (!h) return fail(pfNoMemory);
  if (outputUsed) memcpy(bytesOf(h), outputUnits, 2 * (size_t)outputUsed);
  return oopOf(h);
}

// ---- Primary collation comparison (1712).

constexpr uint32_t maxContractionPairs = 1000000;
constexpr uint32_t kindSimple = 1, kindContractionStart = 5;

// A list of pairs of references: the body's words two by two.
struct PairList {
  const Oop *pairs = nullptr;
  uint32_t count = 0;
};

bool pairListOf(Oop o, PairList *list) {
  if (!isPointerObject(o) || byteSize(hdr(o)) / 8 > maxContractionPairs) return false;
  *list = {slotsOf(hdr(o)), byteSize(hdr(o)) / 8};
  return true;
}

struct Collation {
  TableCursor props, kinds, weights;
  PairList contractions[2];
  uint32_t contractionCount = 0;

  bool bad() const { return props.bad || kinds.bad || weights.bad; }

  // Whether a contraction that starts with x has n as its second character.
  bool startsContraction(uint32_t x, uint32_t n) {
    for (uint32_t s = 0; s < contractionCount; s++) {
      const PairList &list = contractions[s];
      for (uint32_t i = 0; i < list.count; i++) {
        if (list.pairs[2 * i] != characterOop(x)) continue;
        PairList strings;
        if (!pairListOf(list.pairs[2 * i + 1], &strings)) return false;
        for (uint32_t j = 0; j < strings.count; j++) {
          Oop c = strings.pairs[2 * j];
          if (isAnyString(c) && stringLength(c) >= 2 && stringCharAt(c, 1) == n) return true;
        }
        return false;
      }
    }
    return false;
  }

  // The primary weight of x followed by n (hasNext false at the end of the
  // string); false for a character this primitive does not handle.
  bool primaryCollationWeight(uint32_t x, bool hasNext, uint32_t n, uint32_t *weight) {
    uint32_t kind;
    if (!kinds.entry16(x, &kind) || (kind != kindSimple && kind != kindContractionStart)) return false;
    if (kind == kindContractionStart && hasNext) {
      // A combining mark next, or a contraction of x with n: the image
      // weighs them. A next character with a property page of class 0 (any
      // letter, in real data) still goes through the contractions.
      uint32_t e;
      if (props.entry16(n, &e) && combiningClassOf(e)) return false;
      if (startsContraction(x, n)) return false;
    }
    uint32_t w;
    *weight = weights.entry32(x, &w) ? w & 0xffff : 0;
    return true;
  }
};

// Steps through a string's characters, skipping weight 0.
struct WeightReader {
  Oop string;
  uint32_t at = 0, length;
  // The next non-zero weight, or 0 at the end; false when unhandled.
  bool next(Collation &c, uint32_t *weight) {
    while (at < length) {
      uint32_t x = stringCharAt(string, at++);
      bool hasNext = at < length;
      if (!c.primaryCollationWeight(x, hasNext, hasNext ? stringCharAt(string, at) : 0, weight)) return false;
      if (*weight) return true;
    }
    *weight = 0;
    return true;
  }
};

bool sameWidthAndBytes(Oop a, Oop b) {
  if (isTwoByteString(a) != isTwoByteString(b)) return false;
  uint32_t n = byteSize(hdr(a));
  return n == byteSize(hdr(b)) && (n == 0 || memcmp(bytesOf(hdr(a)), bytesOf(hdr(b)), n) == 0);
}

bool isNonIgnorable(Oop option) {
  static const char text[] = "nonIgnorable";
  constexpr uint32_t length = sizeof text - 1;
  return isByteObject(option) && hdr(option)->classWord == sysOop(byteSymbolClassX) &&
         byteSize(hdr(option)) == length && memcmp(bytesOf(hdr(option)), text, length) == 0;
}

Oop primCollate(Oop data, Oop a, Oop b, Oop option) {
  if (!isAnyString(a)) return failWithDetail(pfBadArgument, 1);
  if (!isAnyString(b)) return failWithDetail(pfBadArgument, 2);
  if (a == b || sameWidthAndBytes(a, b)) return smallIntegerOop(0);
  if (!isNonIgnorable(option)) return failWithDetail(pfBadArgument, 3);
  Collation collation, *c = &collation;
  if (!initTableCursor(c->props, data, 0, propertiesX, PageKind::units16) ||
      !initTableCursor(c->kinds, data, kindsOverrideX, kindsX, PageKind::units16) ||
      !initTableCursor(c->weights, data, weightsOverrideX, weightsX, PageKind::words32))
    return fail(pfBadArgument);
  for (uint32_t slot : {contractionsOverrideX, contractionsX}) {
    Oop list = dataSlot(data, slot);
    if (list != nilOop() && pairListOf(list, &c->contractions[c->contractionCount])) c->contractionCount++;
  }
  if (!c->contractionCount) return fail(pfBadArgument);
  WeightReader ra{a, 0, stringLength(a)}, rb{b, 0, stringLength(b)};
  for (;;) {
    uint32_t wa, wb;
    bool handled = ra.next(*c, &wa) && rb.next(*c, &wb);
    if (c->bad()) return fail(pfBadArgument);
    if (!handled) return fail(pfGeneric);
    if (wa != wb) return smallIntegerOop(wa < wb ? -1 : 1);
    if (!wa) return fail(pfGeneric);
  }
}

}  // namespace

uint32_t decompositionBufferCapacity = 0;

int growUnitBuffer(uint32_t n) {
  if (!outputUnits) {
    outputUnits = (uint16_t *)malloc(2 * initialOutputUnits);
    if (!outputUnits) return 0;
    decompositionBufferCapacity = initialOutputUnits;
  }
  uint64_t k = decompositionBufferCapacity;
  if ((uint64_t)outputUsed + n <= k) return 1;
  k = k < n ? 2 * ((uint64_t)n + 10) : 2 * k;
  uint16_t *units = k <= 0x40000000 ? (uint16_t *)malloc(2 * (size_t)k) : nullptr;
  if (!units) return 0;
  if (outputUsed) memcpy(units, outputUnits, 2 * (size_t)outputUsed);
  free(outputUnits);
  outputUnits = units;
  decompositionBufferCapacity = (uint32_t)k;
  return 1;
}

void initStringPrims(void) {
  addCPrimitive(414, primReplaceUnits, 4);
  addCPrimitive(1710, primIsNormalized, 1);
  addCPrimitive(1711, primDecompose, 2);
  addCPrimitive(1712, primCollate, 3);
}

// Bit-block transfer on 1-bit bitmaps in object memory.
//
// A bitmap is a byte object read as rows of `raster` 32-bit words; pixel x
// of a row is bit 7 - x mod 8 of byte x div 8, so the first pixel of a word
// is the most significant bit of its first byte. The engine works a word
// (32 pixels) at a time on the big-endian view of each word: a word is
// byte-swapped on loading, combined, and swapped back on storing. Each
// destination word takes its 32 source pixels from two adjacent source words,
// shifted by the alignment of the two rectangles; the first and last word of
// a row are written through masks so that pixels outside the rectangle keep
// their value.
//
// Copies within one bitmap run in the order that reads every source word
// before it is overwritten: bottom to top when the source lies above the
// destination, right to left when it lies on the same rows to the left. When
// the two share a body under different rasters the source rows are copied
// first, since rows then overlap in ways no order can follow.
//
// The primitives check every bound before touching a body: a rectangle must
// lie inside both bitmaps, and a width in pixels may not exceed the raster
// (which would reach past a row's end). A failing primitive changes nothing.
#include "prim/bitblt.h"

#include <cstring>
#include <vector>

#include "ext/exPrimUtil.h"
#include "mman/mmObject.h"
#include "mman/mmRegistry.h"
#include "stack/stackZone.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

namespace {

constexpr int32_t patternRows = 32;
constexpr uint32_t bltNumArgs = 12;

inline uint32_t big(uint32_t w) { return __builtin_bswap32(w); }
inline uint32_t rotl(uint32_t w, uint32_t n) { return n ? (w << n) | (w >> (32 - n)) : w; }

// The new destination under each rule; s and d in any one bit order.
template <int Rule>
inline uint32_t combine(uint32_t s, uint32_t d) {
  switch (Rule) {
    case 0: return 0;
    case 1: return s & d;
    case 2: return s & ~d;
    case 3: return s;
    case 4: return ~s & d;
    case 5: return d;
    case 6: return s ^ d;
    case 7: return s | d;
    case 8: return ~s & ~d;
    case 9: return ~(s ^ d);
    case 10: return ~d;
    case 11: return s | ~d;
    case 12: return ~s;
    case 13: return ~s | d;
    case 14: return ~s | ~d;
    default: return ~0u;
  }
}

struct Blt {
  const uint32_t *src;
  int32_t srcRaster;
  uint32_t *dst;
  int32_t dstRaster, dx, dy, sx, sy, width, height;
  bool pattern;
};

// 32 source pixels starting at bit b of a source row (bits outside the row
// read as 0; they only ever fall under the masks).
inline uint32_t fetch(const uint32_t *row, int32_t raster, int64_t b) {
  int64_t i = b >= 0 ? b / 32 : -((31 - b) / 32);
  uint32_t shift = (uint32_t)(b - 32 * i);
  uint32_t first = i >= 0 && i < raster ? big(row[i]) : 0;
  if (!shift) return first;
  uint32_t second = i + 1 >= 0 && i + 1 < raster ? big(row[i + 1]) : 0;
  return (first << shift) | (second >> (32 - shift));
}

template <int Rule>
inline void store(uint32_t *word, uint32_t s, uint32_t mask) {
  uint32_t d = big(*word);
  *word = big((combine<Rule>(s, d) & mask) | (d & ~mask));
}

template <int Rule>
void blitRows(const Blt &b) {
  int32_t firstWord = b.dx / 32, lastWord = (b.dx + b.width - 1) / 32;
  uint32_t leftMask = ~0u >> (b.dx % 32);
  uint32_t rightMask = ~0u << (31 - (b.dx + b.width - 1) % 32);
  if (firstWord == lastWord) leftMask = rightMask = leftMask & rightMask;
  bool sameObject = b.src == b.dst && !b.pattern;
  bool upwards = sameObject && b.sy < b.dy;
  bool leftwards = sameObject && b.sy == b.dy && b.sx < b.dx;
  uint32_t phase = (uint32_t)((b.sx - b.dx) % 32 + 32) % 32;
  for (int32_t n = 0; n < b.height; n++) {
    int32_t j = upwards ? b.height - 1 - n : n;
    uint32_t *dRow = b.dst + (int64_t)(b.dy + j) * b.dstRaster;
    const uint32_t *sRow = nullptr;
    uint32_t tile = 0;
    if (b.pattern)
      tile = rotl(big(b.src[((b.sy + j) % patternRows + patternRows) % patternRows]), phase);
    else
      sRow = b.src + (int64_t)(b.sy + j) * b.srcRaster;
    auto source = [&](int32_t k) {
      return b.pattern ? tile : fetch(sRow, b.srcRaster, (int64_t)32 * k - b.dx + b.sx);
    };
    auto maskOf = [&](int32_t k) { return k == firstWord ? leftMask : k == lastWord ? rightMask : ~0u; };
    if (leftwards) {
      for (int32_t k = lastWord; k >= firstWord; k--) store<Rule>(dRow + k, source(k), maskOf(k));
    } else if (Rule == 3 && !b.pattern && phase == 0) {
      // Aligned copy: middle words move whole.
      store<Rule>(dRow + firstWord, source(firstWord), leftMask);
      const uint32_t *s = sRow + (b.sx - b.dx) / 32;
      for (int32_t k = firstWord + 1; k < lastWord; k++) dRow[k] = s[k];
      if (lastWord != firstWord) store<Rule>(dRow + lastWord, source(lastWord), rightMask);
    } else {
      for (int32_t k = firstWord; k <= lastWord; k++) store<Rule>(dRow + k, source(k), maskOf(k));
    }
  }
}

using BlitFn = void (*)(const Blt &);
constexpr BlitFn blitters[16] = {blitRows<0>,  blitRows<1>,  blitRows<2>,  blitRows<3>, blitRows<4>,  blitRows<5>,
                                 blitRows<6>,  blitRows<7>,  blitRows<8>,  blitRows<9>, blitRows<10>, blitRows<11>,
                                 blitRows<12>, blitRows<13>, blitRows<14>, blitRows<15>};

bool usesSource(int32_t rule) { return rule != 0 && rule != 5 && rule != 10 && rule != 15; }

// ---- the primitives ----

Oop arg(uint32_t i, const uint32_t *returnSlot) {
  constexpr uint32_t n = bltNumArgs;
  if (i == n - 1) return currentStack->savedEdi;
  if (i == n - 2) return currentStack->savedEsi;
  return returnSlot[n - 2 - i];
}

bool isBitmapObject(Oop o) { return isHeapOop(o) && !hasPointers(hdr(o)); }
int64_t rowsOf(Oop bitmap, int64_t raster) { return byteSize(hdr(bitmap)) / (4 * raster); }

enum BltArg { aDstRaster, aDstWidth, aDx, aDy, aSource, aSrcRaster, aSrcWidth, aSx, aSy, aWidth, aHeight, aRule };

Oop bitBlt(Oop receiver, const uint32_t *returnSlot, bool pattern) {
  Oop generic = PrimitiveErrorCodes(pfGeneric);
  Oop a[bltNumArgs];
  for (uint32_t i = 0; i < bltNumArgs; i++) a[i] = arg(i, returnSlot);
  Oop source = a[aSource];
  bool hasSource = pattern || source != nilOop();
  if (!isBitmapObject(receiver) || (hasSource && !isBitmapObject(source))) return failPrimitive(generic);
  int64_t v[bltNumArgs] = {};
  for (uint32_t i = 0; i < bltNumArgs; i++) {
    if (i == aSource) continue;
    if (!isSmallInteger(a[i])) return failPrimitive(generic);
    v[i] = smallIntegerValue(a[i]);
  }
  if (v[aDstRaster] < 1 || v[aDstWidth] < 1) return failPrimitive(generic);
  if (v[aWidth] < 1 || v[aHeight] < 1) return receiver;
  if (v[aDstWidth] > 32 * v[aDstRaster] || v[aDx] < 0 || v[aDy] < 0 || v[aDx] + v[aWidth] > v[aDstWidth] ||
      v[aDy] + v[aHeight] > rowsOf(receiver, v[aDstRaster]))
    return failPrimitive(generic);
  if (pattern) {
    if (v[aSrcRaster] != 1 || v[aSrcWidth] != 32 || byteSize(hdr(source)) / 4 != (uint32_t)patternRows)
      return failPrimitive(generic);
  } else if (hasSource) {
    if (v[aSx] < 0 || v[aSy] < 0 || v[aSrcRaster] < 1 || v[aSrcWidth] < 1 || v[aSrcWidth] > 32 * v[aSrcRaster] ||
        v[aSx] + v[aWidth] > v[aSrcWidth] || v[aSy] + v[aHeight] > rowsOf(source, v[aSrcRaster]))
      return failPrimitive(generic);
  }
  if (v[aRule] < 0 || v[aRule] > 15) return failPrimitive(generic);
  if (isImmutableObj(hdr(receiver))) return failPrimitive(PrimitiveErrorCodes(pfImmutable));
  auto *dst = (uint32_t *)bytesOf(hdr(receiver));
  auto rule = (int32_t)v[aRule];
  if (!hasSource || !usesSource(rule)) {
    noSourceBLT(dst, (int32_t)v[aDstRaster], (int32_t)v[aDx], (int32_t)v[aDy], (int32_t)v[aWidth],
                (int32_t)v[aHeight], rule);
  } else {
    // The pattern origin may be any SmallInteger; only its phase matters.
    int32_t sx = pattern ? (int32_t)(v[aSx] % 32) : (int32_t)v[aSx];
    int32_t sy = pattern ? (int32_t)(v[aSy] % 32) : (int32_t)v[aSy];
    sourceBLT((const uint32_t *)bytesOf(hdr(source)), (int32_t)v[aSrcRaster], dst, (int32_t)v[aDstRaster],
              (int32_t)v[aDx], (int32_t)v[aDy], sx, sy, (int32_t)v[aWidth], (int32_t)v[aHeight], rule, pattern);
  }
  return receiver;
}

Oop primBitBlt(Oop receiver, uint32_t, uint32_t *returnSlot) { return bitBlt(receiver, returnSlot, false); }
Oop primPatternBlt(Oop receiver, uint32_t, uint32_t *returnSlot) { return bitBlt(receiver, returnSlot, true); }

}  // namespace

extern "C" {

void sourceBLT(const uint32_t *srcWords, int32_t srcRaster, uint32_t *dstWords, int32_t dstRaster, int32_t dx,
               int32_t dy, int32_t sx, int32_t sy, int32_t width, int32_t height, int32_t rule, int32_t pattern) {
  if (width < 1 || height < 1 || rule < 0 || rule > 15 || !usesSource(rule)) return;
  // The tile is read a row at a time while the rectangle is written; a copy
  // keeps a tile that shares the destination's body as it was.
  uint32_t tile[patternRows];
  std::vector<uint32_t> rows;
  if (pattern) {
    memcpy(tile, srcWords, sizeof tile);
    srcWords = tile;
  } else if (srcWords == dstWords && srcRaster != dstRaster) {
    // One body read with two rasters: no row or word order reads every
    // source word before it is written, so the source rows are read first.
    rows.assign(srcWords + (int64_t)sy * srcRaster, srcWords + (int64_t)(sy + height) * srcRaster);
    srcWords = rows.data();
    sy = 0;
  }
  blitters[rule]({srcWords, srcRaster, dstWords, dstRaster, dx, dy, sx, sy, width, height, pattern != 0});
}

void noSourceBLT(uint32_t *dstWords, int32_t dstRaster, int32_t dx, int32_t dy, int32_t width, int32_t height,
                 int32_t rule) {
  if (width < 1 || height < 1 || rule < 0 || rule > 15) return;
  // A source of all ones: the rule's two low bits decide.
  static const uint32_t ones[patternRows] = {~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u,
                                             ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u,
                                             ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u};
  static constexpr int32_t byLowBits[4] = {0, 5, 10, 15};
  int32_t effective = byLowBits[rule & 3];
  if (effective == 5) return;
  blitters[effective]({ones, 1, dstWords, dstRaster, dx, dy, 0, 0, width, height, true});
}

void initBitBltPrimitives(void) {
  addPrimitiveWithParams(933, (void *)primBitBlt, bltNumArgs, pkCVarArg, 0);
  addPrimitiveWithParams(934, (void *)primPatternBlt, bltNumArgs, pkCVarArg, 0);
}

}  // extern "C"

// Bit-block transfer on 1-bit bitmaps held in byte objects: primitives 933
// (copy from a bitmap or from no source) and 934 (fill with a 32 by 32 tile).
#pragma once
#include <cstdint>

extern "C" {
// Combines the rectangle of the source into the destination under a rule
// that uses the source (rules 0, 5, 10 and 15 change nothing here). With the
// pattern flag the source is a 32-word tile repeated over the destination.
// The rectangle must lie inside both bitmaps; nothing here checks it.
void sourceBLT(const uint32_t *srcWords, int32_t srcRaster, uint32_t *dstWords, int32_t dstRaster, int32_t dx,
               int32_t dy, int32_t sx, int32_t sy, int32_t width, int32_t height, int32_t rule, int32_t pattern);
// Applies a rule with a source of all ones: clears, leaves, inverts or sets.
void noSourceBLT(uint32_t *dstWords, int32_t dstRaster, int32_t dx, int32_t dy, int32_t width, int32_t height,
                 int32_t rule);
void initBitBltPrimitives(void);
}

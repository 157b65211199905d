// Display decisions of the Windows GUI (see ntDisplayLogic.h).
#include "platpc/ntDisplayLogic.h"

#include <cmath>
#include <initializer_list>

#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "prim/prFloat.h"

static const char reportedPath[] = "src/platpc/ntDisplayLogic";

int32_t displayDpi = 96;
float displayScale = 1.0f;
int32_t displayDepth = 32;
int32_t paletteDisplay = 0;
int32_t dragFullWindows = 0;

// Works on 64-bit magnitudes and puts the sign back last, so halves round away from zero: 2 × 120
// / 96 is (240 + 48) / 96 = 3, and -2 gives -3. Since -1 can also be a true result, it does not
// prove a failure.
int32_t mulDivRound(int32_t n, int32_t numerator, int32_t denominator) {
  if (denominator == 0) return -1;
  int64_t product = (int64_t)n * numerator;
  int64_t half = (denominator < 0 ? -(int64_t)denominator : denominator) / 2;
  bool negative = (product < 0) != (denominator < 0);
  int64_t magnitude = (product < 0 ? -product : product) + half;
  int64_t quotient = magnitude / (denominator < 0 ? -(int64_t)denominator : denominator);
  if (negative) quotient = -quotient;
  if (quotient > INT32_MAX || quotient < INT32_MIN) return -1;
  return (int32_t)quotient;
}

// At 120 dpi, 10 becomes 13 (12.5 rounded up), and unscaleByDPI turns 13 back into 10.
int32_t scaleByDPI(void *, int32_t n) { return mulDivRound(n, displayDpi, 96); }
int32_t unscaleByDPI(void *, int32_t n) { return mulDivRound(n, 96, displayDpi); }

void setDisplayDpi(int32_t dpi) {
  // Never 0, because unscaleByDPI divides by it.
  displayDpi = dpi > 0 ? dpi : 96;
  displayScale = (float)displayDpi / 96.0f;
}

// When it answers false, both outputs keep their earlier values.
bool classifyColorDepth(int32_t bits, int32_t *depth, int32_t *palette) {
  if (bits == 2) bits = 4;
  switch (bits) {
    case 4:
    case 8: *palette = 1; break;
    case 16:
    case 24:
    case 32: *palette = 0; break;
    default: return false;
  }
  *depth = bits;
  return true;
}

namespace {

// Six reds, six greens and five blues make 180 colours; without the 8 corners 172 remain, exactly
// the indexes 24 to 195.
const uint8_t cubeRedGreen[] = {0, 0x33, 0x66, 0x99, 0xCC, 0xFF};
const uint8_t cubeBlue[] = {0, 0x40, 0x80, 0xBF, 0xFF};

bool isCorner(uint8_t c) { return c == 0 || c == 0xFF; }

PaletteColor defaultEntry(int index) {
  if (index >= 10 && index <= 23) {
    // Runs from 0x11 at index 10 to 0xEE at 23; black and white are not among these greys.
    auto grey = (uint8_t)(0x11 * (index - 9));
    return {grey, grey, grey, 0};
  }
  if (index >= 24 && index <= 195) {
    int n = 24;
    for (uint8_t g : cubeRedGreen)
      for (uint8_t r : cubeRedGreen)
        for (uint8_t b : cubeBlue) {
          // Corners are skipped without advancing n, so index 24 is {0, 0, 0x40}. Blue varies
          // fastest, then red, then green.
          if (isCorner(r) && isCorner(g) && isCorner(b)) continue;
          if (n++ == index) return {r, g, b, 0};
        }
  }
  if (index >= 196 && index <= 245) return {0xFF, 0xFF, 0xFF, 0};
  return {0, 0, 0, 0};
}

// Brightens the middle and keeps the ends: 0 and 255 stay, 0x11 becomes 74.
uint8_t gammaCorrected(uint8_t c) { return (uint8_t)std::lround(255.0 * std::pow(c / 255.0, 1.0 / 2.2)); }

// Slots are 4 bytes each and start as nil, so a partly filled array is still a valid object.
Oop newArray(uint32_t slots) {
  ObjectHeader *h = allocSmallObj(sysOop(arrayClassX), 0, slots * 4, flagsPointers, nilOop());
  return h ? oopOf(h) : 0;
}

Oop smallIntegers(std::initializer_list<int32_t> values) {
  Oop array = newArray((uint32_t)values.size());
  uint32_t i = 0;
  if (array)
    for (int32_t v : values) slotsOf(hdr(array))[i++] = smallIntegerOop(v);
  return array;
}

}  // namespace

PaletteColor standardPaletteEntry(int index, bool gamma) {
  if (!gamma) return defaultEntry(index);
  // The unused tail is black in the gamma table but white in the plain one, so it cannot come from
  // defaultEntry.
  if (index >= 196 && index <= 245) return {0, 0, 0, 0};
  PaletteColor c = defaultEntry(index);
  return {gammaCorrected(c.red), gammaCorrected(c.green), gammaCorrected(c.blue), 0};
}

// The answer is a pair. Depths of 16, 24 and 32 give 1 and six fixed integers; depths up to 8 give
// 0 and an array of 2^bits colours, each three floats from 0 to 1 (0x33 becomes 0.2).
Oop describePaletteColors(int32_t bits, const PaletteColor *colors, uint32_t count) {
  Oop answer = newArray(2);
  if (!answer) return 0;
  Oop second;
  if (bits == 16) {
    slotsOf(hdr(answer))[0] = smallIntegerOop(1);
    second = smallIntegers({10, 31, 5, 31, 0, 31});
  } else if (bits == 24 || bits == 32) {
    slotsOf(hdr(answer))[0] = smallIntegerOop(1);
    second = smallIntegers({0, 255, 8, 255, 16, 255});
  } else if (bits == 1 || bits == 2 || bits == 4 || bits == 8) {
    slotsOf(hdr(answer))[0] = smallIntegerOop(0);
    uint32_t slots = 1u << bits;
    second = newArray(slots);
    // Colours past count, and those flagged 0xFF, leave their slot nil.
    for (uint32_t i = 0; second && i < slots && i < count; i++) {
      if (colors[i].flags == 0xFF) continue;
      Oop rgb = newArray(3);
      // Running out of memory partway drops the whole description; no partial answer gets out.
      if (!rgb) return 0;
      const uint8_t components[3] = {colors[i].red, colors[i].green, colors[i].blue};
      for (uint32_t c = 0; c < 3; c++) {
        Oop f = newFloatObject(sysOop(floatClassX), (float)components[c] / 255.0f);
        if (!f) return 0;
        storeSlot(hdr(rgb), c, f, reportedPath, __LINE__);
      }
      storeSlot(hdr(second), i, rgb, reportedPath, __LINE__);
    }
  } else {
    return 0;
  }
  if (!second) return 0;
  storeSlot(hdr(answer), 1, second, reportedPath, __LINE__);
  return answer;
}

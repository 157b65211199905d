// The image primitives' portable decisions: which image objects are
// printed, the rows and colour table a printed image is made from, where it
// goes, the colours of a two-colour bitmap and how much of an image fits.
#include <gtest/gtest.h>

#include <vector>

#include "platpc/ntImageLogic.h"
#include "prim/prFloat.h"
#include "primFixture.h"

namespace {

class NtImageTest : public HeapTest {
 public:
  // An image object {bits, width, height, selector, bits per pixel}.
  Oop image(const Bytes &bits, int32_t width, int32_t height, int32_t selector, int32_t bpp) {
    return array({byteArray(bits), si(width), si(height), si(selector), si(bpp)});
  }
  Oop flt(double v) { return newFloatObject(sysOop(floatClassX), (float)v); }
  // A 16-slot graphics state with a translation and scale slots.
  Oop state(Oop tx, Oop ty, Oop sx, Oop sy) {
    std::vector<Oop> slots(16, si(0));
    slots[10] = tx, slots[11] = ty, slots[14] = sx, slots[15] = sy;
    return array(slots);
  }
  static std::vector<uint8_t> bytesIn(Oop o) { return {bytesOf(hdr(o)), bytesOf(hdr(o)) + byteSize(hdr(o))}; }
};

TEST_F(NtImageTest, PrintableImagesMustHoldTheirRows) {
  PrintableImage p;
  // 10 pixels of 8 bits: rows of 12 bytes; two rows need 24.
  ASSERT_TRUE(readPrintableImage(image(Bytes(24), 10, 2, 1, 8), &p));
  EXPECT_EQ(p.dibRowBytes, 12u);
  EXPECT_EQ(p.dibBitsPerPixel, 8);
  // 2-bit pixels are printed as 4-bit ones: 17 take 8 bytes a row, 12 in
  // the copy.
  ASSERT_TRUE(readPrintableImage(image(Bytes(16), 17, 2, 1, 2), &p));
  EXPECT_EQ(p.dibBitsPerPixel, 4);
  EXPECT_EQ(p.dibRowBytes, 12u);
  struct Case {
    const char *what;
    Oop object;
  };
  const Case refused[] = {
      {"one byte short", image(Bytes(23), 10, 2, 1, 8)},
      {"selector 0", image(Bytes(24), 10, 2, 0, 8)},
      {"selector 256", image(Bytes(24), 10, 2, 256, 8)},
      {"12 bits per pixel", image(Bytes(64), 10, 2, 1, 12)},
      {"width 0", image(Bytes(24), 0, 2, 1, 8)},
      {"height -1", image(Bytes(24), 10, -1, 1, 8)},
      {"width 65536", image(Bytes(8), 65536, 1, 1, 1)},
      {"size that overflows", image(Bytes(16), 65535, 65535, 1, 32)},
      {"bits of pointers", array({array({si(0), si(0), si(0), si(0), si(0), si(0)}), si(1), si(1), si(1), si(8)})},
      {"four slots", array({byteArray(Bytes(4)), si(1), si(1), si(1)})},
      {"height a Float", array({byteArray(Bytes(4)), si(1), flt(1.0), si(1), si(8)})},
      {"a SmallInteger", si(3)},
  };
  for (const Case &c : refused) EXPECT_FALSE(readPrintableImage(c.object, &p)) << c.what;
}

TEST_F(NtImageTest, PrintedRowsAreBottomUpInBitmapOrderAndTheImageIsUnchanged) {
  PrintableImage p;
  // 32 bits: 16r00FF0000 (blue) over 16r000000FF (red), most significant
  // byte first; the copy is blue, green, red, spare from the last row on.
  Oop blueOverRed = image({0x00, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF}, 1, 2, 1, 32);
  Bytes before = bytesIn(slotsOf(hdr(blueOverRed))[0]);
  ASSERT_TRUE(readPrintableImage(blueOverRed, &p));
  std::vector<uint8_t> out(8);
  copyRowsForPrinting(&p, out.data());
  EXPECT_EQ(out, (std::vector<uint8_t>{0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0x00, 0x00}));
  EXPECT_EQ(bytesIn(slotsOf(hdr(blueOverRed))[0]), before);

  // 16 bits: high byte first becomes low byte first; two pixels a row.
  ASSERT_TRUE(readPrintableImage(image({0x7C, 0x00, 0x03, 0xE0, 0x00, 0x1F, 0x00, 0x00}, 2, 1, 1, 16), &p));
  out.assign(4, 0);
  copyRowsForPrinting(&p, out.data());
  EXPECT_EQ(out, (std::vector<uint8_t>{0x00, 0x7C, 0xE0, 0x03}));

  // 2 bits: pixels 3 2 1 0 and a row of 1s, expanded and reversed.
  ASSERT_TRUE(readPrintableImage(image({0xE4, 0, 0, 0, 0x55, 0, 0, 0}, 4, 2, 1, 2), &p));
  out.assign(8, 0xEE);
  copyRowsForPrinting(&p, out.data());
  EXPECT_EQ(out, (std::vector<uint8_t>{0x11, 0x11, 0, 0, 0x32, 0x10, 0, 0}));
}

TEST_F(NtImageTest, ColourTablesOfPrintedImages) {
  PaletteColor system[256] = {};
  system[0] = {1, 2, 3, 0};
  system[255] = {0xFF, 0xFF, 0xFF, 0};
  uint32_t table[256];
  PrintableImage oneBit = {nullptr, 8, 1, 1, 1, 1, 4}, indexed = {nullptr, 8, 1, 1, 8, 8, 8};
  // 1233 passes 0 and 0: 0 bits white, 1 bits black.
  ASSERT_EQ(printColourTable(&oneBit, 0, 0, system, 256, table), 2u);
  EXPECT_EQ(table[0], 0xFFFFFFu);
  EXPECT_EQ(table[1], 0u);
  // 1234: the first colour for 1 bits, the second for 0 bits; colours are
  // 16r00BBGGRR, the table's words 16r00RRGGBB.
  printColourTable(&oneBit, 0x0000FF, 0xFF0000, system, 256, table);
  EXPECT_EQ(table[1], 0xFF0000u);  // red
  EXPECT_EQ(table[0], 0x0000FFu);  // blue
  // Other images take the system palette; entries it lacks stay black.
  ASSERT_EQ(printColourTable(&indexed, 0x0000FF, 0, system, 20, table), 256u);
  EXPECT_EQ(table[0], 0x010203u);
  EXPECT_EQ(table[255], 0u);
  printColourTable(&indexed, 0, 0, system, 256, table);
  EXPECT_EQ(table[255], 0xFFFFFFu);
  PrintableImage oneBitOtherSelector = {nullptr, 8, 1, 2, 1, 1, 4};
  EXPECT_EQ(printColourTable(&oneBitOtherSelector, 0, 0, system, 256, table), 256u);
}

TEST_F(NtImageTest, PrintPlacementDividesTheTranslationByAFloatScale) {
  PrintPlacement p;
  ASSERT_TRUE(readPrintPlacement(state(si(100), si(-30), flt(2.0), flt(4.0)), &p));
  EXPECT_EQ(p.translationX, 50);
  EXPECT_EQ(p.translationY, -7);  // truncated toward zero
  EXPECT_EQ(p.scaleX, 2.0);
  // Unless both scales are Floats the scale is 1.
  for (Oop other : {si(2), nilOop()}) {
    ASSERT_TRUE(readPrintPlacement(state(si(100), si(9), flt(2.0), other), &p));
    EXPECT_EQ(p.translationX, 100);
    EXPECT_EQ(p.scaleY, 1.0);
  }
  // A Float scale of 0 or one too small for a 4-byte float divides by
  // nothing: refused.
  EXPECT_FALSE(readPrintPlacement(state(si(1), si(1), flt(0.0), flt(1.0)), &p));
  EXPECT_FALSE(readPrintPlacement(state(si(1), si(1), flt(1.0), flt(1e-50)), &p));
  EXPECT_FALSE(readPrintPlacement(state(nilOop(), si(1), flt(1.0), flt(1.0)), &p));
  EXPECT_FALSE(readPrintPlacement(array({si(0), si(0)}), &p));
  // A tiny scale sends the image far off the page, within 32 bits.
  ASSERT_TRUE(readPrintPlacement(state(si(1 << 28), si(0), flt(1e-30), flt(1.0)), &p));
  EXPECT_EQ(p.translationX, INT32_MAX);
}

TEST(ImageLogic, BitmapPixelColoursOnEachDisplay) {
  PaletteColor buffer[256] = {};
  buffer[255] = {0x10, 0x20, 0x30, 0};
  uint32_t c = 0;
  ASSERT_TRUE(bitmapPixelColour(255, {1, 8}, buffer, &c));
  EXPECT_EQ(c, 0x302010u);
  EXPECT_FALSE(bitmapPixelColour(256, {1, 8}, buffer, &c));  // past the buffer
  ASSERT_TRUE(bitmapPixelColour(0x7C00, {0, 16}, buffer, &c));
  EXPECT_EQ(c, 0x0000FFu);  // 15-bit red widened
  ASSERT_TRUE(bitmapPixelColour(0xAB123456u, {0, 32}, buffer, &c));
  EXPECT_EQ(c, 0x123456u);
}

TEST(ImageLogic, ExtentsAreCutAtTheLimit) {
  EXPECT_EQ(extentBefore(95, 10, 100), 5);    // cut at the client's edge
  EXPECT_EQ(extentBefore(0, 10, 100), 10);
  EXPECT_EQ(extentBefore(100, 10, 100), 0);   // starts past it
  EXPECT_EQ(extentBefore(120, 10, 100), 0);
  EXPECT_EQ(scaledExtent(283, 2.0), 141);
  EXPECT_EQ(scaledExtent(283, 0.0), 0);
  EXPECT_EQ(scaledExtent(283, 1e-20), 0);  // does not fit 32 bits
  EXPECT_EQ(scaledExtent(1, 4.0), 0);
}

}  // namespace

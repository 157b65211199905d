// The Windows GUI's display decisions: DPI conversions, colour-depth classes,
// the standard palette tables and the palette description of primitive 996.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "platpc/ntDisplayLogic.h"
#include "servicesFixture.h"

namespace {

// Checks the display arithmetic and tables first, which need no object memory, then the palette
// descriptions, which are built as heap objects and so use a fixture. The DPI is shared state:
// setDisplayDpi changes what later scaling calls answer, so each group of expectations here sets
// it first.
TEST(NtDisplay, DpiConversionsRoundAsMulDivAndAreIdentitiesAt96) {
  setDisplayDpi(96);
  EXPECT_EQ(displayScale, 1.0f);
  for (int32_t n : {-7, 0, 1, 99, 32767}) {
    EXPECT_EQ(scaleByDPI(nullptr, n), n);
    EXPECT_EQ(unscaleByDPI(nullptr, n), n);
  }
  // 144 / 96 gives the factor 1.5, so 100 scales to 150 and back.
  setDisplayDpi(144);
  EXPECT_EQ(displayScale, 1.5f);
  EXPECT_EQ(scaleByDPI(nullptr, 100), 150);
  EXPECT_EQ(unscaleByDPI(nullptr, 150), 100);
  EXPECT_EQ(unscaleByDPI(nullptr, 1), 1);    // 0.67 rounds up
  EXPECT_EQ(unscaleByDPI(nullptr, -1), -1);  // away from zero
  EXPECT_EQ(scaleByDPI(nullptr, 3), 5);      // 4.5 rounds away from zero
  EXPECT_EQ(scaleByDPI(nullptr, -3), -5);
  // The answer -1 stands for a zero divisor as well as for a quotient beyond 32 bits, so it can't
  // be told from a genuine -1.
  EXPECT_EQ(mulDivRound(1, 2, 0), -1);
  EXPECT_EQ(mulDivRound(0x7FFFFFFF, 2, 1), -1);  // does not fit
  setDisplayDpi(0);                              // nonsense: back to 96
  EXPECT_EQ(displayDpi, 96);
}

TEST(NtDisplay, ColourDepthClasses) {
  struct Row {
    int32_t bits;
    bool ok;
    int32_t depth, palette;
  } rows[] = {{1, false, 0, 0}, {2, true, 4, 1},  {4, true, 4, 1},   {8, true, 8, 1},  {15, false, 0, 0},
              {16, true, 16, 0}, {24, true, 24, 0}, {32, true, 32, 0}, {0, false, 0, 0}, {64, false, 0, 0}};
  for (const Row &row : rows) {
    // Neither output can validly be -1, so a call that succeeds without setting them fails the
    // comparisons. For refused depths the outputs are not checked.
    int32_t depth = -1, palette = -1;
    EXPECT_EQ(classifyColorDepth(row.bits, &depth, &palette), row.ok) << row.bits;
    if (!row.ok) continue;
    EXPECT_EQ(depth, row.depth) << row.bits;
    EXPECT_EQ(palette, row.palette) << row.bits;
  }
}

TEST(NtDisplay, StandardPaletteGreysCubeAndFill) {
  // Entries 10 to 23 are 14 greys; in steps of 0x11 they run from 0x11 to 14 * 0x11 = 0xEE.
  PaletteColor grey = standardPaletteEntry(10, false), lastGrey = standardPaletteEntry(23, false);
  EXPECT_EQ(grey.red, 0x11);
  EXPECT_EQ(grey.blue, 0x11);
  EXPECT_EQ(lastGrey.green, 0xEE);
  // The cube: green slowest, then red, then blue; no entry whose every
  // component is 0 or FF; 172 distinct colours in 24..195.
  PaletteColor first = standardPaletteEntry(24, false), last = standardPaletteEntry(195, false);
  EXPECT_EQ((int)first.red, 0);
  EXPECT_EQ((int)first.green, 0);
  EXPECT_EQ(first.blue, 0x40);
  // The cube ends at blue BF because FF,FF,FF would be a corner, and corners are skipped.
  EXPECT_EQ(last.red, 0xFF);
  EXPECT_EQ(last.green, 0xFF);
  EXPECT_EQ(last.blue, 0xBF);
  PaletteColor secondRow = standardPaletteEntry(24 + 3, false);  // after 0,0,{40,80,BF}: 0,0,FF is a corner
  EXPECT_EQ(secondRow.red, 0x33);
  EXPECT_EQ((int)secondRow.blue, 0);
  std::set<uint32_t> seen;
  for (int i = 24; i <= 195; i++) {
    PaletteColor c = standardPaletteEntry(i, false);
    auto corner = [](uint8_t v) { return v == 0 || v == 0xFF; };
    EXPECT_FALSE(corner(c.red) && corner(c.green) && corner(c.blue)) << i;
    // Packs the components into one number per colour. Indices 24 to 195 are 172 entries, so a set
    // of that size proves that no colour repeats.
    seen.insert((uint32_t)c.red << 16 | (uint32_t)c.green << 8 | c.blue);
  }
  EXPECT_EQ(seen.size(), 172u);
  EXPECT_EQ(standardPaletteEntry(196, false).red, 0xFF);
  EXPECT_EQ(standardPaletteEntry(245, false).blue, 0xFF);
  // The gamma table: the same colours corrected, and black at the end.
  PaletteColor g = standardPaletteEntry(10, true);
  // Gamma 2.2 applied to a component scaled to 0..1: 0x11 becomes 74, and 0x40 below becomes 136.
  EXPECT_EQ(g.red, (uint8_t)std::lround(255.0 * std::pow(0x11 / 255.0, 1 / 2.2)));
  EXPECT_EQ(standardPaletteEntry(24, true).blue, (uint8_t)std::lround(255.0 * std::pow(0x40 / 255.0, 1 / 2.2)));
  EXPECT_EQ(standardPaletteEntry(196, true).red, 0);
}

// Adds to the services fixture a helper that unpacks an array of small integers, so that whole
// descriptions can be compared with a plain vector.
class NtPalette : public ServicesTest {
 protected:
  static std::vector<int32_t> ints(Oop array) {
    std::vector<int32_t> out;
    for (uint32_t i = 0; i < slotCount(hdr(array)); i++) out.push_back(smallIntegerValue(slotsOf(hdr(array))[i]));
    return out;
  }
};

TEST_F(NtPalette, TrueColourDisplaysAnswerTheirChannels) {
  Oop d32 = describePaletteColors(32, nullptr, 0), d24 = describePaletteColors(24, nullptr, 0);
  Oop d16 = describePaletteColors(16, nullptr, 0);
  for (Oop d : {d32, d24, d16}) {
    // An answer of 0 means there is no description, as for depth 15 below, so it must be ruled out
    // before the slots are read.
    ASSERT_NE(d, 0u);
    EXPECT_EQ(slotsOf(hdr(d))[0], smallIntegerOop(1));
  }
  // The six numbers form three pairs, a bit position and the channel's largest value. At 16 bits
  // they are 10, 5 and 0 with 31, which is five bits per channel.
  EXPECT_EQ(ints(slotsOf(hdr(d32))[1]), (std::vector<int32_t>{0, 255, 8, 255, 16, 255}));
  EXPECT_EQ(ints(slotsOf(hdr(d24))[1]), (std::vector<int32_t>{0, 255, 8, 255, 16, 255}));
  EXPECT_EQ(ints(slotsOf(hdr(d16))[1]), (std::vector<int32_t>{10, 31, 5, 31, 0, 31}));
  EXPECT_EQ(describePaletteColors(15, nullptr, 0), 0u);
}

TEST_F(NtPalette, PaletteDisplaysAnswerOneColourPerEntryAndNilForReservedOnes) {
  PaletteColor colours[256] = {};
  colours[0] = {0, 0, 0, 0};
  colours[1] = {255, 51, 0, 0};
  colours[2] = {1, 2, 3, 0xFF};  // flagged: nil
  Oop d = describePaletteColors(8, colours, 256);
  ASSERT_NE(d, 0u);
  // The first slot tells the two forms apart: 1 for channels, 0 for a list of palette entries in
  // the second slot.
  EXPECT_EQ(slotsOf(hdr(d))[0], smallIntegerOop(0));
  Oop entries = slotsOf(hdr(d))[1];
  ASSERT_EQ(slotCount(hdr(entries)), 256u);
  Oop rgb = slotsOf(hdr(entries))[1];
  ASSERT_EQ(slotCount(hdr(rgb)), 3u);
  float red, green;
  // Each component is a boxed float whose four bytes are copied out of the object's body.
  // Components are scaled by 255, so 51 becomes 0.2.
  memcpy(&red, bytesOf(hdr(slotsOf(hdr(rgb))[0])), 4);
  memcpy(&green, bytesOf(hdr(slotsOf(hdr(rgb))[1])), 4);
  EXPECT_EQ(red, 1.0f);
  EXPECT_EQ(green, 51 / 255.0f);
  EXPECT_EQ(classOf(slotsOf(hdr(rgb))[0]), sysOop(floatClassX));
  EXPECT_TRUE(isImmutableObj(hdr(slotsOf(hdr(rgb))[0])));
  EXPECT_EQ(slotsOf(hdr(entries))[2], nilOop());
  // A 4-bit display has 16 entries; entries the display did not give stay nil.
  Oop d4 = describePaletteColors(4, colours, 2);
  // Only two colours are passed here, so entry 1 is filled while entry 5 lies past the count; the
  // array still has 2^4 = 16 slots.
  Oop e4 = slotsOf(hdr(d4))[1];
  EXPECT_EQ(slotCount(hdr(e4)), 16u);
  EXPECT_NE(slotsOf(hdr(e4))[1], nilOop());
  EXPECT_EQ(slotsOf(hdr(e4))[5], nilOop());
}

}  // namespace

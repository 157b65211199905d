// Bit-block transfer (933, 934) against a pixel-by-pixel model: every rule,
// unaligned rectangles, copies within one bitmap, tiles, and the checks.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "prim/bitblt.h"
#include "primFixture.h"

namespace {

// A bitmap as the model sees it: raster words per row, MSB of byte first.
struct Model {
  // Raster counts 32-bit words, so a row takes 4 * raster bytes and shows 32 * raster pixels.
  int raster, rows;
  Bytes bytes;
  Model(int raster, int rows) : raster(raster), rows(rows), bytes(4 * raster * rows) {}
  // Pixel x = 10 is in byte 1 of its row at shift 7 - 2 = 5, the third bit from the left.
  int get(int x, int y) const { return (bytes[y * 4 * raster + x / 8] >> (7 - x % 8)) & 1; }
  // Clears the pixel's bit before or-ing in v. The value must be 0 or 1, since a larger one would
  // spill into neighbouring pixels.
  void set(int x, int y, int v) {
    uint8_t &b = bytes[y * 4 * raster + x / 8];
    b = (uint8_t)((b & ~(0x80 >> (x % 8))) | (v << (7 - x % 8)));
  }
};

// The four bits of a rule are a truth table, read from the top with index 2 * s + d. Rule 3 (0011)
// gives 1 exactly when s is 1, a plain copy; rule 6 (0110) is exclusive or.
int ruleOf(int rule, int s, int d) { return (rule >> (3 - 2 * s - d)) & 1; }

Model randomModel(std::mt19937 &rng, int raster, int rows) {
  Model m(raster, rows);
  for (auto &b : m.bytes) b = (uint8_t)rng();
  return m;
}

struct BitBlt : HeapTest {
  void SetUp() override {
    HeapTest::SetUp();
    initBitBltPrimitives();
  }
  // Copies the model's bytes into a new heap object, so the model still holds the state before the
  // transfer after the primitive has changed the object.
  Oop bitmap(const Model &m, uint32_t flags = flagsBytes) {
    ObjectHeader *h = allocZeroedBytes(sysOop(byteArrayClassX), (uint32_t)m.bytes.size(), flags);
    memcpy(bytesOf(h), m.bytes.data(), m.bytes.size());
    return oopOf(h);
  }
  // Args: dRaster dWidth dx dy source sRaster sWidth sx sy w h rule.
  PrimOutcome blt(int prim, Oop dst, std::vector<Oop> a) {
    // The list is spelled out element by element, so the vector must hold at least twelve values.
    return callPrimitive(prim, dst, {a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11]});
  }
  PrimOutcome copy(Oop dst, const Model &d, int dx, int dy, Oop src, const Model &s, int sx, int sy, int w, int h,
                   int rule) {
    // Both widths are the full 32 * raster pixels. No argument carries a row count, though the
    // checks below expect a y past the last row to fail.
    return blt(933, dst,
               {si(d.raster), si(32 * d.raster), si(dx), si(dy), src, si(s.raster), si(32 * s.raster), si(sx), si(sy),
                si(w), si(h), si(rule)});
  }
};

TEST_F(BitBlt, EveryRuleAtRandomAlignmentsMatchesTheModel) {
  std::mt19937 rng(1234);
  for (int trial = 0; trial < 400; trial++) {
    // Over 400 trials each of the 16 rules comes up 25 times.
    int rule = trial % 16;
    Model d = randomModel(rng, 1 + rng() % 4, 1 + rng() % 6), s = randomModel(rng, 1 + rng() % 4, 1 + rng() % 6);
    // The rectangle is no larger than the smaller bitmap in either direction, and the origins are
    // then drawn from the room that is left. With raster 2 and w = 50, dx is 0 to 14. The moduli
    // are therefore at least 1 and the bounds checks have nothing to refuse.
    int w = 1 + rng() % std::min(32 * d.raster, 32 * s.raster), h = 1 + rng() % std::min(d.rows, s.rows);
    int dx = rng() % (32 * d.raster - w + 1), dy = rng() % (d.rows - h + 1);
    int sx = rng() % (32 * s.raster - w + 1), sy = rng() % (s.rows - h + 1);
    // 7 and 16 have no common factor, so the nil source meets all the rules over the run.
    bool nilSource = trial % 7 == 0;
    Oop dst = bitmap(d), src = nilSource ? nilOop() : bitmap(s);
    ASSERT_TRUE(answered(copy(dst, d, dx, dy, src, s, sx, sy, w, h, rule), dst));
    Model want = d;
    // A nil source counts as all ones. The expected bitmap starts as a copy of d, so a pixel
    // changed outside the rectangle also shows up as a difference.
    for (int j = 0; j < h; j++)
      for (int i = 0; i < w; i++)
        want.set(dx + i, dy + j, ruleOf(rule, nilSource ? 1 : s.get(sx + i, sy + j), d.get(dx + i, dy + j)));
    ASSERT_EQ(contents(dst), want.bytes) << "trial " << trial << " rule " << rule << " w " << w << " dx " << dx
                                         << " sx " << sx;
  }
}

TEST_F(BitBlt, CopiesWithinOneBitmapReadTheSourceBeforeOverwritingIt) {
  std::mt19937 rng(99);
  struct Case { int dx, dy, sx, sy, w, h; };
  // On 96 by 6 pixels these move down, up, right and left by one, then across word borders, by
  // exactly one word, and finally onto the very same rectangle.
  std::vector<Case> cases = {{0, 1, 0, 0, 96, 5}, {0, 0, 0, 1, 96, 5}, {1, 0, 0, 0, 95, 6}, {0, 0, 1, 0, 95, 6},
                             {33, 2, 3, 0, 60, 4}, {3, 0, 40, 2, 50, 4}, {32, 0, 0, 0, 64, 6}, {5, 3, 5, 3, 10, 2}};
  for (int k = 0; k < 40; k++) {
    int w = 1 + rng() % 60, h = 1 + rng() % 6;
    // 97 - w and 7 - h are the numbers of origins that fit, so the largest draw just touches the
    // right or lower edge.
    cases.push_back({(int)(rng() % (97 - w)), (int)(rng() % (7 - h)), (int)(rng() % (97 - w)), (int)(rng() % (7 - h)), w, h});
  }
  // Rule 3 copies, 6 is exclusive or and 12 (1100) stores the inverted source. Each run gets a
  // fresh bitmap, because the previous one has been overwritten.
  for (const Case &c : cases)
    for (int rule : {3, 6, 12}) {
      Model m = randomModel(rng, 3, 6);
      Oop bm = bitmap(m);
      ASSERT_TRUE(answered(copy(bm, m, c.dx, c.dy, bm, m, c.sx, c.sy, c.w, c.h, rule), bm));
      Model want = m;
      // Source and destination pixels are both read from m, the state before the copy, and not
      // from the bitmap being built. Reading from want would reproduce the very overlap error this
      // test is after.
      for (int j = 0; j < c.h; j++)
        for (int i = 0; i < c.w; i++)
          want.set(c.dx + i, c.dy + j, ruleOf(rule, m.get(c.sx + i, c.sy + j), m.get(c.dx + i, c.dy + j)));
      ASSERT_EQ(contents(bm), want.bytes) << c.dx << "," << c.dy << " from " << c.sx << "," << c.sy << " rule " << rule;
    }
}

TEST_F(BitBlt, OneBodyUnderTwoRastersReadsTheSourceAsItWas) {
  // A 12-word body read as rows of 1, 2, 3, 4 or 6 words on either side.
  std::mt19937 rng(31);
  // Each raster divides 12, so 12 / raster rows cover the body exactly.
  const int rasters[] = {1, 2, 3, 4, 6};
  for (int trial = 0; trial < 300; trial++) {
    int dr = rasters[rng() % 5], sr = rasters[rng() % 5], rule = trial % 2 ? 3 : 6;
    Model d = randomModel(rng, dr, 12 / dr), s(sr, 12 / sr);
    // The source model is the same bytes cut into rows of another length. Word 4 is row 4 under
    // raster 1 but the second word of row 1 under raster 3, so the distance between source and
    // destination changes from row to row.
    s.bytes = d.bytes;
    int w = 1 + rng() % std::min(32 * dr, 32 * sr), h = 1 + rng() % std::min(d.rows, s.rows);
    int dx = rng() % (32 * dr - w + 1), dy = rng() % (d.rows - h + 1);
    int sx = rng() % (32 * sr - w + 1), sy = rng() % (s.rows - h + 1);
    Oop bm = bitmap(d);
    ASSERT_TRUE(answered(copy(bm, d, dx, dy, bm, s, sx, sy, w, h, rule), bm));
    Model want = d;
    for (int j = 0; j < h; j++)
      for (int i = 0; i < w; i++)
        want.set(dx + i, dy + j, ruleOf(rule, s.get(sx + i, sy + j), d.get(dx + i, dy + j)));
    ASSERT_EQ(contents(bm), want.bytes) << "rasters " << dr << "/" << sr << " " << dx << "," << dy << " from " << sx
                                        << "," << sy << " " << w << "x" << h;
  }
  // A 32-word bitmap tiled with itself shows its rows as they were.
  Model p = randomModel(rng, 1, 32);
  Oop bm = bitmap(p);
  // Source row 0 goes to row 1 and row 30 to row 31. Copying downwards in place would read rows
  // already written and repeat row 0 all the way down.
  ASSERT_TRUE(answered(
      blt(934, bm, {si(1), si(32), si(0), si(1), bm, si(1), si(32), si(0), si(0), si(32), si(31), si(3)}), bm));
  Model want = p;
  for (int j = 0; j < 31; j++)
    for (int i = 0; i < 32; i++) want.set(i, 1 + j, p.get(i, j));
  EXPECT_EQ(contents(bm), want.bytes);
}

TEST_F(BitBlt, OnePixelLandsOnItsBit) {
  Model s(1, 1), d(1, 1);
  s.bytes[0] = 0x80;
  Oop dst = bitmap(d);
  ASSERT_TRUE(answered(copy(dst, d, 5, 0, bitmap(s), s, 0, 0, 1, 1, 3), dst));
  // Pixel 5 is 0x80 >> 5 = 0x04. The literal pins down the bit order without relying on the
  // model's own arithmetic.
  EXPECT_EQ(contents(dst), (Bytes{0x04, 0, 0, 0}));
}

TEST_F(BitBlt, PatternTilesFromItsOrigin) {
  std::mt19937 rng(7);
  Model p = randomModel(rng, 1, 32);
  Oop pattern = bitmap(p);
  // Origins may lie outside the 32 by 32 pattern on either side: 40 wraps to 8, -37 to 27 and
  // -1000001 to 31.
  for (auto [sx, sy] : std::vector<std::pair<int, int>>{{40, 0}, {0, -1}, {-37, 70}, {5, 31}, {-1000001, 12345}}) {
    // Rule 7 is or, and rule 10 (1010) inverts the destination whatever the pattern holds.
    for (int rule : {3, 6, 7, 10}) {
      Model d = randomModel(rng, 3, 40);
      Oop dst = bitmap(d);
      // 70 by 37 pixels is larger than the pattern both ways, so it must repeat. Columns 0 to 12
      // and 83 to 95 and rows 0, 1 and 39 stay outside and must not change.
      int dx = 13, dy = 2, w = 70, h = 37;
      ASSERT_TRUE(answered(blt(934, dst, {si(3), si(96), si(dx), si(dy), pattern, si(1), si(32), si(sx), si(sy), si(w),
                                          si(h), si(rule)}),
                           dst));
      Model want = d;
      // The remainder in C++ takes the sign of the dividend, so 32 is added and the remainder
      // taken again: -37 gives -5, then 27.
      for (int j = 0; j < h; j++)
        for (int i = 0; i < w; i++)
          want.set(dx + i, dy + j,
                   ruleOf(rule, p.get(((sx + i) % 32 + 32) % 32, ((sy + j) % 32 + 32) % 32), d.get(dx + i, dy + j)));
      ASSERT_EQ(contents(dst), want.bytes) << sx << "," << sy << " rule " << rule;
    }
  }
}

TEST_F(BitBlt, ChecksFailWithTheirEntryAndChangeNothing) {
  Model m(2, 4);
  for (auto &b : m.bytes) b = 0x5a;
  Oop dst = bitmap(m), src = bitmap(m), generic = PrimitiveErrorCodes(pfGeneric);
  Oop immutable = bitmap(m, flagsBytes | fImmutable);
  Oop pattern = bitmap(Model(1, 32)), nil = nilOop();
  // Args: dRaster dWidth dx dy source sRaster sWidth sx sy w h rule.
  auto good = [&] { return std::vector<Oop>{si(2), si(64), si(0), si(0), src, si(2), si(64), si(0), si(0), si(8), si(2), si(3)}; };
  // index is the position in the argument list whose value is replaced; -1 leaves the arguments as
  // they are, for cases that vary the receiver.
  struct Case { const char *what; int prim; Oop receiver; int index; Oop value; Oop failure; };
  // The good rectangle is 8 by 2 on 64 by 4 pixels, so x = 57 and y = 3 are the first origins that
  // do not fit. An immutable receiver with bad bounds reports the generic failure, which fixes the
  // order of the two checks.
  std::vector<Case> cases = {
      {"pointer receiver", 933, sysOop(arrayClassX), -1, 0, generic},
      {"pointer source", 933, dst, 4, sysOop(arrayClassX), generic},
      {"float argument", 933, dst, 2, nil, generic},
      {"raster 0", 933, dst, 0, si(0), generic},
      {"width past the raster", 933, dst, 1, si(65), generic},
      {"x past the width", 933, dst, 2, si(57), generic},
      {"y past the rows", 933, dst, 3, si(3), generic},
      {"negative x", 933, dst, 2, si(-1), generic},
      {"source width past its raster", 933, dst, 6, si(65), generic},
      {"source y past its rows", 933, dst, 8, si(3), generic},
      {"negative source x", 933, dst, 7, si(-1), generic},
      {"rule 16", 933, dst, 11, si(16), generic},
      {"immutable receiver", 933, immutable, -1, 0, PrimitiveErrorCodes(pfImmutable)},
      {"immutable receiver, bad bounds", 933, immutable, 3, si(3), generic},
      {"pattern raster 2", 934, dst, 5, si(2), generic},
      {"pattern width 31", 934, dst, 6, si(31), generic},
      {"short pattern", 934, dst, 4, src, generic},
      {"nil pattern", 934, dst, 4, nil, generic},
  };
  for (const Case &c : cases) {
    std::vector<Oop> a = good();
    // A valid pattern goes in first, so that the replacement on the next line is the one thing
    // wrong with the call.
    if (c.prim == 934) a[4] = pattern, a[5] = si(1), a[6] = si(32);
    if (c.index >= 0) a[c.index] = c.value;
    PrimOutcome out = blt(c.prim, c.receiver, a);
    EXPECT_TRUE(failedWith(out, c.failure)) << c.what;
    EXPECT_EQ(out.failNumArgs, 12u) << c.what;
    EXPECT_EQ(contents(dst), m.bytes) << c.what;
  }
  // An empty rectangle answers before the bounds are looked at.
  std::vector<Oop> a = good();
  // The width is 0, while dx, the source x and the destination width would each fail for a
  // rectangle with pixels in it.
  a[9] = si(0), a[2] = si(1000), a[7] = si(-5), a[1] = si(1000);
  EXPECT_TRUE(answered(blt(933, dst, a), dst));
  EXPECT_EQ(contents(dst), m.bytes);
}

TEST_F(BitBlt, NoSourceRulesClearLeaveInvertOrSet) {
  for (int rule = 0; rule < 16; rule++) {
    Model m(1, 1);
    // The rectangle covers pixels 4 to 19: the low half of byte 0, all of byte 1 and the high half
    // of byte 2.
    m.bytes = {0xf0, 0x0f, 0xff, 0x00};
    Oop dst = bitmap(m);
    ASSERT_TRUE(answered(copy(dst, m, 4, 0, nilOop(), m, 0, 0, 16, 1, rule), dst));
    const Bytes byLowBits[4] = {{0xf0, 0x00, 0x0f, 0x00}, {0xf0, 0x0f, 0xff, 0x00}, {0xff, 0xf0, 0x0f, 0x00},
                                {0xff, 0xff, 0xff, 0x00}};
    // With the source taken as ones, bit 1 of the rule is the result for a 0 pixel and bit 0 for a
    // 1 pixel. The upper two bits have no effect, so rules 2, 6, 10 and 14 all invert.
    const Bytes &want = byLowBits[rule & 3];
    EXPECT_EQ(contents(dst), want) << "rule " << rule;
  }
}

}  // namespace

// The Windows drawing layer's portable decisions: graphics-state reading
// with its failure details, colour rules, pattern phase, arc and line
// geometry, the system colour table, pixel read layouts and checks, pixmap
// sizes, monitors and point lists.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "platpc/ntGdiLogic.h"
#include "prim/prFloat.h"
#include "primFixture.h"

namespace {

// Gives each test a fresh heap and a drawable class, plus builders for the objects that the
// drawing code takes apart.
class NtGdiTest : public HeapTest {
 public:
  void SetUp() override {
    HeapTest::SetUp();
    // The class is derived from one in bootClasses, so the base SetUp has to run first. Its three
    // named slots are handle, width and height, in the order that drawable() fills them.
    drawableClass = bootMakeClass("Drawable", bootClasses.object, cfPointers | 3);
  }
  Oop drawableClass = 0;

  Oop point(int32_t x, int32_t y) { return objectOfClass(sysOop(pointClassX), {si(x), si(y)}); }
  // Builds the byte object behind a drawable. The copy is limited to the smaller of the two sizes,
  // so a test can ask for 27 bytes and get a handle that is cut short.
  Oop handleBytes(uint32_t native, uint32_t kind, uint32_t size = drawableHandleBytes) {
    Bytes b(size);
    DrawableHandle h = {7, native, 0, 1, kind, 1.0f, 1.0f};
    memcpy(b.data(), &h, std::min<size_t>(size, sizeof h));
    return byteArray(b);
  }
  Oop drawable(uint32_t native, uint32_t kind, int32_t w = 8, int32_t h = 8) {
    return objectOfClass(drawableClass, {handleBytes(native, kind), si(w), si(h)});
  }
  // Narrows to a 4-byte float first; a value outside that range has to be built with
  // newDoubleObject instead.
  Oop flt(double v) { return newFloatObject(sysOop(floatClassX), (float)v); }
  // A good state: a window, no clip, line 1, paint 5, no translation,
  // phase 0, scale 1.
  Oop state() {
    // The slots the tests change are 0 drawable, 1 to 4 clip x, y, width and height, 5 line word,
    // 8 font, 9 paint, 10 and 11 translation, 12 and 13 phase, 14 and 15 scale.
    return array({drawable(0x1234, ndkWindow), nilOop(), si(0), si(0), si(0), si(1), si(1), si(1), nilOop(), si(5),
                  si(0), si(0), si(0), si(0), si(1), si(1)});
  }
  // Slots count from 0 here, while the failure details of decodeGdiState count from 1: spoiling
  // slot 5 is reported as 6.
  static void put(Oop o, int slot, Oop v) { slotsOf(hdr(o))[slot] = v; }
};

TEST_F(NtGdiTest, ReadsAGoodStateWithScaledTranslationAndClip) {
  Oop s = state();
  // Only the x scale changes, so a mix-up of the axes shows: the translation (100, 100) is divided
  // to (50, 100).
  put(s, 14, flt(2.0));
  put(s, 10, si(100)), put(s, 11, si(100));
  // The clip is divided by the scale too, but not moved by the translation: left is 10 / 2 = 5 and
  // the width 31 / 2 = 15. The height of -4 counts as 0, which leaves top and bottom both at 20.
  put(s, 1, si(10)), put(s, 2, si(20)), put(s, 3, si(31)), put(s, 4, si(-4));
  GdiStateValues v;
  // The answer -1 means success, because 0 and above are failure details.
  ASSERT_EQ(decodeGdiState(s, gdiBrush | gdiPen, &v), -1);
  EXPECT_EQ(v.target, gtWindow);
  EXPECT_EQ(v.handle->native, 0x1234u);
  EXPECT_EQ(v.translationX, 50);
  EXPECT_EQ(v.translationY, 100);
  EXPECT_TRUE(v.hasClip);
  // x and width by the x scale (truncated), a negative height counts as 0.
  EXPECT_EQ(v.clipLeft, 5); EXPECT_EQ(v.clipRight, 5 + 15);
  EXPECT_EQ(v.clipTop, 20); EXPECT_EQ(v.clipBottom, 20);
  EXPECT_EQ(v.paint, 5);
  EXPECT_FALSE(v.paintIsPattern);
  // Slot 1 nil: no clip, whatever slot 3 holds (X11 looks at slot 3).
  put(s, 1, nilOop());
  ASSERT_EQ(decodeGdiState(s, 0, &v), -1);
  EXPECT_FALSE(v.hasClip);
  // A Double and a negative translation truncate toward zero.
  put(s, 15, newDoubleObject(sysOop(doubleClassX), 3.0));
  put(s, 11, si(-10));
  ASSERT_EQ(decodeGdiState(s, 0, &v), -1);
  // -10 / 3 is -3.33, where rounding down would have given -4.
  EXPECT_EQ(v.translationY, -3);
}

TEST_F(NtGdiTest, ReadsPatternAndFontAndTheTargetKinds) {
  Oop s = state();
  put(s, 9, drawable(0x99, ndkPixmap, 8, 4));
  put(s, 12, si(-3));
  // The font handle is stored as four bytes with the lowest first, so these read as 0x11223344.
  put(s, 8, byteArray({0x44, 0x33, 0x22, 0x11}));
  GdiStateValues v;
  ASSERT_EQ(decodeGdiState(s, gdiBrush | gdiFont, &v), -1);
  EXPECT_TRUE(v.paintIsPattern);
  EXPECT_EQ(v.patternBitmap, 0x99u);
  EXPECT_EQ(v.patternWidth, 8); EXPECT_EQ(v.patternHeight, 4);
  // The phase is passed on as it stands, negative or not; bringing it into the range of the
  // pattern is the work of reducePatternPhase.
  EXPECT_EQ(v.phaseX, -3);
  EXPECT_EQ(v.font, 0x11223344u);
  // Without the flags neither is read.
  put(s, 9, nilOop()), put(s, 8, si(3));
  EXPECT_EQ(decodeGdiState(s, gdiPen, &v), -1);
  // v still held the pattern and font of the previous read, so these checks also show that a
  // decode resets what it does not read.
  EXPECT_FALSE(v.hasPaint);
  EXPECT_EQ(v.font, 0u);
  // Pairs each drawable kind with its target. A bitmap is the one-bit target, which has colour
  // rules of its own in gdiPaintColour.
  for (auto [kind, target] : {std::pair<uint32_t, GdiTarget>{ndkWindow, gtWindow}, {ndkPixmap, gtPixmap}, {ndkBitmap, gtOneBit},
                              {ndkPrinter, gtPrinter}}) {
    put(s, 0, drawable(1, kind));
    ASSERT_EQ(decodeGdiState(s, 0, &v), -1);
    EXPECT_EQ(v.target, target);
  }
}

TEST_F(NtGdiTest, EachBadSlotFailsWithItsDetailInReadingOrder) {
  // One way to damage a good state and the detail expected for it. spoil is given the fixture so
  // that it can build replacement objects, and flags switches on the optional checks.
  struct Case {
    const char *what;
    std::function<void(NtGdiTest *, Oop)> spoil;
    int flags;
    int detail;
  };
  // The clip cases first put an integer in slot 1, since nil there skips the clip altogether. The
  // clip y case also needs a good width and height, because those two are read before y. In
  // 0x10002 the width is the low part, 2, and the bit above it is a style.
  const Case cases[] = {
      {"line word not an integer", [](NtGdiTest *, Oop s) { put(s, 5, nilOop()); }, 0, 6},
      {"width 2 where only thin lines are drawn", [](NtGdiTest *, Oop s) { put(s, 5, si(2)); }, gdiThinOnly, 6},
      {"dashed width 2 where only thin lines are drawn", [](NtGdiTest *, Oop s) { put(s, 5, si(0x10002)); },
       gdiThinOnly, 6},
      {"phase x", [](NtGdiTest *, Oop s) { put(s, 12, nilOop()); }, 0, 13},
      {"phase y", [](NtGdiTest *, Oop s) { put(s, 13, nilOop()); }, 0, 14},
      {"scale x 0", [](NtGdiTest *, Oop s) { put(s, 14, si(0)); }, 0, 15},
      {"scale y 0.0", [](NtGdiTest *t, Oop s) { put(s, 15, t->flt(0.0)); }, 0, 16},
      {"scale y beyond a 4-byte float", [](NtGdiTest *, Oop s) { put(s, 15, newDoubleObject(sysOop(doubleClassX), 1e300)); },
       0, 16},
      {"scale x not a number", [](NtGdiTest *, Oop s) { put(s, 14, nilOop()); }, 0, 15},
      {"slot 0 nil", [](NtGdiTest *, Oop s) { put(s, 0, nilOop()); }, 0, 1},
      {"handle of 27 bytes",
       [](NtGdiTest *t, Oop s) { put(s, 0, objectOfClass(t->drawableClass, {t->handleBytes(1, ndkWindow, 27), si(1), si(1)})); },
       0, 1},
      {"unknown drawable kind", [](NtGdiTest *t, Oop s) { put(s, 0, t->drawable(1, 0x1234)); }, 0, 1},
      {"slot 0 an Array (no named slots)",
       [](NtGdiTest *t, Oop s) { put(s, 0, array({t->handleBytes(1, ndkWindow), si(1), si(1)})); }, 0, 1},
      {"translation x", [](NtGdiTest *t, Oop s) { put(s, 10, t->flt(1.0)); }, 0, 11},
      {"translation y", [](NtGdiTest *, Oop s) { put(s, 11, nilOop()); }, 0, 12},
      {"clip width", [](NtGdiTest *, Oop s) { put(s, 1, si(0)), put(s, 3, nilOop()); }, 0, 4},
      {"clip height", [](NtGdiTest *, Oop s) { put(s, 1, si(0)), put(s, 3, si(1)), put(s, 4, nilOop()); }, 0, 5},
      {"clip y", [](NtGdiTest *, Oop s) { put(s, 1, si(0)), put(s, 3, si(1)), put(s, 4, si(1)), put(s, 2, nilOop()); },
       0, 3},
      {"paint a Float", [](NtGdiTest *t, Oop s) { put(s, 9, t->flt(1.0)); }, gdiBrush, 10},
      {"pattern 0 wide", [](NtGdiTest *t, Oop s) { put(s, 9, t->drawable(1, ndkPixmap, 0, 8)); }, gdiBrush, 10},
      {"pattern 0 high", [](NtGdiTest *t, Oop s) { put(s, 9, t->drawable(1, ndkPixmap, 8, 0)); }, gdiBrush, 10},
      {"font a SmallInteger", [](NtGdiTest *, Oop s) { put(s, 8, si(1)); }, gdiFont, 9},
      {"font of 3 bytes", [](NtGdiTest *, Oop s) { put(s, 8, byteArray({1, 2, 3})); }, gdiFont, 9},
      // Reading order: the line word is read before the drawable.
      {"line and drawable both bad", [](NtGdiTest *, Oop s) { put(s, 0, nilOop()), put(s, 5, nilOop()); }, 0, 6},
  };
  for (const Case &c : cases) {
    // A new state for each case, so that damage from one cannot hide or cause a failure in the
    // next.
    Oop s = state();
    c.spoil(this, s);
    GdiStateValues v;
    EXPECT_EQ(decodeGdiState(s, c.flags, &v), c.detail) << c.what;
  }
  GdiStateValues v;
  // Detail 0 means the state itself is unusable, either no array or fewer than 16 slots, as
  // opposed to 1 for a bad first slot.
  EXPECT_EQ(decodeGdiState(si(3), 0, &v), 0);
  EXPECT_EQ(decodeGdiState(array(std::vector<Oop>(15, si(1))), 0, &v), 0);
  // Width 1 with a style passes the thin-only check.
  Oop s = state();
  put(s, 5, si(0x10001));
  EXPECT_EQ(decodeGdiState(s, gdiThinOnly, &v), -1);
}

TEST_F(NtGdiTest, PointListsAreTranslatedBoundedAndChecked) {
  Oop points = array({point(1, 2), point(-5, 40), point(3, -1)});
  int32_t count = 0;
  GdiBox box;
  // Each result is point + origin + offset, so (1, 2) with origin (10, 0) and offsets 100 and 1000
  // becomes (111, 1002).
  Oop list = buildWinPoints(points, point(10, 0), &count, 100, 1000, &box);
  ASSERT_NE(list, 0u);
  EXPECT_EQ(count, 3);
  // Three points of two 4-byte integers take 24 bytes, and the spare one brings it to 32.
  EXPECT_EQ(byteSize(hdr(list)), 32u);  // room for one point more
  const int32_t *p = (const int32_t *)bytesOf(hdr(list));
  EXPECT_EQ(std::vector<int32_t>(p, p + 6), (std::vector<int32_t>{111, 1002, 105, 1040, 113, 999}));
  // The box holds the smallest and largest coordinates themselves; right is 113, the x of the last
  // point, not one past it.
  EXPECT_EQ(box.left, 105); EXPECT_EQ(box.top, 999); EXPECT_EQ(box.right, 113); EXPECT_EQ(box.bottom, 1040);
  // A result of 0 stands for failure. An empty list, an element that is no point, a missing origin
  // and a byte array in place of an array all give it.
  EXPECT_EQ(buildWinPoints(array({}), point(0, 0), &count, 0, 0, &box), 0u);
  EXPECT_EQ(buildWinPoints(array({point(0, 0), si(3)}), point(0, 0), &count, 0, 0, &box), 0u);
  EXPECT_EQ(buildWinPoints(points, nilOop(), &count, 0, 0, &box), 0u);
  EXPECT_EQ(buildWinPoints(byteArray({1, 2}), point(0, 0), &count, 0, 0, &box), 0u);
  // Coordinates are bounded to 16 signed bits after translation. Both extremes pass when nothing
  // is added, while one step beyond either, by the offset or by the origin, is refused.
  EXPECT_NE(buildWinPoints(array({point(32767, -32768)}), point(0, 0), &count, 0, 0, &box), 0u);
  EXPECT_EQ(buildWinPoints(array({point(32767, 0)}), point(0, 0), &count, 1, 0, &box), 0u);
  EXPECT_EQ(buildWinPoints(array({point(0, -32768)}), point(0, -1), &count, 0, 0, &box), 0u);
}

TEST_F(NtGdiTest, PatternBitmapsNeedAHandleAndNonNegativeSizes) {
  uint32_t bitmap = 0;
  int32_t w = 0, h = 0;
  ASSERT_EQ(unpackPatternBitmap(drawable(0x77, ndkBitmap, 16, 2), &bitmap, &w, &h), 1);
  EXPECT_EQ(bitmap, 0x77u); EXPECT_EQ(w, 16); EXPECT_EQ(h, 2);
  // The out pointers may be null when only the check is wanted. A size of 0 passes here, although
  // the same pattern used as a paint in decodeGdiState fails with detail 10.
  EXPECT_EQ(unpackPatternBitmap(drawable(0x77, ndkBitmap, 0, 0), nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(unpackPatternBitmap(drawable(0x77, ndkBitmap, -1, 2), nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(unpackPatternBitmap(objectOfClass(drawableClass, {handleBytes(1, ndkBitmap), nilOop(), si(1)}), nullptr,
                                nullptr, nullptr),
            0);
  EXPECT_EQ(unpackPatternBitmap(si(4), nullptr, nullptr, nullptr), 0);
}

TEST(NtGdiColour, PaintsBecomeColoursByTargetAndDisplay) {
  // The first member says whether the display uses a palette, the second gives its bits per pixel.
  const GdiDisplayColours palette8{1, 8}, true16{0, 16}, true24{0, 24}, true32{0, 32};
  // The wanted colours have red in the low byte, then green, then blue. A paint on a palette
  // display becomes an index, with 0x01000000 set over its low 16 bits: 0x12345 gives 0x01002345.
  // A negative paint is a colour value instead, and its magnitude is used.
  struct Case {
    int32_t paint;
    GdiTarget target;
    GdiDisplayColours display;
    uint32_t want;
  } cases[] = {
      {0x7C00, gtWindow, true16, 0x0000FF},   // 15-bit pure red
      {0x03E0, gtPixmap, true16, 0x00FF00},   // 15-bit pure green
      {-0x001F, gtWindow, true16, 0xFF0000},  // the magnitude, blue
      {0x0421, gtWindow, true16, 0x080808},   // 1 becomes 8
      {0x7C00, gtPrinter, true16, 0x007C00},  // printers take colour values
      {255, gtWindow, true24, 0x0000FF},
      {-255, gtPixmap, true32, 0x0000FF},
      {5, gtWindow, palette8, 0x01000005},    // palette index
      {0x12345, gtPixmap, palette8, 0x01002345},
      {-255, gtWindow, palette8, 0x0000FF},   // a negative paint is a colour
      {5, gtPrinter, palette8, 0x000005},
      {0, gtOneBit, true24, 0x000000},
      {7, gtOneBit, true24, 0xFFFFFF},
      {-0x808080, gtOneBit, palette8, 0x808080},
  };
  for (const Case &c : cases)
    EXPECT_EQ(gdiPaintColour(c.paint, c.target, c.display), c.want) << c.paint << " target " << c.target;
  EXPECT_EQ(reduceTo15Bits(0xFFFFFF), 0x7FFFu);
  // Red 0xF8 loses its low three bits to become 31 and moves to bits 10 to 14, giving 0x7C00.
  EXPECT_EQ(reduceTo15Bits(0x0000F8), 0x7C00u);
  // Expanding and then reducing must lose nothing, or a 15-bit colour would drift each time it is
  // converted.
  for (uint32_t v : {0u, 0x7C00u, 0x1234u, 0x7FFFu}) EXPECT_EQ(reduceTo15Bits(expand15BitColour(v)), v);
}

TEST(NtGdiPattern, PhaseAndTileOffset) {
  // A positive phase is reduced to its remainder. A negative one becomes the size minus the
  // remainder of its magnitude, so -11 on 8 gives 8 - 3 = 5, and -8 gives 8 rather than 0.
  struct Case { int32_t phase, size, reduced; } cases[] = {
      {0, 8, 0}, {3, 8, 3}, {11, 8, 3}, {-3, 8, 5}, {-11, 8, 5}, {-8, 8, 8}, {5, 1, 0}, {-2147483647, 7, 7 - 2147483647 % 7}};
  for (const Case &c : cases) EXPECT_EQ(reducePatternPhase(c.phase, c.size), c.reduced) << c.phase << " " << c.size;
  // Phase (-3, 0) on an 8-wide pattern: the pattern starts 5 pixels right of
  // the origin, so target pixel 5 shows tile pixel 0 and pixel 0 tile pixel 3.
  int32_t phase = reducePatternPhase(-3, 8);
  EXPECT_EQ(tileOffset(5, phase, 8), 0);
  EXPECT_EQ(tileOffset(0, phase, 8), 3);
  // The offset stays between 0 and size - 1 for pixels left of the origin as well: -1 - 5 is -6,
  // which wraps to 2.
  EXPECT_EQ(tileOffset(-1, phase, 8), 2);
  EXPECT_EQ(tileOffset(-100, 0, 8), 4);
  // A reduced phase equal to the size selects the same tile pixels as phase 0, so both results are
  // usable.
  EXPECT_EQ(tileOffset(3, reducePatternPhase(-8, 8), 8), tileOffset(3, 0, 8));
}

TEST(NtGdiGeometry, ArcsRunClockwiseFromThreeOClock) {
  // The end points are truncated, so the cardinal points come out within a
  // pixel (only their direction from the centre matters to GDI).
  int32_t x, y;
  arcEndPoint(0, 0, 100, 50, 0, &x, &y);
  EXPECT_EQ(x, 100); EXPECT_NEAR(y, 25, 1);
  arcEndPoint(10, 20, 100, 50, 90, &x, &y);  // 90 counter-clockwise on screen: the top
  EXPECT_NEAR(x, 60, 1); EXPECT_EQ(y, 20);
  // The cosine of 45 degrees times the radius 50 is 35.36, so x is 85.36 and y is 14.64, both
  // truncated.
  arcEndPoint(0, 0, 100, 100, 45, &x, &y);
  EXPECT_EQ(x, 85); EXPECT_EQ(y, 14);
  int32_t fx, fy, tx, ty;
  // Sweep 90 from start 0: GDI draws counter-clockwise from six o'clock to
  // three o'clock, which is the image's clockwise quarter.
  ASSERT_EQ(planArc(0, 0, 100, 100, 0, 90, &fx, &fy, &tx, &ty), 0);
  EXPECT_NEAR(fx, 50, 1); EXPECT_EQ(fy, 100);
  EXPECT_EQ(tx, 100); EXPECT_NEAR(ty, 50, 1);
  // A negative sweep runs the other way: from three o'clock to twelve.
  ASSERT_EQ(planArc(0, 0, 100, 100, 0, -90, &fx, &fy, &tx, &ty), 0);
  EXPECT_EQ(fx, 100); EXPECT_NEAR(fy, 50, 1);
  EXPECT_NEAR(tx, 50, 1); EXPECT_EQ(ty, 0);
  // Start 90 sweep 45: from 225 to 270 on screen, counter-clockwise.
  ASSERT_EQ(planArc(0, 0, 100, 100, 90, 45, &fx, &fy, &tx, &ty), 0);
  EXPECT_EQ(fx, 14); EXPECT_EQ(fy, 85);
  EXPECT_NEAR(tx, 50, 1); EXPECT_EQ(ty, 100);
  // A sweep of 360 or more in either direction answers 1, a closed ellipse. It needs this separate
  // answer because its two end points would coincide.
  for (int32_t sweep : {360, 1000, -360}) EXPECT_EQ(planArc(0, 0, 9, 9, 0, sweep, &fx, &fy, &tx, &ty), 1) << sweep;
  // A sweep of 0 also gives coinciding end points but must not be taken for the full ellipse.
  for (int32_t sweep : {359, -359, 0}) EXPECT_EQ(planArc(0, 0, 9, 9, 0, sweep, &fx, &fy, &tx, &ty), 0) << sweep;
  // Halves round away from zero, and the rounded value must fit 16 signed bits: 32767.4 rounds to
  // 32767 and passes, while 32767.5 would become 32768 and is refused. Infinity and NaN are
  // refused as well.
  struct Angle { double in; int ok; int32_t out; } angles[] = {
      {2.5, 1, 3}, {-2.5, 1, -3}, {2.49, 1, 2}, {32767.4, 1, 32767}, {32767.5, 0, 0}, {-32768.4, 1, -32768},
      {-32768.5, 0, 0}, {INFINITY, 0, 0}, {NAN, 0, 0}};
  for (const Angle &a : angles) {
    int32_t r = 0;
    EXPECT_EQ(roundArcAngle(a.in, &r), a.ok) << a.in;
    // The output is compared only on success, so its value after a refusal is left open.
    if (a.ok) {
      EXPECT_EQ(r, a.out) << a.in;
    }
  }
}

TEST(NtGdiGeometry, ThinLinesReachTheirLastPixel) {
  // GDI leaves out the last pixel of a line, so the end is moved one step further along the longer
  // axis, or along both on a diagonal. A line from a point to itself has no direction and is
  // extended to the right, so that one pixel is drawn.
  struct Case { int32_t fx, fy, tx, ty, wx, wy; } cases[] = {
      {0, 0, 10, 0, 11, 0}, {0, 0, 5, 5, 6, 6}, {0, 0, -5, -5, -6, -6}, {0, 0, 3, -10, 3, -11},
      {4, 4, 4, 4, 5, 4}, {10, 0, 0, 2, -1, 2}};
  for (const Case &c : cases) {
    // extendLineEnd changes the end in place, so it works on copies and the case stays intact for
    // the messages.
    int32_t x = c.tx, y = c.ty;
    extendLineEnd(c.fx, c.fy, &x, &y);
    EXPECT_EQ(x, c.wx) << c.tx << "," << c.ty;
    EXPECT_EQ(y, c.wy) << c.tx << "," << c.ty;
  }
  GdiBox touched = {0, 0, 500, 500};
  // Width 5 gives a pad of 3, which widens the box to 97 and 203 across and 123 at the bottom. The
  // top would be -53 but stays at 0, because the touched area is never enlarged.
  narrowTouched(&touched, GdiBox{100, -50, 200, 120}, penPad(5));
  EXPECT_EQ(touched.left, 97); EXPECT_EQ(touched.top, 0); EXPECT_EQ(touched.right, 203); EXPECT_EQ(touched.bottom, 123);
  narrowTouched(&touched, GdiBox{0, 0, 1000, 1000}, 0);  // only ever inward
  EXPECT_EQ(touched.left, 97); EXPECT_EQ(touched.right, 203);
  EXPECT_EQ(penPad(0x10002), 2);  // the style bits are no width
}

// Stands in for the system colour call. Indices 5 and 8 have values that are easy to recognise;
// the rest differ by index, so an answer shows which index was asked for.
uint32_t fakeSysColour(int index) { return index == 5 ? 0xFFFFFF : index == 8 ? 0x102030 : 0x0000F8u + (uint32_t)index; }

TEST(NtGdiSystemColours, TableEntriesAndQueries) {
  // The result is 1 for an answer, 0 for nil and -1 for a column or row outside the table. Colours
  // are answered negated, the form in which gdiPaintColour takes a paint as a colour value and not
  // as an index.
  struct Case { int32_t column, row, query, depth, result, answer; } cases[] = {
      {1, 6, 4, 32, 1, -0xC0C0C0},  // answered as it stands on every display
      {1, 6, 4, 16, 1, -0xC0C0C0},
      {0, 6, 4, 32, 1, 0},          // -2: zero
      {11, 0, 4, 32, 0, 0},         // -1: nil
      {1, 0, 4, 32, 1, -0xFFFFFF},  // window colour (index 5)
      {0, 0, 4, 32, 1, -0x102030},  // window text (index 8)
      {1, 0, 4, 16, 1, -0x7FFF},    // on 16 bits reduced to 15
      {0, 0, 3, 32, 0, 0},          // another query: nil
      {13, 0, 4, 32, -1, 0}, {0, 11, 4, 32, -1, 0}, {-1, 0, 4, 32, -1, 0}, {0, -1, 4, 32, -1, 0},
  };
  for (const Case &c : cases) {
    // A filler value; it is compared with the wanted answer only when the result is 1.
    int32_t answer = 12345;
    EXPECT_EQ(systemColourQuery(c.column, c.row, c.query, fakeSysColour, c.depth, &answer), c.result)
        << c.column << "," << c.row;
    if (c.result == 1) {
      EXPECT_EQ(answer, c.answer) << c.column << "," << c.row;
    }
  }
  int32_t answer = 0;
  ASSERT_EQ(systemColourQuery(1, 8, 4, fakeSysColour, 32, &answer), 1);  // row 8 column 1: scroll bar
  // This entry leads to index 0, for which the fake gives 0xF8.
  EXPECT_EQ(answer, -0xF8);
}

TEST(NtGdiPixelReads, AreasAndRoomAreChecked) {
  const GdiBox screen = {-100, 0, 1024, 768};
  // Right and bottom lie one past the last pixel, so -100 + 1124 = 1024 just fits.
  EXPECT_TRUE(areaReadable(-100, 0, 1124, 768, screen));
  EXPECT_FALSE(areaReadable(-100, 0, 1125, 768, screen));  // one pixel beyond
  EXPECT_FALSE(areaReadable(0, 1, 10, 768, screen));
  EXPECT_FALSE(areaReadable(-101, 0, 1, 1, screen));
  // An empty area at the far corner reads no pixel and is allowed.
  EXPECT_TRUE(areaReadable(1024, 768, 0, 0, screen));
  EXPECT_FALSE(areaReadable(0, 0, -1, 1, screen));
  // The box here is far wider than the area, so the refusal comes from the 16-bit limits on size
  // and position and not from the screen's edge.
  EXPECT_FALSE(areaReadable(0, 0, 65536, 1, GdiBox{0, 0, 100000, 10}));
  EXPECT_FALSE(areaReadable(32768, 0, 0, 0, GdiBox{0, 0, 100000, 10}));
  // The arguments are the size of the object, the bytes needed and the first byte counted from 1.
  // With 110 bytes and a start at 11, bytes 11 to 110 hold exactly 100; a start at 12 would need
  // byte 111.
  EXPECT_TRUE(pixelsFit(100, 100, 1));
  EXPECT_FALSE(pixelsFit(99, 100, 1));  // one byte too small
  EXPECT_TRUE(pixelsFit(110, 100, 11));
  EXPECT_FALSE(pixelsFit(110, 100, 12));
  EXPECT_FALSE(pixelsFit(200, 100, 0));  // never before the first byte
  EXPECT_FALSE(pixelsFit(200, 100, -5));
  // The sum of start and length does not fit 32 bits, and a wrapped sum must not pass as a small
  // one.
  EXPECT_FALSE(pixelsFit(0xFFFFFFFF, 0xFFFFFFFF, 0x7FFFFFFF));
  // Rows are padded to whole 4-byte units: 3 pixels of 24 bits take 9 bytes and are stored in 12.
  EXPECT_EQ(pixelRowBytes(3, 8), 4u); EXPECT_EQ(pixelRowBytes(3, 24), 12u); EXPECT_EQ(pixelRowBytes(9, 1), 4u);
  EXPECT_EQ(pixelRowBytes(33, 1), 8u); EXPECT_EQ(pixelRowBytes(2, 16), 4u);
}

TEST(NtGdiPixelReads, RowsComeTopDownInTheImageLayout) {
  struct Case {
    // More than a label: the test below looks for the word "through" in it to choose the palette,
    // so rewording a case can change what it tests.
    const char *what;
    uint32_t bits;
    Bytes bottomUp;  // two rows of four bytes
    std::vector<uint16_t> palette;
    Bytes want;
  } cases[] = {
      {"24 bits: rows reversed", 24, {1, 2, 3, 4, 5, 6, 7, 8}, {}, {5, 6, 7, 8, 1, 2, 3, 4}},
      {"16 bits: bytes of each pixel swapped", 16, {1, 2, 3, 4, 5, 6, 7, 8}, {}, {6, 5, 8, 7, 2, 1, 4, 3}},
      {"32 bits: blue green red spare to spare blue green red", 32, {0xB, 0xC, 0xD, 0, 1, 2, 3, 4}, {},
       {4, 1, 2, 3, 0, 0xB, 0xC, 0xD}},
      {"8 bits through the palette", 8, {0, 1, 2, 255, 3, 3, 0, 1}, {}, {9, 9, 10, 11, 10, 11, 12, 0}},
      {"4 bits: each nibble through the palette", 4, {0x01, 0x23, 0, 0, 0x10, 0xF0, 0, 0}, {}, {0x23, 0x03, 0x33, 0x33, 0x32, 0x54, 0x33, 0x33}},
      {"8 bits with the identity palette", 8, {1, 2, 3, 4, 5, 6, 7, 8}, {}, {5, 6, 7, 8, 1, 2, 3, 4}},
  };
  for (Case &c : cases) {
    const uint16_t *palette = nullptr;
    std::vector<uint16_t> table;
    if (std::string(c.what).find("through") != std::string::npos) {
      table.resize(256);
      for (int i = 0; i < 256; i++) table[i] = (uint16_t)(i);
      // Changes a few entries of the identity table so that a skipped lookup shows. In the 8-bit
      // case the lower row 3, 3, 0, 1 comes out first, as 9, 9, 10, 11.
      if (c.bits == 8) table[0] = 10, table[1] = 11, table[2] = 12, table[3] = 9, table[255] = 0;
      // The first byte of the lower row, 0x10, is nibble 1 then nibble 0, which map to 2 and 3 and
      // are packed again as 0x23.
      if (c.bits == 4) table[0] = 3, table[1] = 2, table[2] = 5, table[3] = 4, table[15] = 0;
      palette = table.data();
    } else if (c.bits == 8) {
      table.resize(256);
      for (int i = 0; i < 256; i++) table[i] = (uint16_t)i;
      palette = table.data();
    }
    Bytes out(8);
    // At 16, 24 and 32 bits the palette is null and its size 0, because those pixels carry their
    // colour directly.
    arrangeReadPixels(c.bottomUp.data(), out.data(), 4, 2, c.bits, palette, (uint32_t)table.size());
    EXPECT_EQ(out, c.want) << c.what;
  }
}

TEST(NtGdiPixmaps, DeviceSizesAndOneBitFill) {
  int32_t w = 0, h = 0;
  ASSERT_TRUE(pixmapDeviceSize(10, 7, 1.5f, 0, &w, &h));
  EXPECT_EQ(w, 15); EXPECT_EQ(h, 10);  // 10.5 truncated
  ASSERT_TRUE(pixmapDeviceSize(10, 7, 1.5f, 1, &w, &h));
  // With the whole-scale flag 1.5 counts as 1, so the size does not change.
  EXPECT_EQ(w, 10); EXPECT_EQ(h, 7);  // the integer part of the scale
  ASSERT_TRUE(pixmapDeviceSize(10, 7, 2.0f, 1, &w, &h));
  EXPECT_EQ(w, 20); EXPECT_EQ(h, 14);
  EXPECT_FALSE(pixmapDeviceSize(0, 7, 1.0f, 0, &w, &h));
  // The integer part of 0.5 is 0, and a pixmap without width is refused rather than made.
  EXPECT_FALSE(pixmapDeviceSize(10, 7, 0.5f, 1, &w, &h));  // would be 0 wide
  // Four times 0x3FFFFFFF is above the largest signed 32-bit value, so the size is refused before
  // it can overflow.
  EXPECT_FALSE(pixmapDeviceSize(0x3FFFFFFF, 1, 4.0f, 0, &w, &h));
  // One-bit rows are padded to 2 bytes, unlike the 4 bytes of pixelRowBytes.
  EXPECT_EQ(oneBitRowBytes(1), 2u); EXPECT_EQ(oneBitRowBytes(16), 2u); EXPECT_EQ(oneBitRowBytes(17), 4u);
  // A row of 20 pixels takes 3 bytes, padded to 4. The 0xAA filler makes any byte that the fill
  // leaves untouched visible.
  Bytes bits(4 * 3, 0xAA);
  fillOneBitPixels(bits.data(), 20, 3, 10, 2);
  // Ten set pixels are eight bits of 0xFF and the top two of the next byte, 0xC0. Everything
  // outside the 10 by 2 area, padding and third row included, must be cleared.
  EXPECT_EQ(bits, (Bytes{0xFF, 0xC0, 0, 0, 0xFF, 0xC0, 0, 0, 0, 0, 0, 0}));
}

TEST(NtGdiMonitors, FifteenAreListedAndASixteenthStops) {
  MonitorRecord record = {};
  record.virtualScreen = {0, 0, 0, 0};
  // The answer 1 asks for the enumeration to go on and 0 stops it, as a monitor enumeration
  // callback does.
  EXPECT_EQ(collectMonitorEntry(&record, GdiBox{-1280, 0, 0, 1024}, 1.25f), 1);
  EXPECT_EQ(collectMonitorEntry(&record, GdiBox{0, -100, 1920, 1080}, 1.25f), 1);
  EXPECT_EQ(record.count, 2);
  EXPECT_EQ(record.rects[0][0], -1280); EXPECT_EQ(record.scale[1][1], 1.25f);
  // The virtual screen grows to enclose each monitor: left comes from the first one, top, right
  // and bottom from the second.
  EXPECT_EQ(record.virtualScreen.left, -1280); EXPECT_EQ(record.virtualScreen.top, -100);
  EXPECT_EQ(record.virtualScreen.right, 1920); EXPECT_EQ(record.virtualScreen.bottom, 1080);
  // Fills the remaining 13 places with small monitors inside the area already covered.
  for (int i = 2; i < maxMonitors; i++) EXPECT_EQ(collectMonitorEntry(&record, GdiBox{0, 0, 1, 1}, 1.0f), 1);
  EXPECT_EQ(record.count, 15);
  EXPECT_EQ(collectMonitorEntry(&record, GdiBox{0, 0, 1, 1}, 1.0f), 0);
  // An overflow is recorded as count -1, so a reader can tell a list that is too long from a full
  // one.
  EXPECT_EQ(record.count, -1);
  // A further call after the overflow must be refused too, since -1 is no index to store at.
  EXPECT_EQ(collectMonitorEntry(&record, GdiBox{0, 0, 1, 1}, 1.0f), 0);
}

}  // namespace

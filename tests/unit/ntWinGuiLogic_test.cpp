// Decisions of the Windows window system that need no Windows calls: pixel
// byte rearrangement, cursor planes, grid snapping and the rubber band,
// input-method events, the herald's text and picture checks, text pages and
// PostScript chunks, and the release identification text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ext/exVersionText.h"
#include "platpc/ntDragLogic.h"
#include "platpc/ntHeraldLogic.h"
#include "platpc/ntImageBytes.h"
#include "platpc/ntImeLogic.h"
#include "platpc/ntPrintLogic.h"

namespace {

std::vector<uint16_t> units(const std::string &s) { return std::vector<uint16_t>(s.begin(), s.end()); }

std::string narrow(const uint16_t *s) {
  std::string r;
  while (*s) r += (char)*s++;
  return r;
}

// ---- Pixel bytes.

TEST(ImageBytes, RearrangementsAreUndoneExactly) {
  // 00 FF 00 00: the colour value 16r00FF0000 (blue) most significant byte
  // first; a 32-bit bitmap wants blue, green, red, spare.
  std::vector<uint8_t> pixels = {0x00, 0xFF, 0x00, 0x00, 0x00, 0x11, 0x22, 0x33, 0xAA};
  std::vector<uint8_t> original = pixels;
  rotateWordsLeft(pixels.data(), pixels.size());
  EXPECT_EQ(pixels, (std::vector<uint8_t>{0xFF, 0x00, 0x00, 0x00, 0x11, 0x22, 0x33, 0x00, 0xAA}));
  rotateWordsRight(pixels.data(), pixels.size());
  EXPECT_EQ(pixels, original);
  // 16-bit pixels high byte first; the odd byte at the end is left alone.
  std::vector<uint8_t> pairs = {0x7C, 0x00, 0x03, 0xE0, 0x55};
  swapBytePairs(pairs.data(), pairs.size());
  EXPECT_EQ(pairs, (std::vector<uint8_t>{0x00, 0x7C, 0xE0, 0x03, 0x55}));
  swapBytePairs(pairs.data(), pairs.size());
  EXPECT_EQ(pairs[0], 0x7C);
  // Rows reversed for a bottom-up bitmap and back.
  std::vector<uint8_t> rows = {1, 1, 2, 2, 3, 3};
  reverseRows(rows.data(), 2, 3);
  EXPECT_EQ(rows, (std::vector<uint8_t>{3, 3, 2, 2, 1, 1}));
  reverseRows(rows.data(), 2, 3);
  EXPECT_EQ(rows, (std::vector<uint8_t>{1, 1, 2, 2, 3, 3}));
}

TEST(ImageBytes, TwoBitPixelsBecomeFourBitPixels) {
  // Five pixels 3 2 1 0 3 in a 2-bit row (one word), then a second row of 1s.
  const uint8_t twoBit[8] = {0xE4, 0xC0, 0, 0, 0x55, 0x40, 0, 0};
  uint8_t fourBit[8];
  expandTwoBitRows(twoBit, 5, 2, fourBit);
  EXPECT_EQ(std::vector<uint8_t>(fourBit, fourBit + 8), (std::vector<uint8_t>{0x32, 0x10, 0x30, 0, 0x11, 0x11, 0x10, 0}));
}

TEST(ImageBytes, BitsMustHoldTheImage) {
  EXPECT_EQ(imageRowBytes(10, 1), 4u);  // a 10-pixel 1-bit row is one word
  EXPECT_EQ(imageRowBytes(33, 1), 8u);
  EXPECT_EQ(imageRowBytes(3, 24), 12u);
  EXPECT_EQ(imageRowBytes(0, 8), 0u);
  EXPECT_EQ(imageRowBytes(65535, 0), 0u);
  EXPECT_TRUE(imageBitsFit(10, 2, 8, 24));
  EXPECT_FALSE(imageBitsFit(10, 2, 8, 23));
  EXPECT_TRUE(imageBitsFit(10, 0, 8, 0));
  EXPECT_FALSE(imageBitsFit(10, -1, 8, 1000));
  EXPECT_FALSE(imageBitsFit(65535, 65535, 32, 1u << 20));  // no wrap-around
}

// ---- Cursor planes: 16 x 16 image and mask in a 32 x 32 cursor.

bool bitAt(const uint32_t *plane, int raster, int x, int y) {
  const uint8_t *row = (const uint8_t *)(plane + raster * y);
  return row[x / 8] >> (7 - x % 8) & 1;
}

TEST(CursorPlanes, MaskMakesOpaqueImageMakesBlackOutsideIsTransparent) {
  constexpr int side = 16, cursor = 32;
  std::vector<uint32_t> image(side), mask(side), andPlane(cursor), xorPlane(cursor);
  auto set = [](std::vector<uint32_t> &bits, int x, int y) { ((uint8_t *)&bits[y])[x / 8] |= 0x80 >> (x % 8); };
  for (int y = 0; y < side; y++)
    for (int x = 0; x < side; x++) {
      if (x >= 4) set(mask, x, y);            // columns 0-3 transparent
      if (x >= 4 && x < 10) set(image, x, y);  // 4-9 black, 10-15 white
    }
  buildCursorPlanes((uint8_t *)image.data(), (uint8_t *)mask.data(), side, side, cursor, cursor, andPlane.data(),
                    xorPlane.data());
  // AND 0 XOR 0 black; AND 0 XOR 1 white; AND 1 XOR 0 transparent.
  for (int y = 0; y < cursor; y++)
    for (int x = 0; x < cursor; x++) {
      bool inside = x < side && y < side, opaque = inside && x >= 4, black = opaque && x < 10;
      EXPECT_EQ(bitAt(andPlane.data(), 1, x, y), !opaque) << x << "," << y;
      EXPECT_EQ(bitAt(xorPlane.data(), 1, x, y), opaque && !black) << x << "," << y;
    }
}

// A 48-pixel cursor (a system cursor size at 150%): the cursor call reads
// rows of 6 bytes, so a pixel in the second 32-bit word of a row must end
// up in that row, not smeared into the next one.
TEST(CursorPlanes, RowsArePackedToSixteenBitsForTheCursorCall) {
  constexpr int side = 40, cursor = 48, sourceWords = 2, planeWords = 2;
  std::vector<uint32_t> image(sourceWords * side), mask(sourceWords * side), andPlane(planeWords * cursor),
      xorPlane(planeWords * cursor);
  auto set = [](std::vector<uint32_t> &bits, int x, int y) {
    ((uint8_t *)&bits[sourceWords * y])[x / 8] |= 0x80 >> (x % 8);
  };
  for (int y = 0; y < side; y++) {
    set(mask, y, y);  // the opaque diagonal, black below x 35
    if (y < 35) set(image, y, y);
    set(mask, 39, y);  // the last column opaque white
  }
  buildCursorPlanes((uint8_t *)image.data(), (uint8_t *)mask.data(), side, side, cursor, cursor, andPlane.data(),
                    xorPlane.data());
  EXPECT_EQ(packCursorRows((uint8_t *)andPlane.data(), cursor, cursor), 6u);
  EXPECT_EQ(packCursorRows((uint8_t *)xorPlane.data(), cursor, cursor), 6u);
  auto packedBit = [](const std::vector<uint32_t> &plane, int x, int y) {
    return (((const uint8_t *)plane.data())[6 * y + x / 8] >> (7 - x % 8) & 1) != 0;
  };
  for (int y = 0; y < cursor; y++)
    for (int x = 0; x < cursor; x++) {
      bool inside = x < side && y < side, opaque = inside && (x == y || x == 39), black = opaque && x == y && x < 35;
      EXPECT_EQ(packedBit(andPlane, x, y), !opaque) << x << "," << y;
      EXPECT_EQ(packedBit(xorPlane, x, y), opaque && !black) << x << "," << y;
    }
  // Widths that are whole words stay as they are.
  std::vector<uint8_t> plane(8 * 4, 0xA5);
  EXPECT_EQ(packCursorRows(plane.data(), 64, 4), 8u);
  EXPECT_EQ(plane, std::vector<uint8_t>(8 * 4, 0xA5));
}

TEST(CursorPlanes, NamesStandForSystemCursors) {
  const struct {
    const char *name;
    int cursor;
  } cases[] = {{"origin", ncSizeNWSE}, {"bottomLeft", ncSizeNESW}, {"no drop", ncNo}, {"iBeam", ncIBeam},
               {"xeq", ncAppStarting}, {"ibeam", -1},           {"", -1},          {"iBeamX", -1}};
  for (const auto &c : cases) EXPECT_EQ(namedCursorFor(c.name, strlen(c.name)), c.cursor) << c.name;
}

// ---- Grid and rubber band.

TEST(DragGrid, SnapsHalvesAwayFromZeroBySign) {
  const struct {
    int32_t v, step, phase, want;
  } cases[] = {{17, 10, 3, 13}, {18, 10, 3, 23}, {0, 10, 9, 9},  {-1, 10, 9, -1},   {3, 10, 3, 3},
               {-6, 10, 0, -10}, {-4, 10, 0, 0}, {5, 10, 0, 10}, {1000, 1, 0, 1000}};
  for (const auto &c : cases)
    EXPECT_EQ(winDragSnap(c.v, c.step, c.phase), c.want) << c.v << " step " << c.step << " phase " << c.phase;
  EXPECT_EQ(dragPhase(-3, 10), 7);
  EXPECT_EQ(dragPhase(23, 10), 3);
  EXPECT_EQ(dragPhase(-2147483647, 10), 3);
}

TEST(DragGrid, RubberBandCornerKeepsTheMinimumInWholeSteps) {
  const struct {
    int32_t pointer, anchor, minimum, step, phase, low, high, previous, want;
  } cases[] = {
      {120, 100, 50, 10, 0, 0, 640, 170, 150},  // 20 right of the anchor: pushed to 50
      {80, 100, 50, 10, 0, 0, 640, 170, 50},    // 20 left: pushed to 50 left
      {200, 100, 50, 10, 0, 0, 640, 170, 200},  // far enough
      {700, 100, 50, 10, 0, 0, 640, 170, 640},  // clamped to the bounds
      {120, 100, 50, 10, 0, 0, 130, 130, 130},  // the push would leave the bounds: unchanged
  };
  for (const auto &c : cases)
    EXPECT_EQ(winRubberBandCoordinate(c.pointer, c.anchor, c.minimum, c.step, c.phase, c.low, c.high, c.previous),
              c.want)
        << c.pointer;
}

TEST(DragGrid, RubberBandStartChecksBeforeAnythingIsShown) {
  RubberBandStart s;
  ASSERT_TRUE(rubberBandStart(100, 100, 30, 40, 10, 10, 10, 0, 0, 0, 640, 480, &s));
  EXPECT_EQ(s.cornerX, 130);
  EXPECT_EQ(s.cornerY, 140);
  EXPECT_EQ(s.phaseX, 0);
  EXPECT_TRUE(s.follows);
  // The initial size is raised to the minimum, the grid passes through the corner.
  ASSERT_TRUE(rubberBandStart(100, 100, 5, 5, 23, 20, 10, 10, 0, 0, 640, 480, &s));
  EXPECT_EQ(s.cornerX, 123);
  EXPECT_EQ(s.phaseX, 3);
  EXPECT_EQ(s.x1, 643);  // the bounds snap to the nearest grid line
  // A minimum width larger than the room up to the right bound fails.
  EXPECT_FALSE(rubberBandStart(600, 100, 10, 10, 50, 10, 0, 0, 0, 0, 640, 480, &s));
  // A rectangle out of the coordinate range fails.
  EXPECT_FALSE(rubberBandStart(-40000, 0, 10, 10, 1, 1, 0, 0, -50000, 0, 640, 480, &s));
  EXPECT_FALSE(rubberBandStart(0, 0, 70000, 10, 1, 1, 0, 0, 0, 0, 100000, 480, &s));
}

TEST(DragButtons, FollowModesStartAndEnd) {
  const uint32_t left = dragButtonMasks[1];
  EXPECT_TRUE(dragFollowHolds(1, left, true));
  EXPECT_FALSE(dragFollowHolds(0, left, true));  // no selected button down at the start: answer at once
  EXPECT_FALSE(dragFollowHolds(4, left, true));
  EXPECT_TRUE(dragFollowHolds(4, left, false));
  EXPECT_TRUE(dragPollEnds(1, 0, left, true));   // released
  EXPECT_FALSE(dragPollEnds(1, 1, left, true));
  EXPECT_TRUE(dragPollEnds(0, 1, left, false));  // pressed
  EXPECT_FALSE(dragPollEnds(1, 1, left, false));
  EXPECT_TRUE(dragPollEnds(2, 0, dragButtonMasks[0], true));
}

// ---- Input method.

TEST(InputMethod, ResultBecomesGroupsOfFourUnits) {
  const uint16_t result[] = {'a', 'b', 'c', 'd', 'e'};
  ImeEventData events[4];
  ASSERT_EQ(imeEventCount(5), 4);
  ASSERT_EQ(imeResultEvents(result, 5, events), 4);
  EXPECT_EQ(events[0].subKind, imeResultStart);
  EXPECT_EQ(events[1].subKind, imeResultUnits);
  EXPECT_EQ(std::vector<int32_t>(events[1].unit, events[1].unit + 4), (std::vector<int32_t>{'a', 'b', 'c', 'd'}));
  EXPECT_EQ(std::vector<int32_t>(events[2].unit, events[2].unit + 4), (std::vector<int32_t>{'e', -1, -1, -1}));
  EXPECT_EQ(events[3].subKind, imeResultEnd);
  EXPECT_EQ(imeResultEvents(result, 0, events), 2);
  // The string read never exceeds the buffer; an error reads nothing.
  EXPECT_EQ(imeStringUnits(10, imeStringBytes), 5);
  EXPECT_EQ(imeStringUnits(4000, imeStringBytes), 256);
  EXPECT_EQ(imeStringUnits(-1, imeStringBytes), 0);
}

TEST(InputMethod, DisabledUntilPlacedFocusFollowsActivation) {
  ImeState s{};
  bool one;
  imeDecide(&s, imeMsgActivate, 7, false, &one);
  EXPECT_EQ(s.focus, 7u);
  EXPECT_EQ(imeDecide(&s, imeMsgStartComposition, 7, false, &one), (uint32_t)imeDoPlaceWindow);
  EXPECT_FALSE(one);
  EXPECT_TRUE(s.composing);
  EXPECT_EQ(imeDecide(&s, imeMsgComposition, 7, false, &one), (uint32_t)imeDoNothing);
  EXPECT_FALSE(one);
  EXPECT_EQ(imeDecide(&s, imeMsgComposition, 7, true, &one), (uint32_t)imeDoPostResult);
  EXPECT_TRUE(one);
  // Activating another window while composing cancels first.
  EXPECT_EQ(imeDecide(&s, imeMsgActivate, 9, false, &one), (uint32_t)imeDoCancel);
  EXPECT_EQ(s.focus, 9u);
  imeDecide(&s, imeMsgDestroy, 7, false, &one);
  EXPECT_EQ(s.focus, 9u);
  imeDecide(&s, imeMsgDestroy, 9, false, &one);
  EXPECT_EQ(s.focus, 0u);
  // Disabled: every composition message is answered at once, nothing posted.
  s.disabled = true;
  for (ImeMessage m : {imeMsgStartComposition, imeMsgEndComposition, imeMsgComposition}) {
    EXPECT_EQ(imeDecide(&s, m, 9, true, &one), (uint32_t)imeDoNothing);
    EXPECT_TRUE(one);
  }
}

// ---- Herald.

TEST(HeraldText, LineEndsBecomePairsAndTheTextIsCut) {
  std::vector<uint16_t> text = units("quelmar\nready\n"), out(heraldTextUnits);
  EXPECT_EQ(heraldTextFrom(text.data(), text.size(), out.data()), 16u);
  EXPECT_EQ(narrow(out.data()), "quelmar\r\nready\r\n");
  // A long text fills the buffer with its zero and never ends in half a pair.
  std::vector<uint16_t> longText = units(std::string(510, 'x') + "\nmore");
  size_t n = heraldTextFrom(longText.data(), longText.size(), out.data());
  EXPECT_EQ(n, 510u);
  EXPECT_EQ(out[510], 0);
  std::vector<uint16_t> full = units(std::string(600, 'y'));
  EXPECT_EQ(heraldTextFrom(full.data(), full.size(), out.data()), heraldTextUnits - 1);
}

TEST(HeraldText, MissingPictureLineOnlyWhenItFits) {
  std::vector<uint16_t> text(heraldTextUnits), name = units("logo.bmp");
  name.push_back(0);
  std::vector<uint16_t> start = units("quelmar");
  std::copy(start.begin(), start.end(), text.begin());
  ASSERT_TRUE(appendMissingBitmapLine(text.data(), name.data()));
  EXPECT_EQ(narrow(text.data()), "quelmar\nBitmap: logo.bmp not found");
  // Exactly full (with the zero) still fits; one more unit does not.
  for (size_t length : {heraldTextUnits - 1 - 27, heraldTextUnits - 27}) {
    std::fill(text.begin(), text.end(), 0);
    std::fill(text.begin(), text.begin() + (long)length, 'x');
    EXPECT_EQ(appendMissingBitmapLine(text.data(), name.data()), length + 27 < heraldTextUnits) << length;
    EXPECT_EQ(text[heraldTextUnits - 1], 0);
  }
}

// A picture file's first 54 bytes.
std::vector<uint8_t> bitmapHead(int32_t width, int32_t height, uint16_t depth, uint32_t used, uint32_t offset,
                                uint32_t headerSize = 40, uint32_t compression = 0, char b = 'B') {
  std::vector<uint8_t> h(54);
  auto put16 = [&](size_t at, uint16_t v) { h[at] = (uint8_t)v, h[at + 1] = (uint8_t)(v >> 8); };
  auto put32 = [&](size_t at, uint32_t v) { put16(at, (uint16_t)v), put16(at + 2, (uint16_t)(v >> 16)); };
  h[0] = (uint8_t)b, h[1] = 'M';
  put32(10, offset);
  put32(14, headerSize);
  put32(18, (uint32_t)width);
  put32(22, (uint32_t)height);
  put16(26, 1);
  put16(28, depth);
  put32(30, compression);
  put32(46, used);
  return h;
}

TEST(HeraldBitmap, ValidatedBeforeAnythingIsAllocated) {
  HeraldBitmapLayout l;
  // 8 bits, full table: 54 + 1024 + 4 x 2 rows of 4 bytes.
  auto ok = bitmapHead(3, 2, 8, 0, 54 + 1024);
  ASSERT_TRUE(validateHeraldBitmap(ok.data(), 54 + 1024 + 8, &l));
  EXPECT_EQ(l.colours, 256u);
  EXPECT_EQ(l.pixelBytes, 8u);
  EXPECT_EQ(l.blockBytes, 40u + 1024 + 8);
  // 24 bits, top-down, no table.
  auto top = bitmapHead(2, -2, 24, 0, 54);
  ASSERT_TRUE(validateHeraldBitmap(top.data(), 54 + 16, &l));
  EXPECT_EQ(l.colours, 0u);
  const struct {
    std::vector<uint8_t> head;
    uint64_t size;
    const char *why;
  } bad[] = {
      {bitmapHead(3, 2, 8, 0, 54 + 1024, 40, 0, 'X'), 2000, "not BM"},
      {bitmapHead(3, 2, 8, 0, 54 + 1024), 54 + 1024 + 7, "pixels past the end"},
      {bitmapHead(3, 2, 8, 300, 54 + 1200), 5000, "more than 256 colours"},
      {bitmapHead(3, 2, 4, 17, 54 + 68), 5000, "more colours than the depth holds"},
      {bitmapHead(3, 2, 8, 0, 54 + 100), 5000, "pixels inside the table"},
      {bitmapHead(3, 2, 24, 4, 54 + 16), 5000, "a table at 24 bits"},
      {bitmapHead(3, 2, 16, 0, 54), 5000, "16 bits"},
      {bitmapHead(3, 2, 8, 0, 54 + 1024, 124), 5000, "another header"},
      {bitmapHead(3, 2, 8, 0, 54 + 1024, 40, 1), 5000, "compressed"},
      {bitmapHead(0, 2, 8, 0, 54 + 1024), 5000, "no width"},
      {bitmapHead(60000, 60000, 32, 0, 54), 1u << 20, "huge"},
      {bitmapHead(3, 2, 8, 0, 0xFFFFFFF0u), 5000, "offset wraps"},
      {bitmapHead(3, 2, 8, 0, 54 + 1024), 40, "shorter than its headers"},
  };
  for (const auto &c : bad) EXPECT_FALSE(validateHeraldBitmap(c.head.data(), c.size, &l)) << c.why;
}

TEST(HeraldBitmap, PaletteFromTable) {
  const uint8_t table[] = {0x10, 0x20, 0x30, 0x99, 0xFF, 0x00, 0x00, 0x00};
  uint8_t entries[8];
  paletteEntriesFromTable(table, 2, entries);
  EXPECT_EQ(std::vector<uint8_t>(entries, entries + 8), (std::vector<uint8_t>{0x30, 0x20, 0x10, 0, 0, 0, 0xFF, 0}));
}

TEST(ReleaseIdentification, SameTextOnEveryPlatform) {
  const uint8_t image[4] = {1, 2, 3, 4}, from[4] = {5, 6, 7, 0x21};
  char text[512];
  formatReleaseIdentification(text, sizeof text, "Release Identification:", "quelmar 1.0", 9, 8, 7, 0x12, image, from);
  EXPECT_EQ(std::string(text), std::string("quelmar 1.0\n") + rightsNotice +
                                   "\nRelease Identification:\n"
                                   "\tVM   version: 9 platform: 8 release: 7.2 flags: 2\n"
                                   "\tVI   version: 1 minor: 2 release: 3 variant: 4\n"
                                   "\tFrom version: 5 platform: 6 release: 7.3 flags: 1");
}

// ---- Printing.

struct Printed {
  std::vector<std::pair<int, std::string>> lines;  // page, text
  int page = 1;
  void feed(TextPager &pager, const std::string &line) {
    std::vector<uint16_t> u = units(line);
    PageStep steps[3];
    int n = textPagerLine(&pager, u.data(), u.size(), steps);
    for (int i = 0; i < n; i++) {
      if (steps[i].kind == psNewPage) {
        page++;
        continue;
      }
      EXPECT_EQ(steps[i].y % pager.lineHeight, 0);
      lines.push_back({page, std::to_string(steps[i].y / pager.lineHeight - 2) + ":" +
                                 line.substr(steps[i].offset, steps[i].count)});
    }
  }
};

TEST(TextPages, SixtySixLinesAPage) {
  TextPager pager;
  textPagerInit(&pager, 73 * 12, 12);
  EXPECT_EQ(pager.pageLines, 66);
  Printed p;
  for (int i = 1; i <= 67; i++) p.feed(pager, "line" + std::to_string(i) + "\n");
  EXPECT_EQ(p.lines[65], std::make_pair(1, std::string("66:line66")));
  EXPECT_EQ(p.lines[66], std::make_pair(2, std::string("1:line67")));
  EXPECT_TRUE(textPagerPageHasLines(&pager));
}

TEST(TextPages, FormFeedsAndLineEnds) {
  TextPager pager;
  textPagerInit(&pager, 1000, 10);
  Printed p;
  p.feed(pager, "\f\n");  // a form feed alone: nothing drawn, next line is line 1 of page 2
  p.feed(pager, "first\n");
  p.feed(pager, "\fsecond\n");  // the rest of a form-feed line is line 1 of the new page
  p.feed(pager, "last");        // no line end: nothing of it is dropped
  EXPECT_EQ(p.lines, (std::vector<std::pair<int, std::string>>{{2, "1:first"}, {3, "1:second"}, {3, "2:last"}}));
  // A tiny page still holds a line.
  textPagerInit(&pager, 30, 10);
  EXPECT_EQ(pager.pageLines, 1);
  textPagerInit(&pager, 30, 0);
  EXPECT_GE(pager.pageLines, 1);
}

TEST(PostScriptChunks, LengthLittleEndianThenBytes) {
  std::vector<uint8_t> data(postScriptChunkBytes, 0x41), out(postScriptChunkBytes + 2);
  EXPECT_EQ(framePostScriptChunk(data.data(), data.size(), out.data()), postScriptChunkBytes + 2);
  EXPECT_EQ(out[0], 0xFE);  // 1022
  EXPECT_EQ(out[1], 0x03);
  EXPECT_EQ(out[2], 0x41);
  const char *prologue = postScriptPrologue;
  EXPECT_EQ(framePostScriptChunk((const uint8_t *)prologue, strlen(prologue), out.data()), 15u);
  EXPECT_EQ(std::string((char *)out.data() + 2, 13), "initgraphics\n");
  EXPECT_EQ(out[0], 13);
}

TEST(DocumentEnd, OnlyASucceededPageEndsTheDocumentAnyOtherAborts) {
  // EndPage answers more than 0 on success, 0 or a negative SP_ code else.
  const struct {
    int answer;
    DocumentEnd end;
  } cases[] = {{1, deEndDocument}, {2, deEndDocument}, {0, deAbortDocument}, {-1, deAbortDocument},
               {-4, deAbortDocument}};
  for (const auto &c : cases) EXPECT_EQ(documentEndAfter(c.answer), c.end) << c.answer;
}

TEST(PrinterMetrics, A4PortraitAndZeroSizes) {
  PrinterMetrics m;
  ASSERT_TRUE(printerMetricsFrom(4960, 7016, 210, 297, &m));
  EXPECT_EQ(m.pixelsPerInchX, 600);
  EXPECT_EQ(m.pixelsPerInchY, 600);
  EXPECT_EQ(m.extentX, 595);
  EXPECT_EQ(m.extentY, 841);
  EXPECT_FALSE(m.landscape);
  EXPECT_NEAR(m.unitsX, 4960.0 / 595, 1e-9);
  EXPECT_FALSE(printerMetricsFrom(4960, 7016, 0, 297, &m));
}

}  // namespace

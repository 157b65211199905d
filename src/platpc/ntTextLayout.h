// Positions in shaped text and the breaking of text into lines, over items
// that a shaper has already shaped and placed. The Windows build's shaper
// fills ShapedItems from Uniscribe; the tests from a fake with fixed widths.
// No Windows headers: built on Linux too (quelmar_ntlogic).
#pragma once
#include <cstddef>
#include <cstdint>

struct ShapedItems {
  int32_t count;
  const int32_t *start;  // count + 1 entries: each item's first character, then the text's length
  const int32_t *width;  // count entries: each item's width in pixels
  // Break flags of every character: a line may break before it; it is white space.
  const uint8_t *softBreak, *whiteSpace;
  void *context;
  // The x of a character's leading (or trailing) edge inside its item.
  int32_t (*cpToX)(void *context, int32_t item, int32_t cp, bool trailing);
  // The character inside the item at an x inside it, and whether x lies in
  // its trailing half.
  void (*xToCp)(void *context, int32_t item, int32_t x, int32_t *cp, int32_t *trailing);
};

// Line layout: pairs {characters, width}.
struct LineLayout {
  double *numbers;  // 2 per line
  int32_t count;    // numbers used
  int32_t capacity;
};

extern "C" {
int32_t shapedLength(const ShapedItems *items);
int64_t measureItems(const ShapedItems *items);
// The x of a character (leading edge left to right, trailing edge right to
// left, where the index counts from the other end); the total width for an
// index outside the text.
double charIndexToX(const ShapedItems *items, int32_t index, bool leftToRight);
// The character at x, rounded to the nearer edge; 0 at or before the start,
// the length beyond the end; mirrored for right to left.
int32_t xToCharIndex(const ShapedItems *items, int32_t x, bool leftToRight);
// Breaks the text into lines no wider than limit (one line when limit < 1),
// at soft breaks where a line holds one, else where the limit falls.
// Answers false when the result could not be allocated (nothing kept).
bool layoutLines(const ShapedItems *items, int32_t limit, bool firstLineOnly, bool leftToRight, LineLayout *out);
void freeLineLayout(LineLayout *layout);
}

// Hit testing and line breaking over shaped items.
//
// Items are walked in order, summing their widths; inside an item the
// shaper's own positions are used, so complex and bidirectional scripts are
// measured as they are shown. A line ends at the last soft break before the
// width limit (white space after it is kept on the line, left to right), or
// where the limit falls when the line holds no break; every line holds at
// least one character and has a width, so the walk always advances.
#include "platpc/ntTextLayout.h"

#include <cstdlib>

namespace {

// The item holding character index (0 <= index < length).
int32_t itemOf(const ShapedItems *s, int32_t index) {
  int32_t i = 0;
  while (i + 1 < s->count && s->start[i + 1] <= index) i++;
  return i;
}

int64_t widthBefore(const ShapedItems *s, int32_t item) {
  int64_t x = 0;
  for (int32_t i = 0; i < item; i++) x += s->width[i];
  return x;
}

// x of an edge of a character; the total width outside the text.
int64_t edgeX(const ShapedItems *s, int32_t index, bool trailing) {
  if (index < 0 || index >= shapedLength(s)) return measureItems(s);
  int32_t item = itemOf(s, index);
  return widthBefore(s, item) + s->cpToX(s->context, item, index - s->start[item], trailing);
}

// The character whose cell holds x, without rounding to the nearer edge.
int32_t xToCharInItems(const ShapedItems *s, int64_t x, int32_t *trailing) {
  *trailing = 0;
  if (x <= 0) return 0;
  int64_t before = 0;
  for (int32_t i = 0; i < s->count; i++) {
    int64_t end = before + s->width[i];
    if (x > before && x <= end) {
      int32_t cp = 0;
      s->xToCp(s->context, i, (int32_t)(x - before), &cp, trailing);
      return s->start[i] + cp;
    }
    before = end;
  }
  return shapedLength(s);
}

bool append(LineLayout *out, int32_t characters, double width, bool firstLineOnly) {
  if (out->count + 2 > out->capacity) {
    int32_t capacity = out->capacity ? out->capacity * 2 : (firstLineOnly ? 2 : 8);
    auto *numbers = (double *)realloc(out->numbers, (size_t)capacity * sizeof(double));
    if (!numbers) return false;
    out->numbers = numbers;
    out->capacity = capacity;
  }
  out->numbers[out->count++] = characters;
  out->numbers[out->count++] = width;
  return true;
}

// The break of a line that does not fit, left to right.
int32_t breakLeftToRight(const ShapedItems *s, int32_t lineStart, int64_t lineX, int32_t limit) {
  int32_t trailing;
  int32_t atLimit = xToCharInItems(s, lineX + limit, &trailing);
  int32_t j = atLimit;
  while (j > lineStart && !s->softBreak[j] && !s->whiteSpace[j]) j--;
  if (j <= lineStart) j = atLimit;  // one word longer than the line: cut it
  if (j <= lineStart) j = lineStart + 1;
  int32_t length = shapedLength(s);
  while (j < length && s->whiteSpace[j]) j++;
  return j;
}

int32_t breakRightToLeft(const ShapedItems *s, int32_t lineStart, int64_t lineX, int32_t limit) {
  int32_t trailing, length = shapedLength(s);
  int32_t j = length - xToCharInItems(s, lineX + limit, &trailing);
  if (j <= lineStart) j = lineStart + 1;
  while (j > lineStart + 1 && j < length && s->whiteSpace[j]) j--;
  return j;
}

int64_t breakX(const ShapedItems *s, int32_t j, bool leftToRight) {
  if (leftToRight) return edgeX(s, j, false);
  return edgeX(s, shapedLength(s) - j - 1, true);
}

}  // namespace

extern "C" {

int32_t shapedLength(const ShapedItems *s) { return s->count ? s->start[s->count] : 0; }

int64_t measureItems(const ShapedItems *s) { return widthBefore(s, s->count); }

double charIndexToX(const ShapedItems *s, int32_t index, bool leftToRight) {
  if (!leftToRight) index = shapedLength(s) - index - 1;
  return (double)edgeX(s, index, !leftToRight);
}

int32_t xToCharIndex(const ShapedItems *s, int32_t x, bool leftToRight) {
  int32_t trailing, length = shapedLength(s);
  int32_t index = xToCharInItems(s, x, &trailing);
  if (index < length) index += trailing;
  return leftToRight ? index : length - index;
}

bool layoutLines(const ShapedItems *s, int32_t limit, bool firstLineOnly, bool leftToRight, LineLayout *out) {
  *out = {};
  int32_t length = shapedLength(s);
  int64_t total = measureItems(s);
  if (limit < 1) {
    if (append(out, length, (double)total, true)) return true;
    freeLineLayout(out);
    return false;
  }
  int32_t lineStart = 0;
  int64_t lineX = 0;
  for (;;) {
    int32_t j = length;
    if (total - lineX > limit)
      j = leftToRight ? breakLeftToRight(s, lineStart, lineX, limit) : breakRightToLeft(s, lineStart, lineX, limit);
    int64_t width = breakX(s, j, leftToRight) - lineX;
    while (width == 0 && j < length) width = breakX(s, ++j, leftToRight) - lineX;
    if (!append(out, j - lineStart, (double)width, firstLineOnly)) {
      freeLineLayout(out);
      return false;
    }
    if (firstLineOnly || j >= length) return true;
    lineStart = j;
    lineX += width;
  }
}

void freeLineLayout(LineLayout *layout) {
  free(layout->numbers);
  *layout = {};
}

}  // extern "C"

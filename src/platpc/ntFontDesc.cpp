// Font descriptions and the font list.
//
// A description is the face name, then height, weight, italic, underline,
// strike-out, character set name and font type, separated by "~"; width,
// escapement and orientation may follow. Reading is bounded: the face must
// fit the logical font's 32-unit field with its zero, and numbers are plain
// signed decimals, so "010" is ten (the list writes decimals only).
//
// The list holds every description in one growing buffer; a failed growth
// marks it failed and drops what does not fit, so a caller answers the
// allocation failure instead of a list with holes.
#include "platpc/ntFontDesc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The face, five numbers, the character set name, the type and the three optional numbers: 1 + 5 +
// 1 + 1 + 3.
constexpr int maxFields = 11;

size_t unitLength(const uint16_t *s) {
  size_t n = 0;
  while (s[n]) n++;
  return n;
}

// The loop stops at the first difference or at the end of a, and the last comparison then holds
// only if both ended there; "ab" and "abc" differ because 0 meets "c".
bool unitsEqual(const uint16_t *a, const uint16_t *b) {
  while (*a && *a == *b) a++, b++;
  return *a == *b;
}

// Appends to out at *at while there is room for the terminating zero.
struct Writer {
  uint16_t *out;
  size_t capacity, at;
  bool full;
  void unit(uint16_t u) {
    // One unit is held back for the zero, so a capacity of 4 takes three units. Once full is set
    // it stays set, and formatFontDescription answers 0 instead of a cut description.
    if (at + 1 >= capacity) {
      full = true;
      return;
    }
    out[at++] = u;
  }
  void ascii(const char *s) {
    while (*s) unit((uint8_t)*s++);
  }
  void number(int32_t v) {
    char digits[16];
    snprintf(digits, sizeof digits, "%d", (int)v);
    ascii(digits);
  }
};

// Takes an explicit length, as a field ends at "~" and not at a zero. An empty field or a lone
// sign is refused.
bool parseDecimal(const uint16_t *s, size_t n, int32_t *out) {
  size_t i = 0;
  bool negative = false;
  if (i < n && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  if (i == n) return false;
  int64_t v = 0;
  for (; i < n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
    // The limit is one above INT32_MAX so that -2147483648 can be read; the same digits without
    // the minus are refused after the loop. Stopping here also keeps v far from overflowing on
    // long digit strings.
    if (v > (int64_t)INT32_MAX + 1) return false;
  }
  v = negative ? -v : v;
  if (v > INT32_MAX || v < INT32_MIN) return false;
  *out = (int32_t)v;
  return true;
}

bool asciiEquals(const uint16_t *s, size_t n, const char *word) {
  size_t k = strlen(word);
  if (n != k) return false;
  for (size_t i = 0; i < n; i++)
    if (s[i] != (uint8_t)word[i]) return false;
  return true;
}

// needed counts units, the zero included. If realloc fails, the old buffer stays in the list with
// its descriptions and is freed by fontListFree. The buffer may move, so positions in it are kept
// as offsets.
bool grow(FontList *list, size_t needed) {
  if (list->used + needed <= list->capacity) return true;
  size_t capacity = list->capacity;
  while (list->used + needed > capacity) capacity += fontListGrowth;
  auto *text = (uint16_t *)realloc(list->text, capacity * sizeof(uint16_t));
  if (!text) {
    list->failed = true;
    return false;
  }
  list->text = text;
  list->capacity = capacity;
  return true;
}

void appendDescription(FontList *list, const FontDescriptionFields *font) {
  uint16_t buffer[fontFaceUnits + 8 * 12 + 32];
  size_t n = formatFontDescription(buffer, sizeof buffer / sizeof buffer[0], font);
  if (!n) return;
  // Only the description just before is compared. That is enough for a scalable face, whose sizes
  // and repeats become equal neighbours once their height is set to 0.
  if (list->count && unitsEqual(list->text + list->lastStart, buffer)) return;
  if (!grow(list, n + 1)) return;
  memcpy(list->text + list->used, buffer, (n + 1) * sizeof(uint16_t));
  list->lastStart = list->used;
  list->used += n + 1;
  list->count++;
}

}  // namespace

extern "C" {

// The buffer needs 20 units and is written only for a number without a name: 204 gives
// "special204". The answer may be a constant string, so use the result and not the buffer.
const char *fontCharSetName(int32_t charSet, char *buffer) {
  switch (charSet) {
  case 0: return "ansi";
  case 2: return "symbol";
  case 128: return "kanji";
  case 255: return "oem";
  default: snprintf(buffer, 20, "special%d", (int)charSet); return buffer;
  }
}

// Reverses fontCharSetName. "special238" gives 238; "special300", "special" alone and unknown
// names give -1. The range check matters because the value is later cut to a byte.
int32_t fontCharSetFromName(const uint16_t *name, size_t length) {
  static const struct {
    const char *name;
    int32_t charSet;
  } named[] = {{"ansi", 0}, {"symbol", 2}, {"kanji", 128}, {"oem", 255}};
  for (const auto &n : named)
    if (asciiEquals(name, length, n.name)) return n.charSet;
  constexpr size_t prefix = 7;  // "special"
  int32_t v;
  if (length > prefix && asciiEquals(name, prefix, "special") && parseDecimal(name + prefix, length - prefix, &v) &&
      v >= 0 && v <= 255)
    return v;
  return -1;
}

// Answers the length without the zero, or 0 if the text did not fit. Face System, height 16,
// weight 700 and a raster type 1 give "System~16~700~0~0~0~ansi~1". Width, escapement and
// orientation are not written.
size_t formatFontDescription(uint16_t *out, size_t capacity, const FontDescriptionFields *f) {
  if (!capacity) return 0;
  Writer w{out, capacity, 0, false};
  for (int i = 0; i < fontFaceUnits && f->face[i]; i++) w.unit(f->face[i]);
  const int32_t numbers[] = {f->height, f->weight, f->italic, f->underline, f->strikeOut};
  for (int32_t v : numbers) {
    w.unit('~');
    w.number(v);
  }
  char name[20];
  w.unit('~');
  w.ascii(fontCharSetName(f->charSet, name));
  w.unit('~');
  w.number(f->type);
  out[w.at] = 0;
  return w.full ? 0 : w.at;
}

int parseFontDescription(const uint16_t *text, size_t length, FontDescriptionFields *out) {
  memset(out, 0, sizeof *out);
  const uint16_t *field[maxFields];
  size_t fieldLength[maxFields];
  int fields = 0;
  size_t start = 0;
  // Going one step past the last unit lets the end of the text close the last field.
  // "System~16~700" gives fields of 6, 2 and 3 units; numbers that are left out stay zero. A
  // twelfth field is refused before it is stored.
  for (size_t i = 0; i <= length; i++) {
    if (i < length && text[i] != '~') continue;
    if (fields == maxFields) return 0;
    field[fields] = text + start;
    fieldLength[fields++] = i - start;
    start = i + 1;
  }
  if (fieldLength[0] == 0 || fieldLength[0] >= (size_t)fontFaceUnits) return 0;
  for (size_t i = 0; i < fieldLength[0]; i++) {
    if (!field[0][i]) return 0;
    out->face[i] = field[0][i];
  }
  // Places 0 and 6 are null because the face and the character set name are not numbers; the loop
  // starts at 1 and handles 6 apart, so neither is followed.
  int32_t *numbers[maxFields] = {nullptr,   &out->height, &out->weight, &out->italic, &out->underline,
                                 &out->strikeOut, nullptr, &out->type, &out->width, &out->escapement,
                                 &out->orientation};
  for (int k = 1; k < fields; k++) {
    if (k == 6) {
      if (!fieldLength[k]) continue;  // an empty name leaves the default set
      int32_t charSet = fontCharSetFromName(field[k], fieldLength[k]);
      if (charSet < 0) return 0;
      out->charSet = charSet;
    } else if (!parseDecimal(field[k], fieldLength[k], numbers[k])) {
      return 0;
    }
  }
  return 1;
}

bool fontListInit(FontList *list, const uint16_t *firstFace) {
  // Clearing first lets fontListFree run after either allocation failed. The failed mark is set
  // for the caller, who would otherwise take the result for a system without fonts.
  memset(list, 0, sizeof *list);
  list->faces = (uint16_t(*)[fontFaceUnits])calloc(fontListMaxFaces, sizeof *list->faces);
  list->text = (uint16_t *)malloc(fontListGrowth * sizeof(uint16_t));
  if (!list->faces || !list->text) {
    fontListFree(list);
    list->failed = true;
    return false;
  }
  list->capacity = fontListGrowth;
  fontListAddFace(list, firstFace);
  return true;
}

void fontListFree(FontList *list) {
  free(list->faces);
  free(list->text);
  list->faces = nullptr;
  list->text = nullptr;
  list->faceCount = 0;
  list->used = list->capacity = 0;
  list->count = 0;
}

void fontListAddFace(FontList *list, const uint16_t *face) {
  if (!list->faces || list->faceCount >= fontListMaxFaces || !face[0]) return;
  // Compares with the previous face and the first one only: repeats that come in a row are caught,
  // and so is the face entered by fontListInit.
  if (list->faceCount && (unitsEqual(list->faces[list->faceCount - 1], face) || unitsEqual(list->faces[0], face)))
    return;
  size_t n = unitLength(face);
  if (n >= (size_t)fontFaceUnits) n = fontFaceUnits - 1;
  memcpy(list->faces[list->faceCount], face, n * sizeof(uint16_t));
  list->faces[list->faceCount][n] = 0;
  list->faceCount++;
}

// Starts a face: call this, then fontListAddFont for each of its fonts, then fontListEndFace,
// which reads the two flags cleared here.
void fontListBeginFace(FontList *list) {
  list->faceScalable = false;
  list->faceHasFont = false;
}

void fontListAddFont(FontList *list, const FontDescriptionFields *font) {
  FontDescriptionFields f = *font;
  if (!(f.type & 1)) {  // not a raster font: any height
    f.height = 0;
    list->faceScalable = true;
  }
  list->lastFont = f;
  list->faceHasFont = true;
  appendDescription(list, &f);
}

void fontListEndFace(FontList *list) {
  // A face with raster fonts only gets one more entry of height 0, copied from its last font:
  // sizes 16 and 20 are listed as 16, 20 and 0. A scalable face already has such an entry.
  if (!list->faceHasFont || list->faceScalable) return;
  FontDescriptionFields f = list->lastFont;
  f.height = 0;
  appendDescription(list, &f);
}

// Start with an offset of 0; each call moves it past the description and its zero. The pointer
// leads into the list's buffer and is good until the list grows or is freed.
const uint16_t *fontListNext(const FontList *list, size_t *offset) {
  if (*offset >= list->used) return nullptr;
  const uint16_t *d = list->text + *offset;
  *offset += unitLength(d) + 1;
  return d;
}

}  // extern "C"

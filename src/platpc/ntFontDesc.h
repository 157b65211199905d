// Font descriptions of the Windows build: the "~"-separated text that the
// font list primitives answer and font creation reads, and the list builder
// that turns the system's font enumeration into those texts. No Windows
// headers: built on Linux too (quelmar_ntlogic) for the tests.
#pragma once
#include <cstddef>
#include <cstdint>

// A face name, zero-terminated, as the logical font holds it.
constexpr int fontFaceUnits = 32;
// Every field a description may carry.
struct FontDescriptionFields {
  uint16_t face[fontFaceUnits];
  int32_t height, weight, italic, underline, strikeOut;
  int32_t charSet;
  int32_t type;  // as the enumeration reported it; read and ignored
  int32_t width, escapement, orientation;
};

// The list stops collecting faces at this many.
constexpr int fontListMaxFaces = 512;
// The description buffer grows by this many units.
constexpr size_t fontListGrowth = 4096;

// Descriptions collected face by face, each zero-terminated in one buffer.
struct FontList {
  uint16_t (*faces)[fontFaceUnits];
  int faceCount;
  uint16_t *text;
  size_t used, capacity;
  int count;
  size_t lastStart;       // offset of the last description appended
  bool faceScalable;      // the current face had a font that is not raster
  bool faceHasFont;
  FontDescriptionFields lastFont;  // the current face's last font
  bool failed;            // an allocation failed; the list is incomplete
};

extern "C" {
// The character set's name in a description: "ansi", "symbol", "kanji",
// "oem", else "special<n>". buffer holds at least 20 bytes.
const char *fontCharSetName(int32_t charSet, char *buffer);
// The character set a name stands for, or -1 for a name of none of the forms.
int32_t fontCharSetFromName(const uint16_t *name, size_t length);

// Writes fields 1-8 into out (zero-terminated); answers the units written
// without the zero, or 0 when they do not fit in capacity.
size_t formatFontDescription(uint16_t *out, size_t capacity, const FontDescriptionFields *fields);
// Reads a description of 1 to 11 fields; absent trailing fields are 0.
// Numbers are signed decimals ("010" is ten). Answers 0 for a text that is
// not a description: an empty face or one that does not fit the face field,
// a field that is not a number, an unknown character set name, more than 11
// fields.
int parseFontDescription(const uint16_t *text, size_t length, FontDescriptionFields *out);

// The list: init with the first face (the device's own or "System"); add
// every family face; then for each face in order: fontListBeginFace, one
// fontListAddFont per font, fontListEndFace. false: an allocation failed.
bool fontListInit(FontList *list, const uint16_t *firstFace);
void fontListFree(FontList *list);
void fontListAddFace(FontList *list, const uint16_t *face);
void fontListBeginFace(FontList *list);
void fontListAddFont(FontList *list, const FontDescriptionFields *font);
void fontListEndFace(FontList *list);
// The description at offset (advances *offset past it); null at the end.
const uint16_t *fontListNext(const FontList *list, size_t *offset);
}

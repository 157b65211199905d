// Conversions between the image's platform strings and the UTF-16 text of
// the Windows system calls, used by the file primitives and the GUI.
//
// A platform string holds text in the ANSI code page, or, once primitive 472
// has set rawStringMode for the rest of the run, UTF-16 code units as they
// are (two bytes each, low byte first); raw conversions copy bytes.
//
// The code-page conversion itself is a seam (AnsiCodePage): the Windows
// program installs the system's at start (ntStringSystem.cpp); the default
// is Latin-1, which the Linux tests use or replace with their own.
// Every conversion is bounded by its destination: one that does not fit
// answers 0 (or null) instead of writing past it.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

struct AnsiCodePage {
  // Both answer the units (bytes) produced, or with a null destination the
  // units (bytes) needed; 0 when the text does not convert or fit.
  int (*toWide)(const char *source, int bytes, uint16_t *destination, int units);
  int (*toAnsi)(const uint16_t *source, int units, char *destination, int bytes);
};

extern "C" {
extern int rawStringMode;
extern AnsiCodePage ansiCodePage;

// UTF-16 (byteCount / 2 units) to the code page; answers the bytes produced.
int wideToAnsi(char *destination, const uint16_t *source, int byteCount, int destinationSize);
int wideToAnsiLength(const uint16_t *source, int byteCount);
// The code page to UTF-16; answers the bytes produced (units × 2).
int ansiToWide(uint16_t *destination, const char *source, int byteCount, int destinationUnits);
int ansiToWideLength(const char *source, int byteCount);

// The platform string as UTF-16 in buffer (capacity + 1 units, a zero unit
// after the text); null unless string is exactly of the platform string
// class, fits capacity units and (when not empty) converts to something.
uint16_t *copyPlatformStringToWide(Oop string, uint16_t *buffer, uint32_t capacity);
// The same for a file name, which must not hold a zero unit (the system
// would act on the shorter name).
uint16_t *copyPlatformNameToWide(Oop string, uint16_t *buffer, uint32_t capacity);
// A new platform string holding the UTF-16 form of string and a zero unit;
// 0 when string is no platform string or memory runs out.
Oop newWideStringFromPlatformString(Oop string);
// A new platform string of unitCount UTF-16 units; 0 when source is null,
// it does not convert, or memory runs out.
Oop platformStringFromWide(const uint16_t *source, uint32_t unitCount);
// The same for zero-terminated UTF-16 text.
Oop platformStringFromWideText(const uint16_t *source);
}

// Narrow text made from wide text (arguments and options at start), and the
// wide text it came from.
struct WideOrigin {
  const char *narrow;
  const uint16_t *wide;
};
// The wide text behind narrow: narrow is one of the origins' narrow texts or
// points into one past a prefix of ASCII bytes (an option's "-="), whose
// units match its bytes one for one; null for any other text.
const uint16_t *wideOriginOf(const char *narrow, const WideOrigin *origins, int count);

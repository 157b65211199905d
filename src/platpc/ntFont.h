// Fonts of the Windows build (ntFont): creation from a description, the
// font list, measuring and Uniscribe positions. Printing uses the first two
// with a printer's device context.
#pragma once
#include <windows.h>

#include "mman/mmObject.h"

// The font list's kinds: the screen, or a printer's device context.
constexpr uint32_t fontListScreen = 0x80000;
constexpr uint32_t fontListPrinter = 0x40000;

extern "C" {
// The font a description (zero-terminated, at most 127 units) gives on the
// device context (null: the screen's), its metrics in *metrics; null when
// the description is no description or the font cannot be made (the
// system's error is then the thread's last error).
HFONT createFontFromDescription(HDC dc, const wchar_t *description, TEXTMETRICW *metrics);
// An Array of the descriptions of every font of the device context, or 0
// with *failure the kind (1: no memory, 2: no font listed).
Oop fontListAsStrings(HDC dc, uint32_t kind, int *failure);
// A platform string of the text, or 0.
Oop stringFromWideText(const wchar_t *text, int units);
// A platform string argument as zero-terminated UTF-16 of at most maxUnits
// units (out holds maxUnits + 1); false when it is none, does not fit or
// convert, or holds a zero unit.
bool wideArgumentOf(Oop string, wchar_t *out, int maxUnits);
// The units start..stop (1-based) of a text argument: a two-byte string
// read as UTF-16, or a byte string translated through a table of 256 units
// (a byte object of at least 512 bytes), in a new buffer the caller frees.
// Null with *bad set for arguments that are refused, with *bad clear when
// the buffer cannot be had.
uint16_t *textArgumentUnits(Oop string, Oop start, Oop stop, Oop table, bool twoByte, int *count, bool *bad);
void initFontPrims(void);
}

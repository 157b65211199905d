// The layout decisions of Windows printing: pages of a text file, the
// framing of a PostScript file's chunks, and the printer's metrics. No
// Windows headers: built on Linux too (quelmar_ntlogic).
#pragma once
#include <cstddef>
#include <cstdint>

// A PostScript file goes to the printer in chunks of at most this many bytes,
// each behind its 2-byte little-endian length.
constexpr size_t postScriptChunkBytes = 1022;
constexpr char postScriptPrologue[] = "initgraphics\n";

// Text-file pages: lines numbered from 1 on each page, drawn at
// (line + 2) x lineHeight.
struct TextPager {
  int32_t lineHeight;
  int32_t pageLines;  // lines a page holds (at least 1)
  int32_t line;       // the next line's number on the current page
};

enum PageStepKind { psDraw, psNewPage };
struct PageStep {
  PageStepKind kind;
  int32_t y;              // psDraw: where the text goes
  size_t offset, count;   // psDraw: the units of the line drawn
};

// What 1204 answers besides the device's own numbers.
struct PrinterMetrics {
  int32_t pixelsPerInchX, pixelsPerInchY;
  double unitsX, unitsY;       // device pixels per 1/72 inch
  int32_t extentX, extentY;    // the page in 1/72 inch
  bool landscape;
};

// How an open document ends after its last page call: with EndDoc when the
// call succeeded (answered more than 0), otherwise with AbortDoc, so that a
// failed page neither leaves the spooler's job open nor prints a document
// that lacks the page.
enum DocumentEnd { deEndDocument, deAbortDocument };

extern "C" {
DocumentEnd documentEndAfter(int pageAnswer);
// A pager for a page physicalHeight device units high and lines lineHeight
// high: physicalHeight / lineHeight - 7 lines (at least 1).
void textPagerInit(TextPager *pager, int32_t physicalHeight, int32_t lineHeight);
// The steps for one line of n units as read (its line end included, when it
// has one): a form feed at its start begins a new page first; the line end
// itself is never drawn; a page that fills up is followed by a new one.
// steps holds 3; answers how many were written.
int textPagerLine(TextPager *pager, const uint16_t *line, size_t n, PageStep *steps);
// Whether the current page has lines (to be ended at the end of the file).
bool textPagerPageHasLines(const TextPager *pager);
// One chunk's escape data: the length, little-endian, then the bytes
// (n <= postScriptChunkBytes). out holds n + 2 bytes; answers n + 2.
size_t framePostScriptChunk(const uint8_t *bytes, size_t n, uint8_t *out);
// From HORZRES, VERTRES (pixels) and HORZSIZE, VERTSIZE (millimetres);
// false when a size is not positive.
bool printerMetricsFrom(int32_t horzRes, int32_t vertRes, int32_t horzSize, int32_t vertSize, PrinterMetrics *out);
}

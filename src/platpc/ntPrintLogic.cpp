// Printing decisions. The text pager drops a line's end only when it is one
// (a line cut by the reader's buffer or the file's last line without a line
// end keeps all of its characters), and a form feed starts a new page with
// what follows it as the page's first line.
#include "platpc/ntPrintLogic.h"

#include <cmath>

namespace {

constexpr int32_t reservedLines = 7;

// The units of a line without its line end.
size_t withoutLineEnd(const uint16_t *line, size_t n) {
  if (n && line[n - 1] == '\n') n--;
  if (n && line[n - 1] == '\r') n--;
  return n;
}

}  // namespace

extern "C" {

void textPagerInit(TextPager *pager, int32_t physicalHeight, int32_t lineHeight) {
  pager->lineHeight = lineHeight > 0 ? lineHeight : 1;
  int32_t lines = physicalHeight / pager->lineHeight - reservedLines;
  pager->pageLines = lines > 0 ? lines : 1;
  pager->line = 1;
}

int textPagerLine(TextPager *pager, const uint16_t *line, size_t n, PageStep *steps) {
  int count = 0;
  size_t start = 0;
  if (n && line[0] == '\f') {
    steps[count++] = {psNewPage, 0, 0, 0};
    pager->line = 1;
    start = 1;
    if (withoutLineEnd(line + 1, n - 1) == 0) return count;
  }
  size_t units = withoutLineEnd(line + start, n - start);
  steps[count++] = {psDraw, (pager->line + 2) * pager->lineHeight, start, units};
  if (++pager->line > pager->pageLines) {
    steps[count++] = {psNewPage, 0, 0, 0};
    pager->line = 1;
  }
  return count;
}

bool textPagerPageHasLines(const TextPager *pager) { return pager->line > 1; }

size_t framePostScriptChunk(const uint8_t *bytes, size_t n, uint8_t *out) {
  out[0] = (uint8_t)(n & 0xFF);
  out[1] = (uint8_t)(n >> 8);
  for (size_t i = 0; i < n; i++) out[2 + i] = bytes[i];
  return n + 2;
}

bool printerMetricsFrom(int32_t horzRes, int32_t vertRes, int32_t horzSize, int32_t vertSize, PrinterMetrics *out) {
  *out = {};
  if (horzSize <= 0 || vertSize <= 0) return false;
  out->extentX = horzSize * 720 / 254;
  out->extentY = vertSize * 720 / 254;
  if (out->extentX <= 0 || out->extentY <= 0) return false;
  out->pixelsPerInchX = (int32_t)std::lround(horzRes * 25.4 / horzSize);
  out->pixelsPerInchY = (int32_t)std::lround(vertRes * 25.4 / vertSize);
  out->unitsX = (double)horzRes / out->extentX;
  out->unitsY = (double)vertRes / out->extentY;
  out->landscape = horzSize >= vertSize;
  return true;
}

DocumentEnd documentEndAfter(int pageAnswer) { return pageAnswer > 0 ? deEndDocument : deAbortDocument; }

}  // extern "C"

// The colour policy of a display: what is reserved in the colormap that all
// its windows share, and the bitmap of the cells the display holds.
//
// On palette screens (PseudoColor) a colour cube and a ramp of greys are
// reserved so that the image's colours can be allocated shared later. The
// cube comes from, in this order: the colorCube resource, a standard colormap
// that another client published on the root window (RGB_DEFAULT_MAP), or a
// built-in table by colormap size. An exact reservation takes private cells,
// places the cube and the greys on runs of them and turns each into a shared
// read-only cell; when that cannot be done, the colours are allocated shared
// one by one wherever the server puts them. Failed allocations are skipped.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ext/exError.h"
#include "plat/x11Display.h"

// Reserves colours for a newly opened display by the class of its visual and marks the cells
// obtained in the record's bitmap. prepareColormap copies the connection, colormap and size into a
// Policy, so the record's colour model and colormap must be set before it runs, and then picks one
// policy by class. The PseudoColor sources describe a cube and a list of greys, which
// reserveWithFallback places exactly or, failing that, colour by colour. The static colorCube is
// shared between displays: prepareColormap resets it, and it is filled in again where a cube is
// known to lie on fixed cells.
static const char reportedPath[] = "src/plat/x11Colormap";

// The cube reserved on the last display opened, in the layout of an X
// standard colormap (colormap -1 when none).
struct ColorCube {
  XStandardColormap map;
  // Borrowed from the display's record, which owns the bitmap and frees it when the display is
  // unregistered.
  uint8_t *cellBitmap;
};
static ColorCube colorCube = {{(Colormap)-1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, nullptr};

struct CubeRow {
  int minimum, red, green, blue, greys;
};
// Each minimum is the cells of the cube plus its greys: 5 * 7 * 5 + 14 = 189, 2 * 3 * 2 + 4 = 16,
// 2 * 2 * 2 + 4 = 12. The rows must stay in descending order, because the first one that fits is
// taken.
static const CubeRow cubeTable[] = {{189, 5, 7, 5, 14}, {16, 2, 3, 2, 4}, {12, 2, 2, 2, 4}, {0, 0, 0, 0, 0}};

// A colormap of 256 cells gets the 189 row, one of 64 the 16 row, and one of 8 the row of zeros,
// which tells tableCube to reserve nothing.
static const CubeRow &cubeRowFor(int size) {
  for (const CubeRow &row : cubeTable)
    if (row.minimum <= size) return row;
  return cubeTable[3];
}

namespace {

// The values that the helpers need for one display, copied from its record; the record itself is
// kept for its bitmap and colour model.
struct Policy {
  DisplayResourceNode *record;
  Display *display;
  Colormap colormap;
  int size;
};

bool allocShared(Policy &p, unsigned short red, unsigned short green, unsigned short blue, int flags = DoRed | DoGreen | DoBlue) {
  XColor color{};
  color.red = red;
  color.green = green;
  color.blue = blue;
  color.flags = (char)flags;
  // The server picks the cell and returns its number in color.pixel, so the cell to mark is known
  // only after the call.
  if (!XAllocColor(p.display, p.colormap, &color)) return false;
  markCell(p.record, color.pixel);
  return true;
}

// Divides the range into count + 1 steps, so that for i from 1 to count neither black nor white
// appears: a count of 4 gives 13107, 26214, 39321 and 52428.
unsigned short greyLevel(int i, int count) { return (unsigned short)lround(65535.0 / (count + 1) * i); }

// Recovers one channel of the cube from the cell's offset t. In the 5 by 7 by 5 cube with
// multipliers 35, 5 and 1, offset 42 has red step 1 of 4, green step 1 of 6 and blue step 2 of 4,
// that is 16383, 10922 and 32767.
unsigned short cubeValue(unsigned long t, unsigned long multiplier, unsigned long maximum) {
  // A channel with a single level has maximum 0 and would divide by zero below, as would a
  // multiplier of 0.
  if (maximum == 0 || multiplier == 0) return 0;
  return (unsigned short)((t / multiplier % (maximum + 1)) * 65535 / maximum);
}

// The cubes passed here have been accepted by cubeFits or come from the built-in table, so the
// product cannot overflow.
unsigned long cubeCells(const XStandardColormap &cube) {
  return (cube.red_max + 1) * (cube.green_max + 1) * (cube.blue_max + 1);
}

// A cube no larger than the colormap: anything larger cannot be reserved, and
// its cells would be walked one by one (a round trip each) in the fallback.
bool cubeFits(const XStandardColormap &cube, int size) {
  // Each maximum is checked alone first: the largest unsigned long would wrap to 0 when 1 is
  // added, and a product of 0 would pass as a cube that fits.
  if (cube.red_max >= (unsigned long)size || cube.green_max >= (unsigned long)size ||
      cube.blue_max >= (unsigned long)size)
    return false;
  uint64_t cells = (uint64_t)(cube.red_max + 1) * (cube.green_max + 1) * (cube.blue_max + 1);
  return cells <= (uint64_t)size;
}

// Longest run of consecutive values in a sorted list: the last of equal runs.
void longestRun(const std::vector<unsigned long> &cells, size_t from, size_t to, unsigned long &start,
                unsigned long &length) {
  start = 0;
  length = 0;
  size_t i = from;
  while (i < to) {
    size_t j = i + 1;
    while (j < to && cells[j] == cells[j - 1] + 1) j++;
    // The comparison accepts equality so that a later run of the same length wins: 1, 2, 3, 7, 8,
    // 9 gives start 7 and length 3. An empty range leaves length 0, which the callers find too
    // short.
    if (j - i >= length) {
      start = cells[i];
      length = j - i;
    }
    i = j;
  }
}

// Needs a sorted list: it finds base by binary search and then expects base + 1, base + 2 and so
// on in the following entries. A count of 0 is true for any base.
bool allAllocated(const std::vector<unsigned long> &cells, unsigned long base, unsigned long count) {
  auto at = std::lower_bound(cells.begin(), cells.end(), base);
  for (unsigned long k = 0; k < count; k++, ++at)
    if (at == cells.end() || *at != base + k) return false;
  return true;
}

// Turns a private cell into a shared one holding the colour.
bool setCell(Policy &p, unsigned long pixel, unsigned short red, unsigned short green, unsigned short blue,
             std::vector<unsigned long> &taken, std::vector<unsigned long> &shared) {
  // The cell is freed so that the server can hand it out again as a shared one. It leaves the
  // taken list at once, since a later failure would otherwise free it a second time, which is a
  // protocol error.
  XFreeColors(p.display, p.colormap, &pixel, 1, 0);
  taken.erase(std::remove(taken.begin(), taken.end(), pixel), taken.end());
  XColor color{};
  color.red = red;
  color.green = green;
  color.blue = blue;
  color.flags = DoRed | DoGreen | DoBlue;
  if (!XAllocColor(p.display, p.colormap, &color)) return false;
  // The usual outcome, because reserveExactly holds the other cells it could get and the one just
  // freed is then the likely choice.
  if (color.pixel == pixel) {
    shared.push_back(pixel);
    markCell(p.record, pixel);
    return true;
  }
  // The server answered with another cell that it shares for this colour. That one is given back,
  // and the wanted cell is allocated again as a private one and coloured by hand, so that the cube
  // keeps its layout.
  XFreeColors(p.display, p.colormap, &color.pixel, 1, 0);
  unsigned long privateCell;
  if (!XAllocColorCells(p.display, p.colormap, False, nullptr, 0, &privateCell, 1)) return false;
  // The wanted cell has gone elsewhere. The one received is in neither list, so it must be freed
  // here before giving up.
  if (privateCell != pixel) {
    XFreeColors(p.display, p.colormap, &privateCell, 1, 0);
    return false;
  }
  // XAllocColor has replaced the three values with those the server really used, and these are
  // what gets stored; the flags tell XStoreColor to set all three channels.
  color.pixel = pixel;
  XStoreColor(p.display, p.colormap, &color);
  shared.push_back(pixel);
  markCell(p.record, pixel);
  return true;
}

// Clears the whole bitmap, rounded up to full bytes: 12 cells take 2 bytes. Nothing is lost,
// because an exact reservation is tried before any other cell of the display is marked.
void clearBitmap(Policy &p) {
  if (p.record->cellBitmap) memset(p.record->cellBitmap, 0, (size_t)(p.size + 7) / 8);
}

// May move cube.base_pixel and greyBase when the wanted cells are not to be had. On failure it
// releases what it took and clears the marks, so the caller can start afresh.
bool reserveExactly(Policy &p, XStandardColormap &cube, const std::vector<XColor> &greys, unsigned long &greyBase) {
  unsigned long n = cubeCells(cube);
  unsigned long count = greys.size();
  std::vector<unsigned long> cells;
  // XAllocColorCells grants the full number or nothing, so the request shrinks by one until it
  // succeeds: with 10 of 256 cells in use, the eleventh request, for 246, is granted.
  for (int want = p.size; want > 0; want--) {
    cells.resize((size_t)want);
    if (XAllocColorCells(p.display, p.colormap, False, nullptr, 0, cells.data(), (unsigned)want)) break;
    cells.clear();
  }
  if (cells.empty()) return false;
  // The order returned by the server is not relied on; the run search and the binary searches
  // below need ascending pixels.
  std::sort(cells.begin(), cells.end());
  std::vector<unsigned long> shared;
  // Between them the two lists hold what is still allocated: setCell moves a pixel from cells to
  // shared, and drops it from both when it fails.
  auto fail = [&] {
    if (!cells.empty()) XFreeColors(p.display, p.colormap, cells.data(), (int)cells.size(), 0);
    if (!shared.empty()) XFreeColors(p.display, p.colormap, shared.data(), (int)shared.size(), 0);
    clearBitmap(p);
    return false;
  };
  if (cells.size() < n + count) return fail();
  if (!allAllocated(cells, cube.base_pixel, n)) {
    unsigned long start, length;
    longestRun(cells, 0, cells.size(), start, length);
    if (length < n) return fail();
    // Uses the upper end of the run: if cells 40 to 239 are free and the cube needs 175, it starts
    // at 40 + 200 - 175 = 65 and the space below stays in one piece for the greys.
    cube.base_pixel = start + length - n;
  }
  unsigned long cubeEnd = cube.base_pixel + n;
  if (count > 0) {
    // Both ranges exclude their end. The overlap can arise from the move above: greys wanted at 67
    // to 80 collide with a cube moved to 65 to 239.
    bool overlaps = greyBase < cubeEnd && cube.base_pixel < greyBase + count;
    if (overlaps || !allAllocated(cells, greyBase, count)) {
      // Splits the sorted cells around the cube, so that neither search can return a run that
      // includes cube cells.
      size_t below = (size_t)(std::lower_bound(cells.begin(), cells.end(), cube.base_pixel) - cells.begin());
      size_t above = (size_t)(std::lower_bound(cells.begin(), cells.end(), cubeEnd) - cells.begin());
      unsigned long start, length;
      longestRun(cells, 0, below, start, length);
      // The space above is searched only when the space below is too short.
      if (length < count) longestRun(cells, above, cells.size(), start, length);
      if (length < count) return fail();
      // Again the upper end of the run: with 40 to 64 left below the cube, 14 greys start at 40 +
      // 25 - 14 = 51 and end just under it.
      greyBase = start + length - count;
    }
  }
  for (unsigned long t = 0; t < n; t++)
    if (!setCell(p, cube.base_pixel + t, cubeValue(t, cube.red_mult, cube.red_max),
                 cubeValue(t, cube.green_mult, cube.green_max), cubeValue(t, cube.blue_mult, cube.blue_max), cells, shared))
      return fail();
  for (unsigned long k = 0; k < count; k++)
    if (!setCell(p, greyBase + k, greys[k].red, greys[k].green, greys[k].blue, cells, shared)) return fail();
  std::vector<unsigned long> rest;
  for (unsigned long pixel : cells)
    if (!(pixel >= cube.base_pixel && pixel < cubeEnd) && !(pixel >= greyBase && pixel < greyBase + count))
      rest.push_back(pixel);
  // Private cells that neither range needed go back to the server, for this client's later shared
  // allocations and for other clients.
  if (!rest.empty()) XFreeColors(p.display, p.colormap, rest.data(), (int)rest.size(), 0);
  cube.colormap = p.colormap;
  // Recorded only after each cell is in place. When the colours are allocated one by one instead,
  // the map keeps colormap -1, as those cells need not form a cube.
  colorCube.map = cube;
  colorCube.cellBitmap = p.record->cellBitmap;
  return true;
}

// Takes the cube and the grey base by value, so a move made by a failed attempt does not reach the
// caller. The greys are requested before the cube and so get cells first when few are left.
void reserveWithFallback(Policy &p, XStandardColormap cube, const std::vector<XColor> &greys, unsigned long greyBase) {
  if (reserveExactly(p, cube, greys, greyBase)) return;
  for (const XColor &grey : greys) allocShared(p, grey.red, grey.green, grey.blue);
  for (unsigned long t = 0; t < cubeCells(cube); t++)
    allocShared(p, cubeValue(t, cube.red_mult, cube.red_max), cubeValue(t, cube.green_mult, cube.green_max),
                cubeValue(t, cube.blue_mult, cube.blue_max));
}

// The vector is indexed from 0 but the levels from 1; a count of zero or less gives an empty list.
std::vector<XColor> greyLevels(int count) {
  std::vector<XColor> greys((size_t)(count > 0 ? count : 0));
  for (int i = 1; i <= count; i++) {
    XColor &c = greys[(size_t)i - 1];
    c.red = c.green = c.blue = greyLevel(i, count);
  }
  return greys;
}

// Returns -1 for an id the server does not know and then leaves colormapSize as the caller set it.
// Of several answers the deepest counts.
int visualClassOf(Display *display, VisualID id, int &colormapSize) {
  XVisualInfo pattern{};
  pattern.visualid = id;
  int count = 0;
  XVisualInfo *answers = XGetVisualInfo(display, VisualIDMask, &pattern, &count);
  if (!answers || count <= 0) return -1;
  XVisualInfo *deepest = answers;
  for (int i = 1; i < count; i++)
    if (answers[i].depth > deepest->depth) deepest = &answers[i];
  int cls = deepest->c_class;
  colormapSize = deepest->colormap_size;
  XFree(answers);
  return cls;
}

// A standard colormap published on the root window for this colour model.
bool publishedMap(Policy &p, Atom property, XStandardColormap &found) {
  Display *d = p.display;
  XStandardColormap *maps = nullptr;
  int count = 0;
  if (!XGetRGBColormaps(d, DefaultRootWindow(d), &maps, &count, property) || !maps) return false;
  int copyFrom = 0;
  getBooleanX11Resource(d, "copyFromRGBDefaultMap", "CopyFromRGBDefaultMap", &copyFrom);
  VisualID model = p.record->colorModel.visualid;
  bool ok = false;
  for (int i = 0; i < count && !ok; i++) {
    bool sameModel = maps[i].visualid == model || (maps[i].visualid == 0 && model == 0);
    if (!cubeFits(maps[i], p.size)) continue;
    // Pixel numbers have a meaning only within their colormap, so a map for another one is
    // accepted only when the resource allows its colours to be copied.
    if (sameModel && (copyFrom || maps[i].colormap == p.colormap)) {
      found = maps[i];
      ok = true;
    }
  }
  // The second pass relaxes the match to any PseudoColor visual whose colormap has the same size.
  if (!ok && copyFrom && p.record->colorModel.c_class == PseudoColor) {
    for (int i = 0; i < count && !ok; i++) {
      int size = 0;
      if (visualClassOf(d, maps[i].visualid, size) == PseudoColor && size == p.size && cubeFits(maps[i], p.size)) {
        found = maps[i];
        ok = true;
      }
    }
  }
  XFree(maps);
  return ok;
}

// Changes the bitmap alone; the server is not asked for these cells.
void markCube(Policy &p, const XStandardColormap &cube) {
  for (unsigned long t = 0; t < cubeCells(cube); t++) markCell(p.record, cube.base_pixel + t);
}

// Black and white are left out, in line with greyLevel, so that they do not lengthen a ramp of
// greys.
bool isGreyCell(const XColor &c) { return c.red == c.green && c.green == c.blue && c.red != 0 && c.red != 65535; }

// The longest run of grey cells among pixels [from, to): the last of equal runs.
void greyRun(Policy &p, Colormap colormap, unsigned long from, unsigned long to, unsigned long &start,
             unsigned long &length) {
  start = 0;
  length = 0;
  // The best run is updated while the current one grows, so a run that reaches the end of the
  // range needs no extra step after the loop. Each pixel costs a round trip.
  unsigned long runStart = from, run = 0;
  if (to > (unsigned long)p.size) to = (unsigned long)p.size;  // a published base pixel may lie anywhere
  for (unsigned long pixel = from; pixel < to; pixel++) {
    XColor c{};
    c.pixel = pixel;
    XQueryColor(p.display, colormap, &c);
    if (isGreyCell(c)) {
      if (run == 0) runStart = pixel;
      run++;
      if (run >= length) {
        start = runStart;
        length = run;
      }
    } else {
      run = 0;
    }
  }
}

void staticPolicy(Policy &p) {
  XStandardColormap cube;
  if (publishedMap(p, XA_RGB_DEFAULT_MAP, cube)) {
    colorCube.map = cube;
    colorCube.cellBitmap = p.record->cellBitmap;
    markCube(p, cube);
  }
  for (int pixel = 0; pixel < p.size; pixel++) {
    XColor c{};
    c.pixel = (unsigned long)pixel;
    XQueryColor(p.display, p.colormap, &c);
    // The colours of a static visual are fixed, so asking for the colour just read succeeds on an
    // existing cell. The cell returned is marked, which may be another one with the same colour.
    if (XAllocColor(p.display, p.colormap, &c)) markCell(p.record, c.pixel);
  }
}

void grayScalePolicy(Policy &p) {
  // A single cell would make the division below divide by zero.
  if (p.size < 2) return;
  double step = 65535.0 / (p.size - 1);
  XStandardColormap grey;
  if (publishedMap(p, XA_RGB_GRAY_MAP, grey)) {
    // The published map supplies the number of levels, and its pixel formula drops those beyond
    // the colormap; the server still chooses the cells. cubeFits has kept red_max below the size,
    // so k * step stays within 16 bits: the step is 257 for 256 cells.
    for (unsigned long k = 0; k <= grey.red_max; k++)
      if (k * grey.red_mult + grey.base_pixel < (unsigned long)p.size) {
        auto v = (unsigned short)lround(k * step);
        allocShared(p, v, v, v);
      }
    return;
  }
  for (int i = 0; i < p.size; i++) {
    auto v = (unsigned short)(i * step);
    allocShared(p, v, v, v);
  }
}

bool configuredCube(Policy &p) {
  XrmValue value;
  char *type = nullptr;
  if (!getX11Resource(p.display, "colorCube", "ColorCube", &type, &value) || !type || strcmp(type, "String") != 0)
    return false;
  unsigned long v[9];
  // The order is maximum and multiplier for red, green and blue, the base pixel, then the first
  // grey cell and the number of greys. The built-in cube for 256 cells would read "4, 35, 6, 5, 4,
  // 1, 81; 67, 14".
  if (sscanf(value.addr, "%lu, %lu, %lu, %lu, %lu, %lu, %lu; %lu, %lu", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
             &v[6], &v[7], &v[8]) != 9)
    return false;
  unsigned long size = (unsigned long)p.size;
  // The first sum is the offset of the cube's last cell, 4 * 35 + 6 * 5 + 4 * 1 = 174 in that
  // example; the second is the end of the greys, 81.
  if (v[1] * v[0] + v[3] * v[2] + v[5] * v[4] >= size || v[7] + v[8] >= size) return false;
  XStandardColormap cube{};
  cube.red_max = v[0];
  cube.red_mult = v[1];
  cube.green_max = v[2];
  cube.green_mult = v[3];
  cube.blue_max = v[4];
  cube.blue_mult = v[5];
  cube.base_pixel = v[6];
  cube.visualid = p.record->colorModel.visualid;
  if (!cubeFits(cube, p.size)) return false;
  // From here the resource counts as used even if the exact reservation fails, and no other source
  // is tried.
  reserveWithFallback(p, cube, greyLevels((int)v[8]), v[7]);
  return true;
}

bool publishedCube(Policy &p) {
  XStandardColormap map;
  if (!publishedMap(p, XA_RGB_DEFAULT_MAP, map)) return false;
  unsigned long n = cubeCells(map);
  unsigned long lowStart, lowLength, highStart, highLength;
  // A ramp of greys may lie on either side of the cube; the longer one is used, and the lower one
  // when both are equal.
  greyRun(p, map.colormap, 0, map.base_pixel, lowStart, lowLength);
  greyRun(p, map.colormap, map.base_pixel + n, (unsigned long)p.size, highStart, highLength);
  unsigned long greyBase = lowLength >= highLength ? lowStart : highStart;
  unsigned long count = lowLength >= highLength ? lowLength : highLength;
  // One grey cell by itself is not taken for a ramp.
  if (count == 1) count = 0;
  // In the display's own colormap the cells are used where they are. Otherwise their colours are
  // read from the foreign colormap and reserved here, at the same pixels if possible.
  if (map.colormap == p.colormap) {
    colorCube.map = map;
    colorCube.cellBitmap = p.record->cellBitmap;
    markCube(p, map);
    for (unsigned long k = 0; k < count; k++) {
      XColor c{};
      c.pixel = greyBase + k;
      XQueryColor(p.display, p.colormap, &c);
      if (XAllocColor(p.display, p.colormap, &c)) markCell(p.record, c.pixel);
    }
  } else {
    std::vector<XColor> greys(count);
    for (unsigned long k = 0; k < count; k++) {
      greys[k].pixel = greyBase + k;
      XQueryColor(p.display, map.colormap, &greys[k]);
    }
    XStandardColormap cube = map;
    reserveWithFallback(p, cube, greys, greyBase);
  }
  const CubeRow &row = cubeRowFor(p.size);
  // Three quarters of the table's greys are the least wanted: 14 gives 10 and 4 gives 3. If fewer
  // were found, that many evenly spaced levels are requested in addition.
  int extra = (int)(row.greys * 0.75);
  if ((unsigned long)extra > count)
    for (const XColor &grey : greyLevels(extra)) allocShared(p, grey.red, grey.green, grey.blue);
  return true;
}

void tableCube(Policy &p) {
  const CubeRow &row = cubeRowFor(p.size);
  if (row.red == 0) return;
  XStandardColormap cube{};
  cube.red_max = (unsigned long)row.red - 1;
  cube.green_max = (unsigned long)row.green - 1;
  cube.blue_max = (unsigned long)row.blue - 1;
  // Blue varies fastest, then green, then red: the multipliers are 35, 5 and 1 for 5 by 7 by 5.
  cube.red_mult = (unsigned long)(row.green * row.blue);
  cube.green_mult = (unsigned long)row.blue;
  cube.blue_mult = 1;
  // The cube fills the top of the colormap with the greys right below: for 256 cells, 81 to 255
  // and 67 to 80. The row's minimum keeps both bases from going below 0; with 189 cells the greys
  // start at 0.
  cube.base_pixel = (unsigned long)(p.size - row.red * row.green * row.blue);
  cube.visualid = p.record->colorModel.visualid;
  reserveWithFallback(p, cube, greyLevels(row.greys), cube.base_pixel - (unsigned long)row.greys);
}

void pseudoColorPolicy(Policy &p) {
  if (!configuredCube(p) && !publishedCube(p)) tableCube(p);
  int screen = DefaultScreen(p.display);
  // BlackPixel and WhitePixel are cells of the default colormap and say nothing about a colormap
  // of the display's own.
  if (p.colormap == DefaultColormap(p.display, screen)) {
    markCell(p.record, BlackPixel(p.display, screen));
    markCell(p.record, WhitePixel(p.display, screen));
  }
}

void directColorPolicy(Policy &p) {
  const unsigned long masks[3] = {p.record->colorModel.red_mask, p.record->colorModel.green_mask,
                                  p.record->colorModel.blue_mask};
  const int flags[3] = {DoRed, DoGreen, DoBlue};
  for (int channel = 0; channel < 3; channel++) {
    // Shifting the mask down to its lowest set bit gives the channel's largest value, 255 for
    // 0xff0000. The test for zero ends the loop for an empty mask.
    unsigned long levels = masks[channel];
    while (levels && !(levels & 1)) levels >>= 1;
    if (levels > 65535)
      reportFatal("Colormap stimulus mask is invalid (out of range).", esFatal | esCausePlatform, reportedPath, __LINE__);
    for (unsigned long k = 0; k < levels; k++) {
      auto v = (unsigned short)lround(k * 65535.0 / levels);
      // Each channel is requested alone, with the other two at zero.
      allocShared(p, channel == 0 ? v : 0, channel == 1 ? v : 0, channel == 2 ? v : 0, flags[channel]);
    }
  }
}

}  // namespace

extern "C" void prepareColormap(DisplayResourceNode *record) {
  Policy p{record, record->display, record->colormap, record->colorModel.colormap_size};
  int cls = record->colorModel.c_class;
  if (cls != TrueColor && cls != DirectColor) {
    if (p.size < 0)
      reportFatal("Colormap size is invalid (negative).", esFatal | esCausePlatform, reportedPath, __LINE__);
    // One bit per cell, rounded up to bytes. The extra byte keeps the request above zero for an
    // empty colormap, where calloc could return null and look like a failure.
    record->cellBitmap = (uint8_t *)calloc((size_t)(p.size + 7) / 8 + 1, 1);
    if (!record->cellBitmap)
      reportFatal("Unable to allocate space for colorcell status table.", esFatal | esCausePlatform, reportedPath,
                  __LINE__);
  }
  // Forgets the cube of the display opened before, which has no meaning for this one.
  colorCube.map.colormap = (Colormap)-1;
  switch (cls) {
    case StaticGray:
    case StaticColor: staticPolicy(p); break;
    case GrayScale: grayScalePolicy(p); break;
    case PseudoColor: pseudoColorPolicy(p); break;
    case DirectColor: directColorPolicy(p); break;
    // TrueColor needs no reservation, since its pixels are computed from the channel masks.
    default: break;
  }
}

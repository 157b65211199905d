// Drag decisions. Snapping rounds halves away from zero by the sign of the
// coordinate itself (not of its distance from the phase), in single
// precision, as the image's grid expects; an axis without a step is never
// snapped and keeps its coordinate.
#include "platpc/ntDragLogic.h"

#include <cmath>
#include <cstdlib>

namespace {

// Works out drag coordinates and end conditions without keeping any state. rubberBandStart checks
// the arguments and fills a RubberBandStart with the start corner, the grid phases and the snapped
// bounds; winRubberBandCoordinate takes a phase and bounds like these and turns one pointer
// coordinate into a corner coordinate. The button tests stand apart from both. clampTo takes 64
// bits so that a sum may pass the 32-bit range before it is cut to its bounds.
int32_t clampTo(int64_t v, int32_t low, int32_t high) { return (int32_t)(v < low ? low : v > high ? high : v); }

}  // namespace

extern "C" {

// The half follows the sign of v, so the answer need not be the nearest grid line: v 2, step 10,
// phase 8 gives -0.6 + 0.5, truncated to 0, hence 8 and not -2.
int32_t winDragSnap(int32_t v, int32_t step, int32_t phase) {
  float q = (float)((double)v - phase) / (float)step;
  float cells = std::trunc(q + (v >= 0 ? 0.5f : -0.5f));
  return (int32_t)((int64_t)phase + (int64_t)step * (int64_t)cells);
}

// The remainder takes the sign of phase, so step is added once: -3 with step 10 gives -3, then 7.
int32_t dragPhase(int64_t phase, int32_t step) { return (int32_t)(((phase % step) + step) % step); }

int32_t winRubberBandCoordinate(int32_t pointer, int32_t anchor, int32_t minimum, int32_t step, int32_t phase,
                                int32_t low, int32_t high, int32_t previous) {
  int64_t v = winDragSnap(clampTo(pointer, low, high), step, phase);
  int64_t distance = v - anchor;
  if (std::llabs(distance) < minimum) {
    int64_t shortfall = minimum - std::llabs(distance);
    // Rounds the shortfall up to whole steps to stay on the grid. Anchor 100, minimum 16, step 5,
    // phase 0, pointer 107: snapped to 105, shortfall 11, push 15, corner 120.
    int64_t push = (shortfall + step - 1) / step * step;
    // A corner exactly on the anchor has no side and is pushed in the positive direction.
    v += distance < 0 ? -push : push;
    if (v < low || v > high) return previous;
  }
  return (int32_t)v;
}

bool dragFollowHolds(uint32_t buttons, uint32_t mask, bool follow) { return follow == ((buttons & mask) != 0); }

bool dragPollEnds(uint32_t previous, uint32_t now, uint32_t mask, bool follow) {
  bool was = (previous & mask) != 0, is = (now & mask) != 0;
  return follow ? was && !is : is && !was;
}

bool rubberBandStart(int32_t ax, int32_t ay, int32_t width, int32_t height, int32_t minWidth, int32_t minHeight,
                     int32_t stepX, int32_t stepY, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                     RubberBandStart *out) {
  *out = {};
  if (stepX < 0 || stepY < 0) return false;
  int64_t cx = (int64_t)ax + (width > minWidth ? width : minWidth);
  int64_t cy = (int64_t)ay + (height > minHeight ? height : minHeight);
  out->cornerX = clampTo(cx, x0, x1);
  out->cornerY = clampTo(cy, y0, y1);
  // Clamping may have pulled the corner in, so the minimum is tested against the clamped corner.
  if ((int64_t)out->cornerX - ax < minWidth || (int64_t)out->cornerY - ay < minHeight) return false;
  if ((stepX && out->cornerX == INT32_MIN) || (stepY && out->cornerY == INT32_MIN)) return false;
  out->phaseX = stepX ? dragPhase(out->cornerX, stepX) : 0;
  out->phaseY = stepY ? dragPhase(out->cornerY, stepY) : 0;
  out->x0 = stepX ? winDragSnap(x0, stepX, out->phaseX) : x0;
  out->y0 = stepY ? winDragSnap(y0, stepY, out->phaseY) : y0;
  out->x1 = x1, out->y1 = y1;
  // Compared with the unsnapped far bound; that bound is snapped only when the corner follows.
  out->follows = x1 >= out->x0 && y1 >= out->y0;
  if (out->follows) {
    if (stepX) out->x1 = winDragSnap(x1, stepX, out->phaseX);
    if (stepY) out->y1 = winDragSnap(y1, stepY, out->phaseY);
  }
  int64_t w = std::llabs((int64_t)out->cornerX - ax), h = std::llabs((int64_t)out->cornerY - ay);
  int64_t left = out->cornerX < ax ? out->cornerX : ax, top = out->cornerY < ay ? out->cornerY : ay;
  if (w < minWidth || h < minHeight || left < -32768 || left > 32767 || top < -32768 || top > 32767 || w > 65535 ||
      h > 65535)
    return false;
  return true;
}

}  // extern "C"

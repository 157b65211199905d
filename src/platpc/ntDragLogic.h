// The decisions of the Windows drag animation (935, 936): grid snapping,
// the rubber band's corner, and when a drag ends. No Windows headers: built
// on Linux too (quelmar_ntlogic).
#pragma once
#include <cstdint>

// Button masks by selector 0-3: any, left, middle, right (left 1, middle 2, right 4).
constexpr uint32_t dragButtonMasks[4] = {7, 1, 2, 4};

struct RubberBandStart {
  int32_t cornerX, cornerY;
  int32_t phaseX, phaseY;          // the grid passes through the start corner
  int32_t x0, y0, x1, y1;          // the bounds, snapped
  bool follows;                    // false: the corner stays where it starts
};

extern "C" {
// p + g * trunc((v - p) / g + r), the quotient in single precision, r = +0.5
// for v >= 0 and -0.5 for v < 0 (step >= 1).
int32_t winDragSnap(int32_t v, int32_t step, int32_t phase);
// A phase brought into 0..step - 1 (step >= 1).
int32_t dragPhase(int64_t phase, int32_t step);
// The rubber band's corner on an axis with a step for a pointer coordinate:
// clamped to low..high and snapped; pushed away from the anchor to the
// minimum in whole steps; previous when that leaves low..high.
int32_t winRubberBandCoordinate(int32_t pointer, int32_t anchor, int32_t minimum, int32_t step, int32_t phase,
                                int32_t low, int32_t high, int32_t previous);
// Whether the drag goes on with these buttons down now (follow: a selected
// button held; else none pressed).
bool dragFollowHolds(uint32_t buttons, uint32_t mask, bool follow);
// Whether a poll ends the drag: follow, a selected button released since the
// previous poll; else one pressed since then.
bool dragPollEnds(uint32_t previous, uint32_t now, uint32_t mask, bool follow);
// The start of 936 from its arguments and the bounds x0..x1, y0..y1;
// false when the arguments are refused (the minimum does not fit, the
// rectangle is out of range, the corner cannot carry a phase).
bool rubberBandStart(int32_t anchorX, int32_t anchorY, int32_t width, int32_t height, int32_t minWidth,
                     int32_t minHeight, int32_t stepX, int32_t stepY, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                     RubberBandStart *out);
}

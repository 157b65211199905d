// Drag animation (935, 936): the outline of a shape or a rubber-band
// rectangle follows the pointer on the root window inside the primitive.
#pragma once
#include <cstdint>

extern "C" {
// A coordinate on a grid of step (> 0) through phase: the nearest grid
// position, halves rounded away from the phase.
int32_t dragSnap(int32_t v, int32_t step, int32_t phase);
// The rubber band's moving corner on one axis for a pointer coordinate:
// clamped to low..high and snapped (step > 0, phase), then pushed away from
// the anchor to the minimum size in whole steps; previous when that leaves
// the bounds.
int32_t rubberBandCoordinate(int32_t pointer, int32_t anchor, int32_t minimum, int32_t step, int32_t phase,
                             int32_t low, int32_t high, int32_t previous);
void initX11AnimationPrims(void);
}

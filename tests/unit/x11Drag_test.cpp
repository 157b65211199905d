// The grid arithmetic of the drag animation.
#include <gtest/gtest.h>

#include "plat/x11Drag.h"

namespace {

TEST(DragGrid, SnapsToTheNearestPositionThroughThePhase) {
  struct Case { int32_t v, step, phase, want; };
  for (const Case &c : {Case{17, 10, 3, 13}, {18, 10, 3, 23}, {3, 10, 3, 3}, {8, 10, 3, 13}, {-2, 10, 3, 3},
                        {-3, 10, 3, 3}, {-13, 10, 3, -7}, {0, 1, 0, 0}, {1000, 7, 0, 1001}})
    EXPECT_EQ(dragSnap(c.v, c.step, c.phase), c.want) << c.v << " step " << c.step << " phase " << c.phase;
}

TEST(DragGrid, RubberBandCornerKeepsTheMinimumInWholeSteps) {
  struct Case { int32_t pointer, anchor, minimum, step, phase, low, high, previous, want; };
  for (const Case &c : {
           Case{120, 100, 50, 10, 0, 0, 640, 170, 150},  // 20 right of the anchor: pushed to 50
           Case{80, 100, 50, 10, 0, 0, 640, 170, 50},    // 20 left: pushed to 50 left
           Case{200, 100, 50, 10, 0, 0, 640, 170, 200},  // far enough already
           Case{700, 100, 50, 10, 0, 0, 640, 170, 640},  // clamped to the bounds
           Case{120, 100, 50, 10, 0, 0, 130, 130, 130},  // the push would leave the bounds: unchanged
           Case{104, 100, 7, 3, 1, 0, 640, 110, 109},    // snapped to 103, short by 4: two steps more
       })
    EXPECT_EQ(rubberBandCoordinate(c.pointer, c.anchor, c.minimum, c.step, c.phase, c.low, c.high, c.previous), c.want)
        << c.pointer;
}

}  // namespace

// The depth of a process's chain of activations, kept per stack page, and
// the recursion limit that the image sets with primitive 317.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"
#include "stack/stackZone.h"

// A page's depthBelow while it is not known.
constexpr uint32_t unknownDepth = 0xFFFFFFFFu;

extern "C" {
// The most activations a process may have (0: no limit). Reporting a
// process beyond it turns it off; the image turns it on again.
extern uint32_t recursionLimit;

// Frames moved off an overflowing page: the new page's figure is the old
// page's plus the frames left on it, from callerFp down.
void noteFramesMoved(StackPage *from, uint32_t callerFp, StackPage *to);
// A page's bottom frame got another sender.
void noteSenderChanged(StackPage *page);
// A context in the heap got another sender: no figure can be trusted.
void forgetStackDepths(void);
// After an overflow moved the running process's newest frames to a page of
// their own: the process's depth when the limit is on and the depth is
// beyond it, else 0.
uint32_t depthBeyondLimit(void);
// What the engine sends, turning the limit off, to report a process beyond
// it: handler selector: depth (nil until primitive 317 ran).
Oop takeRecursionReport(Oop *selector);
void initStackDepthPrimitives(void);
}

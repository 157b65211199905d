// The sender chain of contexts (through frames and heap contexts), the
// search along it, and the discarding of a stretch of it.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"
#include "stack/stackZone.h"

extern "C" {
// The first context of the chain from context (itself included) that is a
// or b, or 0 at its end.
Oop findContextInChain(Oop context, Oop a, Oop b);
// Pops the page's newest frames while they have no context; answers the
// context of the frame then newest, or, when the page ran empty (it is
// freed), its rootSenderSlot.
Oop popFramesWithoutContext(StackPage *page);
// Discards the chain from first up to, not including, last: stable
// contexts lose their sender and pc, frames are popped (a hybrid context's
// frame must be the newest of its page when reached).
void nilContexts(Oop first, Oop last);
}

// The next context of the chain (nil at its end).
Oop chainSender(Oop context);
// A context: a hybrid class word, or the method- or block-context class.
bool isContextObject(Oop o);

// Detects a cycle in a walk along a chain that the image may have made
// cyclic (Brent's method): fed every context the walk reaches, it answers
// true once a context comes round again. Remembers one context and a count.
struct ChainCycleGuard {
  Oop saved = 0;
  uint32_t power = 1, steps = 0;
  bool cycled(Oop c) {
    if (c == saved) return true;
    if (++steps == power) {
      saved = c;
      power *= 2;
      steps = 0;
    }
    return false;
  }
};
// A context object with all the slots the engine reads.
bool isWholeContext(Oop o);

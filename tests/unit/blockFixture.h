// Helpers for tests of large and fixed space: what the scavenger and the
// tenuring of objects do to block owners, simulated without a scavenger.
#pragma once
#include <utility>
#include <vector>

#include "mman/mmFixedSpace.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"

// The sweeps that follow a scavenge, as they see new space: survivors carry a
// forwarding word (here to themselves, tag 01: the body lay elsewhere), the
// dead have become fillers. Forwarding words are undone afterwards.
template <typename Survives>
void sweepBlocksAsAfterScavenge(Survives survives) {
  std::vector<std::pair<ObjectHeader *, uint32_t>> forwarded;
  writeNewSpaceEndMarkers();
  for (SurvivorSpace area : {SurvivorSpace{eden.begin, eden.cur, eden.end}, pastSpace}) {
    for (uint32_t a = area.start; a < area.top;) {
      ObjectHeader *h = hdr(a);
      a = oopOf(getNextNewSpaceObj(h));
      uint32_t code = sizeCode(h);
      if (isFiller(h) || (code != sizeCodeLarge && code != sizeCodeFixed)) continue;
      if (survives(h)) {
        forwarded.push_back({h, h->dataPtr});
        h->dataPtr = oopOf(h) | 1;
      } else {
        recycleNewOtEntry(oopOf(h), (a - oopOf(h) - headerBytes) / 4);
      }
    }
  }
  sweepAndCompactLtAfterScavenge();
  sweepAndCompactFtAfterScavenge();
  for (auto [h, data] : forwarded) h->dataPtr = data;
}

// Moves a new object with a large or fixed body to an old (or perm) header,
// as tenuring does; the new header becomes a filler.
inline ObjectHeader *tenureBlockOwner(ObjectHeader *h, bool toPerm = false) {
  ObjectHeader *o = toPerm ? allocInPermSpace(h->classWord, 0, 0, flagsBytes, noFill)
                           : allocInOldSpace(h->classWord, 0, 0, flagsBytes, noFill, 1);
  if (!o) return nullptr;
  o->dataPtr = h->dataPtr;
  o->flags = (o->flags & (fMarked | fInRt | fInOldRt)) | (h->flags & ~(fMarked | fInRt | fInOldRt));
  if (sizeCode(h) == sizeCodeLarge)
    reRegisterLargeObj(h, o);
  else
    reRegisterFixedObj(h, o);
  recycleNewOtEntry(oopOf(h), 0);
  return o;
}

// The old-space primitives: growing and releasing old space, handing gap
// words to the free lists, the tenuring reserve, and fixed space's growth.
#include "ext/exConvert.h"
#include "ext/exPrimUtil.h"
#include "mman/mmCompact.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmMemPolicy.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRegistry.h"
#include "stack/vmRequests.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

// A byte count as an answer: a LargePositiveInteger when it does not fit a
// SmallInteger, the largest SmallInteger when that cannot be made.
static Oop bytesAnswer(uint32_t bytes) {
  Oop answer = cUnsignedToOop(bytes, 0);
  return answer ? answer : smallIntegerOop(smallIntegerMax);
}

// Growing or releasing space may raise requests (low space, a scavenge):
// they are served before the image goes on, the answer kept in the
// committed frame where the collectors see it.
static Oop answerServingRequests(Oop answer) {
  if (!anyRequests()) return answer;
  return commitPrimitiveAndHandleRequests(answer);
}

static bool nonNegativeSmallInteger(Oop o, uint32_t *value) {
  if (!isSmallInteger(o) || smallIntegerValue(o) < 0) return false;
  *value = (uint32_t)smallIntegerValue(o);
  return true;
}

static Oop primGrowOldSpace(Oop, Oop bytesOop) {
  uint32_t bytes;
  if (!oopToQ31(bytesOop, &bytes)) return fail(pfBadArgument);
  policyActed();
  return answerServingRequests(booleanOop(growOldSpace((int32_t)((bytes + 3) / 4))));
}

// Takes words from a gap (keeping the reserve) and puts them on the free
// lists as one chunk.
static Oop primFreeGapWords(Oop, Oop bytesOop) {
  uint32_t bytes;
  if (!nonNegativeSmallInteger(bytesOop, &bytes)) return fail(pfBadArgument);
  uint32_t words = bytes / 4;
  if (!words) return answerServingRequests(falseOop());
  int64_t needed = (int64_t)words + osReserveSlots;
  if (segmentGapWords(&oldSpace) < needed && !findContiguousSlotsInOldSpaceSlowly(words, 0))
    return answerServingRequests(falseOop());
  uint32_t *chunk = (uint32_t *)(uintptr_t)oldSpace.dataTop;
  oldSpace.dataTop += words * 4;
  freeOldData(chunk, words);
  oldSpaceCounters.bumpAllocs = oldSpaceCounters.splits = 0;
  oldSpaceCounters.exactFits = oldSpaceCounters.probes = 0;
  return answerServingRequests(trueOop());
}

static Oop primReleaseOldSpace(Oop, Oop bytesOop) {
  uint32_t bytes;
  if (!oopToQ32(bytesOop, &bytes)) return fail(pfBadArgument);
  policyActed();
  return answerServingRequests(bytesAnswer(releaseOldSpaceSegments(bytes)));
}

static Oop primSetOldSpaceReserve(Oop receiver, Oop bytesOop) {
  uint32_t bytes;
  if (!nonNegativeSmallInteger(bytesOop, &bytes)) return fail(pfBadArgument);
  osReserveSlots = bytes / 4;
  return answerServingRequests(receiver);
}

static Oop primGrowFixedSpace(Oop, Oop bytesOop) {
  uint32_t bytes;
  if (!oopToQ32(bytesOop, &bytes)) return fail(pfBadArgument);
  return answerServingRequests(booleanOop(growFixedSpace((uint32_t)(((uint64_t)bytes + 3) / 4))));
}

static Oop primShrinkFixedSpace(Oop, Oop bytesOop) {
  uint32_t bytes;
  if (!oopToQ32(bytesOop, &bytes)) return fail(pfBadArgument);
  return answerServingRequests(bytesAnswer(shrinkFixedSpace((uint32_t)(((uint64_t)bytes + 3) / 4)) * 4));
}

void initOldSpacePrims(void) {
  addCPrimitive(323, primGrowOldSpace, 1);
  addCPrimitive(328, primFreeGapWords, 1);
  addCPrimitive(329, primReleaseOldSpace, 1);
  addCPrimitive(409, primSetOldSpaceReserve, 1);
  addCPrimitive(1042, primGrowFixedSpace, 1);
  addCPrimitive(1043, primShrinkFixedSpace, 1);
  initMemoryStatisticsPrim();
}

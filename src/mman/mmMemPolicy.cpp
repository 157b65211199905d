// Memory policy: the size factors of the next start-up, free old space as
// the image sees it, the low-space warning, and the bound on the scavenger's
// own growth of old space.
//
// The image's policy decides how far old space grows. The scavenger grows it
// by itself only as a stopgap, when it cannot tenure a survivor before the
// policy has answered its warning, and only so far between two of the
// policy's actions (grow, release, arm: primitives 323, 329, 116). Once the
// policy has turned its warning off (it does so at its maximum, before it
// signals LowSpaceError), that is four tenuring reserves: a policy process
// stuck in its own report (a damaged image's printString recursing through
// the bad-bytecode report) would otherwise let every later scavenge add a
// segment, far past the maximum, until the address space ran out. Otherwise
// it is 64 MB: a live policy acts at every warning, long before that, so the
// bound is reached only without one (the builder's images without a
// kernel, a program that stopped it, a start-up that failed before the
// policy registered), where a runaway recursion or list would otherwise
// grow for minutes until the 32-bit address space ran out. Bounded, such a
// run ends with the scavenger's out-of-memory report.
#include "mman/mmMemPolicy.h"

#include <cmath>

#include "ext/exConvert.h"
#include "ext/exPrimUtil.h"
#include "mman/mmImage.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "mman/mmSignal.h"
#include "prim/prFloat.h"
#include "prim/prFpu.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

static const char reportedPath[] = "src/mman/mmMemPolicy";

uint32_t lowSpaceLimit = 0;
int lowSpaceSemaphoreX = -1;
uint64_t ownGrowthWords = 0;
bool heapDeclaredFull = false;

bool ownGrowthAllowed(uint64_t words) {
  uint64_t bound = heapDeclaredFull ? 4 * (uint64_t)osReserveSlots : unattendedGrowthWords;
  return !ownGrowthWords || ownGrowthWords + words <= bound;
}

void lowSpaceResponse(void) {
  lowSpaceLimit = 0;
  if (lowSpaceSemaphoreX < 0) return;
  Oop semaphore = sysOop(lowSpaceSemaphoreX);
  if (semaphore != nilOop()) asynchSignal(semaphore);
}

uint32_t freeOldSpaceEstimateWords(void) {
  uint32_t gaps = slotsLeftInOldSpace(), reserve = osReserveSlots, free = oldSpaceSegs.freeWords;
  if (gaps >= reserve) return (gaps - reserve) / 10 + free;
  uint32_t short_ = (reserve - gaps) / 10;
  return free > short_ ? free - short_ : 0;
}

namespace {

constexpr int sizeFactorCount = 7;

// The factors in the order the primitives use.
constexpr uint32_t ImageHeader::*factorFields[sizeFactorCount] = {
    &ImageHeader::edenFactor,  &ImageHeader::survivorFactor,    &ImageHeader::largeFactor, &ImageHeader::stackFactor,
    &ImageHeader::codeFactor, &ImageHeader::oldHeadroomFactor, &ImageHeader::fixedFactor};

uint32_t getFactor(int i) { return imageLayout.header.*factorFields[i]; }
void setFactor(int i, uint32_t value) { imageLayout.header.*factorFields[i] = value; }

Oop unsignedAnswer(uint64_t value) {
  Oop answer = cUnsignedToOop((uint32_t)value, (uint32_t)(value >> 32));
  return answer ? answer : fail(pfNoMemory);
}

Oop primFreeOldSpaceBytes(Oop) { return unsignedAnswer(4ull * slotsFreeInOldSpaceMinusReserve()); }

Oop primFreeOldSpaceEstimate(Oop) { return unsignedAnswer(freeOldSpaceEstimateWords()); }

Oop primSetLowSpaceSemaphore(Oop receiver, Oop semaphore, Oop index, Oop limit) {
  uint32_t unusedIndex, bytes;
  if (!oopToQ32(index, &unusedIndex) || !oopToQ32(limit, &bytes)) return fail(pfBadArgument);
  bool off = semaphore == nilOop();
  if (!off && !isKindOf(semaphore, sysOop(semaphoreClassX))) return fail(pfBadArgument);
  if (lowSpaceSemaphoreX < 0) {
    int slot = allocSysOopSlot();
    if (slot < 0) return fail(pfNoMemory);
    lowSpaceSemaphoreX = slot;
  }
  registerSysOop(semaphore, lowSpaceSemaphoreX);
  lowSpaceLimit = off ? 0 : bytes;
  heapDeclaredFull = off;
  policyActed();
  return receiver;
}

// A factor from an element: nil keeps it (answers false with ok set), a
// non-negative finite Float gives trunc(value * 10000) to 32 bits.
bool factorOf(Oop element, bool *keep, uint32_t *factor) {
  *keep = element == nilOop();
  if (*keep) return true;
  if (isImmediate(element) || classOf(element) != sysOop(floatClassX) || byteSize(hdr(element)) != 4) return false;
  float value = floatValueOf(element);
  // A NaN or an infinity has no factor (its conversion would be undefined).
  if (!std::isfinite(value) || value < 0) return false;
  CDefaultPrecision extended;  // long double arithmetic: the x87 unit's 64 bits
  long double scaled = truncl((long double)value * sizeFactorUnit);
  *factor = (uint32_t)(uint64_t)fmodl(scaled, 18446744073709551616.0L);
  return true;
}

Oop primSetSizeFactors(Oop receiver, Oop array) {
  if (isImmediate(array) || classOf(array) != sysOop(arrayClassX) || !hasPointers(hdr(array)) ||
      sizeCode(hdr(array)) > sizeCodeExtended || slotCount(hdr(array)) <= 5)
    return fail(pfBadArgument);
  uint32_t count = slotCount(hdr(array));
  if (count > sizeFactorCount) count = sizeFactorCount;
  bool keep[sizeFactorCount];
  uint32_t factor[sizeFactorCount];
  for (uint32_t i = 0; i < count; i++)
    if (!factorOf(slotsOf(hdr(array))[i], &keep[i], &factor[i])) return fail(pfBadArgument);
  for (uint32_t i = 0; i < count; i++)
    if (!keep[i]) setFactor((int)i, factor[i]);
  return receiver;
}

Oop primSizeFactors(Oop) {
  Oop arrayClass = sysOop(arrayClassX), nil = nilOop();
  ObjectHeader *array = allocInEdenUnderLimit(arrayClass, 4 * sizeFactorCount, flagsPointers);
  if (array)
    fillWords(bodyOf(array), sizeFactorCount, nil);
  else
    array = allocSmallObj(arrayClass, 0, 4 * sizeFactorCount, flagsPointers, nil);
  if (!array) return fail(pfNoMemory);
  for (int i = 0; i < sizeFactorCount; i++) {
    Oop f = newFloatObject(sysOop(floatClassX), (float)((double)getFactor(i) / sizeFactorUnit));
    if (!f) return fail(pfNoMemory);
    hdr(f)->flags &= ~fHashMask;
    storeSlot(array, (uint32_t)i, f, reportedPath, __LINE__);
  }
  return oopOf(array);
}

}  // namespace

void initResourcePrims(void) {
  addCPrimitive(112, primFreeOldSpaceBytes, 0);
  addCPrimitive(115, primFreeOldSpaceEstimate, 0);
  addCPrimitive(116, primSetLowSpaceSemaphore, 3);
  addCPrimitive(305, primSetSizeFactors, 1);
  addCPrimitive(306, primSizeFactors, 0);
}

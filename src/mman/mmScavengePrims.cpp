// The scavenge policy primitives and the scavenger's usage line.
//
// Three fractions steer the scavenger and the large-object allocator: how
// full eden may get before a scavenge is requested, how much of a survivor
// space may hold survivors before the excess is tenured, and how full large
// space may get before large bodies are tenured. Primitive 308 sets them
// (and the image header's factors, so that the next start-up uses them too);
// primitive 309 answers the platform defaults as fractions.
//
// Moving eden's limit invalidates the translated allocation sequences that
// embed it, so the primitive turns every frame into a context first and the
// translator re-patches its routines.
#include <cmath>

#include "ext/exPrimUtil.h"
#include "mman/mmImage.h"
#include "mman/mmAllocStress.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmMemPolicy.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "mman/mmScavenge.h"
#include "plat/platform.h"
#include "prim/prFloat.h"
#include "stack/stackFrame.h"
#include "stack/stackZone.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

static const char reportedPath[] = "src/mman/mmScavengePrims";

void (*tranNoteEdenWarningThresholdChangedHook)(void) = nullptr;

void printScavengerUsageTo(FILE *stream) {
  fprintf(stream, "Scavenges: %llu, low space limit: %lu, reserve slots: %lu\n", (unsigned long long)numScavenges,
          (unsigned long)lowSpaceLimit, (unsigned long)osReserveSlots);
}

namespace {

constexpr int policySettings = 3;
// Internally "leave this setting alone".
constexpr double unchanged = 2.0;

uint32_t edenWords() { return (eden.end - eden.begin) / 4; }
uint32_t pastWords() { return (pastSpace.end - pastSpace.start) / 4; }
// Large space in words: from its first block's data to the end of its
// highest table entry.
uint32_t largeSpaceWords() {
  const BlockTable &t = largeSpace.table;
  if (!t.head || !t.highest) return 0;
  return (entryAddress(t.highest) + entryBytes - t.head->data) / 4;
}

// A header factor: the fraction in 1/10000, rounded half up.
uint32_t factorOf(double value) { return (uint32_t)(value * sizeFactorUnit + 0.5); }

Oop primScavengePolicy(Oop) {
  double values[policySettings] = {
      ((double)edenWords() - (double)scavengeWarningThreshold) / (double)edenWords(),
      (double)platformTenureThresholdWords / (double)pastWords(),
      ((double)largeSpaceWords() - (double)defaultLargeTenureWords) / (double)largeSpaceWords(),
  };
  Oop arrayClass = sysOop(arrayClassX), nil = nilOop();
  ObjectHeader *array = allocInEdenUnderLimit(arrayClass, 4 * policySettings, flagsPointers);
  if (array)
    fillWords(bodyOf(array), policySettings, nil);
  else
    array = allocSmallObj(arrayClass, policySettings, 4 * policySettings, flagsPointers, nil);
  if (!array) return fail(pfNoMemory);
  for (int i = 0; i < policySettings; i++) {
    Oop f = newFloatObject(sysOop(floatClassX), (float)values[i]);
    if (!f) return fail(pfNoMemory);
    storeSlot(array, (uint32_t)i, f, reportedPath, __LINE__);
  }
  return oopOf(array);
}

// nil leaves a setting alone; a Float must not be above 1.0 (a NaN is
// refused too: it would make every conversion below undefined).
bool settingOf(Oop element, double *value) {
  if (element == nilOop()) {
    *value = unchanged;
    return true;
  }
  if (isImmediate(element) || classOf(element) != sysOop(floatClassX) || byteSize(hdr(element)) != 4) return false;
  float f = floatValueOf(element);
  if (std::isnan(f) || f > 1.0f) return false;
  *value = f;
  return true;
}

Oop primSetScavengePolicy(Oop receiver, Oop settings) {
  uint32_t limit = applyScavengePolicy(settings);
  if (!limit) return fail(pfBadArgument);
  // The method's frame must exist before the stacks are made stable.
  commitPrimitive(receiver);
  if (limit != eden.limit && !moveEdenLimit(limit)) return fail(pfNoMemory);
  return commitPrimitiveAndHandleRequests(receiver);
}

}  // namespace

// Turns every frame into a context, moves the limit, has the translated
// allocation code patched for it, and resumes the newest activation.
bool moveEdenLimit(uint32_t limit) {
  Oop top = currentStack && pageHasFrames(currentStack) ? suspendTopContext() : 0;
  pdStartLongComp(100);
  if (!stabilizeAllStacks()) {
    if (top) resumeContext(top);
    pdFinishLongComp();
    return false;
  }
  // The stress mode keeps the limit at eden's beginning.
  eden.limit = allocStress ? eden.begin : limit;
  if (tranNoteEdenWarningThresholdChangedHook) tranNoteEdenWarningThresholdChangedHook();
  if (top) resumeContext(top);
  pdFinishLongComp();
  return true;
}

uint32_t applyScavengePolicy(Oop settings) {
  if (isImmediate(settings) || classOf(settings) != sysOop(arrayClassX) || !hasPointers(hdr(settings)) ||
      sizeCode(hdr(settings)) > sizeCodeExtended || slotCount(hdr(settings)) < (uint32_t)policySettings)
    return 0;
  double value[policySettings];
  for (int i = 0; i < policySettings; i++)
    if (!settingOf(slotsOf(hdr(settings))[i], &value[i])) return 0;

  ImageHeader &header = imageLayout.header;
  uint32_t limit = eden.limit;
  if (value[0] < 0) {
    header.scavengeFactor = 0;
    limit = eden.end - 4 * scavengeWarningThreshold;
  } else if (value[0] != unchanged) {
    limit = eden.begin + 4 * (uint32_t)(value[0] * edenWords());
    header.scavengeFactor = factorOf(value[0]);
  }
  if (value[1] < 0) {
    header.tenureFactor = 0;
    tenureThresholdWords = platformTenureThresholdWords;
  } else if (value[1] != unchanged) {
    tenureThresholdWords = (uint32_t)(value[1] * pastWords());
    header.tenureFactor = factorOf(value[1]);
  }
  if (value[2] < 0) {
    header.largeTenureFactor = 0;
    largeSpace.tenureThreshold = defaultLargeTenureWords;
  } else if (value[2] != unchanged) {
    largeSpace.tenureThreshold = (uint32_t)((1.0 - value[2]) * largeSpaceWords());
    header.largeTenureFactor = factorOf(value[2]);
  }
  return limit;
}


void initScavengePrims(void) {
  addCPrimitive(308, primSetScavengePolicy, 1);
  addCPrimitive(309, primScavengePolicy, 0);
}

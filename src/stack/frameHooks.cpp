// The translator's side of frames, before a translator is installed.
#include "stack/frameHooks.h"

namespace {
uint32_t noNMethod(Oop, int) { return 0; }
// The code 3 is not above maxLookupCode, so a caller testing that bound fails instead of using it
// as an n-method.
uint32_t noTranslation(Oop, Oop) { return lookupInvalidMethod; }
void noCompaction(void) {}
int32_t noMapping(Oop, int32_t) { return -1; }
uint32_t noAddress(uint32_t) { return 0; }
}  // namespace

// Filled by position: the order must match the struct, and the compiler cannot catch swaps among
// the last four, which share one signature.
const FrameTranslatorHooks noTranslatorHooks = {noNMethod, noTranslation, noCompaction, noCompaction, noMapping,
                                                noAddress, noAddress, noAddress, noAddress};
// A copy, so replacing its entries leaves noTranslatorHooks intact.
FrameTranslatorHooks frameTranslatorHooks = noTranslatorHooks;
int32_t mappedResumeDepth = -1;

// The translator's side of lookup before a translator is installed: no
// method can be translated, and no site can be read from a PC map.
#include "stack/lookup.h"

namespace {
uint32_t noTranslation(Oop, Oop) { return lookupInvalidMethod; }
void noDealloc(uint32_t) {}
int alwaysRoom(uint32_t) { return 1; }
void nothing(void) {}
int noSendSite(uint32_t, uint32_t) { return -1; }
int32_t noPc(Oop, int32_t) { return -1; }
void noInlinedSends(Oop, Oop) {}
void noSiteLinked(uint32_t, uint32_t, Oop, uint32_t) {}
}  // namespace

const LookupTranslatorHooks noLookupTranslatorHooks = {noTranslation, noDealloc, alwaysRoom,     nothing,
                                                       nothing,       noSendSite, noPc,          noInlinedSends,
                                                       noSiteLinked};
LookupTranslatorHooks lookupTranslatorHooks = noLookupTranslatorHooks;

// The link registry. Names are looked up by plain byte comparison; the first
// entry with a name wins, and a handle of 0 reads as "not registered".
#include "prim/prLinkRegistry.h"

#include <cstdlib>
#include <cstring>

#include "ext/exError.h"
#include "ext/exExecMem.h"
#include "plat/platform.h"

static const char thisFile[] = "src/prim/prLinkRegistry";

LinkRegistryEntry *linkRegistry = nullptr;
uint32_t linkRegistryCount = 0;
uint32_t linkRegistryCapacity = 0;

extern "C" {

uint32_t UPRegisterSymbolAndHandle(const char *name, uint32_t handle) {
  if (linkRegistryCount == linkRegistryCapacity) {
    uint32_t capacity = linkRegistryCapacity ? 2 * linkRegistryCapacity : 8;
    auto *grown = (LinkRegistryEntry *)malloc(capacity * sizeof(LinkRegistryEntry));
    if (!grown) doReportError("Can't allocate enough memory", esFatal | ecNoHeap, thisFile, __LINE__);
    if (linkRegistryCount) memcpy(grown, linkRegistry, linkRegistryCount * sizeof(LinkRegistryEntry));
    free(linkRegistry);
    linkRegistry = grown;
    linkRegistryCapacity = capacity;
  }
  linkRegistry[linkRegistryCount++] = {name, handle};
  return linkRegistryCount;
}

uint32_t oeRegisterSymbolAndHandle(const char *name, uint32_t handle) {
  return UPRegisterSymbolAndHandle(name, handle);
}

uint32_t UPHandleForSymbol(const char *name) {
  for (uint32_t i = 0; i < linkRegistryCount; i++)
    if (strcmp(linkRegistry[i].name, name) == 0) return linkRegistry[i].handle;
  return 0;
}

// Names of user code come here; the engine itself registers none.
void UPInitLinkRegistry(void) {}

void initLinkRegistryPrimitives(void) {
  oeInitZlibLinkRegistry();
  UPInitInternalLinkRegistry();
  UPInitLinkRegistry();
}

}  // extern "C"

// The link registry. Names are looked up by plain byte comparison; the first
// entry with a name wins, and a handle of 0 reads as "not registered".
#include "prim/prLinkRegistry.h"

#include <cstdlib>
#include <cstring>

#include "ext/exError.h"
#include "ext/exConvert.h"
#include "ext/exExecMem.h"
#include "ext/exPrimUtil.h"
#include "mman/mmObject.h"
#include "tran/primCall.h"
#include "tran/primTable.h"
#include "plat/platform.h"

static const char reportedPath[] = "src/prim/prLinkRegistry";

static constexpr uint32_t maxLinkNameLength = 1023;

LinkRegistryEntry *linkRegistry = nullptr;
uint32_t linkRegistryCount = 0;
uint32_t linkRegistryCapacity = 0;

extern "C" {

uint32_t UPRegisterSymbolAndHandle(const char *name, uint32_t handle) {
  if (linkRegistryCount == linkRegistryCapacity) {
    uint32_t capacity = linkRegistryCapacity ? 2 * linkRegistryCapacity : 8;
    auto *grown = (LinkRegistryEntry *)malloc(capacity * sizeof(LinkRegistryEntry));
    if (!grown) doReportError("Can't allocate enough memory", esFatal | ecNoHeap, reportedPath, __LINE__);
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

// C code may register or ask for a null name: it names nothing.
uint32_t UPHandleForSymbol(const char *name) {
  if (!name) return 0;
  for (uint32_t i = 0; i < linkRegistryCount; i++)
    if (linkRegistry[i].name && strcmp(linkRegistry[i].name, name) == 0) return linkRegistry[i].handle;
  return 0;
}

// Names of user code come here; the engine itself registers none.
void UPInitLinkRegistry(void) {}

// The handle registered under a name, as an integer. A handle of 0 cannot
// be told from a missing name: both fail.
static Oop primHandleForSymbol(Oop rcvr, Oop name) {
  char buffer[maxLinkNameLength + 1];
  if (!copyToCString(name, buffer, maxLinkNameLength)) return failPrimitive(PrimitiveErrorCodes(pfBadArgument));
  uint32_t handle = UPHandleForSymbol(buffer);
  if (!handle) return failPrimitive(PrimitiveErrorCodes(pfBadArgument));
  Oop result = cUnsignedToOop(handle, 0);
  if (!result) return failPrimitive(PrimitiveErrorCodes(pfNoMemory));
  if (isHeapOop(result)) hdr(result)->flags |= fImmutable;
  return result;
}

void initLinkRegistryPrimitives(void) {
  oeInitZlibLinkRegistry();
  UPInitInternalLinkRegistry();
  UPInitLinkRegistry();
  addCPrimitive(333, primHandleForSymbol, 1);
}

}  // extern "C"

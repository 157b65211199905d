// Dynamic loading primitives: libraries and their symbols for call-outs.
// The loader's error state is cleared before every call and read after it,
// so a failure carries the loader's own message.
//
// The loader trusts its handles: dlclose or dlsym of a word that no dlopen
// answered reads wherever it points. So every handle that primitive 330
// answers is counted in a table (the loader answers the same handle for
// each load of a library), and 331 and 332 take only a handle counted
// there; 331 counts one load off.
#include <dlfcn.h>

#include <cstring>

#include "ext/exConvert.h"
#include "ext/exPrimUtil.h"
#include "mman/mmRegistry.h"
#include "plat/unx86CallC.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

namespace {

constexpr uint32_t maxNameLength = 1023;

Oop failWithDetail(int kind, uint32_t detail) {
  return failPrimitive(cloneErrorWith(PrimitiveErrorCodes(kind), detail));
}

// The loader's message as the failure's detail.
Oop failWithLoaderError(const char *message) {
  Oop text = STStringWithSize(message, (uint32_t)strlen(message));
  if (!text) return failPrimitive(PrimitiveErrorCodes(pfNoMemory));
  return failPrimitive(cloneErrorWithOop(PrimitiveErrorCodes(pfGeneric), text));
}

Oop answerAddress(const void *address) {
  Oop answer = cUnsignedToOop((uint32_t)(uintptr_t)address, 0);
  return answer ? answer : failPrimitive(PrimitiveErrorCodes(pfNoMemory));
}

struct LoadedLibrary {
  void *handle;
  uint32_t loads;
};
constexpr int maxLoadedLibraries = 1024;
LoadedLibrary loadedLibraries[maxLoadedLibraries];

LoadedLibrary *entryOf(void *handle) {
  for (LoadedLibrary &e : loadedLibraries)
    if (e.loads && e.handle == handle) return &e;
  return nullptr;
}

// Counts a load; false when the table is full.
bool noteLoaded(void *handle) {
  if (LoadedLibrary *e = entryOf(handle)) {
    e->loads++;
    return true;
  }
  for (LoadedLibrary &e : loadedLibraries)
    if (!e.loads) {
      e = {handle, 1};
      return true;
    }
  return false;
}

// A handle that a load answered and that is still loaded.
bool handleOf(Oop o, void **handle) {
  uint32_t h;
  if (!oopToQ32(o, &h) || !h || !entryOf((void *)(uintptr_t)h)) return false;
  *handle = (void *)(uintptr_t)h;
  return true;
}

Oop primLoadLibrary(Oop, Oop path) {
  char name[maxNameLength + 1];
  const char *file = nullptr;
  if (path != nilOop()) {
    if (!copyToCString(path, name, maxNameLength)) return failWithDetail(pfBadArgument, 1);
    file = name;
  }
  dlerror();
  void *handle = dlopen(file, RTLD_LAZY | RTLD_GLOBAL);
  if (const char *error = dlerror()) return failWithLoaderError(error);
  if (!handle) return failWithLoaderError("cannot load library");
  Oop answer = cUnsignedToOop((uint32_t)(uintptr_t)handle, 0);
  if (!answer || !noteLoaded(handle)) {
    dlclose(handle);
    return failPrimitive(PrimitiveErrorCodes(pfNoMemory));
  }
  return answer;
}

Oop primUnloadLibrary(Oop receiver, Oop handleOop) {
  void *handle;
  if (!handleOf(handleOop, &handle)) return failWithDetail(pfBadArgument, 1);
  entryOf(handle)->loads--;
  dlerror();
  dlclose(handle);
  if (const char *error = dlerror()) return failWithLoaderError(error);
  return receiver;
}

Oop primLookupSymbol(Oop, Oop symbol, Oop handleOop) {
  char name[maxNameLength + 1];
  if (!copyToCString(symbol, name, maxNameLength)) return failWithDetail(pfBadArgument, 1);
  void *handle;
  if (handleOop == nilOop() || !handleOf(handleOop, &handle)) return failWithDetail(pfBadArgument, 2);
  dlerror();
  void *address = dlsym(handle, name);
  if (const char *error = dlerror()) return failWithLoaderError(error);
  return answerAddress(address);
}

}  // namespace

extern "C" void initDynamicLoadPrimitives(void) {
  addCPrimitive(330, (void *)primLoadLibrary, 1);
  addCPrimitive(331, (void *)primUnloadLibrary, 1);
  addCPrimitive(332, (void *)primLookupSymbol, 2);
}

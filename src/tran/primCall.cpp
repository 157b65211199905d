// Failing and committing a C primitive.
#include "tran/primCall.h"

#include "ext/exError.h"
#include "mman/mmRegistry.h"
#include "stack/stackZone.h"
#include "stack/vmRequests.h"

static const char thisFile[] = "src/tran/primcall";

Oop failPrimitive(Oop error, uint32_t numArgs) {
  StackPage *page = currentStack;
  page->numArgs = numArgs;
  page->primErr = error;
  if (numArgs > 2) return 0;
  page->savedSp -= 4;
  stackWord(page->savedSp) = (uint32_t)(uintptr_t)&primFailShort;
  return page->receiver;
}

// The glue's definition replaces this one.
__attribute__((weak)) void primFailShort(void) {
  reportFatal("primFailShort reached without glue", esFatal | esCauseVMBug, thisFile, __LINE__);
}

Oop commitPrimitiveAndHandleRequests(Oop value) {
  if (currentStack) currentStack->receiver = 0;
  int slot = isHeapOop(value) ? registerNewSysOop(value) : -1;
  handleRequests();
  if (slot >= 0) value = freeSysOopSlot(slot);
  return value;
}

// Failing a C primitive before it has committed.
#include "tran/primCall.h"

#include "ext/exError.h"
#include "stack/stackZone.h"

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

// Stand-ins for glue routines whose addresses the engine plants on stack
// pages before the glue exists. They are weak: the glue's own definitions
// replace them. Reaching one means translated code ran without its glue.
#include "ext/exError.h"
#include "stack/stackZone.h"

static const char thisFile[] = "src/stack/gluestandins";

extern "C" {
__attribute__((weak)) void rootReturn(void) {
  reportFatal("rootReturn reached without glue", esFatal | esCauseVMBug, thisFile, __LINE__);
}
__attribute__((weak)) void cantReturn(void) {
  reportFatal("cantReturn reached without glue", esFatal | esCauseVMBug, thisFile, __LINE__);
}
}

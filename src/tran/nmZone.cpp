// Until the code zone exists its permanent area is the C heap, and the
// translator's abort routine is a Fatal report.
#include "tran/nmZone.h"

#include <cstdlib>

#include "ext/exError.h"

void *nMethodPermAlloc(uint32_t bytes) { return calloc(1, bytes); }

static void abortWithFatalReport(const char *message, const char *sourcePath, int line) {
  reportFatal(message, esFatal | esCauseVMBug, sourcePath, line);
}

TAbortFn TAbortFunc = abortWithFatalReport;

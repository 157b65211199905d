// Dumps of the engine's processes to the report file.
#include "stack/dbPrint.h"

#include <cstdio>

#include "plat/platform.h"

extern "C" void dumpAllToFileWithChars(int, int, const char *heading) {
  FILE *file = fopen(adjustOEReportFileName("stack.txt"), "a");
  if (!file) return;
  fputs(heading, file);
  // No process exists before an image is running, so the heading stands alone.
  fclose(file);
}

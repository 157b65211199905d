// Image body reading. Only raw bodies are read so far.
#include "ext/exImageRead.h"

#include "ext/exStart.h"
#include "mman/mmImage.h"
#include "plat/platform.h"

static int rawNext = 1;

extern "C" {

void rearmRawImageReading(void) { rawNext = 1; }

uint32_t readImageFile(void *buffer, uint32_t size) {
  rawNext = 0;
  uint32_t done = 0;
  pdBeginCritical();
  while (done < size) {
    int error = 0;
    int n = pdRead(imageFilePtr, (char *)buffer + done, size - done, &error);
    if (n <= 0) break;
    done += (uint32_t)n;
  }
  pdEndCritical();
  return done;
}

}  // extern "C"

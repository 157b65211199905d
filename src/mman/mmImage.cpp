// The image header and the start of the kernel.
//
// The object memory that the image is loaded into is not part of this build
// yet: the header reader refuses every image with a clear report, so that the
// start-up road ends cleanly where loading would begin.
#include "mman/mmImage.h"

#include "ext/exError.h"

static const char thisFile[] = "src/mman/mmImage";

uint8_t viSig[4];
uint8_t vmThumb[4];
char viHeraldString[heraldStringSize];

extern "C" {

int readImageHeader(int reportErrors, int) {
  if (reportErrors)
    doReportError("this engine cannot load images yet (no object memory)", esError | ecCantLoad, thisFile,
                  __LINE__);
  return 0;
}

int imageBodyFormat = 0;
void *decompressionArena = nullptr, *decompressionInput = nullptr;
uint32_t decompressionArenaSize = 0, decompressionInputSize = 0;

int getImageFileFormat(void) { return imageBodyFormat; }

void getDecompressionWorkspaces(void **arena, uint32_t *arenaSize, void **input, uint32_t *inputSize) {
  *arena = decompressionArena;
  *arenaSize = decompressionArenaSize;
  *input = decompressionInput;
  *inputSize = decompressionInputSize;
}

void startKernel(void) {
  doReportError("this engine cannot start an image yet", esError | ecCantLoad, thisFile, __LINE__);
}

}  // extern "C"

// The platform-independent spine of a run: from parsed options to the image,
// and the one orderly way out (vmExit).
#include "ext/exStart.h"

#include <cstdio>

#include "ext/exError.h"
#include "ext/exOption.h"
#include "ext/exTimer.h"
#include "ext/exImageRead.h"
#include "ext/exPrimUtil.h"
#include "mman/mmImage.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "plat/platform.h"
#include "stack/dbPrint.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

// Takes a run from parsed options to a loaded image and a started kernel, and ends it again.
// startSupervisor sets up the platform and the timer, applies the options, opens the image and
// reads its header, then either starts the kernel or prints a version report. The open image is
// shared through imageFilePtr, which loadImageHeader sets and closeImageFile resets to -1. The
// rest obtains and returns memory blocks, mapped or not, and registers the primitives that quit,
// enter the debugger or check a reference.
static const char reportedPath[] = "src/ext/exStart";

int enableTFP = 1;
int enableTP = 1;
const int hasTransFloatPrims = 1;
int imageFilePtr = -1;
const uint8_t vm_id0 = 172, vm_id1 = pdPlatformId, vm_id2 = 76, vm_id3 = 0xB0;
int timerSemaphoreX = 0;
int inputSemaphoreX = 0;

// May be called when nothing is open, or twice: the -1 left behind makes the next call skip the
// close.
void closeImageFile(void) {
  if (imageFilePtr >= 0) pdCloseImage(imageFilePtr);
  imageFilePtr = -1;
  rearmRawImageReading();
}

// Answers 0 when no path is given or the open fails, otherwise what readImageHeader answers. The
// file stays open even when reading the header fails, so the caller must still call
// closeImageFile.
int loadImageHeader(const char *path, int reportErrors) {
  rearmRawImageReading();
  for (int i = 0; i < 4; i++) viSig[i] = vmThumb[i] = 0;
  imageFilePtr = -1;
  if (!path) {
    if (reportErrors) doReportError("No image filename supplied.", esError | esCauseUser | ecUsage, reportedPath, __LINE__);
    return 0;
  }
  int error = 0;
  int handle = pdOpenImage(path, pdOpenReadOnly, &error);
  if (handle < 0) {
    if (reportErrors)
      reportErrorf(esError | esCauseUser | ecUsage, reportedPath, __LINE__,
                   pdOpenErrorIsDirectory(error) ? "Can't open %s: it is a directory" : "Can't open %s", path);
    return 0;
  }
  imageFilePtr = handle;
  return readImageHeader(reportErrors, handle);
}

static void applyStartOptions(void) {
  // This option goes first, so with both options given the toggle turns enableTFP from 0 back to
  // 1, while enableTP stays 0.
  if (qvtOptions & qoNoTranslatedPrims) enableTFP = enableTP = 0;
  if (qvtOptions & qoToggleFloatPrims) {
    if (hasTransFloatPrims) {
      printf("%sabling translated float prims; default %sabled\n", enableTFP ? "dis" : "en", enableTFP ? "en" : "dis");
      fflush(stdout);
      enableTFP = !enableTFP;
    } else {
      printf("platform has no translated float prims\n");
    }
  }
}

void startSupervisor(void) {
  pdInitPlatform();
  initTime();
  applyStartOptions();

  // A version report goes ahead without a readable image, so load errors are not reported then. If
  // the open failed, viSig and vmThumb are the zeros set by loadImageHeader.
  int loaded = loadImageHeader(imageFilename, !reportVersionOnly);
  if (!reportVersionOnly) {
    if (loaded) {
      if (showHerald) pdHerald(heraldText());
      startKernel();
    }
    closeImageFile();
    pdExit(qvtErrorStatus);
  }
  pdReportVersion(heraldText(), vm_id0, vm_id1, vm_id2, vm_id3, viSig, vmThumb);
  closeImageFile();
  pdExit(qvtErrorStatus);
}

void vmExit(uint32_t status) {
  if (dumpStackOnExit) {
    dumpStackOnExit = 0;  // a failure while dumping must not dump again
    dumpAllToFileWithChars(0, 1, "Dump on vmExit:\n");
  }
  pdStopProfileTimer(1);
  pdTerminateTimer();
  pdTerminateWindow();
  pdExit(status);
}

// Without tryToMap, *mapped is left untouched, so the caller must not read it then. A failed
// mapping falls through to pdMoreMemory.
void *moreMemory(uint32_t size, int tryToMap, void *hint, uint32_t alignment, int protection, int *mapped,
                 uint32_t *sizeTaken) {
  uint32_t page = pdGetPagesize();
  if (tryToMap) {
    *mapped = 0;
    // Rounds the hint up to a page boundary, which needs a power-of-two page size: with 4096-byte
    // pages, 0x12345 becomes 0x13000.
    uintptr_t lowest = ((uintptr_t)hint + page - 1) & ~(uintptr_t)(page - 1);
    void *block = pdMapMemory(size, (void *)lowest, alignment > page ? alignment : page, protection, sizeTaken);
    if (block) {
      *mapped = 1;
      return block;
    }
  }
  bool aligned = alignment > 4;
  // The extra bytes leave room to move the start up: size 100 at alignment 16 requests 115, and a
  // block at 0x1004 is answered as 0x1010, with 103 bytes left. The 64-bit sum lets the check
  // below catch overflow.
  uint64_t request = (uint64_t)size + (aligned ? alignment - 1 : 0);
  if (sizeTaken) *sizeTaken = 0;
  if (request > UINT32_MAX) return nullptr;
  void *block = pdMoreMemory((uint32_t)request);
  if (!block) return nullptr;
  if (sizeTaken) *sizeTaken = size;
  if (!aligned) return block;
  return (void *)(((uintptr_t)block + alignment - 1) / alignment * alignment);
}

int lessMemory(void *address, uint32_t size, int wasMapped) {
  // Blocks that were not mapped came from the program break or the C heap
  // and cannot be handed back piecemeal; they stay with the process.
  if (!wasMapped) return 0;
  return pdUnmapMemory(size, address);
}

// ---- The quit and debugger primitives.

static Oop primQuit(Oop) { vmExit(0); }

static Oop primDebugger(Oop receiver) {
  pdInvokeDebugger();
  return receiver;
}

static Oop primQuitWithStatus(Oop, Oop status) {
  if (!isSmallInteger(status)) return failPrimitive(PrimitiveErrorCodes(pfBadArgument));
  vmExit((uint32_t)smallIntegerValue(status));
}

// An immediate, an allocated object of eden, an address in a survivor space,
// or a header slot of an old or perm object table.
static bool isValidReference(Oop o) {
  if (isImmediate(o)) return true;
  if (o & 2) return false;
  if (o >= eden.begin && o < eden.cur) return true;
  if (o >= pastSpace.start && o < pastSpace.end) return true;
  if (o >= futureSpace.start && o < futureSpace.end) return true;
  OldSegment *s = addressInAnyOt(o);
  return s && (s->highestHeader - o) % headerBytes == 0;
}

// An invalid reference does not fail the primitive: if pdInvokeDebugger returns, the receiver is
// still answered.
static Oop primCheckReference(Oop receiver, Oop object) {
  if (!isValidReference(object)) pdInvokeDebugger();
  return receiver;
}

// The last number is the count of arguments besides the receiver.
void initLeavePrimitives(void) {
  addCPrimitive(113, primQuit, 0);
  addCPrimitive(114, primDebugger, 0);
  addCPrimitive(117, primQuitWithStatus, 1);
  addCPrimitive(118, primCheckReference, 1);
}

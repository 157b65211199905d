// Start-up and orderly end of the engine, and the memory for the object spaces.
#pragma once
#include <cstdint>

extern "C" {
extern int enableTFP;
extern int enableTP;
extern const int hasTransFloatPrims;
extern int imageFilePtr;  // open image file, -1 when none
extern const uint8_t vm_id0, vm_id1, vm_id2, vm_id3;
extern int timerSemaphoreX;
extern int inputSemaphoreX;

[[noreturn]] void startSupervisor(void);
int loadImageHeader(const char *path, int reportErrors);
void closeImageFile(void);
[[noreturn]] void vmExit(uint32_t status);

void *moreMemory(uint32_t size, int tryToMap, void *hint, uint32_t alignment, int protection, int *mapped,
                 uint32_t *sizeTaken);
int lessMemory(void *address, uint32_t size, int wasMapped);
// Registers the quit and debugger primitives (113, 114, 117, 118).
void initLeavePrimitives(void);
// Start-up's registration of the engine services' primitives (once the heap
// and the registry exist): the registrars in their fixed order, the timer
// and input Semaphore slots, the default PrimitiveErrorCodes.
void initSuper(void);
// Start-up's PrimitiveErrorCodes (registry slot 18): a slot that is nil, not
// a pointer object, or holds 26 entries or fewer gets 37 SmallIntegers -1 to
// -37; the image's own table of 27 or more stays.
void installDefaultErrorCodes(void);
// A fresh table of the engine's default failure values, or null without room.
struct ObjectHeader *newDefaultErrorCodes(void);
void initExternPrimitives(void);
}

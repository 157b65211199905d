// Asynchronous I/O and the idle wait of the Linux build: the descriptor
// budget, the descriptors that Semaphores wait on, and the wait of the
// scheduler when no process can run.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

// Poll event masks.
constexpr short pollForReading = 0x443;  // normal and priority input, read data, message
constexpr short pollForWriting = 0x106;  // output, write data, priority
constexpr short polledReadable = 0x47B;  // those, error, hang-up, invalid
constexpr short polledWritable = 0x13E;
constexpr short polledError = 0x38;

// The flat IOSemaphoreArray serves up to this many descriptors; above it the
// Array is a first level of second-level Arrays of 8192 slots.
constexpr uint32_t flatIOSemaphoreFds = 4096;
constexpr uint32_t ioSemaphoreChunkShift = 13;
constexpr uint32_t ioSemaphoreChunk = 1u << ioSemaphoreChunkShift;

// Bit n of byte n / 8 at position n mod 8, for descriptors below max_fds.
struct FdWaitSets {
  uint8_t *readWaited;
  uint8_t *writeWaited;
  uint8_t *system;  // always polled for reading (the X connection)
  int highest;      // no set holds a higher descriptor; -1 when none
};

extern "C" {
extern int max_fds;    // every descriptor the engine accepts lies below it
extern int max_ufds;   // descriptors the image may open
extern int used_ufds;  // descriptors counted in use
extern FdWaitSets fdWaitSets;
extern int ioSemaphoreArrayX;  // registry slot of IOSemaphoreArray, 0 while none
extern int ioa_classX;         // registry slot of the image's I/O accessor class, 0 while none

int setupNewIO(void);
// Answers 0, or the failure value of an allocation.
Oop initIOSemMachinery(void);
Oop setIOsem(int fd, int forWrite, Oop semaphore);
void clearIOsem(int fd, int forWrite);
void signalIOsem(int fd, int forWrite);
int prepareUfd(int fd);
// A descriptor the engine holds for itself (prepareSfd), which no
// descriptor primitive may touch.
bool isEngineDescriptor(int fd);
int closeUfd(int fd);
void prepareSfd(int fd);
void releaseSfd(int fd);
int bytesReadable(int fd);
// which: 1 reading, 2 writing, 3 both; readyOut gets 1 readable, 2
// writable, 4 error, or-ed. Answers poll's count, or minus the error number.
int waitForIOWithTimeout(int fd, int which, int *readyOut, int timeoutMs);
int buildPollSet(void);
// The idle wait: the default of the hook pdBlockUntilEvent.
void waitForIO(void);
// Something outside the image may still signal a Semaphore: an armed timer,
// a descriptor some Semaphore waits on (or a system descriptor), a named
// signal with a Semaphore, or a child process while the child-status
// Semaphore is registered.
int pdAnyWakeSource(void);
// Signals the Semaphores of ready descriptors: the default of pdSynchronizeInput.
void signal_userfds(void);
// Registers primitives 668, 685 and 699.
void initAsyncIOPrims(void);
// Forgets the Semaphores and the accessor class of the object memory (a new
// one starts without them); system descriptors stay.
void forgetIOSemaphores(void);
}

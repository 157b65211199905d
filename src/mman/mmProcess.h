// The process scheduler and semaphores: the rules by which the engine moves
// Smalltalk processes between the objects the image builds (the scheduler,
// its run lists, processes and semaphores).
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

// Slots of the scheduler (registry slot 3).
constexpr uint32_t schedRunListsSlot = 0;
constexpr uint32_t schedActiveProcessSlot = 1;
// Optional: the status the engine ends with when no process can ever run
// again (a SmallInteger; the kernel sets 1 after an unhandled error).
constexpr uint32_t schedExitStatusSlot = 2;
// Slots of a linked list (a run list) and of a Semaphore.
constexpr uint32_t listFirstLinkSlot = 0;
constexpr uint32_t listLastLinkSlot = 1;
constexpr uint32_t semExcessSignalsSlot = 2;
// Slots of a Process.
constexpr uint32_t procNextLinkSlot = 0;
constexpr uint32_t suspendedCtxX = 1;
constexpr uint32_t procPrioritySlot = 2;
constexpr uint32_t procMyListSlot = 3;

extern "C" {
// No run list above this priority holds a process; 0 after a search found
// every list empty.
extern int32_t highestRunnablePriority;
// The body address of the runLists Array when highestRunnablePriority was
// last set from its size.
extern uint32_t cachedRunLists;

Oop highestProcessPriority(void);
Oop removeHighestPriorityProcess(Oop list);
// The waiter that removeHighestPriorityProcess would take, or nil.
Oop highestPriorityWaiter(Oop list);
void removeProcessFromList(Oop list, Oop process);
// The next process to run, taken out of its run list; 0 when none is runnable.
Oop removeHighestRunnableProcess(void);
[[noreturn]] void transferToNextProcess(int abandon);
[[noreturn]] void processSwitch(void);
// Wakes the Semaphore's highest-priority waiter (the first of equals) into
// its run list and answers it, or counts an excess signal and answers nil;
// 0 (nothing changed) when its list or that run list cannot be walked.
Oop signalSemaphore(Oop semaphore);
void asynchSignal(Oop semaphore);
Oop waitOnCalloutSemaphore(Oop semaphore, Oop value);
Oop requestActiveProcessPriority(Oop priority);
[[noreturn]] void rebootSystem(void);
void initProcessPrims(void);
}

// Accessors of the scheduler's objects.
inline Oop processSlot(Oop object, uint32_t slot) { return slotsOf(hdr(object))[slot]; }
Oop schedulerOop(void);
Oop activeProcess(void);
Oop runLists(void);
// The run list of a priority (clamped into 1..the number of priorities);
// 0 when the scheduler has no runLists Array or that slot holds no list.
Oop runListAt(int32_t priority);
int32_t processPriority(Oop process);
bool isSemaphore(Oop list);
// The image may store anything into the links: a list the engine walks must
// be an object with both link slots whose chain from firstLink reaches nil
// through process-shaped objects only, without coming round again, and ends
// at lastLink.
bool isProcessShaped(Oop o);
bool isListShaped(Oop o);
bool isSoundList(Oop list);
// A context the engine can resume a process in (nil is a terminated
// process's).
bool isResumableContext(Oop context);
// Appends a process to a list and sets its myList; a run list first raises
// highestRunnablePriority to the process's priority.
void appendProcessToList(Oop list, Oop process);

// The Windows C call's decisions and generated code, free of system calls so
// that the Linux tests check them and run the code they make: argument-block
// sizing and the stack width of each kind, which structure results come back
// in registers, which result kinds a call refuses, and the bytes of the
// callback thunk with its description.
//
// One rule decides where a structure result goes, in call-outs, callback
// thunks and COM methods alike: sizes 1, 2, 4 and 8 in EDX:EAX, every other
// size (3, 5, 6, 7 and everything above 8) through a hidden pointer that
// precedes the arguments.
#pragma once
#include <cstdint>

#include "ext/exThunkCheck.h"

constexpr uint32_t roundUpTo4(uint32_t n) { return (n + 3) & ~3u; }

// Whether a structure result of this size comes back in EDX:EAX.
constexpr bool structInRegisters(uint32_t size) { return size == 1 || size == 2 || size == 4 || size == 8; }

// Stack bytes of one argument: 8 for the 64-bit kinds (9, 10, 24, 25, 30),
// the declared size rounded up to 4 for a structure (17), else 4.
uint32_t winArgumentStackBytes(uint32_t kind, uint32_t structureSize);

// The argument block of a call: 8 bytes per argument, the extra bytes and the
// structure result's bytes each rounded up to 4, and one word; at most
// maxCallAreaBytes (arguments beyond it are refused).
uint32_t winCallBlockBytes(uint32_t count, int32_t extraBytes, int32_t structureSize);

// Result kinds a call on the engine thread cannot answer (14, 23, 34 and
// above) and those a threaded call refuses before a thread is taken (also 15:
// an object reference must not leave the engine thread).
bool winResultKindRefused(uint32_t kind);
bool winThreadedResultKindRefused(uint32_t kind);

// An exception registration: the first word of every record links the next
// (a chain ends at -1 or null).
struct WinRegistration {
  WinRegistration *previous;
};

// The first registration of a chain that lies at or above a stack address:
// those below it belong to C frames that a send from C gave up.
WinRegistration *winFirstLiveRegistration(WinRegistration *head, uintptr_t stackAddress);

// ---- callback thunks ----

// The result kind a thunk records for a structure answered in registers.
constexpr uint8_t thunkStructInRegisters = 40;

// The thunk block: 24 bytes of code, then its description.
constexpr uint32_t winThunkCodeBytes = 24;
constexpr uint32_t winThunkTotalOffset = 24;
constexpr uint32_t winThunkCountOffset = 28;
constexpr uint32_t winThunkResultSizeOffset = 32;
constexpr uint32_t winThunkKindsOffset = 36;  // the result kind, then one per argument
constexpr uint32_t winThunkBlockBytes(uint32_t count) { return count * 4 + (count & ~3u) + 44; }
constexpr uint32_t winThunkSizesOffset(uint32_t count) { return 40 + (count & ~3u); }

// Fills a thunk block of winThunkBlockBytes(count) at `block` (the address C
// will call, which is also the callback's key) that calls `entry` with the
// thunk and the stack pointer at its entry. With `pops` it returns with
// `ret n` over the arguments' stack bytes and a hidden structure pointer
// (stdcall), else a plain `ret` (cdecl: the caller pops even the hidden
// pointer). Answers false, having written nothing, when an argument kind is
// refused or the bytes to pop do not fit in 16 bits.
bool winThunkBuild(uint8_t *block, uint32_t count, uint32_t resultKind, uint32_t resultSize, const uint32_t *kinds,
                   const uint32_t *sizes, bool pops, uint32_t entry);

// ---- threads of the threaded interface ----

// The priority of a worker: one above the engine thread's, clamped to a
// value SetThreadPriority takes (-2..2, or 15 above the engine's highest
// and -2 for an idle engine): engine + 1 is no priority at HIGHEST and
// above.
int winWorkerPriority(int enginePriority);

// The platform interface: the functions and hook variables through which the
// shared core reaches the operating system. The Linux build implements them
// in src/plat (unx files); every build provides the same names.
#pragma once
#include <csignal>
#include <cstdint>
#include <cstdio>

// Open flags of pdOpenImage.
constexpr int pdOpenReadOnly = 0;
constexpr int pdOpenSnapshot = 1;  // write-only, create and truncate

using PdHook0 = void (*)(void);

// The platform as the release identification names it: its name in the
// engine's version text and the platform byte of the engine's identification.
#ifdef _WIN32
#define PD_PLATFORM_NAME "x86-32 Windows"
constexpr uint8_t pdPlatformId = 47;
#else
#define PD_PLATFORM_NAME "x86-32 Linux"
constexpr uint8_t pdPlatformId = 40;
#endif

extern "C" {
// Process entry (unxMisc).
extern int program_argc;
extern char **program_argv;
extern const char *programPath;
extern const char *programName;

#ifndef _WIN32
int oeMain(int argc, char **argv);  // Windows: wide arguments (platpc/ntMain)
#endif
void pdInitPlatform(void);
#ifndef _WIN32
// Signal handlers never run on a stack page (4096 bytes, translated code's
// stack): the engine thread gets an alternate signal stack at start-up, and
// every handler the engine installs runs on it.
constexpr uint32_t pdSignalStackBytes = 64 * 1024;
void pdInstallSignalStack(void);
void pdSetSignalHandler(int signal, void (*handler)(int, siginfo_t *, void *));
// Every signal handler realigns its stack on entry: the i386 user-mode
// emulator enters handlers with the stack 4 bytes off the 16-byte alignment
// the compiler assumes (aligned SSE spills, the sanitizers' frame layout).
#define PD_SIGNAL_HANDLER __attribute__((force_align_arg_pointer))
#endif
// Whether the caller runs on the engine thread.
int pdOnEngineThread(void);
// The C stack's size limit in bytes, 0 when it cannot be had.
uint64_t pdCStackLimit(void);
// The engine thread's own idle wait (the default of pdBlockUntilEvent), and
// whether anything outside the engine can still end it.
extern void (*const pdOwnIdleWait)(void);
int pdAnyWakeSource(void);
[[noreturn]] void pdExit(uint32_t status);
int pdExitCode(uint32_t status);
void pdInvokeDebugger(void);
int pdSizeOfEvent(void);
// Run by primitive 387 before it serves requests during a callback: the
// Windows build pumps its window messages there; nothing on Linux.
void pdServeDuringCallback(void);
void UPInitInternalLinkRegistry(void);

// Hook variables: defaults here, replaced by the GUI module.
void pdNoOp(void);
void pdRingBellDefault(void *display);
void pdStringEncodingDefault(const char **name, const uint16_t **table);
extern void (*pdHeraldScreen)(const char *text);
extern void (*pdInformSystemReady)(void);
extern void (*pdBlockUntilEvent)(void);
extern void (*pdSynchronizeInput)(void);
extern void (*pdStringEncoding)(const char **name, const uint16_t **table);
extern void (*pdStartLongComp)(int milliseconds);
extern void (*pdFinishLongComp)(void);
extern void (*pdRingBell)(void *display);
extern void (*pdTerminateWindow)(void);

// Report output (unxUtil, unxFile).
constexpr int messageBufferSize = 1024;
constexpr int loggingPathSize = 4097;
extern char messageBuffer[messageBufferSize];
extern char loggingPath[loggingPathSize];
extern FILE *debugLog;
void pdPrint(int toSecondOutput, int addNewline, const char *text);
const char *pdErrorString(int error);
FILE *pdDebugLog(int kind);
int pdCloseDebugLog(void);
// The stream of the debugging printers and diagnostic reports: debugLog,
// or standard error's stream while it is unset. Any thread may ask.
inline FILE *debugLogStream(void) { return debugLog ? debugLog : pdDebugLog(0); }
const char *adjustOEReportFileName(const char *name);
void pdReportVersion(const char *herald, int version, int platform, int release, int flags,
                     const uint8_t imageVersion[4], const uint8_t fromVersion[4]);
void pdHerald(const char *text);
const char *makeMsgForErrno(const char *text, int error);
const char *makeMsg(const char *text);

// Memory (unxMem). Protection bits of pdMoreMemory and pdMapMemory (the
// values of the Linux PROT_ bits).
constexpr int pdProtRead = 1;
constexpr int pdProtWrite = 2;
constexpr int pdProtExec = 4;
uint32_t pdGetPagesize(void);
void *pdMoreMemory(uint32_t size);
void *pdMapMemory(uint32_t size, void *lowest, uint32_t alignment, int protection, uint32_t *sizeOut);
int pdUnmapMemory(uint32_t size, void *address);
int pdPageAlignedAlloc(void **addressOut, uint32_t *sizeInOut);
void pdSetMemExecPerm(void *address, uint32_t size);
int pdCopyToExternalHeap(void *destination, const void *source, int count);
int pdCopyFromExternalHeap(void *destination, const void *source, int count);
void *pdMapFile(int descriptor, int64_t offset, uint32_t size, void *address);

// The image file (unxFile).
int pdOpenImage(const char *path, int flags, int *errorOut);
// Whether an error pdOpenImage gave means that the path names a directory.
bool pdOpenErrorIsDirectory(int error);
int pdRead(int descriptor, void *buffer, uint32_t count, int *errorOut);
int pdWrite(int descriptor, const void *data, uint32_t count, int *errorOut);
int pdCloseImage(int descriptor);
// Whether the snapshot just written to path (bytes long) is accepted.
int pdBlessSnapshot(const char *path, uint32_t bytes);
// The size of an open file; answers 0 when it cannot be had.
int pdImageFileSize(int descriptor, uint64_t *size);
// A snapshot never replaces the previous image until it is complete: it is
// written to a new file beside it (its name returned in tempPath), and
// pdCommitSnapshot syncs it, gives it the old file's permission bits and
// renames it over the old one. Both answer the descriptor or 0, else -1 and
// the error number; pdAbandonSnapshot closes and removes the new file.
int pdOpenSnapshotFile(const char *path, char *tempPath, uint32_t tempPathSize, int *errorOut);
int pdCommitSnapshot(int descriptor, const char *tempPath, const char *path, int *errorOut);
void pdAbandonSnapshot(int descriptor, const char *tempPath);

// The registrar of the operating-system primitives (unxNewIO): the descriptor
// budget, the signal handlers, the named signals, the primitives.
void initNewIO(void);

// Critical sections, wake-up and signals (unxSig).
extern int criticalDepth;
void pdBeginCritical(void);
void pdEndCritical(void);
void pdResetCritical(void);
void pdAckChildSignal(void);
void SIGNALSemaphoreResponse(void);

// The clock (unxTime): microseconds since 1 January 1901, 00:00.
extern int32_t sysClockResolution;  // the clock tick in milliseconds
void pdInitTime(void);
uint64_t pdMicrosecondClock(void);

// The delay timer and the profiling timer (unxAlarm).
// Arms the one-shot delay timer for an absolute clock value; answers 1 when
// armed or already due (then timeExpired has run), 0 when too far ahead
// (latestOut, low word first, receives the latest time that can be armed).
int pdSignalAtMicroseconds(uint32_t low, uint32_t high, uint32_t *latestOut);
void pdTerminateTimer(void);
// Raises the timer request when the delay timer is due (or, with nearOk,
// within one clock tick); answers 1 when it raised it.
int pdCheckTimer(int nearOk);
// The idle wait's time-out in milliseconds, -1 without an armed timer.
int pollTimeout(void);
extern uint32_t profile_text_lopc, profile_text_hipc, profile_nzone_lopc, profile_nzone_hipc;
void pdInitProfile(uint32_t zoneStart, uint32_t zoneSize);
void pdStartProfileTimer(void);
int pdStopProfileTimer(int quiet);
}

// The scavenger: the generational copying collector of new space, and the
// globals that allocation, the remembered tables and the stack enumerators
// read.
#pragma once
#include <cstdint>
#include <cstdio>

#include "mman/mmObject.h"

// The platform's default tenure threshold.
constexpr uint32_t platformTenureThreshold = 40960;  // bytes
constexpr uint32_t platformTenureThresholdWords = platformTenureThreshold / 4;
// Start-up keeps this many words of past space below the threshold.
constexpr uint32_t tenureThresholdSlack = 250;

extern "C" {
extern int scavengeInProgress;
extern int tenureToShrinkRememberedTable;
extern uint64_t numScavenges;
// Registry slot of the Semaphore signalled after each scavenge ("ScavengeSemaphore"), -1 when none.
extern int scavengeSemaphoreX;
// Words of past space that may hold survivors before the excess is tenured.
extern uint32_t tenureThresholdWords;

// Copies a new-space object whose header is not yet forwarded and leaves the
// forwarding address (with a non-zero tag in the two low bits) in the first
// header word. The scavenger installs its copyAndForward here (initScavenger).
extern void (*scavengeCopyAndForward)(ObjectHeader *h);

// Work of parts that do not exist yet, called when installed: the global
// collector's old-space compaction (tried once when old space cannot take a
// tenured object), the code zone's update of its references to new objects,
// the incremental collector's list of weak objects and the translator's
// re-patching of eden's limit.
extern void (*scavengeCompactHook)(void);
extern void (*nmUpdateNewRefsHook)(void);
extern void (*addToIncWeakListHook)(ObjectHeader *weak);
extern void (*tranNoteEdenWarningThresholdChangedHook)(void);

// Start-up: the threshold := the smaller of bytes / 4 and past space's words
// minus 250; answers the threshold in bytes. Installs copyAndForward.
uint32_t initScavenger(uint32_t tenureThresholdBytes);
uint32_t getTenureThreshold(void);  // words

// The entry points (see mmScavenge.cpp for which tenure, check old space
// first, trace weakly and signal). Each answers 1, or 0 when refused.
int scavengeNewSpace(void);
int flushNewSpace(void);
int flushEden(void);
int scavengeTenuringEveryone(void);
int scavengeTenuringTheseObjs(Oop a, Oop b);
int scavengeTenuringOwnersOf(Oop oop);
int scavengeTenuringInstancesOf(Oop cls);

// Forwards a new object (copying or tenuring it); answers the forwarding word.
uint32_t copyAndForward(ObjectHeader *h, int mark, int mustTenure);
// After a scavenge's copying: 1 when the reference lives on (updated to the
// copy when it moved), 0 when its object died.
int updateNewObjRef(Oop *ref);
void signalScavengeSemaphore(void);

void printScavengerUsageTo(FILE *stream);
void initScavengePrims(void);
// Primitive 308's steps: the settings applied (thresholds and header
// factors), answering the new eden limit, or 0 for refused settings; and the
// move of eden's limit with every frame made a context meanwhile.
uint32_t applyScavengePolicy(Oop settings);
bool moveEdenLimit(uint32_t limit);
}

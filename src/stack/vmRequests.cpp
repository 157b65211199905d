// Engine requests.
//
// Raising a request is three plain stores, safe in a signal handler and on
// any thread: the request's own counter, the total, and stackLimit = -1 so
// that the next stack check of translated code traps. Only the engine thread
// acknowledges (by copying a request's counter into its ack counter) and
// serves. A request raised twice before it is served is served once; one
// raised while its server runs stays pending for the next opportunity.
//
// The counters are read and written with relaxed atomic loads and stores:
// plain moves on x86, but the compiler may neither cache nor drop them.
#include "stack/vmRequests.h"

#include "ext/exTimer.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmMemPolicy.h"
#include "mman/mmProcess.h"
#include "mman/mmScavenge.h"
#include "plat/platform.h"
#include "plat/unxWakeup.h"

volatile uint32_t requestCounts[requestCount];
volatile uint32_t ackCounts[requestCount];
volatile uint32_t anyReq;
volatile uint32_t anyAck;
volatile uint32_t stackLimit;
void (*userPollHandler)(void) = nullptr;

static void serveUserPoll(void) {
  if (userPollHandler) userPollHandler();
}

static void serveInput(void) { pdSynchronizeInput(); }

static void serveScavenge(void) { scavengeNewSpace(); }

// Servers still to come from their subsystems stay null until then.
RequestServer requestServers[requestCount] = {
    serveInput,      // 0 input
    timeExpired,     // 1 timer
    serveUserPoll,   // 2 user poll
    signalChildStatusSemaphore,  // 3 child status
    nullptr,         // 4 threaded calls
    SIGNALSemaphoreResponse,     // 5 signal semaphores
    serveScavenge,   // 6 scavenge
    compactLargeSpaceResponse,  // 7 compact large space
    lowSpaceResponse,  // 8 low space
    processSwitch,   // 9 process switch
};

namespace {

inline uint32_t load(volatile uint32_t &word) { return __atomic_load_n(&word, __ATOMIC_RELAXED); }
inline void store(volatile uint32_t &word, uint32_t value) { __atomic_store_n(&word, value, __ATOMIC_RELAXED); }

constexpr int asyncOrder[] = {reqInput, reqChildStatus, reqTimer, reqUserPoll, reqThreadedCalls,
                              reqSignalSemaphores};
constexpr int syncOrder[] = {reqScavenge, reqCompactLargeSpace, reqLowSpace, reqProcessSwitch};

bool pending(int n) { return load(requestCounts[n]) != load(ackCounts[n]); }

void serve(int n) {
  if (!pending(n)) return;
  store(ackCounts[n], load(requestCounts[n]));
  if (RequestServer server = requestServers[n]) server();
}

bool anySyncPending() {
  for (int n : syncOrder)
    if (pending(n)) return true;
  return false;
}

}  // namespace

extern "C" {

void setRequest(int n) {
  store(requestCounts[n], load(requestCounts[n]) + 1);
  store(anyReq, load(anyReq) + 1);
  store(stackLimit, 0xFFFFFFFFu);
}

void asyncSetRequest(int n, int wakeKind, int force) {
  setRequest(n);
  pdWakeup(wakeKind, force);
}

int isRequested(int n) { return pending(n); }

void clearRequest(int n) { store(ackCounts[n], load(requestCounts[n])); }

int anyAsyncRequests(void) {
  for (int n : asyncOrder)
    if (pending(n)) return 1;
  return 0;
}

void handleAsyncRequests(void) {
  // With a synchronous request pending the pair stays unequal, so that the
  // next stack check still traps into handleRequests.
  if (load(anyReq) != load(anyAck) && !anySyncPending()) store(anyAck, load(anyReq));
  for (int n : asyncOrder) serve(n);
}

void handleRequests(void) {
  store(anyAck, load(anyReq));
  handleAsyncRequests();
  for (int n : syncOrder) serve(n);
  if (!anyAsyncRequests()) store(anyAck, load(anyReq));
}

}  // extern "C"

// Engine requests of the Windows build: one word, bit n set while request n
// is pending (the numbers are those of stack/vmRequests.h for Windows).
//
// Any thread raises a request (the delay, poll, socket-watcher, threaded-call
// and GUI threads); only the engine thread serves and clears them. The word
// is changed with atomic read-modify-write instructions, which give what a
// lock around every access would: no bit raised by one thread is lost to a
// concurrent change of another bit. stackLimit is stored after the bit is
// set, so the next stack check of translated code traps into the server.
// A request raised while its server runs stays set for the next call.
#include "stack/vmRequests.h"

#include <initializer_list>

#include "ext/exTimer.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmMemPolicy.h"
#include "mman/mmProcess.h"
#include "mman/mmScavenge.h"
#include "plat/platform.h"
#include "platpc/ntPlatform.h"
#include "platpc/ntSock.h"

volatile uint32_t stackLimit;
void (*userPollHandler)(void) = nullptr;

namespace {

volatile uint32_t requestWord;
constexpr uint32_t asyncRequestMask = 0x1F;

uint32_t bit(int n) { return 1u << (n & 31); }

void serveUserPoll(void) {
  if (userPollHandler) userPollHandler();
}
// Socket readiness first, then the host's input (the GUI's hook).
void serveInput(void) {
  processSocketEvents();
  pdSynchronizeInput();
}
void serveScavenge(void) { scavengeNewSpace(); }

}  // namespace

RequestServer requestServers[requestCount] = {
    serveInput,                  // input
    timeExpired,                 // timer
    serveUserPoll,               // user poll
    signalChildStatusSemaphore,  // child status
    nullptr,                     // threaded calls
    serveScavenge,               // scavenge
    compactLargeSpaceResponse,   // compact large space
    lowSpaceResponse,            // low space
    processSwitch,               // process switch
};

extern "C" {

__declspec(dllexport) int anyRequests(void) { return (int)__atomic_load_n(&requestWord, __ATOMIC_SEQ_CST); }

int anyAsyncRequests(void) { return (int)(__atomic_load_n(&requestWord, __ATOMIC_SEQ_CST) & asyncRequestMask); }

int isRequested(int n) { return (int)(__atomic_load_n(&requestWord, __ATOMIC_SEQ_CST) & bit(n)); }

void setRequest(int n) {
  __atomic_fetch_or(&requestWord, bit(n), __ATOMIC_SEQ_CST);
  __atomic_store_n(&stackLimit, 0xFFFFFFFFu, __ATOMIC_SEQ_CST);
}

void asyncSetRequest(int n, int wakeKind, int force) {
  setRequest(n);
  pdWakeup(wakeKind, force);
}

void clearRequest(int n) { __atomic_fetch_and(&requestWord, ~bit(n), __ATOMIC_SEQ_CST); }

int testAndClearRequest(int n) { return (int)(__atomic_fetch_and(&requestWord, ~bit(n), __ATOMIC_SEQ_CST) & bit(n)); }

static void serve(int n) {
  if (!testAndClearRequest(n)) return;
  if (RequestServer server = requestServers[n]) server();
}

void handleAsyncRequests(void) {
  for (int n : {reqInput, reqChildStatus, reqTimer, reqUserPoll, reqThreadedCalls}) serve(n);
}

void handleRequests(void) {
  handleAsyncRequests();
  for (int n : {reqScavenge, reqCompactLargeSpace, reqLowSpace, reqProcessSwitch}) serve(n);
}

}  // extern "C"

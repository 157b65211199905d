// The sockets of the Windows build (ntSock.cpp): the watcher groups, the
// socket operations behind the descriptor primitives, and the entries the
// rest of the platform layer calls.
#pragma once
#include <cstdint>

#include "platpc/ntDescriptor.h"

struct SocketWatcherGroup;

// Why a socket could not be watched: a PrimitiveErrorCodes entry, and for
// entry 9 the system error.
struct SocketFailure {
  int kind;
  int error;
};

extern "C" {
extern int socketsStarted;               // Winsock started by primitive 698
extern int socketAddressClassX;          // registry slot of the socket-address class, -1 before
extern SocketWatcherGroup *socketWatcherGroups;

// Adds a socket to a watcher group (nothing when it is watched already);
// answers 1, or 0 with the failure.
int watchSocket(IODescriptor *descriptor, SocketFailure *failure);
// Takes a socket out of its group; answers 1, or 0 when it was not watched.
int unwatchSocket(IODescriptor *descriptor);
// Whether a Semaphore waits for a watched socket (primitives 668 and 685):
// the socket's events can still wake a process. A socket that nothing waits
// for keeps no program alive.
int anySocketAwaited(void);
// Engine thread, serving the input request: reads the events of every group
// whose thread has woken and signals the Semaphores waiting for them.
void processSocketEvents(void);
// At exit: closes every watched socket and ends the watcher threads.
void shutdownSockets(void);

// The socket operations of the descriptor primitives (their kind's
// DescriptorKindOps): 1 on success, else 0 with the Winsock error.
int socketRead(IODescriptor *d, uint8_t *buffer, uint32_t count, uint32_t *done, uint32_t *error);
int socketWrite(IODescriptor *d, uint8_t *buffer, uint32_t count, uint32_t *done, uint32_t *error);
int socketBytesReadable(IODescriptor *d, uint32_t *count, uint32_t *error);

// Registers the socket primitives.
void initSockPrims(void);
}

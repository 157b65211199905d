// I/O descriptors of the Windows build and the Smalltalk handles that name
// them, kept free of system calls so that the Linux tests check them.
//
// A descriptor is a native record; the image holds a DescriptorHandle, a
// 4-byte byte object whose word is the record's address, 0 once closed.
// Handles come back from the image and may have been copied or made up:
// a handle names a descriptor only while its address is in the set of live
// descriptors, so a stale copy of a closed handle or a forged word never
// reaches a freed or foreign record.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

enum IODescriptorKind : uint8_t { ioFile = 0, ioSocket = 1 };

struct IODescriptor {
  uintptr_t handle;         // the system handle
  uint8_t kind;             // IODescriptorKind
  uint8_t readOnly;
  uint8_t appendMode;
  // Readiness, set by the socket watcher (ntSock) on the engine
  // thread and cleared by the transfers that consume it.
  uint8_t readable;
  uint8_t peerClosed;
  uint8_t writable;
  // A listener whose next connection is looked for by polling: an accept
  // found none after an event had announced one (ntSockLogic.h).
  uint8_t acceptPolled;
  int32_t readSemaphore;    // Semaphore registry indexes, -1 when none
  int32_t writeSemaphore;
  void *event;              // the socket's event object while watched
  int32_t watchIndex;       // its place (1-63) in its watcher group, 0 when not watched
};

// A kind's operations: each answers 1, or 0 with the system error in
// *error; read and write store the bytes moved into *done.
struct DescriptorKindOps {
  int (*read)(IODescriptor *d, uint8_t *bytes, uint32_t count, uint32_t *done, uint32_t *error);
  int (*write)(IODescriptor *d, uint8_t *bytes, uint32_t count, uint32_t *done, uint32_t *error);
  int (*bytesReadable)(IODescriptor *d, uint32_t *count, uint32_t *error);
};

constexpr uint32_t descriptorHandleBytes = 4;
constexpr int maxLiveDescriptors = 4096;

extern "C" {
// A new descriptor of a kind (a socket takes two registry slots), or null.
IODescriptor *newIODescriptor(int kind);
// Gives back its registry slots and frees it; the system handle stays open.
void freeIODescriptor(IODescriptor *descriptor);
// Whether a descriptor is live.
int isLiveDescriptor(const IODescriptor *descriptor);
// A new DescriptorHandle for a descriptor, or 0 without memory.
Oop newDescriptorHandle(IODescriptor *descriptor);
// The live descriptor named by a handle object: a non-immediate byte object
// of at least 4 bytes whose word is a live descriptor's address; else null.
IODescriptor *descriptorOfHandle(Oop handle);
// Marks a handle object closed (its word 0).
void clearDescriptorHandle(Oop handle);
// The operations of a kind (files: ntFilePrims; sockets: their own file),
// null for a kind that has none registered.
void setDescriptorKindOps(int kind, const DescriptorKindOps *ops);
const DescriptorKindOps *descriptorKindOps(int kind);
}

// Directory listing names (primitive 1690), as UTF-16 units.
// Whether the name needs a lookup before it is listed: not a single
// backslash and not ending in ".", ":" or a backslash.
bool listingNeedsLookup(const uint16_t *name, int length);
// A UNC name ("\\server\share") gets a trailing backslash.
bool listingIsUnc(const uint16_t *name, int length);
// A name that starts with a drive letter and a colon: its letter, else 0.
uint16_t listingDriveLetter(const uint16_t *name, int length);
// The search pattern: name, a backslash when it is a directory found by the
// lookup or ends in ".", then "*". Answers the pattern's length, or -1 when
// it does not fit capacity units (a zero follows).
int listingPattern(const uint16_t *name, int length, bool foundDirectory, uint16_t *pattern, int capacity);

// The root of the volume that holds a full path (primitives 1620, 1622):
// a drive path's letter, colon and backslash; a UNC path's server and share
// up to and including the backslash after the share (one added when the
// share ends the path). Answers its length (a zero follows), or -1 for any
// other form or when it does not fit capacity units.
int volumeRootOf(const uint16_t *path, int length, uint16_t *root, int capacity);

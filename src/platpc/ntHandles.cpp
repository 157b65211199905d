// The handle registry (see ntHandles.h).
//
// The table is a ByteArray of HandleRegistryEntry records held in a registry
// slot, so it needs no allocator of its own; any allocation may move it, so
// every use fetches it from the slot afresh. Engine thread only.
//
// Invariants: an entry with handle 0 is free (all three words 0); ids of
// live entries lie in 1..maxHandleId and are distinct; no live id lies in
// (lastHandleId, handleIdLimit), which lets consecutive ids be handed out
// without scanning the table.
//
// The slot is one handed out at run time, so a become may leave any object
// in it (the image can reach the table through instance enumeration): the
// table is used only as a byte object, and only as far as its body reaches.
// A slot that holds no usable table takes a fresh one at the next
// registration; the handles of the lost table are then no longer known,
// and primitives given them fail as with any stale handle.
#include "platpc/ntHandles.h"

#include <cstring>

#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"

int handleRegistryX = -1;
uint32_t handleRegistryCount = 0;
uint32_t lastHandleId = 0;
uint32_t handleIdLimit = maxHandleId;

namespace {

// The table and the number of its entries that its body holds (at most
// handleRegistryCount); null when the slot holds no byte object.
HandleRegistryEntry *entries(uint32_t *count) {
  *count = 0;
  if (handleRegistryX < 1) return nullptr;
  Oop table = sysOop(handleRegistryX);
  if (!isHeapOop(table) || hasPointers(hdr(table))) return nullptr;
  uint32_t room = byteSize(hdr(table)) / (uint32_t)sizeof(HandleRegistryEntry);
  *count = room < handleRegistryCount ? room : handleRegistryCount;
  return (HandleRegistryEntry *)bytesOf(hdr(table));
}

Oop newTable(uint32_t count) {
  if (count > 0x7FFFFFFF / sizeof(HandleRegistryEntry)) return 0;
  uint32_t bytes = count * (uint32_t)sizeof(HandleRegistryEntry);
  ObjectHeader *h = allocVSObj(sysOop(byteArrayClassX), bytes);
  if (!h) return 0;
  memset(bytesOf(h), 0, bytes);
  return oopOf(h);
}

HandleRegistryEntry *find(uint32_t handle, uint32_t kind) {
  uint32_t count;
  HandleRegistryEntry *table = entries(&count);
  if (!table || handle == 0) return nullptr;
  for (uint32_t i = 0; i < count; i++)
    if (table[i].handle == handle && table[i].kind == kind) return &table[i];
  return nullptr;
}

}  // namespace

int initHandleRegistry(void) {
  Oop table = newTable(handleRegistryInitialCount);
  if (!table) return 0;
  if (handleRegistryX < 1) {
    int slot = allocSysOopSlot();
    if (slot < 1) return 0;
    handleRegistryX = slot;
  }
  registerSysOop(table, handleRegistryX);
  handleRegistryCount = handleRegistryInitialCount;
  lastHandleId = 0;
  handleIdLimit = maxHandleId;
  return 1;
}

uint32_t nextHandleId(void) {
  uint32_t count;
  HandleRegistryEntry *table = entries(&count);
  for (;;) {
    if (lastHandleId >= maxHandleId) lastHandleId = handleIdLimit = 0;
    uint32_t candidate = ++lastHandleId;
    if (candidate < handleIdLimit) return candidate;
    bool used = false;
    handleIdLimit = maxHandleId;
    for (uint32_t i = 0; table && i < count; i++) {
      if (!table[i].handle) continue;
      uint32_t id = table[i].id;
      if (id == candidate) used = true;
      else if (id > candidate && id < handleIdLimit) handleIdLimit = id;
    }
    if (!used) return candidate;
  }
}

uint32_t registerHandle(uint32_t handle, uint32_t kind) {
  if (handleRegistryX < 1 || handle == 0) return 0;
  uint32_t count;
  HandleRegistryEntry *table = entries(&count);
  for (uint32_t i = 0; table && i < count; i++) {
    if (table[i].handle) continue;
    uint32_t id = nextHandleId();
    table[i] = {handle, kind, id};
    return id;
  }
  // Full: a table twice as large, the old entries first, the new pair next
  // (a slot that held no usable table gets one of the first size).
  uint32_t size = count ? count * 2 : handleRegistryInitialCount;
  Oop grown = newTable(size);
  if (!grown) return 0;
  auto *copy = (HandleRegistryEntry *)bytesOf(hdr(grown));
  // The allocation may have moved the old table: fetched again.
  if (HandleRegistryEntry *old = entries(&count)) memcpy(copy, old, count * sizeof(HandleRegistryEntry));
  registerSysOop(grown, handleRegistryX);
  handleRegistryCount = size;
  uint32_t id = nextHandleId();
  copy = (HandleRegistryEntry *)bytesOf(hdr(sysOop(handleRegistryX)));
  copy[count] = {handle, kind, id};
  return id;
}

uint32_t handleIdFor(uint32_t handle, uint32_t kind) {
  HandleRegistryEntry *entry = find(handle, kind);
  return entry ? entry->id : 0;
}

uint32_t handleForId(uint32_t id, uint32_t kind) {
  uint32_t count;
  HandleRegistryEntry *table = entries(&count);
  if (!table || id == 0) return 0;
  for (uint32_t i = 0; i < count; i++)
    if (table[i].handle && table[i].id == id && table[i].kind == kind) return table[i].handle;
  return 0;
}

void unregisterHandle(uint32_t handle, uint32_t kind) {
  if (HandleRegistryEntry *entry = find(handle, kind)) *entry = {0, 0, 0};
}

void forEachRegisteredHandle(uint32_t kind, void (*visit)(uint32_t, uint32_t, void *), void *context) {
  for (uint32_t i = 0;; i++) {
    uint32_t count;
    HandleRegistryEntry *table = entries(&count);  // a visitor may allocate
    if (!table || i >= count) return;
    if (table[i].handle && table[i].kind == kind) visit(table[i].handle, table[i].id, context);
  }
}

int releaseHandlesWith(void (*releaseWindow)(uint32_t), void (*release)(uint32_t, uint32_t)) {
  uint32_t count;
  if (!entries(&count)) return 0;
  using WindowRelease = void (*)(uint32_t);
  forEachRegisteredHandle(
      hkWindow, [](uint32_t handle, uint32_t, void *fn) { (*(WindowRelease *)fn)(handle); }, &releaseWindow);
  for (uint32_t i = 0;; i++) {
    HandleRegistryEntry *table = entries(&count);
    if (!table || i >= count) break;
    HandleRegistryEntry entry = table[i];
    if (entry.handle) release(entry.handle, entry.kind);
  }
  return 1;
}

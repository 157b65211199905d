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
#include "platpc/ntHandles.h"

#include <cstring>

#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"

int handleRegistryX = -1;
uint32_t handleRegistryCount = 0;
uint32_t lastHandleId = 0;
uint32_t handleIdLimit = maxHandleId;

namespace {

HandleRegistryEntry *entries() {
  if (handleRegistryX < 1) return nullptr;
  Oop table = sysOop(handleRegistryX);
  if (isSmallInteger(table) || table == nilOop()) return nullptr;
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
  HandleRegistryEntry *table = entries();
  if (!table || handle == 0) return nullptr;
  for (uint32_t i = 0; i < handleRegistryCount; i++)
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
  HandleRegistryEntry *table = entries();
  for (;;) {
    if (lastHandleId >= maxHandleId) lastHandleId = handleIdLimit = 0;
    uint32_t candidate = ++lastHandleId;
    if (candidate < handleIdLimit) return candidate;
    bool used = false;
    handleIdLimit = maxHandleId;
    for (uint32_t i = 0; table && i < handleRegistryCount; i++) {
      if (!table[i].handle) continue;
      uint32_t id = table[i].id;
      if (id == candidate) used = true;
      else if (id > candidate && id < handleIdLimit) handleIdLimit = id;
    }
    if (!used) return candidate;
  }
}

uint32_t registerHandle(uint32_t handle, uint32_t kind) {
  HandleRegistryEntry *table = entries();
  if (!table || handle == 0) return 0;
  for (uint32_t i = 0; i < handleRegistryCount; i++) {
    if (table[i].handle) continue;
    uint32_t id = nextHandleId();
    table[i] = {handle, kind, id};
    return id;
  }
  // Full: a table twice as large, the old entries first, the new pair next.
  uint32_t count = handleRegistryCount;
  Oop grown = newTable(count * 2);
  if (!grown) return 0;
  auto *copy = (HandleRegistryEntry *)bytesOf(hdr(grown));
  memcpy(copy, entries(), count * sizeof(HandleRegistryEntry));  // the allocation may have moved the old table
  uint32_t id = nextHandleId();
  copy[count] = {handle, kind, id};
  registerSysOop(grown, handleRegistryX);
  handleRegistryCount = count * 2;
  return id;
}

uint32_t handleIdFor(uint32_t handle, uint32_t kind) {
  HandleRegistryEntry *entry = find(handle, kind);
  return entry ? entry->id : 0;
}

uint32_t handleForId(uint32_t id, uint32_t kind) {
  HandleRegistryEntry *table = entries();
  if (!table || id == 0) return 0;
  for (uint32_t i = 0; i < handleRegistryCount; i++)
    if (table[i].handle && table[i].id == id && table[i].kind == kind) return table[i].handle;
  return 0;
}

void unregisterHandle(uint32_t handle, uint32_t kind) {
  if (HandleRegistryEntry *entry = find(handle, kind)) *entry = {0, 0, 0};
}

void forEachRegisteredHandle(uint32_t kind, void (*visit)(uint32_t, uint32_t, void *), void *context) {
  for (uint32_t i = 0; i < handleRegistryCount; i++) {
    HandleRegistryEntry *table = entries();  // a visitor may allocate
    if (!table) return;
    if (table[i].handle && table[i].kind == kind) visit(table[i].handle, table[i].id, context);
  }
}

int releaseHandlesWith(void (*releaseWindow)(uint32_t), void (*release)(uint32_t, uint32_t)) {
  if (!entries()) return 0;
  using WindowRelease = void (*)(uint32_t);
  forEachRegisteredHandle(
      hkWindow, [](uint32_t handle, uint32_t, void *fn) { (*(WindowRelease *)fn)(handle); }, &releaseWindow);
  for (uint32_t i = 0; i < handleRegistryCount; i++) {
    HandleRegistryEntry entry = entries()[i];
    if (entry.handle) release(entry.handle, entry.kind);
  }
  return 1;
}

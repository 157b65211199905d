// The handle registry of the Windows GUI: every native object the image can
// hold (windows, bitmaps, cursors, icons, brushes, fonts, libraries, device
// contexts, memory blocks) gets a small id, so that events and handles can
// name it and everything still registered is released at exit.
#pragma once
#include <cstdint>

// The kind of a registered handle (one bit each).
enum HandleKind : uint32_t {
  hkBitmap = 0x10000,
  hkCursor = 0x20000,
  hkIcon = 0x40000,
  hkGdiObject = 0x80000,        // a window's palette
  hkLibrary = 0x100000,
  hkFont = 0x200000,
  hkWindowBrush = 0x400000,     // keyed by the window; the brush is its WindowData word 13
  hkWindow = 0x800000,
  hkMemoryDC = 0x2000000,
  hkGlobalMemory = 0x4000000,
};

struct HandleRegistryEntry {
  uint32_t handle;  // 0: a free entry
  uint32_t kind;
  uint32_t id;      // 1 .. maxHandleId
};
static_assert(sizeof(HandleRegistryEntry) == 12);

constexpr uint32_t handleRegistryInitialCount = 128;
constexpr uint32_t maxHandleId = 0x1FFFFFFF;  // the largest SmallInteger

extern "C" {
extern int handleRegistryX;            // registry slot of the table, -1 before creation
extern uint32_t handleRegistryCount;   // entries in the table
extern uint32_t lastHandleId;          // the id handed out last
extern uint32_t handleIdLimit;         // the smallest id known in use above lastHandleId

// Creates the table (128 free entries) in a new registry slot; 0 without
// memory or a free slot (start-up makes that a fatal report).
int initHandleRegistry(void);
// Registers the pair under a new id and answers it; 0 when the table is full
// and cannot grow (nothing is registered then).
uint32_t registerHandle(uint32_t handle, uint32_t kind);
uint32_t handleIdFor(uint32_t handle, uint32_t kind);   // 0 when not registered
uint32_t handleForId(uint32_t id, uint32_t kind);       // 0 when not registered
void unregisterHandle(uint32_t handle, uint32_t kind);
uint32_t nextHandleId(void);
// The exit pass: releaseWindow for every window entry, then release for every
// entry with a handle (entries are not cleared). 0 when there is no registry.
int releaseHandlesWith(void (*releaseWindow)(uint32_t window), void (*release)(uint32_t handle, uint32_t kind));
// Calls visit for every registered handle of the kind, in table order.
void forEachRegisteredHandle(uint32_t kind, void (*visit)(uint32_t handle, uint32_t id, void *context), void *context);

// The exit pass with the Windows releases (ntWindows); 0 without a registry.
int releaseRegisteredHandles(void);
}

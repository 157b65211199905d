// Cursors: the image's cursors are built from a one-bit image and mask at
// the system cursor size (the AND and XOR planes come from the engine's own
// bit-block transfer, ntImageBytes) and registered in the handle registry;
// the image keeps the id.
//
// The current cursor is one atomic word: the engine thread sets it, the GUI
// thread's window procedures read it whenever the pointer is over a client
// area. Freeing the current cursor clears the word before the cursor is
// destroyed, so no window procedure shows a destroyed cursor.
#include "platpc/ntCursor.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>

#include "ext/exPrimUtil.h"
#include "mman/mmObject.h"
#include "mman/mmRegistry.h"
#include "ext/exOsPrim.h"
#include "platpc/ntHandles.h"
#include "platpc/ntImageBytes.h"
#include "tran/primTable.h"

namespace {

constexpr uint32_t cursorNameBytes = 127;
constexpr uint32_t cursorNameSlot = 5;

std::atomic<HCURSOR> current{nullptr};
std::atomic<bool> namedCursors{false};
int cursorWidth = 32, cursorHeight = 32;

const LPCWSTR systemCursorIds[] = {
    (LPCWSTR)IDC_SIZENWSE, (LPCWSTR)IDC_SIZENESW, (LPCWSTR)IDC_CROSS, (LPCWSTR)IDC_NO,
    (LPCWSTR)IDC_SIZENS,   (LPCWSTR)IDC_UPARROW,  (LPCWSTR)IDC_IBEAM, (LPCWSTR)IDC_HELP,
    (LPCWSTR)IDC_ARROW,    (LPCWSTR)IDC_WAIT,     (LPCWSTR)IDC_APPSTARTING};
static_assert(sizeof systemCursorIds / sizeof systemCursorIds[0] == ncAppStarting + 1);

// A one-bit image object whose bits hold its rows.
struct OneBitImage {
  const uint8_t *bits;
  int32_t width, height;
};

bool oneBitImageOf(Oop image, OneBitImage &out) {
  if (!isHeapOop(image) || !hasPointers(hdr(image)) || slotCount(hdr(image)) < 5) return false;
  Oop *slots = slotsOf(hdr(image));
  Oop bits = slots[0];
  if (!isHeapOop(bits) || hasPointers(hdr(bits))) return false;
  for (int i = 1; i <= 4; i++)
    if (!isSmallInteger(slots[i])) return false;
  int32_t width = smallIntegerValue(slots[1]), height = smallIntegerValue(slots[2]);
  if (smallIntegerValue(slots[3]) != 1 || smallIntegerValue(slots[4]) != 1) return false;
  if (width < 0 || height < 0 || !imageBitsFit(width ? width : 1, height, 1, byteSize(hdr(bits)))) return false;
  out = {bytesOf(hdr(bits)), width, height};
  return true;
}

bool cursorIdOf(Oop cursorObject, int32_t *id) {
  Oop slot = osSlotOf(cursorObject, 1);
  if (!slot || !isSmallInteger(slot)) return false;
  *id = smallIntegerValue(slot);
  return true;
}

// The system cursor the cursor object's name stands for, when names are on.
HCURSOR namedCursorOf(Oop cursorObject) {
  if (!namedCursors.load()) return nullptr;
  Oop name = osSlotOf(cursorObject, cursorNameSlot);
  char text[cursorNameBytes + 1];
  if (!name || !osStringOf(name, text, cursorNameBytes)) return nullptr;
  int which = namedCursorFor(text, strlen(text));
  return which < 0 ? nullptr : LoadCursorW(nullptr, systemCursorIds[which]);
}

Oop primCreateCursor(Oop receiver, Oop imageObject, Oop maskObject, Oop hotX, Oop hotY, Oop, Oop) {
  if (!isSmallInteger(hotX)) return osFailWithDetail(pfBadArgument, 3);
  if (!isSmallInteger(hotY)) return osFailWithDetail(pfBadArgument, 4);
  Oop handle = osSlotOf(receiver, 0);
  if (!handle || !osIsBytes(handle)) return fail(pfGeneric);
  OneBitImage image, mask;
  if (!oneBitImageOf(imageObject, image) || !oneBitImageOf(maskObject, mask)) return fail(pfGeneric);
  if (image.width > cursorWidth || image.height > cursorHeight || mask.width != image.width ||
      mask.height != image.height)
    return fail(pfGeneric);
  size_t planeBytes = (size_t)(cursorWidth + 31) / 32 * 4 * (size_t)cursorHeight;
  auto *andPlane = (uint32_t *)malloc(planeBytes), *xorPlane = (uint32_t *)malloc(planeBytes);
  HCURSOR cursor = nullptr;
  if (andPlane && xorPlane) {
    buildCursorPlanes(image.bits, mask.bits, image.width, image.height, cursorWidth, cursorHeight, andPlane,
                      xorPlane);
    packCursorRows((uint8_t *)andPlane, cursorWidth, cursorHeight);
    packCursorRows((uint8_t *)xorPlane, cursorWidth, cursorHeight);
    cursor = CreateCursor(GetModuleHandleW(nullptr), smallIntegerValue(hotX), smallIntegerValue(hotY), cursorWidth,
                          cursorHeight, andPlane, xorPlane);
  }
  free(andPlane);
  free(xorPlane);
  if (!cursor) return fail(pfGeneric);
  uint32_t id = registerHandle((uint32_t)(uintptr_t)cursor, hkCursor);
  if (!id) {
    DestroyCursor(cursor);
    return fail(pfNoMemory);
  }
  return smallIntegerOop((int32_t)id);
}

Oop primSetCursor(Oop receiver) {
  int32_t id;
  if (!cursorIdOf(receiver, &id)) return fail(pfGeneric);
  HCURSOR cursor = namedCursorOf(receiver);
  if (!cursor && id > 0) cursor = (HCURSOR)(uintptr_t)handleForId((uint32_t)id, hkCursor);
  current.store(cursor);
  SetCursor(cursor);
  return receiver;
}

Oop primFreeCursor(Oop receiver) {
  int32_t id;
  if (!cursorIdOf(receiver, &id)) return fail(pfGeneric);
  auto cursor = id > 0 ? (HCURSOR)(uintptr_t)handleForId((uint32_t)id, hkCursor) : nullptr;
  if (!cursor) return receiver;
  unregisterHandle((uint32_t)(uintptr_t)cursor, hkCursor);
  HCURSOR expected = cursor;
  if (current.compare_exchange_strong(expected, nullptr)) SetCursor(nullptr);
  DestroyCursor(cursor);
  return receiver;
}

Oop primNamedCursors(Oop receiver, Oop on) {
  namedCursors.store(on == trueOop());
  return receiver;
}

}  // namespace

extern "C" {

HCURSOR currentCursorHandle(void) { return current.load(); }

void forgetCursorIfCurrent(void *cursor) {
  HCURSOR expected = (HCURSOR)cursor;
  current.compare_exchange_strong(expected, nullptr);
}

int pdMoveMouse(void *, int x, int y) { return SetCursorPos(x, y); }

void initCursorPrims(void) {
  int w = GetSystemMetrics(SM_CXCURSOR), h = GetSystemMetrics(SM_CYCURSOR);
  if (w > 0 && h > 0 && w <= 256 && h <= 256) cursorWidth = w, cursorHeight = h;
  addCPrimitive(707, primSetCursor, 0);
  addCPrimitive(708, primFreeCursor, 0);
  addCPrimitive(744, primNamedCursors, 1);
  addCPrimitive(904, primCreateCursor, 6);
}

}  // extern "C"

// The host event queue and the key translation of the Windows GUI (see
// ntHostEvent.h).
//
// Invariants: hostEventCount <= hostEventQueueCapacity; the queue and its
// count are touched only under hostQueueLock. The lock is held only to copy
// records in or out: nothing runs under it that could send a window message
// (the GUI thread would then wait on the lock while the engine thread waits
// on the GUI thread) or drain again. currentModifiers belongs to the GUI
// thread.
#include "platpc/ntHostEvent.h"

#include <cstring>

#include "ext/exInput.h"
#include "ext/exKeyCodes.h"
#include "stack/vmRequests.h"

HostQueueLock hostQueueLock = {[] {}, [] {}};
uint32_t hostEventCount = 0;
HostEvent hostEventQueue[hostEventQueueCapacity];
int32_t currentModifiers = 0;

namespace {

HostEvent drained[hostEventQueueCapacity];  // the engine thread's copy while forwarding
bool draining = false;                      // engine thread only

struct VirtualKeyCode {
  uint32_t virtualKey, code;
};
// Searched in order; F1-F24 are computed.
const VirtualKeyCode virtualKeyMap[] = {
    {vkHome, keyHome},   {vkLeft, keyLeft},       {vkRight, keyRight}, {vkUp, keyUp},
    {vkDown, keyDown},   {vkPrior, keyPageUp},    {vkNext, keyPageDown}, {vkEnd, keyEnd},
    {vkInsert, keyInsert}, {vkNumLock, keyNumLock}, {vkHelp, keyHelp},   {0, 0}};

struct ModifierKey {
  uint32_t virtualKey, code;
  int32_t bit;
};
const ModifierKey modifierKeys[] = {
    {vkShift, keyShiftLeft, modShift}, {vkControl, keyControl, modControl}, {vkMenu, keyAltLeft, modAlt}};

}  // namespace

void resetHostEventQueue(HostQueueLock lock) {
  hostQueueLock = lock;
  hostEventCount = 0;
}

void enqueueHostEvent(const HostEvent &event) {
  hostQueueLock.acquire();
  if (hostEventCount < hostEventQueueCapacity) hostEventQueue[hostEventCount++] = event;
  hostQueueLock.release();
  asyncSetRequest(reqInput, 2, 0);
}

void postHostEvent(int32_t type, uint32_t windowId, uint32_t time, const int32_t *data, int32_t value,
                   const uint32_t *raw) {
  HostEvent event{};
  event.windowId = windowId;
  event.type = smallIntegerOop(type);
  event.value = smallIntegerOop(value);
  if (data) memcpy(event.data, data, sizeof event.data);
  event.time = time;
  if (raw) memcpy(event.raw, raw, sizeof event.raw);
  enqueueHostEvent(event);
}

void postKeyEvent(uint32_t windowId, uint32_t time, Point32 client, Point32 screen, bool press, int32_t modifiers,
                  Oop keyCode, Oop value, const uint32_t *raw) {
  HostEvent event{};
  event.windowId = windowId;
  event.type = smallIntegerOop(press ? iekKeyPress : iekKeyRelease);
  event.value = value;
  event.keyCode = keyCode;
  int32_t data[5] = {client.x, client.y, screen.x, screen.y, modifiers};
  memcpy(event.data, data, sizeof data);
  event.time = time;
  if (raw) memcpy(event.raw, raw, sizeof event.raw);
  enqueueHostEvent(event);
}

void postKeyPair(uint32_t windowId, uint32_t time, Point32 client, Point32 screen, Oop keyCode, Oop value,
                 const uint32_t *raw) {
  postKeyEvent(windowId, time, client, screen, true, currentModifiers, keyCode, value, raw);
  postKeyEvent(windowId, time, client, screen, false, currentModifiers, keyCode, value, raw);
}

void drainHostEvents(void (*function)(const HostEvent &)) {
  if (draining) return;
  draining = true;
  hostQueueLock.acquire();
  uint32_t count = hostEventCount;
  memcpy(drained, hostEventQueue, count * sizeof(HostEvent));
  hostEventCount = 0;
  hostQueueLock.release();
  for (uint32_t i = 0; i < count; i++) function(drained[i]);
  draining = false;
}

void forwardHostEvent(const HostEvent &e) {
  // The input queue copies pdSizeOfEvent bytes: give it a zero-padded copy.
  uint8_t raw[128] = {};
  memcpy(raw, e.raw, sizeof e.raw);
  int32_t type = smallIntegerValue(e.type);
  if (type == iekKeyPress || type == iekKeyRelease) {
    extendedQueueNewAscii(nullptr, e.windowId, e.time, e.data[0], e.data[1], e.data[2], e.data[3],
                          type == iekKeyPress, e.data[4], e.keyCode, e.value, raw);
    return;
  }
  queueTypedEvent(nullptr, e.type, e.windowId, e.time, e.data, e.value, raw);
}

uint32_t specialKeyOfVirtualKey(uint32_t virtualKey) {
  for (const VirtualKeyCode *k = virtualKeyMap; k->virtualKey; k++)
    if (k->virtualKey == virtualKey) return k->code;
  if (virtualKey >= vkF1 && virtualKey <= vkF24) return keyF1 + (virtualKey - vkF1);
  return 0;
}

KeyTranslation translateKey(uint32_t virtualKey, int32_t modifiers) {
  switch (virtualKey) {
    case vkBack:
    case vkTab:
      // Without Control the character follows as WM_CHAR.
      if (modifiers & modControl) return {keyPostAndPass, characterOop(virtualKey)};
      return {keyPassOnly, 0};
    case vkShift:
    case vkControl: return {keyPassOnly, 0};  // syncModifierKeys reports them
    case vkMenu: return {keyAnswerOne, 0};
    case vkDelete: return {keyPostAndPass, characterOop(keyDelete)};
    default: break;
  }
  if (uint32_t code = specialKeyOfVirtualKey(virtualKey)) return {keyPostAndPass, smallIntegerOop((int32_t)code)};
  return {keyRawDefault, 0};
}

void syncModifierKeys(KeyIsDown keyIsDown, uint32_t windowId, uint32_t time, Point32 client, Point32 screen,
                      const uint32_t *raw) {
  for (const ModifierKey &m : modifierKeys) {
    bool down = keyIsDown(m.virtualKey);
    if (down == ((currentModifiers & m.bit) != 0)) continue;
    currentModifiers ^= m.bit;
    postKeyEvent(windowId, time, client, screen, down, currentModifiers, smallIntegerOop((int32_t)m.code),
                 smallIntegerOop(0), raw);
  }
}

void readModifierState(KeyIsDown keyIsDown, bool buttonsSwapped) {
  int32_t word = 0;
  for (const ModifierKey &m : modifierKeys)
    if (keyIsDown(m.virtualKey)) word |= m.bit;
  if (keyIsDown(buttonsSwapped ? vkRButton : vkLButton)) word |= modButtonLeft;
  if (keyIsDown(vkMButton)) word |= modButtonMiddle;
  if (keyIsDown(buttonsSwapped ? vkLButton : vkRButton)) word |= modButtonRight;
  currentModifiers = word;
}

int32_t buttonBit(int button) {
  switch (button) {
    case 1: return modButtonLeft;
    case 2: return modButtonMiddle;
    case 3: return modButtonRight;
    default: return 0;
  }
}

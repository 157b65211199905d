// The host event queue of the Windows GUI: the window procedures (GUI
// thread) turn messages into HostEvent records and append them; the engine
// thread moves them into the input queue when it serves the input request.
// Also the key and modifier translation, kept free of system calls (the
// Windows calls they need are passed in) so that the Linux tests check them.
#pragma once
#include <atomic>
#include <cstdint>

#include "mman/mmObject.h"

constexpr uint32_t hostEventQueueCapacity = 1024;
constexpr uint32_t hostRawEventBytes = 20;  // pdSizeOfEvent on Windows

struct HostEvent {
  uint32_t windowId;  // 0: no window, or the window has no WindowData
  Oop type;           // InputEventKind as a SmallInteger
  Oop value;          // SmallInteger
  Oop keyCode;        // key events: a Character or a SmallInteger code; else 0
  int32_t data[5];
  uint32_t time;      // the message time; 0 in raw events
  uint32_t raw[5];    // 0, window id, message, wParam, lParam
};
static_assert(sizeof(HostEvent) == 60);

// The lock of the queue (a binary semaphore on Windows).
struct HostQueueLock {
  void (*acquire)(void);
  void (*release)(void);
};

struct Point32 {
  int32_t x, y;
};

// The virtual keys the translation names (values of the Windows headers).
enum VirtualKey : uint32_t {
  vkBack = 0x08, vkTab = 0x09, vkShift = 0x10, vkControl = 0x11, vkMenu = 0x12,
  vkPrior = 0x21, vkNext = 0x22, vkEnd = 0x23, vkHome = 0x24, vkLeft = 0x25, vkUp = 0x26,
  vkRight = 0x27, vkDown = 0x28, vkInsert = 0x2D, vkDelete = 0x2E, vkHelp = 0x2F,
  vkF1 = 0x70, vkF24 = 0x87, vkNumLock = 0x90,
  vkLButton = 0x01, vkRButton = 0x02, vkMButton = 0x04,
};

// What a key message becomes (the Windows cases of the window procedure).
enum KeyOutcome : uint8_t {
  keyPostAndPass,     // post a key event with keyCode, answer the default procedure without a raw event
  keyPassOnly,        // nothing posted; answer the default procedure
  keyAnswerOne,       // Alt alone: never reaches the default procedure (no menu)
  keyRawDefault,      // not ours: a raw event and the default procedure
};
struct KeyTranslation {
  KeyOutcome outcome;
  Oop keyCode;
};

extern "C" {
extern HostQueueLock hostQueueLock;
extern uint32_t hostEventCount;
extern HostEvent hostEventQueue[hostEventQueueCapacity];
// The ModifierWord as last known on the GUI thread.
extern int32_t currentModifiers;
}

// The queue.
void resetHostEventQueue(HostQueueLock lock);
// Appends a copy (dropped when the queue is full) and raises the input
// request either way.
void enqueueHostEvent(const HostEvent &event);
void postHostEvent(int32_t type, uint32_t windowId, uint32_t time, const int32_t *data, int32_t value,
                   const uint32_t *raw);
void postKeyEvent(uint32_t windowId, uint32_t time, Point32 client, Point32 screen, bool press, int32_t modifiers,
                  Oop keyCode, Oop value, const uint32_t *raw);
// Takes every queued record out under the lock, then (without the lock)
// applies the function to each in order. A drain started while one runs on
// the same thread does nothing: the records stay for the outer one, and the
// GUI thread can always append (no lock is held while forwarding).
void drainHostEvents(void (*function)(const HostEvent &));
// One record into the engine's input queue (engine thread).
void forwardHostEvent(const HostEvent &event);

// Key translation. keyIsDown answers the current state of a virtual key.
using KeyIsDown = bool (*)(uint32_t virtualKey);
// The special-key code of a virtual key (virtualKeyMap), 0 when none.
uint32_t specialKeyOfVirtualKey(uint32_t virtualKey);
KeyTranslation translateKey(uint32_t virtualKey, int32_t modifiers);
// Posts a press or a release for each of Shift, Control and Alt whose state
// differs from currentModifiers, updating it.
void syncModifierKeys(KeyIsDown keyIsDown, uint32_t windowId, uint32_t time, Point32 client, Point32 screen,
                      const uint32_t *raw);
// currentModifiers rebuilt from the key and button states; with swapped
// buttons the physical right button is the left one.
void readModifierState(KeyIsDown keyIsDown, bool buttonsSwapped);
// The modifier bit of a button message's button (1 left, 2 middle, 3 right).
int32_t buttonBit(int button);
// A press and then a release of the same key code (character messages).
void postKeyPair(uint32_t windowId, uint32_t time, Point32 client, Point32 screen, Oop keyCode, Oop value,
                 const uint32_t *raw);

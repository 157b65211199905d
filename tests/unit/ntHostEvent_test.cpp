// The Windows GUI's host event queue and key translation: records and their
// encoding, the full queue, forwarding into the input queue, draining that
// never holds the lock while forwarding (the GUI thread can always append),
// the key table and the modifier keys.
#include <gtest/gtest.h>

#include <set>

#include "ext/exInput.h"
#include "ext/exKeyCodes.h"
#include "platpc/ntHostEvent.h"
#include "servicesFixture.h"

namespace {

// The queue's lock for the tests: taking it while it is held is what would
// deadlock with the GUI thread; it is recorded instead. (No threads here: the
// death tests later in this program fork, which threads made before would
// upset under the emulator.)
bool lockHeld;
int lockTakenWhileHeld;
void takeLock() {
  if (lockHeld) lockTakenWhileHeld++;
  lockHeld = true;
}
void releaseLock() { lockHeld = false; }
std::vector<HostEvent> seen;
std::set<uint32_t> keysDown;

bool fakeKeyIsDown(uint32_t virtualKey) { return keysDown.count(virtualKey) != 0; }

class HostEvents : public ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    initInput();
    resetHostEventQueue({takeLock, releaseLock});
    lockHeld = false;
    lockTakenWhileHeld = 0;
    seen.clear();
    keysDown.clear();
    currentModifiers = 0;
    clearRequest(reqInput);
  }
  static std::vector<HostEvent> drainAll() {
    seen.clear();
    drainHostEvents([](const HostEvent &e) { seen.push_back(e); });
    return seen;
  }
  static InputEvent *lastInput() {
    InputQueuePage *page = inputWritePage;
    return page->writeIndex ? &page->events[page->writeIndex - 1] : nullptr;
  }
  static const uint8_t *lastRaw() {
    InputQueuePage *page = inputWritePage;
    return (const uint8_t *)page + sizeof(InputQueuePage) + (page->writeIndex - 1) * rawEventBytes;
  }
};

const uint32_t raw[5] = {0, 7, 0x201, 1, 0x00140010};

TEST_F(HostEvents, RecordsCarryTheirFieldsAndTheFullQueueDropsButStillRaisesTheRequest) {
  const int32_t data[5] = {16, 20, 116, 220, 1};
  postHostEvent(iekButtonPress, 7, 5000, data, 0x101, raw);
  EXPECT_TRUE(isRequested(reqInput));
  std::vector<HostEvent> events = drainAll();
  ASSERT_EQ(events.size(), 1u);
  const HostEvent &e = events[0];
  EXPECT_EQ(e.windowId, 7u);
  EXPECT_EQ(e.type, smallIntegerOop(3));
  EXPECT_EQ(e.value, smallIntegerOop(0x101));
  EXPECT_EQ(e.keyCode, 0u);
  EXPECT_EQ(e.data[3], 220);
  EXPECT_EQ(e.time, 5000u);
  EXPECT_EQ(e.raw[2], 0x201u);
  EXPECT_TRUE(drainAll().empty());

  for (uint32_t i = 0; i < hostEventQueueCapacity; i++) postHostEvent(iekMotion, i, 0, nullptr, 0, nullptr);
  clearRequest(reqInput);
  postHostEvent(iekMotion, 99999, 0, nullptr, 0, nullptr);  // the 1025th
  EXPECT_TRUE(isRequested(reqInput));
  events = drainAll();
  ASSERT_EQ(events.size(), hostEventQueueCapacity);
  EXPECT_EQ(events.back().windowId, hostEventQueueCapacity - 1);
  EXPECT_EQ(events[0].data[0], 0);  // a null data pointer gives zeros
}

TEST_F(HostEvents, KeysForwardThroughTheKeyEntryAndOthersAsTypedEvents) {
  postKeyEvent(3, 77, {1, 2}, {101, 102}, true, 0x200, characterOop(8), smallIntegerOop(0), raw);
  const int32_t expose[5] = {0, 0, 40, 30, 0};
  postHostEvent(iekExpose, 3, 78, expose, 0, raw);
  postHostEvent(iekWheel, 3, 79, expose, -120, raw);
  drainHostEvents(forwardHostEvent);

  ASSERT_GE(inputWritePage->writeIndex, 3u);
  InputEvent *key = &inputWritePage->events[inputWritePage->writeIndex - 3];
  EXPECT_EQ(key->kind, smallIntegerOop(1));
  EXPECT_EQ(key->window, 3u);
  EXPECT_EQ(key->detail, 77u);
  EXPECT_EQ(key->payload[2], 101);
  EXPECT_EQ(key->payload[4], 0x200);
  EXPECT_EQ(key->extra1, characterOop(8));   // the key code
  EXPECT_EQ(key->extra2, smallIntegerOop(0));  // the value
  InputEvent *wheel = lastInput();
  EXPECT_EQ(wheel->kind, smallIntegerOop(17));
  EXPECT_EQ(wheel->extra1, smallIntegerOop(-120));
  EXPECT_EQ(wheel->payload[2], 40);
  // The 20 raw bytes, zero-padded to the queue's record size.
  uint32_t copied[5];
  memcpy(copied, lastRaw(), sizeof copied);
  EXPECT_EQ(copied[4], 0x00140010u);
  for (uint32_t i = 20; i < rawEventBytes; i++) ASSERT_EQ(lastRaw()[i], 0) << i;
}

TEST_F(HostEvents, ForwardingHoldsNoLockSoTheGuiThreadCanAppendAndANestedDrainWaits) {
  postHostEvent(iekMotion, 1, 0, nullptr, 0, nullptr);
  postHostEvent(iekMotion, 2, 0, nullptr, 0, nullptr);
  static int nestedSeen;
  nestedSeen = 0;
  drainHostEvents([](const HostEvent &e) {
    seen.push_back(e);
    EXPECT_FALSE(lockHeld);
    // Appending (as the GUI thread does) while the engine thread forwards.
    postHostEvent(iekMotion, 100 + e.windowId, 0, nullptr, 0, nullptr);
    // A drain reached from inside the forwarding does nothing.
    drainHostEvents([](const HostEvent &) { nestedSeen++; });
  });
  EXPECT_EQ(lockTakenWhileHeld, 0);
  EXPECT_EQ(nestedSeen, 0);
  ASSERT_EQ(seen.size(), 2u);
  std::vector<HostEvent> later = drainAll();
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[0].windowId, 101u);
  EXPECT_EQ(later[1].windowId, 102u);
  EXPECT_EQ(lockTakenWhileHeld, 0);
}

TEST(HostKeys, VirtualKeysTranslateAsTheWindowProcedureNeeds) {
  struct Row {
    uint32_t virtualKey;
    int32_t modifiers;
    KeyOutcome outcome;
    Oop keyCode;
  } rows[] = {
      {vkBack, modControl, keyPostAndPass, characterOop(8)},
      {vkTab, modControl | modShift, keyPostAndPass, characterOop(9)},
      {vkBack, 0, keyPassOnly, 0},  // the character comes as WM_CHAR
      {vkTab, modShift, keyPassOnly, 0},
      {vkShift, 0, keyPassOnly, 0},
      {vkControl, modControl, keyPassOnly, 0},
      {vkMenu, 0, keyAnswerOne, 0},  // Alt alone opens no menu
      {vkDelete, 0, keyPostAndPass, characterOop(127)},
      {vkHome, 0, keyPostAndPass, smallIntegerOop(keyHome)},
      {vkNext, 0, keyPostAndPass, smallIntegerOop(keyPageDown)},
      {vkInsert, 0, keyPostAndPass, smallIntegerOop(0x2000e)},
      {vkNumLock, 0, keyPostAndPass, smallIntegerOop(0x2001b)},
      {vkHelp, 0, keyPostAndPass, smallIntegerOop(0x20017)},
      {vkF1, 0, keyPostAndPass, smallIntegerOop(0x20020)},
      {vkF24, 0, keyPostAndPass, smallIntegerOop(0x20037)},
      {'A', 0, keyRawDefault, 0},
      {0x88, 0, keyRawDefault, 0},  // past F24
  };
  for (const Row &row : rows) {
    KeyTranslation t = translateKey(row.virtualKey, row.modifiers);
    EXPECT_EQ(t.outcome, row.outcome) << row.virtualKey;
    EXPECT_EQ(t.keyCode, row.keyCode) << row.virtualKey;
  }
}

TEST_F(HostEvents, ModifierChangesBecomeKeyEventsInShiftControlAltOrder) {
  keysDown = {vkMenu, vkShift};
  syncModifierKeys(fakeKeyIsDown, 4, 10, {1, 2}, {3, 4}, raw);
  keysDown = {vkMenu, vkControl};
  syncModifierKeys(fakeKeyIsDown, 4, 11, {1, 2}, {3, 4}, raw);
  syncModifierKeys(fakeKeyIsDown, 4, 12, {1, 2}, {3, 4}, raw);  // nothing changed: nothing posted
  std::vector<HostEvent> events = drainAll();
  struct Expected {
    int32_t type;
    uint32_t code;
    int32_t modifiers;
  } expected[] = {
      {1, 0x2000f, modShift},               // Shift down
      {1, 0x20015, modShift | modAlt},      // Alt down
      {2, 0x2000f, modAlt},                 // Shift up
      {1, 0x20011, modAlt | modControl},    // Control down
  };
  ASSERT_EQ(events.size(), 4u);
  for (size_t i = 0; i < events.size(); i++) {
    EXPECT_EQ(events[i].type, smallIntegerOop(expected[i].type)) << i;
    EXPECT_EQ(events[i].keyCode, smallIntegerOop((int32_t)expected[i].code)) << i;
    EXPECT_EQ(events[i].data[4], expected[i].modifiers) << i;
    EXPECT_EQ(events[i].value, smallIntegerOop(0)) << i;
    EXPECT_EQ(events[i].windowId, 4u);
  }
  EXPECT_EQ(currentModifiers, modAlt | modControl);
}

TEST(HostKeys, ModifierStateFollowsSwappedButtons) {
  keysDown = {vkLButton, vkShift};
  readModifierState(fakeKeyIsDown, false);
  EXPECT_EQ(currentModifiers, modShift | modButtonLeft);
  readModifierState(fakeKeyIsDown, true);  // the physical left button is the right one
  EXPECT_EQ(currentModifiers, modShift | modButtonRight);
  keysDown = {vkMButton, vkRButton};
  readModifierState(fakeKeyIsDown, true);
  EXPECT_EQ(currentModifiers, modButtonMiddle | modButtonLeft);
  keysDown.clear();
  currentModifiers = 0;
}

}  // namespace

// The input method's operations on the GUI thread, driven through a fake
// system that records what the IMM32 side would be asked to do.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platpc/ntImeLogic.h"

namespace {

struct FakeIme {
  std::u16string composition, result;  // what the system holds
  bool claims = false;                 // answer claimedBytes instead of the bytes copied
  int32_t claimedBytes = 0;
  std::vector<std::string> calls;
  std::vector<std::pair<uintptr_t, std::vector<int32_t>>> events;
  int32_t lastReadBuffer = 0;
  ImeSystem system{this, place, detach, clear, read, post};

  static FakeIme &of(void *c) { return *static_cast<FakeIme *>(c); }
  static void place(void *c, uintptr_t w, int32_t x, int32_t y) {
    of(c).calls.push_back("place " + std::to_string(w) + " " + std::to_string(x) + "," + std::to_string(y));
  }
  static void detach(void *c, uintptr_t w) { of(c).calls.push_back("detach " + std::to_string(w)); }
  static void clear(void *c, uintptr_t w) {
    of(c).calls.push_back("clear " + std::to_string(w));
    of(c).composition.clear();
  }
  static int32_t read(void *c, uintptr_t w, bool result, uint16_t *buffer, int32_t bytes) {
    FakeIme &f = of(c);
    f.calls.push_back(std::string(result ? "result " : "composition ") + std::to_string(w));
    f.lastReadBuffer = bytes;
    const std::u16string &s = result ? f.result : f.composition;
    int32_t copied = std::min<int32_t>((int32_t)s.size() * 2, bytes) / 2;
    std::copy(s.begin(), s.begin() + copied, buffer);
    return f.claims ? f.claimedBytes : copied * 2;
  }
  static void post(void *c, uintptr_t w, const ImeEventData *e) {
    of(c).events.push_back({w, {e->subKind, e->unit[0], e->unit[1], e->unit[2], e->unit[3]}});
  }
  std::vector<std::vector<int32_t>> eventData() const {
    std::vector<std::vector<int32_t>> out;
    for (auto &e : events) out.push_back(e.second);
    return out;
  }
};

const std::vector<int32_t> start{5, 0, 0, 0, 0}, end{7, 0, 0, 0, 0};

TEST(InputMethodWindow, FiveUnitResultIsPostedInTwoGroupsAndKeptFromTheDefaultProcedure) {
  FakeIme f;
  f.result = u"abcde";
  ImeState s{};
  EXPECT_EQ(imeRespond(&s, &f.system, imeMsgActivate, 7, false), 0);
  EXPECT_EQ(imeRespond(&s, &f.system, imeMsgStartComposition, 7, false), 0);
  // A composition step without a result reads nothing and goes on to the default procedure.
  EXPECT_EQ(imeRespond(&s, &f.system, imeMsgComposition, 7, false), 0);
  EXPECT_TRUE(f.events.empty());
  EXPECT_EQ(imeRespond(&s, &f.system, imeMsgComposition, 7, true), 1);
  EXPECT_EQ(f.lastReadBuffer, imeStringBytes);
  EXPECT_EQ(f.eventData(), (std::vector<std::vector<int32_t>>{
                               start, {6, 'a', 'b', 'c', 'd'}, {6, 'e', -1, -1, -1}, end}));
  for (auto &e : f.events) EXPECT_EQ(e.first, 7u);
  EXPECT_EQ(imeRespond(&s, &f.system, imeMsgEndComposition, 7, false), 0);
  EXPECT_FALSE(s.composing);
}

TEST(InputMethodWindow, ReadsNeverGoBeyondTheBuffer) {
  struct Case {
    int32_t claimed;  // what the system answers
    size_t unitEvents;
  } cases[] = {
      {4000, imeStringBytes / 8},  // more than the buffer: 256 units, 64 groups
      {-1, 0},                     // an error: an empty result
      {7, 1},                      // an odd byte count: three whole units
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.claimed);
    FakeIme f;
    f.result = std::u16string(600, u'x');
    f.claims = true;
    f.claimedBytes = c.claimed;
    ImeState s{};
    EXPECT_EQ(imeRespond(&s, &f.system, imeMsgComposition, 3, true), 1);
    ASSERT_EQ(f.events.size(), c.unitEvents + 2);
    EXPECT_EQ(f.eventData().front(), start);
    EXPECT_EQ(f.eventData().back(), end);
  }
}

TEST(InputMethodWindow, DisabledUntilTheNextPlacement) {
  FakeIme f;
  f.result = u"k";
  ImeState s{};
  imeRespond(&s, &f.system, imeMsgActivate, 7, false);
  EXPECT_EQ(imeDisableFocus(&s, &f.system), 1);
  EXPECT_EQ(f.calls, std::vector<std::string>{"detach 7"});
  for (ImeMessage m : {imeMsgStartComposition, imeMsgComposition, imeMsgEndComposition})
    EXPECT_EQ(imeRespond(&s, &f.system, m, 7, true), 1);
  EXPECT_TRUE(f.events.empty());
  EXPECT_EQ(f.calls.size(), 1u);  // nothing placed, nothing read
  // Placing the composition window enables it; the next composition goes there.
  EXPECT_EQ(imePlaceAt(&s, &f.system, 7, 30, 40), 1);
  EXPECT_EQ(imeRespond(&s, &f.system, imeMsgStartComposition, 7, false), 0);
  EXPECT_EQ(f.calls, (std::vector<std::string>{"detach 7", "place 7 30,40", "place 7 30,40"}));
  EXPECT_EQ(imeRespond(&s, &f.system, imeMsgComposition, 7, true), 1);
  EXPECT_EQ(f.events.size(), 3u);
  // Without a focus window disabling detaches nothing.
  FakeIme g;
  ImeState t{};
  imeDisableFocus(&t, &g.system);
  EXPECT_TRUE(g.calls.empty());
  EXPECT_TRUE(t.disabled);
}

TEST(InputMethodWindow, AcceptAndCancelActOnlyWhileComposing) {
  FakeIme f;
  f.composition = u"xyz";
  ImeState s{};
  imeRespond(&s, &f.system, imeMsgActivate, 7, false);
  EXPECT_EQ(imeAccept(&s, &f.system), 0);
  EXPECT_EQ(imeCancel(&s, &f.system), 0);
  EXPECT_TRUE(f.calls.empty());
  EXPECT_TRUE(f.events.empty());

  imeRespond(&s, &f.system, imeMsgStartComposition, 7, false);
  f.calls.clear();
  EXPECT_EQ(imeAccept(&s, &f.system), 1);
  // The composition so far is taken as the result and emptied.
  EXPECT_EQ(f.calls, (std::vector<std::string>{"composition 7", "clear 7"}));
  EXPECT_EQ(f.eventData(), (std::vector<std::vector<int32_t>>{start, {6, 'x', 'y', 'z', -1}, end}));
  f.calls.clear();
  EXPECT_EQ(imeCancel(&s, &f.system), 1);
  EXPECT_EQ(f.calls, std::vector<std::string>{"clear 7"});

  // Composing without a focus window (it was destroyed): nothing is touched.
  imeRespond(&s, &f.system, imeMsgDestroy, 7, false);
  f.calls.clear();
  EXPECT_EQ(imeAccept(&s, &f.system), 1);
  EXPECT_EQ(imeCancel(&s, &f.system), 1);
  EXPECT_TRUE(f.calls.empty());
}

TEST(InputMethodWindow, ActivationWhileComposingCancelsTheOldFocusWindowsComposition) {
  FakeIme f;
  ImeState s{};
  imeRespond(&s, &f.system, imeMsgActivate, 7, false);
  imeRespond(&s, &f.system, imeMsgStartComposition, 7, false);
  f.calls.clear();
  EXPECT_EQ(imeRespond(&s, &f.system, imeMsgActivate, 9, false), 0);
  EXPECT_EQ(f.calls, std::vector<std::string>{"clear 7"});
  EXPECT_EQ(s.focus, 9u);
  // Losing the application's activation leaves no focus window.
  imeRespond(&s, &f.system, imeMsgDeactivateApp, 9, false);
  EXPECT_EQ(s.focus, 0u);
}

}  // namespace

// The window-system-independent GUI primitives (705, 960, 910-912) over a
// recording window system: the checks both builds share, what reaches the
// window system, and the DisplayHandle they answer and read.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ext/exGuiPrims.h"
#include "ext/exPrimUtil.h"
#include "prim/prFloat.h"
#include "primFixture.h"
#include "tran/primTable.h"

namespace {

constexpr uint32_t numbers[] = {705, 910, 911, 912, 960};
// The word the recording openDisplay hands out; the opening test looks for it in the bytes of the
// new handle.
constexpr uint32_t openWord = 0x5A5A0001;

// What the recording window system saw.
struct Seen {
  void *display = nullptr;
  // The selection number starts at -1, so a 0 that comes from nil can be told from no call at all.
  int rings = 0, which = -1, x = 0, y = 0;
  std::string text;
  // Switches a test turns on to make the matching operation below fail.
  bool refuseDisplay = false, failOpen = false, failSelection = false;
} seen;

// Turns the word itself into the pointer, so a test can recognise the handle's word in
// seen.display. Answering 0 means the word names no display.
int displayOfWord(uint32_t word, void **display) {
  if (seen.refuseDisplay) return 0;
  *display = (void *)(uintptr_t)word;
  return 1;
}
// On failure the word stays unset and the answer goes into failure, which the primitive must pass
// on.
int openDisplay(Oop, uint32_t *word, Oop *failure) {
  if (seen.failOpen) {
    *failure = smallIntegerOop(77);  // whatever the window system answers
    return 0;
  }
  *word = openWord;
  return 1;
}
void closeDisplay(uint32_t) {}
void ringBell(void *display) { seen.display = display, seen.rings++; }
// Records the call before it may fail; result then holds either the selection or the failure
// value, and the return value tells which.
int getSelection(void *display, int which, Oop *result) {
  seen.display = display, seen.which = which;
  if (seen.failSelection) {
    *result = PrimitiveErrorCodes(pfNoMemory);
    return 0;
  }
  *result = smallIntegerOop(42);
  return 1;
}
// The length bounds the copy, not a zero byte, so text with embedded zeros arrives whole.
void setSelection(void *display, const char *bytes, uint32_t length, int which) {
  seen.display = display, seen.which = which, seen.text.assign(bytes, length);
}
void moveMouse(void *display, int x, int y) { seen.display = display, seen.x = x, seen.y = y; }

// The entries are matched by position, so their order must follow the members of GuiDisplayOps.
const GuiDisplayOps recording = {displayOfWord, openDisplay, closeDisplay, ringBell,
                                 getSelection,  setSelection, moveMouse};

class GuiPrimsTest : public HeapTest {
 protected:
  void SetUp() override {
    HeapTest::SetUp();
    // Clears both the records and the failure switches, which a preceding test may have left on.
    seen = Seen();
    for (uint32_t n : numbers) saved[n % 16] = *getPrimEntry(n);
    // Installing a table answers the one it replaces, kept here for TearDown to put back.
    previous = initGenericGuiPrimitives(&recording);
  }
  void TearDown() override {
    if (previous) initGenericGuiPrimitives(previous);
    for (uint32_t n : numbers) addCPrimitive(n, saved[n % 16].function, saved[n % 16].numArgs);
    HeapTest::TearDown();
  }
  // A display object: {DisplayHandle}.
  Oop displayObject(uint32_t word = 0x1234, size_t handleBytes = 4) {
    Bytes b(handleBytes);
    // Copies no more than the handle can hold: a 3-byte handle gets three bytes of the word and
    // nothing is written past its end.
    memcpy(b.data(), &word, std::min<size_t>(handleBytes, 4));
    return array({byteArray(b)});
  }
  // A class of 0 stands for Point; another class gives an object with the same two slots.
  Oop point(Oop x, Oop y, Oop cls = 0) { return objectOfClass(cls ? cls : sysOop(pointClassX), {x, y}); }
  PrimEntry saved[16];
  const GuiDisplayOps *previous = nullptr;
};

TEST_F(GuiPrimsTest, EachPrimitiveReachesTheDisplayItsHandleNames) {
  Oop display = displayObject(0x1234);
  EXPECT_TRUE(answered(callPrimitive(705, display), display));
  EXPECT_EQ(seen.rings, 1);
  EXPECT_EQ(seen.display, (void *)0x1234);

  EXPECT_TRUE(answered(callPrimitive(910, display, {nilOop()}), si(42)));
  EXPECT_EQ(seen.which, 0);  // nil is 0
  callPrimitive(910, display, {si(2)});
  EXPECT_EQ(seen.which, 2);

  // The explicit length of 3 is needed because a plain literal would end at its zero byte.
  EXPECT_TRUE(answered(callPrimitive(911, display, {byteString(std::string("a\0b", 3)), si(1)}), display));
  EXPECT_EQ(seen.text, std::string("a\0b", 3));  // every byte, up to the size
  EXPECT_EQ(seen.which, 1);

  EXPECT_TRUE(answered(callPrimitive(912, display, {point(si(-3), si(700))}), display));
  EXPECT_EQ(seen.x, -3);
  EXPECT_EQ(seen.y, 700);
}

TEST_F(GuiPrimsTest, OpeningAnswersANewFourByteHandleOrTheWindowSystemsFailure) {
  // Opening is called on nil, since there is no handle yet to read from a receiver.
  PrimOutcome out = callPrimitive(960, nilOop(), {nilOop()});
  ASSERT_FALSE(out.failed);
  ASSERT_TRUE(isHeapOop(out.value));
  EXPECT_EQ(classOf(out.value), sysOop(byteArrayClassX));
  ASSERT_EQ(byteSize(hdr(out.value)), 4u);
  uint32_t word;
  // The bytes are copied out because the handle is a byte object, not a typed word.
  memcpy(&word, bytesOf(hdr(out.value)), 4);
  EXPECT_EQ(word, openWord);
  // The handle works as a receiver's first slot.
  EXPECT_FALSE(callPrimitive(705, array({out.value})).failed);

  seen.failOpen = true;
  out = callPrimitive(960, nilOop(), {nilOop()});
  ASSERT_TRUE(out.failed);
  // The window system's own value comes through unchanged, not replaced by an error code of the
  // primitive.
  EXPECT_EQ(out.value, si(77));
}

TEST_F(GuiPrimsTest, BadHandlesAndArgumentsFailWithTheirKinds) {
  Oop display = displayObject();
  // Has the same two pointer slots as Point, so the class is the only thing that can get it
  // refused.
  Oop pointSubclass = bootMakeClass("SubPoint", sysOop(pointClassX), cfPointers | 2);
  struct Case {
    const char *what;
    uint32_t number;
    Oop receiver;
    std::vector<Oop> args;
    int kind;
  };
  // The kind depends on the primitive: a bad handle is pfGeneric for 705 but pfBadReceiver for
  // 910, 911 and 912. Each row spoils one thing and keeps the rest valid, so the failure can come
  // from nowhere else.
  const Case cases[] = {
      {"bell, handle of 3 bytes", 705, displayObject(1, 3), {}, pfGeneric},
      {"bell, SmallInteger receiver", 705, si(1), {}, pfGeneric},
      {"bell, handle of pointers", 705, array({array({si(1)})}), {}, pfGeneric},
      {"get, handle of 3 bytes", 910, displayObject(1, 3), {nilOop()}, pfBadReceiver},
      {"get, which a Float", 910, display, {newFloatObject(sysOop(floatClassX), 1.0f)}, pfBadArgument},
      {"set, text a Symbol", 911, display, {byteString("abc", byteSymbolClassX), nilOop()}, pfBadArgument},
      {"set, text an Array", 911, display, {array({}), nilOop()}, pfBadArgument},
      {"set, which a String", 911, display, {byteString("abc"), byteString("x")}, pfBadArgument},
      {"set, no handle", 911, array({nilOop()}), {byteString("abc"), nilOop()}, pfBadReceiver},
      {"move, Float coordinates", 912, display, {point(newFloatObject(sysOop(floatClassX), 1.0f), si(1))},
       pfBadArgument},
      {"move, a subclass of Point", 912, display, {point(si(1), si(1), pointSubclass)}, pfBadArgument},
      {"move, no handle", 912, si(0), {point(si(1), si(1))}, pfBadReceiver},
  };
  for (const Case &c : cases) {
    PrimOutcome out;
    // The default branch reads two arguments, so a row with more would lose the rest.
    switch (c.args.size()) {
      case 0: out = callPrimitive(c.number, c.receiver); break;
      case 1: out = callPrimitive(c.number, c.receiver, {c.args[0]}); break;
      default: out = callPrimitive(c.number, c.receiver, {c.args[0], c.args[1]}); break;
    }
    EXPECT_TRUE(failedWith(out, err(c.kind))) << c.what;
  }
  // No refused call got as far as the window system: the bell and the text are as SetUp left them.
  EXPECT_EQ(seen.rings, 0);
  EXPECT_TRUE(seen.text.empty());

  // A word the window system does not know is no handle.
  seen.refuseDisplay = true;
  // The handle is well formed here, yet a refused word gives the same kinds as a malformed handle.
  EXPECT_TRUE(failedWith(callPrimitive(705, display), err(pfGeneric)));
  EXPECT_TRUE(failedWith(callPrimitive(910, display, {nilOop()}), err(pfBadReceiver)));
  // Has to be turned off again, or the next call would stop at the handle and never reach the
  // selection.
  seen.refuseDisplay = false;
  // The window system's failure of a selection read is the primitive's.
  seen.failSelection = true;
  EXPECT_TRUE(failedWith(callPrimitive(910, display, {nilOop()}), err(pfNoMemory)));
}

}  // namespace

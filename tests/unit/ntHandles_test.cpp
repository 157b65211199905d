// The Windows GUI's handle registry on the real object memory (growth, id
// allocation and wrap-around, reuse, release at exit) and the window
// placement rules, which need no Windows calls.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mman/mmGlobalGC.h"
#include "mman/mmScavenge.h"
#include "platpc/ntHandles.h"
#include "platpc/ntWindowData.h"
#include "servicesFixture.h"

namespace {

class NtHandlesTest : public ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    handleRegistryX = -1;
    ASSERT_EQ(initHandleRegistry(), 1);
  }
  void TearDown() override {
    handleRegistryX = -1;
    ServicesTest::TearDown();
  }
  // An instance of a class with the given number of named slots.
  static Oop objectWithSlots(uint32_t named) {
    Oop cls = bootMakeClass("Holder", bootClasses.object, cfPointers | named);
    return oopOf(allocSmallObj(cls, named, 4 * named, flagsPointers, nilOop()));
  }
  static HandleRegistryEntry entry(uint32_t i) {
    return ((HandleRegistryEntry *)bytesOf(hdr(sysOop(handleRegistryX))))[i];
  }
};

TEST_F(NtHandlesTest, TheFullTableDoublesAndTheNewPairFollowsTheOldEntries) {
  for (uint32_t i = 1; i <= 128; i++) ASSERT_EQ(registerHandle(0x1000 + i, hkBitmap), i);
  EXPECT_EQ(handleRegistryCount, 128u);
  EXPECT_EQ(registerHandle(0x5000, hkWindow), 129u);
  EXPECT_EQ(handleRegistryCount, 256u);
  EXPECT_EQ(byteSize(hdr(sysOop(handleRegistryX))), 256u * 12);
  HandleRegistryEntry e = entry(128);  // the 129th entry
  EXPECT_EQ(e.handle, 0x5000u);
  EXPECT_EQ(e.kind, (uint32_t)hkWindow);
  EXPECT_EQ(e.id, 129u);
  EXPECT_EQ(entry(129).handle, 0u);
  // Old entries were copied and stay found, also after collections move the table.
  scavengeNewSpace();
  globalGarbageCollect(0);
  EXPECT_EQ(handleIdFor(0x1000 + 77, hkBitmap), 77u);
  EXPECT_EQ(handleForId(129, hkWindow), 0x5000u);
}

TEST_F(NtHandlesTest, LookupsMatchHandleAndKindAndUnregisteringTwiceIsHarmless) {
  uint32_t asWindow = registerHandle(0x42, hkWindow);
  uint32_t asBrush = registerHandle(0x42, hkWindowBrush);  // the same handle under two kinds
  EXPECT_NE(asWindow, asBrush);
  EXPECT_EQ(handleIdFor(0x42, hkWindow), asWindow);
  EXPECT_EQ(handleIdFor(0x42, hkWindowBrush), asBrush);
  EXPECT_EQ(handleIdFor(0x42, hkCursor), 0u);
  EXPECT_EQ(handleForId(asBrush, hkWindow), 0u);
  unregisterHandle(0x42, hkWindow);
  unregisterHandle(0x42, hkWindow);
  EXPECT_EQ(handleIdFor(0x42, hkWindow), 0u);
  EXPECT_EQ(handleIdFor(0x42, hkWindowBrush), asBrush);
  EXPECT_EQ(registerHandle(0, hkWindow), 0u);  // 0 marks free entries: never registered
  // A freed entry is reused, with a new id.
  uint32_t next = registerHandle(0x43, hkFont);
  EXPECT_EQ(next, asBrush + 1);
  EXPECT_EQ(entry(0).handle, 0x43u);
}

TEST_F(NtHandlesTest, IdsWrapToTheSmallestFreeIdAndSkipIdsInUse) {
  for (uint32_t h = 1; h <= 4; h++) registerHandle(h, hkIcon);  // ids 1-4
  unregisterHandle(2, hkIcon);
  lastHandleId = maxHandleId - 1;
  handleIdLimit = maxHandleId;
  EXPECT_EQ(registerHandle(10, hkIcon), maxHandleId);
  EXPECT_EQ(registerHandle(11, hkIcon), 2u);  // wrapped: 1 is taken, 2 is free
  EXPECT_EQ(registerHandle(12, hkIcon), 5u);  // 3 and 4 are taken
  EXPECT_EQ(registerHandle(13, hkIcon), 6u);
  // Well below the next id in use, ids follow without a scan.
  registerHandle(14, hkIcon);
  registerHandle(15, hkIcon);
  unregisterHandle(14, hkIcon);  // id 7 is free again, but not handed out before the next wrap
  EXPECT_EQ(registerHandle(16, hkIcon), 9u);
}

TEST_F(NtHandlesTest, WithoutATableNothingIsRegisteredAndNothingReleased) {
  handleRegistryX = -1;
  EXPECT_EQ(registerHandle(5, hkWindow), 0u);
  EXPECT_EQ(handleIdFor(5, hkWindow), 0u);
  unregisterHandle(5, hkWindow);
  EXPECT_EQ(releaseHandlesWith([](uint32_t) {}, [](uint32_t, uint32_t) {}), 0);
}

std::vector<std::pair<uint32_t, uint32_t>> released;
std::vector<uint32_t> windowsReleased;

// The image can reach the table (instance enumeration) and exchange it with
// any object: the registry then reads and writes only inside the body that
// its slot holds, and takes a fresh table when that holds none.
TEST_F(NtHandlesTest, ATableReplacedByABecomeIsUsedOnlyInsideItsBody) {
  for (uint32_t i = 1; i <= 3; i++) registerHandle(0x100 + i, hkBitmap);
  auto bytesObject = [](uint32_t size, uint8_t fill) {
    ObjectHeader *h = allocVSObj(sysOop(byteArrayClassX), size);
    memset(bytesOf(h), fill, size);
    return oopOf(h);
  };
  // One live entry in a body of one entry, a zeroed neighbour right after.
  Oop small = bytesObject(12, 0);
  Oop neighbour = bytesObject(1536, 0);
  HandleRegistryEntry live{0x777, hkFont, 40};
  memcpy(bytesOf(hdr(small)), &live, sizeof live);
  registerSysOop(small, handleRegistryX);
  EXPECT_EQ(handleIdFor(0x777, hkFont), 40u);
  EXPECT_EQ(handleIdFor(0x101, hkBitmap), 0u);  // the lost table's handles are unknown
  uint32_t id = registerHandle(0x888, hkFont);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(handleIdFor(0x888, hkFont), id);
  EXPECT_EQ(handleIdFor(0x777, hkFont), 40u);  // copied into the grown table
  EXPECT_EQ(handleRegistryCount, 2u);
  for (uint32_t i = 0; i < 1536; i++) ASSERT_EQ(bytesOf(hdr(neighbour))[i], 0) << i;
  // An object of pointers holds no table: nothing is found or written in
  // it, and the next registration makes a fresh one.
  Oop pointers = objectWithSlots(8);
  registerSysOop(pointers, handleRegistryX);
  EXPECT_EQ(handleIdFor(0x888, hkFont), 0u);
  EXPECT_EQ(handleForId(id, hkFont), 0u);
  unregisterHandle(0x888, hkFont);
  for (uint32_t i = 0; i < 8; i++) EXPECT_EQ(slotsOf(hdr(pointers))[i], nilOop());
  uint32_t fresh = registerHandle(0x999, hkCursor);
  EXPECT_NE(fresh, 0u);
  EXPECT_EQ(handleForId(fresh, hkCursor), 0x999u);
  EXPECT_EQ(handleRegistryCount, handleRegistryInitialCount);
  EXPECT_EQ(byteSize(hdr(sysOop(handleRegistryX))), handleRegistryInitialCount * 12);
  for (uint32_t i = 0; i < 8; i++) EXPECT_EQ(slotsOf(hdr(pointers))[i], nilOop());
  // The exit pass walks only the body as well.
  registerSysOop(bytesObject(12, 0), handleRegistryX);
  released.clear();
  EXPECT_EQ(releaseHandlesWith([](uint32_t) {}, [](uint32_t h, uint32_t k) { released.push_back({h, k}); }), 1);
  EXPECT_TRUE(released.empty());
}



TEST_F(NtHandlesTest, ReleaseVisitsWindowsFirstThenEveryLiveEntryByKind) {
  released.clear();
  windowsReleased.clear();
  registerHandle(0x10, hkBitmap);
  registerHandle(0x20, hkWindow);
  registerHandle(0x20, hkWindowBrush);
  registerHandle(0x30, hkFont);
  unregisterHandle(0x30, hkFont);
  registerHandle(0x40, hkWindow);
  EXPECT_EQ(releaseHandlesWith([](uint32_t w) { windowsReleased.push_back(w); },
                               [](uint32_t h, uint32_t k) {
                                 EXPECT_EQ(windowsReleased.size(), 2u);  // the window pass came first
                                 released.push_back({h, k});
                               }),
            1);
  EXPECT_EQ(windowsReleased, (std::vector<uint32_t>{0x20, 0x40}));
  std::vector<std::pair<uint32_t, uint32_t>> expected{
      {0x10, hkBitmap}, {0x20, hkWindow}, {0x20, hkWindowBrush}, {0x40, hkWindow}};
  EXPECT_EQ(released, expected);
  EXPECT_EQ(handleIdFor(0x10, hkBitmap), 1u);  // entries are not cleared
}

// ---- Window types and placement.

// A frame of 4 pixels on each side and a 20-pixel caption for every style
// but a bare popup, standing in for the system's adjustment.
void fakeAdjust(Rect32 *r, uint32_t style, uint32_t) {
  if (style == 0x80000000 || style == 0x88000000) return;
  r->left -= 4, r->right += 4, r->top -= 24, r->bottom += 4;
}

TEST(NtWindowPlacement, TypeTable) {
  struct Row {
    uint32_t type;
    int32_t y;
    WindowClassIndex cls;
    uint32_t style, exStyle;
    bool trim, modal, topBar;
  } rows[] = {
      {0, 10, wcPopup, 0x88000000, 0x08000080, false, false, false},
      {6, 10, wcPopup, 0x88000000, 0x80, false, false, false},
      {1, 10, wcApplication, 0x0AC80080, 0x40001, true, false, false},
      {3, 10, wcApplication, 0x0AC80000, 0x40001, true, false, false},
      {4, 10, wcApplication, 0x0AC80000, 0x40001, true, true, false},
      {5, 10, wcApplication, 0x0ACF0000, 0x88, false, false, false},
      {7, 0, wcApplication, 0x80000000, 0x80000, false, false, true},
      {7, 1, wcApplication, 0x0ACF0000, 0x40000, false, false, false},
      {2, 10, wcApplication, 0x0ACF0000, 0x40000, false, false, false},
      {2 | windowRaise | windowStartIconic, 10, wcApplication, 0x0ACF0000, 0x40008, false, false, false},
      {99, 10, wcApplication, 0x0ACF0000, 0x40000, false, false, false},
  };
  for (const Row &row : rows) {
    WindowTypeStyle t = windowTypeStyle(row.type, row.y);
    EXPECT_EQ(t.windowClass, row.cls) << row.type;
    EXPECT_EQ(t.style, row.style) << row.type;
    EXPECT_EQ(t.exStyle, row.exStyle) << row.type;
    EXPECT_EQ(t.trimSystemMenu, row.trim) << row.type;
    EXPECT_EQ(t.modal, row.modal) << row.type;
    EXPECT_EQ(t.topBar, row.topBar) << row.type;
  }
}

TEST(NtWindowPlacement, ClampsIntoTheVirtualScreen) {
  Rect32 screen{-1280, 0, 1920, 1080};  // two monitors
  WindowTypeStyle app = windowTypeStyle(2, 100);
  struct Row {
    Rect32 client, expected;
  } rows[] = {
      {{100, 100, 500, 400}, {96, 76, 504, 404}},            // on screen: only enlarged
      {{5000, 5000, 5100, 5050}, {1900, 1060, 2008, 1138}},  // far off: corner 20 from the right and bottom
      {{-9000, -50, -8900, 0}, {-1280, 0, -1172, 78}},       // beyond the left and top
  };
  for (const Row &row : rows) {
    Rect32 r = placeWindow(app, row.client, screen, fakeAdjust);
    EXPECT_EQ(r.left, row.expected.left);
    EXPECT_EQ(r.top, row.expected.top);
    EXPECT_EQ(r.right, row.expected.right);
    EXPECT_EQ(r.bottom, row.expected.bottom);
  }
  // A top bar asked for above the screen and reaching below it keeps to the
  // screen: top 26, bottom 26 above the screen's bottom, right at its edge.
  WindowTypeStyle bar = windowTypeStyle(7, -5);
  Rect32 r = placeWindow(bar, {1800, -5, 2100, 1200}, screen, fakeAdjust);
  EXPECT_EQ(r.top, 26);
  EXPECT_EQ(r.bottom, 1080 - 26);
  EXPECT_EQ(r.right, 1920);
  EXPECT_EQ(r.left, 1800);
}

TEST(NtWindowPlacement, TrackSizesAreEnlargedUnlessBothAreZero) {
  WindowTypeStyle app = windowTypeStyle(2, 0);
  int32_t w = -1, h = -1;
  trackSize(app, 0, 0, fakeAdjust, &w, &h);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
  trackSize(app, 200, 0, fakeAdjust, &w, &h);
  EXPECT_EQ(w, 208);
  EXPECT_EQ(h, 28);
}

TEST_F(NtHandlesTest, DrawableHandlesAreFoundOnlyInObjectsOfTheRightShape) {
  DrawableHandle contents{3, 0x1234, 0, 0, drawableKindWindow, 1.5f, 1.5f};
  Oop handle = newDrawableHandle(contents);
  ASSERT_NE(handle, 0u);
  Oop window = objectWithSlots(3);
  slotsOf(hdr(window))[0] = handle;
  DrawableHandle *h = unpackDrawableHandle(window);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->native, 0x1234u);
  EXPECT_EQ(h->scaleY, 1.5f);
  Oop twoSlots = objectWithSlots(2);
  slotsOf(hdr(twoSlots))[0] = handle;
  EXPECT_EQ(unpackDrawableHandle(twoSlots), nullptr);
  slotsOf(hdr(window))[0] = string("short");
  EXPECT_EQ(unpackDrawableHandle(window), nullptr);
  slotsOf(hdr(window))[0] = smallIntegerOop(5);
  EXPECT_EQ(unpackDrawableHandle(window), nullptr);
  EXPECT_EQ(unpackDrawableHandle(smallIntegerOop(5)), nullptr);
  EXPECT_EQ(unpackDrawableHandle(handle), nullptr);
}

}  // namespace

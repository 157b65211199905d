// The object-memory inspection printers against golden text over a small
// heap (addresses are formatted into the expected text).
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "heapFixture.h"
#include "mman/mmDebugPrims.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "plat/platform.h"

namespace {

// The attribute lets the compiler check arguments against the format string, and it needs a
// declaration of its own because GCC rejects it on a function definition. Results are cut at 4095
// characters.
std::string format(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *f, ...) {
  char buffer[4096];
  va_list args;
  va_start(args, f);
  vsnprintf(buffer, sizeof buffer, f, args);
  va_end(args);
  return buffer;
}

// Fixture for printers that write to two places. Most go to debugLog and are read through
// logged(); dbPrintIndicesOfIn and the printIf functions go to stdout and need printed(). Using
// the wrong helper gives an empty string, not an error.
class DebugPrims : public HeapTest {
 protected:
  // FieldReaders and Residence allocate in permanent space and use the result unchecked, so that
  // space needs room here.
  SpaceSizes sizes() override {
    SpaceSizes s;
    s.perm = 2000;
    return s;
  }
  // The class layout is looked up in the heap, so the heap has to be built first.
  void SetUp() override {
    HeapTest::SetUp();
    initDebugPrims();
  }
  // The layout indices go back to -1, the value at which the printers report that classNameX is
  // uninitialized. Indices found in one test's heap thus do not leak into the next, and SetUp
  // looks them up afresh.
  void TearDown() override {
    HeapTest::TearDown();
    classNameX = thisClassX = -1;
    metaclassInstSize = 0;
  }
  // What a printer writes to debugLog.
  std::string logged(const std::function<void()> &print) {
    // The buffer and its length are final only after fclose, so the string is built after it, and
    // the buffer is then ours to free. debugLog is one global that ends as nullptr, so calls to
    // logged() must not be nested.
    char *text = nullptr;
    size_t length = 0;
    debugLog = open_memstream(&text, &length);
    print();
    fclose(debugLog);
    debugLog = nullptr;
    std::string s(text, length);
    free(text);
    return s;
  }
  std::string printed(const std::function<void()> &print) {
    testing::internal::CaptureStdout();
    print();
    // Text still held in the stdio buffer has to reach the captured descriptor before the capture
    // ends.
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
  Oop array() { return sysOop(arrayClassX); }
  // Copies the characters without a terminating zero, so the object's size is exactly strlen: 5
  // for "hello", and 0 for "", which gives an object without data.
  ObjectHeader *string(const char *text) {
    ObjectHeader *h = allocVSObj(sysOop(byteStringClassX), (uint32_t)strlen(text));
    memcpy(bytesOf(h), text, strlen(text));
    return h;
  }
  // Makes a dummy object: an Array of n slots is allocated and its header then recycled with the
  // same word count. The printers report the size in bytes, so filler(5) shows up as 20.
  ObjectHeader *filler(uint32_t n) {
    ObjectHeader *h = allocInNewSpace(array(), 0, n * 4, flagsPointers, nilOop());
    recycleNewOtEntry(oopOf(h), n);
    return h;
  }
};

// SetUp has already run initDebugPrims once; the second call here returns the function table. The
// positions checked are fixed by index, so inserting an entry in the middle of the table breaks
// this test.
TEST_F(DebugPrims, FindsTheClassLayoutAndAnswersTheTable) {
  EXPECT_EQ(classNameX, 3);
  EXPECT_EQ(thisClassX, 4);
  EXPECT_EQ(metaclassInstSize, 5);
  void *const *table = initDebugPrims();
  EXPECT_EQ(table[0], (void *)dbObjHeader);
  EXPECT_EQ(table[8], (void *)dbObjClassName);
  EXPECT_EQ(table[23], (void *)dbClassNameIs);
  EXPECT_EQ(table[debugPrimCount - 1], (void *)dbObjWhichOwnsData);
}

TEST_F(DebugPrims, Headers) {
  ObjectHeader *hello = string("hello");
  ObjectHeader *dummy = filler(5);
  // 2400 bytes exceed what the header's size field shows (2016, 0x7e0), so the real size sits in
  // an extra word before the data. Hence bodyPtr is dataPtr - 4 and bodySize is 2400 + 4 = 2404.
  ObjectHeader *big = allocInOldSpace(array(), 0, 2400, flagsPointers, nilOop(), 0);
  uint32_t h = oopOf(hello), b = oopOf(big);
  EXPECT_EQ(logged([&] { EXPECT_EQ(dbObjHeader(oopOf(dummy)), 0u); }), "\nNewSpaceDummyObject size = 20\n");
  EXPECT_EQ(logged([&] { dbObjHeader(smallIntegerOop(3)); }), "\nImmediate objects have no headers.\n");
  // The tail shared by both headers; its one variable is hasPtrs, 0 for the string and 1 for the
  // Array.
  const char *bits =
      "hash =  0 0x0\ninRt =  0\nisMarked =  0\nisImmutable =  0\nisInOldRt =  0\nisGCSpecial =  0\n"
      "ephemeronNotWeak =  0\nhasPtrs =  %d\n";
  // A small new object has its data right behind the 12-byte header, hence h + 12. The upper half
  // of the flags holds the size: 5 gives 0x0005, while the big Array's 0x87e0 is 0x07e0 plus the
  // top bit.
  EXPECT_EQ(logged([&] { EXPECT_EQ(dbObjHeader(h), hello->flags); }),
            format("\ndataPtr =  0x%x  (bodyPtr = 0x%x)\nclass =  0x%x\nflags = 0x00050000\n"
                   "size =  5 0x5 (sizeField: 5 0x5)\tbodySize =  5 0x5\n",
                   h + 12, h + 12, sysOop(byteStringClassX)) +
                format(bits, 0));
  EXPECT_EQ(logged([&] { dbObjHeader(b); }),
            format("\ndataPtr =  0x%x  (bodyPtr = 0x%x)\nbodyPtr =  0x%x\nclass =  0x%x\nflags = 0x87e00000\n"
                   "size =  2400 0x960 (sizeField: 2016 0x7e0)\tbodySize =  2404 0x964 (extended)\n",
                   big->dataPtr, big->dataPtr - 4, big->dataPtr - 4, array()) +
                format(bits, 1));
  // A low bit set in dataPtr marks the object as forwarded. It is cleared again below, so that
  // dataPtr is a plain address when the heap is torn down.
  big->dataPtr |= 2;
  EXPECT_NE(logged([&] { dbObjHeader(b); }).find(" (forwarded) (bodyPtr"), std::string::npos);
  big->dataPtr &= ~3u;
}

TEST_F(DebugPrims, Data) {
  ObjectHeader *nine = allocVSObj(array(), 9);
  for (int i = 0; i < 9; i++) slotsOf(nine)[i] = smallIntegerOop(i);
  std::string slots;
  // Eight slots go on a line, so the break comes after index 7 and the ninth slot starts a second
  // line, closed by the newline added in the check.
  for (int i = 0; i < 9; i++) slots += format(" x%08x", smallIntegerOop(i)) + (i == 7 ? "\n" : "");
  EXPECT_EQ(logged([&] { dbObjData(oopOf(nine)); }), slots + "\n");
  EXPECT_EQ(logged([&] { dbObjData(smallIntegerOop(42)); }), format("42 SmallInteger 0x%x has no data\n", smallIntegerOop(42)));
  // A character is its code times four plus one: 65 * 4 + 1 = 261, which is 0x105.
  EXPECT_EQ(logged([&] { dbObjData(characterOop('A')); }), "A Character 0x105 has no data\n");
  EXPECT_EQ(logged([&] { dbObjData(oopOf(string("hi!"))); }), " 68 69 21\nhi!\n");
  // An empty string still yields both lines, the hex one and the text one, each of them blank.
  EXPECT_EQ(logged([&] { dbObjData(oopOf(string(""))); }), "\n\n");
  EXPECT_EQ(logged([&] { dbObjData(oopOf(filler(1))); }), "\nDummyObject has no valid data.\n");
  ObjectHeader *f = allocVSObj(sysOop(floatClassX), 4);
  float x = 1.5f;
  memcpy(bytesOf(f), &x, 4);
  EXPECT_EQ(logged([&] { dbObjData(oopOf(f)); }), "Float 1.500000e+00\n");
  ObjectHeader *d = allocVSObj(sysOop(doubleClassX), 8);
  double y = 2.5;
  memcpy(bytesOf(d), &y, 8);
  EXPECT_EQ(logged([&] { dbObjData(oopOf(d)); }), "Double 2.5\n");
  EXPECT_EQ(logged([&] { dbSelectorName(sysOop(dnuSelectorX)); }), "doesNotUnderstand:\n");
  EXPECT_EQ(logged([&] { dbSelectorName(smallIntegerOop(1)); }), "\nImmediate objects have no selector name.\n");
  EXPECT_EQ(logged([&] { EXPECT_EQ(dbObjDataPtr(smallIntegerOop(1)), 0u); }),
            "\nImmediate objects have no data pointers.\n");
}

TEST_F(DebugPrims, WordsThatAreNoHeadersAreNotRead) {
  // Unmapped, misaligned, past eden's used part, past every object table.
  const uint32_t words[] = {0, 0x10, 0x12, eden.cur + 64, 0xfffffff0};
  for (uint32_t w : words) {
    std::string bogus = format("Bogus Oop 0x%x\n", w);
    EXPECT_EQ(logged([&] { EXPECT_EQ(dbObjHeader(w), 0u); }), bogus);
    EXPECT_EQ(logged([&] { dbObjData(w); }), bogus);
    EXPECT_EQ(logged([&] { dbSelectorName(w); }), bogus);
    EXPECT_EQ(logged([&] { EXPECT_EQ(dbObjDataPtr(w), 0u); }), bogus);
    // This function has no message for bogus words: they get the same answer as objects without
    // pointers, and it appears on stdout.
    EXPECT_EQ(printed([&] { dbPrintIndicesOfIn(nilOop(), w); }), "as yet implemented only for pointers\n");
  }
  EXPECT_EQ(printed([&] { dbPrintIndicesOfIn(nilOop(), smallIntegerOop(4)); }),
            "as yet implemented only for pointers\n");
}

TEST_F(DebugPrims, FieldReaders) {
  ObjectHeader *three = allocVSObj(array(), 3);
  ObjectHeader *hello = string("hello");
  Oop dummy = oopOf(filler(5));
  // The index counts slots in a pointer object and bytes in a byte object: reading field 0 of
  // "hello" below gives 'j' alone, not a word of four characters.
  dbSetObjDataField(oopOf(three), 1, smallIntegerOop(7));
  dbSetObjDataField(oopOf(hello), 0, 'j');
  EXPECT_EQ(dbObjDataField(oopOf(three), 1), smallIntegerOop(7));
  EXPECT_EQ(dbObjDataField(oopOf(hello), 0), (uint32_t)'j');
  EXPECT_EQ(dbObjDataField(dummy, 0), 0u);
  EXPECT_EQ(dbObjDataField(smallIntegerOop(1), 0), 0u);
  // Sizes are in bytes whatever the object's kind: 5 dummy words are 20, 3 slots are 12.
  EXPECT_EQ(dbObjDataSize(dummy), 20u);
  EXPECT_EQ(dbObjDataSize(oopOf(hello)), 5u);
  EXPECT_EQ(dbObjDataSize(oopOf(three)), 12u);
  EXPECT_EQ(dbObjClass(smallIntegerOop(1)), sysOop(smallIntegerClassX));
  EXPECT_EQ(dbObjClass(oopOf(hello)), sysOop(byteStringClassX));
  EXPECT_EQ(dbObjDataPtr(oopOf(hello)), oopOf(hello) + 12);
  EXPECT_EQ(dbObjHasPtrs(oopOf(three)), 1u);
  EXPECT_EQ(dbObjHasPtrs(oopOf(hello)), 0u);
  // The expected hash is taken from the flags after this call, so the check does not depend on
  // which value was chosen.
  getObjHash(hello);
  EXPECT_EQ(dbObjHash(oopOf(hello)), hello->flags & fHashMask);
  // Bit 0 counts as forwarded just as bit 1 does in the Headers test; the mask below clears both.
  hello->dataPtr |= 1;
  EXPECT_EQ(dbObjIsForwarded(oopOf(hello)), 1u);
  hello->dataPtr &= ~3u;
  // A permanent object reads as marked and as a member of the old remembered table straight from
  // allocation, without any collection or store.
  ObjectHeader *perm = allocInPermSpace(array(), 0, 4, flagsPointers, nilOop());
  EXPECT_EQ(dbObjIsMarked(oopOf(perm)), 1u);
  EXPECT_EQ(dbObjInOldRt(oopOf(perm)), 1u);
  EXPECT_EQ(dbObjInRt(oopOf(perm)), 0u);
}

TEST_F(DebugPrims, ClassNames) {
  Oop arrayMeta = classOf(array());
  ObjectHeader *hybrid = allocInOldSpace(array(), 0, 8, flagsPointers, nilOop(), 0);
  // This class word is a special marker, not a reference to a class. It stays in place while the
  // names are printed, and a real class is put back near the end of the test.
  hybrid->classWord = hybridMethodContextClassWord;
  Oop dummy = oopOf(filler(2));
  const struct {
    Oop oop;
    std::string text;
  } cases[] = {
      {smallIntegerOop(42), "SmallInteger 42\n"},
      {characterOop(65), "Character A (0101 0x41)\n"},
      {oopOf(hybrid), "HybridMethodContext\n"},
      {array(), "a Class (Array)\n"},
      {arrayMeta, "a Metaclass (Array class)\n"},
      {sysOopRegistryOop, "a Array\n"},
      {oopOf(string("x")), "a ByteString\n"},
      {dummy, "\nDummyObject has no valid class.\n"},
      {0x10, "Bogus Oop 0x10\n"},
  };
  for (const auto &c : cases) EXPECT_EQ(logged([&] { dbObjClassName(c.oop); }), c.text) << c.text;
  // The terminator replaces the newline and follows both messages: an address in futureSpace is
  // reported first and then also rejected as bogus. debugLog is read when the lambda runs, after
  // logged() has opened it.
  EXPECT_EQ(logged([&] { dbfObjClassName(futureSpace.start, "|", debugLog); }),
            format("Object 0x%x in futureSpace...|Bogus Oop 0x%x|", futureSpace.start, futureSpace.start));
  // An old version of a class that its metaclass no longer refers to.
  ObjectHeader *obsolete = allocInOldSpace(arrayMeta, 0, 16, flagsPointers, nilOop(), 0);
  // Slot 3 is classNameX, the last of the 4 slots that 16 bytes give. The copy therefore has
  // Array's name and metaclass, but the metaclass still points at the real Array, which is what
  // makes this one obsolete.
  slotsOf(obsolete)[3] = slotsOf(hdr(array()))[3];
  EXPECT_EQ(logged([&] { dbObjClassName(oopOf(obsolete)); }), "an Obsolete Class (Array) ??\n");
  hybrid->classWord = array();
  // The layout check comes before the receiver is looked at, so even a SmallInteger, whose name
  // needs no lookup in a class, gets the message.
  classNameX = -1;
  EXPECT_EQ(logged([&] { dbObjClassName(array()); }), "classNameX uninitialized!\n");
  EXPECT_EQ(logged([&] { dbObjClassName(smallIntegerOop(1)); }), "classNameX uninitialized!\n");
}

// dbClassNameIs takes the class itself and dbObjClassNameIs an instance, so the same oop answers
// to one more "class" in the second: array() is "Array" to the first and "Array class" to the
// other. A prefix such as "Arra" does not match.
TEST_F(DebugPrims, NamePredicates) {
  Oop arrayMeta = classOf(array());
  Oop dummy = oopOf(filler(1));
  EXPECT_TRUE(dbClassNameIs("Array", array()));
  EXPECT_FALSE(dbClassNameIs("Arra", array()));
  EXPECT_TRUE(dbClassNameIs("Array class", arrayMeta));
  EXPECT_TRUE(dbClassNameIs("HybridMethodContext", hybridMethodContextClassWord));
  EXPECT_TRUE(dbClassNameIs("HybridBlockContext", hybridBlockContextClassWord));
  EXPECT_FALSE(dbClassNameIs("HybridBlockContext", 27));
  EXPECT_TRUE(dbObjClassNameIs("SmallInteger", smallIntegerOop(5)));
  EXPECT_TRUE(dbObjClassNameIs("Character", characterOop(5)));
  EXPECT_TRUE(dbObjClassNameIs("dummyObj", dummy));
  EXPECT_TRUE(dbObjClassNameIs("Array", sysOopRegistryOop));
  EXPECT_TRUE(dbObjClassNameIs("Array class", array()));
  EXPECT_TRUE(dbObjClassNameIs("Array class class", arrayMeta));
  EXPECT_TRUE(dbObjMayBeClass(array()));
  EXPECT_TRUE(dbObjMayBeClass(arrayMeta));
  EXPECT_FALSE(dbObjMayBeClass(sysOopRegistryOop));
  EXPECT_FALSE(dbObjMayBeClass(0x10));
  // Two of the four calls print. "Point" is the wrong name, and the registry is an instance of
  // Array, not the class of that name.
  std::string out = printed([&] {
    EXPECT_EQ(printIfObjClassNameIs("Array", sysOopRegistryOop), 0);
    printIfObjClassNameIs("Point", sysOopRegistryOop);
    EXPECT_EQ(printIfClassNameIs("Array", array()), 0);
    printIfClassNameIs("Array", sysOopRegistryOop);
  });
  EXPECT_EQ(out, format("0x%07x\n0x%07x is named Array\n", sysOopRegistryOop, array()));
}

TEST_F(DebugPrims, Residence) {
  ObjectHeader *young = allocVSObj(array(), 2);
  ObjectHeader *old = allocInOldSpace(array(), 0, 8, flagsPointers, nilOop(), 0);
  // Storing a young object into an old one enters the old one in the remembered table, which the
  // expected "inRt,actuallyInRt," line relies on.
  storeSlot(old, 0, oopOf(young), "test", 0);
  ObjectHeader *perm = allocInPermSpace(array(), 0, 4, flagsPointers, nilOop());
  // Large and fixed space hold just the data here; the headers of both objects are in eden, so the
  // two halves are reported separately.
  ObjectHeader *large = allocInLargeSpace(sysOop(byteArrayClassX), 3000, flagsBytes, 0);
  ObjectHeader *fixed = allocInFixedSpace(sysOop(byteArrayClassX), 30, flagsBytes, 0);
  ObjectHeader *empty = allocInOldSpace(array(), 0, 0, flagsPointers, nilOop(), 0);
  ObjectHeader *eph = allocInOldSpace(bootClasses.ephemeron, 0, 8, flagsPointers | fGCSpecial | fEphemeronNotWeak, nilOop(), 0);
  // Taken after the last allocation, since each one in eden would move eden.cur. The 12 header
  // bytes are zeroed because the unused part may hold leftovers, and the expected text needs a
  // data pointer of 0.
  uint32_t vacant = eden.cur + 64;
  memset((void *)(uintptr_t)vacant, 0, 12);
  const struct {
    uint32_t oop;
    std::string text;
  } cases[] = {
      {smallIntegerOop(1), format("object 0x%x is immediate\n", smallIntegerOop(1))},
      {oopOf(young), format("object 0x%x header in eden newSpace, data 0x%x in eden newSpace\n", oopOf(young), young->dataPtr)},
      {oopOf(old), format("object 0x%x header in oldSpace, data 0x%x in oldSpace\n       inRt,actuallyInRt,\n", oopOf(old),
                          old->dataPtr)},
      {oopOf(perm), format("object 0x%x header in permSpace, data 0x%x in permSpace\n       inOldRt,reallyInOldRt,\n",
                           oopOf(perm), perm->dataPtr)},
      {oopOf(large), format("object 0x%x header in eden newSpace, data 0x%x in largeSpace\n", oopOf(large), large->dataPtr)},
      {oopOf(fixed), format("object 0x%x header in eden newSpace, data 0x%x in fixedSpace\n", oopOf(fixed), fixed->dataPtr)},
      {oopOf(empty), format("object 0x%x header in oldSpace, object has no data (zero sized)\n", oopOf(empty))},
      {oopOf(eph), format("object 0x%x header in oldSpace, data 0x%x in oldSpace\n       isEphemeron\n", oopOf(eph), eph->dataPtr)},
      {vacant, format("object 0x%x header in vacant eden newSpace, no data\ndata 0x0 in vacant eden newSpace\n", vacant)},
      {0x12, "object 0x12 has invalid alignment, header in NO Space, but is above nzone\n"},
      {0xfffffff0, "object 0xfffffff0 header in oldSpace, but not in any OT\ncan't determine data ptr's space\n"},
  };
  // 0xfffffff0 is counted as old space by its address alone; the lookup in the object tables then
  // fails, and no data pointer is read from it.
  for (const auto &c : cases) EXPECT_EQ(logged([&] { dbResidence(c.oop); }), c.text);
}

TEST_F(DebugPrims, OwnersAndDataOwners) {
  Oop thing = bootMakeClass("Thing", bootClasses.object, cfPointers | 1);
  Oop meta = classOf(thing);
  std::string expected;
  ObjectHeader *first = nullptr;
  for (int i = 0; i < 9; i++) {
    ObjectHeader *h = allocFSObj(thing);
    if (!first) first = h;
    // Instances carry a star and six owners fill a line, so the break follows index 5. The
    // metaclass comes last without a star: it is the single plain reference in "insts: 9, refs:
    // 1".
    expected += format("0x%08x* ", oopOf(h)) + (i == 5 ? "\n" : "");
  }
  expected += format("0x%08x  \n(insts: 9, refs: 1)\n", meta);
  EXPECT_EQ(logged([&] { dbObjOwners(thing); }), expected);
  ObjectHeader *holder = allocVSObj(array(), 4);
  // Two slots refer to the same object, yet the holder is listed once as owner. dbPrintIndicesOfIn
  // reports both places, each as a zero-based and a one-based index: slot 1 is "at [1], at: 2".
  slotsOf(holder)[1] = slotsOf(holder)[3] = oopOf(first);
  EXPECT_EQ(logged([&] { dbxOwners(oopOf(first)); }), format("0x%08x  \n", oopOf(holder)));
  // An address inside the data is enough to find the owner: 8 bytes in is the third of four slots.
  EXPECT_EQ(logged([&] { dbObjWhichOwnsData(holder->dataPtr + 8); }), format("0x%08x ", oopOf(holder)));
  EXPECT_EQ(printed([&] { dbPrintIndicesOfIn(oopOf(first), oopOf(holder)); }), "at [1], at: 2\nat [3], at: 4\n");
  EXPECT_EQ(printed([&] { dbPrintIndicesOfIn(oopOf(first), oopOf(string("ab"))); }),
            "as yet implemented only for pointers\n");
}

TEST_F(DebugPrims, NewSpaceObjectByObject) {
  ObjectHeader *a = allocVSObj(array(), 1);
  // The filler lies between the two real objects in eden; the walk has to step over it by its
  // size, and it is neither listed nor counted.
  filler(3);
  ObjectHeader *s = string("abc");
  char *text = nullptr;
  size_t length = 0;
  FILE *stream = open_memstream(&text, &length);
  // With 0 the objects are listed before the count, with 1 just the counts appear. Both runs share
  // one stream, so the expected text is the two outputs joined.
  printNewSpace(0, stream);
  printNewSpace(1, stream);
  fclose(stream);
  std::string objects = format("0x%x:\ta Array\n0x%x:\ta ByteString\n", oopOf(a), oopOf(s));
  std::string rest = "futureSpace:\n0 objects\npastSpace:\n0 objects\n";
  EXPECT_EQ(std::string(text, length), "eden:\n" + objects + "2 objects\n" + rest + "eden:\n2 objects\n" + rest);
  free(text);
}

}  // namespace

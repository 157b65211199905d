// Byte-order conversions and primitives, hash primitives and the
// character-scanning primitives.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ext/exConvert.h"
#include "ext/exPrimUtil.h"
#include "heapFixture.h"
#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"
#include "prim/prByteOrder.h"
#include "primHarness.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The unnamed namespace keeps this helper local, so another test file can define the same name
// without a clash at link time.
Oop si(int32_t v) { return smallIntegerOop(v); }

// The data is copied only when there is some, because data() of an empty vector may be null and
// memcpy must not be given a null pointer even for zero bytes.
Oop byteObject(Oop cls, const Bytes &bytes, uint32_t flags = flagsBytes) {
  ObjectHeader *h = allocZeroedBytes(cls, (uint32_t)bytes.size(), flags);
  if (!bytes.empty()) memcpy(bytesOf(h), bytes.data(), bytes.size());
  return oopOf(h);
}
// Flags that a caller passes replace the default flagsBytes; they are not added to it.
Oop byteArray(const Bytes &bytes, uint32_t flags = flagsBytes) { return byteObject(sysOop(byteArrayClassX), bytes, flags); }
Bytes contents(Oop o) { return Bytes(bytesOf(hdr(o)), bytesOf(hdr(o)) + byteSize(hdr(o))); }
// Reads up to the end of the last 4-byte word, beyond the object's byte size. A 6-byte object
// gives 8 bytes, the last two being padding that byteObject's zeroed allocation left at 0.
Bytes paddedContents(Oop o) { return Bytes(bytesOf(hdr(o)), bytesOf(hdr(o)) + wordSize(hdr(o)) * 4); }

Oop pointerObject(uint32_t slots) {
  ObjectHeader *h = allocVSObj(sysOop(arrayClassX), slots);
  return oopOf(h);
}

using ByteOrder = HeapTest;

TEST_F(ByteOrder, InPlacePrimitivesReverseWholeUnits) {
  struct Case {
    int prim;
    Bytes before, after;
  };
  // The unit is 2 bytes for 1750, 4 for 1751, 8 for 1752 and 16 for 1753. Bytes after the last
  // whole unit stay in place, as 5 and 6 do in the first row, and an object shorter than one unit
  // is left unchanged without a failure.
  const Case cases[] = {
      {1751, {1, 2, 3, 4, 5, 6}, {4, 3, 2, 1, 5, 6}},
      {1750, {1, 2, 3, 4, 5}, {2, 1, 4, 3, 5}},
      {1752, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {8, 7, 6, 5, 4, 3, 2, 1, 9}},
      {1753, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17},
       {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 17}},
      {1752, {1, 2, 3}, {1, 2, 3}},
  };
  for (const Case &c : cases) {
    Oop o = byteArray(c.before);
    PrimOutcome out = callPrimitive(c.prim, o);
    EXPECT_FALSE(out.failed) << c.prim;
    // Success answers the receiver itself, changed in place, and not a copy.
    EXPECT_EQ(out.value, o) << c.prim;
    EXPECT_EQ(contents(o), c.after) << c.prim;
  }
  // Immutable receivers fail only when there is a unit to reverse.
  Oop frozen = byteArray({1, 2, 3, 4, 5, 6}, fImmutable);
  EXPECT_EQ(callPrimitive(1751, frozen).value, PrimitiveErrorCodes(pfImmutable));
  // The refusal comes before any byte has moved.
  EXPECT_EQ(contents(frozen), (Bytes{1, 2, 3, 4, 5, 6}));
  Oop empty = byteArray({}, fImmutable);
  EXPECT_EQ(callPrimitive(1751, empty).value, empty);
  Oop short3 = byteArray({1, 2, 3}, fImmutable);
  EXPECT_FALSE(callPrimitive(1751, short3).failed);
  // Pointer objects and immediates are refused.
  for (int prim : {1750, 1751, 1752, 1753}) {
    EXPECT_EQ(callPrimitive(prim, pointerObject(4)).value, PrimitiveErrorCodes(pfBadReceiver)) << prim;
    EXPECT_EQ(callPrimitive(prim, si(7)).value, PrimitiveErrorCodes(pfBadReceiver)) << prim;
  }
}

TEST_F(ByteOrder, TableConversionsOfBuffers) {
  // The values make the three conversions tell apart. 0xC4 is 11000100: with its bits reversed it
  // is 0x23, with its four 2-bit fields reversed 0x13, and with its halves swapped 0x4C.
  Bytes data = {0x01, 0x80, 0xC4, 0x1B, 0x12, 0xF0, 0x5A};
  Bytes b = data;
  reverseBitsInData(b.data(), 7);
  EXPECT_EQ(b, (Bytes{0x80, 0x01, 0x23, 0xD8, 0x48, 0x0F, 0x5A}));
  b = data;
  swapFourQ2s(b.data(), 7);
  EXPECT_EQ(b, (Bytes{0x40, 0x02, 0x13, 0xE4, 0x84, 0x0F, 0xA5}));
  b = data;
  // With a count of 5 the last two bytes, 0xF0 and 0x5A, must stay as they are.
  swapTwoQ4s(b.data(), 5);
  EXPECT_EQ(b, (Bytes{0x10, 0x08, 0x4C, 0xB1, 0x21, 0xF0, 0x5A}));
  // Applying a conversion twice gives the data back; a negative count changes nothing.
  b = data;
  swapFourQ2s(b.data(), 7);
  swapFourQ2s(b.data(), 7);
  EXPECT_EQ(b, data);
  for (auto convert : {reverseBitsInData, swapFourQ2s, swapTwoQ4s, swapTwoQ8s, swapFourQ8s}) {
    b = data;
    convert(b.data(), -4);
    EXPECT_EQ(b, data);
  }
}

TEST_F(ByteOrder, SwapsOfBuffers) {
  Bytes b = {1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 13, 14, 15, 16, 17, 18};
  // Two rows of 8 bytes: each row reverses its whole triples and leaves its last two bytes alone.
  // The second row starts afresh at 11, so no triple reaches across the row's end.
  swapThreeQ8s(b.data(), 8, 2);
  EXPECT_EQ(b, (Bytes{3, 2, 1, 6, 5, 4, 7, 8, 13, 12, 11, 16, 15, 14, 17, 18}));
  b = {1, 2, 3, 4, 5, 6};
  swapTwoQ8s(b.data(), 6);
  EXPECT_EQ(b, (Bytes{2, 1, 4, 3, 6, 5}));
  // An odd place in memory gives the same result.
  Bytes unaligned = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  // The first and last bytes lie outside the 8 that are converted and show that nothing is written
  // past either end.
  swapFourQ8s(unaligned.data() + 1, 8);
  EXPECT_EQ(unaligned, (Bytes{0, 4, 3, 2, 1, 8, 7, 6, 5, 9}));
  swapFourQ8s(unaligned.data(), 0);
  EXPECT_EQ(unaligned[0], 0);
}

TEST_F(ByteOrder, ObjectFormsCoverWholeWords) {
  // Six bytes fill one word and half of the next. The conversion takes in the two padding bytes,
  // so 5, 6, 0, 0 becomes 0, 0, 6, 5 and the data ends up in the padding; paddedContents is needed
  // to see it.
  Oop o = byteArray({1, 2, 3, 4, 5, 6});
  objReverseFourQ8s(hdr(o));
  EXPECT_EQ(paddedContents(o), (Bytes{4, 3, 2, 1, 0, 0, 6, 5}));
  o = byteArray({1, 2, 3, 4, 5, 6});
  objReverseTwoQ16s(hdr(o));
  EXPECT_EQ(paddedContents(o), (Bytes{3, 4, 1, 2, 0, 0, 5, 6}));
  o = byteArray({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  objSwapTwoQ32s(hdr(o));
  EXPECT_EQ(contents(o), (Bytes{5, 6, 7, 8, 1, 2, 3, 4, 13, 14, 15, 16, 9, 10, 11, 12}));
  // Works on the result of the swap above. Reversing all 8 bytes of a unit whose halves were
  // swapped leaves each 4-byte word of the first data reversed.
  objReverseEightQ8s(hdr(o));
  EXPECT_EQ(contents(o), (Bytes{4, 3, 2, 1, 8, 7, 6, 5, 12, 11, 10, 9, 16, 15, 14, 13}));
}

// An independent model of the hash: start from the element count, then add each element and
// multiply, wrapping at 32 bits. The mask keeps 28 bits, so the result always fits a SmallInteger
// that is not negative. An empty input gives 0.
uint32_t referenceHash(const std::vector<uint32_t> &elements) {
  if (elements.empty()) return 0;
  uint32_t h = (uint32_t)elements.size();
  for (uint32_t e : elements) h = (h + e) * 1664525u;
  return h & 0x0FFFFFFF;
}

using Hashes = HeapTest;

TEST_F(Hashes, ByteAndUnitHashes) {
  EXPECT_EQ(callPrimitive(1700, byteArray({})).value, si(0));
  // One element, worked by hand: the count 1 plus the byte 0x61 (97) is 98, which is multiplied
  // once.
  EXPECT_EQ(callPrimitive(1700, byteArray({0x61})).value, si((int32_t)((98u * 1664525u) & 0x0FFFFFFF)));
  std::string text = "hello, world";
  Oop s = byteObject(sysOop(byteStringClassX), Bytes(text.begin(), text.end()));
  EXPECT_EQ(callPrimitive(1700, s).value, si((int32_t)referenceHash(std::vector<uint32_t>(text.begin(), text.end()))));
  // A map through which every byte is hashed: here, each byte's code times 3.
  Bytes map(512);
  for (int i = 0; i < 256; i++) {
    uint16_t e = (uint16_t)(i * 3);
    memcpy(&map[2 * i], &e, 2);
  }
  std::vector<uint32_t> mapped;
  for (char c : text) mapped.push_back((uint8_t)c * 3u);
  EXPECT_EQ(callPrimitive(1701, s, {byteArray(map)}).value, si((int32_t)referenceHash(mapped)));
  // One entry short of the 256 that are needed.
  map.resize(510);
  EXPECT_EQ(callPrimitive(1701, s, {byteArray(map)}).value, PrimitiveErrorCodes(pfBadArgument));
  // 128 slots of 4 bytes are the right 512 bytes, so it is refused for holding pointers and not
  // for its size.
  EXPECT_EQ(callPrimitive(1701, s, {pointerObject(128)}).value, PrimitiveErrorCodes(pfBadArgument));
  EXPECT_EQ(callPrimitive(1701, s, {si(1)}).value, PrimitiveErrorCodes(pfBadArgument));
  // 16-bit units in machine order.
  Oop units = byteObject(sysOop(twoByteStringClassX), {0x34, 0x12, 0xFF, 0xFF});
  EXPECT_EQ(callPrimitive(1702, units).value, si((int32_t)referenceHash({0x1234, 0xFFFF})));
  EXPECT_EQ(callPrimitive(1702, byteArray({})).value, si(0));
  // Three bytes are not a whole number of 16-bit units.
  EXPECT_EQ(callPrimitive(1702, byteArray({1, 2, 3})).value, PrimitiveErrorCodes(pfBadArgument));
  for (int prim : {1700, 1702}) EXPECT_EQ(callPrimitive(prim, pointerObject(2)).value, PrimitiveErrorCodes(pfBadReceiver));
}

TEST_F(Hashes, WordHash) {
  for (int32_t v : {0, 1, -1, 12345, smallIntegerMax, smallIntegerMin}) {
    // The product is formed in 64 bits because it can exceed 32. For a negative value the mask
    // keeps the low 28 bits of its two's complement: -1 gives 2^28 - 1664525 = 266770931.
    uint32_t expected = (uint32_t)((int64_t)v * 1664525 & 0x0FFFFFFF);
    EXPECT_EQ(callPrimitive(1747, si(v)).value, si((int32_t)expected)) << v;
  }
  // A character hashes like the integer of its code.
  EXPECT_EQ(callPrimitive(1747, characterOop(65)).value, si((int32_t)((65u * 1664525u) & 0x0FFFFFFF)));
}

// A scanner of three slots (x, last index, width table), a stop map and a source.
struct Scanning : HeapTest {
  Oop scanner = 0, widths = 0, source = 0, stopMap = 0;
  // The base set-up must run first, since everything here is allocated on its heap, and stopMap
  // must exist before setEntry writes to it. Each entry starts as its own character code, so a
  // character finds its width at the index of its code.
  void SetUp() override {
    HeapTest::SetUp();
    scanner = pointerObject(3);
    widths = pointerObject(256);
    for (int i = 0; i < 256; i++) slotsOf(hdr(widths))[i] = si(i % 10);
    slotsOf(hdr(scanner))[0] = si(100);
    slotsOf(hdr(scanner))[2] = widths;
    setSource("abcde");
    stopMap = byteArray(Bytes(512));
    for (int c = 0; c < 256; c++) setEntry(c, (uint16_t)c);
  }
  void setSource(const std::string &text) { source = byteObject(sysOop(byteStringClassX), Bytes(text.begin(), text.end())); }
  // An entry is 16 bits in machine order. It is the index of the character's width, or 0xFFFF for
  // a stop character.
  void setEntry(int c, uint16_t entry) { memcpy(bytesOf(hdr(stopMap)) + 2 * c, &entry, 2); }
  Oop x() const { return slotsOf(hdr(scanner))[0]; }
  Oop lastIndex() const { return slotsOf(hdr(scanner))[1]; }
  // start and stop are 1-based and both included. The answer is -1 when the range is used up, -2
  // when a character would pass rightX, and otherwise the code of the stop character.
  PrimOutcome scan(int32_t start, int32_t stop, int32_t rightX) {
    return callPrimitive(956, scanner, {si(start), si(stop), source, si(rightX), stopMap});
  }
};

// Widths here: 'a' 7, 'b' 8, 'c' 9, 'd' 0, 'e' 1 (the code mod 10).
TEST_F(Scanning, OneTableOutcomes) {
  // Start 1 with stop 0 is a valid empty range: the last index becomes 0 and x stays.
  EXPECT_EQ(scan(1, 0, 1000).value, si(-1));
  EXPECT_EQ(lastIndex(), si(0));
  EXPECT_EQ(x(), si(100));
  EXPECT_EQ(scan(1, 5, 1000).value, si(-1));
  EXPECT_EQ(lastIndex(), si(5));
  // 100 + 7 + 8 + 9 + 0 + 1 = 125.
  EXPECT_EQ(x(), si(125));
  // A stop character at index 3.
  slotsOf(hdr(scanner))[0] = si(100);
  setEntry('c', 0xFFFF);
  EXPECT_EQ(scan(1, 5, 1000).value, si('c'));
  EXPECT_EQ(lastIndex(), si(3));
  // 100 + 7 + 8: the stop character's own width is not added, though the last index names it.
  EXPECT_EQ(x(), si(115));
  // The second character passes the right margin.
  slotsOf(hdr(scanner))[0] = si(100);
  EXPECT_EQ(scan(1, 5, 110).value, si(-2));
  EXPECT_EQ(lastIndex(), si(2));
  // 'b' would bring x to 115, past 110, so x keeps the 107 reached after 'a' while the last index
  // names 'b'.
  EXPECT_EQ(x(), si(107));
  // Reaching the margin exactly is not passing it.
  slotsOf(hdr(scanner))[0] = si(100);
  EXPECT_EQ(scan(1, 2, 115).value, si(-1));
  EXPECT_EQ(x(), si(115));
}

TEST_F(Scanning, OneTableFailuresLeaveTheScannerAlone) {
  Oop nil = nilOop();
  struct Case {
    std::vector<Oop> args;
    int kind;
  };
  Oop shortMap = byteArray(Bytes(510));
  // The last three rows are bounds checks on a source of 5 characters: start 0, stop 6 and stop
  // -1.
  const Case cases[] = {
      {{nil, si(5), source, si(50), stopMap}, pfBadArgument},
      {{si(1), si(5), source, si(0), stopMap}, pfBadArgument},
      {{si(1), si(5), pointerObject(2), si(50), stopMap}, pfBadArgument},
      {{si(1), si(5), source, si(50), shortMap}, pfBadArgument},
      {{si(0), si(5), source, si(50), stopMap}, pfOutOfBounds},
      {{si(1), si(6), source, si(50), stopMap}, pfOutOfBounds},
      {{si(1), si(-1), source, si(50), stopMap}, pfOutOfBounds},
  };
  for (const Case &c : cases) {
    PrimOutcome out = callPrimitive(956, scanner, {c.args[0], c.args[1], c.args[2], c.args[3], c.args[4]});
    EXPECT_TRUE(out.failed);
    EXPECT_EQ(out.value, PrimitiveErrorCodes(c.kind));
  }
  // A width that is not a SmallInteger, or an entry past the table: entry 4,
  // with the slots as they were.
  slotsOf(hdr(widths))['c'] = nil;
  // 77 is a marker: if a failing scan wrote the last index, it would be gone.
  slotsOf(hdr(scanner))[1] = si(77);
  EXPECT_EQ(scan(1, 5, 1000).value, PrimitiveErrorCodes(pfBadReceiver));
  // 'a' and 'b' were already measured when 'c' failed, so x must be stored only once the scan has
  // succeeded.
  EXPECT_EQ(x(), si(100));
  EXPECT_EQ(lastIndex(), si(77));
  setEntry('a', 300);
  EXPECT_EQ(scan(1, 5, 1000).value, PrimitiveErrorCodes(pfBadReceiver));
  slotsOf(hdr(scanner))[2] = pointerObject(255);
  EXPECT_EQ(scan(1, 5, 1000).value, PrimitiveErrorCodes(pfBadReceiver));
  slotsOf(hdr(scanner))[0] = nil;
  EXPECT_EQ(scan(1, 5, 1000).value, PrimitiveErrorCodes(pfBadReceiver));
  EXPECT_EQ(lastIndex(), si(77));
  // An immutable scanner is not written: entry 23, after the other checks.
  slotsOf(hdr(scanner))[0] = si(100);
  slotsOf(hdr(scanner))[2] = widths;
  slotsOf(hdr(widths))['c'] = si(9);
  setEntry('a', 'a');
  hdr(scanner)->flags |= fImmutable;
  EXPECT_EQ(scan(1, 5, 1000).value, PrimitiveErrorCodes(pfImmutable));
  // Start 0 is reported as out of bounds even for an immutable scanner, so the argument checks
  // come before the immutability check.
  EXPECT_EQ(scan(0, 5, 1000).value, PrimitiveErrorCodes(pfOutOfBounds));
  EXPECT_EQ(lastIndex(), si(77));
  // With the flag cleared the same scan succeeds, which shows that the flag alone caused the
  // failure.
  hdr(scanner)->flags &= ~fImmutable;
  EXPECT_EQ(scan(1, 5, 1000).value, si(-1));
}

TEST_F(Scanning, TableOfTables) {
  // An Array subclass with one named slot before the indexed tables.
  Oop cls = bootMakeClass("WidthTables", sysOop(arrayClassX), cfPointers | cfIndexable | 1);
  // Three slots in all: slot 0 is the named one, so table 0 sits in slot 1 and table 1 in slot 2.
  ObjectHeader *tables = allocVSObj(cls, 2);
  Oop second = pointerObject(256);
  // Widths from 1000 up make it plain in x which table was used.
  for (int i = 0; i < 256; i++) slotsOf(hdr(second))[i] = si(1000 + i);
  slotsOf(tables)[1] = widths;
  slotsOf(tables)[2] = second;
  // The high byte of an entry picks the table and the low byte the index in it.
  setEntry('b', 0x0105);
  auto scan972 = [&](Oop sixth) {
    return callPrimitive(972, scanner, {si(1), si(3), source, si(5000), stopMap, sixth});
  };
  // 'a' 7 from table 0; 'b' entry 0x105: table 1, width 1005; 'c' 9.
  EXPECT_EQ(scan972(oopOf(tables)).value, si(-1));
  EXPECT_EQ(x(), si(100 + 7 + 1005 + 9));
  EXPECT_EQ(lastIndex(), si(3));
  // The failures tried below all give the generic code, where 956 names the kind.
  Oop generic = PrimitiveErrorCodes(pfGeneric);
  setEntry('b', 0x0205);  // no table 2
  EXPECT_EQ(scan972(oopOf(tables)).value, generic);
  setEntry('b', 0x0105);
  // As many bytes as 256 slots take, but not a pointer object.
  slotsOf(tables)[2] = byteArray(Bytes(1024));
  EXPECT_EQ(scan972(oopOf(tables)).value, generic);
  EXPECT_EQ(scan972(byteArray(Bytes(8))).value, generic);
  EXPECT_EQ(scan972(oopOf(allocFSObj(bootMakeClass("NotArray", bootClasses.object, cfPointers | 2)))).value, generic);
  // Start 0, which 956 reports as out of bounds, is generic here too.
  EXPECT_EQ(callPrimitive(972, scanner, {si(0), si(3), source, si(5000), stopMap, oopOf(tables)}).value, generic);
  // Still the sum from the one successful scan, 100 + 7 + 1005 + 9; the failures have not moved x.
  EXPECT_EQ(x(), si(1121));
  slotsOf(tables)[2] = second;
  hdr(scanner)->flags |= fImmutable;
  EXPECT_EQ(scan972(oopOf(tables)).value, generic);
  EXPECT_EQ(x(), si(1121));
}

}  // namespace

// The platform string encoding, strings copied into C buffers, and the
// link-registry primitive that looks names up through them.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "ext/exConvert.h"
#include "ext/exPrimUtil.h"
#include "heapFixture.h"
#include "mman/mmRegistry.h"
#include "prim/prLinkRegistry.h"
#include "primHarness.h"

namespace {

Oop stringOf(int classX, const std::string &text) {
  ObjectHeader *h = allocZeroedBytes(sysOop(classX), (uint32_t)text.size(), flagsBytes);
  memcpy(bytesOf(h), text.data(), text.size());
  return oopOf(h);
}

Oop twoByteString(const std::vector<uint16_t> &codes) {
  ObjectHeader *h = allocZeroedBytes(sysOop(twoByteStringClassX), (uint32_t)codes.size() * 2, flagsBytes);
  memcpy(bytesOf(h), codes.data(), codes.size() * 2);
  return oopOf(h);
}

using Strings = HeapTest;

// Installs an encoding whose code for byte i is codes(i).
template <typename F>
void installEncoding(F codes) {
  std::vector<uint16_t> table(256);
  for (int i = 0; i < 256; i++) table[i] = codes(i);
  ASSERT_EQ(setStringEncoding(sysOop(byteArrayClassX), twoByteString(table), nullptr), 1);
}

TEST_F(Strings, WithoutAnEncodingByteStringsAreCopiedAsTheyAre) {
  char buffer[16];
  Oop s = stringOf(byteStringClassX, "ten chars!");
  EXPECT_EQ(copyToCString(s, buffer, 9), nullptr);
  memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(copyToCString(s, buffer, 10), buffer);
  EXPECT_EQ(std::string(buffer, 11), std::string("ten chars!\0", 11));
  EXPECT_EQ(buffer[11], 'x');
  EXPECT_EQ(copySubStringToC(s, buffer, 11), nullptr);
  EXPECT_EQ(copyToCString(smallIntegerOop(1), buffer, 10), nullptr);
  EXPECT_EQ(copyToCString(nilOop(), buffer, 10), nullptr);
  EXPECT_EQ(copyToCString(stringOf(byteArrayClassX, "abc"), buffer, 10), nullptr);
}

TEST_F(Strings, IdentityEncodingConvertsAllButNul) {
  installEncoding([](int i) { return (uint16_t)i; });
  for (uint32_t code = 1; code < 256; code++) {
    uint8_t b = 0;
    ASSERT_TRUE(charCodeToPlatformByte(code, &b)) << code;
    EXPECT_EQ(b, code);
  }
  uint8_t b;
  EXPECT_FALSE(charCodeToPlatformByte(0, &b));
  EXPECT_FALSE(charCodeToPlatformByte(256, &b));
  char buffer[8];
  EXPECT_EQ(copyToCString(twoByteString({'h', 'i', 0xE9}), buffer, 7), buffer);
  EXPECT_STREQ(buffer, "hi\xE9");
  EXPECT_EQ(copyToCString(twoByteString({'h', 0x100}), buffer, 7), nullptr);
  EXPECT_EQ(copyToCString(stringOf(byteStringClassX, std::string("a\0b", 3)), buffer, 7), nullptr);
  // The platform string class is now ByteArray, whose bytes are copied as they are.
  EXPECT_EQ(copyToCString(stringOf(byteArrayClassX, "raw"), buffer, 7), buffer);
  EXPECT_STREQ(buffer, "raw");
}

TEST_F(Strings, UnsortedEncodingsAreSortedForTheSearch) {
  // Byte i stands for the character 0x400 + (255 - i): a descending table.
  installEncoding([](int i) { return (uint16_t)(0x400 + 255 - i); });
  uint8_t b = 0;
  EXPECT_TRUE(charCodeToPlatformByte(0x400 + 255, &b));
  EXPECT_EQ(b, 0);
  EXPECT_TRUE(charCodeToPlatformByte(0x401, &b));
  EXPECT_EQ(b, 254);
  EXPECT_FALSE(charCodeToPlatformByte(0x400, &b));  // the smallest code never converts
  EXPECT_FALSE(charCodeToPlatformByte('a', &b));
}

using LinkRegistryPrimitive = HeapTest;

TEST_F(LinkRegistryPrimitive, AnswersTheHandleOfARegisteredName) {
  PrimOutcome out = callPrimitive(333, nilOop(), {stringOf(byteStringClassX, "crc32")});
  ASSERT_FALSE(out.failed);
  uint32_t handle = 0;
  ASSERT_TRUE(oopToQ32(out.value, &handle));
  EXPECT_EQ(handle, (uint32_t)(uintptr_t)crc32);
  if (isHeapOop(out.value)) {
    EXPECT_TRUE(isImmutableObj(hdr(out.value)));
  }

  static const std::string longName(1023, 'n');
  UPRegisterSymbolAndHandle(longName.c_str(), 77);
  UPRegisterSymbolAndHandle("zero", 0);
  EXPECT_EQ(callPrimitive(333, nilOop(), {stringOf(byteStringClassX, longName)}).value, smallIntegerOop(77));
  const Oop badArgument = PrimitiveErrorCodes(pfBadArgument);
  EXPECT_EQ(callPrimitive(333, nilOop(), {stringOf(byteStringClassX, longName + "n")}).value, badArgument);
  EXPECT_EQ(callPrimitive(333, nilOop(), {stringOf(byteStringClassX, "missing")}).value, badArgument);
  EXPECT_EQ(callPrimitive(333, nilOop(), {stringOf(byteStringClassX, "zero")}).value, badArgument);
  EXPECT_EQ(callPrimitive(333, nilOop(), {nilOop()}).value, badArgument);
}

}  // namespace

// Platform strings and UTF-16 in the Windows build, on the real object
// memory: the exact-class rule, capacity limits, conversions that fail, raw
// string mode, and file names with a zero unit. The code page is a fake
// (Latin-1 plus one byte that converts to nothing), as the system's would be
// behind the same seam.
#include <gtest/gtest.h>

#include <string>

#include "ext/exPrimUtil.h"
#include "platpc/ntString.h"
#include "servicesFixture.h"

namespace {

int fakeToWide(const char *source, int bytes, uint16_t *destination, int units) {
  for (int i = 0; i < bytes; i++)
    if ((uint8_t)source[i] == 0x81) return 0;  // undefined in the fake code page
  if (!destination) return bytes;
  if (bytes > units) return 0;
  for (int i = 0; i < bytes; i++) destination[i] = (uint8_t)source[i];
  return bytes;
}

int fakeToAnsi(const uint16_t *source, int units, char *destination, int bytes) {
  for (int i = 0; i < units; i++)
    if (source[i] > 0xFF) return 0;
  if (!destination) return units;
  if (units > bytes) return 0;
  for (int i = 0; i < units; i++) destination[i] = (char)source[i];
  return units;
}

class NtStringTest : public ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    saved = ansiCodePage;
    ansiCodePage = {fakeToWide, fakeToAnsi};
    rawStringMode = 0;
  }
  void TearDown() override {
    ansiCodePage = saved;
    rawStringMode = 0;
    ServicesTest::TearDown();
  }
  static Oop bytesString(const std::string &bytes) { return STStringWithSize(bytes.data(), (uint32_t)bytes.size()); }
  static std::string bytesOfString(Oop s) {
    return std::string(reinterpret_cast<const char *>(bytesOf(hdr(s))), byteSize(hdr(s)));
  }
  AnsiCodePage saved;
};

TEST_F(NtStringTest, PlatformStringsToWide) {
  uint16_t buffer[5];
  const struct {
    std::string bytes;
    bool raw;
    std::u16string wide;  // expected text, or "!" when refused
  } cases[] = {
      {"abcd", false, u"abcd"},
      {"", false, u""},
      {"abcde", false, u"!"},          // 5 units do not fit a capacity of 4
      {"ab\x81", false, u"!"},         // converts to nothing
      {"\xe9t\xe9", false, u"\u00e9t\u00e9"},
      {"A\x01", true, u"\u0141"},      // raw: two bytes are one unit, low byte first
      {"A\x01" "B", true, u"\u0141B"}, // an odd byte ends in a unit whose high byte is 0
      {"abcdefgh", true, u"\u6261\u6463\u6665\u6867"},
      {"abcdefghi", true, u"!"},       // 9 bytes need more than 4 units
  };
  for (const auto &c : cases) {
    rawStringMode = c.raw;
    for (uint16_t &u : buffer) u = 0xFFFF;
    uint16_t *answer = copyPlatformStringToWide(bytesString(c.bytes), buffer, 4);
    if (c.wide == u"!") {
      EXPECT_EQ(answer, nullptr) << c.bytes;
      continue;
    }
    ASSERT_EQ(answer, buffer) << c.bytes;
    EXPECT_TRUE(std::u16string(reinterpret_cast<char16_t *>(buffer)) == c.wide) << c.bytes;
    EXPECT_EQ(buffer[c.wide.size()], 0);
  }
}

TEST_F(NtStringTest, OnlyExactlyThePlatformClassIsAString) {
  uint16_t buffer[9];
  Oop bytes = oopOf(allocVSObj(sysOop(byteArrayClassX), 3));
  EXPECT_EQ(copyPlatformStringToWide(bytes, buffer, 8), nullptr);
  EXPECT_EQ(copyPlatformStringToWide(symbol("abc"), buffer, 8), nullptr);
  EXPECT_EQ(copyPlatformStringToWide(smallIntegerOop(3), buffer, 8), nullptr);
  EXPECT_EQ(copyPlatformStringToWide(nilOop(), buffer, 8), nullptr);
  EXPECT_EQ(newWideStringFromPlatformString(symbol("abc")), 0u);
  EXPECT_NE(copyPlatformStringToWide(string("abc"), buffer, 8), nullptr);
}

TEST_F(NtStringTest, FileNamesRefuseAZeroUnit) {
  uint16_t buffer[9];
  EXPECT_EQ(copyPlatformNameToWide(bytesString(std::string("a\0b", 3)), buffer, 8), nullptr);
  EXPECT_NE(copyPlatformStringToWide(bytesString(std::string("a\0b", 3)), buffer, 8), nullptr);
  rawStringMode = 1;
  EXPECT_EQ(copyPlatformNameToWide(bytesString(std::string("a\0\0\0", 4)), buffer, 8), nullptr);
  EXPECT_NE(copyPlatformNameToWide(bytesString(std::string("a\0b\0", 4)), buffer, 8), nullptr);  // "ab"
  EXPECT_TRUE(std::u16string(reinterpret_cast<char16_t *>(buffer)) == u"ab");
}

TEST_F(NtStringTest, WideStringsOfPlatformStrings) {
  Oop wide = newWideStringFromPlatformString(string("h\xe9"));
  ASSERT_NE(wide, 0u);
  EXPECT_EQ(classOf(wide), sysOop(platformStringClassX));
  EXPECT_EQ(bytesOfString(wide), std::string("h\0\xe9\0\0\0", 6));  // the text and a zero unit
  EXPECT_EQ(bytesOfString(newWideStringFromPlatformString(string(""))), std::string("\0\0", 2));
  EXPECT_EQ(newWideStringFromPlatformString(bytesString("\x81")), 0u);
  rawStringMode = 1;
  EXPECT_EQ(bytesOfString(newWideStringFromPlatformString(bytesString("xy"))), std::string("xy\0\0", 4));
}

TEST_F(NtStringTest, PlatformStringsOfWide) {
  const char16_t text[] = u"n\u00e4me";
  const uint16_t *units = reinterpret_cast<const uint16_t *>(text);
  Oop s = platformStringFromWide(units, 4);
  ASSERT_NE(s, 0u);
  EXPECT_EQ(classOf(s), sysOop(platformStringClassX));
  EXPECT_EQ(bytesOfString(s), "n\xe4me");
  EXPECT_EQ(bytesOfString(platformStringFromWideText(units)), "n\xe4me");
  EXPECT_EQ(bytesOfString(platformStringFromWide(units, 0)), "");
  EXPECT_EQ(platformStringFromWide(nullptr, 0), 0u);
  const char16_t foreign[] = u"a\u4e2d";
  EXPECT_EQ(platformStringFromWide(reinterpret_cast<const uint16_t *>(foreign), 2), 0u);  // not in the code page
  rawStringMode = 1;
  EXPECT_EQ(bytesOfString(platformStringFromWide(reinterpret_cast<const uint16_t *>(foreign), 2)),
            std::string("a\0\x2d\x4e", 4));
}

TEST_F(NtStringTest, ConversionsStayInsideTheirDestination) {
  const char16_t text[] = u"abc";
  const uint16_t *units = reinterpret_cast<const uint16_t *>(text);
  char narrow[4] = {'-', '-', '-', '-'};
  uint16_t wide[4] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
  for (int raw = 0; raw < 2; raw++) {
    rawStringMode = raw;
    SCOPED_TRACE(raw ? "raw" : "code page");
    EXPECT_EQ(wideToAnsiLength(units, 6), raw ? 6 : 3);
    EXPECT_EQ(ansiToWideLength("abc", 3), raw ? 3 : 6);
    EXPECT_EQ(wideToAnsi(narrow, units, 6, 2), 0);  // does not fit
    EXPECT_EQ(ansiToWide(wide, "abcdefghi", 9, 2), 0);
    EXPECT_EQ(narrow[2], '-');
    EXPECT_EQ(wide[2], 0xFFFF);
  }
  rawStringMode = 0;
  EXPECT_EQ(wideToAnsi(narrow, units, 6, 4), 3);
  EXPECT_EQ(std::string(narrow, 3), "abc");
  EXPECT_EQ(ansiToWide(wide, "ab", 2, 4), 4);
  EXPECT_EQ(wide[0], 'a');
}

TEST(NtWideOrigin, NarrowTextFindsItsWideText) {
  const char first[] = "-=\xe9t\xe9.im", second[] = "\xe9-x", plain[] = "-=x";
  const char16_t firstWide[] = u"-=\u00e9t\u00e9.im", secondWide[] = u"\u00e9-x", plainWide[] = u"-=x";
  const WideOrigin origins[] = {
      {first, reinterpret_cast<const uint16_t *>(firstWide)},
      {second, reinterpret_cast<const uint16_t *>(secondWide)},
      {plain, reinterpret_cast<const uint16_t *>(plainWide)},
  };
  auto found = [&](const char *narrow) {
    const uint16_t *w = wideOriginOf(narrow, origins, 3);
    return w ? std::u16string(reinterpret_cast<const char16_t *>(w)) : std::u16string(u"<none>");
  };
  EXPECT_TRUE(found(first) == u"-=\u00e9t\u00e9.im");
  EXPECT_TRUE(found(first + 2) == u"\u00e9t\u00e9.im");  // the value of a glued option
  EXPECT_TRUE(found(plain + 3) == u"");                    // the end of a text
  EXPECT_TRUE(found(second + 1) == u"<none>");             // past a byte that is no ASCII
  const char other[] = "-=x";
  EXPECT_TRUE(found(other) == u"<none>");                  // equal text elsewhere is not the argument
  EXPECT_TRUE(found(nullptr) == u"<none>");
}

}  // namespace

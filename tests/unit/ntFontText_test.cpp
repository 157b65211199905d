// Font descriptions, the font list, and hit testing and line breaking over
// shaped text (with a fake shaper of fixed character widths).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platpc/ntFontDesc.h"
#include "platpc/ntTextLayout.h"

namespace {

// Widens a literal one byte at a time. The cast through uint8_t keeps a byte above 127 from being
// sign-extended into a unit such as 0xFFE9.
std::u16string u(const char *s) {
  std::u16string r;
  while (*s) r += (char16_t)(uint8_t)*s++;
  return r;
}

// Reads up to the first zero unit, so the text passed in must be terminated. The cast to char
// keeps only the low byte, which is enough for the plain names used here.
std::string narrow(const uint16_t *s) {
  std::string r;
  while (*s) r += (char)*s++;
  return r;
}

// Starts from an all-zero struct, so fields not named here stay 0 and the copied face ends in the
// zeros already present. The copy has no length check, so a name must leave room for at least one
// zero. The fixed weight is what puts "~400~" into the expected descriptions further down.
FontDescriptionFields font(const char *face, int32_t height, int32_t type, int32_t charSet = 0) {
  FontDescriptionFields f{};
  for (int i = 0; face[i]; i++) f.face[i] = (uint8_t)face[i];
  f.height = height, f.weight = 400, f.type = type, f.charSet = charSet;
  return f;
}

// Hands the parser an explicit length in 16-bit units, so the end of the text is not marked by a
// terminator.
bool parse(const std::u16string &text, FontDescriptionFields *out) {
  return parseFontDescription((const uint16_t *)text.data(), text.size(), out);
}

TEST(FontDescription, FormatsEightFieldsAndReadsThemBack) {
  // Italic and strike-out are set but underline is not, so a swap of neighbouring flags would show
  // up as a different "1~0~1" in the text.
  FontDescriptionFields f = font("Courier New", 12, 4, 255);
  f.italic = 1, f.strikeOut = 1;
  uint16_t text[128];
  // The capacity is counted in units, not bytes. The result is the length without the terminator,
  // and it is passed straight to the parser below.
  size_t n = formatFontDescription(text, 128, &f);
  EXPECT_EQ(narrow(text), "Courier New~12~400~1~0~1~oem~4");
  EXPECT_EQ(n, narrow(text).size());
  FontDescriptionFields back;
  ASSERT_TRUE(parseFontDescription(text, n, &back));
  EXPECT_EQ(narrow(back.face), "Courier New");
  EXPECT_EQ(back.height, 12);
  EXPECT_EQ(back.weight, 400);
  EXPECT_EQ(back.italic, 1);
  EXPECT_EQ(back.strikeOut, 1);
  EXPECT_EQ(back.charSet, 255);
  // Only the eight listed fields: width, escapement and orientation are 0.
  EXPECT_EQ(back.width, 0);
  EXPECT_EQ(back.escapement, 0);
  EXPECT_EQ(back.orientation, 0);
  // A buffer too small answers 0 rather than a cut description.
  EXPECT_EQ(formatFontDescription(text, 10, &f), 0u);
}

TEST(FontDescription, CharacterSetNamesBothWays) {
  // A code with a name of its own uses that name, and one without becomes "special" followed by
  // its decimal value, so 161 gives "special161" and still reads back as 161.
  const struct {
    int32_t charSet;
    const char *name;
  } cases[] = {{0, "ansi"}, {2, "symbol"}, {128, "kanji"}, {255, "oem"}, {161, "special161"}, {1, "special1"}};
  for (const auto &c : cases) {
    char buffer[20];
    EXPECT_STREQ(fontCharSetName(c.charSet, buffer), c.name);
    std::u16string n = u(c.name);
    EXPECT_EQ(fontCharSetFromName((const uint16_t *)n.data(), n.size()), c.charSet) << c.name;
  }
  // Names are matched with case, "special" must be followed by digits, and 300 is too large for a
  // character set. The answer -1 cannot be confused with 0, which means "ansi".
  for (const char *bad : {"ANSI", "special", "specialx", "special300", "latin"}) {
    std::u16string n = u(bad);
    EXPECT_EQ(fontCharSetFromName((const uint16_t *)n.data(), n.size()), -1) << bad;
  }
}

TEST(FontDescription, ReadsDecimalsAndAllElevenFields) {
  FontDescriptionFields f;
  // The order is face, height, weight, italic, underline, strike-out, character set, type, then
  // the optional width, escapement and orientation. Here "0~1~0" therefore sets underline alone,
  // and "010" must give ten where an octal reading would give eight.
  ASSERT_TRUE(parse(u("Arial~010~700~0~1~0~ansi~0~-8~900~450"), &f));
  EXPECT_EQ(f.height, 10);  // never octal
  EXPECT_EQ(f.weight, 700);
  EXPECT_EQ(f.underline, 1);
  EXPECT_EQ(f.width, -8);
  EXPECT_EQ(f.escapement, 900);
  EXPECT_EQ(f.orientation, 450);
  // Absent trailing fields are 0, the character set too.
  ASSERT_TRUE(parse(u("Arial~-13"), &f));
  EXPECT_EQ(f.height, -13);
  // The struct still held weight 700 from the first parse, so this also proves that the parser
  // clears absent fields instead of leaving old values.
  EXPECT_EQ(f.weight, 0);
  EXPECT_EQ(f.charSet, 0);
}

TEST(FontDescription, RefusesWhatIsNoDescription) {
  // The face limit is tested from both sides: 31 characters are accepted and 32 refused.
  std::string longest(31, 'F'), tooLong(32, 'F');
  FontDescriptionFields f;
  EXPECT_TRUE(parse(u((longest + "~12").c_str()), &f));
  EXPECT_EQ(narrow(f.face), longest);
  // Each text breaks one rule: face too long, face empty, hexadecimal, a space inside a number, an
  // unknown character set, a twelfth field, a number beyond 32 bits, and an empty number after the
  // separator.
  for (std::string bad : {tooLong + "~12", std::string("~12~400"), std::string("Arial~0x10"), std::string("Arial~1 2"),
                          std::string("Arial~12~400~0~0~0~latin~0"), std::string("A~1~2~3~4~5~ansi~7~8~9~10~11"),
                          std::string("Arial~99999999999"), std::string("Arial~")})
    EXPECT_FALSE(parse(u(bad.c_str()), &f)) << bad;
}

// Walks the list with a cursor that starts at 0 and is moved on by fontListNext, until that
// returns null. Each entry is copied into a std::string, so the result stays usable after the list
// is freed.
std::vector<std::string> descriptions(const FontList &list) {
  std::vector<std::string> all;
  size_t offset = 0;
  while (const uint16_t *d = fontListNext(&list, &offset)) all.push_back(narrow(d));
  return all;
}

// The enumeration as a test drives it: faces, then each face's fonts.
struct FakeFace {
  // A borrowed pointer: the string behind it must outlive the FakeFace.
  const char *face;
  std::vector<FontDescriptionFields> fonts;
};

// Runs the whole life of a list in the order it needs: init with the leading face, add every face,
// then begin, add fonts and end for each listed face, and finally read and free.
std::vector<std::string> listFonts(const char *first, const std::vector<FakeFace> &system) {
  FontList list;
  std::u16string f = u(first);
  EXPECT_TRUE(fontListInit(&list, (const uint16_t *)f.c_str()));
  for (const auto &face : system) {
    std::u16string name = u(face.face);
    // This string is gone after the iteration, yet list.faces is read in the next loop, so the
    // list has to keep its own copy of the name.
    fontListAddFace(&list, (const uint16_t *)name.c_str());
  }
  // Counts the faces the list kept, not those offered, because repeated faces and faces over the
  // limit are missing from it. Fonts are matched to a face by name, since the leading face changes
  // the order.
  for (int i = 0; i < list.faceCount; i++) {
    fontListBeginFace(&list);
    for (const auto &face : system)
      if (narrow(list.faces[i]) == face.face)
        for (const auto &ft : face.fonts) fontListAddFont(&list, &ft);
    fontListEndFace(&list);
  }
  // One look at the flag after all the calls stands in for checking each add.
  EXPECT_FALSE(list.failed);
  std::vector<std::string> all = descriptions(list);
  fontListFree(&list);
  return all;
}

TEST(FontList, FirstFaceLeadsRasterSizesGetAScalableEntry) {
  // "System" is offered second but must come out first because it is the leading face. The two
  // Arial sizes collapse into a single entry, while the raster faces keep each size and gain a
  // height-0 entry after them.
  std::vector<FakeFace> system = {
      {"Arial", {font("Arial", 16, 4), font("Arial", 20, 4)}},  // TrueType: one height-0 entry
      {"System", {font("System", 16, 1)}},
      {"Fixedsys", {font("Fixedsys", 8, 1), font("Fixedsys", 10, 1), font("Fixedsys", 12, 1)}},
      {"Fixedsys", {}},  // a repeated face is listed once
  };
  std::vector<std::string> want = {
      "System~16~400~0~0~0~ansi~1",   "System~0~400~0~0~0~ansi~1",   "Arial~0~400~0~0~0~ansi~4",
      "Fixedsys~8~400~0~0~0~ansi~1",  "Fixedsys~10~400~0~0~0~ansi~1", "Fixedsys~12~400~0~0~0~ansi~1",
      "Fixedsys~0~400~0~0~0~ansi~1",
  };
  EXPECT_EQ(listFonts("System", system), want);
}

TEST(FontList, GrowsPastOneBufferAndStopsAtTheFaceLimit) {
  std::vector<FakeFace> system;
  std::vector<std::string> names;
  // Offers 20 faces more than the list can hold.
  for (int i = 0; i < fontListMaxFaces + 20; i++) names.push_back("Face" + std::to_string(i));
  // The FakeFace entries point into the strings of names, so names must be complete before this
  // loop; a later push_back could move the strings and leave the pointers dangling.
  for (const auto &n : names) system.push_back({n.c_str(), {font(n.c_str(), 0, 4)}});
  // "Face0" is both the leading face and one of the offered ones, and must still take up only one
  // place. Each entry has at least 24 units, so 512 of them need over 12000.
  std::vector<std::string> all = listFonts("Face0", system);
  ASSERT_EQ(all.size(), (size_t)fontListMaxFaces);  // well past 4096 units of text
  EXPECT_EQ(all.front(), "Face0~0~400~0~0~0~ansi~4");
  EXPECT_EQ(all.back(), "Face511~0~400~0~0~0~ansi~4");
}

// ---- Shaped text: every character has a width; items split the text.

struct FakeShaped {
  bool rtl = false;  // one item laid out right to left: character 0 at the right
  std::vector<int32_t> widths;  // per character
  // start has one entry more than there are items: item k covers characters start[k] up to but not
  // including start[k + 1].
  std::vector<int32_t> start, itemWidth;
  std::vector<uint8_t> soft, white;
  // Holds raw pointers into the vectors above and to this object, so a FakeShaped must not be
  // copied or moved once built.
  ShapedItems items{};

  // Words separated by spaces; soft breaks before the first letter of each
  // word after a space, as a script breaker marks them; one item per word.
  explicit FakeShaped(const std::string &text, int32_t charWidth = 10) {
    // For "ab cd" this marks a soft break at 3 and starts items at 0 and 3; the closing 5 added
    // after the loop ends the second item, giving widths 30 and 20.
    for (size_t i = 0; i < text.size(); i++) {
      widths.push_back(text[i] == '|' ? 0 : charWidth);
      white.push_back(text[i] == ' ');
      soft.push_back(i > 0 && text[i] != ' ' && text[i - 1] == ' ');
      if (i == 0 || (text[i] != ' ' && text[i - 1] == ' ')) start.push_back((int32_t)i);
    }
    start.push_back((int32_t)text.size());
    // Written as k + 1 < size, because size() - 1 on an unsigned type would wrap if the vector
    // were empty.
    for (size_t k = 0; k + 1 < start.size(); k++) {
      int32_t w = 0;
      for (int32_t i = start[k]; i < start[k + 1]; i++) w += widths[i];
      itemWidth.push_back(w);
    }
    items = {(int32_t)start.size() - 1, start.data(), itemWidth.data(), soft.data(), white.data(), this, cpToX, xToCp};
    if (text.empty()) items.count = 0;
  }
  // Lays the whole text out as one item. Assigning to the vectors may move their storage, so the
  // pointers in items are set again. A bool argument selects this constructor, an integer the one
  // with a character width.
  FakeShaped(const std::string &text, bool rightToLeft) : FakeShaped(text) {
    rtl = rightToLeft;
    start = {0, (int32_t)text.size()};
    itemWidth = {10 * (int32_t)text.size()};
    items.count = 1, items.start = start.data(), items.width = itemWidth.data();
  }
  // cp counts from the start of the item, and trailing asks for the far edge of the character.
  // Right to left in a 60-pixel item, character 0 has its leading edge at 60 and its trailing edge
  // at 50.
  static int32_t cpToX(void *c, int32_t item, int32_t cp, bool trailing) {
    auto *s = (FakeShaped *)c;
    if (s->rtl) return s->itemWidth[0] - 10 * cp - (trailing ? 10 : 0);
    int32_t x = 0, first = s->start[item];
    for (int32_t i = first; i < first + cp; i++) x += s->widths[i];
    return trailing ? x + s->widths[first + cp] : x;
  }
  // The inverse of cpToX: gives the character under x and whether x lies in its trailing half.
  // Positions past the end go to the last character.
  static void xToCp(void *c, int32_t item, int32_t x, int32_t *cp, int32_t *trailing) {
    auto *s = (FakeShaped *)c;
    if (s->rtl) {
      // With 60 pixels and x = 12 this is 48, which is character 4 with trailing set, as 8 of its
      // 10 pixels are passed.
      int32_t fromRight = s->itemWidth[0] - x;
      *cp = fromRight / 10 < (int32_t)s->widths.size() ? fromRight / 10 : (int32_t)s->widths.size() - 1;
      *trailing = fromRight % 10 >= 5;
      return;
    }
    int32_t first = s->start[item], at = 0;
    for (int32_t i = first; i < s->start[item + 1]; i++) {
      // A character without width can never satisfy the first test, so it is passed over unless it
      // is the last of the item.
      if (x < at + s->widths[i] || i + 1 == s->start[item + 1]) {
        *cp = i - first;
        *trailing = x - at >= s->widths[i] / 2 ? 1 : 0;
        return;
      }
      at += s->widths[i];
    }
  }
};

// The layout is a flat run of pairs, character count then pixel width, and layout.count counts
// numbers rather than lines. The values are copied before the layout is freed.
std::vector<double> lines(const FakeShaped &s, int32_t limit, bool first = false, bool ltr = true) {
  LineLayout layout;
  EXPECT_TRUE(layoutLines(&s.items, limit, first, ltr, &layout));
  std::vector<double> r(layout.numbers, layout.numbers + layout.count);
  freeLineLayout(&layout);
  return r;
}

TEST(TextPositions, IndexToXAndBack) {
  FakeShaped s("ab cd");  // items "ab " and "cd", 10 pixels a character
  EXPECT_EQ(charIndexToX(&s.items, 0, true), 0);
  // Index 3 is the first character of the second item, so its position is the full width of the
  // first item plus 0.
  EXPECT_EQ(charIndexToX(&s.items, 3, true), 30);
  EXPECT_EQ(charIndexToX(&s.items, 5, true), 50);   // outside: the total
  EXPECT_EQ(charIndexToX(&s.items, -1, true), 50);
  const struct {
    int32_t x, want;
  } cases[] = {{-5, 0}, {0, 0}, {4, 0}, {6, 1}, {30, 3}, {34, 3}, {36, 4}, {50, 5}, {51, 5}, {500, 5}};
  for (const auto &c : cases) {
    EXPECT_EQ(xToCharIndex(&s.items, c.x, true), c.want) << c.x;
    // Asked from right to left, the same position counts from the other end of the five
    // characters: x = 6 gives 1 one way and 4 the other.
    EXPECT_EQ(xToCharIndex(&s.items, c.x, false), 5 - c.want) << c.x;
  }
}

TEST(LineLayout, BreaksAtWordsAndKeepsTrailingSpace) {
  FakeShaped s("one two three");  // 130 pixels
  // No positive limit: one line of everything.
  EXPECT_EQ(lines(s, 0), (std::vector<double>{13, 130}));
  EXPECT_EQ(lines(s, -5), (std::vector<double>{13, 130}));
  EXPECT_EQ(lines(s, 1000), (std::vector<double>{13, 130}));
  // 75 pixels: "one two " (the space after the break on the line), "three".
  EXPECT_EQ(lines(s, 75), (std::vector<double>{8, 80, 5, 50}));
  // 45 pixels: one word a line; "three" is wider than a line and is cut.
  EXPECT_EQ(lines(s, 45), (std::vector<double>{4, 40, 4, 40, 4, 40, 1, 10}));
  // "one two" needs 70 pixels and does not fit, but "three" needs exactly 50, so no word is cut at
  // this limit.
  EXPECT_EQ(lines(s, 55), (std::vector<double>{4, 40, 4, 40, 5, 50}));
  // With the first-line flag the layout stops after one line, although text remains.
  EXPECT_EQ(lines(s, 45, true), (std::vector<double>{4, 40}));
}

TEST(LineLayout, CutsAWordLongerThanALine) {
  FakeShaped s("abcdefgh ij");
  // "abc" and "def" are cut inside the word. The rest, "gh", ends at the soft break and takes its
  // space along, giving 3 characters and 30 pixels before "ij".
  EXPECT_EQ(lines(s, 35), (std::vector<double>{3, 30, 3, 30, 3, 30, 2, 20}));
  // Narrower than one character: still one character a line, never an empty line.
  FakeShaped t("abc");
  EXPECT_EQ(lines(t, 4), (std::vector<double>{1, 10, 1, 10, 1, 10}));
}

TEST(LineLayout, ZeroWidthBreaksMoveOnAndEmptyTextIsOneLine) {
  FakeShaped s("||ab");  // two characters without width
  // The zero-width characters do not count as the one character a line must hold, so the line runs
  // on through "a" even though its 10 pixels exceed the limit of 5.
  EXPECT_EQ(lines(s, 5), (std::vector<double>{3, 10, 1, 10}));
  FakeShaped empty("");
  EXPECT_EQ(lines(empty, 50), (std::vector<double>{0, 0}));
}

TEST(LineLayout, RightToLeftAdvancesAndCoversTheText) {
  FakeShaped s("abcdef", true);
  // Mirrored indices, trailing edges: index 0 is the leftmost character.
  EXPECT_EQ(charIndexToX(&s.items, 0, false), 0);
  // Index 5 mirrors to character 0, whose trailing edge is at 60 - 10 = 50.
  EXPECT_EQ(charIndexToX(&s.items, 5, false), 50);
  EXPECT_EQ(xToCharIndex(&s.items, 12, false), 1);
  EXPECT_EQ(lines(s, 0, false, false), (std::vector<double>{6, 60}));
  // The exact split is left open here. What must hold is that each line has at least one character
  // and some width, and that the counts add up to the whole text.
  std::vector<double> r = lines(s, 25, false, false);
  double characters = 0;
  for (size_t i = 0; i < r.size(); i += 2) {
    EXPECT_GE(r[i], 1);
    EXPECT_GT(r[i + 1], 0);
    characters += r[i];
  }
  EXPECT_EQ(characters, 6);
}

}  // namespace

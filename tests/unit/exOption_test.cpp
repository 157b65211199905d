// Numeric option values and option matching that stay inside the process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "ext/exOption.h"

namespace {

struct NumericCase {
  const char *text;
  uint64_t value;
};

TEST(NumericOption, AcceptsEveryBaseSignAndSuffix) {
  const NumericCase cases[] = {
      {"64k", 65536},         {"0x10", 16},          {"010", 8},        {"8s", 256},
      {"+12", 12},            {"1m", 1 << 20},       {"2G", 2ull << 30}, {"0", 0},
      {"0xFFk", 0xFF << 10},  {"64s", 0},            {"63s", 1ull << 63}, {"-1", UINT64_MAX},
      {"0x100000000", 1ull << 32}, {"32s", 1ull << 32}, {"7K", 7 << 10}, {"0xabcdef", 0xabcdef},
      {"k", 0},  // no digits is the number 0, and a suffix may follow it
  };
  for (const NumericCase &c : cases)
    EXPECT_EQ(setNumericOption(c.text, 0, UINT64_MAX, "o", "options"), c.value) << c.text;
}

TEST(NumericOption, RangeIsInclusive) {
  EXPECT_EQ(setNumericOption("20000", 20000, 0x10000000, "m1", "eden space size"), 20000u);
  EXPECT_EQ(setNumericOption("256m", 20000, 0x10000000, "m1", "eden space size"), 0x10000000u);
}

// Reports go to standard output; death tests read standard error.
void toStderr() { dup2(2, 1); }

TEST(NumericOptionDeath, RefusesBadlyFormedAndOutOfRange) {
  const char *bad[] = {"", "+", "-", "0x", "08", "12q", "1kk", "0x1g2", "9s1"};
  for (const char *text : bad)
    EXPECT_EXIT((toStderr(), setNumericOption(text, 0, UINT64_MAX, "o", "options")), testing::ExitedWithCode(7),
                "Fatal error: Option 'o' \\(options\\) badly formed option value")
        << text;
  EXPECT_EXIT((toStderr(), setNumericOption("19999", 20000, 0x10000000, "m1", "eden space size")),
              testing::ExitedWithCode(7), "to 19999, should be between 20000 and 268435456");
}

// A value of 2^64 or more never wraps into range: it is refused and shown as
// written (a long one cut, so that the limits still show).
TEST(NumericOptionDeath, RefusesValuesOf2To64OrMore) {
  const std::string longValue(100000, '9');
  const struct {
    std::string text, shown;
  } cases[] = {
      {"18446744073709551616", "to 18446744073709551616, should be between 0 and -1"},
      {"0x10000000000000000", "to 0x10000000000000000, should"},
      {"-18446744073709551617", "to -18446744073709551617, should"},
      {"17179869184g", "to 17179869184g, should"},  // 2^34 * 2^30
      {"2000000000000000000000k", "to 2000000000000000000000k, should"},
      {longValue, "to " + std::string(100, '9') + "\\.\\.\\., should be between 0 and -1"},
  };
  for (const auto &c : cases)
    EXPECT_EXIT((toStderr(), setNumericOption(c.text.c_str(), 0, UINT64_MAX, "o", "options")),
                testing::ExitedWithCode(7), c.shown)
        << c.text.substr(0, 40);
  // Just below 2^64 is a value like any other.
  EXPECT_EQ(setNumericOption("18446744073709551615", 0, UINT64_MAX, "o", "options"), UINT64_MAX);
  EXPECT_EQ(setNumericOption("16777215g", 0, UINT64_MAX, "o", "options"), 16777215ull << 30);
}

// Every global that setOption writes, put back as it was when the test
// ends, so that tests which load images after this one see the defaults.
struct OptionGlobals {
  const char *policy = desiredLoadPolicyName, *className = resourceClassName;
  uint64_t options = qvtOptions;
  uint32_t eden = mOptionEdenSpaceSize;
  std::string guiLibrary = guiLibraryFilename;
  int gui = loadGUIOnStartup, herald = showHerald, versionOnly = reportVersionOnly, dump = dumpStackOnExit;
  ~OptionGlobals() {
    desiredLoadPolicyName = policy;
    resourceClassName = className;
    qvtOptions = options;
    mOptionEdenSpaceSize = eden;
    snprintf(guiLibraryFilename, sizeof guiLibraryFilename, "%s", guiLibrary.c_str());
    loadGUIOnStartup = gui;
    showHerald = herald;
    reportVersionOnly = versionOnly;
    dumpStackOnExit = dump;
  }
};

TEST(SetOption, GluedAndNextValues) {
  OptionGlobals restore;
  EXPECT_EQ(setOption("lpromote", "x"), 0);
  EXPECT_STREQ(desiredLoadPolicyName, "promote");
  EXPECT_EQ(setOption("l", "demote"), 1);
  EXPECT_STREQ(desiredLoadPolicyName, "demote");

  qvtOptions = 0;
  EXPECT_EQ(setOption("o4", nullptr), 0);
  EXPECT_EQ(setOption("o", "0x100000000"), 1);
  EXPECT_EQ(qvtOptions, 4 | (1ull << 32));

  EXPECT_EQ(setOption("m1x", "64k"), 1);
  EXPECT_EQ(mOptionEdenSpaceSize, 65536u);

  EXPECT_EQ(setOption("CLASSNAME", "Test"), 1);
  EXPECT_STREQ(resourceClassName, "Test");
  EXPECT_EQ(setOption("className", nullptr), 1);
  EXPECT_STREQ(resourceClassName, "Test");

  showHerald = 1;
  EXPECT_EQ(setOption("noherald", nullptr), 0);
  EXPECT_EQ(showHerald, 0);
  EXPECT_EQ(setOption("guilib", "/x/gui.so"), 1);
  EXPECT_STREQ(guiLibraryFilename, "/x/gui.so");
  EXPECT_EQ(loadGUIOnStartup, 1);
  EXPECT_EQ(showHerald, 1);

  EXPECT_EQ(setOption("verbose", nullptr), 0);
  EXPECT_EQ(reportVersionOnly, 1);
  EXPECT_EQ(setOption("xq", nullptr), 0);
  EXPECT_EQ(dumpStackOnExit, 1);
}

}  // namespace

// The layout of error reports, severity by severity and cause by cause.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "ext/exError.h"

namespace {

// Sets the herald flag on each call, so what one report leaves in it doesn't decide the next one's
// output. Everything doReportError prints to stdout comes back as one string, which lets the tests
// compare whole reports, newlines included.
std::string report(const char *message, ErrorStatus status, const char *path, int line, bool herald = false) {
  heraldLinePending = herald ? 1 : 0;
  // The capture must be open before the report is written; GetCapturedStdout both ends it and
  // hands over the text.
  testing::internal::CaptureStdout();
  doReportError(message, status, path, line);
  return testing::internal::GetCapturedStdout();
}

struct LayoutCase {
  const char *message;
  ErrorStatus status;
  const char *path;
  int line;
  // The complete output, where an empty string means that nothing may be printed.
  const char *expected;
};

TEST(ErrorReport, Layout) {
  initError();
  // A status is read in parts: 0x4103 is the cause bit 0x4000, the Note bit 0x100 and the low byte
  // 3, which picks the second line. The position line needs both a path and a nonzero line number.
  const LayoutCase cases[] = {
      {"boom", 0x201, "src/x", 12, "src/x:12\nError: boom\nUnable to read the image file. File may be truncated.\n"},
      {"boom", 0x200, "src/x", 12, "src/x:12\nError: boom\n\n"},
      {nullptr, 0x202, "src/x", 12, "src/x:12\nError.\nCan't load image.\n"},
      {"boom", 0x1202, "src/x", 12, "Error: boom\nCan't load image.\n"},  // user cause hides the position
      {"boom", 0x202, nullptr, 12, "Error: boom\nCan't load image.\n"},
      {"boom", 0x202, "src/x", 0, "Error: boom\nCan't load image.\n"},
      {"boom", 0x300, nullptr, 0, "Error: boom\n\n"},   // Note and Error: Error
      {"boom", 0x0, nullptr, 0, "Error: boom\n\n"},     // no severity: Error
      {"boom", 0x209, nullptr, 0, "Error: boom\nUnknown error.\n"},
      {"boom", 0x2FF, nullptr, 0, "Error: boom\nUnknown error.\n"},
      {"boom", 0x2100, nullptr, 0, "Note: boom\n\n"},   // platform cause makes a Note visible
      {"boom", 0x4103, nullptr, 0, "Note: boom\nYour image file is not compatible with the virtual machine.\n"},
      {"boom", 0x100, nullptr, 0, ""},                  // plain Note: silent
      {"boom", 0x6100, nullptr, 0, ""},                 // two cause bits name no cause
      {"boom", 0x9108, nullptr, 0, ""},                 // user or limit cause: silent
      {"boom", 0x22205, nullptr, 0, "Error: boom\nOut of memory.\n"},  // contact and cause lines stay invisible
  };
  for (const LayoutCase &c : cases) {
    EXPECT_EQ(report(c.message, c.status, c.path, c.line), c.expected) << std::hex << c.status;
    // The status is kept for the silent rows too, so being recorded doesn't depend on being
    // printed.
    EXPECT_EQ(qvtErrorStatus, c.status);
  }
}

TEST(ErrorReport, HeraldLineOnlyInTheFirstReport) {
  initError();
  std::string first = report("one", 0x200, nullptr, 0, true);
  EXPECT_EQ(first, std::string(heraldText()) + "\nError: one\n\n");
  // Must be checked before the next report() call, which writes the flag itself.
  EXPECT_EQ(heraldLinePending, 0);
  EXPECT_EQ(report("two", 0x200, nullptr, 0), "Error: two\n\n");
}

TEST(ErrorReport, SilentNoteUsesUpTheHeraldLine) {
  initError();
  // The empty output shows that the herald line isn't printed on its own when its report is
  // silent.
  EXPECT_EQ(report("quiet", 0x100, nullptr, 0, true), "");
  EXPECT_EQ(heraldLinePending, 0);
  EXPECT_EQ(report("loud", 0x200, nullptr, 0), "Error: loud\n\n");
}

TEST(ErrorReport, LongMessagesAreCut) {
  initError();
  std::string longMessage(5000, 'x');
  std::string out = report(longMessage.c_str(), 0x200, nullptr, 0);
  EXPECT_LT(out.size(), (size_t)reportBufferSize + 1);
  // "Error: " takes seven characters and two of the message follow, so the cut falls on the tail
  // and not on the start.
  EXPECT_EQ(out.substr(0, 9), "Error: xx");
}

TEST(ErrorCodeText, KnownAndUnknown) {
  initError();
  EXPECT_STREQ(errorCodeText(0), "No error.");
  EXPECT_STREQ(errorCodeText(8), "Remembered table overflow.");
  // Code 7 has a text that is empty, unlike 9, which falls past the known codes.
  EXPECT_STREQ(errorCodeText(7), "");
  EXPECT_STREQ(errorCodeText(9), "Unknown error.");
}

struct ExitCase {
  ErrorStatus status;
  int exitCode;
};

TEST(ErrorReportDeath, FatalEndsWithTheLowByteOrNine) {
  initError();
  // 0x408 exits with its low byte, 8; 0x400 has a zero low byte, which would look like success, so
  // it exits with 9. 0x501 carries the Note bit as well and is still fatal.
  const ExitCase cases[] = {{0x408, 8}, {0x400, 9}, {0x8406, 6}, {0x501, 1}, {0x24400, 9}};
  // The statement runs in a child process, whose exit leaves the test program running. Death tests
  // match stderr only, so dup2 sends stdout there first.
  for (const ExitCase &c : cases)
    EXPECT_EXIT((dup2(2, 1), heraldLinePending = 0, doReportError("stop", c.status, "src/y", 3)),
                testing::ExitedWithCode(c.exitCode), "Fatal error: stop")
        << std::hex << c.status;
}

}  // namespace

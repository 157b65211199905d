// The threaded interface's debug printers write to the debug log: the
// tables' line, the two lists, and a record with its thread, state,
// Semaphore and process, in the interface's own format; so do the reports
// of failed thread-library calls. Where a worker whose process has gone is
// found decides how its call ends.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "ext/exThapi.h"
#include "ext/exThapiOs.h"
#include "ext/exThapiStop.h"
#include "heapFixture.h"
#include "mman/mmRegistry.h"
#include "plat/platform.h"

namespace {

// What the printer writes to the debug log.
template <typename Print>
std::string printed(Print print) {
  FILE *file = tmpfile();
  FILE *saved = debugLog;
  debugLog = file;
  print();
  fflush(file);
  debugLog = saved;
  std::string text;
  rewind(file);
  for (int c; (c = fgetc(file)) != EOF;) text += (char)c;
  fclose(file);
  return text;
}

class ThapiPrinters : public HeapTest {};

TEST_F(ThapiPrinters, TheTablesAndBothLists) {
  std::string text = printed([] { printNBAPI(); });
  char head[128];
  snprintf(head, sizeof head, "\t\t\tnil: %lx  NBAPITableIndex: %lx\tsoopTable: 0  poopTable: 0\n",
           (unsigned long)nilOop(), (unsigned long)NBAPITableIndex);
  EXPECT_EQ(text.substr(0, strlen(head)), head);
  size_t unattached = text.find("\nUnattached tinfos list:\n"), active = text.find("\nActive threads list:\n");
  EXPECT_NE(unattached, std::string::npos);
  EXPECT_NE(active, std::string::npos);
  EXPECT_LT(unattached, active);
}

TEST_F(ThapiPrinters, ARecord) {
  TInfo t{};
  t.allegiance = taForeignTied;
  t.state = tsCallingBack;
  t.callOutCount = 2;
  t.index = 5;
  t.waiting = 1;
  std::string text = printed([&] { printTInfo(&t); });
  char expected[512];
  snprintf(expected, sizeof expected,
           "\t\t\tUNKNOWN thread 0l(0) tinfo 0x%lx\tCallingBack  callOutCount 2\n"
           "\t\t\tsem 0  first 0  last 0  excess 0 (oop:0)\n"
           "\t\t\tprocess 0  myList 0 waiting    (index 5)\n",
           (unsigned long)(uintptr_t)&t);
  EXPECT_EQ(text, expected);
  const char *states[] = {"Nascent", "Quiescent", "Calling", "Returning", "CallingBack",
                          "ReturningBack", "Dying", "Dead", "Cancelling", "UNKNOWN"};
  for (uint8_t s = 0; s < 10; s++) {
    t.state = s;
    EXPECT_STREQ(stateof(&t), states[s]);
  }
  const char *allegiances[] = {"freelance", "tied", "foreign", "UNKNOWN"};
  for (uint8_t a = 0; a < 4; a++) EXPECT_STREQ(allegianceName(a), allegiances[a]);
}

TEST(ThapiReport, AFailedCallIsReportedOnTheDebugLog) {
  std::string text = printed([] { thapiReport("pthread_mutex/cond_init", EINVAL, 265); });
  EXPECT_EQ(text, std::string("\a\aTHAPI: pthread_mutex/cond_init (22:") + strerror(EINVAL) + ") (src/ext/exThapi 265)\n");
}

// A system call that can be failed always is; the called function's own
// code is abandoned only after the grace period; anywhere else (the C
// library, the engine) the worker is left to go on.
TEST(ThapiStop, WhereTheWorkerIsFoundDecides) {
  const struct {
    bool atCancellationPoint, inCalledLibrary;
    uint32_t ticks;
    StopAction action;
  } cases[] = {
      {true, false, 1, StopAction::failSystemCall},
      {true, true, abandonGraceTicks + 5, StopAction::failSystemCall},
      {false, true, 1, StopAction::leave},
      {false, true, abandonGraceTicks, StopAction::leave},
      {false, true, abandonGraceTicks + 1, StopAction::abandonCall},
      {false, false, 1000, StopAction::leave},
  };
  for (auto c : cases)
    EXPECT_EQ(stopActionFor(c.atCancellationPoint, c.inCalledLibrary, c.ticks), c.action)
        << c.atCancellationPoint << c.inCalledLibrary << " " << c.ticks;
  EXPECT_TRUE(inCodeRange(0x1000, 0x1000, 0x2000));
  EXPECT_FALSE(inCodeRange(0x2000, 0x1000, 0x2000));
  EXPECT_FALSE(inCodeRange(0xfff, 0x1000, 0x2000));
  EXPECT_FALSE(inCodeRange(0, 0, 0)) << "no range holds nothing";
}

}  // namespace

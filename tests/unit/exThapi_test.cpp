// The threaded interface's debug printers write to the debug log: the
// tables' line, the two lists, and a record with its thread, state,
// Semaphore and process, in the interface's own format.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ext/exThapi.h"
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

}  // namespace

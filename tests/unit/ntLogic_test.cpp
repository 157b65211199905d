// The Windows platform layer's decisions, checked here because they need no
// Windows system calls: clock arithmetic and discipline, delay-timer and idle
// decisions, critical-section nesting, memory sizing and protections, read
// halving, report paths, the OS error table and the option table.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "ext/exOption.h"
#include "plat/platform.h"
#include "platpc/ntClock.h"
#include "platpc/ntErrorTable.h"
#include "platpc/ntMemLogic.h"
#include "platpc/ntOption.h"
#include "platpc/ntTimerLogic.h"

namespace {

// ---- The clock.

TEST(NtClock, CounterToMicrosecondsIsExactBelow2To32Hz) {
  // The quotient is cut off, not rounded: 2^64 - 1 counts at 10 MHz is 1844674407370955161.5
  // microseconds and gives ...161. The row at 0xFFFFFFFF Hz is exact, since 2^64 - 1 = (2^32 -
  // 1)(2^32 + 1), which leaves 4294967297 whole seconds.
  const struct {
    uint64_t count, frequency, micros;
  } cases[] = {
      {0, 3579545, 0},
      {3579545, 3579545, 1000000},
      {1ull << 63, 3579545, 2576688388288113659ull},       // the product needs 86 bits
      {~0ull, 10000000, 1844674407370955161ull},
      {~0ull, 0xFFFFFFFFull, 4294967297000000ull},
      {123456789012345ull, 2500000000ull, 49382715604ull},
      {1ull << 40, 1000, 1099511627776000ull},
  };
  for (const auto &c : cases) EXPECT_EQ(counterToMicroseconds(c.count, c.frequency), c.micros) << c.count << "/" << c.frequency;
}

TEST(NtClock, FileTimesCountFrom1901AndZeroStaysZero) {
  // File times are in units of 100 ns, so 10000000 make a second. The last two entries lie 1.5 s
  // before and 1.9999999 s after the 1901 base and lose their fractions, giving -1 and 1. A raw 0
  // stays 0 instead of becoming a large negative number of seconds.
  const uint64_t times[] = {0, fileTimeAt1901, fileTimeAt1901 + 10000000ull * 86400, fileTimeAt1901 - 15000000,
                            fileTimeAt1901 + 19999999};
  // Filled with -1 so that the two zeros expected first must really have been written.
  int32_t seconds[5] = {-1, -1, -1, -1, -1};
  fileTimesToSeconds(5, times, seconds);
  EXPECT_EQ(seconds[0], 0);
  EXPECT_EQ(seconds[1], 0);
  EXPECT_EQ(seconds[2], 86400);
  EXPECT_EQ(seconds[3], -1);  // truncated toward zero
  EXPECT_EQ(seconds[4], 1);
  // 1970-01-01 is 2,177,452,800 s after 1901 (as the Linux clock counts).
  EXPECT_EQ(fileTimeToClockMicroseconds(116444736000000000ull), 2177452800ull * 1000000);
}

uint64_t fakeSystemTime;
int systemReads;
// Passed to clockReading as its source of system time. The counter shows whether a reading
// consulted it at all; a test sets fakeSystemTime before a reading that is expected to consult it.
uint64_t readFakeSystem() {
  systemReads++;
  return fakeSystemTime;
}

TEST(NtClock, ConsultsTheSystemTimeOnlyAfterTenSeconds) {
  ClockState clock = {};
  systemReads = 0;
  clockResync(&clock, 5000000000ull, 1000);  // calendar 5000 s at counter 1 ms
  // The odd step brings the readings close to the check interval without reaching it: with ten
  // seconds, the eleventh reading is 9999990 microseconds after the anchor, 10 short of a check.
  for (uint64_t pc = 1000; pc < 1000 + clockCheckMicroseconds; pc += 999999)
    EXPECT_EQ(clockReading(&clock, pc, readFakeSystem), 5000000000ull + pc - 1000);
  EXPECT_EQ(systemReads, 0);
}

TEST(NtClock, SmallErrorsAdjustTheRateLargeOnesReanchor) {
  ClockState clock = {};
  clockResync(&clock, 5000000000ull, 0);
  // 10 s on the counter, the system 0.5 s ahead: 5 % error, rate adjusted,
  // the reading itself still the counter's estimate.
  fakeSystemTime = 5000000000ull + 10500000;
  // The drift comes from the error over the elapsed interval: 500000 / 10000000 = 0.05. The
  // reading does not jump to the system time; the difference is made up during the following
  // interval.
  EXPECT_EQ(clockReading(&clock, 10000000, readFakeSystem), 5000000000ull + 10000000);
  EXPECT_DOUBLE_EQ(clock.drift, 0.05);
  // The anchor moves to the counter value of the check, so the new rate applies to later counts
  // and not again to the ten seconds already measured.
  EXPECT_EQ(clock.anchorCount, 10000000u);
  // The next 10 s run 5 % fast to catch up.
  fakeSystemTime = 5000000000ull + 21000000;
  // From the new anchor at 10 s, ten counter seconds at rate 1.05 give 10.5 s, hence 20.5 s. The
  // system is again 0.5 s ahead, an error small enough that the reading still follows the
  // estimate.
  EXPECT_EQ(clockReading(&clock, 20000000, readFakeSystem), 5000000000ull + 20500000);
  // The system clock set forward by 2 s over 10 s: 20 %, re-anchored at once.
  clock = {};
  clockResync(&clock, 5000000000ull, 0);
  fakeSystemTime = 5000000000ull + 12000000;
  // With drift 0 the estimate is 10 s and the system says 12 s: 2 / 10 = 20 % is too much to
  // correct by rate, so the system time itself is returned.
  EXPECT_EQ(clockReading(&clock, 10000000, readFakeSystem), fakeSystemTime);
  EXPECT_EQ(clock.drift, 0.0);
  // A pending power event re-anchors at the next reading.
  clock.resyncPending = 1;
  fakeSystemTime = 7000000000ull;
  // This is 1 microsecond after the last anchor, far below the check interval, so it is the
  // pending flag alone that forces the system time to be read.
  EXPECT_EQ(clockReading(&clock, 10000001, readFakeSystem), 7000000000ull);
  EXPECT_EQ(clock.resyncPending, 0);
}

// Repeats an error too small to re-anchor, so that the corrections add up: about 0.09, then 0.18,
// after which the next step would pass the limit and is held there.
TEST(NtClock, DriftStaysWithinAQuarter) {
  ClockState clock = {};
  clockResync(&clock, 0, 0);
  uint64_t pc = 0;
  for (int i = 0; i < 20; i++) {
    // The estimate is taken one microsecond before the check is due, so it is the clock's own
    // figure and does not consult the system time. The reading at pc then performs the check
    // against the value derived from it.
    pc += clockCheckMicroseconds;
    // Always 9 % behind the system: the correction accumulates until the limit.
    uint64_t estimate = clockReading(&clock, pc - 1, readFakeSystem);
    fakeSystemTime = estimate + (uint64_t)(0.09 * clockCheckMicroseconds);
    clockReading(&clock, pc, readFakeSystem);
    EXPECT_LE(clock.drift, clockDriftLimit);
    EXPECT_GE(clock.drift, -clockDriftLimit);
  }
  // Without the limit, twenty rounds of about 0.09 would add up to about 1.8.
  EXPECT_DOUBLE_EQ(clock.drift, clockDriftLimit);
}

// ---- The delay timer and the idle wait.

TEST(NtTimer, SignalAtArmsUpToTheLimitAndRefusesBeyond) {
  // A deadline equal to now has already expired, and one exactly at the limit is still armed. The
  // latest permitted time is reported for tooFar alone, which is why it must still be 0 after the
  // first three calls.
  const uint64_t now = 1000000000ull;
  uint64_t latest = 0;
  EXPECT_EQ(signalAtDecision(now, now, &latest), SignalAt::expired);
  EXPECT_EQ(signalAtDecision(now - 1, now, &latest), SignalAt::expired);
  EXPECT_EQ(signalAtDecision(now + maxDelayAheadMicroseconds, now, &latest), SignalAt::arm);
  EXPECT_EQ(latest, 0u);
  EXPECT_EQ(signalAtDecision(now + maxDelayAheadMicroseconds + 1, now, &latest), SignalAt::tooFar);
  EXPECT_EQ(latest, now + maxDelayAheadMicroseconds);
  // A caller that does not want the latest time may pass null, and the largest possible deadline
  // must not wrap round into the past.
  EXPECT_EQ(signalAtDecision(~0ull, now, nullptr), SignalAt::tooFar);
}

TEST(NtTimer, WaitTimes) {
  const uint64_t now = 5000000;
  // The delay thread waits at least a millisecond, and every millisecond once due.
  EXPECT_EQ(delayThreadWaitMs(now - 5, now), 1u);
  EXPECT_EQ(delayThreadWaitMs(now + 999, now), 1u);
  // Part milliseconds are dropped: 2500 microseconds wait 2 ms. The 999 above would become 0 and
  // is raised to the minimum of 1.
  EXPECT_EQ(delayThreadWaitMs(now + 2500, now), 2u);
  EXPECT_EQ(delayThreadWaitMs(now + maxDelayAheadMicroseconds, now), waitForever - 1);
  // The idle wait: for ever without a deadline, not at all when one is due or
  // under a millisecond away, never the value that means for ever.
  EXPECT_EQ(idleWaitMs(false, now + 10, now), waitForever);
  EXPECT_EQ(idleWaitMs(true, now, now), 0u);
  EXPECT_EQ(idleWaitMs(true, now + 999, now), 0u);
  EXPECT_EQ(idleWaitMs(true, now + 7000, now), 7u);
  // This deadline is exactly waitForever milliseconds away, so without the cap the result would be
  // the value that means no timeout.
  EXPECT_EQ(idleWaitMs(true, now + 1000ull * waitForever, now), waitForever - 1);
}

TEST(NtTimer, CriticalSectionsPauseThePollThreadOnce) {
  CriticalNesting critical = {};
  EXPECT_TRUE(critical.end());  // unmatched: runs, depth stays 0
  EXPECT_EQ(critical.depth, 0);
  // True is returned for the outermost begin and for the end that matches it, so nested sections
  // pause and resume the poll thread once.
  EXPECT_TRUE(critical.begin());
  EXPECT_FALSE(critical.begin());
  EXPECT_FALSE(critical.end());
  EXPECT_TRUE(critical.end());
  EXPECT_EQ(critical.depth, 0);
}

// ---- Memory and the image file.

TEST(NtMemory, ReservationShrinksByQuartersDownTo8MB) {
  // Whole megabytes plus one.
  EXPECT_EQ(firstReservationBytes(1), 2u << 20);
  EXPECT_EQ(firstReservationBytes(1u << 20), 2u << 20);
  // The request is rounded up to whole megabytes before one more is added: 5 MB and a byte become
  // 6, then 7.
  EXPECT_EQ(firstReservationBytes((5u << 20) + 1), 7u << 20);
  // Collects the sizes a caller would try in turn when the system refuses them, each derived from
  // the one before; 0 ends the sequence.
  std::vector<uint32_t> tries = {firstReservationBytes(64u << 20)};
  while (uint32_t next = nextReservationBytes(tries.back(), 4096)) tries.push_back(next);
  ASSERT_GE(tries.size(), 3u);
  EXPECT_EQ(tries[0], 65u << 20);
  // Worked out: (65 MB + 1) / 4 * 3 is 51118080, already a multiple of 4096, and one less gives
  // 51118079. Adding 1 before the division undoes the missing byte of an earlier try.
  EXPECT_EQ(tries[1], ((((65u << 20) + 1) / 4 * 3) & ~4095u) - 1);
  for (size_t i = 1; i < tries.size(); i++) {
    EXPECT_EQ((tries[i] + 1) % 4096, 0u);  // one byte short of whole pages
    EXPECT_GT(tries[i], smallestReservation);
    EXPECT_LT(tries[i], tries[i - 1]);
  }
  EXPECT_EQ(nextReservationBytes(tries.back(), 4096), 0u);
  // Shows that the sequence did not stop early: three quarters of the last size is no more than
  // the smallest reservation, allowing one page for the rounding.
  EXPECT_LE((uint64_t)(tries.back() + 1) / 4 * 3, (uint64_t)smallestReservation + 4096);
}

TEST(NtMemory, CommitsStayInsideTheReservation) {
  MemoryReservation r = {0x10000000, 0x10000000 + 0x100000, 0x10000000};
  // The 100 bytes are rounded up to a whole page, so the next commit starts 0x1000 further on. The
  // old nextCommit is returned as the address of the new memory.
  EXPECT_EQ(reservationTake(&r, 100, 4096), 0x10000000u);
  EXPECT_EQ(r.nextCommit, 0x10001000u);
  // After the first page 0xFF000 bytes remain, so 0x100000 is refused with 0 and nothing is taken.
  EXPECT_EQ(reservationTake(&r, 0x100000, 4096), 0u);  // does not fit: unchanged
  EXPECT_EQ(r.nextCommit, 0x10001000u);
  EXPECT_EQ(reservationTake(&r, 0xFF000, 4096), 0x10001000u);  // exactly the rest
  EXPECT_EQ(r.nextCommit, r.reservedTop);
  MemoryReservation none = {};
  // An all-zero reservation has no room, so even one byte is refused.
  EXPECT_EQ(reservationTake(&none, 1, 4096), 0u);
}

TEST(NtMemory, ProtectionsAndTheirExecuteForms) {
  // The array index is the flag value. Values 4 to 7 repeat the order of 0 to 3 with execute
  // permission added, so 1 is read-only and 5 is execute-read.
  const uint32_t expected[8] = {pageNoAccess, pageReadOnly, pageWriteCopy, pageReadWrite,
                                pageExecute, pageExecuteRead, pageExecuteWriteCopy, pageExecuteReadWrite};
  for (int flags = 0; flags < 8; flags++) EXPECT_EQ(pageProtectionFor(flags), expected[flags]) << flags;
  // Here 0 means that read-write pages have no execute form to change to, although flags 7 can ask
  // for execute-read-write directly.
  EXPECT_EQ(executeFormOf(pageReadWrite), 0u);
  EXPECT_EQ(executeFormOf(pageReadOnly), (uint32_t)pageExecuteRead);
  EXPECT_EQ(executeFormOf(pageWriteCopy), (uint32_t)pageExecuteWriteCopy);
  EXPECT_EQ(executeFormOf(pageNoAccess), (uint32_t)pageExecute);
  EXPECT_EQ(executeFormOf(pageExecuteRead), (uint32_t)pageExecuteRead);  // unexpected: unchanged
}

// A system that refuses transfers over `limit` bytes for lack of resources
// and, past `failAt`, fails for good.
struct FakeFile {
  // The position moves on successful transfers alone, so a refused request can be repeated in
  // smaller pieces from the same place.
  uint32_t limit, failAt = UINT32_MAX, position = 0;
  std::vector<uint32_t> calls;
};

// The size limit is checked before failAt, so an oversized request reports the shortage, which
// halving can cure, and a small one past failAt reports error 5, which it cannot. Requests are
// recorded before either check, refused ones included.
uint32_t fakeTransfer(void *context, uint8_t *buffer, uint32_t count, uint32_t *error) {
  FakeFile &f = *static_cast<FakeFile *>(context);
  f.calls.push_back(count);
  if (count > f.limit) {
    *error = errorNoSystemResources;
    return 0;
  }
  if (f.position + count > f.failAt) {
    *error = 5;
    return 0;
  }
  // Each byte is the low eight bits of its file position, so a piece put in the wrong place or
  // skipped shows up in the buffer.
  for (uint32_t i = 0; i < count; i++) buffer[i] = (uint8_t)(f.position + i);
  f.position += count;
  *error = 0;
  return count;
}

TEST(NtMemory, TransfersHalveOnResourceShortage) {
  std::vector<uint8_t> buffer(1000);
  FakeFile file{300, UINT32_MAX, 0, {}};
  // A value no call produces, so the 0 checked below must have been stored by the transfer,
  // despite the refusals on the way.
  uint32_t error = 99;
  EXPECT_EQ(transferHalving(fakeTransfer, &file, buffer.data(), 1000, &error), 1000u);
  EXPECT_EQ(error, 0u);
  for (uint32_t i = 0; i < 1000; i++) ASSERT_EQ(buffer[i], (uint8_t)i) << i;  // in order, nothing skipped
  EXPECT_EQ(file.calls[0], 1000u);
  EXPECT_EQ(file.calls[1], 500u);
  EXPECT_EQ(file.calls[2], 250u);

  // Even one byte is refused here. A count of 1 cannot be halved, so the transfer must give up
  // with the shortage error instead of retrying for ever.
  FakeFile never{0, UINT32_MAX, 0, {}};
  EXPECT_EQ(transferHalving(fakeTransfer, &never, buffer.data(), 1, &error), 0u);
  EXPECT_EQ(error, errorNoSystemResources);

  // A half that comes up short ends the transfer with what was done.
  FakeFile shortFile{300, 400, 0, {}};
  // 1000 and 500 are refused for size, the first 250 succeed, and the next 250 would end at 500,
  // past failAt 400. The result is the 250 bytes done, together with error 5.
  EXPECT_EQ(transferHalving(fakeTransfer, &shortFile, buffer.data(), 1000, &error), 250u);
  EXPECT_EQ(error, 5u);
}

TEST(NtMemory, ReportPathLimit) {
  char buffer[reportPathSize];
  EXPECT_STREQ(reportFilePath(nullptr, "stack.txt", buffer), "stack.txt");
  EXPECT_STREQ(reportFilePath("C:\\logs", "stack.txt", buffer), "C:\\logs\\stack.txt");
  std::string name = "stack.txt";
  std::string ok(reportPathSize - 3 - name.size(), 'd');  // lengths + 2 = 259
  EXPECT_NE(reportFilePath(ok.c_str(), name.c_str(), buffer), nullptr);
  // With a 260-byte buffer, 248 directory characters, a backslash and the 9 of the name make 258,
  // followed by the terminator.
  EXPECT_EQ(strlen(buffer), (size_t)reportPathSize - 2);
  std::string tooLong = ok + "d";  // 260
  EXPECT_EQ(reportFilePath(tooLong.c_str(), name.c_str(), buffer), nullptr);
}

// ---- The OS error table.

TEST(NtErrorTable, SortedAndEveryRowFound) {
  // Strictly ascending order also rules out duplicate codes; with two equal codes the address
  // comparison below would fail for one of the rows.
  for (int i = 1; i < osErrorTableSize; i++) ASSERT_LT(osErrorTable[i - 1].code, osErrorTable[i].code) << i;
  EXPECT_EQ(osErrorTable[0].code, -99);
  EXPECT_EQ(osErrorTable[osErrorTableSize - 1].code, 11004);
  for (const OSErrorRow &row : osErrorTable) ASSERT_EQ(findOSErrorRow(row.code), &row) << row.symbolicName;
}

TEST(NtErrorTable, Lookups) {
  const struct {
    int32_t code;
    const char *className, *symbolicName;
  } cases[] = {
      {10035, "EWOULDBLOCK", "WSAEWOULDBLOCK"}, {1, "EINVAL", "ERROR_INVALID_FUNCTION"},
      {-2, "allocfail", "ALLOCFAIL_ERROR"},     {0, "Zero", "NO_ERROR"},
      {2, "ENOENT", "ERROR_FILE_NOT_FOUND"},    {183, "EINVAL", "ERROR_ALREADY_EXISTS"},
      {1450, "EINVAL", "ERROR_NO_SYSTEM_RESOURCES"}, {10022, "EINVAL", "WSAEINVAL"},
      {112, "EDQUOT", "ERROR_DISK_FULL"},       {11004, "EWSOCK", "WSANO_DATA"},
  };
  for (const auto &c : cases) {
    const OSErrorRow *row = findOSErrorRow(c.code);
    ASSERT_NE(row, nullptr) << c.code;
    EXPECT_STREQ(row->className, c.className) << c.code;
    EXPECT_STREQ(row->symbolicName, c.symbolicName) << c.code;
  }
  // Covers gaps inside the table, the codes just beyond both ends, and the extremes of int32_t,
  // where comparing codes by subtraction would overflow.
  for (int32_t missing : {19, -100, -7, 35, 11005, 0x7FFFFFFF, (int32_t)0x80000000}) EXPECT_EQ(findOSErrorRow(missing), nullptr) << missing;
}

// ---- The option table.

// Every global the Windows options write, put back when the test ends.
struct WindowsOptionGlobals {
  const char *image = imageFilename, *policy = desiredLoadPolicyName;
  uint64_t options = qvtOptions;
  uint32_t eden = mOptionEdenSpaceSize;
  int herald = showHerald, versionOnly = reportVersionOnly, dump = dumpStackOnExit, ieee = IEEEInfNaN;
  // Copied as text, because these two are character arrays that the options overwrite in place;
  // saving a pointer would keep nothing.
  std::string bitmap = heraldBitmapPath, sound = heraldSoundPath;
  void (*console)(void) = openDebugConsoleHook;
  ~WindowsOptionGlobals() {
    imageFilename = image;
    desiredLoadPolicyName = policy;
    qvtOptions = options;
    mOptionEdenSpaceSize = eden;
    showHerald = herald;
    reportVersionOnly = versionOnly;
    dumpStackOnExit = dump;
    IEEEInfNaN = ieee;
    snprintf(heraldBitmapPath, sizeof heraldBitmapPath, "%s", bitmap.c_str());
    snprintf(heraldSoundPath, sizeof heraldSoundPath, "%s", sound.c_str());
    openDebugConsoleHook = console;
    heraldBitmapOption = bitmapOption;
    heraldSoundOption = soundOption;
  }
  // Initialised during construction like the members above, although it stands below the
  // destructor that uses it.
  const char *bitmapOption = heraldBitmapOption, *soundOption = heraldSoundOption;
};

int consoleOpened;
void countConsole() { consoleOpened++; }

TEST(NtOption, TheWindowsTable) {
  WindowsOptionGlobals restore;
  // Must be cleared first, because the "=" option at the end of this test refuses a second image
  // name and ends the process.
  imageFilename = nullptr;
  openDebugConsoleHook = countConsole;
  consoleOpened = 0;
  // The result is the number of following arguments the option used: 0 here, so "x" is left for
  // the caller, and 1 where the next string is the option's value.
  EXPECT_EQ(setOptionWindows("CONSOLE", "x"), 0);
  EXPECT_EQ(consoleOpened, 1);
  EXPECT_EQ(setOptionWindows("IEEEFP", nullptr), 0);
  EXPECT_EQ(IEEEInfNaN, 1);
  const char splash[] = "splash.bmp", sound[] = "x.wav";
  EXPECT_EQ(setOptionWindows("Logo", splash), 1);
  EXPECT_STREQ(heraldBitmapPath, "splash.bmp");
  EXPECT_EQ(heraldBitmapOption, splash);  // the value itself: start-up finds its wide text by it
  EXPECT_EQ(setOptionWindows("lpromote", "x"), 0);  // any other tail of l is the policy
  EXPECT_STREQ(desiredLoadPolicyName, "promote");
  EXPECT_EQ(setOptionWindows("L", "demote"), 1);
  EXPECT_STREQ(desiredLoadPolicyName, "demote");
  // The k suffix multiplies by 1024: 64 * 1024 = 65536.
  EXPECT_EQ(setOptionWindows("M1", "64k"), 1);
  EXPECT_EQ(mOptionEdenSpaceSize, 65536u);
  EXPECT_EQ(setOptionWindows("sound", "y.wav"), 1);
  // Both the path and the remembered option value are cleared, so no trace of "y.wav" is left for
  // start-up to find.
  EXPECT_EQ(setOptionWindows("nosound", nullptr), 0);
  EXPECT_STREQ(heraldSoundPath, "");
  EXPECT_EQ(heraldSoundOption, nullptr);
  EXPECT_EQ(setOptionWindows("sound", sound), 1);  // -nosound then -sound: x plays
  EXPECT_STREQ(heraldSoundPath, "x.wav");
  EXPECT_EQ(heraldSoundOption, sound);
  showHerald = 1;
  EXPECT_EQ(setOptionWindows("NOHERALD", nullptr), 0);
  EXPECT_EQ(showHerald, 0);
  EXPECT_EQ(setOptionWindows("walltime", "x"), 0);
  EXPECT_EQ(setOptionWindows("Vanything", nullptr), 0);
  EXPECT_EQ(reportVersionOnly, 1);
  EXPECT_EQ(setOptionWindows("Xq", nullptr), 0);
  EXPECT_EQ(dumpStackOnExit, 1);
  qvtOptions = 0;
  EXPECT_EQ(setOptionWindows("o", "0x10"), 1);
  EXPECT_EQ(qvtOptions, 0x10u);
  EXPECT_EQ(setOptionWindows("=", "a.im"), 1);
  EXPECT_STREQ(imageFilename, "a.im");
}

// Exit tests match their pattern against standard error, so standard output is joined to it. This
// is called inside the tested statement and therefore changes the child process alone.
void toStderr() { dup2(2, 1); }

// Upper-case "Sound" and "WALLTIME" are refused although their lower-case forms are accepted. The
// message gives the first letter, not the whole word.
TEST(NtOptionDeath, RefusedOptionsEndWithStatus7) {
  const struct {
    const char *option, *next, *message;
  } cases[] = {
      {"Sound", "x.wav", "No such option 'S'"},
      {"WALLTIME", nullptr, "No such option 'W'"},
      {"sounds", "x", "No such option 's'"},
      {"className", "x", "No such option 'c'"},
      {"gui", nullptr, "No such option 'g'"},
      {"logo", nullptr, "Missing argument to -logo"},
      {"sound", nullptr, "Missing argument to -sound"},
      {"m8", "1", "No such option 'm'"},
  };
  for (const auto &c : cases)
    EXPECT_EXIT((toStderr(), setOptionWindows(c.option, c.next)), testing::ExitedWithCode(7), c.message) << c.option;
  // A value of windowsPathUnits characters is refused with a message, not silently shortened.
  std::string longPath(windowsPathUnits, 'p');
  EXPECT_EXIT((toStderr(), setOptionWindows("logo", longPath.c_str())), testing::ExitedWithCode(7),
              "badly formed option value");
  // The assignment runs in the child process, so imageFilename needs no restoring here.
  EXPECT_EXIT((toStderr(), imageFilename = "a.im", setOptionWindows("=", "b.im")), testing::ExitedWithCode(7),
              "Image filename already specified.");
}

TEST(NtOptionDeath, HelpListsTheWindowsOptionsAndExitsWith0) {
  // The (.|\n)* part lets the match run across the lines between the usage line and a later
  // option's description.
  EXPECT_EXIT((toStderr(), programName = "engine.exe", setOptionWindows("?", nullptr)), testing::ExitedWithCode(0),
              "usage: engine.exe -console -ieeefp .*-walltime -xq -\\? imagefile.im(.|\n)*-nosound\tsuppress playing");
}

const char *const *tableStrings;
// Plays the string table: identifiers start at 1, and stopping at the null entry means a number
// past the end gives null, which ends the table's options.
const char *fromTable(int id) {
  for (int i = 1; tableStrings[i - 1]; i++)
    if (i == id) return tableStrings[i - 1];
  return nullptr;
}

TEST(NtOption, SourcesStringTableThenArguments) {
  WindowsOptionGlobals restore;
  imageFilename = nullptr;
  reportVersionOnly = 0;
  showHerald = 1;
  const char *table[] = {"-m1", "64k", "-noherald", nullptr};
  tableStrings = table;
  char program[] = "C:\\Apps\\engine.exe", image[] = "-=my.im", later[] = "other.im";
  char *arguments[] = {program, image, later};
  // The table is applied as well as the command line, with an option and its value in separate
  // strings. On the command line the image name follows "-=" directly, and "other.im" after it is
  // left alone.
  parseOptionSources(3, arguments, 0, fromTable, "engine");
  EXPECT_EQ(mOptionEdenSpaceSize, 65536u);
  EXPECT_EQ(showHerald, 0);
  EXPECT_STREQ(imageFilename, "my.im");  // options end at the image name

  // No arguments, no string table: the application's name with ".IM".
  imageFilename = nullptr;
  parseOptionSources(1, arguments, 0, nullptr, "engine");
  EXPECT_STREQ(imageFilename, "engine.IM");

  // /v: a version report, no default image name.
  imageFilename = nullptr;
  char slashV[] = "/v";
  char *version[] = {program, slashV};
  parseOptionSources(2, version, 0, nullptr, "engine");
  EXPECT_EQ(reportVersionOnly, 1);
  EXPECT_EQ(imageFilename, nullptr);

  // An embedded image: the command line is not read at all (not even -v).
  imageFilename = nullptr;
  reportVersionOnly = 0;
  // The third argument, now 1, marks the embedded image. The same "/v" as above is passed again,
  // so the unchanged flag shows that it was skipped.
  parseOptionSources(2, version, 1, nullptr, "engine");
  EXPECT_EQ(reportVersionOnly, 0);
  EXPECT_STREQ(imageFilename, "engine.IM");
}

TEST(NtOption, HeraldDefaultsAndDesktopDirectory) {
  WindowsOptionGlobals restore;
  setHeraldDefaults("C:\\Apps\\engine.exe");
  EXPECT_STREQ(heraldBitmapPath, "C:\\Apps\\herald.bmp");
  EXPECT_STREQ(heraldSoundPath, "C:\\Apps\\herald.wav");
  setHeraldDefaults("engine.exe");
  EXPECT_STREQ(heraldBitmapPath, "engine.exe");

  // A directory is found for full drive and share paths alone. A drive's root keeps its backslash,
  // since "C:" by itself would mean the current directory on that drive; deeper directories lose
  // theirs.
  const struct {
    const char16_t *path, *directory;
  } cases[] = {
      {u"C:\\img.im", u"C:\\"},          {u"C:\\dir\\img.im", u"C:\\dir"}, {u"C:/dir/sub/img.im", u"C:/dir/sub"},
      {u"\\\\srv\\share\\img.im", u"\\\\srv\\share"}, {u"img.im", nullptr}, {u"C:img.im", nullptr},
      {u"\\img.im", nullptr},            {u"ab\\img.im", nullptr},
      {u"C:\\\u00e9t\u00e9\\img.im", u"C:\\\u00e9t\u00e9"},  // the wide path as it is
  };
  for (const auto &c : cases) {
    // Prefilled so that the refused cases can check that the output was not touched.
    char16_t directory[260] = u"unchanged";
    int found = imageDirectoryOfWide(reinterpret_cast<const uint16_t *>(c.path), reinterpret_cast<uint16_t *>(directory), 260);
    std::u16string path(c.path);
    if (c.directory) {
      EXPECT_EQ(found, 1) << path.size();
      EXPECT_TRUE(std::u16string(directory) == c.directory) << path.size();
    } else {
      EXPECT_EQ(found, 0) << path.size();
      EXPECT_TRUE(std::u16string(directory) == u"unchanged");
    }
  }
}

}  // namespace

// ---- Directory listing names.

#include "platpc/ntDescriptor.h"

namespace {

// The name is passed by length, without relying on a terminator. A negative result becomes a text
// that equals none of the expected patterns, so an unexpected refusal fails the comparison.
std::u16string patternFor(const std::u16string &name, bool foundDirectory) {
  uint16_t out[300];
  int n = listingPattern(reinterpret_cast<const uint16_t *>(name.data()), (int)name.size(), foundDirectory, out, 300);
  return n < 0 ? u"<too long>" : std::u16string(reinterpret_cast<char16_t *>(out), (size_t)n);
}

bool needsLookup(const std::u16string &name) {
  return listingNeedsLookup(reinterpret_cast<const uint16_t *>(name.data()), (int)name.size());
}

TEST(NtListing, NamesBecomePatterns) {
  // A backslash is added before the star unless the name already ends in one. "C:" gets the star
  // alone, because "C:\*" would list the root instead of the drive's current directory.
  const struct {
    std::u16string name;
    bool lookup;
    bool directory;  // what the lookup found
    std::u16string pattern;
  } cases[] = {
      {u"C:", false, false, u"C:*"},                 // the drive's current directory
      {u".", false, false, u".\\*"},
      {u"C:\\", false, false, u"C:\\*"},
      {u"\\", false, false, u"\\*"},
      {u"\\\\srv\\share", false, false, u"\\\\srv\\share\\*"},
      {u"\\\\srv\\share\\", false, false, u"\\\\srv\\share\\*"},
      {u"C:\\dir", true, true, u"C:\\dir\\*"},
      {u"dir\\..", false, false, u"dir\\..\\*"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(needsLookup(c.name), c.lookup);
    EXPECT_TRUE(patternFor(c.name, c.directory) == c.pattern);
  }
  EXPECT_TRUE(needsLookup(u""));  // names nothing: the lookup refuses it
  uint16_t out[8];
  const std::u16string longName = u"abcdefg";
  // Seven characters plus a backslash and a star already need nine units, more than the eight
  // available.
  EXPECT_EQ(listingPattern(reinterpret_cast<const uint16_t *>(longName.data()), 7, true, out, 8), -1);
  const char16_t drive[] = u"d:x", none[] = u"1:";
  // The letter comes back in upper case; a first character that is not a letter gives 0 even when
  // a colon follows.
  EXPECT_EQ(listingDriveLetter(reinterpret_cast<const uint16_t *>(drive), 3), 'D');
  EXPECT_EQ(listingDriveLetter(reinterpret_cast<const uint16_t *>(none), 2), 0);
}

TEST(NtListing, VolumeRoots) {
  // Accepted roots end in a backslash and keep the letter case of the path. A share needs both a
  // server and a share name.
  const struct {
    std::u16string path, root;  // root empty: refused
  } cases[] = {
      {u"C:\\dir\\file.txt", u"C:\\"},
      {u"c:", u"c:\\"},
      {u"\\\\srv\\share\\dir\\f", u"\\\\srv\\share\\"},
      {u"\\\\srv\\share", u"\\\\srv\\share\\"},  // the share ends the path: a backslash is added
      {u"\\\\srv\\share\\", u"\\\\srv\\share\\"},
      {u"\\\\srv", u""},                        // no share
      {u"\\\\srv\\", u""},
      {u"\\\\\\share", u""},                  // no server
      {u"\\dir", u""},
      {u"relative", u""},
      {u"", u""},
  };
  for (const auto &c : cases) {
    uint16_t root[16];
    int n = volumeRootOf(reinterpret_cast<const uint16_t *>(c.path.data()), (int)c.path.size(), root, 16);
    if (c.root.empty()) {
      EXPECT_EQ(n, -1);
    } else {
      // Stops on a wrong length, so the comparison and root[n] below do not read with a bad n.
      ASSERT_EQ(n, (int)c.root.size());
      EXPECT_TRUE(std::u16string(reinterpret_cast<char16_t *>(root), (size_t)n) == c.root);
      // The terminator is written but not counted in the returned length.
      EXPECT_EQ(root[n], 0);
    }
  }
  uint16_t small[4];
  // The root would be "\\s\sh\", seven units and a terminator, which does not fit in four.
  const std::u16string unc = u"\\\\s\\sh";
  EXPECT_EQ(volumeRootOf(reinterpret_cast<const uint16_t *>(unc.data()), (int)unc.size(), small, 4), -1);
}

}  // namespace

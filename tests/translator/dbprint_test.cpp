// The debugging printers on real frames of translated methods (caught from
// inside a primitive while the methods run), on garbage (corrupted frame
// chains, words that are no objects), the send log, the method-name and
// n-method printers, the listing and the translator's fault report.
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <regex>
#include <string>

#include "mman/mmDebugPrims.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRegistry.h"
#include "stack/dbPrint.h"
#include "stack/lookup.h"
#include "stack/lookupPrint.h"
#include "stack/send.h"
#include "stack/stackFrame.h"
#include "ext/exError.h"
#include "tran/nmPrint.h"
#include "tran/nmZone.h"
#include "tran/primTable.h"
#include "tran/translator.h"
#include "plat/platform.h"
#include "tranFixture.h"

namespace trantest {
namespace {

// Runs the debugging printers and compares their text with exact strings or regular expressions.
// To get real frames, a test installs a closure in probe and runs a method of T that ends in
// primitive 9200; the primitive calls the closure while the callers' frames are still on the
// stack. Inside it, captured points debugLog at a memory stream and returns what was written.
// Other tests hand the printers bad words, or change engine globals and restore them afterwards.
// The two fatal reports run in child processes, because they end the process.
constexpr uint32_t probePrimitive = 9200;
// The primitive is a bare function without room for a closure's state, so the test's action
// reaches it through this variable. When empty, the primitive does nothing but answer its
// receiver.
std::function<void()> probe;

Oop primProbe(Oop receiver) {
  if (probe) probe();
  return receiver;
}

// Everything the printers write to debugLog while fn runs.
std::string captured(const std::function<void()> &fn) {
  // open_memstream allocates this buffer and fills in text and size; both are sure to be current
  // after fclose, and the caller must free the buffer.
  char *text = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&text, &size);
  debugLog = f;
  fn();
  fclose(f);
  // The log goes back to null rather than to its previous value, so calls of captured must not be
  // nested.
  debugLog = nullptr;
  std::string out(text, size);
  free(text);
  return out;
}

// Output of a printer that takes a stream.
std::string toStream(const std::function<void(FILE *)> &fn) {
  // debugLog is the memory stream at this moment, so passing it as the argument collects both what
  // goes to the given stream and what goes to the log.
  return captured([&] { fn(debugLog); });
}

// Longer than the 256 bytes at which className cuts, so that the cut can be seen.
const std::string longName(300, 'L');

// Loads the classes and methods the printers are to name, and binds the probe primitive. A test
// that needs live frames goes through whileRunning; the others call the printers with no method of
// T running.
class Printers : public TranslatorTest {
 protected:
  void SetUp() override {
    TranslatorTest::SetUp();
    addCPrimitive(probePrimitive, (void *)primProbe, 0);
    // outer sends inner: 3, which sends probe, giving two frames with a known argument. viaBlock
    // puts a block frame on top, inherited is defined in T and looked at through U, and a:b:c:d:
    // has enough arguments to need an extended n-method header.
    load("Object subclass: #T instanceVariableNames: 'a' classVariableNames: '' package: 'T'!\n"
         "T subclass: #U instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
         "Object subclass: #" + longName + " instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
         "!T methodsFor: 'x'!\n"
         "probe\n\t<primitive: 9200>\n\t^nil\n!\n"
         "inner: x\n\t^self probe\n!\n"
         "outer\n\t^self inner: 3\n!\n"
         "viaBlock\n\t^[self probe] value\n!\n"
         "inherited\n\t^1\n!\n"
         "a: p b: q c: r d: s\n\t^p\n! !\n");
    initDebugPrims();
  }
  void TearDown() override {
    probe = nullptr;
    TranslatorTest::TearDown();
  }
  // Runs T>>selector with the probe doing fn inside the innermost method.
  void whileRunning(const char *selector, const std::function<void()> &fn) {
    // Without this flag a probe that was never reached would skip the expectations in fn and the
    // test would still pass.
    bool ran = false;
    // The closure refers to locals of this call, so probe is emptied before they go out of scope.
    probe = [&] {
      ran = true;
      fn();
    };
    run("T", selector, instance("T"));
    EXPECT_TRUE(ran);
    probe = nullptr;
  }
};

TEST_F(Printers, FramesOfRunningMethodsBriefAndFull) {
  // A page keeps words from its last use; an odd one where the root's
  // n-method word is read must not show through on a newly allocated page.
  stackDeAlloc(currentStack);
  for (StackPage *free = freeStacks; free; free = free->next) stackWord(pageAddress(free) + bottomNMethodCopyOffset) = 1;
  stackAtHead(stackAlloc(0));
  whileRunning("outer", [&] {
    StackPage *page = currentStack;
    // The word at a frame pointer is the caller's frame pointer, so newest is the frame of inner:
    // and caller that of outer.
    uint32_t newest = page->savedFp, caller = stackWord(newest);
    EXPECT_TRUE(isFP(newest));
    EXPECT_TRUE(isFP(rootMarkerOf(page)));
    // A word-aligned address inside a frame is not enough to count as a frame pointer.
    EXPECT_FALSE(isFP(newest + 4));
    EXPECT_TRUE(isStack(page) && isAllocatedStack(page));
    // frameAbove goes the other way, from a caller to the frame it called, and answers 0 when
    // there is none.
    EXPECT_EQ(frameAbove(caller), newest);
    EXPECT_EQ(frameAbove(newest), 0u);
    uint32_t fp = 0;
    Oop context = 0;
    // The answer 2 goes with a sender that is a frame, returned in fp.
    EXPECT_EQ(checkGetSender(newest, 0, &fp, &context), 2);
    EXPECT_EQ(fp, caller);

    std::string brief = captured([] { printAllFramesAndContexts(1); });
    EXPECT_TRUE(std::regex_search(brief, std::regex("^Stack at 0x[0-9a-f]+:\n ->fp       0x[0-9a-f]+\t ->sp ")));
    // The newest frame is listed first, after a rule of 58 dashes: inner: and then outer.
    EXPECT_TRUE(std::regex_search(brief, std::regex("\n-{58}\n\nframe 0x[0-9a-f]{8} a\\(n\\) T inner:\n"
                                                    "frame 0x[0-9a-f]{8} a\\(n\\) T outer\n")))
        << brief;

    std::string full = captured([] { printAllFramesAndContexts(0); });
    EXPECT_NE(full.find("\n NumArgs 1  NumTemps 0\tinner:\n"), std::string::npos) << full;
    char argument[32];
    // The argument is shown as its tagged word, so the expected text is built from
    // smallIntegerOop(3) and not from the digit 3.
    snprintf(argument, sizeof argument, " a0 0x%lx\t \n", (unsigned long)smallIntegerOop(3));
    EXPECT_NE(full.find(argument), std::string::npos) << full;
    EXPECT_NE(full.find("\n NumArgs 0  NumTemps 0\touter\n"), std::string::npos);
    EXPECT_NE(full.find("is NonRoot and Volatile"), std::string::npos);
    EXPECT_NE(full.find(" Receiver 0x"), std::string::npos);
    // The newest frame's words, from the page's sp: the return address into it.
    EXPECT_TRUE(std::regex_search(full, std::regex("\n 0x[0-9a-f]{8}:  0x[0-9a-f]{8} <nm@[0-9a-f]{3}>"))) << full;

    // The root frame belongs to no method: it has a receiver line but no NumArgs line.
    std::string root = captured([&] { printFrame(rootMarkerOf(page), rootMarkerOf(page) + 8); });
    EXPECT_TRUE(std::regex_search(root, std::regex(">Frame at 0x[0-9a-f]+ is Root and Volatile\n Receiver 0x"))) << root;
    EXPECT_EQ(root.find("NumArgs"), std::string::npos);

    std::string chain = captured([] { printChain(); });
    // One page is in use and at least one is free. The free chain may be broken over several
    // lines, hence the two alternatives after each address.
    EXPECT_TRUE(std::regex_search(chain, std::regex("^Current stack at 0x[0-9a-f]+\nFree chain: (0x[0-9a-f]+ (-->|\\.\\.\\.\n\t->) )+ \\(null\\)  \\d+ total\n"
                                                    "Allocated chain: 0x[0-9a-f]+ -->  \\(null\\)  1 total\n$")))
        << chain;
    std::string current = captured([] { printCurrent(); });
    EXPECT_TRUE(std::regex_search(current, std::regex("^currentStack at 0x[0-9a-f]+\t\tNewest 0x[0-9a-f]+\tOldest 0x[0-9a-f]+\nStack at ")));
    EXPECT_NE(current.find("\n NumArgs 0  NumTemps 0\touter\n"), std::string::npos);

    // The raw form prints the words by role, with the return address ahead of the saved frame
    // pointer.
    std::string raw = captured([&] { rawPrintThisFrame(newest); });
    EXPECT_TRUE(std::regex_search(raw, std::regex("^retpc:          0x[0-9a-f]{8}\t\t@0x[0-9a-f]+\n"
                                                  "saved fp:       0x[0-9a-f]{8}\t\t@0x")))
        << raw;
    EXPECT_NE(raw.find("\nsp->            0x"), std::string::npos);
  });
}

// The innermost method frame is here that of the block, which has no selector of its own.
TEST_F(Printers, ABlockFrameIsNamedByItsHomeMethod) {
  whileRunning("viaBlock", [&] {
    std::string brief = captured([] { printAllFramesAndContexts(1); });
    EXPECT_NE(brief.find(" [] in T>>viaBlock\n"), std::string::npos) << brief;
  });
}

// Overwrites the link from inner: to outer and checks that the printers report the frame instead
// of walking on through it.
TEST_F(Printers, ACorruptedFrameChainIsReportedAndNotFollowed) {
  whileRunning("outer", [&] {
    uint32_t newest = currentStack->savedFp;
    uint32_t saved = stackWord(newest);
    // The three links are bad in different ways: one points below the frame itself, where no
    // caller can be, one is not word aligned, and one is an arbitrary word.
    for (uint32_t bad : {newest - 8, newest + 2, 0x12345678u}) {
      stackWord(newest) = bad;
      EXPECT_FALSE(isFP(newest));
      std::string out = captured([] { printAllFramesAndContexts(0); });
      char line[64];
      snprintf(line, sizeof line, "Arg 0x%lx isn't a frame pointer, but....\n", (unsigned long)newest);
      EXPECT_NE(out.find(line), std::string::npos) << out;
      EXPECT_EQ(out.find("outer"), std::string::npos) << "the walk stops at the broken link";
      char bogus[64];
      snprintf(bogus, sizeof bogus, "frame 0x%08lx is bogus\n", (unsigned long)newest);
      EXPECT_EQ(captured([&] { printThisFrame(newest); }), bogus);
      EXPECT_EQ(frameAbove(newest), 0u);
    }
    // The running code returns through this link, so it must be whole again before the probe ends.
    // The checks above are EXPECTs for that reason: an ASSERT would leave the closure early with
    // the link still broken.
    stackWord(newest) = saved;
  });
}

// Words near and inside every area the printers look at: the stack zone,
// eden, the object tables, the code zone, and anything at all.
TEST_F(Printers, RandomWordsNeverCrashThePrinters) {
  // One of each kind: an instance, a class, its metaclass, a method, a symbol and nil.
  std::vector<Oop> objects = {instance("T"), cls("T"), hdr(cls("T"))->classWord, method("T>>outer"),
                              symbol("outer"), nilOop()};
  whileRunning("outer", [&] {
    // The seed is fixed, so the sequence of random numbers is the same in each run.
    std::mt19937 random(12345);
    uint32_t newest = currentStack->savedFp;
    auto pick = [&]() -> uint32_t {
      uint32_t r = random();
      switch (r % 6) {
        case 0: return random();
        case 1: return stackZone + random() % (NumStacks * stackPageBytes);
        // Multiples of 4 from 128 bytes below the newest frame pointer to 124 above it, so many
        // hits are on or beside real frame words.
        case 2: return newest + 4 * (int32_t)(random() % 64) - 128;
        // Up to 16 bytes either side of an object, which covers its header and first slots as well
        // as the exact oop.
        case 3: return objects[random() % objects.size()] + 4 * (int32_t)(random() % 9) - 16;
        case 4: return nmZone.begin + random() % (nmZone.top - nmZone.begin);
        // Reaches up to 63 bytes past the used part of eden. The added 64 also keeps the divisor
        // from being zero when eden is empty.
        default: return eden.begin + random() % (eden.cur - eden.begin + 64);
      }
    };
    int framesSeen = 0;
    testing::internal::CaptureStdout();  // "... is not an nmethod" goes there
    for (int i = 0; i < 3000; i++) {
      // The second word serves as stack pointer, method or count, depending on the printer, and
      // bears no relation to the first.
      uint32_t a = pick(), b = pick();
      std::string out = captured([&] {
        printClassName(a);
        printSelector(debugLog, a);
        printNameOfClass(debugLog, a);
        className(a);
        selectorNameFor(a);
        printFrame(a, b);
        rawPrintFrame(a, b);
        briefPrintFrame(a);
        printThisFrame(a);
        printContext(a);
        // The low bit of i alternates between the full and the brief form.
        printAllFramesAndContextsFromContext(a, i & 1);
        printNFramesAndContextsFrom(a, b, 5, i & 1);
        printNFrames((StackPage *)(uintptr_t)a, 3, i & 1);
        printStackHeader((StackPage *)(uintptr_t)a);
        printMethodName(debugLog, a, b);
        printMethod(debugLog, a);
        printNMethod(a, debugLog);
        uint32_t fp;
        Oop context;
        // Asked once with the word as a frame and once with it as a context.
        checkGetSender(a, 0, &fp, &context);
        checkGetSender(0, a, &fp, &context);
        frameAbove(a);
      });
      EXPECT_FALSE(out.empty());
      // Counts the rounds in which a real frame was described. The limit below keeps the test from
      // passing on words that are all turned away at the first check.
      framesSeen += out.find("NonRoot") != std::string::npos;
    }
    testing::internal::GetCapturedStdout();
    EXPECT_GT(framesSeen, 100);
  });
}

TEST_F(Printers, WordsThatAreNoObjectsPrintTheirDiagnosticLine) {
  Oop t = cls("T");
  Oop object = instance("T");
  const char *selector = "inner:";
  struct Case {
    Oop word;
    std::string expected;
  };
  // The glue address is rounded to a word and still lies inside the glue: for a start that leaves
  // 1 when divided by 4, 1 + 7 rounds down to 8, seven bytes in. The other remainders land four to
  // six bytes in.
  const Case classNames[] = {
      {smallIntegerOop(-5), "SmallInteger [ -5 ]"},
      {characterOop('A'), "Character [ A ]"},
      {2, "<Bogus Immediate>"},
      {0x12345670, "<Bogus Object>"},
      {0, "<Bogus Object>"},
      {(minGluePC + 7) & ~3u, "<Glue PC>"},  // a word-aligned one: the glue need not start aligned
      {nmZone.begin + 20, "<NMethod PC>"},
      {nilOop(), "<nil>"},
      {trueOop(), "<true>"},
      {falseOop(), "<false>"},
      {object, "a(n) T"},
      {t, "a Class (T)"},
      {hdr(t)->classWord, "a Metaclass (T class)"},
  };
  for (const Case &c : classNames)
    EXPECT_EQ(captured([&] { printClassName(c.word); }), c.expected) << std::hex << c.word;

  // Zero has its own wording, apart from other words that are no objects.
  const Case selectors[] = {
      {symbol(selector), "inner:\n"},
      {0, "0x0 no selector\n"},
      {0x12345670, "0x12345670 invalid selector\n"},
      {smallIntegerOop(1), "Immediate selector 7\n"},
  };
  for (const Case &c : selectors)
    EXPECT_EQ(toStream([&](FILE *f) { printSelector(f, c.word); }), c.expected) << std::hex << c.word;

  EXPECT_EQ(toStream([&](FILE *f) { printNameOfClass(f, 0x12345670); }), "<Bogus Class>");
  EXPECT_EQ(toStream([&](FILE *f) { printNameOfClass(f, hdr(t)->classWord); }), "T class");
  // className returns its text instead of printing it, and uses the same words for a bad immediate
  // as for a bad address.
  EXPECT_STREQ(className(0x12345670), "<Bogus Oop>");
  EXPECT_STREQ(className(2), "<Bogus Oop>");
  EXPECT_STREQ(className(smallIntegerOop(1)), "SmallInteger");
  EXPECT_STREQ(className(object), "T");
  EXPECT_STREQ(selectorNameFor(0x12345670), "<no selector>");
  EXPECT_STREQ(selectorNameFor(symbol(selector)), "inner:");

  EXPECT_EQ(captured([] { printThisFrame(0x12345678); }), "frame 0x12345678 is bogus\n");
  EXPECT_EQ(captured([] { briefPrintFrame(0x10); }), "frame 0x00000010 (not in the stack zone)\n");
  EXPECT_EQ(captured([] { printFrame(0x10, 0x8); }), "Arg 0x10 isn't a frame pointer, but....\n");
  EXPECT_EQ(captured([] { printContext(0x12345670); }), "context 0x12345670 (not a well-formed context)\n");
  EXPECT_EQ(captured([] { printStackHeader((StackPage *)0x1000); }), "Arg 0x1000 isn't a stack.\n");
  EXPECT_EQ(captured([] { printAllFrames((StackPage *)0x1000); }), "Arg 0x1000 isn't a stack.\n");
  // The root marker is a valid frame pointer, so this call gets as far as the check of the stack
  // pointer, which is what fails.
  uint32_t root = rootMarkerOf(currentStack);
  EXPECT_EQ(captured([&] { rawPrintFrame(root, root + 4); }),
            "Abort because " + [&] {
              char b[16];
              snprintf(b, sizeof b, "%lx", (unsigned long)(root + 4));
              return std::string(b);
            }() + " isn't sp of fp.\n");
  EXPECT_EQ(toStream([](FILE *f) { printMethod(f, 0x12345670); }), "<Bogus Class>>>unboundMethod\n");
}

TEST_F(Printers, LongNamesAreCutTo256Bytes) {
  EXPECT_EQ(std::string(className(instance(longName))), longName.substr(0, 256));
  Oop c = cls(longName);
  // A class itself: its own name with the top bit of the first byte set.
  std::string meta = className(c);
  ASSERT_EQ(meta.size(), 256u);
  // The cast matters where char is signed: 'L' is 0x4c, so the byte is 0xcc or 204, but a signed
  // char would compare as -52.
  EXPECT_EQ((unsigned char)meta[0], 'L' | 0x80);
}

TEST_F(Printers, TheSendLogPrintsNewestFirstAndStopsAtTheEmptyEntry) {
  EXPECT_EQ(captured([] { printSendLog(); }), "Send log (most recent first):\n\n");
  Oop t = instance("T"), u = instance("U"), inner = symbol("inner:"), outer = symbol("outer");
  // Three kinds of receiver text follow from these: a class prints as "class T", an instance with
  // an article, and the article is "an" before the vowel of U.
  logSend(t, inner);
  logSend(u, outer);
  logSend(cls("T"), inner);
  char expected[512];
  snprintf(expected, sizeof expected,
           "Send log (most recent first):\n"
           "\treceiver 0x%lx (class T) selector 0x%lx (inner:)\n"
           "\treceiver 0x%lx (an U) selector 0x%lx (outer)\n"
           "\treceiver 0x%lx (a T) selector 0x%lx (inner:)\n\n",
           (unsigned long)cls("T"), (unsigned long)inner, (unsigned long)u, (unsigned long)outer, (unsigned long)t,
           (unsigned long)inner);
  EXPECT_EQ(captured([] { printSendLog(); }), expected);
  std::string two = captured([] { printSendLogFor(2); });
  // Each entry starts with one tab, so counting tabs counts entries.
  EXPECT_EQ(std::count(two.begin(), two.end(), '\t'), 2);
  // Around the ring: the newest entry is always followed by an empty one.
  for (int i = 0; i < 150; i++) logSend(t, smallIntegerOop(i));
  std::string all = captured([] { printSendLog(); });
  // 99 entries plus the heading and the closing blank line make 101 line ends. Of the 150 sends
  // the first 51, numbered 0 to 50, have been overwritten.
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 99 + 2);
  // The last send must have survived; its selector is an integer, which prints as no selector.
  EXPECT_NE(all.find("selector 0x" + [&] {
              char b[16];
              snprintf(b, sizeof b, "%lx", (unsigned long)smallIntegerOop(149));
              return std::string(b);
            }() + " (<no selector>)"),
            std::string::npos);
}

// With no current page, dumpAll goes from the scheduler to its active process and on to the
// suspended context. Each step is checked before the next is taken, and the first failing check is
// what gets printed.
TEST_F(Printers, DumpAllWithoutACurrentPageFollowsTheScheduler) {
  StackPage *savedPage = currentStack;
  Oop savedScheduler = sysOop(schedulerOopX);
  // A two-slot Array acts as the scheduler; slot 1 is where the active process is looked up.
  ObjectHeader *pair = allocInOldSpace(sysOop(arrayClassX), 2, 8, flagsPointers, nilOop(), 1);
  Oop scheduler = oopOf(pair);
  registerSysOop(scheduler, schedulerOopX);
  currentStack = nullptr;
  struct Case {
    Oop active;
    const char *expected;
  };
  ObjectHeader *bytes = allocInOldSpace(sysOop(byteArrayClassX), 0, 4, 0, 0, 1);
  ObjectHeader *empty = allocInOldSpace(sysOop(arrayClassX), 0, 0, flagsPointers, nilOop(), 1);
  ObjectHeader *process = allocInOldSpace(sysOop(arrayClassX), 4, 16, flagsPointers, nilOop(), 1);
  // Each row passes the checks of the rows before it: nil, then an object without pointers, then
  // one with pointers but no slots, then one that is large enough but whose context slot is nil.
  const Case cases[] = {
      {nilOop(), "!(process != sysOop(nilOopX))\n"},
      {oopOf(bytes), "!objHasPtrs(process)\n"},
      {oopOf(empty), "!(objOopDataSlots(process) >= suspendedCtxX)\n"},
      {oopOf(process), "!(ctxt != sysOop(nilOopX))\n"},
  };
  for (const Case &c : cases) {
    slotsOf(pair)[1] = c.active;
    EXPECT_EQ(captured([] { dumpAll(1); }), c.expected);
  }
  registerSysOop(0x12345670, schedulerOopX);
  EXPECT_EQ(captured([] { dumpAll(1); }), "!probablyObj(scheduler:0x12345670)\n");
  // The bad scheduler is still registered here, so this message also shows that a current page
  // that is set gets checked first.
  currentStack = (StackPage *)0x1000;
  EXPECT_EQ(captured([] { dumpAll(1); }), "currentStack 0x1000 isn't a stack.\n");
  // Both globals go back before the fixture is torn down.
  currentStack = savedPage;
  registerSysOop(savedScheduler, schedulerOopX);
}

TEST_F(Printers, MethodNames) {
  Oop inherited = method("T>>inherited");
  // The receiver's class comes first, and the class that defines the method follows in parentheses
  // when the two differ.
  EXPECT_EQ(toStream([&](FILE *f) { printMethodName(f, instance("U"), inherited); }), "U(T)>>inherited\n");
  EXPECT_EQ(toStream([&](FILE *f) { printMethodName(f, instance("T"), inherited); }), "T>>inherited\n");
  EXPECT_EQ(toStream([&](FILE *f) { printMethod(f, inherited); }), "T>>inherited\n");
  // A method that no dictionary of the receiver's chain holds: its owner's.
  EXPECT_EQ(toStream([&](FILE *f) { printMethodName(f, smallIntegerOop(1), inherited); }), "T>>inherited\n");
}

TEST_F(Printers, NMethodPrintersAndTheirTables) {
  uint32_t nm = nmethodFor(method("T>>inner:"), symbol("inner:"));
  std::string out = toStream([&](FILE *f) { printNMethod(nm, f); });
  EXPECT_TRUE(std::regex_match(out, std::regex("nMethod 0x[0-9a-f]+: in-use, (mark=\\d|unmarked) \\(entry: 0x[0-9a-f]+\\)\n"
                                               "  usedSize=0x[0-9a-f]+ link=0x[0-9a-f]+\n"
                                               "  numArgs=1 numTemps=0 frame=\\d+\n"
                                               "  vmethod=0x[0-9a-f]+ selector=0x[0-9a-f]+ \\(inner:\\)\n")))
      << out;
  // Four arguments bring the extended form of the header, which inner: with its single argument
  // does not have.
  uint32_t extended = nmethodFor(method("T>>a:b:c:d:"), symbol("a:b:c:d:"));
  std::string four = toStream([&](FILE *f) { printNMethod(extended, f); });
  EXPECT_NE(four.find("\n  (extended) usedSize=0x"), std::string::npos) << four;
  EXPECT_NE(four.find("\n  numArgs=4 numTemps=0 frame="), std::string::npos) << four;
  uint32_t primitive = nmethodFor(method("T>>probe"), symbol("probe"));
  EXPECT_TRUE(std::regex_search(toStream([&](FILE *f) { printNMethod(primitive, f); }),
                                std::regex("^nMethod 0x[0-9a-f]+: in-use, (mark=\\d|unmarked), has prim \\(entry")));
  EXPECT_EQ(nMethodIsInTables(nm), 1);
  // An address inside an n-method is not in the tables; just its start is. The failed lookup
  // leaves its reason in notInTableReason.
  EXPECT_EQ(nMethodIsInTables(nm + 2), 0);
  EXPECT_EQ(notInTableReason, 1);
  testing::internal::CaptureStdout();
  // A null stream sends the text to standard output.
  printNMethod(nm + 4, nullptr);
  printNMethodsForVMethod(method("T>>inner:"));
  printNMZone();
  std::string stdoutText = testing::internal::GetCapturedStdout();
  char line[64];
  // The first line comes from the refused address nm + 4, the second from the search by method,
  // which finds the single n-method at nm. Both must stand at the very start of the output.
  snprintf(line, sizeof line, "0x%lx is not an nmethod\n0x%x\n", (unsigned long)(nm + 4), (unsigned)nm);
  EXPECT_EQ(stdoutText.find(line), 0u) << stdoutText;
  EXPECT_NE(stdoutText.find("nMethodZone\n\tbottom="), std::string::npos);
  EXPECT_NE(stdoutText.find("\nnMethod list:\n"), std::string::npos);
}

TEST_F(Printers, ListingsWithAbsoluteAndRelativeLabels) {
  uint32_t nm = nmethodFor(method("T>>outer"), symbol("outer"));
  // With both flags off, labels are absolute addresses and registers have their machine names.
  std::string absolute = toStream([&](FILE *f) { printEntireNMethod(nm, nullptr, f, 0, 0); });
  EXPECT_NE(absolute.find("\nentry:\n_"), std::string::npos) << absolute;
  EXPECT_NE(absolute.find("\tpush %ebp\t! 55\n"), std::string::npos) << absolute;
  EXPECT_TRUE(std::regex_search(absolute, std::regex("\tcall _[0-9a-f]+\t! e8( [0-9a-f]{2}){4}\tmap: 0x[0-9a-f]+: "
                                                     "[a-z-]*send\\d?\\(\\d+\\) #inner:\n")))
      << absolute;
  EXPECT_NE(absolute.find("\nPC map:\n"), std::string::npos);
  std::string relative = toStream([&](FILE *f) { printEntireNMethod(nm, nullptr, f, 1, 1); });
  // With both flags on, the same instruction, byte 55, reads "push bFrame" instead of "push %ebp",
  // and its label is an offset from the start of the n-method.
  EXPECT_NE(relative.find("\nno-check entry:\nnm@032:\tpush bFrame\t! 55\n"), std::string::npos) << relative;
  // The flags are passed on through bits of tDebug, which must be clear again after the call or
  // later listings would change form.
  EXPECT_EQ(tDebug & (tDebugRoleNames | tDebugRelativeLabels), 0u) << "restored";
  testing::internal::CaptureStdout();
  printEntireNMethod(nm + 8, nullptr, nullptr, 0, 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find(" is not an nmethod\n"), std::string::npos);
}

TEST(PrinterDeath, PanicIsAFatalReportNamingTheSource) {
  initError();
  // EXPECT_EXIT runs the statement in a child process and matches its standard error alone, so
  // standard output is first redirected there. The exit code must be 9.
  EXPECT_EXIT((dup2(2, 1), _doPanic("src/stack/x", 12)), testing::ExitedWithCode(9),
              "Fatal error: in file src/stack/x, line 12\n");
}

TEST_F(Printers, TheTranslatorFaultReportEndsTheEngine) {
  // The report describes the method translated last, so inner: is translated first to give it a
  // known name and argument count.
  nmethodFor(method("T>>inner:"), symbol("inner:"));
  EXPECT_EXIT((dup2(2, 1), TAbortFunc("threshold_refs table too small", "src/tran/txmem", 914)),
              testing::ExitedWithCode(9),
              "\nTranslator problem src/tran/txmem 914: threshold_refs table too small\n\n"
              "------ Translating 0x[0-9a-f]+/0x[0-9a-f]+ \\(inner:\\) ------\n"
              "numArgs=1  numTemps=0  frameSize=[0-9]+  bytes=0x[0-9a-f]+  \n"
              "[0-9]+ literals:(\n  0x[0-9a-f]+)?.*\n[0-9]+ bytes:\n  0x[0-9a-f]{2}");
}

}  // namespace
}  // namespace trantest

// Debugging printers and dumps of the execution engine.
//
// Design: the printers run when something has already gone wrong (a fatal
// report, -xq at exit, a developer in a native debugger), so none of them
// trusts what it is given. Stack addresses are checked against the page
// lists (isFP walks the caller links up to the page's root marker), objects
// against the used parts of new space and the object tables (dbCheck.h),
// n-methods against the code zone's block area; a word that fails prints as
// a diagnostic line and is not followed. The dumps point debugLog at the
// report file while they write and set it back to null after.
//
// Frame words, from fp: [0] caller fp (the page's root marker, a word of 0,
// for the bottom frame), [1] return pc, [-1] context, [-2] n-method | 1 while
// hybrid, [-3] receiver, then arguments kept in the frame, temporaries and
// the operand stack.
#include "stack/dbPrint.h"

#include <cstring>
#include <ctime>
#include <initializer_list>

#include "ext/exError.h"
#include "mman/mmCompact.h"
#include "mman/mmDebugPrims.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmGlobalGC.h"
#include "mman/mmImage.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmProcess.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "mman/mmScan.h"
#include "mman/mmScavenge.h"
#include "plat/platform.h"
#include "stack/contexts.h"
#include "stack/dbCheck.h"
#include "stack/lookupPrint.h"
#include "stack/stackFrame.h"
#include "tran/nmZone.h"
#include "tran/pcMap.h"

#include "ext/exSendMsg.h"
#include "ext/exStart.h"

namespace {

// Every printer gets its output file here. When debugLog is null, as it is after closeReport, the
// next call opens a log through pdDebugLog(0), so printing goes on after a dump has closed its
// report file.
FILE *log() {
  if (!debugLog) debugLog = pdDebugLog(0);
  return debugLog;
}

// Results of className and selectorNameFor live in these two buffers and last until the next call
// of the same function. Each holds 256 bytes and a terminator; longer names are cut. With separate
// buffers, a class name and a selector name can be used in the same fprintf.
char classNameBuffer[257];
char selectorNameBuffer[257];

struct SendLogEntry {
  Oop receiver;
  Oop selector;
};
SendLogEntry sendLog[sendLogSize];
// The slot that the next logSend will fill, or -1 while nothing has been logged. Once logging has
// begun, the slot at this index is kept zeroed as the end mark, so at most sendLogSize - 1 sends
// can be read back.
int sendLogIndex = -1;

// Upper limit on the words between sp and fp. With a larger distance printFrame leaves out its raw
// words and rawPrintFrame gives up, so a wrong sp can't flood the log.
constexpr uint32_t maxRawFrameWords = 260;

// stackZone is tested first because the printers may run before the zone exists.
bool inZonePage(uint32_t a) { return stackZone && inStackZone(a); }
// A corrupted chain can point anywhere in the zone, at any alignment.
uint32_t word(uint32_t a) {
  uint32_t v;
  memcpy(&v, (const void *)(uintptr_t)a, sizeof v);
  return v;
}
// Both words of a range lie on one page of the zone.
bool samePageRange(uint32_t low, uint32_t high) {
  return low <= high && inZonePage(low) && inZonePage(high) && pageOf(low) == pageOf(high);
}

// The n-method of a real frame, or 0 when its word is not one.
uint32_t frameNM(uint32_t fp) {
  // Bit 0 of this word is the hybrid flag, not part of the address: a stored 0x1235 names the
  // n-method at 0x1234. Callers test for the root marker first, because its word is not looked up
  // as an n-method.
  uint32_t nm = word(fp + frameNMethodOffset) & ~1u;
  return dbPlausibleNMethod(nm) ? nm : 0;
}

bool frameIsHybrid(uint32_t fp) { return word(fp + frameNMethodOffset) & 1; }

// Unwind is tested first, so an n-method with both flags set shows only the unwind mark.
const char *markOf(const NMethod *nm) {
  if (nm->flags & nmfUnwind) return " marked for unwind";
  if (nm->flags & nmfHandler) return " marked for handle";
  return "";
}

// The address of argument i (0-based) of a frame whose method takes n.
uint32_t argumentAddress(uint32_t fp, uint32_t n, uint32_t i) {
  // With up to two arguments all are in the frame, at fp - 16 and fp - 20. With more, only the
  // last two are there; the earlier ones lie above the return pc, the first at the highest
  // address. For n = 4, arguments 0 to 3 are at fp + 12, fp + 8, fp - 16 and fp - 20.
  uint32_t k = i + 1;
  if (n <= 2) return fp - 16 - 4 * i;
  if (k <= n - 2) return fp + 4 * (n - k);
  return k == n - 1 ? fp - 16 : fp - 20;
}

// The newest frame of a page and the sp to print it with.
uint32_t newestFrame(StackPage *page) { return page->savedFp; }

void printContextLine(Oop context) {
  FILE *f = log();
  fprintf(f, "context 0x%08lx ", (unsigned long)context);
  if (dbPointersWithSlots(context, contextSlotCount))
    printMethodName(f, contextSlots(context)[ctxReceiver], contextSlots(context)[ctxMethod]);
  else
    fprintf(f, "(not a well-formed context)\n");
  fflush(f);
}

void printOneFrame(uint32_t fp, uint32_t sp, int brief) {
  if (brief) briefPrintFrame(fp);
  else printFrame(fp, sp);
}

// The walk of frames and heap contexts after a first item, count items at
// most (-1: all). The image can store any context as a sender, so the chain
// may loop: a mark is left at every power-of-two step, and meeting it again
// ends the walk (after at most twice the chain's length).
void walkSenders(uint32_t fp, Oop context, int count, int brief) {
  // Exactly one of fp and context is non-zero at each step: fp while the walk is on a stack page,
  // context while it is in the heap. Loop detection compares the pair.
  uint32_t markFp = fp;
  Oop markContext = context;
  uint32_t sinceMark = 0, markDistance = 1;
  // Counting starts at 1 because the caller has already printed the first item, so a count of 1
  // prints nothing more here.
  for (int printed = 1; count < 0 || printed < count; printed++) {
    uint32_t nextFp = 0;
    Oop nextContext = 0;
    int step = checkGetSender(fp, context, &nextFp, &nextContext);
    if (step == 3) return;
    if (step == 2) {
      printOneFrame(nextFp, nextFp + 8, brief);
      fp = nextFp;
      context = 0;
    } else {
      printContextLine(nextContext);
      fp = 0;
      context = nextContext;
    }
    // This comparison must come before the mark is moved, or a freshly set mark would match
    // itself. Marks are set after steps 1, 3, 7, 15 and so on. In a chain that is wholly a loop of
    // five, the mark of step 7 is met again at step 12.
    if (fp == markFp && context == markContext) {
      fprintf(log(), "(the sender chain loops back to 0x%08lx)\n", (unsigned long)(fp ? fp : context));
      fflush(log());
      return;
    }
    if (++sinceMark == markDistance) {
      markFp = fp;
      markContext = context;
      sinceMark = 0;
      markDistance *= 2;
    }
  }
}

// A frame-bound context; its body is checked before the frame test reads it.
bool liveHybrid(Oop o) { return dbPointersWithSlots(o, contextSlotCount) && shouldBeLiveHybrid(o); }

// Accepts frame-bound contexts by their two special class words and heap contexts by the
// registry's classes. The comparison is exact, so any other object with enough slots is refused.
bool isContextObject(Oop o) {
  if (!dbPointersWithSlots(o, contextSlotCount)) return false;
  Oop word = hdr(o)->classWord;
  return word == hybridMethodContextClassWord || word == hybridBlockContextClassWord ||
         word == sysOop(methodContextClassX) || word == sysOop(blockContextClassX);
}

// A class name: a String or Symbol of the registry's classes.
bool isNameString(Oop o) {
  const char *bytes;
  int length;
  if (!dbByteObject(o, &bytes, &length)) return false;
  Oop c = hdr(o)->classWord;
  return c == sysOop(byteSymbolClassX) || c == sysOop(byteStringClassX) || c == sysOop(twoByteSymbolClassX) ||
         c == sysOop(twoByteStringClassX);
}

// Looks only at the class word, which stays that of a frame-bound context whether or not its frame
// still exists. Callers ask after liveHybrid has failed, and only then does a true answer mean a
// dead one.
bool wasHybrid(Oop context) {
  return dbProbablyObj(context) && isHybridClassWord(hdr(context)->classWord);
}

// Stops at a null link, at the end page, at a link that is not a page, or when the count has
// passed NumStacks. The last test ends the walk if damaged links form a ring. Each link is checked
// before it is read.
void printChainFrom(const char *title, StackPage *first, StackPage *end) {
  FILE *f = log();
  fputs(title, f);
  int total = 0;
  for (StackPage *p = first; p && p != end && isStack(p) && total <= (int)NumStacks; p = p->next) {
    total++;
    fprintf(f, total % 5 == 0 ? "0x%0lx ...\n\t-> " : "0x%0lx --> ", (unsigned long)pageAddress(p));
  }
  fprintf(f, " (null)  %d total\n", total);
}

int classNameStartsWithVowel(const char *name) {
  // className sets the top bit of the first byte to mark a class, so it is masked off here. The
  // test for zero is needed because strchr also finds the terminator, which would make an empty
  // name count as a vowel.
  unsigned char c = (unsigned char)name[0] & 0x7f;
  return c && strchr("aeiouyAEIOUY", c) != nullptr;
}

// Opens the report file for appending and points debugLog at it.
FILE *openReport(const char *name) {
  // debugLog changes only if the file opens, so after a failure the callers can return 0 with the
  // old log still in place.
  FILE *f = fopen(adjustOEReportFileName(name), "a");
  if (f) debugLog = f;
  return f;
}

void closeReport(FILE *f) {
  fflush(f);
  fclose(f);
  // Without this, log() would go on handing out a closed FILE.
  debugLog = nullptr;
}

void writeChars(const void *text) { fputs((const char *)text, log()); }

// A heading writer for dumpAllToFileCalling, whose argument is an untyped pointer; here it carries
// an object word. The text is printed by its length and needs no terminator. A word that is no
// plausible byte object prints nothing.
void writeString(const void *string) {
  Oop s = (Oop)(uintptr_t)string;
  const char *bytes;
  int length;
  if (s && dbByteObject(s, &bytes, &length)) fprintf(log(), "%.*s\n\n", length, bytes);
}

// Space summaries: the segments of old, fixed and large space, the
// remembered tables and the collectors.
void printSpaceSummaries(FILE *f) {
  fputs("\nOldSpace:\n", f);
  printOldSpaceSegmentsTo(f);
  fputs("\nFixedSpace:\n", f);
  printFixedSpaceSegmentsTo(f);
  fputs("\nLargeSpace:\n", f);
  printLargeSpaceSegmentsTo(f);
  fputs("\nRemember table:\n", f);
  printRtUsageTo(f);
  fputs("\nOld remember table:\n", f);
  printOldRtUsageTo(f);
  fputs("\nMemory manager:\n", f);
  printGCUsageTo(f);
  printScavengerUsageTo(f);
  fputs("\n\n", f);
}

// Answers the slot's word as it stands, or 0 if the scheduler itself is implausible. The word may
// be nil or damaged, so callers must check it before reading through it.
Oop schedulerActiveProcess() {
  Oop scheduler = sysOop(schedulerOopX);
  if (!dbPointersWithSlots(scheduler, schedActiveProcessSlot + 1)) return 0;
  return slotsOf(hdr(scheduler))[schedActiveProcessSlot];
}

// The first process waiting on one of the engine's semaphores.
Oop processWaitingOnEngineSemaphore() {
  for (int slot : {scavengeSemaphoreX, timerSemaphoreX, inputSemaphoreX, callbackSemaphoreX}) {
    // Indexes that are not positive are skipped, so sysOop is not asked for them.
    if (slot <= 0) continue;
    Oop s = sysOop(slot);
    if (!dbPointersWithSlots(s, listFirstLinkSlot + 1)) continue;
    // A list with nobody waiting has nil here, and the search moves to the next semaphore. Only
    // the shape of the first link is checked, not its class.
    Oop first = slotsOf(hdr(s))[listFirstLinkSlot];
    if (first != nilOop() && dbPointersWithSlots(first, 1)) return first;
  }
  return 0;
}

// Result of the findProcess scan. It must be cleared before a scan, since findProcess leaves a
// non-zero value alone and so keeps the first match.
Oop firstFound;
int findProcess(Oop, ObjectHeader *h) {
  if (!firstFound && dbObjClassNameIs("Process", oopOf(h))) firstFound = oopOf(h);
  return 0;
}

// The scan callback receives only the object, so dumpAllProcesses passes its settings through
// these three variables. They must be set before the scan that calls printIfProcess.
Oop processClass;
Oop printingActive;
int printingBrief;

void printProcess(Oop process) {
  FILE *f = log();
  bool active = process == printingActive;
  // A process with too few slots, or whose priority is not a SmallInteger, shows a priority of -1.
  Oop priority = dbPointersWithSlots(process, procPrioritySlot + 1) ? slotsOf(hdr(process))[procPrioritySlot] : 0;
  fprintf(f, "\nprocess 0x%lx%s priority: %ld\n", (unsigned long)process, active ? " (activeProcess)" : "",
          isSmallInteger(priority) ? (long)smallIntegerValue(priority) : -1L);
  if (!dbPointersWithSlots(process, suspendedCtxX + 1)) {
    fputs("!(objOopDataSlots(process) >= suspendedCtxX)\n", f);
    return;
  }
  Oop ctxt = slotsOf(hdr(process))[suspendedCtxX];
  if (ctxt == nilOop()) {
    // A nil context is expected only for the active process, whose frames are on currentStack and
    // not yet reachable from a heap context. For any other process it is reported and nothing is
    // walked.
    if (!active) {
      fputs("suspendedContext is nil\n", f);
      return;
    }
    if (!currentStack || !isStack(currentStack)) {
      fputs("activeProcess's currentStack is NULL\n", f);
      return;
    }
    printAllFramesAndContextsFrom(currentStack->savedFp, currentStack->savedSp, printingBrief);
    return;
  }
  // The order of these three tests matters: hasPointers reads the header, so the address must be
  // plausible first. Testing in stages also lets the report say which property failed, which the
  // last test alone could not.
  if (!dbProbablyObj(ctxt)) {
    fputs("!probablyObj(ctxt)\n", f);
    return;
  }
  if (!hasPointers(hdr(ctxt))) {
    fputs("!objHasPtrs(ctxt)\n", f);
    return;
  }
  if (!dbPointersWithSlots(ctxt, contextSlotCount)) {
    fputs("!(objOopDataSlots(ctxt) >= oopsizeof(context))\n", f);
    return;
  }
  printAllFramesAndContextsFromContext(ctxt, printingBrief);
}

int printIfProcess(Oop, ObjectHeader *h) {
  // Compares class words exactly, so instances of a subclass of the process class are not printed.
  if (h->classWord == processClass) printProcess(oopOf(h));
  return 0;
}

}  // namespace

extern "C" {

// ---- Predicates and walkers.

int isStack(StackPage *page) {
  // Works on the address alone and reads nothing from the page, so any pointer can be tested, null
  // included. The mask relies on stackPageBytes being a power of two.
  uint32_t a = pageAddress(page);
  return stackZone && inStackZone(a) && ((a - stackZone) & (stackPageBytes - 1)) == 0;
}

int isAllocatedStack(StackPage *page) {
  if (!isStack(page)) return 0;
  StackPage *p = allocatedStacks.next;
  // The list is a ring through the head allocatedStacks. Each link must pass isStack before its
  // next field is read, and the step limit ends the search if the ring is damaged and never
  // returns to the head.
  for (uint32_t steps = 0; p && p != &allocatedStacks && steps <= NumStacks; steps++, p = p->next) {
    if (!isStack(p)) return 0;
    if (p == page) return 1;
  }
  return 0;
}

// Rounds an address down to the start of its page and checks nothing: an address outside the zone
// gives a meaningless page. Callers test with inZonePage or isFP first.
StackPage *stackOfFrameFunc(uint32_t a) { return pageAt(stackZone + ((a - stackZone) & ~(stackPageBytes - 1))); }

int isFP(uint32_t a) {
  if ((a & 3) || !inZonePage(a)) return 0;
  StackPage *page = stackOfFrameFunc(a);
  if (!isAllocatedStack(page)) return 0;
  uint32_t root = rootMarkerOf(page);
  // Each caller link must be aligned, lie strictly higher than the frame it is in, and not pass
  // the root marker. Because addresses only rise, the walk must end. The root marker itself also
  // counts as a valid fp.
  for (uint32_t f = a; f != root;) {
    uint32_t next = word(f);
    if ((next & 3) || next <= f || next > root) return 0;
    f = next;
  }
  return 1;
}

// "Above" means newer, which is at a lower address. Answers 0 if fp is the page's newest frame or
// is not on the chain that starts at savedFp. The isFP test on savedFp checks every link in
// advance, so the loop below is sure to reach the root.
uint32_t frameAbove(uint32_t fp) {
  if (!isFP(fp)) return 0;
  StackPage *page = stackOfFrameFunc(fp);
  uint32_t f = page->savedFp;
  if (f == fp || !isFP(f) || stackOfFrameFunc(f) != page) return 0;
  for (uint32_t root = rootMarkerOf(page); f != root; f = word(f))
    if (word(f) == fp) return f;
  return 0;
}

// Finds the sender of a frame, or of a context when fp is 0. Answers 2 with a frame in *fpOut, 1
// with a heap context in *contextOut, or 3 when there is none or the chain is damaged. Only the
// output that belongs to the answer is written.
int checkGetSender(uint32_t fp, Oop context, uint32_t *fpOut, Oop *contextOut) {
  Oop sender;
  if (fp) {
    if (!isFP(fp)) return 3;
    uint32_t caller = word(fp);
    if (!isFP(caller)) return 3;
    // A caller link of 0 means the caller is the root marker and not a real frame. The sender then
    // has to come from the context word kept beside the marker.
    if (word(caller) != 0) {
      *fpOut = caller;
      return 2;
    }
    sender = word(caller - 12);  // the page's rootSenderSlot
    if (sender == nilOop()) return 3;
  } else {
    if (!dbPointersWithSlots(context, ctxSender + 1)) return 3;
    sender = contextSlots(context)[ctxSender];
    if (sender == nilOop()) return 3;
  }
  // A live frame-bound context keeps its frame's fp plus 1 in the sender slot, so 1 is taken off
  // to get the frame: 0x5001 stands for the frame at 0x5000. For other contexts the sender itself
  // is the answer.
  if (!liveHybrid(sender)) {
    *contextOut = sender;
    return 1;
  }
  *fpOut = contextSlots(sender)[ctxSender] - 1;
  return 2;
}

// ---- Names.

void printNameOfClass(FILE *f, Oop cls) {
  const char *bytes;
  int length;
  if (!dbObjMayBeClass(cls)) {
    fputs("<Bogus Class>", f);
    return;
  }
  // A metaclass has no name of its own here; it prints as the name of its instance followed by
  // "class". The slot count alone could match an ordinary class, so the instance must also name
  // cls as its class. The index tests skip this while the layout values are not set.
  if (metaclassInstSize > 0 && thisClassX >= 0 && slotCount(hdr(cls)) == (uint32_t)metaclassInstSize) {
    Oop instance = slotsOf(hdr(cls))[thisClassX];
    if (dbObjMayBeClass(instance) && hdr(instance)->classWord == cls && classNameX >= 0 &&
        slotCount(hdr(instance)) > (uint32_t)classNameX && dbByteObject(slotsOf(hdr(instance))[classNameX], &bytes, &length)) {
      fprintf(f, "%.*s class", length, bytes);
      return;
    }
  }
  if (classNameX >= 0 && slotCount(hdr(cls)) > (uint32_t)classNameX &&
      dbByteObject(slotsOf(hdr(cls))[classNameX], &bytes, &length))
    fprintf(f, "%.*s", length, bytes);
  else
    fputs("<Bogus Class>", f);
}

// Describes any word at all, so the tests run from those that need only the word itself to those
// that read memory. Immediates must be sorted out before the header is read, and the header before
// the class is followed. No newline is written.
void printClassName(Oop oop) {
  FILE *f = log();
  if (isSmallInteger(oop)) {
    fprintf(f, "SmallInteger [ %d ]", (int)smallIntegerValue(oop));
    return;
  }
  if (isCharacter(oop)) {
    fprintf(f, "Character [ %c ]", (int)(oop >> 2));
    return;
  }
  if (oop & 3) {
    fputs("<Bogus Immediate>", f);
    return;
  }
  if (!dbProbablyObj(oop)) {
    // Raw stack words are often return addresses, so a word that is no object is tried against the
    // two code ranges, each including its lower bound and excluding its upper one.
    if (oop >= minGluePC && oop < maxGluePC) fputs("<Glue PC>", f);
    else if (oop >= minNZonePC && oop < maxNZonePC) fputs("<NMethod PC>", f);
    else fputs("<Bogus Object>", f);
    return;
  }
  Oop word = hdr(oop)->classWord;
  // An odd class word is the mark of a frame-bound context and not an address, so it must be
  // caught before it is followed as a class.
  if (word & 1) {
    fprintf(f, "<Hybrid %s Context>", word == hybridMethodContextClassWord ? "Method" : "Block");
    return;
  }
  if (oop == nilOop() || oop == trueOop() || oop == falseOop()) {
    fputs(oop == nilOop() ? "<nil>" : oop == trueOop() ? "<true>" : "<false>", f);
    return;
  }
  if (!dbProbablyObj(word)) {
    fprintf(f, "<Bogus Class 0x%lx>", (unsigned long)word);
    return;
  }
  const char *bytes;
  int length;
  // Leaves the name in bytes and length, which hold something usable only if it answers true. That
  // is why it stands last in each condition below.
  auto nameOf = [&](Oop c) {
    return classNameX >= 0 && dbPointersWithSlots(c, (uint32_t)classNameX + 1) &&
           dbByteObject(slotsOf(hdr(c))[classNameX], &bytes, &length);
  };
  bool shaped = metaclassInstSize > 0 && thisClassX >= 0 && hasPointers(hdr(oop));
  // First case: the object is itself a metaclass, recognised by its size and by an instance that
  // points back to it as its class.
  if (shaped && slotCount(hdr(oop)) == (uint32_t)metaclassInstSize) {
    Oop instance = slotsOf(hdr(oop))[thisClassX];
    if (dbObjMayBeClass(instance) && hdr(instance)->classWord == oop && nameOf(instance)) {
      fprintf(f, "a Metaclass (%.*s class)", length, bytes);
      return;
    }
  }
  // Second case: the object is a class, because its class word leads to a metaclass whose instance
  // slot holds this very object. Anything that fails both cases prints as a plain instance.
  if (metaclassInstSize > 0 && thisClassX >= 0 && dbPointersWithSlots(word, (uint32_t)metaclassInstSize) &&
      slotCount(hdr(word)) == (uint32_t)metaclassInstSize && slotsOf(hdr(word))[thisClassX] == oop && nameOf(oop)) {
    fprintf(f, "a Class (%.*s)", length, bytes);
    return;
  }
  if (nameOf(word)) fprintf(f, "a(n) %.*s", length, bytes);
  else fprintf(f, "an instance of 0x%lx", (unsigned long)word);
}

// Ends its line on every path, so callers must not add a newline of their own.
void printSelector(FILE *f, Oop selector) {
  if (isImmediate(selector)) {
    fprintf(f, "Immediate selector %lx\n", (unsigned long)selector);
    return;
  }
  if (!selector || !dbProbablyObj(selector)) {
    fprintf(f, "0x%lx %s selector\n", (unsigned long)selector, selector ? "invalid" : "no");
    return;
  }
  const char *bytes;
  int length;
  if (!dbByteObject(selector, &bytes, &length)) {
    fprintf(f, "0x%x has invalid dataPtr%c\n", (unsigned)selector, 7);
    return;
  }
  fprintf(f, "%.*s\n", length, bytes);
}

// Answers a literal or the shared classNameBuffer, so the text must be used or copied before the
// next call. The top bit of the first byte may be set to say that oop is itself a class; a caller
// that shows the name has to clear it.
const char *className(Oop oop) {
  if (!oop || (isImmediate(oop) && !isSmallInteger(oop) && !isCharacter(oop))) return "<Bogus Oop>";
  if (isSmallInteger(oop)) return "SmallInteger";
  if (isCharacter(oop)) return "Character";
  if (!dbProbablyObj(oop)) return "<Bogus Oop>";
  Oop cls = hdr(oop)->classWord;
  if (cls & 2 || cls & 1) return "HybridContext";
  if (!dbPointersWithSlots(cls, classNameX >= 0 ? (uint32_t)classNameX + 1 : 1) || classNameX < 0) return "<Bogus Class>";
  Oop name = slotsOf(hdr(cls))[classNameX];
  if (!name) return "<Bogus Class>";
  bool metaclass = false;
  // For an ordinary instance the class's name slot holds a string. For a class, the class word
  // leads to a metaclass, where that slot holds something else, and the name is taken from the
  // object itself.
  if (!isNameString(name)) {
    // The name slot holds no name: the object is itself taken to be a class.
    if (dbPointersWithSlots(oop, (uint32_t)classNameX + 1)) {
      name = slotsOf(hdr(oop))[classNameX];
      metaclass = true;
    }
  }
  const char *bytes;
  int length;
  if (!dbByteObject(name, &bytes, &length)) return "<Bogus Class>";
  if (length > 256) length = 256;
  memcpy(classNameBuffer, bytes, (size_t)length);
  classNameBuffer[length] = 0;
  // For example, a name starting with 'O' (0x4F) gets 0xCF as its first byte. printSendLogFor
  // tests this bit to write "class" in place of an article.
  if (metaclass && length) classNameBuffer[0] = (char)(classNameBuffer[0] | 0x80);
  return classNameBuffer;
}

const char *selectorNameFor(Oop selector) {
  const char *bytes;
  int length;
  if (!selector || isImmediate(selector) || !dbByteObject(selector, &bytes, &length) || length == 0)
    return "<no selector>";
  if (length > 256) length = 256;
  memcpy(selectorNameBuffer, bytes, (size_t)length);
  selectorNameBuffer[length] = 0;
  return selectorNameBuffer;
}

// ---- Pages and frames.

void printStackHeader(StackPage *page) {
  FILE *f = log();
  if (!isStack(page)) {
    fprintf(f, "Arg 0x%lx isn't a stack.\n", (unsigned long)pageAddress(page));
    return;
  }
  fprintf(f, "Stack at 0x%lx:\n", (unsigned long)pageAddress(page));
  fprintf(f, " ->fp       0x%lx\t", (unsigned long)page->savedFp);
  fprintf(f, " ->sp       0x%lx\n", (unsigned long)page->savedSp);
  fprintf(f, " ->realLim  0x%lx\n", (unsigned long)page->limit);
  fprintf(f, " ->numArgs  0x%lx\t\t", (unsigned long)page->numArgs);
  fprintf(f, " ->receiver 0x%lx\n", (unsigned long)page->receiver);
  fprintf(f, " ->arg[0]   0x%lx\t", (unsigned long)page->savedEsi);
  fprintf(f, " ->arg[1]   0x%lx\n", (unsigned long)page->savedEdi);
  fprintf(f, " ->failAddr 0x%lx\t", (unsigned long)page->failAddr);
  fprintf(f, " ->primErr  0x%lx\n", (unsigned long)page->primErr);
  fprintf(f, " ->next     0x%lx\t", (unsigned long)(uintptr_t)page->next);
  fprintf(f, " ->previous 0x%lx\n", (unsigned long)(uintptr_t)page->prev);
  fputs("----------------------------------------------------------\n", f);
}

void printFrame(uint32_t fp, uint32_t sp) {
  FILE *f = log();
  // Only a warning: a damaged frame is still worth showing, so printing goes on as long as the
  // fixed words lie in the zone.
  if (!isFP(fp)) fprintf(f, "Arg 0x%lx isn't a frame pointer, but....\n", (unsigned long)fp);
  // Nothing outside the stack zone is read, whatever fp says.
  if ((fp & 3) || !inZonePage(fp) || !inZonePage(fp - 12)) {
    fflush(f);
    return;
  }
  bool root = word(fp) == 0;
  uint32_t nm = root ? 0 : frameNM(fp);
  // The raw words run from sp up to fp - 16, just below the receiver. Callers that walk senders
  // pass fp + 8 as sp; that lies above the range's end, so the test fails and this part is left
  // out.
  if (samePageRange(sp, fp - 16) && (fp - sp) / 4 <= maxRawFrameWords) {
    int column = 0;
    for (uint32_t a = sp; a <= fp - 16; a += 4, column++) {
      if (column % 2 == 0) fprintf(f, "\n 0x%08lx: ", (unsigned long)a);
      uint32_t w = word(a);
      // The word at sp may be a return pc into this frame's own n-method, which is more useful as
      // an offset: an address 0x2c past the start prints as <nm@02c>.
      if (a == sp && nm && w >= nm + 20 && w <= lastValidNPCOf(nm)) {
        fprintf(f, " 0x%08lx <nm@%03lx>", (unsigned long)w, (unsigned long)(w - nm));
        continue;
      }
      fprintf(f, " 0x%08lx ", (unsigned long)w);
      printClassName(w);
    }
  }
  fputc('\n', f);
  fprintf(f, ">Frame at 0x%lx is %s and %s", (unsigned long)fp, root ? "Root" : "NonRoot",
          frameIsHybrid(fp) ? "Hybrid" : "Volatile");
  if (root) {
    fputc('\n', f);
  } else {
    // The address is kept even when frameNM refused it, so that the report can show the bad value.
    uint32_t nmWord = word(fp + frameNMethodOffset) & ~1u;
    if (!nm) {
      fprintf(f, "\nNumArgs ? NumTemps ?\tSelector ? (nMethod 0x%lx bogus)\n", (unsigned long)nmWord);
    } else {
      const NMethod *m = nmAt(nm);
      fprintf(f, "%s\n NumArgs %d  NumTemps %d\t", markOf(m), (int)nmNumArgs(m), (int)nmNumTemps(m));
      printSelector(f, m->selector);
      fprintf(f, " VMethod 0x%lx\n", (unsigned long)m->method);
    }
    fprintf(f, " Caller 0x%lx\t", (unsigned long)word(fp));
    fprintf(f, "nMethod 0x%lx\t", (unsigned long)nmWord);
    fprintf(f, " PC 0x%lx\n", (unsigned long)word(fp + frameReturnOffset));
    if (frameIsHybrid(fp)) fprintf(f, "Context 0x%lx\n", (unsigned long)word(fp + frameContextOffset));
    if (nm) {
      uint32_t n = nmNumArgs(nmAt(nm));
      for (uint32_t i = 0; i < n; i++) {
        uint32_t a = argumentAddress(fp, n, i);
        // An address outside the zone is not read, and its argument prints as 0.
        fprintf(f, " a%d 0x%lx\t ", (int)i, inZonePage(a) ? (unsigned long)word(a) : 0ul);
        if ((i + 1) % 4 == 0 || i + 1 == n) fputc('\n', f);
      }
    }
  }
  // For the root marker this is the slot from which checkGetSender takes the page's sender, so the
  // value shown there is a context or nil.
  fprintf(f, " Receiver 0x%lx\"", (unsigned long)word(fp + frameReceiverOffset));
  printClassName(word(fp + frameReceiverOffset));
  fputs("\"\n", f);
  fflush(f);
}

// Prints one frame word by word from high addresses to low: what the caller pushed, the five fixed
// words, temporaries, then the operand stack down to sp. Unlike printFrame it gives up unless sp
// lies below fp on the same page.
void rawPrintFrame(uint32_t fp, uint32_t sp) {
  FILE *f = log();
  if (!isFP(fp)) fprintf(f, "Arg 0x%lx isn't a frame pointer, but....\n", (unsigned long)fp);
  if (sp >= fp || (fp - sp) / 4 > maxRawFrameWords || !samePageRange(sp, fp + 4) || !inZonePage(fp - 12)) {
    fprintf(f, "Abort because %lx isn't sp of fp.\n", (unsigned long)sp);
    return;
  }
  uint32_t nm = word(fp) ? frameNM(fp) : 0;
  uint32_t n = nm ? nmNumArgs(nmAt(nm)) : 0;
  // From three arguments on, the receiver and all but the last two arguments were pushed above the
  // return pc. With n = 3 the receiver is at fp + 12 and the single pushed argument at fp + 8.
  // Checking the highest address covers the lower ones.
  if (nm && n >= 3 && inZonePage(fp + 4 * n)) {
    fprintf(f, "pushed receiver:0x%08lx\t\t@0x%lx\n", (unsigned long)word(fp + 4 * n), (unsigned long)(fp + 4 * n));
    for (uint32_t k = 1; k <= n - 2; k++)
      fprintf(f, "pushed arg:     0x%08lx\t\t@0x%lx\n", (unsigned long)word(fp + 4 * (n - k)),
              (unsigned long)(fp + 4 * (n - k)));
  }
  const char *const labels[] = {"retpc:          ", "saved fp:       ", "thisContext:    ", "nMethod:        ",
                                "receiver:       "};
  const int32_t offsets[] = {4, 0, -4, -8, -12};
  for (int i = 0; i < 5; i++)
    fprintf(f, "%s0x%08lx\t\t@0x%lx\n", labels[i], (unsigned long)word(fp + offsets[i]),
            (unsigned long)(fp + offsets[i]));
  uint32_t a = fp - 16;
  if (nm) {
    uint32_t inFrame = n > 2 ? 2 : n;
    // Temporaries start below the arguments kept in the frame, of which there are at most two.
    // With three arguments the first temporary is at fp - 24.
    a -= 4 * inFrame;
    for (uint32_t i = 0; i < nmNumTemps(nmAt(nm)) && a > sp; i++, a -= 4)
      fprintf(f, "temp:           0x%08lx\t\t@0x%lx\n", (unsigned long)word(a), (unsigned long)a);
  }
  for (; a > sp; a -= 4) fprintf(f, "                0x%08lx\t\t@0x%lx\n", (unsigned long)word(a), (unsigned long)a);
  fprintf(f, "sp->            0x%08lx\t\t@0x%lx\n", (unsigned long)word(sp), (unsigned long)sp);
  fflush(f);
}

void briefPrintFrame(uint32_t fp) {
  FILE *f = log();
  fprintf(f, "frame 0x%08lx ", (unsigned long)fp);
  if ((fp & 3) || !inZonePage(fp) || !inZonePage(fp - 12)) {
    fputs("(not in the stack zone)\n", f);
    return;
  }
  // The fixed words were checked above, so the receiver can be read even if the n-method turns out
  // to be bogus.
  printClassName(word(fp + frameReceiverOffset));
  if (word(fp) == 0) {
    fputc('\n', f);
    fflush(f);
    return;
  }
  uint32_t nm = frameNM(fp);
  if (!nm) {
    fprintf(f, " (nMethod 0x%lx bogus)\n", (unsigned long)(word(fp + frameNMethodOffset) & ~1u));
    fflush(f);
    return;
  }
  fputc(' ', f);
  const NMethod *m = nmAt(nm);
  // Blocks, and methods translated without their selector, by their method.
  if ((m->flags & nmfBlock) || !m->selector) printMethodName(f, word(fp + frameReceiverOffset), m->method);
  else printSelector(f, m->selector);
  fflush(f);
}

void printAllFrames(StackPage *page) { printNFrames(page, -1, 0); }

// Prints at most count frames of one page, newest first, or all if count is negative. The root
// marker is printed too, as the last item. It never leaves the page; for senders beyond it use
// printNFramesAndContexts.
void printNFrames(StackPage *page, int count, int brief) {
  FILE *f = log();
  if (!isStack(page)) {
    fprintf(f, "Arg 0x%lx isn't a stack.\n", (unsigned long)pageAddress(page));
    return;
  }
  fputc('\n', f);
  uint32_t root = rootMarkerOf(page);
  uint32_t fp = newestFrame(page), sp = page->savedSp;
  for (int printed = 0; (count < 0 || printed < count) && isFP(fp) && stackOfFrameFunc(fp) == page; printed++) {
    printOneFrame(fp, sp, brief);
    if (fp == root) break;
    // The caller's operand stack begins above the saved fp and return pc of the frame just
    // printed, hence 8 bytes.
    sp = fp + 8;
    fp = word(fp);
  }
}

void printTopFrame(StackPage *page) {
  printStackHeader(page);
  // printStackHeader has already reported a bad page, so the second test only avoids a repeated
  // message.
  if (isStack(page)) printNFrames(page, 1, 0);
}

void printStack(StackPage *page) {
  printStackHeader(page);
  if (isStack(page)) printAllFrames(page);
}

void printCurrent(void) {
  FILE *f = log();
  fprintf(f, "currentStack at 0x%lx\t", (unsigned long)(uintptr_t)currentStack);
  fprintf(f, "\tNewest 0x%lx\tOldest 0x%lx\n", (unsigned long)(uintptr_t)allocatedStacks.next,
          (unsigned long)(uintptr_t)allocatedStacks.prev);
  printStack(currentStack);
}

// The sp of a frame: the page's for the newest, else the newer frame's fp + 4.
static uint32_t spOfFrame(uint32_t fp) {
  StackPage *page = stackOfFrameFunc(fp);
  if (page->savedFp == fp) return page->savedSp;
  // The newer frame's fp + 4 holds its return pc, so the raw words of this frame start with the
  // address at which it will resume. A result of 0 tells the callers that fp is not on the page's
  // saved chain.
  uint32_t above = frameAbove(fp);
  return above ? above + 4 : 0;
}

void printThisFrame(uint32_t fp) {
  uint32_t sp = isFP(fp) ? spOfFrame(fp) : 0;
  if (!sp) {
    fprintf(log(), "frame 0x%08lx is bogus\n", (unsigned long)fp);
    return;
  }
  printFrame(fp, sp);
}

void rawPrintThisFrame(uint32_t fp) {
  uint32_t sp = isFP(fp) ? spOfFrame(fp) : 0;
  if (!sp) {
    fprintf(log(), "frame 0x%08lx is bogus\n", (unsigned long)fp);
    return;
  }
  rawPrintFrame(fp, sp);
}

void briefPrintFrames(StackPage *page) {
  // Says nothing for a bad or empty page, unlike printNFrames, which reports an argument that is
  // no page.
  if (!isStack(page) || !pageHasFrames(page)) return;
  fputs("\n\n", log());
  printNFrames(page, -1, 1);
}

void briefPrintAllFrames(StackPage *page) { briefPrintFrames(page); }

void printChain(void) {
  FILE *f = log();
  fprintf(f, "Current stack at 0x%lx\n", (unsigned long)(uintptr_t)currentStack);
  // The free list ends with null, while the allocated list is a ring and ends on coming back to
  // its head.
  printChainFrom("Free chain: ", freeStacks, nullptr);
  printChainFrom("Allocated chain: ", allocatedStacks.next, &allocatedStacks);
}

// ---- Frames and contexts together.

void printNFramesAndContextsFrom(uint32_t fp, uint32_t sp, int count, int brief) {
  fputc('\n', log());
  if (count == 0) return;
  printOneFrame(fp, sp, brief);
  // The first item is printed even if fp is bad, but senders are followed only from a real frame.
  if (!isFP(fp)) return;
  walkSenders(fp, 0, count, brief);
}

void printAllFramesAndContextsFrom(uint32_t fp, uint32_t sp, int brief) {
  printNFramesAndContextsFrom(fp, sp, -1, brief);
}

void printNFramesAndContexts(StackPage *page, int count, int brief) {
  if (!isStack(page)) {
    fprintf(log(), "Arg 0x%lx isn't a stack.\n", (unsigned long)pageAddress(page));
    return;
  }
  printNFramesAndContextsFrom(page->savedFp, page->savedSp, count, brief);
}

void dPrintNFramesAndContextsFrom(uint32_t fp, uint32_t sp, int count, int brief) {
  printNFramesAndContextsFrom(fp, sp, count, brief);
}

void dPrintAllFramesAndContextsFrom(uint32_t fp, uint32_t sp, int brief) {
  printAllFramesAndContextsFrom(fp, sp, brief);
}

void printContext(Oop context) {
  // A live frame-bound context has its state in the frame, so the frame is printed in its place.
  if (liveHybrid(context)) {
    uint32_t fp = contextSlots(context)[ctxSender] - 1;
    printOneFrame(fp, fp + 8, 0);
    return;
  }
  printContextLine(context);
  if (wasHybrid(context)) fprintf(log(), "(context 0x%08lx is a dead hybrid)\n", (unsigned long)context);
}

void printAllFramesAndContextsFromContext(Oop context, int brief) {
  FILE *f = log();
  fputc('\n', f);
  if (liveHybrid(context)) {
    uint32_t fp = contextSlots(context)[ctxSender] - 1;
    printOneFrame(fp, fp + 8, brief);
    walkSenders(fp, 0, -1, brief);
    return;
  }
  printContextLine(context);
  // The sender slot of a dead one refers to a frame that no longer exists, so the walk stops here.
  if (wasHybrid(context)) {
    fprintf(f, "(context 0x%08lx is a dead hybrid)\n", (unsigned long)context);
    return;
  }
  // checkGetSender tests only the number of slots, so any large enough pointer object would be
  // followed as if it had a sender. Only true contexts get that far.
  if (!isContextObject(context)) return;
  walkSenders(0, context, -1, brief);
}

void printAllFramesAndContexts(int brief) {
  if (!isStack(currentStack)) {
    fprintf(log(), "currentStack 0x%lx isn't a stack.\n", (unsigned long)(uintptr_t)currentStack);
    return;
  }
  printStackHeader(currentStack);
  printAllFramesAndContextsFrom(currentStack->savedFp, currentStack->savedSp, brief);
}

// ---- The send log.

void logSend(Oop receiver, Oop selector) {
  // The log is cleared at the first send and not before, so a run that logs nothing never touches
  // it.
  if (sendLogIndex < 0) {
    memset(sendLog, 0, sizeof sendLog);
    sendLogIndex = 0;
  }
  sendLog[sendLogIndex] = {receiver, selector};
  sendLogIndex = (sendLogIndex + 1) % sendLogSize;
  // Clearing the next slot moves the end mark ahead of the newest entry. Once the ring is full
  // this also drops the oldest send.
  sendLog[sendLogIndex] = {0, 0};
}

void printSendLogFor(int count) {
  FILE *f = log();
  fputs("Send log (most recent first):\n", f);
  if (sendLogIndex >= 0) {
    int i = sendLogIndex;
    for (int printed = 0; printed < count && printed < sendLogSize; printed++) {
      // Goes backwards from the end mark, wrapping from slot 0 to the last one, so the newest send
      // comes first.
      i = i == 0 ? sendLogSize - 1 : i - 1;
      const SendLogEntry &e = sendLog[i];
      // Either a slot never used or the end mark reached after a full round.
      if (!e.receiver && !e.selector) break;
      const char *name = className(e.receiver);
      const char *article = classNameStartsWithVowel(name) ? "an" : "a";
      char shown[258];
      snprintf(shown, sizeof shown, "%s", name);
      // The top bit says that the receiver is a class. It is cleared in the copy, so the shared
      // buffer stays as className left it.
      if ((unsigned char)shown[0] & 0x80) {
        shown[0] = (char)(shown[0] & 0x7f);
        article = "class";
      }
      fprintf(f, "\treceiver 0x%lx (%s %s) selector 0x%lx (%s)\n", (unsigned long)e.receiver, article, shown,
              (unsigned long)e.selector, selectorNameFor(e.selector));
    }
  }
  fputc('\n', f);
  fflush(f);
}

void printSendLog(void) { printSendLogFor(sendLogSize); }

// ---- Dumps.

void dumpVMID(void) {
  FILE *f = log();
  // vm_id3 holds two values: the high part plus 1 is the second release number and the low four
  // bits are the flags. A value of 0x23 prints as release minor 3 and flags 3.
  fprintf(f, "%s\nVM version: %d platform: %d release: %d.%d flags: %d\n",
          viHeraldString[0] ? viHeraldString : versionString, vm_id0, vm_id1, vm_id2, vm_id3 / 16 + 1, vm_id3 & 15);
  time_t now = time(nullptr);
  fprintf(f, "%s\n", ctime(&now));
}

// One link of the chain dumpAll follows (scheduler -> process -> context):
// the object in `slot` of a checked holder must be a pointer object of at
// least `minSlots` slots. Answers 0 after saying which check failed.
static Oop dumpSlotObject(FILE *f, Oop holder, uint32_t slot, const char *name, uint32_t minSlots,
                          const char *tooSmall) {
  // The caller must already have checked that holder has this slot, since it is read at once.
  Oop o = slotsOf(hdr(holder))[slot];
  if (o == nilOop()) {
    fprintf(f, "!(%s != sysOop(nilOopX))\n", name);
    return 0;
  }
  if (!dbProbablyObj(o)) {
    fprintf(f, "!probablyObj(%s:0x%lx)\n", name, (unsigned long)o);
    return 0;
  }
  if (!hasPointers(hdr(o))) {
    fprintf(f, "!objHasPtrs(%s)\n", name);
    return 0;
  }
  if (!dbPointersWithSlots(o, minSlots)) {
    fprintf(f, "%s\n", tooSmall);
    return 0;
  }
  return o;
}

void dumpAll(int brief) {
  FILE *f = log();
  // With a current page the dump starts from its frames; a bad page is reported and the scheduler
  // is not tried. Only when there is none is the active process's suspended context looked up
  // instead.
  if (currentStack) {
    if (isStack(currentStack)) printAllFramesAndContexts(brief);
    else fprintf(f, "currentStack 0x%lx isn't a stack.\n", (unsigned long)(uintptr_t)currentStack);
    return;
  }
  Oop scheduler = sysOop(schedulerOopX);
  if (!dbProbablyObj(scheduler)) {
    fprintf(f, "!probablyObj(scheduler:0x%lx)\n", (unsigned long)scheduler);
    return;
  }
  if (!dbPointersWithSlots(scheduler, schedActiveProcessSlot + 1)) {
    fputs("!objHasPtrs(scheduler)\n", f);
    return;
  }
  // Asking for suspendedCtxX + 1 slots is what allows the next call to read that slot.
  Oop process = dumpSlotObject(f, scheduler, schedActiveProcessSlot, "process", suspendedCtxX + 1,
                               "!(objOopDataSlots(process) >= suspendedCtxX)");
  if (!process) return;
  Oop ctxt = dumpSlotObject(f, process, suspendedCtxX, "ctxt", contextSlotCount,
                            "!(objOopDataSlots(ctxt) >= oopsizeof(context))");
  if (!ctxt) return;
  printAllFramesAndContextsFromContext(ctxt, brief);
}

// One process, whichever it is, is enough to learn the process class; a scan of object memory then
// prints each instance. The cheap sources are tried first: the scheduler, then the engine's
// semaphores, and at last a scan by class name.
void dumpAllProcesses(int brief) {
  Oop active = schedulerActiveProcess();
  Oop process = active && active != nilOop() && dbProbablyObj(active) ? active : 0;
  if (!process) process = processWaitingOnEngineSemaphore();
  if (!process) {
    firstFound = 0;
    scanObjectMemory(0, findProcess, nullptr, nullptr);
    process = firstFound;
  }
  if (!process) {
    fputs("Could not find any processes!\n", log());
    return;
  }
  processClass = hdr(process)->classWord;
  printingActive = active;
  printingBrief = brief;
  scanObjectMemory(0, printIfProcess, nullptr, nullptr);
  fflush(log());
}

// Appends to a fixed name in the current directory. Answers 0 without touching debugLog if the
// file can't be opened, else 1.
int dumpAllProcessesToFile(int brief) {
  FILE *f = fopen("processes.txt", "a");
  if (!f) return 0;
  debugLog = f;
  dumpAllProcesses(brief);
  closeReport(f);
  return 1;
}

// Once openReport has pointed debugLog at the file, everything that prints through log() ends up
// in the report, the heading included. The heading function gets argument unchanged and may be
// null. Answers 1 if the report was written and 0 if it could not be opened.
int dumpAllToFileCalling(int brief, int allProcesses, void (*heading)(const void *), const void *argument) {
  FILE *f = openReport("stack.txt");
  if (!f) return 0;
  dumpVMID();
  if (heading) heading(argument);
  // Before an image is loaded there are neither processes nor spaces.
  if (sysOopRegistry) {
    if (allProcesses) dumpAllProcesses(brief);
    else dumpAll(brief);
    printSpaceSummaries(f);
  }
  closeReport(f);
  return 1;
}

int dumpAllToFileWithChars(int brief, int allProcesses, const char *heading) {
  return dumpAllToFileCalling(brief, allProcesses, heading ? writeChars : nullptr, heading);
}

int dumpAllToFileWithString(int brief, int allProcesses, Oop heading) {
  return dumpAllToFileCalling(brief, allProcesses, heading ? writeString : nullptr, (const void *)(uintptr_t)heading);
}

int dumpAllToFile(int brief, int allProcesses) { return dumpAllToFileCalling(brief, allProcesses, nullptr, nullptr); }

void _doPanic(const char *sourcePath, int line) {
  reportFatalf(0x4400, sourcePath, line, "in file %s, line %d", sourcePath, line);
}

// The entries have lost their types, so a user must cast each back to its own signature before
// calling it. The array size is fixed by checkFunctionCount: an entry too many fails to compile,
// and one too few leaves a null at the end.
void *const _CheckFunctions[checkFunctionCount] = {
    (void *)isFP,
    (void *)isStack,
    (void *)printStackHeader,
    (void *)printNameOfClass,
    (void *)printClassName,
    (void *)rawPrintThisFrame,
    (void *)printThisFrame,
    (void *)printAllFrames,
    (void *)printNFrames,
    (void *)briefPrintFrames,
    (void *)briefPrintAllFrames,
    (void *)frameAbove,
    (void *)checkGetSender,
    (void *)printAllFramesAndContexts,
    (void *)printAllFramesAndContextsFrom,
    (void *)printAllFramesAndContextsFromContext,
    (void *)printNFramesAndContexts,
    (void *)printNFramesAndContextsFrom,
    (void *)dPrintNFramesAndContextsFrom,
    (void *)dPrintAllFramesAndContextsFrom,
    (void *)dumpAll,
    (void *)dumpAllToFile,
    (void *)printStack,
    (void *)printTopFrame,
    (void *)printCurrent,
    (void *)printChain,
    (void *)logSend,
    (void *)selectorNameFor,
    (void *)printSendLogFor,
    (void *)printSendLog,
};

}  // extern "C"

// Object-memory inspection printers.
//
// They are called on words of unknown worth, so every printer first decides
// what a word is (an immediate, a header in the used part of a new-space area
// or in an object table, or nothing) and reads memory only where that check
// found a header or a body. The field readers and dbSetObjDataField are the
// exception: they trust their argument, as a debugger user expects.
//
// Classes are recognised by shape: a class's class (its metaclass) has
// metaclassInstSize slots and refers back through slot thisClassX; the name
// lies in slot classNameX. initDebugPrims learns the three numbers from the
// Array class, so nothing here depends on the image's class layout.
#include "mman/mmDebugPrims.h"

#include <cstring>
#include <cwchar>
#include <initializer_list>

#include "mman/mmLargeSpace.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "plat/platform.h"

// Until initDebugPrims has run, the -1 here makes nameOf and metaclassShaped answer false, so no
// word is taken for a class and dbfObjClassName prints only its uninitialized line.
int classNameX = -1;
int thisClassX = -1;
int metaclassInstSize = 0;

// Weak until the glue, the code zone and the stack zone define them.
__attribute__((weak)) uint32_t minGluePC = 0;
__attribute__((weak)) uint32_t maxGluePC = 0;
__attribute__((weak)) uint32_t minNZonePC = 0;
__attribute__((weak)) uint32_t maxNZonePC = 0;
__attribute__((weak)) uint32_t startOfStackZone = 0;
__attribute__((weak)) uint32_t endOfStackZone = 0;

namespace {

// The debug stream is opened on first use and kept in debugLog. The functions that take a FILE
// argument ask pdDebugLog directly when handed null.
FILE *log() {
  if (!debugLog) debugLog = pdDebugLog(0);
  return debugLog;
}

// The range is half-open, so an area whose start equals its end contains nothing.
bool inArea(uint32_t a, uint32_t start, uint32_t end) { return a >= start && a < end; }
// The upper bounds are the allocation tops, not the area ends, so leftover words in the vacant
// part are not taken for headers.
bool inUsedNew(uint32_t a) {
  return inArea(a, eden.begin, eden.cur) || inArea(a, pastSpace.start, pastSpace.top) ||
         inArea(a, futureSpace.start, futureSpace.top);
}
// Headers are spaced from highestHeader downward, so alignment is measured from there: two
// headerBytes below it passes, while four bytes off a header is rejected even though it lies in
// the table.
bool inAnyTable(uint32_t a) {
  OldSegment *s = addressInAnyOt(a);
  return s && (s->highestHeader - a) % headerBytes == 0;
}
// A word that is the address of a header: aligned, and in the used part of a
// new-space area or in an object table.
bool validHeader(uint32_t a) { return a && (a & 3) == 0 && (inUsedNew(a) || inAnyTable(a)); }

// A filler has a zero class word and keeps its size in words in the flags field. The new-space
// test comes first, so an old address is never read here.
bool isFillerOop(Oop o) { return isNewAddress(o) && hdr(o)->classWord == 0; }

// The printers below read a header only where there is one: any other word
// that is no immediate gets this line (as the class-name printer says it).
bool saidBogus(Oop o, FILE *f) {
  // Answers true after printing, and the caller must then return without touching the header.
  // Immediates answer false, so callers deal with those beforehand.
  if (isImmediate(o) || validHeader(o)) return false;
  fprintf(f, "Bogus Oop 0x%lx\n", (unsigned long)o);
  return true;
}

// The bytes point into the name object itself and carry no terminator, so printing goes through
// the length, and the pointer holds only while that object stays where it is.
struct Name {
  int length;
  const char *bytes;
};

// The name of a class: a byte object in slot classNameX.
bool nameOf(Oop cls, Name *name) {
  // Each test makes the next read possible: first a header, then pointer slots, then enough of
  // them. With classNameX at 6, a class needs at least 7 slots.
  if (classNameX < 0 || !validHeader(cls) || !hasPointers(hdr(cls))) return false;
  if (slotCount(hdr(cls)) <= (uint32_t)classNameX) return false;
  Oop n = slotsOf(hdr(cls))[classNameX];
  // A name must be a byte object with a body. Answering false leaves the Name untouched, so
  // callers read it only after true.
  if (!validHeader(n) || hasPointers(hdr(n)) || !hdr(n)->dataPtr) return false;
  *name = {(int)byteSize(hdr(n)), (const char *)bytesOf(hdr(n))};
  return true;
}

bool metaclassShaped(Oop o) {
  // The slot count alone is a necessary sign, not proof, so callers go on to check the back
  // reference. Once this holds, slot thisClassX can be read, because initDebugPrims found that
  // index below metaclassInstSize.
  return metaclassInstSize > 0 && thisClassX >= 0 && validHeader(o) && hasPointers(hdr(o)) &&
         slotCount(hdr(o)) == (uint32_t)metaclassInstSize;
}
// A metaclass: its thisClassX slot holds an object whose class is it.
bool isMetaclass(Oop o, Oop *instanceClass) {
  // The argument is itself the metaclass here, whereas isClass starts one level lower and applies
  // the shape test to the argument's class. The output is written only when the answer is true.
  if (!metaclassShaped(o)) return false;
  Oop c = slotsOf(hdr(o))[thisClassX];
  if (!validHeader(c) || hdr(c)->classWord != o) return false;
  *instanceClass = c;
  return true;
}
// A class: its class is metaclass-shaped and refers back to it.
bool isClass(Oop o) {
  if (!validHeader(o) || !hasPointers(hdr(o))) return false;
  Oop meta = hdr(o)->classWord;
  return metaclassShaped(meta) && slotsOf(hdr(meta))[thisClassX] == o;
}
// An old version of a class: shaped like the class its metaclass now refers to.
bool isObsoleteClass(Oop o) {
  if (!validHeader(o) || !hasPointers(hdr(o))) return false;
  // The class word may be a tagged context word or damaged; metaclassShaped checks it for a valid
  // header before any slot is read.
  Oop meta = hdr(o)->classWord;
  if (!metaclassShaped(meta)) return false;
  Oop current = slotsOf(hdr(meta))[thisClassX];
  // Equal slot counts separate an old class version from some other instance of the same
  // metaclass. The current class must also still name that metaclass as its class.
  return current != o && validHeader(current) && hdr(current)->classWord == meta &&
         slotCount(hdr(current)) == slotCount(hdr(o));
}

bool nameEquals(const char *name, Name n, const char *suffix = "") {
  // The length test comes first and keeps both comparisons inside the given name. "Array class"
  // has 11 characters, which matches a stored "Array" of 5 plus the suffix " class" of 6.
  size_t length = strlen(name), extra = strlen(suffix);
  return length == (size_t)n.length + extra && memcmp(name, n.bytes, n.length) == 0 &&
         memcmp(name + n.length, suffix, extra) == 0;
}

// The printable class name of an immediate (the execution engine's class-name
// printer answers the same for immediates).
const char *immediateClassName(Oop o) {
  if (isSmallInteger(o)) return "SmallInteger";
  if (isCharacter(o)) return "Character";
  return "<Bogus Oop>";
}

// Every live object: eden, past space, perm space's table, the old tables.
template <typename Visit>
void forEachObject(Visit visit) {
  writeNewSpaceEndMarkers();
  // Eden is dressed up as a SurvivorSpace, with its allocation pointer as top, so one loop walks
  // both areas. Future space is not visited.
  for (const SurvivorSpace &area : {SurvivorSpace{eden.begin, eden.cur, eden.end}, pastSpace})
    for (uint32_t a = area.start; a < area.top; a = oopOf(getNextNewSpaceObj(hdr(a))))
      if (!isFiller(hdr(a))) visit(hdr(a));
  saveOldSpace();
  // The low mark is exclusive and highestHeader inclusive: with highestHeader three headerBytes
  // above the mark, three headers are looked at. Fillers, which here are unused entries, are not
  // passed on.
  auto table = [&](const OldSegment *s) {
    for (uint32_t a = s->tableLowMark + headerBytes; a <= s->highestHeader; a += headerBytes)
      if (!isFiller(hdr(a))) visit(hdr(a));
  };
  if (permSpaceExists) table(&permSpace);
  for (OldSegment *s = oldSpaceSegs.first; s; s = s->next) table(s);
}

// Whether a pointer body lies where bodies can lie.
bool bodyInValidPlace(const ObjectHeader *h) {
  // Low bits set in dataPtr mean a forwarding tag rather than a body address, so such an object is
  // refused before its size code picks the space to search.
  uint32_t d = h->dataPtr;
  if (!d || (d & 3)) return false;
  uint32_t code = sizeCode(h);
  // Large bodies are accepted between the head entry's data and the lowest table entry. A null
  // head means there is no such range, and the test fails before following it.
  if (code == sizeCodeLarge) return largeSpace.table.head && inArea(d, largeSpace.table.head->data, entryAddress(largeSpace.table.lowest));
  if (code == sizeCodeFixed) return existsFixedSpaceSegmentFor(d);
  return inArea(d, eden.begin, eden.cur) || inArea(d, pastSpace.start, pastSpace.top) ||
         inArea(d, permSpace.dataStart, permSpace.dataTop) || addressInOldSegmentData(d);
}

}  // namespace

extern "C" {

// ---- Field readers.

uint32_t dbObjDataField(Oop oop, uint32_t index) {
  // The index counts slots for a pointer object and bytes for a byte object, and it is not checked
  // against the size. Immediates and headers with a zero class word answer 0.
  if (isImmediate(oop) || hdr(oop)->classWord == 0) return 0;
  ObjectHeader *h = hdr(oop);
  return hasPointers(h) ? slotsOf(h)[index] : bytesOf(h)[index];
}

// A byte object takes just the low 8 bits, yet the whole value is answered: storing 0x1FF writes
// 0xFF and returns 0x1FF. A return of 0 can therefore mean either a stored zero or a refused
// argument.
uint32_t dbSetObjDataField(Oop oop, uint32_t index, uint32_t value) {
  if (isImmediate(oop) || hdr(oop)->classWord == 0) return 0;
  ObjectHeader *h = hdr(oop);
  if (hasPointers(h))
    slotsOf(h)[index] = value;
  else
    bytesOf(h)[index] = (uint8_t)value;
  return value;
}

uint32_t dbObjDataPtr(Oop oop) {
  if (isImmediate(oop)) {
    fputs("\nImmediate objects have no data pointers.\n", log());
    return 0;
  }
  if (saidBogus(oop, log())) return 0;
  return isFillerOop(oop) ? 0 : hdr(oop)->dataPtr;
}

// The two low tag bits of an immediate index the table that gives its class.
uint32_t dbObjClass(Oop oop) { return isImmediate(oop) ? immediateTable[oop & 3] : hdr(oop)->classWord; }

// Pointer sizes are rounded up to whole words, so 10 bytes answer 12, while byte objects answer
// their exact size. A filler's size comes from its word count in flags.
uint32_t dbObjDataSize(Oop oop) {
  if (isImmediate(oop)) return 0;
  ObjectHeader *h = hdr(oop);
  if (isFillerOop(oop)) return h->flags * 4;
  return hasPointers(h) ? (byteSize(h) + 3) & ~3u : byteSize(h);
}

// A filler's flags field holds a size, so its bits would read as random flags; it answers 0 like
// an immediate.
static uint32_t flagBit(Oop oop, uint32_t mask) {
  return isImmediate(oop) || isFillerOop(oop) ? 0 : (hdr(oop)->flags & mask) != 0;
}
uint32_t dbObjHasPtrs(Oop oop) { return flagBit(oop, fHasPtrs); }
uint32_t dbObjInOldRt(Oop oop) { return flagBit(oop, fInOldRt); }
uint32_t dbObjIsMarked(Oop oop) { return flagBit(oop, fMarked); }
uint32_t dbObjInRt(Oop oop) { return flagBit(oop, fInRt); }
// Bodies are word-aligned, so a nonzero low bit pair in dataPtr can only be a forwarding tag.
uint32_t dbObjIsForwarded(Oop oop) { return isImmediate(oop) || isFillerOop(oop) ? 0 : (hdr(oop)->dataPtr & 3) != 0; }
uint32_t dbObjHash(Oop oop) { return isImmediate(oop) || isFillerOop(oop) ? 0 : hdr(oop)->flags & fHashMask; }

// ---- Header and data.

uint32_t dbObjHeader(Oop oop) {
  FILE *f = log();
  if (isImmediate(oop)) {
    fputs("\nImmediate objects have no headers.\n", f);
    return 0;
  }
  if (saidBogus(oop, f)) return 0;
  ObjectHeader *h = hdr(oop);
  if (isFillerOop(oop)) {
    fprintf(f, "\nNewSpaceDummyObject size = %ld\n", (long)(h->flags * 4));
    return 0;
  }
  // From sizeCodeExtended upward the code is no longer a byte count; the true size sits in the
  // word just before the data, and the body proper therefore starts 4 bytes earlier.
  uint32_t code = sizeCode(h);
  bool sizeWord = code >= sizeCodeExtended;
  uint32_t body = sizeWord ? h->dataPtr - 4 : h->dataPtr;
  fprintf(f, "\ndataPtr =  0x%lx %s (bodyPtr = 0x%lx)\n", (unsigned long)h->dataPtr,
          (h->dataPtr & 3) ? "(forwarded)" : "", (unsigned long)body);
  if (sizeWord) fprintf(f, "bodyPtr =  0x%lx\n", (unsigned long)(h->dataPtr - 4));
  fprintf(f, "class =  0x%lx\n", (unsigned long)h->classWord);
  fprintf(f, "flags = 0x%08lx\n", (unsigned long)h->flags);
  // A forwarded (tagged) or missing body has no size word to read.
  bool readable = h->dataPtr && !(h->dataPtr & 3);
  uint32_t bytes = sizeWord ? (readable ? bodyOf(h)[-1] : 0) : code;
  uint32_t size = hasPointers(h) ? (bytes + 3) & ~3u : bytes;
  // The body size adds the size word where there is one. For 10 extended bytes, a pointer object
  // gives (10 + 7) rounded down to 16, which is 12 of slots plus 4, and a byte object gives 14.
  uint32_t bodySize;
  if (hasPointers(h))
    bodySize = sizeWord ? (bytes + 7) & ~3u : size;
  else
    bodySize = sizeWord ? bytes + 4 : code;
  fprintf(f, "size =  %ld 0x%lx (sizeField: %ld 0x%lx)", (long)size, (unsigned long)size, (long)code,
          (unsigned long)code);
  fprintf(f, "\tbodySize =  %ld 0x%lx%s\n", (long)bodySize, (unsigned long)bodySize, sizeWord ? " (extended)" : "");
  uint32_t flags = h->flags;
  fprintf(f, "hash =  %ld 0x%lx\n", (long)(flags & fHashMask), (unsigned long)(flags & fHashMask));
  fprintf(f, "inRt =  %ld\n", (long)((flags & fInRt) != 0));
  fprintf(f, "isMarked =  %ld\n", (long)((flags & fMarked) != 0));
  fprintf(f, "isImmutable =  %ld\n", (long)((flags & fImmutable) != 0));
  fprintf(f, "isInOldRt =  %ld\n", (long)((flags & fInOldRt) != 0));
  fprintf(f, "isGCSpecial =  %ld\n", (long)((flags & fGCSpecial) != 0));
  fprintf(f, "ephemeronNotWeak =  %ld\n", (long)((flags & fEphemeronNotWeak) != 0));
  fprintf(f, "hasPtrs =  %ld\n", (long)((flags & fHasPtrs) != 0));
  return flags;
}

uint32_t dbxHeader(Oop oop) { return dbObjHeader(oop); }

void dbObjData(Oop oop) {
  FILE *f = log();
  if (isImmediate(oop)) {
    if (isSmallInteger(oop)) fprintf(f, "%ld ", (long)smallIntegerValue(oop));
    if (isCharacter(oop)) fprintf(f, "%c ", (int)characterValue(oop));
    fprintf(f, "%s 0x%lx has no data\n", immediateClassName(oop), (unsigned long)oop);
    return;
  }
  if (saidBogus(oop, f)) return;
  ObjectHeader *h = hdr(oop);
  if (h->classWord == 0) {
    fputs("\nDummyObject has no valid data.\n", f);
    return;
  }
  if (hasPointers(h)) {
    uint32_t n = slotCount(h);
    for (uint32_t i = 0; i < n; i++) {
      fprintf(f, " x%08lx", (unsigned long)slotsOf(h)[i]);
      // Rows hold eight slots. The second condition avoids a blank line after a full last row:
      // with 16 slots the break comes after the 8th, and the final newline ends the 16th.
      if (i % 8 == 7 && i + 1 < n) fputc('\n', f);
    }
    fputc('\n', f);
    return;
  }
  uint32_t n = byteSize(h);
  // Copying the bytes out avoids any demand on their alignment. An instance too short for its
  // number format falls through to the plain dump below.
  if (h->classWord == sysOop(floatClassX) && n >= 4) {
    float value;
    memcpy(&value, bytesOf(h), 4);
    fprintf(f, "Float %e\n", (double)value);
    return;
  }
  if (h->classWord == sysOop(doubleClassX) && n >= 8) {
    double value;
    memcpy(&value, bytesOf(h), 8);
    fprintf(f, "Double %g\n", value);
    return;
  }
  // The bytes are shown twice, first in hex and then raw, so text in a byte object can be read
  // directly.
  for (uint32_t i = 0; i < n; i++) fprintf(f, " %2x", bytesOf(h)[i]);
  fputc('\n', f);
  fwrite(bytesOf(h), 1, n, f);
  fputc('\n', f);
}

void dbxData(Oop oop) { dbObjData(oop); }

void dbSelectorName(Oop oop) {
  FILE *f = log();
  if (isImmediate(oop)) {
    fputs("\nImmediate objects have no selector name.\n", f);
    return;
  }
  if (saidBogus(oop, f)) return;
  ObjectHeader *h = hdr(oop);
  if (h->classWord == 0) {
    fputs("\nDummyObject has no selector name.\n", f);
    return;
  }
  // The body is written by its byte count, since nothing ends it with a zero byte. The object's
  // class is not compared with the selector class.
  fwrite(bytesOf(h), 1, byteSize(h), f);
  fputc('\n', f);
}

void dbxSelectorName(Oop oop) { dbSelectorName(oop); }

// ---- Class names.

void dbfObjClassName(Oop oop, const char *term, FILE *f) {
  if (!f) f = pdDebugLog(0);
  if (classNameX < 0) {
    fputs("classNameX uninitialized!\n", f);
    return;
  }
  // This line is a remark, not an answer: control goes on, so an object in the used part of future
  // space also gets its class name printed.
  if (inArea(oop, futureSpace.start, futureSpace.end))
    fprintf(f, "Object 0x%lx in futureSpace...%s", (unsigned long)oop, term);
  if (!validHeader(oop)) {
    if (oop & 2)
      fprintf(f, "SmallInteger %ld%s", (long)smallIntegerValue(oop), term);
    else if ((oop & 3) == 1)
      fprintf(f, "Character %lc (0%lo 0x%lx)%s", (wint_t)characterValue(oop), (unsigned long)characterValue(oop),
              (unsigned long)characterValue(oop), term);
    else
      fprintf(f, "Bogus Oop 0x%lx%s", (unsigned long)oop, term);
    return;
  }
  ObjectHeader *h = hdr(oop);
  Oop cls = h->classWord;
  Name name;
  Oop instanceClass;
  if (cls == 0) {
    fprintf(f, "%sDummyObject has no valid class.%s", term, term);
  } else if (cls & 2) {
    // Context class words are tagged values rather than header addresses, so they must be caught
    // before the arms that look at the class as an object. The narrower shapes then precede the
    // plain instance arm. An arm also needs a readable name, so a class without one falls through,
    // at worst to the bad-class line.
    fprintf(f, "Hybrid%sContext%s", cls == hybridMethodContextClassWord ? "Method" : "Block", term);
  } else if (isMetaclass(oop, &instanceClass) && nameOf(instanceClass, &name)) {
    fprintf(f, "a Metaclass (%.*s class)%s", name.length, name.bytes, term);
  } else if (isClass(oop) && nameOf(oop, &name)) {
    fprintf(f, "a Class (%.*s)%s", name.length, name.bytes, term);
  } else if (isObsoleteClass(oop) && nameOf(oop, &name)) {
    fprintf(f, "an Obsolete Class (%.*s) ??%s", name.length, name.bytes, term);
  } else if (nameOf(cls, &name)) {
    fprintf(f, "a %.*s%s", name.length, name.bytes, term);
  } else {
    // Only a slot known to exist is read for the message; otherwise the name oop is shown as 0.
    Oop nameOop = validHeader(cls) && hasPointers(hdr(cls)) && slotCount(hdr(cls)) > (uint32_t)classNameX
                      ? slotsOf(hdr(cls))[classNameX]
                      : 0;
    fprintf(f, "bad class 0x%lx or class name oop 0x%lx!%s", (unsigned long)cls, (unsigned long)nameOop, term);
  }
}

void dbObjClassName(Oop oop) { dbfObjClassName(oop, "\n", log()); }
void dbxClassName(Oop oop) { dbObjClassName(oop); }

// Takes a class, not an instance. The two context words are compared first because the odd-word
// test after them rejects whatever else carries bit 0. A metaclass matches its instance's name
// plus " class".
int dbClassNameIs(const char *name, Oop classWord) {
  if (classWord == hybridMethodContextClassWord) return strcmp(name, "HybridMethodContext") == 0;
  if (classWord == hybridBlockContextClassWord) return strcmp(name, "HybridBlockContext") == 0;
  if (classWord & 1) return 0;
  Name n;
  Oop instanceClass;
  if (isMetaclass(classWord, &instanceClass)) return nameOf(instanceClass, &n) && nameEquals(name, n, " class");
  return nameOf(classWord, &n) && nameEquals(name, n);
}

// Takes an object and tests the name of its class, so everything sits one level higher than in
// dbClassNameIs: the class Array matches "Array class", and its metaclass matches "Array class
// class". A filler matches "dummyObj".
int dbObjClassNameIs(const char *name, Oop oop) {
  if (isSmallInteger(oop)) return strcmp(name, "SmallInteger") == 0;
  if (isCharacter(oop)) return strcmp(name, "Character") == 0;
  if (!validHeader(oop)) return 0;
  Oop cls = hdr(oop)->classWord;
  if (cls == 0) return strcmp(name, "dummyObj") == 0;
  if (cls & 1) return dbClassNameIs(name, cls);
  Name n;
  Oop instanceClass;
  if (isMetaclass(oop, &instanceClass)) return nameOf(instanceClass, &n) && nameEquals(name, n, " class class");
  if (isClass(oop)) return nameOf(oop, &n) && nameEquals(name, n, " class");
  return dbClassNameIs(name, cls);
}

// Both the word and its class must be real headers before the shape is examined. Obsolete classes
// answer 0, because their metaclass no longer refers to them.
int dbObjMayBeClass(uint32_t word) {
  if (!validHeader(word) || !validHeader(hdr(word)->classWord)) return 0;
  ObjectHeader *h = hdr(word);
  if (!hasPointers(h) || slotCount(h) <= 2) return 0;
  Oop instanceClass;
  return isMetaclass(word, &instanceClass) || isClass(word);
}

// The result is always 0; the finding is the line printed to standard output, not to the debug
// log.
int printIfObjClassNameIs(const char *name, Oop object) {
  if (!isImmediate(object) && validHeader(object) && dbClassNameIs(name, hdr(object)->classWord))
    printf("0x%07lx\n", (unsigned long)object);
  return 0;
}

int printIfClassNameIs(const char *name, Oop cls) {
  if (dbClassNameIs(name, cls)) printf("0x%07lx is named %s\n", (unsigned long)cls, name);
  return 0;
}

// ---- Residence.

static const char *headerSpace(uint32_t a) {
  // The spaces lie in rising order: new, perm, old. Testing the highest boundary first lets the
  // perm test do without an upper bound. The answer tells the address range alone, and null means
  // a new-space address outside the three areas.
  if (a >= oldPermSpaceBoundary) return "old";
  if (a >= oldNewSpaceBoundary) return "perm";
  if (inArea(a, futureSpace.start, futureSpace.end)) return a < futureSpace.top ? "future new" : "vacant future new";
  if (inArea(a, pastSpace.start, pastSpace.end)) return a < pastSpace.top ? "past new" : "vacant past new";
  if (inArea(a, eden.begin, eden.end)) return a < eden.cur ? "eden new" : "vacant eden new";
  return nullptr;
}

// The order settles overlaps, and the last line is reached once no range matched. While the weak
// bounds are all 0 the ranges are empty, and any address is reported as above nzone.
static const char *codeSpace(uint32_t a) {
  if (a >= minGluePC && a < maxGluePC && a < minNZonePC) return "in glue code";
  if (a >= minNZonePC && a < maxNZonePC) return "in ncode";
  if (a >= startOfStackZone && a < endOfStackZone) return "in stack zone";
  return a >= maxNZonePC ? "above nzone" : "below nzone";
}

static const char *dataSpace(const ObjectHeader *h) {
  uint32_t d = h->dataPtr, code = sizeCode(h);
  // Above the new-space boundary and outside perm, the address does not tell old, large and fixed
  // bodies apart, so the size code decides. Below it the used ranges decide, and a body in a
  // vacant part is reported as BOGUS.
  if (d >= oldNewSpaceBoundary) {
    if (d < oldPermSpaceBoundary) return "perm";
    if (code == sizeCodeLarge) return "large";
    if (code == sizeCodeFixed) return "fixed";
    return code > sizeCodeExtended ? "NO " : "old";
  }
  if (inArea(d, futureSpace.start, futureSpace.top)) return "future new";
  if (inArea(d, pastSpace.start, pastSpace.top)) return "past new";
  if (inArea(d, eden.begin, eden.cur)) return "eden new";
  return "BOGUS new";
}

void dbResidence(Oop oop) {
  FILE *f = log();
  fprintf(f, "object 0x%lx ", (unsigned long)oop);
  if (oop & 1) {
    fputs("is immediate\n", f);
    return;
  }
  const char *space = nullptr;
  if (oop & 2)
    fputs("has invalid alignment, ", f);
  else
    space = headerSpace(oop);
  if (!space) {
    fprintf(f, "header in %sSpace, ", "NO ");
    fprintf(f, "but is %s\n", codeSpace(oop));
    return;
  }
  fprintf(f, "header in %sSpace, ", space);
  bool isNew = oop < oldNewSpaceBoundary;
  // An address outside the object tables is reported but may still lie in a segment, so the report
  // continues. Outside the segments as well, the function stops before the header is read.
  if (!isNew && !addressInAnyOt(oop)) fputs("but not in any OT\n", f);
  if (!isNew && !addressInAnySegment(oop)) {
    fputs("can't determine data ptr's space\n", f);
    return;
  }
  ObjectHeader *h = hdr(oop);
  if (!isNew && addressInOldSegment(oop) && sizeCode(h) == 0) {
    fputs("object has no data (zero sized)\n", f);
    return;
  }
  // With no body, the data line below still appears and repeats the header's space with address
  // 0x0.
  const char *data = space;
  if (!h->dataPtr)
    fputs("no data\n", f);
  else
    data = dataSpace(h);
  fprintf(f, "data 0x%lx in %sSpace\n", (unsigned long)h->dataPtr, data);
  // The flag bits and the actual table searches are gathered separately, so a flag that disagrees
  // with its table shows up in the output. The first table is searched for non-new objects only.
  bool inRt = isInRt(h), reallyInRt = !isNew && objReallyInRt(h), inOldRt = isInOldRt(h);
  bool reallyInOldRt = objReallyInOldRt(h), ephemeron = isEphemeron(h);
  if (inRt || reallyInRt || inOldRt || reallyInOldRt || ephemeron)
    fprintf(f, "       %s%s%s%s%s%s\n", inRt ? "inRt," : "", reallyInRt ? "actuallyInRt," : "", "",
            inOldRt ? "inOldRt," : "", reallyInOldRt ? "reallyInOldRt," : "", ephemeron ? "isEphemeron" : "");
}

void dbxResidence(Oop oop) { dbResidence(oop); }

// ---- Searches.

void dbObjOwners(Oop oop) {
  FILE *f = log();
  int insts = 0, refs = 0, column = 0;
  forEachObject([&](ObjectHeader *h) {
    // An instance of the class is starred and counted as such even if it also refers to it.
    // Otherwise the slot scan stops at the first hit, so an object is listed once however many
    // slots match.
    bool instance = h->classWord == oop;
    bool refers = false;
    if (!instance && hasPointers(h) && bodyInValidPlace(h))
      for (uint32_t i = 0, n = slotCount(h); i < n && !refers; i++) refers = slotsOf(h)[i] == oop;
    if (!instance && !refers) return;
    (instance ? insts : refs)++;
    fprintf(f, "0x%08x%c ", oopOf(h), instance ? '*' : ' ');
    if (++column == 6) {
      fputc('\n', f);
      column = 0;
    }
  });
  if (column) fputc('\n', f);
  // Totals appear only when one kind exceeds 8: 9 instances and no references print them, 8 of
  // both do not.
  if (insts > 8 || refs > 8) fprintf(f, "(insts: %d, refs: %d)\n", insts, refs);
}

void dbxOwners(Oop oop) { dbObjOwners(oop); }

void dbObjWhichOwnsData(uint32_t address) {
  FILE *f = log();
  forEachObject([&](ObjectHeader *h) {
    if (!h->dataPtr || (h->dataPtr & 3)) return;
    // The sum is made in 64 bits so that a body near the top of the address space does not wrap:
    // 0xFFFFFFF0 plus 0x20 stays above the address instead of becoming 0x10. The size word before
    // the data does not count as owned.
    if (address >= h->dataPtr && (uint64_t)address < (uint64_t)h->dataPtr + byteSize(h))
      fprintf(f, "0x%08x ", oopOf(h));
  });
}

void dbPrintIndicesOfIn(Oop oop, Oop object) {
  ObjectHeader *h = hdr(object);
  // The header is read only after validHeader has passed. The remembered table is let through by
  // identity, because its slots are worth searching although it lacks the pointer flag.
  if (isImmediate(object) || !validHeader(object) || (!hasPointers(h) && object != rt.table)) {
    puts("as yet implemented only for pointers");
    return;
  }
  Oop cls = classOf(object);
  // The second number printed is the 1-based index after the named slots. With 2 named slots, slot
  // 2 prints at: 1, and named slots come out as 0 or below, slot 0 as -1.
  long named = validHeader(cls) ? (long)namedSlotsOfFormat(classFormat(cls)) : 0;
  for (uint32_t i = 0, n = slotCount(h); i < n; i++)
    if (slotsOf(h)[i] == oop) printf("at [%ld], at: %ld\n", (long)i, (long)i - named + 1);
}

// ---- New space.

long printSomeNewSpace(uint32_t from, uint32_t to, uint32_t, int quiet, FILE *f) {
  if (!f) f = pdDebugLog(0);
  *(uint32_t *)(uintptr_t)to = newSpaceEndMarker;
  // Fillers are stepped over and not counted. The quiet flag suppresses the per-object lines,
  // while the total is still printed and answered.
  long count = 0;
  for (uint32_t a = from; a < to; a = oopOf(getNextNewSpaceObj(hdr(a)))) {
    if (isFiller(hdr(a))) continue;
    count++;
    if (quiet) continue;
    fprintf(f, "0x%x:\t", a);
    dbfObjClassName(a, "\n", f);
  }
  fprintf(f, "%ld objects\n", count);
  return count;
}

// Unlike forEachObject, this also walks future space. The used top of each area is passed as the
// end of the walk.
void printNewSpace(int quiet, FILE *f) {
  if (!f) f = pdDebugLog(0);
  fputs("eden:\n", f);
  printSomeNewSpace(eden.begin, eden.cur, eden.end, quiet, f);
  fputs("futureSpace:\n", f);
  printSomeNewSpace(futureSpace.start, futureSpace.top, futureSpace.end, quiet, f);
  fputs("pastSpace:\n", f);
  printSomeNewSpace(pastSpace.start, pastSpace.top, pastSpace.end, quiet, f);
}

// ---- The table.

void *const *initDebugPrims(void) {
  // Entries are reached by position, so reordering them changes what an index calls. More entries
  // than debugPrimCount would not compile.
  static void *const table[debugPrimCount] = {
      (void *)dbObjHeader,      (void *)dbxHeader,          (void *)dbObjData,           (void *)dbxData,
      (void *)dbObjDataField,   (void *)dbSetObjDataField,  (void *)dbObjDataPtr,        (void *)dbObjClass,
      (void *)dbObjClassName,   (void *)dbxClassName,       (void *)dbObjDataSize,       (void *)dbObjHasPtrs,
      (void *)dbObjInOldRt,     (void *)dbObjIsMarked,      (void *)dbObjIsForwarded,    (void *)dbObjInRt,
      (void *)dbObjHash,        (void *)dbSelectorName,     (void *)dbxSelectorName,     (void *)dbResidence,
      (void *)dbxResidence,     (void *)dbObjOwners,        (void *)dbxOwners,           (void *)dbClassNameIs,
      (void *)printIfClassNameIs, (void *)dbObjClassNameIs, (void *)printIfObjClassNameIs, (void *)dbObjMayBeClass,
      (void *)dbPrintIndicesOfIn, (void *)dbObjWhichOwnsData,
  };
  // The reset must precede the searches, since both loops run only while their index is negative;
  // it also lets a second call learn the numbers afresh.
  classNameX = thisClassX = -1;
  metaclassInstSize = 0;
  Oop array = sysOop(arrayClassX);
  // The class of a known selector serves as the symbol class, so a string that merely spells
  // "Array" in another slot is not mistaken for the name.
  Oop symbolClass = classOf(sysOop(dnuSelectorX));
  ObjectHeader *a = hdr(array);
  for (uint32_t i = 0, n = slotCount(a); i < n && classNameX < 0; i++) {
    Oop s = slotsOf(a)[i];
    // The length filter guarantees five bytes for the comparison that follows.
    if (isImmediate(s) || !validHeader(s) || hasPointers(hdr(s)) || byteSize(hdr(s)) != 5) continue;
    if (classOf(s) == symbolClass && memcmp(bytesOf(hdr(s)), "Array", 5) == 0) classNameX = (int)i;
  }
  // The metaclass is reached through Array's own class word. Its slot count becomes the shape to
  // look for, and the first slot referring back to Array becomes thisClassX; if none does, the
  // index stays -1 and the class tests keep answering false.
  Oop meta = classOf(array);
  metaclassInstSize = (int)slotCount(hdr(meta));
  if (metaclassInstSize > 0)
    for (int i = 0; i < metaclassInstSize && thisClassX < 0; i++)
      if (slotsOf(hdr(meta))[i] == array) thisClassX = i;
  return table;
}

}  // extern "C"

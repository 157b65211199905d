// The image builder.
//
// The memory starts as the boot kernel (bootObjectMemory: nil, true, false,
// the kernel classes, the registry, the rt and the oldRt). The builder adds
// what a loadable image needs besides: a CompiledMethod, a MethodContext
// that stands stopped in it, an active Process suspended in that context, and
// the scheduler in registry slot 3. The objects that the description asks
// for hang off the method's literals, so that everything is reachable from
// the registry as in a real image.
#include "builder.h"

#include <cerrno>
#include <cstring>
#include <sstream>

#include "bootMemory.h"
#include "registryData.h"
#include "ext/exStart.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "mman/mmSnapshot.h"
#include "stack/stackFrame.h"
#include "tran/bytecodes.h"
#include "tran/methodHeader.h"


namespace {

// Handed with __LINE__ to the storeSlot calls below, so each store carries its place in this
// builder.
static const char reportedPath[] = "tools/imagebuilder/builder";

// Base 0 lets strtoull choose the radix from the prefix: 0x10 reads as 16, and a leading zero
// means octal, so 010 reads as 8. Empty text, trailing characters (12x) and values above 32 bits
// are refused, and out is written only on success.
bool parseNumber(const std::string &text, uint32_t &out) {
  if (text.empty()) return false;
  char *end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(text.c_str(), &end, 0);
  if (errno || *end || v > 0xffffffffull) return false;
  out = (uint32_t)v;
  return true;
}

// Ties a word of the description to the member it sets, so that one loop in parseDescription
// serves all the names and a new one needs only a row in the table.
struct NamedWords {
  const char *name;
  uint32_t SpaceSizes::*field;
};
const NamedWords spaceNames[] = {
    {"code", &SpaceSizes::code},   {"survivor", &SpaceSizes::survivor}, {"eden", &SpaceSizes::eden},
    {"large", &SpaceSizes::large}, {"fixed", &SpaceSizes::fixed},       {"perm", &SpaceSizes::perm},
    {"old", &SpaceSizes::oldRegion}, {"stack", &SpaceSizes::stack},     {"headroom", &SpaceSizes::headroom},
};

struct NamedFactor {
  const char *name;
  uint32_t ImageHeader::*field;
};
const NamedFactor factorNames[] = {
    {"eden", &ImageHeader::edenFactor},       {"survivor", &ImageHeader::survivorFactor},
    {"large", &ImageHeader::largeFactor},     {"stack", &ImageHeader::stackFactor},
    {"code", &ImageHeader::codeFactor},       {"headroom", &ImageHeader::oldHeadroomFactor},
    {"fixed", &ImageHeader::fixedFactor},     {"scavenge", &ImageHeader::scavengeFactor},
    {"tenure", &ImageHeader::tenureFactor},   {"largetenure", &ImageHeader::largeTenureFactor},
};

// parseDescription checks object lines against these two lists, and later code relies on it:
// inSpace takes a space it does not test for as fixed, and classFor takes a kind it does not test
// for as double. A name added here needs its own branch there, and in bytesFor and fillBytes where
// its size or contents differ.
const char *const objectSpaces[] = {"past", "old", "perm", "large", "fixed"};
const char *const objectKinds[] = {"array", "weak", "bytes", "string", "symbol", "largeint", "twobyte", "float", "double"};

// The reference to an array lets the compiler deduce N; comparing through std::string compares the
// characters, not the pointers.
template <typename T, size_t N>
bool oneOf(const std::string &word, const T (&names)[N]) {
  for (const auto &n : names)
    if (word == n) return true;
  return false;
}

bool isPointerKind(const std::string &kind) { return kind == "array" || kind == "weak"; }

}  // namespace

bool parseDescription(const std::string &text, BuildDescription &d, std::string &error) {
  // Nothing set in d earlier survives. The first bad line ends the parse, and d then holds
  // whatever the lines before it had set.
  d = BuildDescription();
  // The test on the letters "sc" picks out scavenge, which starts at 0 while the other factors
  // start at 10000; a new name beginning with "sc" would start at 0 too. The two tenure factors
  // are then zeroed, and four size factors get the builder's own defaults, so that only stack,
  // code and fixed stay at 10000. Factor lines, read later, override any of these.
  for (const NamedFactor &f : factorNames) d.factors.*(f.field) = f.name[0] == 's' && f.name[1] == 'c' ? 0 : 10000;
  d.factors.tenureFactor = d.factors.largeTenureFactor = 0;
  // Larger new and large spaces than the engine's own defaults (10000 gives
  // a 300 KB eden): fewer scavenges and fewer objects tenured early. The
  // figures were chosen on the benchmark suite (bench/README.md).
  d.factors.edenFactor = defaultEdenFactor;
  d.factors.survivorFactor = defaultSurvivorFactor;
  d.factors.largeFactor = defaultLargeFactor;
  d.factors.oldHeadroomFactor = defaultHeadroomFactor;
  std::istringstream in(text);
  std::string line;
  // Blank and comment lines count as well, so the number in a message matches the line in an
  // editor.
  for (int number = 1; std::getline(in, line); number++) {
    std::istringstream words(line);
    std::string key;
    if (!(words >> key) || key[0] == '#') continue;
    std::vector<std::string> args;
    for (std::string w; words >> w;) args.push_back(w);
    // Returns false so that a caller can report and leave in one statement, return fail(...).
    auto fail = [&](const std::string &message) {
      error = "line " + std::to_string(number) + ": " + message;
      return false;
    };
    uint32_t n = 0;
    if (key == "space" || key == "factor") {
      if (args.size() != 2 || !parseNumber(args[1], n)) return fail("expected: " + key + " <name> <number>");
      bool found = false;
      if (key == "space") {
        for (const NamedWords &s : spaceNames)
          if (args[0] == s.name) d.sizes.*(s.field) = n, found = true;
      } else {
        for (const NamedFactor &f : factorNames)
          if (args[0] == f.name) d.factors.*(f.field) = n, found = true;
      }
      if (!found) return fail("unknown " + key + " '" + args[0] + "'");
    } else if (key == "policy") {
      static const char *const names[] = {"normal", "promote", "demote"};
      // The value -1 marks that no name matched, since the policy stored is the index in names:
      // promote gives 1. A missing or extra argument leaves it at -1 as well.
      d.policy = -1;
      for (int p = 0; p < 3; p++)
        if (args.size() == 1 && args[0] == names[p]) d.policy = p;
      if (d.policy < 0) return fail("expected: policy normal|promote|demote");
    } else if (key == "flag") {
      if (args.size() == 1 && args[0] == "ieee") d.ieee = true;
      else if (args.size() == 1 && args[0] == "noherald") d.hideHerald = true;
      else return fail("expected: flag ieee|noherald");
    } else if (key == "herald") {
      // Cut from the raw line instead of args, which would lose the spacing inside the text:
      // "herald  Big  Image" gives "Big  Image". The key is the line's first word, so find stops
      // at it even when the text contains the word again.
      size_t at = line.find("herald") + 6;
      while (at < line.size() && line[at] == ' ') at++;
      d.herald = line.substr(at);
      if (d.herald.size() >= heraldStringSize) return fail("the herald has more than 100 characters");
    } else if (key == "object") {
      ObjectSpec o;
      if (args.size() != 4 || !parseNumber(args[2], o.count) || !parseNumber(args[3], o.size))
        return fail("expected: object <space> <kind> <count> <size>");
      o.space = args[0];
      o.kind = args[1];
      if (!oneOf(o.space, objectSpaces)) return fail("unknown space '" + o.space + "'");
      if (!oneOf(o.kind, objectKinds)) return fail("unknown kind '" + o.kind + "'");
      // Such bodies are filled by fillBytes and never hold references, which toOldHeader and the
      // free lines in makeObjects can therefore ignore.
      if ((o.space == "large" || o.space == "fixed") && isPointerKind(o.kind))
        return fail(o.space + " space holds byte objects only");
      d.objects.push_back(o);
    } else if (key == "garbage") {
      uint32_t count, bytes;
      if (args.size() != 2 || !parseNumber(args[0], count) || !parseNumber(args[1], bytes) || !bytes)
        return fail("expected: garbage <count> <bytes>");
      d.garbage.push_back({count, bytes});
    } else if (key == "free") {
      uint32_t every;
      // A step of zero has to be refused here because makeObjects uses it as a divisor.
      if (args.size() != 2 || (args[0] != "large" && args[0] != "fixed") || !parseNumber(args[1], every) || !every)
        return fail("expected: free large|fixed <every>");
      d.frees.push_back({args[0], every});
    } else if (key == "kernel" || key == "source") {
      // Paths are kept as written; main calls resolveSourcePaths after the parse and before
      // buildMemory.
      if (args.size() != 1) return fail("expected: " + key + " <path>");
      (key == "kernel" ? d.kernelDirs : d.sources).push_back(args[0]);
    } else if (key == "start") {
      // Without a second word startSelector keeps its current value, which is "start" unless an
      // earlier start line changed it.
      if (args.empty() || args.size() > 2) return fail("expected: start <Class> [selector]");
      d.startClass = args[0];
      if (args.size() == 2) d.startSelector = args[1];
    } else if (key == "patch") {
      // The method name may hold a space ("Main class>>run").
      BuildDescription::Patch patch;
      // The two numbers are taken from the end and the words before them are joined with single
      // spaces: "patch Main class>>run 3 0x20" gives the method "Main class>>run", offset 3 and
      // byte 32. Whether the method exists and the offset lies inside it cannot be known yet.
      if (args.size() < 3 || !parseNumber(args[args.size() - 2], patch.offset) ||
          !parseNumber(args.back(), patch.byte) || patch.byte > 255)
        return fail("expected: patch <Class>>selector> <offset> <byte>");
      for (size_t i = 0; i + 2 < args.size(); i++) patch.method += (i ? " " : "") + args[i];
      d.patches.push_back(patch);
    } else if (key == "unregister") {
      uint32_t slot;
      // The lower bound keeps the slots up to that of false out of reach, so nil, true and false
      // cannot be unregistered.
      if (args.size() != 1 || !parseNumber(args[0], slot) || slot <= falseOopX || slot >= fixedSysOopSlots)
        return fail("expected: unregister <slot> (3-63)");
      d.unregistered.push_back(slot);
    } else {
      return fail("unknown line '" + key + "'");
    }
  }
  // Objects lines hang off the synthetic kernel's method; a compiled library
  // brings its own kernel, scheduler and start.
  auto fail = [&](const std::string &message) {
    error = message;
    return false;
  };
  // These rules wait until the whole text is read because lines may come in any order: a start
  // line may stand before the source line it needs. Garbage lines are missing here because both
  // kinds of build accept them.
  if (d.compiles() && (!d.objects.empty() || !d.frees.empty()))
    return fail("object and free lines describe the synthetic kernel; not with kernel or source lines");
  if (d.compiles() && d.startClass.empty()) return fail("kernel and source lines need a start line");
  if (!d.compiles() && !d.startClass.empty()) return fail("a start line needs kernel or source lines");
  if (!d.compiles() && (!d.patches.empty() || !d.unregistered.empty()))
    return fail("patch and unregister lines need kernel or source lines");
  return true;
}

namespace {

// Holds the state of one build. Its methods report failure by setting error and returning false,
// or by returning null for an allocation, which the caller turns into a message.
struct Builder {
  const BuildDescription &d;
  std::string &error;
  // The objects of all object lines in order of creation. The position is the object's index,
  // which picks its contents and references, and madeIn must grow in step with it.
  std::vector<Oop> made;
  std::vector<std::string> madeIn;  // the space of each

  bool fail(const std::string &message) {
    error = message;
    return false;
  }

  Oop nil() { return nilOop(); }

  ObjectHeader *old(Oop cls, uint32_t bytes, uint32_t flags, Oop fill) {
    return allocInOldSpace(cls, 0, bytes, flags, fill, 1);
  }

  // Returns null when the space has no room. For large and fixed space the header returned is one
  // in old space, so callers can treat the result alike for all five spaces.
  ObjectHeader *inSpace(const std::string &space, Oop cls, uint32_t bytes, uint32_t flags, Oop fill) {
    if (space == "past") return allocInPastSpace(cls, 0, bytes, flags, fill);
    if (space == "old") return old(cls, bytes, flags, fill);
    if (space == "perm") return bootAllocPerm(cls, bytes, flags, fill);
    bool large = space == "large";
    ObjectHeader *h = large ? allocInLargeSpace(cls, bytes, flags, fill) : allocInFixedSpace(cls, bytes, flags, fill);
    // Fixed space grows by segments when the current ones are full.
    if (!h && !large && growFixedSpace((uint32_t)fixedBlockWords(bytes) + 2 * entryWords))
      h = allocInFixedSpace(cls, bytes, flags, fill);
    return h ? toOldHeader(h, large) : nullptr;
  }

  // Large and fixed bodies come with a header in eden, which a snapshot
  // cannot hold: the body is handed to an old header and the eden header
  // becomes a filler, which emptyEden drops.
  ObjectHeader *toOldHeader(ObjectHeader *h, bool large) {
    // Allocated with no bytes, since the body already exists and only its flags and data pointer
    // are taken over. The registration of the body must follow to the new header before the eden
    // header is cleared, or the space would still name a header that is about to vanish.
    ObjectHeader *o = old(h->classWord, 0, 0, noFill);
    if (!o) return nullptr;
    o->flags = h->flags;
    o->dataPtr = h->dataPtr;
    if (large) reRegisterLargeObj(h, o);
    else reRegisterFixedObj(h, o);
    *h = {0, 0, 0};
    return o;
  }

  // Has to run after the last allocation that may pass through eden. Eden is reset only if the
  // walk meets nothing but fillers; a real object there makes the build fail instead of being
  // dropped silently.
  bool emptyEden() {
    writeNewSpaceEndMarkers();
    for (uint32_t a = eden.begin; a < eden.cur; a = oopOf(getNextNewSpaceObj(hdr(a))))
      if (!isFiller(hdr(a))) return fail("an object was left in eden");
    eden.cur = eden.begin;
    return true;
  }

  Oop classFor(const std::string &kind) {
    if (kind == "array") return sysOop(arrayClassX);
    if (kind == "weak") return sysOop(weakArrayClassX);
    if (kind == "bytes") return sysOop(byteArrayClassX);
    if (kind == "string") return sysOop(byteStringClassX);
    if (kind == "symbol") return sysOop(byteSymbolClassX);
    if (kind == "largeint") return sysOop(largePositiveIntegerClassX);
    if (kind == "twobyte") return sysOop(twoByteStringClassX);
    if (kind == "float") return sysOop(floatClassX);
    return sysOop(doubleClassX);
  }

  // The size in an object line counts slots, characters or bytes depending on the kind: size 3
  // gives 12 bytes for an array, 6 for a twobyte and 3 for a string. A float or double has its
  // fixed width whatever the line says.
  uint32_t bytesFor(const ObjectSpec &o) {
    if (isPointerKind(o.kind)) return o.size * 4;
    if (o.kind == "twobyte") return o.size * 2;
    if (o.kind == "float") return 4;
    if (o.kind == "double") return 8;
    return o.size;
  }

  // Contents that show every kind of byte-order mistake.
  void fillBytes(ObjectHeader *h, const std::string &kind, uint32_t index) {
    // The contents depend only on kind, index and position, so the same description gives the same
    // bytes again. Object 2 as a float holds 3.5; object 0 as a string begins "ahov", each byte 7
    // letters after the last, wrapping at 26; object 0 as a twobyte begins 0x100, 0x14a.
    uint8_t *b = bytesOf(h);
    uint32_t n = byteSize(h);
    if (kind == "float") {
      float f = 1.5f + (float)index;
      memcpy(b, &f, 4);
    } else if (kind == "double") {
      double v = 2.25 + index * 1e10;
      memcpy(b, &v, 8);
    } else if (kind == "twobyte") {
      for (uint32_t i = 0; i + 1 < n; i += 2) {
        uint16_t c = (uint16_t)(0x100 + i * 37 + index);
        memcpy(b + i, &c, 2);
      }
    } else {
      for (uint32_t i = 0; i < n; i++) b[i] = (uint8_t)('a' + (i * 7 + index) % 26);
    }
  }

  bool makeObjects() {
    // Runs on across all object lines, so it equals made.size() whenever a new object is filled.
    uint32_t index = 0;
    for (const ObjectSpec &o : d.objects) {
      Oop cls = classFor(o.kind);
      bool pointers = isPointerKind(o.kind);
      uint32_t flags = o.kind == "weak" ? flagsWeakPointers : pointers ? flagsPointers : flagsBytes;
      for (uint32_t i = 0; i < o.count; i++, index++) {
        ObjectHeader *h = inSpace(o.space, cls, bytesFor(o), flags, pointers ? nil() : 0);
        if (!h) return fail("no room for object " + std::to_string(index) + " in " + o.space + " space");
        if (pointers) {
          for (uint32_t s = 0; s < slotCount(h); s++) {
            // Odd slots get small integers, even slots refer to objects made earlier: in object 5,
            // slot 1 holds 501 and slot 2 refers to object (35 + 6) % 5 = 1. The very first object
            // has nothing to refer to and keeps nil, and the test for empty also avoids a
            // remainder by zero.
            Oop v = s % 2 ? smallIntegerOop((int32_t)(index * 100 + s))
                          : made.empty() ? nil() : made[(index * 7 + s * 3) % made.size()];
            storeSlot(h, s, v, reportedPath, __LINE__);
          }
        } else {
          fillBytes(h, o.kind, index);
        }
        // Called for its effect on the object, as the result is dropped: objects with an even
        // index are asked for their hash and the others are not, so the image holds both sorts.
        if (index % 2 == 0) getObjHash(h);
        made.push_back(oopOf(h));
        madeIn.push_back(o.space);
      }
    }
    for (auto [space, every] : d.frees) {
      uint32_t n = 0;
      for (size_t i = 0; i < made.size(); i++) {
        // The counter n advances only for objects of the named space, because the first test cuts
        // off the second. With a step of 3 the objects numbered 0, 3 and 6 within that space lose
        // their bodies.
        if (madeIn[i] != space || n++ % every) continue;
        ObjectHeader *h = hdr(made[i]);
        if (space == "large") reRegisterLargeObj(h, nullptr);
        else reRegisterFixedObj(h, nullptr);
        // The header stays in made, and other objects and the method's literals refer to it, so it
        // must remain a valid object: class, size and data pointer are all set to those of an
        // empty ByteArray.
        h->classWord = sysOop(byteArrayClassX);
        h->flags = withSizeCode(h->flags, 0);
        h->dataPtr = 0;
      }
    }
    // Forward references too: the first slot of each pointer object names the next object.
    for (size_t i = 0; i < made.size(); i++) {
      // Overwrites what the first loop put in slot 0, so the pointer objects end with a forward
      // reference there. The last object wraps round to the first, and a single object names
      // itself. Objects without slots are passed over.
      ObjectHeader *h = hdr(made[i]);
      if (hasPointers(h) && slotCount(h)) storeSlot(h, 0, made[(i + 1) % made.size()], reportedPath, __LINE__);
    }
    return true;
  }

  bool makeGarbage() {
    for (auto [count, bytes] : d.garbage) {
      std::vector<ObjectHeader *> dead;
      for (uint32_t i = 0; i < count; i++) {
        // Each object is 4 bytes longer than the one before, which makes the free chunks differ in
        // size: "garbage 4 16" makes bodies of 16, 20, 24 and 28 bytes and frees those of 16 and
        // 24. The others stay allocated with nothing here referring to them.
        ObjectHeader *h = old(sysOop(byteArrayClassX), bytes + i * 4, flagsBytes, 0);
        if (!h) return fail("no room for garbage");
        dead.push_back(h);
      }
      // Every other one dies, so that the free chunks do not merge into the gap.
      for (size_t i = 0; i < dead.size(); i += 2) {
        ObjectHeader *h = dead[i];
        uint32_t code = sizeCode(h);
        // With an extended size code the block starts one unit before the body, so the freed range
        // has to start there too. The body goes first because its address and size are read from
        // the header, which is freed last.
        freeOldData(bodyOf(h) - (code == sizeCodeExtended ? 1 : 0), bodyBlockWords(byteSize(h)));
        h->dataPtr = 0;
        freeOldHeader(h);
      }
    }
    return true;
  }

  // The method, its context, the process and the scheduler.
  bool makeProcess() {
    // Needs makeObjects to have run, since the literals array is sized and filled from made.
    Oop object = bootClasses.object;
    Oop methodClass = bootMakeClass("CompiledMethod", object, cfPointers | cfIndexable | 2);
    Oop schedulerClass = bootMakeClass("ProcessorScheduler", object, cfPointers | 2);
    Oop listClass = bootMakeClass("LinkedList", object, cfPointers | 2);
    if (!methodClass || !schedulerClass || !listClass) return fail("no room for the kernel classes");
    // The process's method sends #quit to nil, which Object answers with the
    // quit primitive: a built image runs its one process and ends cleanly.
    Oop quit = bootMakeString(sysOop(byteSymbolClassX), "quit");
    ObjectHeader *quitBytes = old(sysOop(byteArrayClassX), 5, flagsBytes, 0);
    ObjectHeader *quitMethod = old(methodClass, 2 * 4, flagsPointers, nil());
    ObjectHeader *dictionary = old(sysOop(arrayClassX), 2 * 4, flagsPointers, nil());
    ObjectHeader *bytecodes = old(sysOop(byteArrayClassX), 5, flagsBytes, 0);
    ObjectHeader *literals = old(sysOop(arrayClassX), (uint32_t)made.size() * 4, flagsPointers, nil());
    ObjectHeader *method = old(methodClass, 4 * 4, flagsPointers, nil());
    if (!quit || !quitBytes || !quitMethod || !dictionary || !bytecodes || !literals || !method)
      return fail("no room for the method");
    MethodHeader primitiveHeader;
    primitiveHeader.primitive = 113;
    // The array has 5 bytes and the encoded header must leave at least one of them for the
    // returnSelf that follows it.
    int headerBytes = mhEncode(primitiveHeader, bytesOf(quitBytes));
    bytesOf(quitBytes)[headerBytes] = 96;  // returnSelf, should quitting fail
    slotsOf(quitMethod)[0] = oopOf(quitBytes);
    slotsOf(quitMethod)[1] = object;
    // Slots 0 and 1 form one entry, the selector and its method. Storing the dictionary in slot 1
    // of Object is what lets the send of #quit find the method.
    storeSlot(dictionary, 0, quit, reportedPath, __LINE__);
    storeSlot(dictionary, 1, oopOf(quitMethod), reportedPath, __LINE__);
    storeSlot(hdr(object), 1, oopOf(dictionary), reportedPath, __LINE__);

    const uint8_t code[] = {0, 68, 112, 102, 96};  // no arguments or temporaries; pushSelf, send0 #quit, pop, returnSelf
    memcpy(bytesOf(bytecodes), code, sizeof code);
    // One array holds all the objects and takes a single literal of the method, so the method's
    // size does not depend on how many there are.
    for (size_t i = 0; i < made.size(); i++) storeSlot(literals, (uint32_t)i, made[i], reportedPath, __LINE__);
    slotsOf(method)[0] = oopOf(bytecodes);
    slotsOf(method)[1] = object;
    slotsOf(method)[2] = quit;
    slotsOf(method)[3] = oopOf(literals);

    ObjectHeader *context = old(sysOop(methodContextClassX), (contextSlotCount + minContextStackSize) * 4,
                                flagsPointers, nil());
    ObjectHeader *process = old(bootClasses.process, 4 * 4, flagsPointers, nil());
    ObjectHeader *runLists = old(sysOop(arrayClassX), 8 * 4, flagsPointers, nil());
    ObjectHeader *scheduler = old(schedulerClass, 2 * 4, flagsPointers, nil());
    if (!context || !process || !runLists || !scheduler) return fail("no room for the process");
    slotsOf(context)[ctxMethod] = oopOf(method);
    // Offset 1 is the pushSelf in code, just past the one header byte. The slots of the context
    // that are not set here keep the nil fill, the receiver among them, which is why the send goes
    // to nil.
    slotsOf(context)[ctxPc] = smallIntegerOop(1);
    slotsOf(context)[ctxSp] = smallIntegerOop(0);
    slotsOf(process)[1] = oopOf(context);
    slotsOf(process)[2] = smallIntegerOop(4);
    for (uint32_t i = 0; i < 8; i++) {
      ObjectHeader *list = old(listClass, 2 * 4, flagsPointers, nil());
      if (!list) return fail("no room for the run lists");
      slotsOf(runLists)[i] = oopOf(list);
    }
    // The run lists stay empty: the only process is held directly in slot 1 as the active one.
    // Registering the scheduler then makes the whole chain reachable, from process to context to
    // method to literals to the made objects.
    slotsOf(scheduler)[0] = oopOf(runLists);
    slotsOf(scheduler)[1] = oopOf(process);
    registerSysOop(oopOf(scheduler), schedulerOopX);
    return true;
  }

  // Slot 17: the special selectors with their argument counts, in the order
  // the compiler's special-send bytecodes use; slot 37: the weak tombstone.
  bool makeRegistryTables() {
    uint32_t n = (uint32_t)stc::specialSelectorCount;
    ObjectHeader *specials = old(sysOop(arrayClassX), 2 * n * 4, flagsPointers, nil());
    ObjectHeader *tombstone = old(bootClasses.object, 0, flagsPointers, noFill);
    if (!specials || !tombstone) return fail("no room for the registry's tables");
    // Entry i takes two neighbouring slots, the selector at 2i and its argument count at 2i + 1,
    // so entry 3 is in slots 6 and 7. The order must stay that of specialSelectors because
    // bytecodes refer to entries by position.
    for (uint32_t i = 0; i < n; i++) {
      Oop selector = bootMakeString(sysOop(byteSymbolClassX), stc::specialSelectors[i].selector);
      if (!selector) return fail("no room for the special selectors");
      slotsOf(specials)[2 * i] = selector;
      slotsOf(specials)[2 * i + 1] = smallIntegerOop(stc::specialSelectors[i].numArgs);
    }
    registerSysOop(oopOf(specials), specialSelectorsX);
    registerSysOop(oopOf(tombstone), weakTombstoneOopX);
    return true;
  }

  bool build() {
    SpaceSizes sizes = d.sizes;
    bool wantsPerm = false;
    for (const ObjectSpec &o : d.objects) wantsPerm |= o.space == "perm";
    // Checked before any memory is made, so the message names the missing line instead of
    // reporting a lack of room later.
    if (wantsPerm && !sizes.perm) return fail("perm objects need a perm space (space perm <words>)");
    if (!bootObjectMemory(sizes)) return fail("no memory for the spaces");
    if (d.compiles()) {
      // Garbage comes after everything else is allocated, in both kinds of build, or later
      // allocations could fill the free chunks it is meant to leave. Emptying eden comes last
      // because making large and fixed objects leaves fillers there.
      if (!compileSourcesIntoMemory(d, error) || !makeGarbage() || !emptyEden()) return false;
    } else if (!makeRegistryTables() || !makeObjects() || !makeProcess() || !makeGarbage() || !emptyEden()) {
      return false;
    }
    // The header keeps these for the next load.
    imageLayout.header = d.factors;
    persistIEEEInfNaN = d.ieee;
    persistShowHerald = !d.hideHerald;
    memset(viHeraldString, 0, sizeof viHeraldString);
    // The length is not checked here but relies on the limit in parseDescription; a description
    // put together by other code must keep to it. The memset before it clears whatever a shorter
    // text does not cover.
    memcpy(viHeraldString, d.herald.data(), d.herald.size());
    memset(vmIdString, 0, sizeof vmIdString);
    strncpy(vmIdString, "quelmar image", sizeof vmIdString - 1);
    return true;
  }
};

}  // namespace

bool buildMemory(const BuildDescription &d, std::string &error) {
  // The braces fill the fields by position, so a change to the order of Builder's fields must be
  // made here too. The Builder itself is dropped on return, while the objects it made stay in the
  // engine's spaces.
  Builder b{d, error, {}, {}};
  return b.build();
}

bool writeBuiltImage(const BuildDescription &d, const std::string &path, std::string &error) {
  uint32_t written = 0;
  // Writes whatever memory is in place at the time, so buildMemory must have succeeded first; d
  // supplies only the policy. A nonzero result is treated as an errno value for the message.
  int r = snapshotToFile(path.c_str(), d.policy, &written);
  if (r) {
    error = "cannot write " + path + ": " + strerror(r);
    return false;
  }
  return true;
}

// The check of a loaded heap before anything runs on it.
//
// Design: the heap verifier's object rules (a class word names a live
// header, every pointer slot is an immediate or a live header, every body
// lies in its space) applied to a heap that nothing vouches for yet, so no
// word is followed before it has been found inside a loaded region. It runs
// in two steps of the loader:
// - verifyLoadedHeapStructure, right after relocation: the past-space walk,
//   the object tables, every object's class word, flags, body (inside its
//   space, overlapping no other body) and pointer slots, old data covered
//   exactly by bodies and free chunks (whose number and words it counts:
//   loadedFreeCounts), and the registry's size and first free slot;
// - verifyLoadedHeapRoots, once the registry is installed and byte objects
//   are in this machine's order: every class that objects name and the
//   registry's class slots are classes, superclass chains end in nil, the
//   methods of every method dictionary have headers and literal counts that
//   fit, and the scheduler, the active process, the run lists and the
//   context chains that start-up resumes have the shapes it reads.
// Both are linear in the heap (a bit per word of the loaded data, a table of
// the distinct classes) and change nothing.
#include "mman/mmVerify.h"

#include <cstdarg>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "mman/mmAccess.h"
#include "mman/mmLoad.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmProcess.h"
#include "mman/mmRegistry.h"
#include "mman/mmRelocate.h"
#include "stack/stackFrame.h"
#include "tran/methodCheck.h"

namespace {

constexpr auto &fail = verifyFailure;

bool within(uint64_t start, uint64_t end, uint32_t low, uint32_t high) {
  return start >= low && end <= high && start <= end;
}

// The words of one region that bodies (and past-space headers) take: no
// word may be taken twice, or storing into one object would change another.
struct Claims {
  uint32_t base = 0, end = 0;
  std::vector<uint32_t> bits;
  void reset(uint32_t from, uint32_t to) {
    base = from;
    end = to;
    bits.assign((to - from) / 4 / 32 + 1, 0);
  }
  bool covers(uint64_t start, uint64_t stop) const { return start >= base && stop <= end; }
  // Takes the words [start, stop); false when one was taken already.
  bool take(uint32_t start, uint32_t stop) {
    for (uint32_t w = (start - base) / 4, last = (stop - base + 3) / 4; w < last;) {
      uint32_t &word = bits[w / 32];
      if (w % 32 == 0 && last - w >= 32) {
        if (word) return false;
        word = ~0u;
        w += 32;
        continue;
      }
      uint32_t bit = 1u << (w % 32);
      if (word & bit) return false;
      word |= bit;
      w++;
    }
    return true;
  }
};

// What the structure step learnt, for the roots step.
struct LoadCheck {
  Claims claims[3];  // past space, old data, perm data
  std::vector<uint32_t> pastHeaders;  // a bit per word of past space
  std::unordered_set<Oop> classes;    // every class word that objects hold (and, later, the registry's)
  uint32_t objects = 0;
  bool permDeferred = false;
  uint32_t freeChunks = 0;  // what the old-space free lists hold
  uint64_t freeWords = 0;
} state;

LoadedFreeCounts lastFreeCounts;

bool pastHeaderAt(uint32_t a) {
  const LoadedRegions &r = loadedRegions;
  if (a < r.pastStart || a >= r.pastTop) return false;
  uint32_t word = (a - r.pastStart) / 4;
  return (state.pastHeaders[word / 32] >> (word % 32)) & 1;
}

// A reference that may be followed: the header of an object of the loaded
// heap (a vacant old header kept for the rt counts, it gets a class later).
bool liveHeader(Oop o) {
  const LoadedRegions &r = loadedRegions;
  if (!isHeapOop(o) || o == 0) return false;
  if (o >= r.oldLowest && o <= r.oldHighest && (o - r.oldLowest) % headerBytes == 0) {
    ObjectHeader *h = hdr(o);
    return h->classWord || (vacantHeadersKept && (h->flags & (fInRt | fMarked)) && !h->dataPtr);
  }
  if (o >= r.permLowest && o <= r.permHighest && (o - r.permLowest) % headerBytes == 0)
    return hdr(o)->classWord != 0;
  return pastHeaderAt(o);
}

bool validRef(Oop o) { return isImmediate(o) ? true : liveHeader(o); }

bool inInlineData(uint64_t start, uint64_t end) {
  const LoadedRegions &r = loadedRegions;
  return within(start, end, r.pastStart, r.pastTop) || within(start, end, r.oldDataStart, r.oldDataTop) ||
         within(start, end, r.permDataStart, r.permDataTop);
}

// Takes the words of an inline body (already found inside its region).
bool claim(uint32_t start, uint32_t stop) {
  for (Claims &c : state.claims)
    if (c.covers(start, stop)) return c.take(start, stop);
  return false;
}

// The body of a header lies in the space its size code says.
const char *body(ObjectHeader *h) {
  const LoadedRegions &r = loadedRegions;
  uint32_t a = oopOf(h), code = sizeCode(h), p = h->dataPtr;
  if (code > sizeCodeFixed) return fail("object 0x%x has size code %u", a, code);
  // Large and fixed space hold byte bodies only: no collector looks for
  // references there, and the relocation moves none.
  if (hasPointers(h) && (code == sizeCodeLarge || code == sizeCodeFixed))
    return fail("object 0x%x has pointers in its %s body", a, code == sizeCodeLarge ? "large" : "fixed");
  // An empty old or perm object has no body (the relocation clears it).
  if (code == 0 && p && !isNewAddress(a)) return fail("object 0x%x has no size but a body at 0x%x", a, p);
  if (code == 0) return nullptr;
  if (!p || (p & 3)) return fail("object 0x%x has size code %u and body 0x%x", a, code, p);
  if (code < sizeCodeExtended) {
    uint64_t end = p + ((code + 3ull) & ~3ull);
    if (!inInlineData(p, end)) return fail("object 0x%x has its body 0x%x outside its space", a, p);
    if (!claim(p, (uint32_t)end)) return fail("object 0x%x has its body 0x%x inside another", a, p);
    return nullptr;
  }
  uint32_t low = r.pastStart, high = r.pastTop;
  bool sizeWordIn = inInlineData(p - 4ull, p);
  if (code == sizeCodeLarge) low = r.largeArea, high = r.largeLowMark, sizeWordIn = within(p - 4ull, p, low, high);
  if (code == sizeCodeFixed) low = r.fixedArea, high = r.fixedLowMark, sizeWordIn = within(p - 4ull, p, low, high);
  if (p < 4 || !sizeWordIn) return fail("object 0x%x has its size word outside its space", a);
  uint32_t bytes = bodyOf(h)[-1];
  uint64_t end = p + ((bytes + 3ull) & ~3ull);
  bool in = code == sizeCodeExtended ? inInlineData(p, end) : within(p, end, low, high);
  if (!in) return fail("object 0x%x has a body of %u bytes at 0x%x outside its space", a, bytes, p);
  if (code == sizeCodeExtended && bytes <= maxInlineSize) return fail("object 0x%x has size word %u with code 2016", a, bytes);
  if (code == sizeCodeExtended && !claim(p - 4, (uint32_t)end)) return fail("object 0x%x has its body 0x%x inside another", a, p);
  return nullptr;
}

// The class word and pointer slots of an object.
const char *references(ObjectHeader *h) {
  uint32_t a = oopOf(h);
  Oop cls = h->classWord;
  // A context saved while bound to a frame keeps its odd class word; the
  // engine finds its frame dead when it is used.
  if (cls & 1) {
    if (cls != hybridMethodContextClassWord && cls != hybridBlockContextClassWord)
      return fail("object 0x%x has class word 0x%x", a, cls);
  } else {
    if (!liveHeader(cls) || !hdr(cls)->classWord) return fail("object 0x%x has class 0x%x, which is no object", a, cls);
    state.classes.insert(cls);
  }
  if (hasPointers(h) && h->dataPtr && sizeCode(h)) {
    const Oop *slots = slotsOf(h);
    for (uint32_t i = 0, n = slotCount(h); i < n; i++)
      if (!validRef(slots[i])) return fail("object 0x%x slot %u holds 0x%x, which is no object", a, i, slots[i]);
  }
  return nullptr;
}

const char *object(ObjectHeader *h) {
  state.objects++;
  if (const char *e = body(h)) return e;
  // Perm objects left in place while old space moved are relocated one by
  // one from the remembered tables later: their references wait till then.
  if (state.permDeferred && isPermObj(h) && oopOf(h) != sysOopRegistryOop) return nullptr;
  return references(h);
}

// Past space walked as the relocation walks it, each step checked before
// the next header is read; marks the header of every object.
const char *walkPastSpace() {
  const LoadedRegions &r = loadedRegions;
  state.pastHeaders.assign((r.pastTop - r.pastStart) / 4 / 32 + 1, 0);
  writeNewSpaceEndMarkers();
  uint32_t a = r.pastStart;
  while (a < r.pastTop) {
    if ((uint64_t)a + headerBytes > r.pastTop) return fail("past space ends inside the header at 0x%x", a);
    ObjectHeader *h = hdr(a);
    uint64_t next;
    uint32_t code = sizeCode(h);
    if (isFiller(h)) {
      next = (uint64_t)a + headerBytes + 4ull * h->flags;
    } else if (code < sizeCodeExtended && h->dataPtr == a + headerBytes) {
      next = (uint64_t)a + headerBytes + ((code + 3u) & ~3u);
    } else if (code >= sizeCodeExtended && h->dataPtr == a + headerBytes + 4) {
      if ((uint64_t)a + headerBytes + 4 > r.pastTop) return fail("past object 0x%x has no size word", a);
      next = (uint64_t)a + headerBytes + 4 + ((bodyOf(h)[-1] + 3ull) & ~3ull);
    } else {
      uint32_t w = a + headerBytes < r.pastTop ? *(uint32_t *)(uintptr_t)(a + headerBytes) : 0;
      next = (uint64_t)a + headerBytes + ((w & 3) == 3 ? (w & ~3u) : 0);
    }
    if (next <= a || next > r.pastTop) return fail("the past-space walk leaves its space at 0x%x", a);
    if (!isFiller(h)) {
      uint32_t word = (a - r.pastStart) / 4;
      state.pastHeaders[word / 32] |= 1u << (word % 32);
      state.claims[0].take(a, a + headerBytes);
    }
    a = (uint32_t)next;
  }
  return nullptr;
}

template <typename F>
const char *eachTableObject(uint32_t lowest, uint32_t highest, F f) {
  for (uint32_t a = lowest; a <= highest && a >= lowest; a += headerBytes)
    if (hdr(a)->classWord)
      if (const char *e = f(hdr(a))) return e;
  return nullptr;
}

// Every object of the loaded image: the old and perm object tables, then
// past space's objects (fillers skipped).
template <typename F>
const char *eachLoadedObject(F f) {
  const LoadedRegions &r = loadedRegions;
  if (const char *e = eachTableObject(r.oldLowest, r.oldHighest, f)) return e;
  if (const char *e = eachTableObject(r.permLowest, r.permHighest, f)) return e;
  writeNewSpaceEndMarkers();
  for (uint32_t a = r.pastStart; a < r.pastTop; a = oopOf(getNextNewSpaceObj(hdr(a))))
    if (!isFiller(hdr(a)))
      if (const char *e = f(hdr(a))) return e;
  return nullptr;
}

uint32_t *wordsAt(uint32_t a) { return (uint32_t *)(uintptr_t)a; }

// A free chunk on the old-space lists: inside old data (or perm data, whose
// free list a promoting or demoting load has joined to them), overlapping
// no body and no other chunk (a chunk met twice is a circular list).
const char *freeChunk(uint32_t c, uint64_t words) {
  const LoadedRegions &r = loadedRegions;
  uint64_t end = c + 4 * words;
  bool old = within(c, end, r.oldDataStart, r.oldDataTop), perm = within(c, end, r.permDataStart, r.permDataTop);
  if (!words || (!old && !perm))
    return fail("the free chunk 0x%x of %llu words lies outside old data", c, (unsigned long long)words);
  if (!state.claims[old ? 1 : 2].take(c, (uint32_t)end))
    return fail("the free chunk 0x%x overlaps a body or another chunk", c);
  state.freeChunks++;
  state.freeWords += words;
  return nullptr;
}

// Old data is taken wholly by bodies and free chunks: compaction reads the
// first word of every chunk as the address of its owner or as a free
// chunk's size tag, so a word that belongs to neither would be followed.
const char *oldDataCoverage() {
  const LoadedRegions &r = loadedRegions;
  for (uint32_t n = 1; n <= exactFreeLists; n++)
    for (uint32_t c = oldSpaceSegs.lists[n]; c; c = wordsAt(c)[0])
      if (const char *e = freeChunk(c, n)) return e;
  std::vector<uint32_t> nodes;
  if (oldSpaceSegs.lists[0]) nodes.push_back(oldSpaceSegs.lists[0]);
  while (!nodes.empty()) {
    uint32_t node = nodes.back();
    nodes.pop_back();
    uint32_t tag = wordsAt(node)[ftSize];
    if ((tag & 3) != 3 || (tag >> 2) <= (uint32_t)exactFreeLists)
      return fail("the free chunk 0x%x has the size tag 0x%x", node, tag);
    if (const char *e = freeChunk(node, tag >> 2)) return e;
    for (uint32_t c = wordsAt(node)[ftChain]; c; c = wordsAt(c)[ftChain])
      if (const char *e = freeChunk(c, tag >> 2)) return e;
    for (uint32_t next : {wordsAt(node)[ftSmaller], wordsAt(node)[ftLarger]})
      if (next) nodes.push_back(next);
  }
  const std::vector<uint32_t> &bits = state.claims[1].bits;
  uint32_t words = (r.oldDataTop - r.oldDataStart) / 4;
  for (uint32_t w = 0; w < words; w++) {
    if (w % 32 == 0 && words - w >= 32 && bits[w / 32] == ~0u) {
      w += 31;
      continue;
    }
    if (!((bits[w / 32] >> (w % 32)) & 1))
      return fail("old data word 0x%x belongs to no object and no free chunk", r.oldDataStart + 4 * w);
  }
  return nullptr;
}

const char *structure(bool permDeferred) {
  const LoadedRegions &r = loadedRegions;
  state = LoadCheck{};
  state.permDeferred = permDeferred;
  state.claims[0].reset(r.pastStart, r.pastTop);
  state.claims[1].reset(r.oldDataStart, r.oldDataTop);
  state.claims[2].reset(r.permDataStart, r.permDataTop);
  if (const char *e = walkPastSpace()) return e;
  if (const char *e = eachLoadedObject(object)) return e;
  if (const char *e = oldDataCoverage()) return e;
  // The registry (its body checked by the relocation).
  if (!liveHeader(sysOopRegistryOop)) return fail("the registry 0x%x is no object", sysOopRegistryOop);
  ObjectHeader *registry = hdr(sysOopRegistryOop);
  if (!hasPointers(registry) || !registry->dataPtr || slotCount(registry) <= lastUsedFixedSlotX)
    return fail("the registry has %u slots", registry->dataPtr ? slotCount(registry) : 0);
  if (prevFirstFreeSlotX <= lastUsedFixedSlotX)
    return fail("the registry's first free slot %d lies among its fixed slots", prevFirstFreeSlotX);
  for (int i : {nilOopX, trueOopX, falseOopX, schedulerOopX})
    if (!isHeapOop(slotsOf(registry)[i])) return fail("registry slot %d holds 0x%x, which is no object", i, slotsOf(registry)[i]);
  return nullptr;
}

// ---- the roots step

struct Roots {
  Oop nil;
  std::unordered_map<Oop, bool> chainChecked;  // classes whose superclass chain ends in nil
  std::unordered_set<Oop> contextsSeen;

  bool pointers(Oop o, uint32_t slots) const {
    if (!isHeapOop(o) || o == nil) return false;
    ObjectHeader *h = hdr(o);
    return hasPointers(h) && h->dataPtr && sizeCode(h) && slotCount(h) >= slots;
  }
  const char *superclasses(Oop cls);
  const char *dictionary(Oop cls);
  const char *contextChain(Oop context, const char *owner);
  const char *process(Oop process);
  const char *scheduler();
};

const char *Roots::superclasses(Oop cls) {
  std::vector<Oop> walked;
  for (Oop c = cls; c != nil; c = slotsOf(hdr(c))[classSuperclassSlot]) {
    if (chainChecked.count(c)) break;
    if (!isClassLike(c)) return fail("class 0x%x has 0x%x in its superclass chain, which is no class", cls, c);
    if (walked.size() > state.objects) return fail("the superclass chain of class 0x%x is circular", cls);
    walked.push_back(c);
  }
  for (Oop c : walked) chainChecked[c] = true;
  return nullptr;
}

const char *Roots::dictionary(Oop cls) {
  Oop d = slotsOf(hdr(cls))[1];
  if (d == nil || isImmediate(d)) return nullptr;
  ObjectHeader *h = hdr(d);
  if (!hasPointers(h) || !h->dataPtr || !sizeCode(h)) return nullptr;
  Oop dictionaryClass = classOf(d);
  if (!isClassLike(dictionaryClass)) return fail("the method dictionary of class 0x%x has no class", cls);
  uint32_t named = namedSlotsOfFormat(classFormat(dictionaryClass)), n = slotCount(h);
  for (uint32_t i = named + 1; i < n; i += 2) {
    Oop m = slotsOf(h)[i];
    if (m == nil) continue;
    if (const char *p = methodObjectProblem(m)) return fail("method 0x%x of class 0x%x: %s", m, cls, p);
    // A send passes as many arguments as its selector names; a method that
    // declares another number would take its frame from the wrong words.
    int expected = selectorArgCount(slotsOf(h)[i - 1]);
    if (expected >= 0 && methodArgCount(m) != expected)
      return fail("method 0x%x of class 0x%x declares %d arguments for a selector of %d", m, cls, methodArgCount(m),
                  expected);
  }
  return nullptr;
}

const char *Roots::contextChain(Oop context, const char *owner) {
  Oop methodContext = sysOop(methodContextClassX), blockContext = sysOop(blockContextClassX);
  for (Oop c = context; c != nil; c = contextSlots(c)[ctxSender]) {
    if (!contextsSeen.insert(c).second) return nullptr;  // checked from another chain (or circular: it ends there)
    if (isHeapOop(c) && (hdr(c)->classWord & 1)) return nullptr;  // bound to a frame when saved: found dead later
    if (!pointers(c, ctxStack + 1) || (hdr(c)->classWord != methodContext && hdr(c)->classWord != blockContext))
      return fail("%s refers to 0x%x, which is no context", owner, c);
    Oop *slots = contextSlots(c);
    if (!isSmallInteger(slots[ctxPc]) || !isSmallInteger(slots[ctxSp]))
      return fail("context 0x%x has no pc or sp", c);
    if (const char *p = methodObjectProblem(slots[ctxMethod])) return fail("context 0x%x: %s", c, p);
    Oop stack = slots[ctxStack];
    if (stack != nil && !pointers(stack, 0)) return fail("context 0x%x has a stack that holds no objects", c);
  }
  return nullptr;
}

const char *Roots::process(Oop p) {
  if (!pointers(p, procMyListSlot + 1)) return fail("the scheduler refers to 0x%x, which is no process", p);
  return contextChain(slotsOf(hdr(p))[suspendedCtxX], "a process");
}

const char *Roots::scheduler() {
  Oop s = sysOop(schedulerOopX);
  if (s == nil) return nullptr;
  if (!pointers(s, schedActiveProcessSlot + 1)) return fail("the scheduler 0x%x has too few slots", s);
  Oop active = slotsOf(hdr(s))[schedActiveProcessSlot];
  if (active != nil)
    if (const char *e = process(active)) return e;
  Oop lists = slotsOf(hdr(s))[schedRunListsSlot];
  if (!pointers(lists, 0)) return fail("the scheduler's run lists 0x%x are no Array", lists);
  for (uint32_t i = 0, n = slotCount(hdr(lists)); i < n; i++) {
    Oop list = slotsOf(hdr(lists))[i];
    if (list == nil) continue;
    if (!pointers(list, listLastLinkSlot + 1)) return fail("run list %u is 0x%x, which is no list", i + 1, list);
    uint32_t steps = 0;
    for (Oop p = slotsOf(hdr(list))[listFirstLinkSlot]; p != nil; p = slotsOf(hdr(p))[procNextLinkSlot]) {
      if (++steps > state.objects) return fail("run list %u is circular", i + 1);
      if (const char *e = process(p)) return e;
    }
  }
  return nullptr;
}

// An object has at least the named slots its class gives its instances:
// the class's methods read them by the class's layout, not the object's
// size. (A metaclass made an instance of another metaclass had six slots
// where the methods found read nine, past its body.) Run once every class
// is known to be class-shaped.
const char *fitsItsClass(ObjectHeader *h) {
  Oop cls = h->classWord;
  if (cls & 1) return nullptr;  // bound to a frame when saved: found dead later
  uint32_t named = namedSlotsOfFormat(classFormat(cls));
  uint32_t slots = pointerSlotsOf(h);
  if (named > slots)
    return fail("object 0x%x has %u slots, fewer than the %u its class 0x%x names", oopOf(h), slots, named, cls);
  return nullptr;
}

const char *roots() {
  const LoadedRegions &lr = loadedRegions;
  if (state.permDeferred)
    if (const char *e = eachTableObject(lr.permLowest, lr.permHighest, references)) return e;
  // Until the registry's classes join them below, the classes are those
  // that objects hold. SmallInteger's and Character's methods take their
  // receivers for tagged values: a heap object of theirs, or of a class
  // below them, would be read as one. (The walk is bounded; a circular
  // chain is reported below.)
  for (Oop c : state.classes)
    if (inheritsFromImmediateClass(c))
      return fail("objects have 0x%x as their class, whose instances are immediates", c);
  Roots r;
  r.nil = nilOop();
  static const int classSlots[] = {methodContextClassX, blockContextClassX, blockClassX, smallIntegerClassX,
                                   characterClassX, floatClassX, pointClassX, messageClassX, arrayClassX,
                                   semaphoreClassX, byteStringClassX, largePositiveIntegerClassX, cDataClassX,
                                   byteSymbolClassX, byteArrayClassX, largeNegativeIntegerClassX,
                                   twoByteStringClassX, twoByteSymbolClassX, doubleClassX, weakArrayClassX};
  for (int i : classSlots) {
    Oop c = sysOop(i);
    if (c != r.nil && !isClassLike(c)) return fail("registry slot %d holds 0x%x, which is no class", i, c);
    if (c != r.nil) state.classes.insert(c);
  }
  Oop specials = sysOop(specialSelectorsX);
  if (specials != r.nil) {
    if (!r.pointers(specials, 0)) return fail("the special selectors 0x%x are no Array", specials);
    for (uint32_t i = 1, n = slotCount(hdr(specials)); i < n; i += 2) {
      Oop count = slotsOf(hdr(specials))[i];
      if (!isSmallInteger(count) || smallIntegerValue(count) < 0 || smallIntegerValue(count) > 255)
        return fail("special selector %u has the argument count 0x%x", i / 2 + 1, count);
      // Every special send of the slot is sent this selector: one that is
      // no Symbol is understood by nothing, and the kernel's own error
      // reporting (which sends size, at:, ...) then recursed silently.
      Oop selector = slotsOf(hdr(specials))[i - 1];
      if (!isSymbol(selector))
        return fail("special selector %u is 0x%x, which is no Symbol", i / 2 + 1, selector);
      // A special send passes the count's arguments to a method that takes
      // what its selector names: any other count unbalances the stack.
      int expected = selectorArgCount(selector);
      if (expected >= 0 && smallIntegerValue(count) != expected)
        return fail("special selector %u has the argument count %d for a selector of %d", i / 2 + 1,
                    smallIntegerValue(count), expected);
    }
  }
  // The engine sends these selectors itself, with these numbers of
  // arguments; a method found for a selector that names another number
  // would read its frame from the wrong words. The unwinding return's
  // selector is left out: images built without the kernel hold one of one
  // argument there, and they load as they always have.
  static const struct {
    int slot, count;
  } sentSelectors[] = {{dnuSelectorX, 1},          {cannotReturnSelectorX, 1}, {mustBeBooleanSelectorX, 0},
                       {cannotResumeSelectorX, 0}, {badBytecodeSelectorX, 1},  {attemptToAssignSelectorX, 2}};
  for (const auto &s : sentSelectors) {
    int named = selectorArgCount(sysOop(s.slot));
    if (named >= 0 && named != s.count)
      return fail("registry slot %d holds a selector of %d arguments, which the engine sends with %d", s.slot, named,
                  s.count);
  }
  for (Oop c : state.classes) {
    if (!isClassLike(c)) return fail("objects have 0x%x as their class, which is no class", c);
    if (const char *e = r.superclasses(c)) return e;
  }
  // A class's class names the class's own slots (superclass, methods,
  // format): else at:put: reaches them as indexed slots and changes the
  // layout under its instances.
  for (Oop c : state.classes) {
    Oop meta = hdr(c)->classWord;
    if (!(meta & 1) && isClassLike(meta) && namedSlotsOfFormat(classFormat(meta)) <= (uint32_t)classFormatSlot)
      return fail("class 0x%x is an instance of 0x%x, whose format names %u slots", c, meta,
                  namedSlotsOfFormat(classFormat(meta)));
  }
  if (const char *e = eachLoadedObject(fitsItsClass)) return e;
  for (Oop c : state.classes)
    if (const char *e = r.dictionary(c)) return e;
  return r.scheduler();
}

}  // namespace

const char *verifyLoadedHeapStructure(int permDeferred) {
  const char *e = structure(permDeferred != 0);
  lastFreeCounts = {state.freeChunks, state.freeWords};
  return e;
}

LoadedFreeCounts loadedFreeCounts(void) { return lastFreeCounts; }

const char *verifyLoadedHeapRoots(void) {
  const char *e = roots();
  state = LoadCheck{};
  return e;
}

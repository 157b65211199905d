// The heap verifier.
//
// It checks, in this order: the registry and the immediate table; the new
// space bounds and that eden and past space walk header by header exactly to
// their first free word, with every body that become moved away from its
// header lying under a filler; the old segments (order, links, gaps) and their
// object tables with the free-header list; perm space's table; that bodies
// and free chunks never overlap and lie in segment data; the free lists, the
// occupancy map, the size tree and the free counts; then every live object:
// its class word, size code and size word, every reference it holds (an
// immediate or a live header), and its remembered-table bits; finally the rt
// and the oldRt themselves. Large space and every fixed-space segment have
// their block tables checked (mmBlockTable.h), and every body there must be
// owned by exactly the live header that points at it. Being a debugging aid it may allocate C memory
// freely; it never changes the heap except for the new-space end markers.
#include "mman/mmVerify.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "mman/mmFixedSpace.h"
#include "mman/mmIncGC.h"
#include "mman/mmKernel.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmOopStack.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"

// The description of a broken invariant, shared with the load check; it
// lives until the next failure is described.
const char *verifyFailure(const char *format, ...) {
  // Static storage lets callers return the text up through several levels without freeing it.
  // vsnprintf cuts a longer text at 511 characters plus the terminator.
  static char message[512];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);
  return message;
}

namespace {

// A reference to the function, so the checks below get a short name while verifyFailure itself
// stays visible outside this file.
constexpr auto &fail = verifyFailure;

// A half-open address range: end is the first byte after it, so two ranges may touch without
// overlapping. The last two fields serve the failure messages; what points at string literals and
// is not owned.
struct Interval {
  uint32_t start, end;
  const char *what;
  uint32_t owner;
};

// The state of one verification run. The checks return null or a failure text, and the early ones
// gather the sets that later ones look things up in, so the call order in verifyHeap matters.
struct Verifier {
  // Exact header addresses found by walking new space and the object tables. A reference into the
  // middle of an object is therefore not found here and counts as broken.
  std::unordered_set<uint32_t> live;
  // These sets catch duplicate entries while the tables are read, and later let object() confirm
  // that a header with its bit set really is entered.
  std::unordered_set<uint32_t> rtEntries;
  std::unordered_set<uint32_t> oldRtEntries;
  std::unordered_set<uint32_t> oldRtSegments;
  // Bodies in old and perm data together with the free chunks, collected by table(), freeLists()
  // and tree() and compared with each other in intervals().
  std::vector<Interval> data;
  // Filled by walkArea() for eden and past space together, so a body whose header is in one area
  // may lie under a filler in the other.
  std::vector<Interval> fillers, movedBodies;
  std::vector<ObjectHeader *> objects;
  // Block entries keyed by the address of the owning header; foreignBody() uses them to get from
  // an object to its block.
  std::unordered_map<uint32_t, const BlockTableEntry *> largeOwners, fixedOwners;

  const char *registry();
  const char *newSpace();
  const char *walkArea(const char *name, uint32_t from, uint32_t to);
  const char *movedBodiesUnderFillers();
  const char *segments();
  const char *table(const OldSegment *s, bool perm, std::unordered_set<uint32_t> &freeHeaders);
  const char *freeLists(uint32_t &chunks, uint64_t &words);
  const char *tree(uint32_t node, uint32_t parent, uint32_t low, uint32_t high, uint32_t &chunks, uint64_t &words);
  const char *intervals();
  const char *rememberedTables();
  const char *object(ObjectHeader *h);
  const char *incremental();
  bool unsweptGarbage(Oop o) const;
  const char *blockTables();
  const char *owners(const BlockTable &t, std::unordered_map<uint32_t, const BlockTableEntry *> &map, const char *space);
  const char *foreignBody(ObjectHeader *h);
  bool validRef(Oop o) const { return isImmediate(o) ? (o & 3) != 2 || false : live.count(o) != 0; }
};

// The range has to fit into a single segment; one that runs from one segment's data into the next
// is refused.
bool inAnyOldData(uint32_t start, uint32_t end) {
  for (OldSegment *s = oldSpaceSegs.first; s; s = s->next)
    if (start >= s->dataStart && end <= s->dataTop) return true;
  return false;
}

// Runs first because later checks read registry slots through sysOop. The live set is still empty
// here, so only the kind of address can be tested; verifyHeap looks the registry up among the live
// objects once the tables have been read.
const char *Verifier::registry() {
  Oop r = sysOopRegistryOop;
  if (!r || !isHeapOop(r) || isNewAddress(r)) return fail("registry 0x%x is not an old or perm object", r);
  ObjectHeader *h = hdr(r);
  if (!hasPointers(h)) return fail("registry 0x%x holds no pointers", r);
  if (sysOopRegistry != slotsOf(h)) return fail("sysOopRegistry 0x%x is not the registry's body 0x%x",
                                                (uint32_t)(uintptr_t)sysOopRegistry, h->dataPtr);
  if ((int)slotCount(h) < fixedSysOopSlots) return fail("registry has %u slots", slotCount(h));
  // A value equal to the slot count is accepted: it means that no free slot is left.
  if (firstFreeSlotX < fixedSysOopSlots || firstFreeSlotX > (int)slotCount(h))
    return fail("firstFreeSlotX %d outside 64..%u", firstFreeSlotX, slotCount(h));
  // The table repeats two registry slots, so code that changes either slot has to change the table
  // with it.
  if (immediateTable[1] != sysOop(characterClassX) || immediateTable[3] != sysOop(smallIntegerClassX))
    return fail("immediateTable does not follow registry slots 8 and 7");
  if (immediateTable[0] || immediateTable[2]) return fail("immediateTable entries 0 and 2 are not 0");
  return nullptr;
}

// Steps from header to header, trusting each header's size for the next address. Since the walk
// must land exactly on the end, one wrong size shows up: with to at 0x1040, a last step from
// 0x1030 to 0x1048 leaves the loop and fails the final comparison.
const char *Verifier::walkArea(const char *name, uint32_t from, uint32_t to) {
  uint32_t a = from;
  while (a < to) {
    ObjectHeader *h = hdr(a);
    if (isFiller(h)) {
      if (h->dataPtr) return fail("%s filler 0x%x has dataPtr 0x%x", name, a, h->dataPtr);
      // A filler keeps in flags the number of words that follow its header. With flags 5 it covers
      // 20 bytes after the header; with 0 it is a bare header that can cover no body.
      if (h->flags) fillers.push_back({a + headerBytes, a + headerBytes + 4 * h->flags, "filler", a});
    } else {
      uint32_t code = sizeCode(h);
      // An inline body starts right behind the header, or 4 bytes later when an extended size word
      // stands between the two.
      bool inlineBody = (code < sizeCodeExtended && h->dataPtr == a + headerBytes) ||
                        (code == sizeCodeExtended && h->dataPtr == a + headerBytes + 4);
      // Large and fixed bodies lie outside new space. Here they are just let through;
      // foreignBody() matches them with their blocks later.
      bool foreign = code == sizeCodeLarge || code == sizeCodeFixed;
      // What remains acceptable is a body elsewhere in new space, left there when become exchanged
      // bodies.
      bool moved = !inlineBody && !foreign && code <= sizeCodeExtended && isNewAddress(h->dataPtr) &&
                   h->dataPtr >= newSpaceLowerBound;
      if (!inlineBody && !foreign && !moved)
        return fail("%s object 0x%x has its body at 0x%x (size code %u)", name, a, h->dataPtr, code);
      if (moved && code) {
        // The range takes in the size word in front of an extended body and rounds the end up to a
        // whole word: a 10-byte body at 0x2000 with a plain size code occupies 0x2000 to 0x200c.
        uint32_t start = h->dataPtr - (code == sizeCodeExtended ? 4 : 0);
        movedBodies.push_back({start, h->dataPtr + ((byteSize(h) + 3) & ~3u), "moved body of", a});
      }
      // Sizes up to maxInlineSize belong in the size code itself, so a size word that small means
      // that code and size disagree. The word can be read because the body's position was accepted
      // above.
      if (code == sizeCodeExtended && bodyOf(h)[-1] <= maxInlineSize)
        return fail("%s object 0x%x has size word %u with code 2016", name, a, bodyOf(h)[-1]);
      live.insert(a);
      objects.push_back(h);
    }
    uint32_t next = oopOf(getNextNewSpaceObj(h));
    // A step of zero or backwards, including one that wraps around, would keep the loop from
    // ending.
    if (next <= a) return fail("%s walk does not advance at 0x%x", name, a);
    a = next;
  }
  if (a != to) return fail("%s walk ends at 0x%x, not at its first free word 0x%x", name, a, to);
  return nullptr;
}

// Checks the bounds before anything is walked, because the walks rely on them. The allocation
// pointer and the limit are each held between begin and end, but no order between those two is
// demanded.
const char *Verifier::newSpace() {
  if (!(eden.begin <= eden.cur && eden.cur <= eden.end && eden.begin <= eden.limit && eden.limit <= eden.end))
    return fail("eden {0x%x, 0x%x, 0x%x, 0x%x} out of order", eden.begin, eden.cur, eden.limit, eden.end);
  if (eden.end != oldNewSpaceBoundary) return fail("eden ends at 0x%x, not at oldNewSpaceBoundary", eden.end);
  for (const SurvivorSpace *s : {&pastSpace, &futureSpace})
    if (!(s->start <= s->top && s->top <= s->end && s->start >= newSpaceLowerBound))
      return fail("survivor space {0x%x, 0x%x, 0x%x} out of order", s->start, s->top, s->end);
  // Future space has to be empty at this point, which is why only eden and past space are walked
  // below.
  if (futureSpace.top != futureSpace.start) return fail("future space is not empty");
  writeNewSpaceEndMarkers();
  if (const char *e = walkArea("eden", eden.begin, eden.cur)) return e;
  if (const char *e = walkArea("past space", pastSpace.start, pastSpace.top)) return e;
  return movedBodiesUnderFillers();
}

// A new header whose body was moved (become) owns a body that lies in the
// words of a filler, where no walk reads it as objects; no two such bodies
// overlap.
const char *Verifier::movedBodiesUnderFillers() {
  auto byStart = [](const Interval &x, const Interval &y) { return x.start < y.start; };
  std::sort(fillers.begin(), fillers.end(), byStart);
  std::sort(movedBodies.begin(), movedBodies.end(), byStart);
  for (size_t i = 0; i < movedBodies.size(); i++) {
    const Interval &b = movedBodies[i];
    // After sorting by start, comparing neighbours is enough: if no body reaches into the next
    // one, no two overlap.
    if (i && movedBodies[i - 1].end > b.start)
      return fail("moved body of 0x%x overlaps that of 0x%x", b.owner, movedBodies[i - 1].owner);
    // upper_bound gives the first filler starting after the body, so the one before it is the only
    // candidate. With fillers 0x100-0x140 and 0x200-0x220, a body at 0x110-0x130 gets the first,
    // which reaches far enough. Two adjacent fillers do not count as joint cover.
    auto f = std::upper_bound(fillers.begin(), fillers.end(), b, byStart);
    if (f == fillers.begin() || std::prev(f)->end < b.end)
      return fail("moved body of 0x%x (0x%x-0x%x) is not covered by a filler", b.owner, b.start, b.end);
  }
  return nullptr;
}

// Reads one object table and enters its objects as live. Vacant headers and the free-header list
// must agree both ways, so freeHeaders has to be complete before the first call. Perm space gets
// the same set, as none of its headers may be on the list.
const char *Verifier::table(const OldSegment *s, bool perm, std::unordered_set<uint32_t> &freeHeaders) {
  if ((s->highestHeader - s->tableLowMark) % headerBytes) return fail("object table of 0x%x misaligned", s->dataStart);
  // The low mark lies one header below the lowest header in use, and highestHeader is itself in
  // use, hence the shifted start and the inclusive end. When both marks are equal the table is
  // empty.
  for (uint32_t a = s->tableLowMark + headerBytes; a <= s->highestHeader; a += headerBytes) {
    ObjectHeader *h = hdr(a);
    if (isFiller(h)) {
      if (perm) return fail("perm header 0x%x has no class", a);
      if (!freeHeaders.count(a)) return fail("vacant header 0x%x is not on the free-header list", a);
      continue;
    }
    if (freeHeaders.count(a)) return fail("header 0x%x on the free-header list has class 0x%x", a, h->classWord);
    if (perm && !isMarked(h)) return fail("perm object 0x%x is not marked", a);
    live.insert(a);
    objects.push_back(h);
    uint32_t code = sizeCode(h);
    // Leaves out bodies that take no room in segment data: absent or empty ones, those in large or
    // fixed space, and those of old headers that lie in new space.
    if (h->dataPtr && code && code <= sizeCodeExtended && !isNewAddress(h->dataPtr)) {
      uint32_t start = h->dataPtr - (code == sizeCodeExtended ? 4 : 0);
      data.push_back({start, start + bodyBlockWords(byteSize(h)) * 4, "body of", a});
    }
  }
  return nullptr;
}

// Validates the segment list first, then the free-header list, then the tables, since each step
// follows pointers that the one before has checked.
const char *Verifier::segments() {
  saveOldSpace();
  if (!oldSpaceSegs.first || oldSpaceSegs.first->prev) return fail("old space has no proper first segment");
  if (oldSpaceSegs.last->next) return fail("the last old segment has a successor");
  bool currentFound = false;
  for (OldSegment *s = oldSpaceSegs.first; s; s = s->next) {
    uint32_t a = (uint32_t)(uintptr_t)s;
    // The first segment may lie below the boundary once perm space has been absorbed.
    if (a < oldPermSpaceBoundary && !(permSpaceAbsorbed && s == oldSpaceSegs.first))
      return fail("old segment 0x%x lies below oldPermSpaceBoundary", a);
    // Demanding rising addresses also guarantees that the loop ends, since a link back to an
    // earlier segment is refused.
    if (s->next && (s->next <= s || s->next->prev != s)) return fail("old segment 0x%x is badly linked", a);
    if (!s->next && s != oldSpaceSegs.last) return fail("old segment 0x%x ends the list but is not last", a);
    if (s->dataStart != a + sizeof(OldSegment)) return fail("old segment 0x%x data starts at 0x%x", a, s->dataStart);
    // Data may reach up to the lowest header in use, one header above the low mark; at that point
    // the segment has no gap left between data and table.
    if (!(s->dataStart <= s->dataTop && s->dataTop <= s->tableLowMark + headerBytes &&
          s->tableLowMark <= s->highestHeader))
      return fail("old segment 0x%x: data 0x%x-0x%x, table 0x%x-0x%x out of order", a, s->dataStart, s->dataTop,
                  s->tableLowMark, s->highestHeader);
    currentFound |= s == oldSpaceSegs.current;
  }
  if (!currentFound) return fail("the current old segment is not in the list");
  std::unordered_set<uint32_t> freeHeaders;
  uint32_t n = 0;
  // Vacant headers are chained through dataPtr. The address is tested before the loop reads the
  // next link from it, and an entry met a second time fails the insert, so a cyclic list ends the
  // walk.
  for (uint32_t f = oldSpaceSegs.freeHeaderList; f; f = hdr(f)->dataPtr, n++) {
    if (!addressInOldOt(f) || !freeHeaders.insert(f).second)
      return fail("free-header list entry 0x%x is not a vacant old header", f);
  }
  if (n != oldSpaceSegs.freeHeaderCount) return fail("free-header count %u, list holds %u", oldSpaceSegs.freeHeaderCount, n);
  for (OldSegment *s = oldSpaceSegs.first; s; s = s->next)
    if (const char *e = table(s, false, freeHeaders)) return e;
  if (permSpaceExists) {
    if (const char *e = table(&permSpace, true, freeHeaders)) return e;
  }
  return nullptr;
}

// Checks a binary search tree keyed by chunk size, with low and high as exclusive bounds. Below a
// root of 400 words the smaller side must stay under 400 and the larger side above it. The bounds
// narrow at each level, so a link back to an ancestor is refused instead of recursing forever.
const char *Verifier::tree(uint32_t node, uint32_t parent, uint32_t low, uint32_t high, uint32_t &chunks,
                           uint64_t &words) {
  if (!node) return nullptr;
  uint32_t *w = (uint32_t *)(uintptr_t)node;
  uint32_t tag = w[ftSize];
  // The tag holds the word count above two low bits that must both be set: 0x1a3 stands for 104
  // words.
  uint32_t size = tag >> 2;
  if ((tag & 3) != 3 || size <= exactFreeLists) return fail("size-tree node 0x%x has size tag 0x%x", node, tag);
  if (size <= low || size >= high) return fail("size-tree node 0x%x (%u words) breaks the order", node, size);
  if (w[ftParent] != parent) return fail("size-tree node 0x%x has parent 0x%x, not 0x%x", node, w[ftParent], parent);
  // Chunks of equal size hang off the tree node in a chain. The loop starts with the node itself,
  // so it is counted here too; parent and child links are checked for the node alone.
  for (uint32_t c = node; c; c = ((uint32_t *)(uintptr_t)c)[ftChain]) {
    if (((uint32_t *)(uintptr_t)c)[ftSize] != tag) return fail("chained chunk 0x%x differs in size from 0x%x", c, node);
    data.push_back({c, c + size * 4, "free chunk", c});
    chunks++;
    words += size;
    // The chain has no set of visited chunks, so this ceiling on the running total is what stops a
    // cycle.
    if (chunks > 100000000) return fail("size tree loops");
  }
  if (const char *e = tree(w[ftSmaller], node, low, size, chunks, words)) return e;
  return tree(w[ftLarger], node, size, high, chunks, words);
}

// List n holds chunks of exactly n words, linked through their first word, while slot 0 holds the
// root of the size tree for bigger chunks. The totals are added up in the caller's variables, to
// be compared with the recorded free counts.
const char *Verifier::freeLists(uint32_t &chunks, uint64_t &words) {
  for (uint32_t n = 1; n <= exactFreeLists; n++) {
    uint32_t head = oldSpaceSegs.lists[n];
    // List n has bit n - 1: list 33 is bit 0 of word 1. A set bit over an empty list is tolerated;
    // a clear bit over a filled list is a failure.
    bool bit = (oldSpaceSegs.occupancy[(n - 1) >> 5] >> ((n - 1) & 31)) & 1;
    if (head && !bit) return fail("exact list %u is not empty but its occupancy bit is clear", n);
    for (uint32_t c = head; c; c = *(uint32_t *)(uintptr_t)c) {
      data.push_back({c, c + n * 4, "free chunk", c});
      chunks++;
      words += n;
      if (chunks > 100000000) return fail("exact list %u loops", n);
    }
  }
  return tree(oldSpaceSegs.lists[0], 0, 0, 0xffffffff, chunks, words);
}

// Needs the bodies from table() and the chunks from freeLists() in one vector; sorted by start,
// any overlap appears between neighbours.
const char *Verifier::intervals() {
  std::sort(data.begin(), data.end(), [](const Interval &a, const Interval &b) { return a.start < b.start; });
  for (size_t i = 0; i < data.size(); i++) {
    const Interval &d = data[i];
    bool inPerm = d.start >= permSpace.dataStart && d.end <= permSpace.dataTop;
    if (!inPerm && !inAnyOldData(d.start, d.end))
      return fail("%s 0x%x (0x%x-0x%x) lies outside segment data", d.what, d.owner, d.start, d.end);
    if (i && data[i - 1].end > d.start)
      return fail("%s 0x%x overlaps %s 0x%x", d.what, d.owner, data[i - 1].what, data[i - 1].owner);
  }
  return nullptr;
}

// Goes from entries to objects: each must be live and carry its bit. The opposite direction, from
// a bit to its entry, is left to object(), which needs the sets filled here.
const char *Verifier::rememberedTables() {
  if (!rt.table) return nullptr;
  if (rt.table != sysOop(rtOopX)) return fail("the rt's table is not registry slot 31");
  ObjectHeader *t = hdr(rt.table);
  // The limit is the table's size rounded up to whole words, so a size of 10 bytes would put it 12
  // above the base.
  if (rt.base != t->dataPtr || rt.limit != rt.base + ((byteSize(t) + 3) & ~3u))
    return fail("the rt's base or limit does not match its table");
  if (!(rt.base <= rt.end && rt.end <= rt.limit && rt.softLimit <= rt.limit))
    return fail("the rt's base, end, soft limit and limit are out of order");
  for (uint32_t a = rt.base; a < rt.end; a += 4) {
    Oop e = *(Oop *)(uintptr_t)a;
    if (!live.count(e) || isNewAddress(e)) return fail("rt entry 0x%x is no live old or perm object", e);
    if (!isInRt(hdr(e))) return fail("rt entry 0x%x lacks its inRt bit", e);
    if (!rtEntries.insert(e).second) return fail("rt entry 0x%x is entered twice", e);
  }
  if (!oldRtOop) return nullptr;
  if (sysOop(oldRtOopX) != oldRtOop) return fail("registry slot 35 does not hold the oldRt");
  Oop s = oldRtOop;
  uint32_t segments = 0;
  // The segments form a doubly linked ring. The test comes at the end because the walk starts on
  // the very segment it has to return to; a single segment is its own neighbour.
  do {
    if (!live.count(s)) return fail("oldRt segment 0x%x is no live object", s);
    OopStackSeg *seg = oopStackSeg(s);
    if (byteSize(hdr(s)) != oopStackSegBytes || seg->count > oopStackSegEntries)
      return fail("oldRt segment 0x%x has a bad size or count", s);
    if (oopStackSeg(seg->next)->prev != s) return fail("oldRt segment 0x%x is badly linked", s);
    oldRtSegments.insert(s);
    for (uint32_t i = 0; i < seg->count; i++) {
      Oop e = seg->entries[i];
      if (!live.count(e) || !isPermAddress(e)) return fail("oldRt entry 0x%x is no live perm object", e);
      if (!isInOldRt(hdr(e))) return fail("oldRt entry 0x%x lacks its isInOldRt bit", e);
      if (!oldRtEntries.insert(e).second) return fail("oldRt entry 0x%x is entered twice", e);
    }
    s = seg->next;
    // Ends a walk that does not come back to the first segment.
    if (++segments > 1000000) return fail("the oldRt ring loops");
  } while (s != oldRtOop);
  return nullptr;
}

// Checks one object against the sets gathered earlier, and notes on the way whether it refers to
// new or old space, which decides the remembered tables it has to be in.
const char *Verifier::object(ObjectHeader *h) {
  uint32_t a = oopOf(h);
  Oop cls = h->classWord;
  // An odd class word is no reference but a mark for one of two kinds of hybrid context, so it is
  // not looked up among the live objects.
  if (cls & 1) {
    if (cls != hybridMethodContextClassWord && cls != hybridBlockContextClassWord)
      return fail("object 0x%x has class word 0x%x", a, cls);
  } else if (!live.count(cls)) {
    return fail("object 0x%x has class 0x%x, which is no live object", a, cls);
  }
  uint32_t code = sizeCode(h);
  if (code > sizeCodeFixed) return fail("object 0x%x has size code %u", a, code);
  if (code == sizeCodeLarge || code == sizeCodeFixed)
    if (const char *e = foreignBody(h)) return e;
  if (!h->dataPtr && code) return fail("object 0x%x has no body but size code %u", a, code);
  // walkArea() made this test for new objects; here it also reaches old and perm ones.
  if (code == sizeCodeExtended && bodyOf(h)[-1] <= maxInlineSize)
    return fail("object 0x%x has size word %u with code 2016", a, bodyOf(h)[-1]);
  bool isNew = isNewAddress(a);
  // The class counts as a reference as much as a slot does: an old object whose class is new has
  // to be in the rt even if its slots hold nothing new.
  bool refersToNew = isNewOop(cls);
  bool refersToOld = !(cls & 1) && isOldAddress(cls);
  // The rt's own table is left out, since rememberedTables() has checked its entries up to rt.end.
  if (hasPointers(h) && h->dataPtr && a != rt.table) {
    uint32_t n = slotCount(h);
    for (uint32_t i = 0; i < n; i++) {
      Oop o = slotsOf(h)[i];
      if (isImmediate(o)) continue;
      if (!live.count(o)) return fail("object 0x%x slot %u refers to 0x%x, which is no live object", a, i, o);
      refersToNew |= isNewAddress(o);
      refersToOld |= isOldAddress(o);
    }
  }
  if (!isNew) {
    // A perm object whose body lies in old space depends on old space even without an old
    // reference, so it needs the oldRt as well. Large and fixed bodies are excluded by their size
    // codes.
    refersToOld |= h->dataPtr >= oldPermSpaceBoundary && code <= sizeCodeExtended;
    // The demand goes one way: an object that refers to new space must be entered, but an entered
    // one need not still refer there.
    if (refersToNew && !isInRt(h)) return fail("object 0x%x refers to new space but is not in the rt", a);
    if (isInRt(h) && !rtEntries.count(a)) return fail("object 0x%x has inRt set but is not in the rt", a);
    if (isPermAddress(a) && refersToOld && !isInOldRt(h))
      return fail("perm object 0x%x refers to old space but is not in the oldRt", a);
    if (isInOldRt(h) && !oldRtEntries.count(a)) return fail("object 0x%x has isInOldRt set but is not in the oldRt", a);
  } else if (h->flags & (fInRt | fInOldRt)) {
    return fail("new object 0x%x has a remembered-table bit", a);
  }
  return nullptr;
}

// While a sweep runs, an unmarked old object at or above its cursor is
// garbage that the sweep has not reached: its references are not checked
// (what they named may be freed already), and nothing else may refer to it.
bool Verifier::unsweptGarbage(Oop o) const {
  // The mark is read last, after the address is known to be an old one, so no header is read
  // through an immediate. In the other collector states the answer is false and the objects are
  // checked in full.
  return currentIncGCState == incSweeping && isHeapOop(o) && isOldAddress(o) && o >= incSweepCursor &&
         !isMarked(hdr(o));
}

namespace {
// notePending receives just the object, so the set to fill is passed through this variable. It
// points at a local of incremental() and is meaningful only while that call collects the entries.
std::unordered_set<uint32_t> *pendingEntries;
void notePending(Oop o) { pendingEntries->insert(o); }
}  // namespace

// The incremental collector's invariants. Resting: no old object is
// marked. Sweeping: no marked object lies below the cursor, and no object
// that the sweep keeps refers to one it will free. Marking: a marked old
// object refers only to marked or non-old objects (weak objects through
// their named slots), unless it waits on the collector's lists; so does a
// perm object once the oldRt walk is done.
const char *Verifier::incremental() {
  // Runs after all other checks, because it reads the mark bits of referenced headers and so needs
  // the references to be known good.
  char state = currentIncGCState;
  if (state == incResting) {
    for (ObjectHeader *h : objects)
      if (isOldObj(h) && isMarked(h)) return fail("old object 0x%x is marked while no collection runs", oopOf(h));
    return nullptr;
  }
  // With the cursor at 0x5000, an unmarked old object at 0x4f00 has been passed and counts as
  // kept, while one at 0x5100 is doomed and nothing kept may refer to it.
  if (state == incSweeping) {
    for (ObjectHeader *h : objects) {
      Oop a = oopOf(h);
      if (isOldObj(h) && isMarked(h) && a < incSweepCursor)
        return fail("old object 0x%x below the sweep's cursor 0x%x is still marked", a, incSweepCursor);
      if (unsweptGarbage(a)) continue;
      if (!(h->classWord & 1) && unsweptGarbage(h->classWord))
        return fail("object 0x%x has class 0x%x, which the sweep will free", a, h->classWord);
      if (!hasPointers(h) || !h->dataPtr || sizeCode(h) > sizeCodeExtended || a == rt.table) continue;
      for (uint32_t i = 0, n = slotCount(h); i < n; i++)
        if (unsweptGarbage(slotsOf(h)[i]))
          return fail("object 0x%x slot %u refers to 0x%x, which the sweep will free", a, i, slotsOf(h)[i]);
    }
    return nullptr;
  }
  if (state != incMarking) return nullptr;
  std::unordered_set<uint32_t> pending;
  pendingEntries = &pending;
  incGCPendingEntries(notePending);
  bool walkDone = incGCOldRtWalkDone();
  // Null and immediates are no offenders, and neither are new or perm objects; the header is read
  // once those are ruled out.
  auto unmarkedOld = [](Oop o) { return isHeapOop(o) && o && isOldAddress(o) && !isMarked(hdr(o)); };
  for (ObjectHeader *h : objects) {
    Oop a = oopOf(h);
    // Unmarked objects have not been reached yet and pending ones are still to be scanned, so both
    // may refer to unmarked objects. For the rest scanning is over, and an unmarked old object
    // found in them could be freed while in use.
    if (isNewObj(h) || !isMarked(h) || pending.count(a)) continue;
    if (isPermObj(h) && !walkDone) continue;
    if (!(h->classWord & 1) && unmarkedOld(h->classWord))
      return fail("marked object 0x%x has the unmarked class 0x%x", a, h->classWord);
    if (!hasPointers(h) || !h->dataPtr || sizeCode(h) > sizeCodeExtended || a == rt.table) continue;
    uint32_t n = slotCount(h);
    // A weak object does not keep its indexed slots alive, so the check stops after the named
    // ones: with 2 named slots out of 10, slots 0 and 1 are examined. A hybrid class word is first
    // turned into its class to find the format.
    if (isWeak(h)) {
      Oop cls = h->classWord & 1 ? registryClassOfWord(h->classWord) : h->classWord;
      uint32_t named = namedSlotsOfFormat(classFormat(cls));
      if (named < n) n = named;
    }
    for (uint32_t i = 0; i < n; i++)
      if (unmarkedOld(slotsOf(h)[i]))
        return fail("marked object 0x%x slot %u refers to the unmarked 0x%x", a, i, slotsOf(h)[i]);
  }
  return nullptr;
}

// Inverts a block table into a map from owner to block. Blocks without an owner are skipped, and a
// failed insert reveals a header that owns two blocks.
const char *Verifier::owners(const BlockTable &t, std::unordered_map<uint32_t, const BlockTableEntry *> &map,
                             const char *space) {
  for (const BlockTableEntry *e = t.head; e; e = e->next) {
    if (!e->owner) continue;
    if (!map.insert({e->owner, e}).second) return fail("%s owner 0x%x owns two blocks", space, e->owner);
  }
  return nullptr;
}

// Goes from blocks to headers, as foreignBody() goes from headers to blocks; together they make
// the pairing one to one. The live set must be complete by now.
const char *Verifier::blockTables() {
  // btCheck gets a buffer of its own because its text is formatted into the static one of fail,
  // and source and target must not overlap.
  char problem[256];
  const BlockTable &large = largeSpace.table;
  // Without a carved area the first block's own address serves as the start, or 0 when the table
  // is empty.
  uint32_t largeStart = carvedLargeArea() ? carvedLargeArea() : (large.head ? large.head->data : 0);
  if (const char *e = btCheck(&large, largeStart, problem, sizeof problem)) return fail("large space: %s", e);
  if (const char *e = owners(large, largeOwners, "large space")) return e;
  saveFixedSpace();
  FixedSegment *last = nullptr;
  bool currentFound = false;
  for (FixedSegment *s = fixedSpaceSegs.first; s; s = s->next) {
    uint32_t a = (uint32_t)(uintptr_t)s;
    if (s->prev != last || (last && last >= s)) return fail("fixed segment 0x%x is badly linked or out of order", a);
    // The first fixed segment is exempt from the boundary; the ones after it must lie above.
    if (last && a < oldPermSpaceBoundary) return fail("fixed segment 0x%x lies below oldPermSpaceBoundary", a);
    if (const char *e = btCheck(&s->table, a + sizeof(FixedSegment), problem, sizeof problem))
      return fail("fixed segment 0x%x: %s", a, e);
    if (const char *e = owners(s->table, fixedOwners, "fixed space")) return e;
    currentFound |= s == fixedSpaceSegs.current;
    last = s;
  }
  // This covers the empty list too: last is then null, and so must be fixedSpaceSegs.last.
  if (last != fixedSpaceSegs.last) return fail("the last fixed segment is not fixedSpaceSegs.last");
  if (fixedSpaceSegs.first && !currentFound) return fail("the current fixed segment is not in the list");
  // The body starts 4 bytes into the block, after one leading word. The owner is looked up as live
  // before its header is read.
  for (auto *map : {&largeOwners, &fixedOwners})
    for (auto [owner, e] : *map)
      if (!live.count(owner) || hdr(owner)->dataPtr != e->data + 4 ||
          sizeCode(hdr(owner)) != (map == &largeOwners ? sizeCodeLarge : sizeCodeFixed))
        return fail("block 0x%x is owned by 0x%x, which is no live header of that body", e->data, owner);
  return nullptr;
}

// Relies on the owner maps from blockTables(). The block may be bigger than the object needs, but
// not smaller.
const char *Verifier::foreignBody(ObjectHeader *h) {
  uint32_t a = oopOf(h);
  bool large = sizeCode(h) == sizeCodeLarge;
  auto &map = large ? largeOwners : fixedOwners;
  auto found = map.find(a);
  if (found == map.end()) return fail("object 0x%x has a %s body that no block gives it", a, large ? "large" : "fixed");
  uint32_t bytes = byteSize(h);
  // A large block needs one word more than its body: 4000 bytes are 1000 words, so 1001. The ull
  // suffix makes the sum 64 bits wide, so it cannot wrap.
  uint64_t needed = large ? wordsForBytes(bytes) + 1ull : fixedBlockWords(bytes);
  if (found->second->size < needed) return fail("object 0x%x has %u bytes in a block of %u words", a, bytes, found->second->size);
  // A fixed body is followed by two zero bytes beyond its size, which must be present too.
  if (!large && (bytesOf(h)[bytes] || bytesOf(h)[bytes + 1])) return fail("fixed object 0x%x lacks its zero bytes", a);
  return nullptr;
}

}  // namespace

// Returns null for a sound heap, otherwise the text of the first failure; later checks are then
// skipped, as they build on the earlier ones. The text stays valid until another failure is
// described.
const char *verifyHeap(void) {
  Verifier v;
  if (const char *e = v.registry()) return e;
  if (const char *e = v.newSpace()) return e;
  if (const char *e = v.segments()) return e;
  uint32_t chunks = 0;
  uint64_t words = 0;
  if (const char *e = v.freeLists(chunks, words)) return e;
  // An equal chunk count with a different word total still fails, so a chunk filed under a wrong
  // size can be noticed here.
  if (chunks != oldSpaceSegs.freeChunks || words != oldSpaceSegs.freeWords)
    return fail("free counts say %u chunks of %u words, the lists hold %u chunks of %u words", oldSpaceSegs.freeChunks,
                oldSpaceSegs.freeWords, chunks, (uint32_t)words);
  if (const char *e = v.intervals()) return e;
  if (!v.live.count(sysOopRegistryOop)) return fail("the registry 0x%x is no live object", sysOopRegistryOop);
  if (const char *e = v.rememberedTables()) return e;
  if (const char *e = v.blockTables()) return e;
  // Comes after the remembered and block tables because object() consults the sets and maps they
  // fill. Garbage awaiting the sweep is passed over, as its references may already be stale.
  for (ObjectHeader *h : v.objects)
    if (!v.unsweptGarbage(oopOf(h)))
      if (const char *e = v.object(h)) return e;
  return v.incremental();
}

// Helpers for tests of the scavenger: object graphs built in new space, a
// description of what is reachable from a set of roots that a correct
// scavenge leaves unchanged (classes, hashes, sizes, contents and the shape
// of the references), and the checks that follow every scavenge.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "bootMemory.h"
#include "heapFixture.h"
#include "mman/mmFinal.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "mman/mmScavenge.h"

// One reachable object: references are numbered in the order a breadth-first
// walk from the roots first meets them, so two walks over graphs that differ
// only in addresses give equal descriptions.
struct ObjectShape {
  uint64_t cls;
  uint32_t flags;  // hash, weak/ephemeron, immutable, pointers
  uint32_t bytes;
  std::vector<uint64_t> words;
  bool operator==(const ObjectShape &) const = default;
};

inline std::vector<ObjectShape> describe(const std::vector<Oop> &roots) {
  std::map<Oop, uint64_t> ids;
  std::vector<Oop> queue;
  auto ref = [&](Oop o) -> uint64_t {
    if (isImmediate(o) || o == 0 || (o & 1)) return o;
    auto it = ids.find(o);
    if (it != ids.end()) return it->second;
    uint64_t id = (1ull << 40) | ids.size();
    ids[o] = id;
    queue.push_back(o);
    return id;
  };
  for (Oop r : roots) ref(r);
  std::vector<ObjectShape> shapes;
  for (size_t i = 0; i < queue.size(); i++) {
    ObjectHeader *h = hdr(queue[i]);
    ObjectShape s{ref(h->classWord), h->flags & (fHashMask | fWeakMask | fImmutable | fHasPtrs), byteSize(h), {}};
    if (hasPointers(h) && sizeCode(h) <= sizeCodeExtended && queue[i] != rt.table)
      for (uint32_t k = 0; k < slotCount(h); k++) s.words.push_back(ref(slotsOf(h)[k]));
    else
      for (uint32_t k = 0; k < wordsForBytes(byteSize(h)); k++) s.words.push_back(bodyOf(h)[k]);
    shapes.push_back(s);
  }
  return shapes;
}

// The place an object went: its forwarding word in the old header (whose
// memory a scavenge leaves as it was), or the object itself when it was not
// in eden or past space. Read it before the verifier runs: its end marker
// lands on the first word of eden.
inline Oop movedTo(Oop o) {
  if (!isNewOop(o) || !(hdr(o)->dataPtr & 3)) return o;
  return hdr(o)->dataPtr & ~3u;
}

inline uint32_t countNewObjects() {
  writeNewSpaceEndMarkers();
  uint32_t n = 0;
  for (SurvivorSpace area : {SurvivorSpace{eden.begin, eden.cur, eden.end}, pastSpace})
    for (uint32_t a = area.start; a < area.top; a = oopOf(getNextNewSpaceObj(hdr(a))))
      n += !isFiller(hdr(a));
  return n;
}

// Objects for the tests, in new space unless said otherwise.
inline ObjectHeader *newArray(uint32_t n) { return allocVSObj(sysOop(arrayClassX), n); }
inline ObjectHeader *newBytes(uint32_t n, uint8_t seed) {
  ObjectHeader *h = allocInNewSpace(sysOop(byteArrayClassX), 0, n, flagsBytes, 0);
  for (uint32_t i = 0; i < n; i++) bytesOf(h)[i] = (uint8_t)(seed + i * 7);
  getObjHash(h);
  return h;
}
inline ObjectHeader *oldArray(uint32_t n) {
  return allocInOldSpace(sysOop(arrayClassX), 0, n * 4, flagsPointers, nilOop(), 0);
}
// A new object with those slots, hashed so that the hash's survival shows.
inline ObjectHeader *newNode(std::initializer_list<Oop> slots) {
  ObjectHeader *h = newArray((uint32_t)slots.size());
  uint32_t i = 0;
  for (Oop s : slots) slotsOf(h)[i++] = s;
  getObjHash(h);
  return h;
}
inline void put(ObjectHeader *holder, uint32_t i, Oop value) { storeSlot(holder, i, value, "test", 0); }

// The checks after every scavenge.
inline void expectSound() {
  EXPECT_EQ(heapProblems(), "");
  EXPECT_EQ(eden.cur, eden.begin);
  EXPECT_EQ(futureSpace.top, futureSpace.start);
  EXPECT_EQ(rt.scan, 0u);
  EXPECT_FALSE(scavengeInProgress);
}

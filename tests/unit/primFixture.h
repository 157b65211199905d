// Test support for the object-memory primitives: objects of every shape,
// and a stack zone with hand-written methods whose prologue calls a
// primitive through the real glue, for the primitives that commit.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bootMemory.h"
#include "ext/exConvert.h"
#include "ext/exPrimUtil.h"
#include "frameBuilder.h"
#include "handMethods.h"
#include "heapFixture.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "nativeRunner.h"
#include "primHarness.h"
#include "stack/contexts.h"
#include "stack/frameHooks.h"
#include "stack/glue.h"
#include "stack/stackZone.h"
#include "stack/vmRequests.h"
#include "tran/primTable.h"

using Bytes = std::vector<uint8_t>;
using Units = std::vector<uint16_t>;

inline Oop si(int32_t v) { return smallIntegerOop(v); }
inline Oop chr(uint32_t code) { return characterOop(code); }
inline Oop err(int kind) { return PrimitiveErrorCodes(kind); }
// The detail that cloneErrorWith put into a failure value.
inline Oop detailOf(Oop failure) { return isHeapOop(failure) ? slotsOf(hdr(failure))[0] : 0; }
// Makes entry kind of PrimitiveErrorCodes a pointer object {nil, code}, as
// an image's are, so that failures can carry a detail.
inline void useDetailedFailures(int kind) {
  ObjectHeader *entry = allocInOldSpace(sysOop(arrayClassX), 0, 8, flagsPointers, nilOop(), 1);
  slotsOf(entry)[1] = smallIntegerOop(-(kind + 1));
  slotsOf(hdr(sysOop(primErrorCodesX)))[kind] = oopOf(entry);
}
// A failure value that is entry kind, or a copy of it with a detail.
inline bool isFailureOfKind(Oop failure, int kind) {
  Oop entry = PrimitiveErrorCodes(kind);
  if (failure == entry) return true;
  return isHeapOop(failure) && isHeapOop(entry) && hdr(failure)->classWord == hdr(entry)->classWord &&
         slotCount(hdr(failure)) == slotCount(hdr(entry)) && slotsOf(hdr(failure))[1] == slotsOf(hdr(entry))[1];
}

// A byte object of the class in new space (flags may add fImmutable).
inline Oop bytesOfClass(Oop cls, const Bytes &bytes, uint32_t flags = flagsBytes) {
  ObjectHeader *h = allocZeroedBytes(cls, (uint32_t)bytes.size(), flags);
  if (!bytes.empty()) memcpy(bytesOf(h), bytes.data(), bytes.size());
  return oopOf(h);
}
inline Oop byteArray(const Bytes &bytes, uint32_t flags = flagsBytes) {
  return bytesOfClass(sysOop(byteArrayClassX), bytes, flags);
}
inline Oop byteString(const std::string &s, int classX = byteStringClassX, uint32_t flags = flagsBytes) {
  return bytesOfClass(sysOop(classX), Bytes(s.begin(), s.end()), flags);
}
inline Oop twoByteString(const Units &units, int classX = twoByteStringClassX, uint32_t flags = flagsBytes) {
  Bytes b(2 * units.size());
  if (!units.empty()) memcpy(b.data(), units.data(), b.size());
  return bytesOfClass(sysOop(classX), b, flags);
}
inline Bytes contents(Oop o) { return Bytes(bytesOf(hdr(o)), bytesOf(hdr(o)) + byteSize(hdr(o))); }
inline Units unitsOf(Oop o) {
  Units u(byteSize(hdr(o)) / 2);
  if (!u.empty()) memcpy(u.data(), bytesOf(hdr(o)), 2 * u.size());
  return u;
}
// A pointer object of the class in new space with those slots.
inline Oop objectOfClass(Oop cls, const std::vector<Oop> &slots, uint32_t flags = flagsPointers) {
  ObjectHeader *h = allocSmallObj(cls, (uint32_t)slots.size(), 4 * (uint32_t)slots.size(), flags, nilOop());
  for (size_t i = 0; i < slots.size(); i++) slotsOf(h)[i] = slots[i];
  return oopOf(h);
}
inline Oop array(const std::vector<Oop> &slots, uint32_t flags = flagsPointers) {
  return objectOfClass(sysOop(arrayClassX), slots, flags);
}
inline Oop oldObjectOfClass(Oop cls, const std::vector<Oop> &slots, uint32_t flags = flagsPointers) {
  ObjectHeader *h = allocInOldSpace(cls, 0, 4 * (uint32_t)slots.size(), flags, nilOop(), 1);
  for (size_t i = 0; i < slots.size(); i++) storeSlot(h, (uint32_t)i, slots[i], "test", 0);
  return oopOf(h);
}
inline std::vector<Oop> slotValues(Oop o) {
  return std::vector<Oop>(slotsOf(hdr(o)), slotsOf(hdr(o)) + slotCount(hdr(o)));
}

// A primitive's outcome compared in one expectation.
inline bool answered(const PrimOutcome &o, Oop value) { return !o.failed && o.value == value; }
inline bool failedWith(const PrimOutcome &o, Oop value) { return o.failed && o.value == value; }

// A boot heap with a stack zone: primitives called from hand-written
// methods through the glue, as translated code will call them.
class NativePrimTest : public HeapTest {
 protected:
  void SetUp() override {
    HeapTest::SetUp();
    stackMemory.reset(new uint8_t[9 * stackPageBytes]);
    initStacks((void *)(((uintptr_t)stackMemory.get() + stackPageBytes - 1) & ~(uintptr_t)(stackPageBytes - 1)), 8);
    installHandTranslatorHooks();
    anyAck = anyReq;
    stackAlloc(0);
    temp1RegisteredOopX = allocSysOopSlot();
    temp2RegisteredOopX = allocSysOopSlot();
    failures = 0;
  }
  void TearDown() override {
    frameTranslatorHooks = noTranslatorHooks;
    // No page of this zone may be walked once its memory is gone.
    NumStacks = 0;
    stackZone = startOfStackZone = endOfStackZone = 0;
    currentStack = freeStacks = nullptr;
    allocatedStacks.next = allocatedStacks.prev = &allocatedStacks;
    temp1RegisteredOopX = temp2RegisteredOopX = -1;
    HeapTest::TearDown();
  }

  // A method whose prologue calls primitive `number`; its failure code
  // counts the failure and answers the failure value.
  uint32_t primMethod(uint32_t number) {
    auto it = methods.find(number);
    if (it != methods.end()) return it->second;
    const PrimEntry *entry = getPrimEntry(number);
    HandMethodSpec spec;
    spec.args = entry->numArgs;
    spec.hasPrimitive = true;
    spec.primitive.function = entry->function;
    uint32_t nm = buildHandMethod(spec, [](Emitter &e, const HandMethod &m) {
                    movRA(e, rEAX, (uint32_t)(uintptr_t)&failures);
                    addRI(e, rEAX, 1);
                    movAR(e, (uint32_t)(uintptr_t)&failures, rEAX);
                    movRM(e, rEBX, rESP, 0);
                    emitHandReturn(e, m.args);
                  }).nm;
    return methods[number] = nm;
  }
  PrimOutcome runPrim(uint32_t number, Oop receiver, const std::vector<Oop> &args = {}) {
    uint32_t nm = primMethod(number);
    int before = failures;
    Oop value = runNative(handEntry(nm), receiver, args);
    return {failures != before, value};
  }

  // The hybrid context of a frame suspended on a page of its own, as if it
  // had called C; the page that was current stays current.
  Oop liveContextOnOwnPage(const FrameSpec &frame) {
    StackPage *current = currentStack;
    FrameSpec f = frame;
    if (!f.nm) {
      HandMethodSpec spec;
      spec.args = (uint32_t)f.args.size();
      spec.temps = (uint32_t)f.temps.size();
      f.nm = buildHandMethod(spec, [](Emitter &e, const HandMethod &m) { emitHandReturn(e, m.args); }).nm;
      f.resumeOffset = 40;
    }
    uint32_t fp = pushFrame(stackAlloc(0), f);
    Oop context = frameMakeHybrid(fp, 0);
    stackAtHead(current);
    return context;
  }

  std::unique_ptr<uint8_t[]> stackMemory;
  std::map<uint32_t, uint32_t> methods;
  static inline int failures = 0;
};

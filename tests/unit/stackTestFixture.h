// A boot heap, a stack zone and the stand-in translator for each test.
#pragma once
#include <optional>

#include "frameBuilder.h"
#include "heapFixture.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "stack/vmRequests.h"

class StackTest : public HeapTest {
 protected:
  virtual uint32_t pages() { return 8; }
  void SetUp() override {
    HeapTest::SetUp();
    anyAck = anyReq;
    zone.emplace(pages());
  }
  void TearDown() override {
    zone.reset();
    HeapTest::TearDown();
  }
  // A stand-in compiled method: any old object will do for the stack code.
  Oop method() { return oopOf(allocInOldSpace(sysOop(arrayClassX), 0, 8, flagsPointers, nilOop(), 0)); }
  uint32_t nmethod(const NMethodSpec &spec) { return translator.makeNMethod(method(), spec); }
  Oop newPoint(int x) {
    ObjectHeader *p = allocFSObj(sysOop(pointClassX));
    slotsOf(p)[0] = smallIntegerOop(x);
    slotsOf(p)[1] = smallIntegerOop(-x);
    return oopOf(p);
  }
  // A frame with the given counts: arguments and temporaries are new
  // objects, operands SmallIntegers, resuming 40 bytes into its n-method.
  FrameSpec frame(uint32_t args, uint32_t temps, uint32_t operands, uint8_t flags = 0) {
    FrameSpec f;
    f.nm = nmethod({args, temps, std::max(12u, args + temps + operands), flags, 0});
    f.receiver = newPoint(1000);
    for (uint32_t i = 0; i < args; i++) f.args.push_back(newPoint((int)i + 1));
    for (uint32_t i = 0; i < temps; i++) f.temps.push_back(i % 2 ? nilOop() : newPoint(100 + (int)i));
    for (uint32_t i = 0; i < operands; i++) f.operands.push_back(smallIntegerOop(200 + (int)i));
    f.resumeOffset = 40 + 4 * args;
    return f;
  }
  // A fresh page whose bottom frame will have that sender.
  StackPage *freshPage(Oop sender) {
    StackPage *page = stackAlloc(0);
    rootSenderSlot(page) = sender;
    return page;
  }

  FakeTranslator translator;
  std::optional<TestStackZone> zone;
};

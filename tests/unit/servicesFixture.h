// A boot object memory with what the engine services expect of start-up
// (the timer and input Semaphore slots, the parked-context slot), a stack
// zone with hand-written methods, so that primitives that commit run through
// the real glue, and small helpers for Semaphores and strings.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "handMethods.h"
#include "heapFixture.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRegistry.h"
#include "nativeRunner.h"
#include "primHarness.h"
#include "stack/contexts.h"
#include "stack/frameHooks.h"
#include "stack/stackZone.h"
#include "stack/vmRequests.h"
#include "ext/exStart.h"
#include "tran/primTable.h"

inline volatile uint32_t handFailed;

// Waits (generously) until the request is raised.
inline bool waitForRequest(int n, int seconds = 10) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!isRequested(n)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class ServicesTest : public HeapTest {
 protected:
  void SetUp() override {
    HeapTest::SetUp();
    stackMemory.reset(new uint8_t[9 * stackPageBytes]);
    initStacks((void *)(((uintptr_t)stackMemory.get() + stackPageBytes - 1) & ~(uintptr_t)(stackPageBytes - 1)), 8);
    installHandTranslatorHooks();
    stackAlloc(0);
    timerSemaphoreX = allocSysOopSlot();
    inputSemaphoreX = allocSysOopSlot();
    temp1RegisteredOopX = allocSysOopSlot();
    handleRequests();
  }
  void TearDown() override {
    frameTranslatorHooks = noTranslatorHooks;
    currentStack = nullptr;
    NumStacks = 0;
    temp1RegisteredOopX = -1;
    HeapTest::TearDown();
  }

  // Calls a primitive from a hand-written method through the glue, so that it
  // may commit: its answer, or its failure value.
  PrimOutcome runPrimitive(uint32_t number, Oop receiver, const std::vector<Oop> &args = {}) {
    auto found = methods.find(number);
    if (found == methods.end()) {
      HandMethodSpec spec;
      spec.args = (uint32_t)args.size();
      spec.hasPrimitive = true;
      spec.primitive.function = getPrimEntry(number)->function;
      HandMethod m = buildHandMethod(spec, [](Emitter &e, const HandMethod &hm) {
        movRI(e, rEAX, 1);
        movAR(e, (uint32_t)(uintptr_t)&handFailed, rEAX);
        movRM(e, rEBX, rESP, 0);  // the failure value
        emitHandReturn(e, hm.args);
      });
      found = methods.emplace(number, m).first;
    }
    handFailed = 0;
    Oop answer = runNative(handEntry(found->second.nm), receiver, args);
    EXPECT_EQ(runnerSpBefore, runnerSpAfter);
    return {handFailed != 0, answer};
  }

  static Oop smi(int v) { return smallIntegerOop(v); }
  static Oop failure(int kind) { return smallIntegerOop(-(kind + 1)); }

  static Oop newSemaphore(Oop cls = 0) {
    ObjectHeader *s = allocInOldSpace(cls ? cls : sysOop(semaphoreClassX), 0, 12, flagsPointers, nilOop(), 0);
    slotsOf(s)[2] = smallIntegerOop(0);
    return oopOf(s);
  }
  static int excessSignals(Oop semaphore) { return smallIntegerValue(slotsOf(hdr(semaphore))[2]); }
  static Oop string(const char *text) { return bootMakeString(sysOop(byteStringClassX), text); }
  static Oop symbol(const char *text) { return bootMakeString(sysOop(byteSymbolClassX), text); }
  static std::string textOf(Oop o) {
    if (!isHeapOop(o) || hasPointers(hdr(o))) return "<not bytes>";
    return std::string((const char *)bytesOf(hdr(o)), byteSize(hdr(o)));
  }
  static Oop newArray(uint32_t n) { return oopOf(allocVSObj(sysOop(arrayClassX), n)); }

  std::unique_ptr<uint8_t[]> stackMemory;
  std::map<uint32_t, HandMethod> methods;
};

// A small world of Smalltalk processes that really run: a boot heap with a
// scheduler (run lists of LinkedLists), a stack zone, and processes whose
// suspended contexts stand for hand-written methods. Each process method
// runs a script of steps: record a value (or the last answer), call a method
// whose primitive is a real registered one (wait, signal, resume...), and
// finally leave to the test, which comes back from run() with the log of
// recorded values and the scheduler's objects as the engine left them.
#pragma once
#include <gtest/gtest.h>

#include <csetjmp>
#include <map>
#include <memory>
#include <vector>

#include "ext/exOption.h"
#include "ext/exPrimUtil.h"
#include "ext/exThapi.h"
#include "handMethods.h"
#include "heapFixture.h"
#include "mman/mmOldSpace.h"
#include "mman/mmProcess.h"
#include "mman/mmRegistry.h"
#include "plat/platform.h"
#include "stack/frameHooks.h"
#include "stack/glue.h"
#include "stack/stackFrame.h"
#include "stack/vmRequests.h"
#include "tran/primTable.h"

namespace world {

inline std::vector<Oop> log;
inline std::vector<Oop> terminated;
inline jmp_buf exitBuffer;

inline Oop recordPrim(Oop receiver) {
  log.push_back(receiver);
  return receiver;
}
[[noreturn]] inline Oop exitPrim(Oop) { longjmp(exitBuffer, 1); }
inline void recordTermination(Oop process) { terminated.push_back(process); }
inline Oop raiseRequestPrim(Oop n) {
  setRequest(smallIntegerValue(n));
  return n;
}

// One step of a process script.
struct Step {
  enum Kind { Record, RecordResult, Call, SetTemp, RecordTemp, RecordThisContext, Exit } kind;
  Oop value = 0;         // Record, SetTemp: the value; Call: the receiver
  uint32_t method = 0;   // Call: the n-method
  Oop arg = 0;           // Call: the argument in ESI (0: none)
  uint32_t temp = 0;     // SetTemp, RecordTemp
};

inline Step record(Oop v) { return {Step::Record, v}; }
inline Step recordResult() { return {Step::RecordResult}; }
inline Step call(uint32_t nm, Oop receiver, Oop arg = 0) { return {Step::Call, receiver, nm, arg}; }
inline Step setTemp(uint32_t i, Oop v) { return {Step::SetTemp, v, 0, 0, i}; }
inline Step recordTemp(uint32_t i) { return {Step::RecordTemp, 0, 0, 0, i}; }
inline Step recordThisContext() { return {Step::RecordThisContext}; }
inline Step leave() { return {Step::Exit}; }

}  // namespace world

class ProcessWorld : public HeapTest {
 protected:
  static constexpr int priorities = 8;

  void SetUp() override {
    HeapTest::SetUp();
    memory.reset(new uint8_t[17 * stackPageBytes]);
    initStacks((void *)(((uintptr_t)memory.get() + stackPageBytes - 1) & ~(uintptr_t)(stackPageBytes - 1)), 16);
    installHandTranslatorHooks();
    anyAck = anyReq;
    world::log.clear();
    world::terminated.clear();
    savedBlock = pdBlockUntilEvent;
    savedOptions = qvtOptions;
    savedTermination = NBAPICheckProcessTermination;
    NBAPICheckProcessTermination = world::recordTermination;
    for (int n = 0; n < requestCount; n++) savedServers[n] = requestServers[n];

    Oop object = bootClasses.object;
    linkedList = bootMakeClass("LinkedList", object, cfPointers | 2);
    Oop schedulerClass = bootMakeClass("ProcessorScheduler", object, cfPointers | 2);
    Oop lists = oopOf(oldObject(sysOop(arrayClassX), priorities));
    for (int p = 0; p < priorities; p++) slotsOf(hdr(lists))[p] = oopOf(oldObject(linkedList, 2));
    Oop scheduler = oopOf(oldObject(schedulerClass, 2));
    slotsOf(hdr(scheduler))[schedRunListsSlot] = lists;
    registerSysOop(scheduler, schedulerOopX);

    recordMethod = primitiveMethod(0, (void *)world::recordPrim).nm;
    raiseMethod = primitiveMethod(0, (void *)world::raiseRequestPrim).nm;
    for (int n : {85, 86, 87, 88, 312, 313}) prims[n] = primitiveMethod(0, getPrimEntry(n)->function).nm;
    for (int n : {72, 108, 311}) prims[n] = primitiveMethod(1, getPrimEntry(n)->function).nm;
  }

  void TearDown() override {
    pdBlockUntilEvent = savedBlock;
    qvtOptions = savedOptions;
    NBAPICheckProcessTermination = savedTermination;
    for (int n = 0; n < requestCount; n++) requestServers[n] = savedServers[n];
    frameTranslatorHooks = noTranslatorHooks;
    currentStack = nullptr;
    NumStacks = 0;
    HeapTest::TearDown();
  }

  static ObjectHeader *oldObject(Oop cls, uint32_t slots) {
    return allocInOldSpace(cls, 0, slots * 4, flagsPointers, nilOop(), 0);
  }
  static Oop smi(int v) { return smallIntegerOop(v); }
  static Oop nil() { return nilOop(); }
  static Oop slot(Oop o, uint32_t i) { return slotsOf(hdr(o))[i]; }

  // A stand-in compiled method: an object whose first slot holds its bytecodes.
  static Oop methodObject(Oop bytecodes = 0) {
    ObjectHeader *m = oldObject(sysOop(arrayClassX), 1);
    if (bytecodes) slotsOf(m)[0] = bytecodes;
    return oopOf(m);
  }

  // A method with a C primitive whose failure code answers the failure value.
  HandMethod primitiveMethod(uint32_t args, void *function) {
    HandMethodSpec spec;
    spec.args = args;
    spec.hasPrimitive = true;
    spec.primitive.function = function;
    spec.method = methodObject();
    return buildHandMethod(spec, [](Emitter &e, const HandMethod &m) {
      movRM(e, rEBX, rESP, 0);
      emitHandReturn(e, m.args);
    });
  }

  HandMethod scriptMethod(const std::vector<world::Step> &steps, uint32_t temps = 0) {
    HandMethodSpec spec;
    spec.temps = temps;
    spec.frameSize = 12;
    spec.method = methodObject();
    uint32_t record = recordMethod;
    return buildHandMethod(spec, [steps, record](Emitter &e, const HandMethod &m) {
      for (const world::Step &s : steps) {
        switch (s.kind) {
          case world::Step::Record:
            movRI(e, rEBX, s.value);
            callAbs(e, handEntry(record));
            break;
          case world::Step::RecordResult: callAbs(e, handEntry(record)); break;
          case world::Step::Call:
            movRI(e, rEBX, s.value);
            if (s.arg) movRI(e, rESI, s.arg);
            callAbs(e, handEntry(s.method));
            break;
          case world::Step::SetTemp: movMI(e, rEBP, m.tempOffset(s.temp), s.value); break;
          case world::Step::RecordTemp:
            movRM(e, rEBX, rEBP, m.tempOffset(s.temp));
            callAbs(e, handEntry(record));
            break;
          case world::Step::RecordThisContext:
            callAbs(e, glueAddress(rtLoadThisContext));
            callAbs(e, handEntry(record));
            break;
          case world::Step::Exit: break;
        }
      }
      movRI(e, rEBX, smallIntegerOop(0));
      movRI(e, rEDX, (uint32_t)(uintptr_t)&world::exitPrim);
      callAbs(e, glueAddress(rtPrimGlue0));
    });
  }

  // A stable context that starts the method at its first instruction after
  // the prologue, with its temporaries nil.
  Oop startContext(const HandMethod &m, Oop receiver = 0) {
    ObjectHeader *stack = oldObject(sysOop(arrayClassX), 12);
    ObjectHeader *c = oldObject(sysOop(methodContextClassX), contextSlotCount);
    Oop *s = slotsOf(c);
    s[ctxMethod] = nmAt(m.nm)->method;
    s[ctxPc] = smi(-(int32_t)(m.firstNonPrimitive - m.nm));
    s[ctxSender] = nil();
    s[ctxReceiver] = receiver ? receiver : nil();
    s[ctxSp] = smi((int32_t)m.temps);
    s[ctxStack] = oopOf(stack);
    return oopOf(c);
  }

  Oop process(int priority, const std::vector<world::Step> &script, uint32_t temps = 0) {
    ObjectHeader *p = oldObject(bootClasses.process, 4);
    slotsOf(p)[procPrioritySlot] = smi(priority);
    slotsOf(p)[suspendedCtxX] = startContext(scriptMethod(script, temps));
    return oopOf(p);
  }
  Oop semaphore(int excess = 0) {
    ObjectHeader *s = oldObject(sysOop(semaphoreClassX), 3);
    slotsOf(s)[semExcessSignalsSlot] = smi(excess);
    return oopOf(s);
  }

  Oop scheduler() { return sysOop(schedulerOopX); }
  Oop runList(int priority) { return slot(slot(scheduler(), schedRunListsSlot), (uint32_t)priority - 1); }
  void setActive(Oop p) { slotsOf(hdr(scheduler()))[schedActiveProcessSlot] = p; }
  Oop active() { return slot(scheduler(), schedActiveProcessSlot); }

  // Queues a process at the end of a list, as the image would.
  void enqueue(Oop list, Oop p) {
    if (slot(list, 0) == nil())
      slotsOf(hdr(list))[0] = p;
    else
      slotsOf(hdr(slot(list, 1)))[procNextLinkSlot] = p;
    slotsOf(hdr(list))[1] = p;
    slotsOf(hdr(p))[procMyListSlot] = list;
  }
  void makeRunnable(Oop p) { enqueue(runList(smallIntegerValue(slot(p, procPrioritySlot))), p); }
  // The processes of a list, first to last.
  std::vector<Oop> members(Oop list) {
    std::vector<Oop> out;
    for (Oop p = slot(list, 0); p != nil() && out.size() < 100; p = slot(p, procNextLinkSlot)) out.push_back(p);
    return out;
  }

  // Enters translated code through start (which never returns) and comes
  // back when a process leaves its script.
  void run(void (*start)(void) = rebootSystem) {
    uint32_t savedCStack = CStack, savedCFrame = CFrame;
    if (setjmp(world::exitBuffer) == 0) {
      uint32_t returnSlot;
      markStack(&returnSlot);
      start();
    }
    if (currentStack) currentStack->receiver = 0;
    CStack = savedCStack;
    CFrame = savedCFrame;
  }

  std::unique_ptr<uint8_t[]> memory;
  Oop linkedList = 0;
  uint32_t recordMethod = 0;
  uint32_t raiseMethod = 0;  // raises the request whose number is its receiver
  std::map<int, uint32_t> prims;
  void (*savedBlock)(void) = nullptr;
  uint64_t savedOptions = 0;
  void (*savedTermination)(Oop) = nullptr;
  RequestServer savedServers[requestCount] = {};
};

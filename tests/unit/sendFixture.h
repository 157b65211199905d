// Test support for sends: classes with real method dictionaries, compiled
// methods whose translation is a hand-written n-method (the translator's
// stand-in, installed in lookupTranslatorHooks), and callers whose send
// sites are emitted in the translator's layout and run natively.
#pragma once
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bootMemory.h"
#include "handMethods.h"
#include "heapFixture.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRegistry.h"
#include "nativeRunner.h"
#include "stack/frameHooks.h"
#include "stack/glue.h"
#include "stack/lookup.h"
#include "stack/send.h"
#include "tran/unaligned.h"
#include "stack/stackZone.h"
#include "stack/vmRequests.h"
#include "tran/methodHeader.h"

// What a compiled method of the tests translates to.
struct TestMethod {
  uint32_t args = 0;
  uint32_t temps = 0;
  bool block = false;
  int primitive = -1;           // the marker in the bytecodes (for getPrimitiveNumber)
  void *primFunction = nullptr;  // the hand method calls it as its primitive
  HandBody body;
};

// Values that bodies record, by address, so emitted code can store into them.
struct Seen {
  Oop receiver = 0;
  Oop args[8] = {};
  int calls = 0;
};
inline Seen sendSeen;

// A body that records its receiver and arguments in `sendSeen` and answers value.
inline HandBody recordingBody(Oop value) {
  return [value](Emitter &e, const HandMethod &m) {
    uint32_t n = m.args;
    movRA(e, rEAX, (uint32_t)(uintptr_t)&sendSeen.calls);
    addRI(e, rEAX, 1);
    movAR(e, (uint32_t)(uintptr_t)&sendSeen.calls, rEAX);
    movAR(e, (uint32_t)(uintptr_t)&sendSeen.receiver, rEBX);
    for (uint32_t k = 1; k <= n; k++) {
      int32_t disp = (n > 2 && k <= n - 2) ? (int32_t)(4 * (n - k))
                                            : -16 - 4 * (int32_t)(k - (n > 2 ? n - 2 : 0) - 1);
      movRM(e, rEAX, rEBP, disp);
      movAR(e, (uint32_t)(uintptr_t)&sendSeen.args[k - 1], rEAX);
    }
    movRI(e, rEBX, value);
    emitHandReturn(e, n);
  };
}
// A body that answers the operand on top (a primitive's failure code).
inline HandBody failureCodeBody() {
  return [](Emitter &e, const HandMethod &m) {
    movRM(e, rEBX, rESP, 0);
    emitHandReturn(e, m.args);
  };
}

// Classes, selectors, methods and dictionaries, and the translator's stand-in.
class TestMethods {
 public:
  TestMethods() {
    current = this;
    methodDictionaryClass = bootMakeClass("MethodDictionary", bootClasses.object, cfPointers | cfIndexable | 1);
    compiledMethodClass = bootMakeClass("CompiledMethod", bootClasses.object, cfPointers | cfIndexable | 2);
    savedHooks = lookupTranslatorHooks;
    lookupTranslatorHooks.translate = translate;
    lookupTranslatorHooks.sendTypeAt = siteType;
    lookupTranslatorHooks.dealloc = dealloc;
  }
  ~TestMethods() {
    lookupTranslatorHooks = savedHooks;
    current = nullptr;
  }
  TestMethods(const TestMethods &) = delete;
  TestMethods &operator=(const TestMethods &) = delete;

  Oop makeClass(const char *name, Oop superclass = 0, uint32_t format = cfPointers) {
    return bootMakeClass(name, superclass ? superclass : bootClasses.object, format);
  }
  Oop sym(const std::string &text) {
    auto it = symbols.find(text);
    if (it != symbols.end()) return it->second;
    return symbols[text] = bootMakeString(sysOop(byteSymbolClassX), text.c_str());
  }
  Oop instance(Oop cls, uint32_t slots = 0) {
    return oopOf(allocInOldSpace(cls, 0, 4 * slots, flagsPointers, nilOop(), 1));
  }
  Oop method(const TestMethod &spec) {
    MethodHeader h;
    h.numArgs = (int)spec.args;
    h.numTemps = (int)spec.temps;
    h.block = spec.block;
    h.primitive = spec.primitive;
    uint8_t bytes[16] = {};
    int n = mhEncode(h, bytes);
    bytes[n++] = bcReturnSelf;
    ObjectHeader *b = allocInOldSpace(sysOop(byteArrayClassX), 0, (uint32_t)n, flagsBytes, 0, 1);
    memcpy(bytesOf(b), bytes, (size_t)n);
    ObjectHeader *m = allocInOldSpace(compiledMethodClass, 0, 8, flagsPointers, nilOop(), 1);
    slotsOf(m)[0] = oopOf(b);
    specs[oopOf(m)] = spec;
    return oopOf(m);
  }
  // Enters the method under the selector; the dictionary is rebuilt with
  // at least minSlots indexed slots, sorted by selector hash from 128 on
  // unless unsorted is asked for.
  void define(Oop cls, Oop selector, Oop method, uint32_t minSlots = 0, bool unsorted = false) {
    auto &pairs = dictionaries[cls];
    auto it = std::find_if(pairs.begin(), pairs.end(), [&](auto &p) { return p.first == selector; });
    if (it != pairs.end()) it->second = method;
    else pairs.push_back({selector, method});
    if (method) slotsOf(hdr(method))[1] = cls;
    rebuild(cls, minSlots, unsorted);
  }
  void undefine(Oop cls, Oop selector) {
    auto &pairs = dictionaries[cls];
    pairs.erase(std::remove_if(pairs.begin(), pairs.end(), [&](auto &p) { return p.first == selector; }), pairs.end());
    rebuild(cls, 0, false);
  }
  Oop define(Oop cls, const std::string &selector, const TestMethod &spec) {
    Oop m = method(spec);
    define(cls, sym(selector), m);
    return m;
  }
  void rebuild(Oop cls, uint32_t minSlots, bool unsorted) {
    auto pairs = dictionaries[cls];
    uint32_t slots = std::max<uint32_t>(2 * (uint32_t)pairs.size(), minSlots);
    if (slots >= 128 && !unsorted) {
      for (auto &p : pairs)
        if (isHeapOop(p.first)) getObjHash(hdr(p.first));
      std::stable_sort(pairs.begin(), pairs.end(),
                       [](auto &a, auto &b) { return selectorHash(a.first) < selectorHash(b.first); });
    }
    ObjectHeader *d = allocInOldSpace(methodDictionaryClass, 0, 4 * (1 + slots), flagsPointers, nilOop(), 1);
    slotsOf(d)[0] = smallIntegerOop((int32_t)pairs.size());
    for (size_t i = 0; i < pairs.size(); i++) {
      slotsOf(d)[1 + 2 * i] = pairs[i].first;
      slotsOf(d)[2 + 2 * i] = pairs[i].second;
    }
    slotsOf(hdr(cls))[1] = oopOf(d);
  }

  // A caller with one send site: loads the receiver and arguments from
  // callValues, sends, answers what the send answered. superClass makes it
  // a super site of a method of that class.
  struct Caller {
    uint32_t nm = 0;
    uint32_t site = 0;  // R, the site's return address
  };
  Oop callValues[8] = {};
  Caller caller(SendKind kind, uint32_t numArgs, Oop selector, Oop superClass = 0) {
    uint32_t type = sendTypeOf(kind, numArgs);
    Caller c;
    Oop *values = callValues;
    HandMethodSpec spec;
    spec.method = method({0, 0, false, -1, nullptr, {}});
    c.nm = buildHandMethod(spec, [&](Emitter &e, const HandMethod &hm) {
             uint32_t n = numArgs;
             auto value = [&](uint32_t i) { return (uint32_t)(uintptr_t)&values[i]; };
             if (n > 2) {
               movRA(e, rEAX, value(0));
               pushR(e, rEAX);
               for (uint32_t k = 1; k + 2 <= n; k++) {
                 movRA(e, rEAX, value(k));
                 pushR(e, rEAX);
               }
             }
             movRA(e, rEBX, value(0));
             if (n >= 1) movRA(e, rESI, value(n >= 2 ? n - 1 : 1));
             if (n >= 2) movRA(e, rEDI, value(n));
             if (kind == skSuper) {
               movRI(e, rEAX, superClass);
               movAR(e, (uint32_t)(uintptr_t)&superForSend, rEAX);
             }
             if (n > 3) movRI(e, rECX, n);
             movRI(e, rEDX, selector);
             callAbs(e, glueAddress(SendTable[type]));
             c.site = emitAddress(e);
             emitHandReturn(e, hm.args);
           }).nm;
    siteTypes[c.site] = (int)type;
    return c;
  }
  // Runs the caller with the receiver and arguments.
  Oop call(const Caller &c, Oop receiver, const std::vector<Oop> &args = {}) {
    callValues[0] = receiver;
    for (size_t i = 0; i < args.size(); i++) callValues[i + 1] = args[i];
    return runNative(handEntry(c.nm), nilOop());
  }
  static Oop siteImmediate(uint32_t site) { return codeU32(site - 9); }
  static uint32_t siteTarget(uint32_t site) { return site + codeI32(site - 4); }

  Oop methodDictionaryClass = 0, compiledMethodClass = 0;
  int translations = 0;
  uint32_t failNextWith = 0;  // a code that the next translation answers
  std::map<Oop, uint32_t> lastTranslation;

 private:
  static inline TestMethods *current = nullptr;
  LookupTranslatorHooks savedHooks{};
  std::map<std::string, Oop> symbols;
  std::map<Oop, TestMethod> specs;
  std::map<Oop, std::vector<std::pair<Oop, Oop>>> dictionaries;
  std::map<uint32_t, int> siteTypes;

  static uint32_t translate(Oop method, Oop selector) {
    TestMethods &t = *current;
    t.translations++;
    if (t.failNextWith) {
      uint32_t code = t.failNextWith;
      t.failNextWith = 0;
      return code;
    }
    auto it = t.specs.find(method);
    if (it == t.specs.end()) return lookupInvalidMethod;
    const TestMethod &m = it->second;
    HandMethodSpec spec;
    spec.args = m.args;
    spec.temps = m.temps;
    spec.block = m.block;
    spec.method = method;
    spec.selector = selector;
    if (m.primFunction) {
      spec.hasPrimitive = true;
      spec.primitive.function = m.primFunction;
      spec.primitive.kind = pkCFixed;
    }
    HandBody body = m.body ? m.body : recordingBody(smallIntegerOop(0));
    uint32_t nm = buildHandMethod(spec, body).nm;
    if (isNewOop(selector)) nmAt(nm)->flags |= nmfRefersToNew;
    t.lastTranslation[method] = nm;
    return nm;
  }
  static int siteType(uint32_t, uint32_t returnAddress) {
    auto it = current->siteTypes.find(returnAddress);
    return it == current->siteTypes.end() ? -1 : it->second;
  }
  static void dealloc(uint32_t nm) { nmAt(nm)->usedSize = 0; }
};

// A boot heap, a stack zone, hand-method translation and the method
// builder, for each test.
class SendTest : public HeapTest {
 protected:
  void SetUp() override {
    HeapTest::SetUp();
    memory.reset(new uint8_t[9 * stackPageBytes]);
    initStacks((void *)(((uintptr_t)memory.get() + stackPageBytes - 1) & ~(uintptr_t)(stackPageBytes - 1)), 8);
    installHandTranslatorHooks();
    frameTranslatorHooks.vToNMethod = [](Oop m, int) { return vToNMethod(m, 0); };
    frameTranslatorHooks.addNMethod = addNMethod;
    frameTranslatorHooks.compactNMethods = [] { compactions++; };
    initSendTypeTable();
    anyAck = anyReq;
    page = stackAlloc(0);
    methods = std::make_unique<TestMethods>();
    sendSeen = {};
    compactions = 0;
  }
  void TearDown() override {
    methods.reset();
    frameTranslatorHooks = noTranslatorHooks;
    currentStack = nullptr;
    NumStacks = 0;
    // The pages go with this test's memory: no list may point into it.
    allocatedStacks.next = allocatedStacks.prev = &allocatedStacks;
    HeapTest::TearDown();
  }
  static Oop smi(int v) { return smallIntegerOop(v); }

  static inline int compactions = 0;
  std::unique_ptr<uint8_t[]> memory;
  StackPage *page = nullptr;
  std::unique_ptr<TestMethods> methods;
};

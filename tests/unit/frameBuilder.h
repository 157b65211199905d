// Test support for frames: n-methods laid out in C memory with the real
// header, a stand-in translator installed in frameTranslatorHooks, and
// frames written word by word as a translated method's prologue and sends
// leave them on a stack page.
#pragma once
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "mman/mmRegistry.h"
#include "stack/frameHooks.h"
#include "stack/stackFrame.h"
#include "stack/stackZone.h"
#include "tran/nmLayout.h"

struct NMethodSpec {
  uint32_t args = 0;
  uint32_t temps = 0;
  uint32_t frameSize = 12;
  uint8_t flags = 0;
  Oop selector = 0;
};

// Offsets of the primitive points in test n-methods with a primitive.
constexpr uint32_t testFirstNonPrimitiveOffset = 60;
constexpr uint32_t testPrimitiveReturnOffset = 180;
constexpr uint32_t testPrimitiveRestartOffset = 200;
constexpr uint32_t testNMethodBytes = 256;

// The stand-in translator: n-methods by method, and a pc table per method.
// Installing it (the constructor) replaces the hooks; the destructor puts
// the "no translator" hooks back.
class FakeTranslator {
 public:
  FakeTranslator() {
    current = this;
    frameTranslatorHooks = {vToNMethod, addNMethod, compact, compactAll, mapVToNPC, nmethFromPrimReturn,
                            primitiveRestart, primitiveReturn, firstNonPrimitive};
  }
  ~FakeTranslator() {
    frameTranslatorHooks = noTranslatorHooks;
    current = nullptr;
  }
  FakeTranslator(const FakeTranslator &) = delete;
  FakeTranslator &operator=(const FakeTranslator &) = delete;

  // A new n-method for the method, found by vToNMethod from now on (unless
  // hidden, so that only addNMethod finds it).
  uint32_t makeNMethod(Oop method, const NMethodSpec &spec, bool hidden = false) {
    blocks.emplace_back(new uint32_t[testNMethodBytes / 4]());
    NMethod *nm = (NMethod *)blocks.back().get();
    nm->usedSize = testNMethodBytes;
    nm->flags = spec.flags;
    nm->counts = nmPackCounts(spec.args, spec.temps, spec.frameSize);
    nm->method = method;
    nm->selector = spec.selector;
    if (nmHasTrailer(nm)) {
      uint8_t *end = (uint8_t *)nm + testNMethodBytes;
      end[-3] = (uint8_t)spec.frameSize;
      end[-2] = (uint8_t)spec.temps;
      end[-1] = (uint8_t)spec.args;
    }
    (hidden ? hiddenByMethod : byMethod)[method] = nmAddress(nm);
    return nmAddress(nm);
  }
  void mapPc(Oop method, int32_t pc, int32_t offset) { pcs[{method, pc}] = offset; }

  int compactions = 0, fullCompactions = 0, translations = 0;
  std::map<Oop, uint32_t> byMethod, hiddenByMethod;
  std::map<std::pair<Oop, int32_t>, int32_t> pcs;

 private:
  static inline FakeTranslator *current = nullptr;
  std::vector<std::unique_ptr<uint32_t[]>> blocks;

  static uint32_t vToNMethod(Oop method, int) {
    auto it = current->byMethod.find(method);
    return it == current->byMethod.end() ? 0 : it->second;
  }
  static uint32_t addNMethod(Oop method, Oop) {
    current->translations++;
    auto it = current->hiddenByMethod.find(method);
    if (it == current->hiddenByMethod.end()) return lookupInvalidMethod;
    current->byMethod[method] = it->second;
    return it->second;
  }
  static void compact() { current->compactions++; }
  static void compactAll() { current->fullCompactions++; }
  static int32_t mapVToNPC(Oop method, int32_t pc) {
    auto it = current->pcs.find({method, pc});
    return it == current->pcs.end() ? -1 : it->second;
  }
  static uint32_t nmethFromPrimReturn(uint32_t address) {
    for (auto &b : current->blocks) {
      uint32_t nm = (uint32_t)(uintptr_t)b.get();
      if (address >= nm && address < nm + testNMethodBytes) return nm;
    }
    return 0;
  }
  static uint32_t primitiveRestart(uint32_t nm) { return nm + testPrimitiveRestartOffset; }
  static uint32_t primitiveReturn(uint32_t nm) { return nm + testPrimitiveReturnOffset; }
  static uint32_t firstNonPrimitive(uint32_t nm) { return nm + testFirstNonPrimitiveOffset; }
};

// A frame as Smalltalk sees it: what a translated method's activation holds.
struct FrameSpec {
  uint32_t nm = 0;
  Oop receiver = 0;
  std::vector<Oop> args;      // arguments 1..n
  std::vector<Oop> temps;     // temporaries (nil when the frame is built)
  std::vector<Oop> operands;  // the operand stack, oldest first
  uint32_t resumeOffset = 0;  // where the frame resumes, from its n-method
};

inline void pushStackWord(StackPage *page, uint32_t value) {
  page->savedSp -= 4;
  stackWord(page->savedSp) = value;
}

// Pushes a frame on top of a page as a send and the callee's prologue leave
// it, suspended at its resume address (as if it had called C): the caller
// pushed the receiver and arguments 1..n-2 (n > 2) where its own resume
// address stood, the return address moves below them, then the prologue
// pushes the caller's fp, the context word, the n-method, the receiver and
// the register arguments, then the temporaries and the operand stack.
inline uint32_t pushFrame(StackPage *page, const FrameSpec &f) {
  uint32_t n = (uint32_t)f.args.size();
  uint32_t returnAddress = stackWord(page->savedSp);
  if (n > 2) {
    stackWord(page->savedSp) = f.receiver;
    for (uint32_t k = 1; k <= n - 2; k++) pushStackWord(page, f.args[k - 1]);
    pushStackWord(page, returnAddress);
  }
  pushStackWord(page, page->savedFp);
  uint32_t fp = page->savedSp;
  pushStackWord(page, 0);
  pushStackWord(page, f.nm);
  pushStackWord(page, f.receiver);
  for (uint32_t k = n > 2 ? n - 1 : 1; k <= n; k++) pushStackWord(page, f.args[k - 1]);
  for (Oop t : f.temps) pushStackWord(page, t);
  for (Oop o : f.operands) pushStackWord(page, o);
  pushStackWord(page, f.nm + f.resumeOffset);
  page->savedFp = fp;
  return fp;
}

// Reads a frame back into a FrameSpec (temps and operands together in operands).
inline FrameSpec readFrame(uint32_t fp) {
  FrameSpec f;
  f.nm = nmAddress(frameNMethod(fp));
  uint32_t n = frameNumArgs(fp);
  f.receiver = frameReceiver(fp);
  for (uint32_t k = 1; k <= n; k++)
    f.args.push_back(k + 2 <= n ? stackWord(fp + 4 * (n - k)) : stackWord(fp - 16 - 4 * (k - (n > 2 ? n - 1 : 1))));
  uint32_t lowest = frameLowestStackWord(fp);
  for (uint32_t w = fp - 16 - 4 * std::min(n, 2u); w >= lowest && w + 4 > lowest; w -= 4) f.operands.push_back(stackWord(w));
  f.resumeOffset = stackWord(frameSuspensionSlot(fp)) - f.nm;
  return f;
}

// The FrameSpec with temporaries folded into the operand stack, as readFrame answers.
inline FrameSpec flattened(FrameSpec f) {
  f.operands.insert(f.operands.begin(), f.temps.begin(), f.temps.end());
  f.temps.clear();
  return f;
}

// The frames of a page, newest first.
inline std::vector<uint32_t> pageFrames(const StackPage *page) {
  std::vector<uint32_t> frames;
  for (uint32_t fp = page->savedFp; stackWord(fp) != 0; fp = frameCallerFp(fp)) frames.push_back(fp);
  return frames;
}

// A zone of its own for a test, in C memory, initialised with initStacks.
class TestStackZone {
 public:
  explicit TestStackZone(uint32_t pages) : memory(new uint8_t[pages * stackPageBytes + stackPageBytes]) {
    uint32_t start = ((uint32_t)(uintptr_t)memory.get() + 15) & ~15u;
    initStacks((void *)(uintptr_t)start, pages);
  }
  ~TestStackZone() {
    NumStacks = 0;
    stackZone = startOfStackZone = endOfStackZone = 0;
    currentStack = freeStacks = nullptr;
    allocatedStacks.next = allocatedStacks.prev = &allocatedStacks;
  }

 private:
  std::unique_ptr<uint8_t[]> memory;
};

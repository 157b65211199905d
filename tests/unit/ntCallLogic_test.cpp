// The Windows C call's portable decisions, and the code it generates (callback
// thunks, COM method thunks) run here on i386: the thunks are position
// independent of the system, only their callers' conventions matter.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <vector>

#include "ext/exCallKinds.h"
#include "platpc/ntCallLogic.h"
#include "platpc/ntComLogic.h"

namespace {

// Executable memory for generated code.
struct CodeMemory {
  uint8_t *base;
  explicit CodeMemory(size_t n = 65536) {
    void *p = mmap(nullptr, n, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base = p == MAP_FAILED ? nullptr : (uint8_t *)p;
    size = n;
  }
  ~CodeMemory() {
    if (base) munmap(base, size);
  }
  size_t size;
};

struct CallResult {
  uint32_t eax, edx;
  uint32_t popped;  // bytes the callee took off the stack besides its return address
};

// Calls `code` with the words pushed (words[0] nearest the return address),
// measuring how many bytes of them the callee popped.
CallResult callMeasuringPop(const void *code, const uint32_t *words, uint32_t n) {
  uint32_t eax, edx, delta;
  asm volatile(
      "mov %%esp, %%esi\n\t"
      "mov %[n], %%ecx\n\t"
      "1:\n\t"
      "test %%ecx, %%ecx\n\t"
      "jz 2f\n\t"
      "push -4(%[w],%%ecx,4)\n\t"
      "dec %%ecx\n\t"
      "jmp 1b\n\t"
      "2:\n\t"
      "call *%[fn]\n\t"
      "mov %%esp, %%ecx\n\t"
      "sub %%esi, %%ecx\n\t"
      "mov %%esi, %%esp\n\t"
      : "=a"(eax), "=d"(edx), "=c"(delta)
      : [fn] "D"(code), [w] "b"(words), [n] "a"(n)
      : "esi", "memory", "cc");
  return {eax, edx, delta + 4 * n};
}

// What the callback entry saw.
uint32_t seenThunk, seenSp, seenWords[6];
extern "C" __attribute__((cdecl)) uint64_t recordingEntry(uint32_t thunk, uint32_t sp) {
  seenThunk = thunk;
  seenSp = sp;
  memcpy(seenWords, (const void *)(uintptr_t)(sp + 4), sizeof seenWords);
  return 0x1122334455667788ull;
}

extern "C" __attribute__((cdecl)) double doubleEntry(uint32_t, uint32_t) { return 2.5; }

uint32_t word(const uint8_t *p) {
  uint32_t w;
  memcpy(&w, p, 4);
  return w;
}

// ---- call blocks and kinds

TEST(NtCallLogic, BlockSizesAndStackWidths) {
  EXPECT_EQ(winCallBlockBytes(0, 0, 0), 4u);
  EXPECT_EQ(winCallBlockBytes(3, 5, 6), 3 * 8 + 8 + 8 + 4u);
  EXPECT_EQ(winCallBlockBytes(2, -4, -1), 20u);  // negative counts add nothing
  // The image's counts never make a block the stack cannot take.
  EXPECT_EQ(winCallBlockBytes(2, 0x1fffffff, 0x1fffffff), maxCallAreaBytes);
  EXPECT_EQ(winCallBlockBytes(0x20000000, 0, 0), maxCallAreaBytes);
  const struct { uint32_t kind, size, bytes; } widths[] = {
      {0, 0, 4}, {4, 0, 4}, {8, 0, 4}, {9, 0, 8}, {10, 0, 8}, {13, 0, 4}, {17, 6, 8},
      {17, 12, 12}, {17, 1, 4}, {24, 0, 8}, {25, 0, 8}, {28, 0, 4}, {30, 0, 8},
  };
  for (const auto &w : widths) EXPECT_EQ(winArgumentStackBytes(w.kind, w.size), w.bytes) << w.kind;
}

TEST(NtCallLogic, OneRuleForStructureResults) {
  for (uint32_t size = 0; size <= 16; size++)
    EXPECT_EQ(structInRegisters(size), size == 1 || size == 2 || size == 4 || size == 8) << size;
}

TEST(NtCallLogic, RefusedResultKinds) {
  for (uint32_t k = 0; k < 40; k++) {
    bool refused = k == 14 || k == 23 || k >= 34;
    EXPECT_EQ(winResultKindRefused(k), refused) << k;
    EXPECT_EQ(winThreadedResultKindRefused(k), refused || k == 15) << k;
  }
}

// A send from C that gave up C frames drops the exception registrations
// that lie in them: the chain's head becomes the first at or above the
// stack address the frames were given up to.
TEST(NtCallLogic, RegistrationsOfGivenUpFramesAreDropped) {
  WinRegistration stack[4];  // the C stack grows down: [0] is innermost
  for (int i = 0; i < 3; i++) stack[i].previous = &stack[i + 1];
  stack[3].previous = (WinRegistration *)-1;
  EXPECT_EQ(winFirstLiveRegistration(&stack[0], (uintptr_t)&stack[2]), &stack[2]);
  EXPECT_EQ(winFirstLiveRegistration(&stack[0], (uintptr_t)&stack[0]), &stack[0]);
  EXPECT_EQ(winFirstLiveRegistration(&stack[0], (uintptr_t)&stack[3] + 1), (WinRegistration *)-1);
  EXPECT_EQ(winFirstLiveRegistration(nullptr, 100), nullptr);
}

TEST(NtCallLogic, WorkerPriorityIsOneAboveTheEngineAndAlwaysValid) {
  // idle, lowest .. highest, time critical, and values no API answers
  const struct { int engine, worker; } cases[] = {
      {-15, -2}, {-3, -2}, {-2, -1}, {-1, 0}, {0, 1}, {1, 2}, {2, 2}, {3, 2}, {15, 15}, {31, 15},
  };
  for (const auto &c : cases) EXPECT_EQ(winWorkerPriority(c.engine), c.worker) << c.engine;
}

// ---- callback thunks

TEST(NtCallbackThunk, BytesAndDescription) {
  std::vector<uint8_t> block(winThunkBlockBytes(3));
  const uint32_t kinds[] = {4, 9, 17}, sizes[] = {4, 8, 6};
  ASSERT_TRUE(winThunkBuild(block.data(), 3, 17, 8, kinds, sizes, true, 0xA1B2C3D4));
  const uint8_t expected[24] = {0x8b, 0xc4, 0x50, 0x68, 0, 0, 0, 0, 0x90, 0x90, 0x90, 0xb8,
                                0xd4, 0xc3, 0xb2, 0xa1, 0xff, 0xd0, 0x83, 0xc4, 0x08, 0xc2, 20, 0};
  uint32_t self = (uint32_t)(uintptr_t)block.data();
  EXPECT_EQ(word(block.data() + 4), self);
  block[4] = block[5] = block[6] = block[7] = 0;
  EXPECT_EQ(0, memcmp(block.data(), expected, 24));
  EXPECT_EQ(word(&block[winThunkTotalOffset]), 18u);  // the plain sum of the declared sizes
  EXPECT_EQ(word(&block[winThunkCountOffset]), 3u);
  EXPECT_EQ(word(&block[winThunkResultSizeOffset]), 8u);
  EXPECT_EQ(block[winThunkKindsOffset], thunkStructInRegisters);
  EXPECT_EQ(block[winThunkKindsOffset + 3], 17);
  EXPECT_EQ(word(&block[winThunkSizesOffset(3) + 8]), 6u);
}

TEST(NtCallbackThunk, StructureResultKindFollowsTheOneRule) {
  const struct { uint32_t size; uint8_t recorded; } cases[] = {
      {1, 40}, {2, 40}, {3, 17}, {4, 40}, {5, 17}, {6, 17}, {7, 17}, {8, 40}, {12, 17}};
  for (const auto &c : cases) {
    std::vector<uint8_t> block(winThunkBlockBytes(0));
    ASSERT_TRUE(winThunkBuild(block.data(), 0, 17, c.size, nullptr, nullptr, false, 0));
    EXPECT_EQ(block[winThunkKindsOffset], c.recorded) << c.size;
  }
}

TEST(NtCallbackThunk, RefusedArgumentKindsWriteNothing) {
  for (uint32_t bad : {10u, 14u, 18u, 23u, 31u, 33u}) {
    std::vector<uint8_t> block(winThunkBlockBytes(2), 0xEE);
    const uint32_t kinds[] = {4, bad}, sizes[] = {4, 8};
    EXPECT_FALSE(winThunkBuild(block.data(), 2, 4, 4, kinds, sizes, false, 0)) << bad;
    for (uint8_t b : block) ASSERT_EQ(b, 0xEE) << bad;
  }
}

// A result code above the kinds would be recorded as another kind (its low
// byte) than the one the thunk's return was made for.
TEST(NtCallbackThunk, ResultKindsAboveTheKindsAreRefused) {
  for (uint32_t bad : {35u, 40u, 273u, 0xFFFFFFFFu}) {
    std::vector<uint8_t> block(winThunkBlockBytes(0), 0xEE);
    EXPECT_FALSE(winThunkBuild(block.data(), 0, bad, 8, nullptr, nullptr, true, 0)) << bad;
    for (uint8_t b : block) ASSERT_EQ(b, 0xEE) << bad;
  }
}

// Sizes whose total wraps (or exceeds what a C stack passes) would size the
// result block of a callback from another thread too small.
TEST(NtCallbackThunk, SizesBeyondAStackAreRefused) {
  std::vector<uint8_t> block(winThunkBlockBytes(2), 0xEE);
  const uint32_t kinds[] = {17, 17}, wrapping[] = {0x80000000u, 0x80000000u}, fitting[] = {8, 8};
  EXPECT_FALSE(winThunkBuild(block.data(), 2, 4, 4, kinds, wrapping, false, 0));
  EXPECT_FALSE(winThunkBuild(block.data(), 2, 17, 0xFFFFFFF0u, kinds, fitting, false, 0));
  EXPECT_TRUE(winThunkBuild(block.data(), 2, 17, 8, kinds, fitting, false, 0));
}

TEST(NtCallbackThunk, DescriptionNeverOverlapsForAnyCount) {
  for (uint32_t count = 0; count < 12; count++) {
    EXPECT_GE(winThunkSizesOffset(count), winThunkKindsOffset + 1 + count) << count;
    EXPECT_EQ(winThunkSizesOffset(count) + 4 * count + 4, winThunkBlockBytes(count)) << count;
  }
}

// The thunks run: the entry gets the thunk and the stack pointer at entry
// (whose next words are the arguments), the answer comes back untouched, and
// the thunk pops what its convention says.
TEST(NtCallbackThunk, RunsCdeclAndStdcall) {
  CodeMemory code;
  ASSERT_TRUE(code.base);
  const uint32_t kinds[] = {4, 9, 17}, sizes[] = {4, 8, 6};
  const uint32_t args[] = {7, 0x11111111, 0x22222222, 0x33333333, 0x44444444};
  for (bool pops : {false, true}) {
    uint8_t *thunk = code.base + (pops ? 256 : 0);
    ASSERT_TRUE(winThunkBuild(thunk, 3, 6, 4, kinds, sizes, pops, (uint32_t)(uintptr_t)&recordingEntry));
    CallResult r = callMeasuringPop(thunk, args, 5);
    EXPECT_EQ(seenThunk, (uint32_t)(uintptr_t)thunk);
    EXPECT_EQ(r.eax, 0x55667788u);
    EXPECT_EQ(r.edx, 0x11223344u);
    EXPECT_EQ(0, memcmp(seenWords, args, sizeof args));
    EXPECT_EQ(r.popped, pops ? 20u : 0u);
  }
}

// A structure answered through the hidden pointer (sizes 3 and 12 here): a
// stdcall thunk pops that word with the argument, as the callers compiled
// for stdcall expect; in registers (size 8) there is no such word; cdecl
// callers pop it themselves.
TEST(NtCallbackThunk, StdcallPopsTheHiddenStructurePointer) {
  CodeMemory code;
  ASSERT_TRUE(code.base);
  const uint32_t kinds[] = {4}, sizes[] = {4};
  const uint32_t args[] = {0x1000, 7};
  const struct { uint32_t size; bool pops; uint32_t popped; } cases[] = {
      {12, true, 8}, {3, true, 8}, {8, true, 4}, {12, false, 0},
  };
  for (const auto &c : cases) {
    ASSERT_TRUE(winThunkBuild(code.base, 1, 17, c.size, kinds, sizes, c.pops, (uint32_t)(uintptr_t)&recordingEntry));
    EXPECT_EQ(callMeasuringPop(code.base, args, 2).popped, c.popped) << c.size << (c.pops ? " stdcall" : " cdecl");
  }
}

TEST(NtCallbackThunk, FloatingPointAnswerPassesThrough) {
  CodeMemory code;
  ASSERT_TRUE(code.base);
  const uint32_t kinds[] = {4}, sizes[] = {4};
  ASSERT_TRUE(winThunkBuild(code.base, 1, 9, 8, kinds, sizes, false, (uint32_t)(uintptr_t)&doubleEntry));
  auto f = (double (*)(int))(void *)code.base;
  EXPECT_EQ(f(3), 2.5);
}

// ---- COM blocks

struct Method {
  uint32_t selector, flags;
  std::vector<uint8_t> kinds;
  std::vector<uint32_t> words;
  ComMethodSpec spec() const {
    return {selector, flags, (uint32_t)kinds.size() - 1, kinds.data(), words.data(), (uint32_t)words.size()};
  }
};

std::vector<ComMethodSpec> specs(const std::vector<Method> &ms) {
  std::vector<ComMethodSpec> s;
  for (const auto &m : ms) s.push_back(m.spec());
  return s;
}

// Two methods: void f(this, int, double) without popping; a 12-byte
// structure g(this, 6-byte structure) popping its arguments.
const std::vector<Method> twoMethods = {
    {5, 0x02, {18, 13, 4, 9}, {31, 33}},
    {7, 0x22, {17, 13, 17}, {41, 43, 12, 51, 53, 61, 63, 6}},
};

TEST(NtComLogic, LayoutOfABlock) {
  auto s = specs(twoMethods);
  // words: f: 4 + 3 + 1 + 2; g: 4 + 3 + 1 + 8; plus 2 per method; bytes + 1
  ASSERT_EQ(comBlockBytes(s.data(), 2), (10 + 16 + 4) * 4 + 1u);
  std::vector<uint32_t> block(comBlockBytes(s.data(), 2) / 4 + 1);
  ASSERT_TRUE(comBlockBuild(block.data(), s.data(), 2, 0x01020304));
  EXPECT_EQ(block[0], 2u);
  EXPECT_EQ(block[1], (uint32_t)(uintptr_t)&block[3 + 1]);  // f's thunk after its flags word
  const uint32_t *m = comFirstMethod(block.data());
  EXPECT_EQ(m, &block[3]);
  ComMethodView f = comMethodAt(m);
  EXPECT_EQ(f.flags, 2u);
  EXPECT_EQ(f.selector, 5u);
  EXPECT_EQ(f.argCount, 3u);
  EXPECT_EQ(f.kinds[3], 9);
  EXPECT_EQ(comKindWords(f, 1)[1], 33u);
  ComMethodView g = comMethodAt(f.next);
  EXPECT_EQ(block[2], (uint32_t)(uintptr_t)g.thunk);
  EXPECT_EQ(g.selector, 7u);
  EXPECT_EQ(comKindWords(g, 0)[2], 12u);
  EXPECT_EQ(comKindWords(g, 2)[0], 61u);
  EXPECT_EQ(g.next, m + 10 + 16);
  const uint8_t *code = (const uint8_t *)g.thunk;
  const uint8_t expected[16] = {0x8b, 0xd4, 0xb8, 4, 3, 2, 1, 0x52, 0xff, 0xd0, 0x83, 0xc4, 0x04, 0xc2, 16, 0};
  EXPECT_EQ(0, memcmp(code, expected, 16));
  EXPECT_EQ(((const uint8_t *)f.thunk)[14], 0);  // flag 0x02 without 0x20: no pop
}

TEST(NtComLogic, RefusedMethods) {
  const struct { const char *why; Method m; } cases[] = {
      {"kind 16 result", {1, 2, {16, 13}, {1, 2, 3, 4}}},
      {"kind 23 argument", {1, 2, {18, 13, 23}, {1, 2}}},
      {"kind 14 argument", {1, 2, {18, 13, 14}, {1, 2}}},
      {"void argument", {1, 2, {18, 13, 18}, {1, 2}}},
      {"kind 31 argument", {1, 2, {18, 13, 31}, {1, 2}}},
      {"flags 0", {1, 0, {18, 13}, {1, 2}}},
      {"flag 0x01", {1, 0x03, {18, 13}, {1, 2}}},
      {"flag 0x04", {1, 0x26, {18, 13}, {1, 2}}},
      {"a missing descriptor word", {1, 2, {18, 13, 17}, {1, 2, 3, 4}}},
  };
  for (const auto &c : cases) {
    ComMethodSpec s = c.m.spec();
    EXPECT_EQ(comBlockBytes(&s, 1), 0u) << c.why;
    std::vector<ComMethodSpec> two = {twoMethods[0].spec(), s};
    EXPECT_EQ(comBlockBytes(two.data(), 2), 0u) << c.why;
  }
  EXPECT_EQ(comBlockBytes(nullptr, 0), 0u);
  Method ok{1, 0x20, {31, 13}, {1, 2}};  // an HRESULT result is fine
  ComMethodSpec s = ok.spec();
  EXPECT_GT(comBlockBytes(&s, 1), 0u);
}

// The method thunks run: the entry finds its method through its own return
// address and sees the caller's stack; the thunk pops only with 0x20.
uint32_t comSeenThis;
extern "C" __attribute__((cdecl)) uint32_t comEntry(uint32_t sp) {
  comSeenThis = *(uint32_t *)(uintptr_t)(sp + 4);
  ComMethodView m = comMethodOfReturnAddress((uint32_t)(uintptr_t)__builtin_return_address(0));
  return m.selector * 1000 + m.argCount;
}

TEST(NtComLogic, MethodThunksRun) {
  CodeMemory code;
  ASSERT_TRUE(code.base);
  auto s = specs(twoMethods);
  uint32_t *block = (uint32_t *)code.base;
  ASSERT_TRUE(comBlockBuild(block, s.data(), 2, (uint32_t)(uintptr_t)&comEntry));
  uint32_t *vtable = comVTableOf(block);
  const uint32_t args[] = {0xC0FFEE, 1, 2, 3, 4};
  CallResult f = callMeasuringPop((const void *)(uintptr_t)vtable[0], args, 4);
  EXPECT_EQ(f.eax, 5003u);
  EXPECT_EQ(f.popped, 0u);
  EXPECT_EQ(comSeenThis, 0xC0FFEEu);
  CallResult g = callMeasuringPop((const void *)(uintptr_t)vtable[1], args, 5);
  EXPECT_EQ(g.eax, 7002u);
  EXPECT_EQ(g.popped, 16u);  // the hidden result pointer, this and an 8-byte slot for the 6-byte structure
  EXPECT_EQ(comBlockOfVTable(vtable), block);
}

}  // namespace

// The block allocator of executable memory and zlib arenas.
#include <gtest/gtest.h>
#include <zlib.h>

#include <vector>

#include "ext/exExecMem.h"
#include "prim/prLinkRegistry.h"

namespace {

struct Arena {
  std::vector<uint32_t> words;
  ExecArena *arena;
  explicit Arena(uint32_t bytes) : words(bytes / 4) {
    arena = (ExecArena *)words.data();
    execArenaInit(arena, bytes, 4);
  }
};

TEST(ExecArena, BlockLayoutAndSizes) {
  Arena a(4096);
  uint8_t *start = (uint8_t *)a.arena;
  uint8_t *first = (uint8_t *)execArenaAlloc(a.arena, 1, 10);  // (10 + 7) & ~3 = 16 bytes
  EXPECT_EQ(first, start + 24);                               // header and zero word before the data
  EXPECT_EQ(*(uint16_t *)(start + 20), 16 / 2 - 2);
  EXPECT_EQ(*(uint16_t *)(start + 22), 0);
  EXPECT_EQ(a.arena->bump, 36u);
  uint8_t *small = (uint8_t *)execArenaAlloc(a.arena, 5, 2);  // 2-byte elements: no zero word
  EXPECT_EQ(small, start + 38);
  EXPECT_EQ(a.arena->bump, 36u + ((10 + 7 - 2) & ~3u));
  EXPECT_EQ(execArenaAlloc(a.arena, 1, 0x20001), nullptr);  // over the block limit
}

TEST(ExecArena, FreeingTheLastBlockGivesItBack) {
  Arena a(4096);
  execArenaAlloc(a.arena, 1, 40);
  void *last = execArenaAlloc(a.arena, 1, 100);
  uint32_t bump = a.arena->bump;
  execArenaFree(a.arena, last);
  EXPECT_LT(a.arena->bump, bump);
  EXPECT_EQ(execArenaAlloc(a.arena, 1, 100), last);
}

TEST(ExecArena, FirstFitSplitsAndMerges) {
  Arena a(232);
  void *b1 = execArenaAlloc(a.arena, 1, 60);  // 64-byte blocks
  void *b2 = execArenaAlloc(a.arena, 1, 60);
  void *b3 = execArenaAlloc(a.arena, 1, 60);
  ASSERT_TRUE(b1 && b2 && b3);
  ASSERT_EQ(execArenaAlloc(a.arena, 1, 60), nullptr);  // the bump space is used up
  execArenaFree(a.arena, b1);
  execArenaFree(a.arena, b2);
  // 124 bytes need 128: the two free neighbours merge into one block.
  EXPECT_EQ(execArenaAlloc(a.arena, 1, 124), b1);
  execArenaFree(a.arena, b1);
  // A smaller request splits the merged block; the rest stays free for the next one.
  void *s1 = execArenaAlloc(a.arena, 1, 20);
  EXPECT_EQ(s1, b1);
  void *s2 = execArenaAlloc(a.arena, 1, 20);
  EXPECT_EQ((uint8_t *)s2, (uint8_t *)s1 + 24);
}

TEST(ExecArena, MergeNeverOverflowsTheHeader) {
  Arena a(0x60000);
  void *first = execArenaAlloc(a.arena, 1, 0x1FFFC - 7);  // a block of 0x1FFF8 bytes
  void *second = execArenaAlloc(a.arena, 1, 0x20000 - 4);  // a block of 0x20000 bytes
  void *guard = execArenaAlloc(a.arena, 1, 64);
  ASSERT_TRUE(first && second && guard);
  execArenaFree(a.arena, first);
  execArenaFree(a.arena, second);
  // The two would merge into a block whose header needs 17 bits; the second is taken whole instead.
  EXPECT_EQ(execArenaAlloc(a.arena, 1, 0x20000 - 4), second);
  // The first block was passed over, so the hint stayed below it.
  EXPECT_EQ(execArenaAlloc(a.arena, 1, 0x1FFFC - 7), first);
}

TEST(ExecMemory, SegmentsServeRequestsUpToTheirSize) {
  void *block = oeExecAlloc(execMaxRequest);
  ASSERT_NE(block, nullptr);
  ((uint8_t *)block)[execMaxRequest - 1] = 0xC3;  // writable
  EXPECT_EQ(oeExecAlloc(execMaxRequest + 1), nullptr);
  oeExecFree(block);
  void *code = oeExecAlloc(16);
  ASSERT_NE(code, nullptr);
  *(uint8_t *)code = 0xC3;  // ret: the memory is executable
  ((void (*)(void))code)();
  oeExecFree(code);
  int outside;
  oeExecFree(&outside);  // ignored
}

TEST(ZlibArena, InitialiserNeedsRoomForInflate) {
  std::vector<uint32_t> memory(40000 / 4);
  EXPECT_EQ(oeConflateInitAlloc(memory.data(), 32840), nullptr);
  void *stream = oeConflateInitAlloc(memory.data(), 32841);
  EXPECT_EQ(stream, (uint8_t *)memory.data() + 16);

  // A real deflate/inflate round trip with the arena as zlib's allocator.
  std::vector<uint32_t> big(400000 / 4);
  z_stream *z = (z_stream *)oeConflateInitAlloc(big.data(), 400000);
  ASSERT_EQ(deflateInit(z, 6), Z_OK);
  char text[] = "the quick brown fox jumps over the lazy dog, the quick brown fox";
  uint8_t packed[256];
  z->next_in = (Bytef *)text;
  z->avail_in = sizeof text;
  z->next_out = packed;
  z->avail_out = sizeof packed;
  ASSERT_EQ(deflate(z, Z_FINISH), Z_STREAM_END);
  uLong packedSize = z->total_out;
  ASSERT_EQ(deflateEnd(z), Z_OK);
  char back[sizeof text];
  uLongf backSize = sizeof back;
  ASSERT_EQ(uncompress((Bytef *)back, &backSize, packed, packedSize), Z_OK);
  EXPECT_STREQ(back, text);
}

TEST(LinkRegistry, GrowsAndFindsTheFirstEntry) {
  uint32_t before = linkRegistryCount;
  static const char *names[] = {"n0", "n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8"};
  for (uint32_t i = 0; i < 9; i++) EXPECT_EQ(UPRegisterSymbolAndHandle(names[i], 100 + i), before + i + 1);
  EXPECT_GE(linkRegistryCapacity, before + 9);
  for (uint32_t i = 0; i < 9; i++) EXPECT_STREQ(linkRegistry[before + i].name, names[i]);
  oeRegisterSymbolAndHandle("n3", 999);
  EXPECT_EQ(UPHandleForSymbol("n3"), 103u);
  EXPECT_EQ(UPHandleForSymbol("missing"), 0u);
  // A null name from C code is kept but names nothing, and asking for one
  // finds nothing.
  UPRegisterSymbolAndHandle(nullptr, 5);
  EXPECT_EQ(UPHandleForSymbol("also missing"), 0u);
  EXPECT_EQ(UPHandleForSymbol(nullptr), 0u);
  oeInitZlibLinkRegistry();
  EXPECT_EQ(UPHandleForSymbol("crc32"), (uint32_t)(uintptr_t)crc32);
  EXPECT_EQ(UPHandleForSymbol("oeConflateInitAlloc"), (uint32_t)(uintptr_t)oeConflateInitAlloc);
}

}  // namespace

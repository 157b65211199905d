// A small block allocator for executable memory and zlib work space.
//
// Each segment (ExecArena) is a run of blocks followed by a never-used rest.
// A block is a 16-bit header h, for element sizes of 3 bytes and more a 16-bit
// zero word, then the data; the block occupies 2h + 4 bytes, so h is even and
// bit 0 marks a free block. The word just before the data tells where the
// header is: non-zero, it is the header; zero, the header is 2 bytes earlier.
// Allocation bumps, then takes the first free block that fits (splitting it
// or merging free neighbours); freeing the last block gives it back to the
// bump pointer. Segments of executable memory are never released.
#include "ext/exExecMem.h"

#include <cstddef>
#include <cstring>
#include <zlib.h>

#include "ext/exError.h"
#include "plat/platform.h"
#include "prim/prLinkRegistry.h"

static const char reportedPath[] = "src/ext/exExecMem";

ExecArena *imageInflateArena = nullptr;

namespace {

constexpr uint32_t arenaHeaderSize = sizeof(ExecArena);  // 16
static_assert(arenaHeaderSize == 16);
static_assert(sizeof(z_stream) == 56, "the zlib arena's tail header is one 32-bit z_stream");
constexpr uint32_t maxHeader = 0xFFFF;

ExecArena *execSegments;       // newest first; each one's next link is its tail header word
uint32_t execSegmentSize;      // 0 until the first segment is made

inline uint8_t *base(ExecArena *arena) { return (uint8_t *)arena; }
inline uint16_t &headerAt(ExecArena *arena, uint32_t offset) { return *(uint16_t *)(base(arena) + offset); }
inline uint32_t blockSize(uint16_t header) { return 2u * (header & ~1u) + 4; }
inline bool isFree(uint16_t header) { return header & 1; }

// Bytes of a request of count elements of elementSize bytes, or 0 when refused.
uint32_t requestSize(uint32_t count, uint32_t elementSize) {
  uint64_t bytes = (uint64_t)count * elementSize;
  if (bytes < 3) bytes = 3;  // a header of 0 could not be told from the zero word
  uint64_t size = (bytes + 7 - (elementSize < 3 ? 2 : 0)) & ~(uint64_t)3;
  return size > execArenaMaxBlock ? 0 : (uint32_t)size;
}

void *placeBlock(ExecArena *arena, uint32_t offset, uint32_t size, uint32_t elementSize) {
  headerAt(arena, offset) = (uint16_t)(size / 2 - 2);
  if (elementSize < 3) return base(arena) + offset + 2;
  headerAt(arena, offset + 2) = 0;
  return base(arena) + offset + 4;
}

uint32_t firstBlock(ExecArena *arena) { return arenaHeaderSize + arena->tailSize; }

}  // namespace

extern "C" {

void execArenaInit(ExecArena *arena, uint32_t size, uint32_t tailSize) {
  arena->tailSize = tailSize;
  arena->bump = arena->firstFree = firstBlock(arena);
  arena->end = size;
}

void *execArenaAlloc(ExecArena *arena, uint32_t count, uint32_t elementSize) {
  uint32_t size = requestSize(count, elementSize);
  if (!size) return nullptr;
  if ((uint64_t)arena->bump + size + 4 <= arena->end) {
    uint32_t offset = arena->bump;
    arena->bump += size;
    return placeBlock(arena, offset, size, elementSize);
  }
  // First fit from the hint. A free block that is passed over keeps the
  // hint below it, so that no free block is ever lost below the hint.
  uint32_t offset = arena->firstFree;
  uint32_t skipped = 0;
  auto moveHint = [&](uint32_t to) { arena->firstFree = skipped ? skipped : to; };
  while (offset < arena->bump) {
    uint16_t header = headerAt(arena, offset);
    uint32_t length = blockSize(header);
    if (!isFree(header)) {
      offset += length;
      continue;
    }
    if (length == size) {
      moveHint(offset);
      return placeBlock(arena, offset, size, elementSize);
    }
    if (length > size + 4) {
      uint32_t rest = offset + size;
      headerAt(arena, rest) = (uint16_t)((length - size) / 2 - 1);
      moveHint(rest);
      return placeBlock(arena, offset, size, elementSize);
    }
    uint32_t next = offset + length;
    if (next >= arena->bump) break;
    uint16_t nextHeader = headerAt(arena, next);
    // Merge a free neighbour, unless the joint header would not fit 16 bits.
    if (isFree(nextHeader) && (uint32_t)header + nextHeader + 1 <= maxHeader) {
      headerAt(arena, offset) = (uint16_t)(header + nextHeader + 1);
      continue;
    }
    if (!skipped) skipped = offset;
    offset = next;
  }
  if (arena == imageInflateArena)
    doReportError("Ran out of space while inflating image!", esFatal | esCauseVMBug | esContact, reportedPath, __LINE__);
  return nullptr;
}

void execArenaFree(ExecArena *arena, void *data) {
  uint8_t *p = (uint8_t *)data;
  uint32_t offset = (uint32_t)(p - base(arena)) - (*(uint16_t *)(p - 2) != 0 ? 2 : 4);
  uint16_t &header = headerAt(arena, offset);
  if (offset + blockSize(header) == arena->bump)
    arena->bump = offset;
  else
    header |= 1;
  if (offset < arena->firstFree) arena->firstFree = offset;
}

void *oeExecAlloc(uint32_t size) {
  for (ExecArena *segment = execSegments; segment; segment = *(ExecArena **)(segment + 1))
    if (void *block = execArenaAlloc(segment, 1, size)) return block;
  if (!execSegmentSize) {
    uint32_t page = pdGetPagesize();
    execSegmentSize = page > execSegmentMinSize ? page : execSegmentMinSize;
  } else if (size > execMaxRequest) {
    return nullptr;
  }
  void *memory = nullptr;
  uint32_t segmentSize = execSegmentSize;
  if (!pdPageAlignedAlloc(&memory, &segmentSize)) return nullptr;
  ExecArena *segment = (ExecArena *)memory;
  execArenaInit(segment, segmentSize, 4);
  *(ExecArena **)(segment + 1) = execSegments;
  execSegments = segment;
  pdSetMemExecPerm(memory, segmentSize);
  return execArenaAlloc(segment, 1, size);
}

void oeExecFree(void *address) {
  for (ExecArena *segment = execSegments; segment; segment = *(ExecArena **)(segment + 1)) {
    uint8_t *start = (uint8_t *)segment;
    if ((uint8_t *)address >= start + arenaHeaderSize && (uint8_t *)address < start + segment->end) {
      execArenaFree(segment, address);
      return;
    }
  }
}

static voidpf zlibArenaAlloc(voidpf opaque, uInt items, uInt size) {
  return execArenaAlloc((ExecArena *)opaque, items, size);
}

static void zlibArenaFree(voidpf opaque, voidpf address) { execArenaFree((ExecArena *)opaque, address); }

void *zlibArenaInit(void *memory, uint32_t size) {
  ExecArena *arena = (ExecArena *)memory;
  execArenaInit(arena, size, sizeof(z_stream));
  z_stream *stream = (z_stream *)(arena + 1);
  memset(stream, 0, sizeof *stream);
  stream->zalloc = zlibArenaAlloc;
  stream->zfree = zlibArenaFree;
  stream->opaque = arena;
  return stream;
}

void *oeConflateInitAlloc(void *memory, uint32_t size) {
  if (!memory || size < zlibArenaMinSize) return nullptr;
  return zlibArenaInit(memory, size);
}

void *oeConflateInitHeapObj(Oop object) {
  // Only a body in fixed space never moves under the stream.
  if (!isHeapOop(object) || hasPointers(hdr(object)) || sizeCode(hdr(object)) != sizeCodeFixed) return nullptr;
  return oeConflateInitAlloc(bytesOf(hdr(object)), byteSize(hdr(object)));
}

void oeInitZlibLinkRegistry(void) {
  static const struct {
    const char *name;
    void *function;
  } entries[] = {
      {"adler32", (void *)adler32},
      {"crc32", (void *)crc32},
      {"get_crc_table", (void *)get_crc_table},
      {"compress", (void *)compress},
      {"compress2", (void *)compress2},
      {"deflate", (void *)deflate},
      {"deflateCopy", (void *)deflateCopy},
      {"deflateEnd", (void *)deflateEnd},
      {"deflateInit_", (void *)deflateInit_},
      {"deflateInit2_", (void *)deflateInit2_},
      {"deflateParams", (void *)deflateParams},
      {"deflateReset", (void *)deflateReset},
      {"deflateSetDictionary", (void *)deflateSetDictionary},
      {"inflate", (void *)inflate},
      {"inflateEnd", (void *)inflateEnd},
      {"inflateInit_", (void *)inflateInit_},
      {"inflateInit2_", (void *)inflateInit2_},
      {"inflateReset", (void *)inflateReset},
      {"inflateSetDictionary", (void *)inflateSetDictionary},
      {"inflateSync", (void *)inflateSync},
      {"inflateSyncPoint", (void *)inflateSyncPoint},
      {"gzopen", (void *)gzopen},
      {"gzdopen", (void *)gzdopen},
      {"gzsetparams", (void *)gzsetparams},
      {"gzread", (void *)gzread},
      {"gzwrite", (void *)gzwrite},
      {"gzprintf", (void *)gzprintf},
      {"gzputs", (void *)gzputs},
      {"gzgets", (void *)gzgets},
      {"gzputc", (void *)gzputc},
      {"gzgetc", (void *)gzgetc},
      {"gzflush", (void *)gzflush},
      {"gzseek", (void *)gzseek},
      {"gztell", (void *)gztell},
      {"gzrewind", (void *)gzrewind},
      {"gzeof", (void *)gzeof},
      {"gzclose", (void *)gzclose},
      {"gzerror", (void *)gzerror},
      {"uncompress", (void *)uncompress},
      {"zError", (void *)zError},
      {"zlibVersion", (void *)zlibVersion},
      {"oeConflateInitHeapObj", (void *)oeConflateInitHeapObj},
      {"oeConflateInitAlloc", (void *)oeConflateInitAlloc},
  };
  for (const auto &entry : entries) UPRegisterSymbolAndHandle(entry.name, (uint32_t)(uintptr_t)entry.function);
}

}  // extern "C"

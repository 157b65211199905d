// Reading the image body, raw or gzip-compressed.
//
// The header is always read raw (opening the image re-arms raw reading).
// A compressed body is one gzip member with a plain 10-byte header, inflated
// raw by zlib in a work arena that the object memory lends from the block its
// spaces are being carved from; the gzip trailer is never read. Every
// failure here is a silent Note: the caller, seeing fewer bytes than it
// asked for, reports the failed load itself.
#include "ext/exImageRead.h"

#include <zlib.h>

#include "ext/exError.h"
#include "ext/exExecMem.h"
#include "ext/exStart.h"
#include "mman/mmImage.h"
#include "plat/platform.h"

static const char thisFile[] = "src/ext/exImageRead";
constexpr ErrorStatus readNote = esNote | ecCantLoad;  // 0x102
constexpr int gzipHeaderSize = 10;

static int rawNext = 1;
static z_stream *inflateStream;
static uint8_t *inputBuffer;
static uint32_t inputBufferSize;

static int readChunk(void *buffer, uint32_t size) {
  int error = 0;
  return pdRead(imageFilePtr, buffer, size, &error);
}

static uint32_t readRaw(void *buffer, uint32_t size) {
  uint32_t done = 0;
  pdBeginCritical();
  while (done < size) {
    int n = readChunk((char *)buffer + done, size - done);
    if (n <= 0) break;
    done += (uint32_t)n;
  }
  pdEndCritical();
  return done;
}

// First compressed read: check the gzip header and start raw inflation.
static bool startInflating(void) {
  void *arena, *input;
  uint32_t arenaSize, inputSize;
  getDecompressionWorkspaces(&arena, &arenaSize, &input, &inputSize);
  inputBuffer = (uint8_t *)input;
  inputBufferSize = inputSize;
  int count = inputBuffer && inputBufferSize > gzipHeaderSize ? readChunk(inputBuffer, inputBufferSize) : 0;
  if (count < gzipHeaderSize || inputBuffer[0] != 0x1f || inputBuffer[1] != 0x8b || inputBuffer[2] != 8) {
    doReportError("compressed image data has incorrect header", readNote, thisFile, __LINE__);
    return false;
  }
  z_stream *stream = arena && arenaSize >= zlibArenaMinSize ? (z_stream *)zlibArenaInit(arena, arenaSize) : nullptr;
  if (!stream) {
    doReportError("failed to initialize decompression allocator", readNote, thisFile, __LINE__);
    return false;
  }
  imageInflateArena = (ExecArena *)arena;
  stream->next_in = inputBuffer + gzipHeaderSize;
  stream->avail_in = (uInt)(count - gzipHeaderSize);
  if (inflateInit2_(stream, -15, "1.2.3", (int)sizeof(z_stream)) != Z_OK) {
    doReportError("failed to initialize decompression", readNote, thisFile, __LINE__);
    return false;
  }
  inflateStream = stream;
  return true;
}

static uint32_t readCompressed(void *buffer, uint32_t size) {
  if (!inflateStream && !startInflating()) return 0;
  z_stream *stream = inflateStream;
  stream->next_out = (Bytef *)buffer;
  stream->avail_out = size;
  while (stream->avail_out) {
    if (stream->avail_in == 0) {
      pdBeginCritical();
      int count = readChunk(inputBuffer, inputBufferSize);
      pdEndCritical();
      if (count <= 0) {
        doReportError("read past end of compressed image file", readNote, thisFile, __LINE__);
        return 0;
      }
      stream->next_in = inputBuffer;
      stream->avail_in = (uInt)count;
    }
    int result = inflate(stream, Z_NO_FLUSH);
    // The end of the stream before the buffer is full is a short body.
    if (result == Z_STREAM_END && stream->avail_out) return 0;
    if (result != Z_OK && result != Z_STREAM_END) return 0;
  }
  return size;
}

extern "C" {

void rearmRawImageReading(void) {
  rawNext = 1;
  inflateStream = nullptr;  // a new image starts a new stream
  imageInflateArena = nullptr;
}

uint32_t readImageFile(void *buffer, uint32_t size) {
  if (rawNext || getImageFileFormat() != 1) {
    rawNext = 0;
    return readRaw(buffer, size);
  }
  return readCompressed(buffer, size);
}

}  // extern "C"

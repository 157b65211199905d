// Reading the image body, raw or gzip-compressed.
//
// The header is always read raw (opening the image re-arms raw reading).
// A compressed body is one gzip member with a plain 10-byte header, inflated
// raw by zlib in a work arena that the object memory lends from the block its
// spaces are being carved from. Once the body is read, the rest of the member
// is inflated and its trailer (CRC-32 and length) compared with what came
// out: a damaged stream can still inflate, into other data. Every failure of
// a read is a silent Note: the caller, seeing fewer bytes than it asked for,
// reports the failed load itself.
#include "ext/exImageRead.h"

#include <zlib.h>

#include "ext/exError.h"
#include "ext/exExecMem.h"
#include "ext/exStart.h"
#include "mman/mmImage.h"
#include "plat/platform.h"

static const char reportedPath[] = "src/ext/exImageRead";
constexpr ErrorStatus readNote = esNote | ecCantLoad;  // 0x102
constexpr int gzipHeaderSize = 10;

static int rawNext = 1;
static z_stream *inflateStream;
static uint8_t *inputBuffer;
static uint32_t inputBufferSize;
static uLong outputCrc;       // of everything inflated so far
static uint32_t outputBytes;  // modulo 2^32, as the trailer holds it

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
    doReportError("compressed image data has incorrect header", readNote, reportedPath, __LINE__);
    return false;
  }
  z_stream *stream = arena && arenaSize >= zlibArenaMinSize ? (z_stream *)zlibArenaInit(arena, arenaSize) : nullptr;
  if (!stream) {
    doReportError("failed to initialize decompression allocator", readNote, reportedPath, __LINE__);
    return false;
  }
  imageInflateArena = (ExecArena *)arena;
  stream->next_in = inputBuffer + gzipHeaderSize;
  stream->avail_in = (uInt)(count - gzipHeaderSize);
  if (inflateInit2_(stream, -15, "1.2.3", (int)sizeof(z_stream)) != Z_OK) {
    doReportError("failed to initialize decompression", readNote, reportedPath, __LINE__);
    return false;
  }
  inflateStream = stream;
  outputCrc = crc32(0, Z_NULL, 0);
  outputBytes = 0;
  return true;
}

// Gives the inflater more input; false at the end of the file.
static bool refill(z_stream *stream) {
  pdBeginCritical();
  int count = readChunk(inputBuffer, inputBufferSize);
  pdEndCritical();
  if (count <= 0) return false;
  stream->next_in = inputBuffer;
  stream->avail_in = (uInt)count;
  return true;
}

// Inflates into buffer, keeping the CRC and length of the output.
static int inflateCounting(z_stream *stream) {
  Bytef *start = stream->next_out;
  int result = inflate(stream, Z_NO_FLUSH);
  uint32_t produced = (uint32_t)(stream->next_out - start);
  outputCrc = crc32(outputCrc, start, produced);
  outputBytes += produced;
  return result;
}

static uint32_t readCompressed(void *buffer, uint32_t size) {
  if (!inflateStream && !startInflating()) return 0;
  z_stream *stream = inflateStream;
  stream->next_out = (Bytef *)buffer;
  stream->avail_out = size;
  while (stream->avail_out) {
    if (stream->avail_in == 0 && !refill(stream)) {
      doReportError("read past end of compressed image file", readNote, reportedPath, __LINE__);
      return 0;
    }
    int result = inflateCounting(stream);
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

int imageBodyMatchesItsTrailer(void) {
  if (getImageFileFormat() != 1 || !inflateStream) return 1;
  z_stream *stream = inflateStream;
  // Whatever the stream holds beyond the body counts towards the trailer.
  uint8_t scratch[4096];
  int result = Z_OK;
  while (result != Z_STREAM_END) {
    if (stream->avail_in == 0 && !refill(stream)) return 0;
    stream->next_out = scratch;
    stream->avail_out = sizeof scratch;
    result = inflateCounting(stream);
    if (result != Z_OK && result != Z_STREAM_END) return 0;
  }
  uint8_t trailer[8];
  for (int i = 0; i < 8; i++) {
    if (stream->avail_in == 0 && !refill(stream)) return 0;
    trailer[i] = *stream->next_in++;
    stream->avail_in--;
  }
  auto word = [&](int at) {
    return (uint32_t)trailer[at] | (uint32_t)trailer[at + 1] << 8 | (uint32_t)trailer[at + 2] << 16 |
           (uint32_t)trailer[at + 3] << 24;
  };
  return word(0) == (uint32_t)outputCrc && word(4) == outputBytes;
}

uint32_t readImageFile(void *buffer, uint32_t size) {
  if (rawNext || getImageFileFormat() != 1) {
    rawNext = 0;
    return readRaw(buffer, size);
  }
  return readCompressed(buffer, size);
}

}  // extern "C"

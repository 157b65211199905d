// Reading an image body raw or gzip-compressed from a real file.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "ext/exImageRead.h"
#include "ext/exStart.h"
#include "mman/mmImage.h"
#include "plat/platform.h"

namespace {

// The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, but byte 256 is
// 1792 + 1, cut to 1. A block read twice or put in the wrong place therefore shows.
std::vector<uint8_t> pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; i++) bytes[i] = (uint8_t)(i * 7 + i / 251);
  return bytes;
}

// A gzip member of the data; with a name, the header carries the FNAME field.
std::vector<uint8_t> gzipped(const std::vector<uint8_t> &data, const char *name = nullptr) {
  z_stream z = {};
  // Adding 16 to the window bits 15 makes zlib write a gzip header and trailer instead of its own.
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  gz_header header = {};
  header.name = (Bytef *)name;
  // Must come after the init and before the first deflate call, which writes the header.
  if (name) deflateSetHeader(&z, &header);
  // Room for the worst case, so a single call with Z_FINISH can reach the end of the stream.
  std::vector<uint8_t> out(deflateBound(&z, data.size()) + 64);
  z.next_in = (Bytef *)data.data();
  z.avail_in = data.size();
  z.next_out = out.data();
  z.avail_out = out.size();
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// An image file of a 512-byte header and a body, opened as the engine opens it.
struct ImageFile {
  std::string path;
  std::vector<uint8_t> arena = std::vector<uint8_t>(200000);
  std::vector<uint8_t> input = std::vector<uint8_t>(4096);

  ImageFile(const std::vector<uint8_t> &body, int format) {
    // mkstemp writes the final name into this buffer, so it must be a writable array.
    char name[] = "/tmp/quelmar-read-XXXXXX";
    int fd = mkstemp(name);
    path = name;
    std::vector<uint8_t> header(512, 0xAB);
    EXPECT_EQ(write(fd, header.data(), header.size()), 512);
    EXPECT_EQ(write(fd, body.data(), body.size()), (ssize_t)body.size());
    close(fd);
    int error;
    imageFilePtr = pdOpenImage(path.c_str(), pdOpenReadOnly, &error);
    rearmRawImageReading();
    imageLayout.header.bodyFormat = (uint8_t)format;
    decompressionArena = arena.data();
    decompressionArenaSize = arena.size();
    decompressionInput = input.data();
    decompressionInputSize = input.size();
    uint8_t headerBack[512];
    // Reading the header leaves the file at the start of the body, where the tests begin. The body
    // format is already set by now, so a format of 1 must not affect these bytes.
    EXPECT_EQ(readImageFile(headerBack, 512), 512u);  // the header is always raw
    EXPECT_EQ(headerBack[511], 0xAB);
  }
  ~ImageFile() {
    closeImageFile();
    unlink(path.c_str());
  }
};

TEST(ImageRead, RawBody) {
  auto body = pattern(100000);
  ImageFile file(body, 0);
  std::vector<uint8_t> back(body.size());
  EXPECT_EQ(readImageFile(back.data(), 60000), 60000u);
  // The second read goes on where the first stopped.
  EXPECT_EQ(readImageFile(back.data() + 60000, 40000), 40000u);
  EXPECT_EQ(back, body);
  EXPECT_EQ(readImageFile(back.data(), 10), 0u);  // nothing left
}

TEST(ImageRead, CompressedBodyInPieces) {
  auto body = pattern(300000);
  ImageFile file(gzipped(body), 1);
  std::vector<uint8_t> back(body.size());
  // Ends inside the stream, so the inflating state has to survive until the next call.
  EXPECT_EQ(readImageFile(back.data(), 1000), 1000u);
  EXPECT_EQ(readImageFile(back.data() + 1000, 299000), 299000u);
  EXPECT_EQ(back, body);
  EXPECT_EQ(readImageFile(back.data(), 1), 0u);  // the stream has ended
}

struct FailureCase {
  const char *what;
  std::vector<uint8_t> body;
  uint32_t arenaSize;
};

TEST(ImageRead, CompressedFailuresAnswerZero) {
  auto body = pattern(50000);
  auto packed = gzipped(body);
  auto truncated = std::vector<uint8_t>(packed.begin(), packed.begin() + packed.size() / 2);
  auto corrupt = packed;
  // Without optional fields a gzip header is 10 bytes, so bytes 20 to 59 damage the compressed
  // data and leave the header valid.
  for (size_t i = 20; i < 60; i++) corrupt[i] ^= 0x5A;
  auto badMagic = packed;
  // The third byte is the compression method, for which gzip uses 8.
  badMagic[2] = 7;
  const FailureCase cases[] = {
      {"optional header field", gzipped(body, "image.im"), 200000},
      {"truncated", truncated, 200000},
      {"corrupt", corrupt, 200000},
      {"not gzip", badMagic, 200000},
      {"raw bytes", body, 200000},
      {"empty", {}, 200000},
      {"arena too small", packed, 1000},
  };
  for (const FailureCase &c : cases) {
    ImageFile file(c.body, 1);
    // Set after the constructor, which puts in the full size, and before the first read of the
    // body.
    decompressionArenaSize = c.arenaSize;
    std::vector<uint8_t> back(body.size());
    // A failure part of the way through also answers 0, not the number of bytes inflated so far.
    EXPECT_EQ(readImageFile(back.data(), back.size()), 0u) << c.what;
  }
}

TEST(ImageReadDeath, ArenaExhaustedWhileInflatingIsFatal) {
  auto body = pattern(50000);
  // An arena of 1000 bytes is refused with 0, as above; one of 33000 gets further, runs out during
  // the inflating and ends the process with code 9. The whole setup runs in the child process.
  EXPECT_EXIT(
      {
        dup2(2, 1);
        ImageFile file(gzipped(body), 1);
        decompressionArenaSize = 33000;  // room for the stream state, not for the window
        std::vector<uint8_t> back(body.size());
        readImageFile(back.data(), back.size());
      },
      testing::ExitedWithCode(9), "Ran out of space while inflating image!");
}

}  // namespace

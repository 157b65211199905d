// Decoding and checking image headers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "ext/exError.h"
#include "ext/exOption.h"
#include "mman/mmImage.h"

namespace {

// Each decoding test starts from a well-formed 32-bit header, changes a few fields and passes it
// to decodeImageHeader, then checks the answer, the printed report and the globals it fills. Those
// globals are process-wide, so a Reset comes before the decode to keep one test's options out of
// the next. Refusals that end the process run in a child through EXPECT_EXIT. The header checksum
// and the space-size arithmetic are called directly and need no Reset.
ImageHeader validHeader() {
  ImageHeader h;
  memset(&h, 0, sizeof h);
  h.type = imageType32;
  h.subType = imageMaxSubType;
  h.flags = imageFlagLittleEndian;
  h.lastHash = 77;
  h.fixedFactor = 20000;
  h.largeDataStart = 0x30000000;
  h.permDataStart = 0x20000000;
  h.oldDataStart = 0x10000000;
  strcpy(h.heraldString, "a test image");
  return h;
}

// All the work is in the constructor and nothing is restored at scope end, so whatever a test sets
// lasts until the next Reset. IEEEInfNaN and showHerald are included because header flags can
// overwrite them.
struct Reset {
  Reset() {
    desiredLoadPolicyName = nullptr;
    qvtOptions = 0;
    IEEEInfNaN = 0;
    showHerald = 1;
    heraldLinePending = 0;
    initError();
  }
};

TEST(ImageHeaderDecode, FieldsAndDerivedBounds) {
  Reset reset;
  ImageHeader h = validHeader();
  h.loadPolicy = loadDemote;
  ASSERT_EQ(decodeImageHeader(&h, 1), 1);
  EXPECT_EQ(imageLoadPolicy, loadDemote);
  EXPECT_EQ(imageNeedsByteSwap, 0);
  EXPECT_STREQ(viHeraldString, "a test image");
  EXPECT_EQ(imageLayout.header.lastHash, 77u);
  EXPECT_EQ(imageLayout.header.fixedFactor, 20000u);
  // Old space at 0x10000000 lies below perm at 0x20000000, so the old range ends where perm
  // begins.
  EXPECT_EQ(imageLayout.newSpaceLimit, 0x20000000u);
  EXPECT_EQ(imageLayout.oldRangeStart, 0x10000000u);
  EXPECT_EQ(imageLayout.oldRangeEnd, 0x20000000u);

  h = validHeader();
  h.permDataStart = 0x08000000;  // perm below old: the old range runs to the top
  h.lastHash = 0;
  h.subType = 0;
  ASSERT_EQ(decodeImageHeader(&h, 1), 1);
  EXPECT_EQ(imageLayout.oldRangeEnd, 0xFFFFFFFFu);
  EXPECT_EQ(imageLayout.header.lastHash, 1u);         // 0 is read as 1
  EXPECT_EQ(imageLayout.header.fixedFactor, 10000u);  // sub-type 0 ignores the fixed factor
}

TEST(ImageHeaderDecode, OtherByteOrderSwapsOnlyWords) {
  Reset reset;
  ImageHeader h = validHeader();
  // Without the little-endian flag the words count as reversed. Only the four stored reversed
  // below are checked; the rest keep host order, so their decoded values mean nothing here.
  h.flags = 0;
  h.oldDataStart = __builtin_bswap32(0x10000000);
  h.registryOop = __builtin_bswap32(0x10000abc);
  h.edenFactor = __builtin_bswap32(20000);
  h.permFreeList = __builtin_bswap32(0x1234);
  ASSERT_EQ(decodeImageHeader(&h, 1), 1);
  EXPECT_EQ(imageNeedsByteSwap, 1);
  EXPECT_EQ(imageLayout.header.oldDataStart, 0x10000000u);
  EXPECT_EQ(imageLayout.header.registryOop, 0x10000abcu);
  EXPECT_EQ(imageLayout.header.edenFactor, 20000u);
  EXPECT_EQ(imageLayout.header.permFreeList, 0x1234u);
  EXPECT_STREQ(viHeraldString, "a test image");  // bytes are never swapped
}

TEST(ImageHeaderDecode, FlagsAndLoadPolicyOption) {
  Reset reset;
  ImageHeader h = validHeader();
  h.flags |= imageFlagIEEE;
  h.heraldFlags = imageHeraldFlagHide;
  // The policy now comes from the option's name instead of the header's loadPolicy field.
  desiredLoadPolicyName = "promote";
  ASSERT_EQ(decodeImageHeader(&h, 1), 1);
  EXPECT_EQ(imageLoadPolicy, loadPromote);
  EXPECT_EQ(persistIEEEInfNaN, 1);
  EXPECT_EQ(IEEEInfNaN, 1);
  EXPECT_EQ(persistShowHerald, 0);
  EXPECT_EQ(showHerald, 0);
}

struct RefusalCase {
  uint8_t type, subType;
  const char *report;
};

TEST(ImageHeaderDecode, TypeAndSubTypeChecks) {
  const RefusalCase cases[] = {
      {imageType64, 0, "Error: The VM is 32-bit but the image is 64-bit.\n"
                       "Your image file is not compatible with the virtual machine.\n"},
      {imageType32, 5, "Error: The image may depend on features that the VM does not support\n"
                       "Your image file is not compatible with the virtual machine.\n"},
      {8, 0, "Error: The image may depend on features that the VM does not support\n"
             "Your image file is not compatible with the virtual machine.\n"},
  };
  for (const RefusalCase &c : cases) {
    // Must be inside the loop: each pass ends with qoNoImageTypeCheck set, which would let the
    // next row's header through.
    Reset reset;
    ImageHeader h = validHeader();
    h.type = c.type;
    h.subType = c.subType;
    testing::internal::CaptureStdout();
    EXPECT_EQ(decodeImageHeader(&h, 1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.report);
    EXPECT_EQ(qvtErrorStatus, 0x1203u);
    // The header does carry a herald, yet a 64-bit refusal leaves the global one empty.
    if (c.type == imageType64) {
      EXPECT_EQ(viHeraldString[0], 0);
    }

    h = validHeader();
    h.type = c.type;
    h.subType = c.subType;
    testing::internal::CaptureStdout();
    EXPECT_EQ(decodeImageHeader(&h, 0), 0);  // silent without reporting
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    // With the check turned off, the very same type and sub-type decode successfully.
    qvtOptions = qoNoImageTypeCheck;
    h = validHeader();
    h.type = c.type;
    h.subType = c.subType;
    EXPECT_EQ(decodeImageHeader(&h, 1), 1);
  }
}

TEST(ImageHeaderDeath, FatalRefusals) {
  Reset reset;
  ImageHeader h = validHeader();
  h.bodyFormat = 2;
  // EXPECT_EXIT matches only stderr, so the child first points stdout at it.
  EXPECT_EXIT((dup2(2, 1), decodeImageHeader(&h, 1)), testing::ExitedWithCode(2), "unrecognized image format");
  // A fresh header drops the bad bodyFormat, leaving the policy name as the only reason to refuse.
  h = validHeader();
  desiredLoadPolicyName = "normalx";
  EXPECT_EXIT((dup2(2, 1), decodeImageHeader(&h, 1)), testing::ExitedWithCode(7), "invalid load policy");
}

TEST(ImageHeaderChecksum, SumOfLittleEndianHalfWords) {
  ImageHeader h;
  memset(&h, 0, sizeof h);
  EXPECT_EQ(imageHeaderChecksum(&h), 0u);
  uint8_t *bytes = (uint8_t *)&h;
  bytes[0] = 1;
  // A byte at an even offset adds its value, one at an odd offset its value times 65536. Offsets
  // 508 and 510 add nothing, so the total is 0x1010100.
  bytes[1] = 2;     // 1 + 2 * 65536
  bytes[510] = 9;   // the checksum field itself does not count
  bytes[0x1fc] = 0xFF;
  bytes[100] = 0xFF;
  bytes[101] = 0xFF;  // 0xFF + 0xFF0000
  EXPECT_EQ(imageHeaderChecksum(&h), 1u + 0x20000 + 0xFF + 0xFF0000);
}

// A nonzero first argument wins outright: 65536 stays 65536 despite the factor. Otherwise the
// factor scales the default in ten-thousandths, so 20000 doubles it, while 0 and 10000 both leave
// it unchanged.
TEST(ImageSpaceSize, FactorsAndOptions) {
  EXPECT_EQ(imageSpaceSize(0, 0, defaultEdenBytes), defaultEdenBytes);
  EXPECT_EQ(imageSpaceSize(0, 10000, defaultEdenBytes), defaultEdenBytes);
  EXPECT_EQ(imageSpaceSize(0, 20000, defaultEdenBytes), 2 * defaultEdenBytes);
  EXPECT_EQ(imageSpaceSize(65536, 20000, defaultEdenBytes), 65536u);
}

}  // namespace

// The image header: reading, checking and decoding it.
//
// Every header word is little-endian in an image written by this engine; an
// image whose flags byte has bit 0 clear comes from a machine of the other
// byte order, and the words listed below are reversed before they are
// decoded (bytes and strings never are).
#include "mman/mmImage.h"
#include "mman/mmAllocStress.h"

#include <cstdlib>
#include <cstring>

#include "ext/exError.h"
#include "ext/exImageRead.h"
#include "ext/exOption.h"
#include "mman/mmLoad.h"
#include "mman/mmProcess.h"
#include "stack/glue.h"
#include "stack/stackZone.h"

static const char reportedPath[] = "src/mman/mmImage";

ImageLayout imageLayout;
char vmIdString[36];
uint8_t fileId[4];
uint8_t viSig[4];
uint8_t vmThumb[4];
char viHeraldString[heraldStringSize];
int persistIEEEInfNaN = 0;
int persistShowHerald = 1;
int imageLoadPolicy = loadNormal;
int imageNeedsByteSwap = 0;

void *decompressionArena = nullptr, *decompressionInput = nullptr;
uint32_t decompressionArenaSize = 0, decompressionInputSize = 0;

// The header words that hold values, addresses and lengths; everything else
// is bytes or unused.
const uint16_t imageHeaderWordOffsets[imageHeaderWordCount] = {
    0x080, 0x09c, 0x0a0, 0x0a4, 0x0a8, 0x0ac, 0x0b0, 0x0b4, 0x038, 0x03c, 0x040, 0x0e0,
    0x04c, 0x050, 0x054, 0x058, 0x05c, 0x060, 0x064, 0x0d0, 0x0d4, 0x0d8, 0x0dc, 0x068,
    0x06c, 0x070, 0x074, 0x078, 0x07c, 0x084, 0x088, 0x08c, 0x094, 0x098, 0x0b8, 0x0bc,
    0x0c0, 0x0c4, 0x0c8, 0x0cc,
};

namespace {

void swapHeaderWords(ImageHeader *header) {
  uint8_t *bytes = (uint8_t *)header;
  for (uint16_t offset : imageHeaderWordOffsets) {
    uint32_t word;
    memcpy(&word, bytes + offset, 4);
    word = __builtin_bswap32(word);
    memcpy(bytes + offset, &word, 4);
  }
}

int policyFromName(const char *name) {
  static const char *const names[] = {"normal", "promote", "demote"};
  for (int policy = 0; policy < 3; policy++)
    if (strcmp(name, names[policy]) == 0) return policy;
  reportFatal("invalid load policy", esFatal | esCauseUser | ecUsage, reportedPath, __LINE__);
}

}  // namespace

// Records the C stack on which the glue runs C from now on, and resumes the
// image's active process in translated code.
[[noreturn]] static void rebootOnNewStack(void) {
  uint32_t resumeSlot;
  markStack(&resumeSlot);
  CStackMain = CStack;
  rebootSystem();
}

extern "C" {

int decodeImageHeader(ImageHeader *header, int reportErrors) {
  // A policy byte that names no policy loads as normal: taken as it
  // stands, it would give perm space's free chunks to old space's lists
  // while perm space stays.
  imageLoadPolicy = desiredLoadPolicyName            ? policyFromName(desiredLoadPolicyName)
                    : header->loadPolicy <= loadDemote ? (int)header->loadPolicy
                                                       : (int)loadNormal;

  memcpy(vmIdString, header->identity, sizeof vmIdString);
  memcpy(viHeraldString, header->heraldString, heraldStringSize);
  viHeraldString[heraldStringSize - 1] = 0;
  // The herald heads every report: a damaged header must not send control
  // bytes to the terminal.
  for (char *c = viHeraldString; *c; c++)
    if ((uint8_t)*c < 0x20 || *c == 0x7F) *c = '?';
  memcpy(fileId, header->fileId, 4);
  if (header->bodyFormat > 1) reportFatal("unrecognized image format", esFatal | ecCantLoad, reportedPath, __LINE__);

  memcpy(viSig, header->signature, 4);
  memcpy(vmThumb, header->thumbprint, 4);
  imageNeedsByteSwap = !(header->flags & imageFlagLittleEndian);
  persistIEEEInfNaN = (header->flags & imageFlagIEEE) != 0;
  if (!IEEEInfNaN) IEEEInfNaN = persistIEEEInfNaN;
  persistShowHerald = !(header->heraldFlags & imageHeraldFlagHide);
  if (header->heraldFlags & imageHeraldFlagHide) showHerald = 0;

  if (!(qvtOptions & qoNoImageTypeCheck) && (header->type != imageType32 || header->subType > imageMaxSubType)) {
    if (!reportErrors) return 0;
    if (header->type == imageType64) {
      viHeraldString[0] = 0;
      doReportError("The VM is 32-bit but the image is 64-bit.", esError | esCauseUser | ecIncompatible, reportedPath,
                    __LINE__);
    } else {
      doReportError("The image may depend on features that the VM does not support",
                    esError | esCauseUser | ecIncompatible, reportedPath, __LINE__);
    }
    return 0;
  }

  header->type &= 0x7F;
  if (imageNeedsByteSwap) swapHeaderWords(header);
  if (header->lastHash == 0) header->lastHash = 1;
  if (header->type == imageType32 && header->subType == 0) header->fixedFactor = sizeFactorUnit;

  ImageLayout &layout = imageLayout;
  layout.header = *header;
  layout.newSpaceLimit =
      header->largeDataStart < header->permDataStart ? header->largeDataStart : header->permDataStart;
  layout.oldRangeStart = header->oldDataStart;
  layout.oldRangeEnd = header->permDataStart > header->oldDataStart ? header->permDataStart : 0xFFFFFFFFu;
  return 1;
}

int readImageHeader(int reportErrors, int) {
  ImageHeader header;
  if (readImageFile(&header, imageHeaderSize) != imageHeaderSize) {
    if (reportErrors) doReportError(nullptr, esError | ecImageRead, reportedPath, __LINE__);
    return 0;
  }
  return decodeImageHeader(&header, reportErrors);
}

int getImageFileFormat(void) { return imageLayout.header.bodyFormat; }
int getImageType(void) { return imageLayout.header.type; }
int getImageSubType(void) { return imageLayout.header.subType; }
int setImageSubType(int subType) { return imageLayout.header.subType = (uint8_t)subType; }

uint32_t imageHeaderChecksum(const ImageHeader *header) {
  const uint8_t *bytes = (const uint8_t *)header;
  uint32_t sum = 0;
  for (uint32_t k = 0; k < offsetof(ImageHeader, checksum); k += 2) sum += bytes[k] + 65536u * bytes[k + 1];
  return sum;
}

uint32_t imageSpaceSize(uint32_t option, uint32_t factor, uint32_t defaultSize) {
  if (option) return option;
  if (!factor) factor = sizeFactorUnit;
  // A huge factor saturates instead of wrapping to a small size.
  uint64_t bytes = (uint64_t)defaultSize * factor / sizeFactorUnit;
  return bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)bytes;
}

uint32_t getDecompressionWorkspaces(void **arena, uint32_t *arenaSize, void **input, uint32_t *inputSize) {
  *arena = decompressionArena;
  *arenaSize = decompressionArenaSize;
  *input = decompressionInput;
  *inputSize = decompressionInputSize;
  return decompressionInputSize;
}

void startKernel(void) {
  loadKernel(0);
  if (!startAllocStress(getenv("QUELMAR_ALLOC_STRESS")))
    reportFatal("QUELMAR_ALLOC_STRESS must be a number of allocations", esFatal | esCauseUser | ecUsage, reportedPath,
                __LINE__);
  // The stack zone is carved from the C stack below everything start-up has
  // run, and the rest of the engine runs on top of it: it never comes back.
  uint32_t zone = 0;
  initStacksOnStack(realSlotsInStackSpace() / 1024, &zone, rebootOnNewStack);
}

}  // extern "C"

// The image file seen from the object memory: its 512-byte header, the order
// of its body, and the start of the kernel from it.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int heraldStringSize = 101;
constexpr uint32_t imageHeaderSize = 512;
constexpr uint8_t imageType32 = 9;
constexpr uint8_t imageType64 = 10;
constexpr uint8_t imageMaxSubType = 4;
constexpr uint8_t imageFlagLittleEndian = 0x01;
constexpr uint8_t imageFlagIEEE = 0x20;
constexpr uint8_t imageHeraldFlagHide = 0x01;
constexpr uint32_t sizeFactorUnit = 10000;  // a factor of 10000 gives the default size

enum ImageLoadPolicy : uint8_t { loadNormal = 0, loadPromote = 1, loadDemote = 2 };

// The header as it lies in the file (little-endian words once swapped).
struct ImageHeader {
  char identity[36];              // 0x000
  uint8_t fileId[4];              // 0x024
  uint8_t type;                   // 0x028
  uint8_t subType;                // 0x029
  uint8_t loadPolicy;             // 0x02a
  uint8_t bodyFormat;             // 0x02b
  uint8_t flags;                  // 0x02c
  uint8_t heraldFlags;            // 0x02d
  uint8_t reserved1[10];          // 0x02e
  uint32_t scavengeFactor;        // 0x038
  uint32_t tenureFactor;          // 0x03c
  uint32_t largeTenureFactor;     // 0x040
  uint8_t signature[4];           // 0x044
  uint8_t thumbprint[4];          // 0x048
  uint32_t survivorBase;          // 0x04c
  uint32_t pastStart;             // 0x050
  uint32_t pastBytes;             // 0x054
  uint32_t largeDataStart;        // 0x058
  uint32_t largeDataBytes;        // 0x05c
  uint32_t largeTableStart;       // 0x060
  uint32_t largeTableBytes;       // 0x064
  uint32_t oldDataStart;          // 0x068
  uint32_t oldDataBytes;          // 0x06c
  uint32_t oldTableStart;         // 0x070
  uint32_t oldTableBytes;         // 0x074
  uint32_t extraOldSegments;      // 0x078
  uint32_t registryOop;           // 0x07c
  uint32_t firstFreeRegistrySlot; // 0x080
  uint32_t freeHeaderList;        // 0x084
  uint32_t freeHeaderCount;       // 0x088
  uint32_t freeListSaveBlock;     // 0x08c
  uint32_t reserved2;             // 0x090
  uint32_t freeDataChunks;        // 0x094
  uint32_t freeDataWords;         // 0x098
  uint32_t lastHash;              // 0x09c
  uint32_t edenFactor;            // 0x0a0
  uint32_t survivorFactor;        // 0x0a4
  uint32_t largeFactor;           // 0x0a8
  uint32_t stackFactor;           // 0x0ac
  uint32_t codeFactor;            // 0x0b0
  uint32_t oldHeadroomFactor;     // 0x0b4
  uint32_t permDataStart;         // 0x0b8
  uint32_t permDataBytes;         // 0x0bc
  uint32_t permTableStart;        // 0x0c0
  uint32_t permTableBytes;        // 0x0c4
  uint32_t reserved3;             // 0x0c8
  uint32_t permFreeList;          // 0x0cc
  uint32_t fixedDataStart;        // 0x0d0
  uint32_t fixedDataBytes;        // 0x0d4
  uint32_t fixedTableStart;       // 0x0d8
  uint32_t fixedTableBytes;       // 0x0dc
  uint32_t fixedFactor;           // 0x0e0
  uint8_t reserved4[82];          // 0x0e4
  char heraldString[heraldStringSize];  // 0x136
  uint8_t noticeLength;           // 0x19b
  char notice[68];                // 0x19c
  uint8_t reserved5[28];          // 0x1e0
  uint32_t checksum;              // 0x1fc
} __attribute__((packed));
static_assert(sizeof(ImageHeader) == imageHeaderSize);
static_assert(offsetof(ImageHeader, scavengeFactor) == 0x38);
static_assert(offsetof(ImageHeader, fixedFactor) == 0xe0);
static_assert(offsetof(ImageHeader, heraldString) == 0x136);
static_assert(offsetof(ImageHeader, checksum) == 0x1fc);

// Default sizes of the spaces at factor 10000.
constexpr uint32_t defaultEdenBytes = 307200;
constexpr uint32_t defaultSurvivorBytes = 61440;
constexpr uint32_t defaultLargeBytes = 204800;
constexpr uint32_t defaultStackBytes = 40960;
constexpr uint32_t defaultCodeBytes = 655360;
constexpr uint32_t defaultOldHeadroomWords = 262144;
constexpr uint32_t defaultFixedBytes = 204800;

// The decoded header, kept for start-up and for the next snapshot.
struct ImageLayout {
  ImageHeader header;   // every field in this machine's byte order
  // Bounds of the saving engine's regions, for relocation.
  uint32_t newSpaceLimit;  // lower of the saved large data start and perm data start
  uint32_t oldRangeStart;  // saved old data start
  uint32_t oldRangeEnd;    // saved perm data start when above the old data, else the top
};

// The header words that an image of the other byte order has reversed.
constexpr int imageHeaderWordCount = 40;
extern const uint16_t imageHeaderWordOffsets[imageHeaderWordCount];

extern "C" {
extern ImageLayout imageLayout;
extern char vmIdString[36];
extern uint8_t fileId[4];
extern uint8_t viSig[4];    // image identification bytes from the header
extern uint8_t vmThumb[4];  // identification of the engine that wrote the image
extern char viHeraldString[heraldStringSize];
extern int persistIEEEInfNaN;
extern int persistShowHerald;
extern int imageLoadPolicy;
extern int imageNeedsByteSwap;

// Reads and checks the 512-byte header from the open image; answers 1 when
// the image can be loaded, reporting refusals only when asked to.
int readImageHeader(int reportErrors, int handle);
int getImageFileFormat(void);  // 0 raw, 1 gzip-compressed body
int getImageType(void);
int getImageSubType(void);
int setImageSubType(int subType);
// Decodes a header (swapping it when needed) into imageLayout; answers 1, or
// 0 after the refusal (reported when asked to).
int decodeImageHeader(ImageHeader *header, int reportErrors);
uint32_t imageHeaderChecksum(const ImageHeader *header);
// Space sizes from a factor (1/10000 of the default) or an -m option.
uint32_t imageSpaceSize(uint32_t option, uint32_t factor, uint32_t defaultSize);

// Lends two scratch areas of the memory block that the spaces are being
// carved from: a zlib work arena and an input buffer (sizes in bytes).
uint32_t getDecompressionWorkspaces(void **arena, uint32_t *arenaSize, void **input, uint32_t *inputSize);
// What getDecompressionWorkspaces lends; set by the space layout before the body is read.
extern void *decompressionArena, *decompressionInput;
extern uint32_t decompressionArenaSize, decompressionInputSize;

// Builds the object memory from the image (mmLoad.h) and hands over to the
// stack zone and the scheduler; until those exist it reports that the image
// is loaded and comes back.
void startKernel(void);
}

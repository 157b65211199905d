// Start of the kernel: from an accepted image header to a running object
// memory.
//
// The spaces are sized from the header's factors and the -m options, never
// smaller than what the file says it holds, and carved from one block in the
// address order that every range test relies on. Before anything is
// allocated the header's lengths and saved ranges are checked: every length
// is a whole number of words (and of table entries), no saved range wraps
// around, every saved region lies where the relocation rules will look for
// it, and a raw body must be as long as the header says; so a truncated or
// corrupt image ends with a report, not with a crash or a huge allocation.
// The body is then read piece by piece into the spaces it belongs to; a short
// read ends the load with the report of the piece that was short.
#include "mman/mmLoad.h"
#include "tran/nmPrims.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "ext/exError.h"
#include "ext/exImageRead.h"
#include "ext/exOption.h"
#include "ext/exPrimUtil.h"
#include "ext/exStart.h"
#include "mman/mmBecome.h"
#include "mman/mmCompact.h"
#include "mman/mmDebugPrims.h"
#include "mman/mmEnumPrims.h"
#include "mman/mmFinal.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmGlobalGC.h"
#include "mman/mmImage.h"
#include "mman/mmIncGC.h"
#include "mman/mmKernelNamed.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmMemPolicy.h"
#include "mman/mmNewSpace.h"
#include "mman/mmObjectPrims.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmProcess.h"
#include "mman/mmRegistry.h"
#include "mman/mmRelocate.h"
#include "mman/mmVerify.h"
#include "mman/mmRt.h"
#include "mman/mmScavenge.h"
#include "mman/mmSnapshot.h"
#include "mman/mmStringPrims.h"
#include "mman/mmSubscriptPrims.h"
#include "plat/platform.h"
#include "prim/prArithmetic.h"
#include "stack/contexts.h"
#include "tran/primCall.h"
#include "tran/primTable.h"
#include "tran/translator.h"

static const char reportedPath[] = "src/mman/mmLoad";

LoadedRegions loadedRegions = {};
uint32_t scavengeTenureThresholdBytes = 0;
uint32_t stackZoneAddress = 0;
uint32_t loadBlockHint = 0;
void *loadBlockGiven = nullptr;
uint32_t loadBlockGivenBytes = 0;

namespace {

constexpr uint32_t heapReserveBytes = 102400;
// The stack space is at most what -m4 accepts (32 MB), whatever the
// header's factor says.
constexpr uint32_t maxStackWords = 0x2000000 / 4;
constexpr uint32_t minStackWords = 3072, minCodeWords = 25000, maxCodeWords = 0x400000;
constexpr uint32_t minSurvivorWords = 1250, minEdenWords = 5000, largeSlackWords = 5000;
constexpr uint32_t mapRecordBytes = 16;
constexpr uint32_t defaultTenureBytes = 40960;
constexpr uint32_t minHeadroomWords = 25000;
constexpr ErrorStatus noBlock = esFatal | esError | ecNoHeap;  // 0x604

const ImageHeader &saved() { return imageLayout.header; }

[[noreturn]] void impossibleLayout(int line) {
  reportFatal("The image header describes an impossible memory layout", esFatal | ecCantLoad, reportedPath, line);
}

// The load check found the heap damaged: nothing of it may run.
[[noreturn]] void damagedImage(const char *problem, int line) {
  reportFatalf(esFatal | ecCantLoad, reportedPath, line, "The image is damaged: %s", problem);
}

// The pieces of the body in file order, grouped by the report a short read gives.
enum class Piece { perm, caches, old };

[[noreturn]] void shortRead(Piece piece) {
  switch (piece) {
    case Piece::perm:
      doReportError("Can't initialize PermSpace", esError | ecImageRead, reportedPath, __LINE__);
      break;
    case Piece::caches:
      doReportError(nullptr, esError | ecImageRead, reportedPath, __LINE__);
      doReportError("Can't initialize VM caches", ecNoHeap, reportedPath, __LINE__);
      break;
    case Piece::old:
      doReportError("Can't initialize OldSpace", esError | ecImageRead, reportedPath, __LINE__);
      break;
  }
  reportFatal(nullptr, noBlock, reportedPath, __LINE__);
}

uint32_t mapBytes() { return saved().extraOldSegments ? (saved().extraOldSegments + 1) * mapRecordBytes : 0; }

struct BodyPiece {
  Piece piece;
  uint64_t bytes;
};

// The body's pieces in file order with their lengths.
void bodyPieces(BodyPiece out[10]) {
  const ImageHeader &h = saved();
  BodyPiece pieces[10] = {
      {Piece::perm, h.permDataBytes},   {Piece::perm, h.permTableBytes},    {Piece::caches, h.pastBytes},
      {Piece::caches, h.largeDataBytes}, {Piece::caches, h.largeTableBytes}, {Piece::caches, h.fixedDataBytes},
      {Piece::caches, h.fixedTableBytes}, {Piece::old, h.oldDataBytes},      {Piece::old, mapBytes()},
      {Piece::old, h.oldTableBytes},
  };
  for (int i = 0; i < 10; i++) out[i] = pieces[i];
}

bool wraps(uint32_t start, uint32_t bytes) { return (uint64_t)start + bytes > 0x100000000ull; }

// The header's lengths and saved ranges, before anything is allocated.
void checkSavedLayout() {
  const ImageHeader &h = saved();
  const ImageLayout &l = imageLayout;
  if (h.extraOldSegments >= (1u << 24)) impossibleLayout(__LINE__);
  uint32_t wordLengths[] = {h.permDataBytes, h.pastBytes, h.largeDataBytes, h.fixedDataBytes, h.oldDataBytes};
  for (uint32_t n : wordLengths)
    if (n & 3) impossibleLayout(__LINE__);
  if (h.permTableBytes % headerBytes || h.oldTableBytes % headerBytes) impossibleLayout(__LINE__);
  if (h.largeTableBytes % entryBytes || h.fixedTableBytes % entryBytes) impossibleLayout(__LINE__);
  if ((h.largeDataBytes && !h.largeTableBytes) || (h.fixedDataBytes && !h.fixedTableBytes)) impossibleLayout(__LINE__);
  struct Range {
    uint32_t start, bytes;
  } ranges[] = {{h.pastStart, h.pastBytes},         {h.largeDataStart, h.largeDataBytes},
                {h.largeTableStart, h.largeTableBytes}, {h.oldDataStart, h.oldDataBytes},
                {h.oldTableStart, h.oldTableBytes},   {h.permDataStart, h.permDataBytes},
                {h.permTableStart, h.permTableBytes}, {h.fixedDataStart, h.fixedDataBytes},
                {h.fixedTableStart, h.fixedTableBytes}};
  for (const Range &r : ranges)
    if ((r.start & 3) || wraps(r.start, r.bytes)) impossibleLayout(__LINE__);
  // Each region must lie where the relocation rules look for it.
  auto inOldRange = [&](uint32_t a) { return a >= l.oldRangeStart && a < l.oldRangeEnd; };
  if (h.pastBytes && (uint64_t)h.pastStart + h.pastBytes > l.newSpaceLimit) impossibleLayout(__LINE__);
  if (!h.extraOldSegments && h.oldTableBytes &&
      (!inOldRange(h.oldTableStart) || (uint64_t)h.oldTableStart + h.oldTableBytes > (uint64_t)l.oldRangeEnd + 1))
    impossibleLayout(__LINE__);
  if (h.permTableBytes && (h.permTableStart < l.newSpaceLimit || inOldRange(h.permTableStart)))
    impossibleLayout(__LINE__);
  if (!h.registryOop || (h.registryOop & 3)) impossibleLayout(__LINE__);
  if (imageLoadPolicy == loadPromote && (h.permDataBytes || h.permTableBytes))
    reportFatal("Unable to promote objects from OldSpace to PermSpace", esFatal | esCauseVMBug, reportedPath, __LINE__);
}

// A raw body shorter than the header says is refused before the spaces are
// taken, with the report of the piece that would come up short.
void checkRawBodyLength() {
  if (getImageFileFormat() != 0 || imageFilePtr < 0) return;
  uint64_t fileBytes = 0;
  if (!pdImageFileSize(imageFilePtr, &fileBytes)) return;
  BodyPiece pieces[10];
  bodyPieces(pieces);
  uint64_t end = imageHeaderSize;
  for (const BodyPiece &p : pieces) {
    end += p.bytes;
    if (end > fileBytes) shortRead(p.piece);
  }
}

uint32_t wordsOf(uint64_t bytes) { return (uint32_t)((bytes + 3) / 4); }
uint32_t atLeast(uint32_t words, uint64_t minimum) { return words < minimum ? (uint32_t)minimum : words; }

}  // namespace

extern "C" {

uint32_t realSlotsInStackSpace(void) { return slots.stack; }

int imageSpaceSizes(SpaceSizes *sizes) {
  const ImageHeader &h = saved();
  SpaceSizes s;
  s.stack = std::min(atLeast(wordsOf(imageSpaceSize(mOptionStackSpaceSize, h.stackFactor, defaultStackBytes)), minStackWords),
                     maxStackWords);
  uint32_t code = wordsOf(imageSpaceSize(mOptionCompiledCodeCacheSize, h.codeFactor, defaultCodeBytes));
  s.code = code < minCodeWords ? minCodeWords : code > maxCodeWords ? maxCodeWords : code;
  s.survivor = atLeast(wordsOf(imageSpaceSize(mOptionSurvivorSpaceSize, h.survivorFactor, defaultSurvivorBytes)),
                       std::max<uint64_t>(minSurvivorWords, wordsOf(h.pastBytes)));
  s.eden = atLeast(wordsOf(imageSpaceSize(mOptionEdenSpaceSize, h.edenFactor, defaultEdenBytes)), minEdenWords);
  s.large = atLeast(wordsOf(imageSpaceSize(mOptionLargeSpaceSize, h.largeFactor, defaultLargeBytes)),
                    wordsOf((uint64_t)h.largeDataBytes + h.largeTableBytes) + (uint64_t)largeSlackWords);
  s.fixed = atLeast(wordsOf(imageSpaceSize(mOptionFixedSpaceInitialSize, h.fixedFactor, defaultFixedBytes)),
                    wordsOf((uint64_t)h.fixedDataBytes + h.fixedTableBytes));
  s.perm = wordsOf((uint64_t)h.permDataBytes + h.permTableBytes);
  s.oldRegion = wordsOf(mapBytes()) + wordsOf((uint64_t)h.oldDataBytes + h.oldTableBytes);
  s.warningThreshold = 1024;
  if (h.scavengeFactor) {
    double keep = 1.0 - (double)h.scavengeFactor / sizeFactorUnit;
    s.warningThreshold = keep > 0 ? (uint32_t)(s.eden * keep) : 0;
  }
  s.oldRegionFirst = imageLoadPolicy == loadPromote;
  *sizes = s;
  return objectMemoryBytes(s) != 0;
}

}  // extern "C"

namespace {

bool mappedBlock = false;

void readPiece(uint32_t address, uint32_t bytes, Piece piece) {
  if (bytes && readImageFile((void *)(uintptr_t)address, bytes) != bytes) shortRead(piece);
}

void placeSpaces() {
  const ImageHeader &h = saved();
  LoadedRegions &r = loadedRegions;
  r = {};
  // Perm space.
  permSpace.tableLowMark = permSpace.highestHeader - h.permTableBytes;
  permSpace.compactCursor = permSpace.tableLowMark;
  permSpace.dataTop = permSpace.dataStart + h.permDataBytes;
  permSpaceSegs.freeList = h.permFreeList;
  r.permDataStart = permSpace.dataStart;
  r.permDataTop = permSpace.dataTop;
  r.permLowest = permSpace.tableLowMark + headerBytes;
  r.permHighest = permSpace.highestHeader;
  // New space: the survivors keep their order.
  if (h.survivorBase != h.pastStart) std::swap(pastSpace, futureSpace);
  pastSpace.top = pastSpace.start + h.pastBytes;
  futureSpace.top = futureSpace.start;
  r.pastStart = pastSpace.start;
  r.pastTop = pastSpace.top;
  // Large space.
  r.largeArea = carvedLargeArea();
  r.largeWords = slots.large;
  r.largeLowMark = r.largeArea + slots.large * 4 - h.largeTableBytes;
  r.largeHighest = r.largeLowMark + h.largeTableBytes - entryBytes;
  // Fixed space.
  r.fixedArea = carvedFixedArea();
  r.fixedWords = slots.fixed;
  r.fixedLowMark = r.fixedArea + slots.fixed * 4 - h.fixedTableBytes;
  r.fixedHighest = r.fixedLowMark + h.fixedTableBytes - entryBytes;
  // Old space: the loaded segment.
  uint32_t region = (uint32_t)(uintptr_t)oldSpaceSegs.first;
  initOldSpaceBounds(region, h.oldDataBytes / 4, h.oldTableBytes / headerBytes, slots.oldRegion, h.freeHeaderList,
                     h.freeHeaderCount, h.freeListSaveBlock, h.freeDataChunks, h.freeDataWords);
  oldSpaceSegs.first->flags = oldSpace.flags = 0;
  r.oldDataStart = oldSpace.dataStart;
  r.oldDataTop = oldSpace.dataTop;
  r.oldLowest = oldSpace.tableLowMark + headerBytes;
  r.oldHighest = oldSpace.highestHeader;
  oldSpaceMap = saved().extraOldSegments ? OldSpaceMap{oldSpace.dataTop, oldSpace.dataTop + mapBytes()}
                                         : OldSpaceMap{0, 0};
}

void readBody() {
  const ImageHeader &h = saved();
  const LoadedRegions &r = loadedRegions;
  readPiece(r.permDataStart, h.permDataBytes, Piece::perm);
  readPiece(r.permLowest, h.permTableBytes, Piece::perm);
  readPiece(r.pastStart, h.pastBytes, Piece::caches);
  readPiece(r.largeArea, h.largeDataBytes, Piece::caches);
  readPiece(r.largeLowMark, h.largeTableBytes, Piece::caches);
  readPiece(r.fixedArea, h.fixedDataBytes, Piece::caches);
  readPiece(r.fixedLowMark, h.fixedTableBytes, Piece::caches);
  readPiece(r.oldDataStart, h.oldDataBytes, Piece::old);
  readPiece(oldSpaceMap.start, oldSpaceMap.end - oldSpaceMap.start, Piece::old);
  readPiece(r.oldLowest, h.oldTableBytes, Piece::old);
  if (!imageBodyMatchesItsTrailer()) damagedImage("the compressed body does not match its gzip trailer", __LINE__);
}

void growHeadroom() {
  uint32_t headroom = mOptionOldSpaceHeadroom
                          ? mOptionOldSpaceHeadroom / 4
                          : (uint32_t)((double)(saved().oldHeadroomFactor ? saved().oldHeadroomFactor : sizeFactorUnit) /
                                       sizeFactorUnit * defaultOldHeadroomWords);
  int32_t request = (int32_t)(osReserveSlots + std::max(headroom, minHeadroomWords));
  int32_t first = request;
  OldSegment *loaded = oldSpaceSegs.first;
  while (!growOldSpace(request)) {
    int32_t smaller = (int32_t)headroom - first / 50;
    headroom = smaller > 0 ? (uint32_t)smaller : 0;
    int32_t next = (int32_t)(slots.eden + std::max(headroom, minHeadroomWords));
    if (next == request) reportFatal("Can't allocate OldSpace Headroom", esFatal | ecNoHeap, reportedPath, __LINE__);
    request = next;
  }
  if (imageLoadPolicy == loadPromote && oldSpaceSegs.first != loaded)
    reportFatal("Can't allocate OldSpace Headroom", esFatal | ecNoHeap, reportedPath, __LINE__);
}

void makeVacantHeadersByteArrays(OldSegment *s) {
  Oop byteArray = sysOop(byteArrayClassX);
  for (uint32_t a = s->tableLowMark + headerBytes; a <= s->highestHeader; a += headerBytes) {
    ObjectHeader *h = hdr(a);
    if (h->classWord == 0) {
      storeCheck(h, byteArray, reportedPath, __LINE__);
      h->classWord = byteArray;
      h->flags = withSizeCode(h->flags, 0);
      h->dataPtr = 0;
    }
    h->flags |= fMarked;
  }
}

// Everything loaded becomes perm space; the headroom segment stays old.
void promote() {
  saveOldSpace();
  OldSegment *first = oldSpaceSegs.first, *second = first->next;
  makeVacantHeadersByteArrays(first);
  permSpace.dataStart = first->dataStart;
  permSpace.dataTop = first->dataTop;
  permSpace.tableLowMark = first->tableLowMark;
  permSpace.highestHeader = first->highestHeader;
  permSpace.compactCursor = first->tableLowMark;
  permSpaceSegs.freeList = flattenThreadedDataForPermLoad();
  first->flags |= segPermGroup;
  permSpace.flags |= segPermGroup;
  first->next = first->prev = nullptr;
  second->prev = second->next = nullptr;
  oldSpaceSegs.first = oldSpaceSegs.last = oldSpaceSegs.current = second;
  oldSpaceSegs.freeHeaderList = 0;
  oldSpaceSegs.freeHeaderCount = 0;
  resetThreadedData();
  loadOldSpace();
  permSpaceExists = 1;
  permSpaceLowerBound = permSpace.dataStart;
  permSpaceUpperBound = oldPermSpaceBoundary = permSpace.highestHeader + headerBytes;
  registerPermRefsToOldSpace();
}

void clearMarks(OldSegment *s) {
  for (uint32_t a = s->tableLowMark + headerBytes; a <= s->highestHeader; a += headerBytes) hdr(a)->flags &= ~fMarked;
}

// Every object becomes old. The former perm segment keeps the perm group
// and the current segment the normal one; an image without perm space
// leaves every segment in the normal group, so compaction packs them all.
void demote() {
  bool hadPerm = permSpaceExists != 0;
  saveOldSpace();
  for (OldSegment *s = oldSpaceSegs.first; s; s = s->next) {
    clearMarks(s);
    if (hadPerm) s->flags |= segPermGroup;
  }
  uint32_t chunks, words;
  assimilateOldFreeList(&permSpaceSegs.freeList, &chunks, &words);
  oldSpaceSegs.freeChunks += chunks;
  oldSpaceSegs.freeWords += words;
  // The absorbed perm objects keep their mark: the compaction of the perm
  // group relies on it.
  if (hadPerm) absorbPermSpace();
  emptyOldRt();
  permSpaceExists = 0;
}

// Primitive 307: the default sizes of the spaces, in bytes.
Oop primDefaultSpaceSizes(Oop) {
  static const int32_t defaults[] = {(int32_t)defaultEdenBytes, (int32_t)defaultSurvivorBytes,
                                     (int32_t)defaultLargeBytes, (int32_t)defaultStackBytes,
                                     (int32_t)defaultCodeBytes,  1048576,
                                     (int32_t)defaultFixedBytes};
  constexpr uint32_t bytes = sizeof defaults;
  Oop array = sysOop(arrayClassX);
  ObjectHeader *h = allocInEdenUnderLimit(array, bytes, flagsPointers);
  if (!h) h = allocSmallObj(array, 0, bytes, flagsPointers, noFill);
  if (!h) return failPrimitive(PrimitiveErrorCodes(pfNoMemory));
  for (uint32_t i = 0; i < bytes / 4; i++) slotsOf(h)[i] = smallIntegerOop(defaults[i]);
  return oopOf(h);
}

// Primitive 407: whether perm space lies where it was saved.
Oop primPermSpaceInPlace(Oop) { return booleanOop(!permSpaceRelocated); }

}  // namespace

extern "C" {

void loadKernel(int mapBlock) {
  pdStartLongComp(10000);
  void *reserve = malloc(heapReserveBytes);
  if (!reserve) reportFatal("Insufficient memory.", esFatal | ecNoHeap, reportedPath, __LINE__);

  checkSavedLayout();
  SpaceSizes sizes;
  if (!imageSpaceSizes(&sizes)) reportFatal(nullptr, noBlock, reportedPath, __LINE__);
  checkRawBodyLength();
  mappedBlock = mapBlock != 0;
  if (loadBlockGiven && objectMemoryBytes(sizes) <= loadBlockGivenBytes)
    carveObjectMemoryIn(loadBlockGiven, sizes);
  else if (!carveObjectMemory(sizes, mappedBlock, loadBlockHint))
    reportFatal(nullptr, noBlock, reportedPath, __LINE__);
  uint32_t afterEden = eden.end + 4, afterFixed = carvedFixedArea() + slots.fixed * 4;
  if (!(carvedBlock() < afterEden && afterEden < afterFixed)) {
    doReportError("Order of memory space is invalid", esError | ecNoHeap, reportedPath, __LINE__);
    reportFatal(nullptr, noBlock, reportedPath, __LINE__);
  }
  decompressionArena = (void *)(uintptr_t)carvedCodeZone();
  decompressionArenaSize = slots.code * 4;
  decompressionInput = (void *)(uintptr_t)eden.begin;
  decompressionInputSize = slots.eden * 4;

  placeSpaces();
  pdInitProfile(carvedCodeZone(), slots.code * 4);
  readBody();
  // The zone was the inflater's scratch space until now.
  pdSetMemExecPerm((void *)(uintptr_t)carvedCodeZone(), slots.code * 4);
  if (!initNMethods(carvedCodeZone(), slots.code * 4))
    reportFatal("Can't initialize N-method zone", esFatal | ecNoHeap, reportedPath, __LINE__);
  computeRelocationDeltas();
  free(reserve);

  // Relocation, and for an image of the other order the byte swap.
  const ImageHeader &h = saved();
  sysOopRegistryOop = h.registryOop;
  prevFirstFreeSlotX = (int)h.firstFreeRegistrySlot;
  lastHash = h.lastHash & fHashMask;
  if (imageNeedsByteSwap) swapLoadedImageWords();
  relocateImage();
  const RelocationDeltas &x = relocationDeltas;
  int permFixup = !x.permData && !x.permTable && (x.oldTable || x.oldData || x.largeData || oldSpaceMap.start);
  if (const char *e = verifyLoadedHeapStructure(permFixup)) damagedImage(e, __LINE__);
  // The free lists' totals are what the lists hold, not what the header
  // says: the free-space answers and the low-space check are made from them.
  LoadedFreeCounts free = loadedFreeCounts();
  oldSpaceSegs.freeChunks = free.chunks;
  oldSpaceSegs.freeWords = (uint32_t)free.words;
  largeSpace.tenureThreshold = largeTenureThresholdFor(h.largeTenureFactor, slots.large);
  initSysOopRegistry();
  if (imageNeedsByteSwap) restoreByteObjectsOrder();
  initOldRt(imageNeedsByteSwap, permFixup);
  initRt(imageNeedsByteSwap, permFixup);
  finishVacantHeaders();
  if (const char *e = verifyLoadedHeapRoots()) damagedImage(e, __LINE__);
  oldSpaceMap = {0, 0};
  initFinalQueue();
  scavengeTenureThresholdBytes =
      h.tenureFactor ? (uint32_t)((double)slots.survivor * h.tenureFactor / sizeFactorUnit) * 4 : defaultTenureBytes;
  initScavenger(scavengeTenureThresholdBytes);
  initBecomeHooks();

  growHeadroom();
  if (!oldRtOop && !createOldRt()) reportFatal("Can't allocate OldRt", esFatal | ecNoHeap, reportedPath, __LINE__);
  temp1RegisteredOopX = allocSysOopSlot();
  temp2RegisteredOopX = allocSysOopSlot();
  if (temp1RegisteredOopX < 0 || temp2RegisteredOopX < 0)
    reportFatal("No room in the sysOopRegistry", esFatal | esCauseVMBug | ecNoSpace, reportedPath, __LINE__);
  if (imageLoadPolicy == loadPromote) promote();
  if (imageLoadPolicy == loadDemote) demote();
  // No collection runs yet, so no old object may carry a mark (demoted perm
  // objects bring theirs, and a saved image may hold some): the incremental
  // collector would take a marked object for one already scanned.
  prepareToUnmarkOldSpace();
  incUnmarkOldSpace(0, 0xffffffff);
  resetIncUnmarkCounts();

  if (!(qvtOptions & qoNoImageTypeCheck) && (getImageType() != imageType32 || getImageSubType() > imageMaxSubType))
    reportFatal("Unable to convert your image's format", esFatal | ecIncompatible, reportedPath, __LINE__);
  closeImageFile();
  registerKernelPrimitives();
  pdFinishLongComp();
}

void registerKernelPrimitives(void) {
  initPrimitiveTable();
  initDebugPrims();
  initSubscriptPrims();
  initStringPrims();
  initAllocationPrims();
  initBecomePrims();
  initObjectPrims();
  initScavengePrims();
  initEnumerationPrims();
  initProcessPrims();
  initSnapshotPrims();
  initResourcePrims();
  initOldSpacePrims();
  initGarbagePrims();
  initIncGCPrims();
  initFixedSpacePrims();
  initFinalizationPrims();
  initNMethodPrims();
  addCPrimitive(307, primDefaultSpaceSizes, 0);
  addCPrimitive(407, primPermSpaceInPlace, 0);
  addKernelNamedObjects();
  initPrimitives();
  initSuper();
  initTranAfter();
}

void releaseLoadedKernel(void) {
  releaseNMethods();
  releaseObjectMemory();
  sysOopRegistryOop = 0;
  sysOopRegistry = nullptr;
  rt = {};
  oldRtOop = 0;
  resetIncGC();
  temp1RegisteredOopX = temp2RegisteredOopX = -1;
}

int loadImageFile(const char *path) {
  if (!loadImageHeader(path, 1)) return 0;
  loadKernel(1);
  return 1;
}

}  // extern "C"

// Snapshot writing.
//
// A snapshot is the memory as it lies: the header records where every region
// was, the body holds the regions in a fixed order, and the loader moves them
// wherever its own spaces lie. With policy promote or demote perm space is
// written as the first old segment (absorbed for the writing only).
//
// The file at the target path is replaced only by a complete, synced image:
// the writing goes to a new file beside it that is renamed over the old one
// at the end, so a failure half-way leaves the previous image intact.
#include "mman/mmSnapshot.h"

#include <cerrno>
#include <cstring>

#include "ext/exError.h"
#include "ext/exPrimUtil.h"
#include "ext/exStart.h"
#include "mman/mmFinal.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmKernelNamed.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "mman/mmSpaceWrite.h"
#include "plat/platform.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

namespace {

// The text is exactly 68 characters long. The array's extra byte holds the terminating zero, which
// is not copied into the header; a longer text would not compile.
const char notice[snapshotNoticeLength + 1] =
    "quelmar image: a snapshot of a Smalltalk object memory; keep intact.";
static_assert(sizeof notice == snapshotNoticeLength + 1);

// Piece addresses are 32 bits wide, so whatever is handed over here, including the stack buffers
// below, must lie in the low 4 GB.
uint32_t addressOf(const void *p) { return (uint32_t)(uintptr_t)p; }

// The tail block only marks where the data ends, so its own size is not counted. The highest table
// entry does count, hence the added entryBytes. For an empty table the four fields stay zero.
void fillLarge(ImageHeader *h) {
  const BlockTable &t = largeSpace.table;
  if (!t.tail) return;
  h->largeDataStart = t.head->data;
  h->largeDataBytes = t.tail->data - t.head->data;
  h->largeTableStart = entryAddress(t.lowest);
  h->largeTableBytes = entryAddress(t.highest) - entryAddress(t.lowest) + entryBytes;
}

// The start addresses come from the first segment that has blocks, while the byte counts are
// summed over all such segments. The sums start from the zeros that fillSnapshotHeader set.
void fillFixed(ImageHeader *h) {
  saveFixedSpace();
  bool first = true;
  for (FixedSegment *s = fixedSpaceSegs.first; s; s = s->next) {
    const BlockTable &t = s->table;
    if (!t.tail) continue;
    if (first) {
      h->fixedDataStart = t.head->data;
      h->fixedTableStart = entryAddress(t.lowest);
      first = false;
    }
    // Blocks without an owner add nothing to the data bytes, though their entries still count in
    // the table span. Sizes are in words: an owned block of size 6 adds 24 bytes.
    for (const BlockTableEntry *e = t.head; e; e = e->next)
      if (e->owner) h->fixedDataBytes += e->size * 4;
    h->fixedTableBytes += entryAddress(t.highest) - entryAddress(t.lowest) + entryBytes;
  }
}

// Needs at least one old segment, since the first is read without a test. When perm space has been
// absorbed for the writing, it is counted here as a segment.
void fillOld(ImageHeader *h) {
  saveOldSpace();
  const OldSegment *first = oldSpaceSegs.first;
  h->oldDataStart = first->dataStart;
  h->oldTableStart = first->tableLowMark + headerBytes;
  uint32_t segments = 0;
  for (const OldSegment *s = first; s; s = s->next) {
    h->oldDataBytes += (s->dataTop - s->dataStart) & ~3u;
    // The low mark lies one header below the lowest header, and highestHeader is the address of
    // the last one. With three headers the difference is therefore exactly three headers, with
    // nothing to add.
    h->oldTableBytes += s->highestHeader - s->tableLowMark;
    segments++;
  }
  // The first segment is described by the start fields, so one segment gives 0 and three give 2.
  h->extraOldSegments = segments - 1;
  h->freeHeaderList = oldSpaceSegs.freeHeaderList;
  h->freeHeaderCount = oldSpaceSegs.freeHeaderCount;
  h->freeListSaveBlock = threadedDataForSnapshot;
  h->freeDataChunks = oldSpaceSegs.freeChunks;
  h->freeDataWords = oldSpaceSegs.freeWords;
}

int writeAll(int fd, const void *data, uint32_t bytes, uint32_t *written) {
  return writeSpacePiece(fd, addressOf(data), bytes, written);
}

int writePastSpace(int fd, uint32_t *written) {
  return writeSpacePiece(fd, pastSpace.start, (pastSpace.top - pastSpace.start) & ~3u, written);
}

}  // namespace

extern "C" {

// Clearing comes first because the fill functions add to their byte counts and skip the fields of
// empty spaces. The size factors are carried over from the header in memory, which is where
// primitive 308 leaves its settings for the next start-up.
void fillSnapshotHeader(ImageHeader *h, int policy) {
  const ImageHeader &kept = imageLayout.header;
  memset(h, 0, sizeof *h);
  memcpy(h->identity, vmIdString, sizeof h->identity);
  memcpy(h->fileId, fileId, sizeof h->fileId);
  h->type = imageType32;
  h->subType = snapshotSubType;
  h->loadPolicy = (uint8_t)policy;
  h->bodyFormat = 0;
  h->flags = imageFlagLittleEndian | (persistIEEEInfNaN ? imageFlagIEEE : 0);
  h->heraldFlags = persistShowHerald ? 0 : imageHeraldFlagHide;
  h->scavengeFactor = kept.scavengeFactor;
  h->tenureFactor = kept.tenureFactor;
  h->largeTenureFactor = kept.largeTenureFactor;
  memcpy(h->signature, viSig, sizeof h->signature);
  h->thumbprint[0] = vm_id0;
  h->thumbprint[1] = vm_id1;
  h->thumbprint[2] = vm_id2;
  // The low four bits come from the thumb byte and are combined with vm_id3: a thumb byte of 0xA7
  // contributes 7.
  h->thumbprint[3] = (uint8_t)((vmThumb[3] & 0x0f) | vm_id3);
  // Either survivor space can be the past one at this moment, so the lower address of the two is
  // taken.
  h->survivorBase = pastSpace.start < futureSpace.start ? pastSpace.start : futureSpace.start;
  h->pastStart = pastSpace.start;
  h->pastBytes = (pastSpace.top - pastSpace.start) & ~3u;
  fillLarge(h);
  fillOld(h);
  h->registryOop = sysOopRegistryOop;
  h->firstFreeRegistrySlot = fixedSysOopSlots;
  h->lastHash = lastHash;
  h->edenFactor = kept.edenFactor;
  h->survivorFactor = kept.survivorFactor;
  h->largeFactor = kept.largeFactor;
  h->stackFactor = kept.stackFactor;
  h->codeFactor = kept.codeFactor;
  h->oldHeadroomFactor = kept.oldHeadroomFactor;
  h->permDataStart = permSpace.dataStart;
  h->permDataBytes = (permSpace.dataTop - permSpace.dataStart) & ~3u;
  h->permTableStart = permSpace.tableLowMark + headerBytes;
  h->permTableBytes = permSpace.highestHeader - permSpace.tableLowMark;
  h->permFreeList = permSpaceSegs.freeList;
  fillFixed(h);
  h->fixedFactor = kept.fixedFactor;
  // Only the herald itself: the bytes after its end (left by a longer
  // herald, or never set) stay zero.
  memcpy(h->heraldString, viHeraldString, strnlen(viHeraldString, sizeof h->heraldString - 1));
  h->noticeLength = snapshotNoticeLength;
  memcpy(h->notice, notice, snapshotNoticeLength);
  // Must come last: a field changed afterwards would no longer agree with the sum.
  h->checksum = imageHeaderChecksum(h);
}

// Writes the data of all segments, then the segment records, then all header tables, each in list
// order. It adds to the caller's count and does not reset it.
int writeOldSpace(int fd, uint32_t *written) {
  saveOldSpace();
  for (const OldSegment *s = oldSpaceSegs.first; s; s = s->next)
    if (int r = writeSpacePiece(fd, s->dataStart, (s->dataTop - s->dataStart) & ~3u, written)) return r;
  // A single segment is fully described by the header. With more, each one gets a record of four
  // words (data start, data bytes, table start, table bytes), the first included: three segments
  // make 48 bytes.
  if (oldSpaceSegs.first && oldSpaceSegs.first->next) {
    for (const OldSegment *s = oldSpaceSegs.first; s; s = s->next) {
      uint32_t record[4] = {s->dataStart, (s->dataTop - s->dataStart) & ~3u, s->tableLowMark + headerBytes,
                            (s->highestHeader - s->tableLowMark) & ~3u};
      if (int r = writeAll(fd, record, sizeof record, written)) return r;
    }
  }
  for (const OldSegment *s = oldSpaceSegs.first; s; s = s->next)
    if (int r = writeSpacePiece(fd, s->tableLowMark + headerBytes, s->highestHeader - s->tableLowMark, written))
      return r;
  return 0;
}

// The order of the pieces is the file format. Eden is not among them, so it must be empty by now.
int writeImageBody(int fd, const ImageHeader *header, uint32_t *written) {
  *written = 0;
  uint32_t piece = 0;
  if (int r = writeAll(fd, header, imageHeaderSize, written)) return r;
  using Writer = int (*)(int, uint32_t *);
  static const Writer writers[] = {writePermSpace, writePastSpace, writeLargeSpace, writeFixedSpace};
  for (Writer w : writers) {
    // Each writer counts into a fresh variable, and its count is added before the result is
    // tested, so a failing piece is still included in the total.
    piece = 0;
    int r = w(fd, &piece);
    *written += piece;
    if (r) return r;
  }
  return writeOldSpace(fd, written);
}

int writeSnapshotFile(const char *path, int policy, uint32_t *written) {
  *written = 0;
  int error = 0;
  char tempPath[4200];
  // Opened before any table is touched, so a path that cannot be written leaves the memory alone.
  // EIO stands in when no error number was given, as 0 would mean success.
  int fd = pdOpenSnapshotFile(path, tempPath, sizeof tempPath, &error);
  if (fd < 0) return error ? error : EIO;
  canonicalizeRt();
  shiftFinalQueueEntries();
  cacheOldRtOop();
  // Perm space that a demote load absorbed stays absorbed: only what is
  // absorbed here is given back.
  bool absorb = policy != loadNormal && permSpaceExists && !permSpaceAbsorbed;
  // Must precede the header fill, which finds perm space as the first old segment by walking the
  // list.
  if (absorb) absorbPermSpace();
  pdStartLongComp(10000);
  // From the header fill to the last piece nothing may change the memory, or the recorded
  // addresses and sizes would not match the body.
  pdBeginCritical();
  ImageHeader header;
  fillSnapshotHeader(&header, policy);
  writeNewSpaceEndMarkers();
  error = writeImageBody(fd, &header, written);
  // Done before the error is looked at, so that perm space is given back after a failed writing
  // too.
  if (absorb) restorePermSpace();
  pdEndCritical();
  pdFinishLongComp();
  if (error) {
    pdAbandonSnapshot(fd, tempPath);
    return error;
  }
  if (pdCommitSnapshot(fd, tempPath, path, &error) < 0) return error ? error : EIO;
  return 0;
}

int snapshotToFile(const char *path, int policy, uint32_t *written) {
  *written = 0;
  // Objects in eden would be missing from the file while references to them were written.
  if (eden.cur != eden.begin) return EBUSY;
  if (!prepareThreadedFreeListForSnapshot()) return ENOMEM;
  compactLargeSpace();
  compactFixedSpace();
  return writeSnapshotFile(path, policy, written);
}

}  // extern "C"

// ---- The herald primitives.

static Oop primHerald(Oop) {
  // An empty herald answers the version string instead.
  const char *text = viHeraldString[0] ? viHeraldString : versionString;
  uint32_t n = (uint32_t)strlen(text);
  ObjectHeader *s = allocSmallObj(sysOop(byteStringClassX), 0, n, flagsBytes, 0);
  if (!s) return failPrimitive(PrimitiveErrorCodes(pfNoMemory));
  memcpy(bytesOf(s), text, n);
  return oopOf(s);
}

// The limit leaves the buffer's last byte for the terminating zero. The text is converted in a
// local buffer first, so a refused argument leaves the present herald as it was.
static Oop primSetHerald(Oop receiver, Oop text) {
  char buffer[heraldStringSize];
  if (!copyToCString(text, buffer, heraldStringSize - 1)) return failPrimitive(PrimitiveErrorCodes(pfBadArgument));
  memcpy(viHeraldString, buffer, heraldStringSize);
  return receiver;
}

void initSnapshotPrims(void) {
  addHeraldStringNamedObject();
  addCPrimitive(303, primHerald, 0);
  addCPrimitive(304, primSetHerald, 1);
  initSnapshotPrimitive();
}

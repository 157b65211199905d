// The snapshot primitive (405) and the mapping of every context's native pc
// to its bytecode pc.
//
// The primitive writes the running memory while the image keeps running.
// It commits with its receiver first and parks the calling activation as
// the active Process's suspended context, so the file holds a Process that
// stands just after this primitive's call with the receiver as its answer:
// an image started from the file resumes there and sees the receiver, while
// the running image is resumed and committed with nil. Before writing, every
// frame becomes a context whose pc is a bytecode pc (native pcs mean nothing
// to another run), eden is emptied, the free lists get their save block and
// large and fixed space are compacted; the tables take their saved form in
// writeSnapshotFile.
//
// Invariant: every way out after the commit clears the Process's suspended
// context, leaves the critical section and resumes the parked context, so a
// failed snapshot leaves the image running as before (the file at the
// target path is replaced only by a complete image, see writeSnapshotFile).
#include <cstring>

#include "ext/exError.h"
#include "ext/exOsPrim.h"
#include "ext/exPrimUtil.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmIncGC.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmProcess.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "mman/mmScavenge.h"
#include "mman/mmSnapshot.h"
#include "plat/platform.h"
#include "stack/glue.h"
#include "stack/stackFrame.h"
#include "stack/stackZone.h"
#include "stack/vmRequests.h"
#include "tran/nmLayout.h"
#include "tran/nmZone.h"
#include "tran/primCall.h"
#include "tran/primTable.h"
#include "tran/translator.h"

static const char reportedPath[] = "src/mman/mmSnapshotPrim";

namespace {

constexpr uint32_t maxSnapshotPath = 1024;

// ---- Native pcs to bytecode pcs.

// The bytecode pc of a native offset; a translation that found no room is
// retried after making room, then after emptying the whole zone.
int32_t mapWithRetries(Oop method, int32_t offset) {
  int32_t v = mapNToVPC(method, offset);
  if (v == 0) {
    compactNMethods();
    v = mapNToVPC(method, offset);
  }
  if (v == 0) {
    compactAllNMethods();
    v = mapNToVPC(method, offset);
  }
  return v;
}

// One object: a context with a native pc gets its bytecode pc. False when
// neither the pc nor the cannot-resume point maps.
bool mapContextPc(ObjectHeader *h, Oop methodContext, Oop blockContext) {
  if (h->classWord != methodContext && h->classWord != blockContext) return true;
  if (!hasPointers(h) || slotCount(h) <= ctxPc) return true;
  Oop pc = slotsOf(h)[ctxPc];
  if (!isSmallInteger(pc) || smallIntegerValue(pc) >= 0) return true;
  Oop method = slotsOf(h)[ctxMethod];
  int32_t n = -smallIntegerValue(pc);
  int32_t v = mapWithRetries(method, n);
  if (v <= 0) {
    reportErrorf(esError | esCauseVMBug, reportedPath, __LINE__,
                 "Unmappable n-PC encountered:\n\t\t\tn-PC = 0x%lx/%ld,\n\t\t\tv-PC = 0x%lx/%ld,\n\t\t\tmethod = 0x%x\n",
                 (unsigned long)n, (long)n, (unsigned long)v, (long)v, method);
    v = mapNToVPC(method, (int32_t)nMethodCannotResumeEntry);
  }
  if (v <= 0) return false;
  slotsOf(h)[ctxPc] = smallIntegerOop(v);
  return true;
}

bool mapTable(uint32_t low, uint32_t high, Oop mc, Oop bc) {
  for (uint32_t a = low; a <= high; a += headerBytes)
    if (!mapContextPc(hdr(a), mc, bc)) return false;
  return true;
}

bool mapNewArea(uint32_t from, uint32_t to, Oop mc, Oop bc) {
  for (uint32_t a = from; a < to;) {
    ObjectHeader *h = hdr(a);
    a = oopOf(getNextNewSpaceObj(h));
    if (!isFiller(h) && !mapContextPc(h, mc, bc)) return false;
  }
  return true;
}

// ---- The primitive.

void setSuspendedContext(Oop process, Oop context) {
  storeSlot(hdr(process), suspendedCtxX, context, reportedPath, __LINE__);
}

// Gives the running image back its activation: the Process no longer holds
// it, signals run again, the parked context becomes a frame.
void resumeParkedContext() {
  Oop process = activeProcess();
  Oop context = processSlot(process, suspendedCtxX);
  setSuspendedContext(process, nilOop());
  pdEndCritical();
  resumeContext(context);
}

Oop undoAndFail(Oop failure) {
  resumeParkedContext();
  return failPrimitive(failure);
}

// Every frame a context, eden empty, the free-list save block made.
bool prepareHeap() {
  blowAwayIncGC();
  return stabilizeAllStacks() && flushEden() && prepareThreadedFreeListForSnapshot();
}

Oop primSnapshot(Oop receiver, Oop policyOop) {
  char path[maxSnapshotPath + 1];
  // A name with a zero inside is refused: cut at the zero it would name
  // another file.
  if (!osPathOf(receiver, path, maxSnapshotPath)) return fail(pfBadReceiver);
  if (!isSmallInteger(policyOop) || smallIntegerValue(policyOop) < 0 || smallIntegerValue(policyOop) > 2)
    return fail(pfBadArgument);
  int policy = smallIntegerValue(policyOop);
  // The activation is parked in the running Process: without one (a memory
  // that runs no scheduler) there is nowhere to keep it.
  Oop process = activeProcess();
  if (!isHeapOop(process) || !hasPointers(hdr(process)) || slotCount(hdr(process)) <= suspendedCtxX)
    return fail(pfGeneric);

  pdBeginCritical();
  // What an image started from the file sees as the answer.
  commitPrimitive(receiver);
  setSuspendedContext(process, suspendTopContext());

  if (!prepareHeap()) return undoAndFail(PrimitiveErrorCodes(pfNoMemory));
  compactLargeSpace();
  compactFixedSpace();
  if (!mapAllNPCs()) return undoAndFail(PrimitiveErrorCodes(pfTranslation));

  uint32_t written = 0;
  int error = writeSnapshotFile(path, policy, &written);
  if (error) return undoAndFail(cloneErrorWith(PrimitiveErrorCodes(pfOsError), (uint32_t)error));
  if (!pdBlessSnapshot(path, written)) return undoAndFail(PrimitiveErrorCodes(pfOsError));

  resumeParkedContext();
  commitPrimitive(nilOop());
  handleRequests();
  backToNcode();
}

}  // namespace

extern "C" {

int mapAllNPCs(void) {
  Oop mc = sysOop(methodContextClassX), bc = sysOop(blockContextClassX);
  saveOldSpace();
  if (permSpaceExists && !permSpaceAbsorbed &&
      !mapTable(permSpace.tableLowMark + headerBytes, permSpace.highestHeader, mc, bc))
    return 0;
  for (OldSegment *s = oldSpaceSegs.first; s; s = s->next)
    if (!mapTable(s->tableLowMark + headerBytes, s->highestHeader, mc, bc)) return 0;
  writeNewSpaceEndMarkers();
  if (!mapNewArea(eden.begin, eden.cur, mc, bc)) return 0;
  return mapNewArea(pastSpace.start, pastSpace.top, mc, bc) ? 1 : 0;
}

void initSnapshotPrimitive(void) { addCPrimitive(405, primSnapshot, 1); }

}  // extern "C"

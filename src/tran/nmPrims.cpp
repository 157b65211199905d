// The n-method primitives (the image's control over the translator and the
// code zone) and the sampling profiler's counters.
//
// Settings that change what the translator emits (537, 1009) turn every
// stack into heap contexts first, so that no frame runs in the code they
// discard. The profiler counts samples into two byte objects whose bodies
// lie in fixed space, so that a sample taken in a signal handler never finds
// them moved; the timer that takes the samples belongs to the platform layer
// and is reached through profileTimerHooks. On Windows the samples come from
// another thread while the engine thread rebinds or stops the buffers: see
// stopSampling.
#include "tran/nmPrims.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "ext/exConvert.h"
#include "ext/exOption.h"
#include "ext/exPrimUtil.h"
#include "ext/exStart.h"
#include "ext/exThapiOs.h"
#include "mman/mmKernelNamed.h"
#include "mman/mmNewSpace.h"
#include "mman/mmRecycle.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "mman/mmScan.h"
#include "mman/mmSnapshot.h"
#include "plat/platform.h"
#include "stack/contexts.h"
#include "stack/dbPrint.h"
#include "stack/glue.h"
#include "stack/lookup.h"
#include "stack/stackFrame.h"
#include "stack/stackZone.h"
#include "stack/vmRequests.h"
#include "tran/nPIC.h"
#include "tran/nmPrint.h"
#include "tran/nmZone.h"
#include "tran/primCall.h"
#include "tran/primTable.h"
#include "tran/tInternal.h"
#include "tran/txPrims.h"

volatile int collectingProfileData;
uint32_t *volatile engineData;
uint32_t *volatile nzoneData;
uint32_t profile_compaction_area, profile_other_area;
volatile uint64_t otherSamples;
ProfileTimerHooks profileTimerHooks = {pdStartProfileTimer, pdStopProfileTimer};

namespace {

int profileSlots[2] = {-1, -1};

// The registry's two temporary slots (start-up reserves them; a memory
// made without start-up gets them on first use).
bool haveTempSlots() {
  if (temp1RegisteredOopX < 0) temp1RegisteredOopX = allocSysOopSlot();
  if (temp2RegisteredOopX < 0) temp2RegisteredOopX = allocSysOopSlot();
  return temp1RegisteredOopX >= 0 && temp2RegisteredOopX >= 0;
}
uint32_t *zoneBufferEnd;

// ---- the profiler's counters ----

// Adds a count into [area, end) as a saturating sequence of counters.
void addToSaturatingCounter(uint32_t *area, uint32_t *end, uint64_t count) {
  for (uint32_t *c = area; c < end && count; c++) {
    uint64_t sum = (uint64_t)*c + count;
    if (sum <= 0xFFFFFFFFu) {
      *c = (uint32_t)sum;
      return;
    }
    count -= 0xFFFFFFFFu - *c;
    *c = 0xFFFFFFFFu;
  }
}

uint32_t *zoneCounter(uint32_t address) {
  if (!nzoneData || address < profile_nzone_lopc) return nullptr;
  return nzoneData + (address - profile_nzone_lopc) / 4;
}

// Samplers inside incrementProfile: the profiler thread (Windows), or the
// profiling signal's handler on whichever thread it lands.
uint32_t samplersInside;

// Stops counting and waits until no sample is being written: afterwards the
// buffers and the other-sample count are the engine's alone until counting
// starts again. The sampler announces itself before it reads the flag and
// this clears the flag before it reads the announcements (both sequentially
// consistent), so a sampler either sees the flag clear or is waited for. A
// handler that interrupts the engine thread itself has finished before the
// wait looks. Answers whether samples were being counted.
bool stopSampling() {
  bool was = __atomic_exchange_n(&collectingProfileData, 0, __ATOMIC_SEQ_CST) != 0;
  while (__atomic_load_n(&samplersInside, __ATOMIC_SEQ_CST)) thapiYield();
  return was;
}

// The other-sample count goes back to the OtherCode area of the zone buffer
// in use, replacing what the area held (which the start added into it).
void writeBackOtherSamples() {
  uint32_t *area = zoneCounter(profile_other_area);
  if (area && area < zoneBufferEnd) {
    memset(area, 0, (size_t)(zoneBufferEnd - area) * 4);
    addToSaturatingCounter(area, zoneBufferEnd, otherSamples);
  }
  otherSamples = 0;
}

// ---- arrays and strings ----

Oop newPointers(uint32_t slots) {
  Oop cls = sysOop(arrayClassX);
  ObjectHeader *h = allocInEdenUnderLimit(cls, 4 * slots, flagsPointers);
  if (h) {
    for (uint32_t i = 0; i < slots; i++) slotsOf(h)[i] = nilOop();
  } else {
    h = allocSmallObj(cls, 0, 4 * slots, flagsPointers, nilOop());
  }
  return h ? oopOf(h) : 0;
}

Oop newString(const char *text, uint32_t length) {
  ObjectHeader *h = allocSmallObj(sysOop(platformStringClassX), 0, length, 0, 0);
  if (!h) return 0;
  memcpy(bytesOf(h), text, length);
  return oopOf(h);
}

// Stores through the store check: the Array may lie outside new space.
void put(Oop array, uint32_t i, Oop value) { storeSlot(hdr(array), i, value, "src/tran/nmprims", __LINE__); }

// ---- settings that discard translated code ----

// Commits, turns every stack into contexts and discards all translated code,
// runs change, resumes; answers false (after resuming) when the stacks
// cannot be stabilized.
template <typename Change>
bool changeSettings(Oop receiver, Change change) {
  if (!haveTempSlots()) return false;
  commitPrimitive(receiver);
  Oop top = suspendTopContext();
  registerSysOop(top, temp1RegisteredOopX);
  bool ok = stabilizeAllStacks() != 0 && mapAllNPCs();
  if (ok) {
    reInitNMethods();
    change();
  }
  top = sysOop(temp1RegisteredOopX);
  registerSysOop(nilOop(), temp1RegisteredOopX);
  resumeContext(top);
  return ok;
}

uint32_t optionsWord() {
  return (enableTP ? 1 : 0) | (enableTFP ? 2 : 0) | (IEEEInfNaN ? 4 : 0) | (tsMaxIndex >= 7 ? 8 : 0) |
         (tsMaxIndex == 22 ? 16 : 0);
}


// ---- the primitives ----

Oop primFlushMethodCache(Oop receiver) {
  nmFlushLookupCache();
  return receiver;
}

Oop primFlushSelector(Oop receiver, Oop selector) {
  nmFlushLookupEntriesForSelector(selector);
  return receiver;
}

Oop primFlushMethod(Oop method) {
  // Keyed by the translations' own method words, not by the header: an
  // edit of the header in place may have moved the code to another table.
  if (!codeHasNMethods(method)) return method;
  if (!haveTempSlots()) return fail(pfNoMemory);
  commitPrimitive(method);
  Oop top = suspendTopContext();
  registerSysOop(top, temp1RegisteredOopX);
  bool ok = stabilizeContextsWithMethod(method) != 0;
  if (ok) nmFlushCachedCodeForMethod(method);
  top = sysOop(temp1RegisteredOopX);
  registerSysOop(nilOop(), temp1RegisteredOopX);
  resumeContext(top);
  if (!ok) return fail(pfNoMemory);
  return method;
}

Oop primInlineAll(Oop receiver, Oop setting) {
  bool full = tsMaxIndex == 22;
  if (setting == nilOop()) return full ? trueOop() : falseOop();
  if (setting != trueOop() && setting != falseOop()) return fail(pfBadArgument);
  bool wanted = setting == trueOop();
  if (wanted == full) return setting;
  Oop old = full ? trueOop() : falseOop();
  if (!changeSettings(receiver, [&] { tsMaxIndex = wanted ? 22 : 7; })) return fail(pfGeneric);
  return commitPrimitiveAndHandleRequests(old);
}

Oop primTranslationOptions(Oop receiver, Oop word) {
  if (word == nilOop()) {
    commitPrimitive(receiver);
    return commitPrimitiveAndHandleRequests(smallIntegerOop((int32_t)optionsWord()));
  }
  if (!isSmallInteger(word) || smallIntegerValue(word) < 0 || smallIntegerValue(word) > 31)
    return fail(pfBadArgument);
  uint32_t bits = (uint32_t)smallIntegerValue(word);
  bool ok = changeSettings(receiver, [&] {
    enableTP = bits & 1;
    enableTFP = (bits >> 1) & 1;
    IEEEInfNaN = (bits >> 2) & 1;
    tsMaxIndex = (bits & 16) ? 22 : (bits & 8) ? 7 : -1;
  });
  if (!ok) return fail(pfNoMemory);
  return commitPrimitiveAndHandleRequests(smallIntegerOop((int32_t)optionsWord()));
}

Oop primProfileRanges(Oop) {
  Oop a = haveTempSlots() ? newPointers(4) : 0;
  if (!a) return fail(pfNoMemory);
  registerSysOop(a, temp2RegisteredOopX);
  const uint32_t values[4] = {profile_text_lopc, profile_text_hipc, profile_nzone_lopc, profile_nzone_hipc};
  for (int i = 0; i < 4; i++) {
    Oop v = cUnsignedToOop(values[i], 0);
    a = sysOop(temp2RegisteredOopX);
    if (!v) {
      registerSysOop(nilOop(), temp2RegisteredOopX);
      return fail(pfNoMemory);
    }
    put(a, (uint32_t)i, v);
  }
  registerSysOop(nilOop(), temp2RegisteredOopX);
  return a;
}

// The zone map: (address, label) pairs; count only when array is 0.
uint32_t zoneMap(Oop array) {
  uint32_t n = 0;
  bool ok = true;
  auto pair = [&](uint32_t address, Oop label) {
    if (array && ok) {
      Oop a = cUnsignedToOop(address, 0);
      if (!a) ok = false;
      else {
        put(array, 2 * n, a);
        put(array, 2 * n + 1, label);
      }
    }
    n++;
  };
  auto text = [&](const char *s) -> Oop {
    if (!array) return 0;
    Oop o = newString(s, (uint32_t)strlen(s));
    if (!o) ok = false;
    return o ? o : nilOop();
  };
  pair(profile_nzone_lopc, text(".NZone"));
  uint32_t end = nmZone.begin;
  for (uint32_t a = nmZone.begin; a < nmZone.top;) {
    NMethod *m = nmAt(a);
    uint32_t size = m->usedSize ? m->usedSize : zoneWord(a + 12);
    if (size < minBlockBytes) break;
    if (m->usedSize) {
      pair(a, (m->flags & nmfPIC) ? m->selector : m->method);
      end = a + size;
    }
    a += size;
  }
  pair(end, text(".NMethodEnd"));
  for (int i = rtSymbolCount - 1; i >= 0; i--) pair(nzoneRTSymbolTable[i].address, text(nzoneRTSymbolTable[i].name));
  pair(profile_nzone_hipc, text(".NZoneEnd"));
  return ok ? n : 0;
}

bool fixedBuffer(Oop o) { return isHeapOop(o) && o != nilOop() && !hasPointers(hdr(o)) && sizeCode(hdr(o)) == sizeCodeFixed; }

Oop primProfile(Oop receiver, Oop on, Oop engineBuffer, Oop zoneBuffer) {
  // Every change of buffers, a stop and a failure alike, first ends the
  // counting into the buffers in use and hands their other-samples back.
  bool wasCollecting = stopSampling();
  if (wasCollecting) writeBackOtherSamples();
  if (on != trueOop() && on != falseOop()) return fail(pfBadArgument);
  bool noBuffers = engineBuffer == nilOop() && zoneBuffer == nilOop();
  if (!noBuffers && !(fixedBuffer(engineBuffer) && fixedBuffer(zoneBuffer))) return fail(pfBadArgument);
  for (int &slot : profileSlots)
    if (slot < 0 && (slot = allocSysOopSlot()) < 0) return fail(pfNoMemory);
  if (noBuffers) {
    if (on == trueOop()) return fail(pfWrongClass);
    engineData = nullptr;
    nzoneData = nullptr;
  } else {
    if (byteSize(hdr(engineBuffer)) != profile_text_hipc - profile_text_lopc ||
        byteSize(hdr(zoneBuffer)) != profile_nzone_hipc - profile_nzone_lopc)
      return fail(pfBadArgument);
    engineData = (uint32_t *)bytesOf(hdr(engineBuffer));
    nzoneData = (uint32_t *)bytesOf(hdr(zoneBuffer));
    zoneBufferEnd = nzoneData + byteSize(hdr(zoneBuffer)) / 4;
  }
  registerSysOop(engineBuffer, profileSlots[0]);
  registerSysOop(zoneBuffer, profileSlots[1]);
  if (on == trueOop()) {
    otherSamples = 0;
    if (uint32_t *c = zoneCounter(profile_other_area))
      for (; c < zoneBufferEnd && *c; c++) otherSamples = otherSamples + *c;
    __atomic_store_n(&collectingProfileData, 1, __ATOMIC_SEQ_CST);
    if (!wasCollecting && profileTimerHooks.start) profileTimerHooks.start();
    return nilOop();
  }
  if (profileTimerHooks.stop) profileTimerHooks.stop(0);
  uint32_t n = zoneMap(0);
  Oop map = haveTempSlots() ? newPointers(2 * n) : 0;
  if (!map) return fail(pfNoMemory);
  registerSysOop(map, temp2RegisteredOopX);
  uint32_t again = zoneMap(map);
  map = sysOop(temp2RegisteredOopX);
  registerSysOop(nilOop(), temp2RegisteredOopX);
  if (again != n) {
    recycleObj(hdr(map));
    return fail(pfNoMemory);
  }
  (void)receiver;
  return map;
}

Oop primLayoutConstants(Oop) {
  struct {
    const char *name;
    uint32_t value;
  } constants[] = {
      {"entry", nMethodEntry},
      {"entryNonImm", nMethodEntryNonImmediate},
      {"entryNoCheck", nMethodEntryNoCheck},
      {"glueEntry", nMethodGlueEntry},
      {"blockEntry", nMethodBlockEntry},
      {"blockGlueEntry", nMethodBlockGlueEntry},
      {"abortSendMissReturnOffset", nMethodAbortSendMissReturnOffset},
      {"cannotResumeEntry", nMethodCannotResumeEntry},
      {"primitiveJumpSize", nMethodPrimitiveJumpSize},
      {"PICTypeCaseSize", nPICTypeCaseSize},
      {"PICFirstTargetOffset", nPICFirstTargetOffset},
      {"ClosedPICSize", nPICClosedSize},
      {"OpenPICSize", nPICOpenSize},
  };
  Oop a = haveTempSlots() ? newPointers(26) : 0;
  if (!a) return fail(pfNoMemory);
  registerSysOop(a, temp2RegisteredOopX);
  for (uint32_t i = 0; i < 13; i++) {
    Oop name = newString(constants[i].name, (uint32_t)strlen(constants[i].name));
    a = sysOop(temp2RegisteredOopX);
    if (!name) {
      registerSysOop(nilOop(), temp2RegisteredOopX);
      return fail(pfNoMemory);
    }
    put(a, 2 * i, name);
    put(a, 2 * i + 1, smallIntegerOop((int32_t)constants[i].value));
  }
  registerSysOop(nilOop(), temp2RegisteredOopX);
  return a;
}

Oop primDump(Oop receiver, Oop heading) {
  if (heading != nilOop() && (!isHeapOop(heading) || hasPointers(hdr(heading)))) return fail(pfGeneric);
  dumpAllToFileWithString(1, 0, heading == nilOop() ? 0 : heading);
  return receiver;
}

// The listing of a method's native code: the translation, its header, its
// code words and its PC map, through a scratch file.
Oop primListing(Oop receiver, Oop method) {
  uint32_t first = nmTranslate(method, 0, nullptr);
  int32_t *table = nullptr;
  uint32_t second = first > maxLookupCode ? nmTranslate(method, 0, &table) : lookupNoRoom;
  if (first > maxLookupCode && second <= maxLookupCode) {
    nMethodDealloc(first);
    compactNMethods();
    first = nmTranslate(method, 0, nullptr);
    second = first > maxLookupCode ? nmTranslate(method, 0, &table) : lookupNoRoom;
  }
  if (first <= maxLookupCode) return fail(pfTranslation);
  if (second <= maxLookupCode) {
    nMethodDealloc(first);
    return fail(pfTranslation);
  }
  auto freeBoth = [&] {
    nMethodDealloc(second);
    nMethodDealloc(first);
  };
  FILE *file = tmpfile();
  if (!file) file = fopen("nmdc.txt", "wb+");
  if (!file) {
    freeBoth();
    return fail(pfOsError);
  }
  nmAt(first)->link = 0;
  printEntireNMethod(first, table, file, 1, 1);
  fflush(file);
  long length = ftell(file);
  ObjectHeader *h = length >= 0 ? allocSmallObj(sysOop(platformStringClassX), 0, (uint32_t)length, 0, 0) : nullptr;
  if (!h) {
    fclose(file);
    freeBoth();
    return fail(pfNoMemory);
  }
  rewind(file);
  size_t read = fread(bytesOf(h), 1, (size_t)length, file);
  fclose(file);
  freeBoth();
  if (read != (size_t)length) return fail(pfOsError);
  (void)receiver;
  return oopOf(h);
}

}  // namespace

extern "C" {

int incrementProfile(uint32_t pc) {
  __atomic_add_fetch(&samplersInside, 1, __ATOMIC_SEQ_CST);
  bool counting = __atomic_load_n(&collectingProfileData, __ATOMIC_SEQ_CST) != 0;
  if (counting) {
    uint32_t *zone = nzoneData, *engine = engineData;
    if (pc >= profile_nzone_lopc && pc < profile_nzone_hipc && zone) {
      zone[(pc - profile_nzone_lopc) / 4]++;
    } else if (pc >= profile_text_lopc && pc < profile_text_hipc && engine) {
      engine[(pc - profile_text_lopc) / 4]++;
    } else {
      otherSamples = otherSamples + 1;
    }
  }
  __atomic_sub_fetch(&samplersInside, 1, __ATOMIC_SEQ_CST);
  return counting;
}

void recordCompacted(uint32_t count) {
  uint32_t *area = zoneCounter(profile_compaction_area), *end = zoneCounter(profile_other_area);
  if (area && end && end <= zoneBufferEnd) addToSaturatingCounter(area, end, count);
}

void profileMovedCode(uint32_t to, uint32_t from, uint32_t bytes) {
  if (!collectingProfileData || !nzoneData) return;
  uint32_t *dst = zoneCounter(to), *src = zoneCounter(from);
  if (!dst || !src || dst + bytes / 4 > zoneBufferEnd || src + bytes / 4 > zoneBufferEnd) return;
  // The words below the block's old place held discarded code.
  uint32_t lost = 0;
  for (uint32_t *c = dst; c < src && c < dst + bytes / 4; c++) lost += *c;
  memmove(dst, src, bytes);
  if (lost) recordCompacted(lost);
}

void profileClearCounters(uint32_t from, uint32_t to) {
  if (!collectingProfileData || !nzoneData) return;
  uint32_t *a = zoneCounter(from), *b = zoneCounter(to);
  if (a && b && b <= zoneBufferEnd && a < b) memset(a, 0, (size_t)(b - a) * 4);
}

void initNMethodPrims(void) {
  // The buffers' registry slots belong to the memory being started (a test
  // process makes one memory after another).
  profileSlots[0] = profileSlots[1] = -1;
  // The named object "IEEEFloatingPointPrimitives" discards translated code
  // the same way these primitives do.
  mapAllNPCsHook = mapAllNPCs;
  reInitNMethodsHook = reInitNMethods;
  addCPrimitive(89, primFlushMethodCache, 0);
  addCPrimitive(522, primFlushSelector, 1);
  addCPrimitive(526, primFlushMethod, 0);
  addCPrimitive(537, primInlineAll, 1);
  addCPrimitive(1001, primProfileRanges, 0);
  addCPrimitive(1002, primProfile, 3);
  addCPrimitive(1003, primLayoutConstants, 0);
  addCPrimitive(1004, primDump, 1);
  addCPrimitive(1005, primListing, 1);
  addCPrimitive(1009, primTranslationOptions, 1);
}

}  // extern "C"

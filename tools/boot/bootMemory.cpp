// The boot kernel. Everything is allocated in old space with the reserve
// flag set, as the image's own tables are; the rt starts as a byte object of
// zero words, so that binding it finds its end as the first zero slot, exactly as
// for a loaded image.
#include "bootMemory.h"

#include <cstring>

#include "ext/exEnviron.h"
#include "ext/exInput.h"
#include "ext/exPrimUtil.h"
#include "ext/exStart.h"
#include "ext/exTimer.h"
#include "mman/mmBecome.h"
#include "mman/mmEnumPrims.h"
#include "mman/mmFinal.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmGlobalGC.h"
#include "mman/mmMemPolicy.h"
#include "mman/mmIncGC.h"
#include "mman/mmNewSpace.h"
#include "mman/mmObjectPrims.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmProcess.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "mman/mmScavenge.h"
#include "mman/mmStringPrims.h"
#include "mman/mmSubscriptPrims.h"
#include "plat/unxIdle.h"
#include "plat/unxIpc.h"
#include "prim/prArithmetic.h"
#include "prim/prLinkRegistry.h"
#include "prim/prScanChar.h"
#include "stack/contextPrims.h"
#include "stack/contexts.h"
#include "stack/evalPrims.h"
#include "stack/lookup.h"
#include "stack/stackZone.h"
#include "stack/vmRequests.h"
#include "tran/nmPrims.h"
#include "tran/primTable.h"
#include "tran/translator.h"

BootClasses bootClasses;

static constexpr uint32_t bootRegistrySlots = 100;
static constexpr uint32_t bootRtSlots = 1000;

static ObjectHeader *oldObject(Oop cls, uint32_t bytes, uint32_t flags, Oop fill) {
  return allocInOldSpace(cls, 0, bytes, flags, fill, 1);
}

Oop bootMakeString(Oop cls, const char *text) {
  uint32_t n = (uint32_t)strlen(text);
  ObjectHeader *h = oldObject(cls, n, flagsBytes, 0);
  if (!h) return 0;
  if (n) memcpy(bytesOf(h), text, n);  // an empty string has no body
  return oopOf(h);
}

static Oop newClassObject(Oop cls, Oop superclass, uint32_t format, uint32_t slots = bootClassNamedSlots) {
  ObjectHeader *h = oldObject(cls, slots * 4, flagsPointers, nilOop());
  if (!h) return 0;
  slotsOf(h)[classSuperclassSlot] = superclass;
  slotsOf(h)[classFormatSlot] = smallIntegerOop((int32_t)format);
  return oopOf(h);
}

Oop bootMakeClass(const char *name, Oop superclass, uint32_t format) {
  Oop nil = nilOop();
  Oop metaSuper = superclass == nil ? bootClasses.classClass : classOf(superclass);
  Oop meta = newClassObject(bootClasses.metaclass, metaSuper ? metaSuper : nil, cfPointers | bootClassNamedSlots,
                            bootMetaclassNamedSlots);
  if (!meta) return 0;
  Oop cls = newClassObject(meta, superclass, format);
  if (!cls) return 0;
  slotsOf(hdr(meta))[thisClassSlot] = cls;
  if (Oop symbolClass = sysOop(byteSymbolClassX); symbolClass && symbolClass != nil && name)
    slotsOf(hdr(cls))[classNameSlot] = bootMakeString(symbolClass, name);
  return cls;
}

struct KernelClass {
  int slot;
  const char *name;
  uint32_t format;
};

static const KernelClass kernelClasses[] = {
    {smallIntegerClassX, "SmallInteger", 0},
    {characterClassX, "Character", 0},
    {floatClassX, "Float", cfIndexable},
    {doubleClassX, "Double", cfIndexable},
    {pointClassX, "Point", cfPointers | 2},
    {messageClassX, "Message", cfPointers | 2},
    {arrayClassX, "Array", cfPointers | cfIndexable},
    {semaphoreClassX, "Semaphore", cfPointers | 3},
    {byteStringClassX, "ByteString", cfIndexable},
    {byteSymbolClassX, "ByteSymbol", cfIndexable},
    {twoByteStringClassX, "TwoByteString", cfIndexable},
    {twoByteSymbolClassX, "TwoByteSymbol", cfIndexable},
    {byteArrayClassX, "ByteArray", cfIndexable},
    {cDataClassX, "CData", cfIndexable},
    {largePositiveIntegerClassX, "LargePositiveInteger", cfIndexable},
    {largeNegativeIntegerClassX, "LargeNegativeInteger", cfIndexable},
    {methodContextClassX, "MethodContext", cfPointers | cfIndexable | 6},
    {blockContextClassX, "BlockContext", cfPointers | cfIndexable | 6},
    {blockClassX, "BlockClosure", cfPointers | 3},
    {weakArrayClassX, "WeakArray", cfPointers | cfIndexable | cfWeak},
};

struct KernelSelector {
  int slot;
  const char *name;
};

static const KernelSelector kernelSelectors[] = {
    {dnuSelectorX, "doesNotUnderstand:"},
    {cannotReturnSelectorX, "cannotReturn:"},
    {mustBeBooleanSelectorX, "mustBeBoolean"},
    {cannotResumeSelectorX, "cannotResume"},
    {basicAccessSelector1X, "basicAt:"},
    {basicAccessSelector2X, "basicAt:put:"},
    {basicAccessSelector3X, "basicSize"},
    {methodReturnSelectorX, "methodReturn:"},
    {badBytecodeSelectorX, "badBytecodeAt:"},
    {attemptToAssignSelectorX, "attemptToAssign:withIndex:"},
};

static void resetEngineState() {
  rt = {};
  oldRtOop = 0;
  oldRtMarkPosition = 0;
  lastHash = 0;
  resetIncGC();
  scavengeInProgress = 0;
  tenureToShrinkRememberedTable = 0;
  numScavenges = 0;
  scavengeSemaphoreX = -1;
  finalizationSemaphoreX = -1;
  finalQueue = {};
  lowSpaceLimit = 0;
  lowSpaceSemaphoreX = -1;
  numGlobalGCs = numGCs = numMarkStackOverflows = numWeakObjectListOverflows = 0;
  for (int i = 0; i < requestCount; i++) {
    requestCounts[i] = 0;
    ackCounts[i] = 0;
  }
  anyReq = 0;
  anyAck = 0;
  // Start-up fills the link registry once per run; so does each boot. The
  // string encoding is the image's, and each boot starts without one.
  linkRegistryCount = 0;
  // The scheduler's search bound and become's parking slots belong to the
  // memory that is being replaced.
  highestRunnablePriority = 0;
  cachedRunLists = 0;
  temp1RegisteredOopX = temp2RegisteredOopX = -1;
  platformStringClassX = byteStringClassX;
  memset(encodingCodes, 0, sizeof encodingCodes);
  memset(encodingBytes, 0, sizeof encodingBytes);
  // Stack pages of the previous memory hold its objects: a new memory starts
  // without a stack zone (tests that need one make their own).
  currentStack = freeStacks = nullptr;
  allocatedStacks.next = allocatedStacks.prev = &allocatedStacks;
  NumStacks = 0;
  // Method lookup caches classes and methods of the previous memory, and
  // the code zone of the previous memory is gone with it.
  releaseNMethods();
  // Method lookup caches classes and methods of the previous memory.
  resetLookupState();
  // The services keep registry slots of the previous memory.
  timerSemaphoreX = inputSemaphoreX = 0;
  forgetTimers();
  forgetNamedObjectSlots();
  forgetIOSemaphores();
  forgetSocketAddressClass();
  forgetInputQueue();
}

static bool makeKernel() {
  // nil first, with its class patched in once the classes exist.
  ObjectHeader *nil = oldObject(0, 0, flagsPointers, noFill);
  ObjectHeader *registry = oldObject(0, bootRegistrySlots * 4, flagsPointers, oopOf(nil));
  if (!nil || !registry) return false;
  sysOopRegistryOop = oopOf(registry);
  sysOopRegistry = slotsOf(registry);
  firstFreeSlotX = prevFirstFreeSlotX = fixedSysOopSlots;
  Oop nilO = oopOf(nil);

  // Object, Class and Metaclass by hand; then every class through bootMakeClass.
  bootClasses = {};
  ObjectHeader *metaclassMeta = oldObject(0, bootMetaclassNamedSlots * 4, flagsPointers, nilO);
  ObjectHeader *metaclass = oldObject(oopOf(metaclassMeta), bootClassNamedSlots * 4, flagsPointers, nilO);
  if (!metaclassMeta || !metaclass) return false;
  metaclassMeta->classWord = oopOf(metaclass);
  slotsOf(metaclassMeta)[thisClassSlot] = oopOf(metaclass);
  bootClasses.metaclass = oopOf(metaclass);
  slotsOf(metaclass)[classFormatSlot] = smallIntegerOop(cfPointers | bootMetaclassNamedSlots);
  slotsOf(metaclassMeta)[classFormatSlot] = smallIntegerOop(cfPointers | bootClassNamedSlots);
  Oop object = bootMakeClass(nullptr, nilO, cfPointers);
  if (!object) return false;
  bootClasses.object = object;
  bootClasses.classClass = bootMakeClass(nullptr, object, cfPointers | bootClassNamedSlots);
  if (!bootClasses.classClass) return false;
  // Object class inherits from Class; Metaclass from Class too.
  slotsOf(hdr(classOf(object)))[classSuperclassSlot] = bootClasses.classClass;
  slotsOf(metaclass)[classSuperclassSlot] = bootClasses.classClass;
  slotsOf(metaclassMeta)[classSuperclassSlot] = classOf(bootClasses.classClass);

  for (const KernelClass &k : kernelClasses) {
    Oop cls = bootMakeClass(nullptr, object, k.format);
    if (!cls) return false;
    sysOopRegistry[k.slot] = cls;
  }
  immediateTable[1] = sysOop(characterClassX);
  immediateTable[3] = sysOop(smallIntegerClassX);
  registry->classWord = sysOop(arrayClassX);
  bootClasses.undefinedObject = bootMakeClass(nullptr, object, cfPointers);
  bootClasses.boolean = bootMakeClass(nullptr, object, cfPointers);
  bootClasses.trueClass = bootMakeClass(nullptr, bootClasses.boolean, cfPointers);
  bootClasses.falseClass = bootMakeClass(nullptr, bootClasses.boolean, cfPointers);
  bootClasses.ephemeron = bootMakeClass(nullptr, object, cfPointers | cfEphemeron | 2);
  bootClasses.weakArray = sysOop(weakArrayClassX);
  bootClasses.process = bootMakeClass(nullptr, object, cfPointers | 4);
  if (!bootClasses.falseClass || !bootClasses.ephemeron || !bootClasses.process) return false;
  nil->classWord = bootClasses.undefinedObject;
  ObjectHeader *t = oldObject(bootClasses.trueClass, 0, flagsPointers, noFill);
  ObjectHeader *f = oldObject(bootClasses.falseClass, 0, flagsPointers, noFill);
  if (!t || !f) return false;
  sysOopRegistry[trueOopX] = oopOf(t);
  sysOopRegistry[falseOopX] = oopOf(f);

  // Names, now that ByteString exists.
  Oop byteSymbol = sysOop(byteSymbolClassX);
  for (const KernelClass &k : kernelClasses) slotsOf(hdr(sysOop(k.slot)))[classNameSlot] = bootMakeString(byteSymbol, k.name);
  const struct {
    Oop cls;
    const char *name;
  } named[] = {{object, "Object"}, {bootClasses.classClass, "Class"}, {bootClasses.metaclass, "Metaclass"},
               {bootClasses.undefinedObject, "UndefinedObject"}, {bootClasses.boolean, "Boolean"},
               {bootClasses.trueClass, "True"}, {bootClasses.falseClass, "False"},
               {bootClasses.ephemeron, "Ephemeron"}, {bootClasses.process, "Process"}};
  for (const auto &n : named) slotsOf(hdr(n.cls))[classNameSlot] = bootMakeString(byteSymbol, n.name);
  for (const KernelSelector &s : kernelSelectors)
    sysOopRegistry[s.slot] = bootMakeString(sysOop(byteSymbolClassX), s.name);

  ObjectHeader *codes = oldObject(sysOop(arrayClassX), defaultPrimErrorCodes * 4, flagsPointers, noFill);
  // The rt's table holds header addresses up to its first zero word; the
  // collectors and the loader treat it specially, so it holds no pointers.
  ObjectHeader *rtTable = oldObject(sysOop(byteArrayClassX), bootRtSlots * 4, flagsBytes, 0);
  if (!codes || !rtTable) return false;
  for (int k = 0; k < defaultPrimErrorCodes; k++) slotsOf(codes)[k] = smallIntegerOop(-(k + 1));
  sysOopRegistry[primErrorCodesX] = oopOf(codes);
  sysOopRegistry[rtOopX] = oopOf(rtTable);
  sysOopRegistry[oldRtOopX] = nilO;
  // The tombstone that weak slots get when their referent dies.
  ObjectHeader *tombstone = oldObject(object, 0, flagsPointers, noFill);
  if (!tombstone) return false;
  sysOopRegistry[weakTombstoneOopX] = oopOf(tombstone);

  initSysOopRegistry();
  initRtInPlace();
  initFinalQueue();
  initScavenger(platformTenureThreshold);
  return createOldRt() != 0;
}

// Start-up takes its block from the heap, below the addresses where old
// segments are mapped later; heap memory cannot be given back, so one block
// is kept and reused by every boot that fits in it.
static void *heapBlock;
static uint32_t heapBlockBytes;

static bool carve(const SpaceSizes &sizes) {
  uint32_t bytes = objectMemoryBytes(sizes);
  if (!bytes) return false;
  if (bytes > heapBlockBytes) {
    int mapped = 0;
    void *block = moreMemory(bytes, 0, nullptr, 32768, 0, &mapped, nullptr);
    if (!block) return false;
    heapBlock = block;
    heapBlockBytes = bytes;
  }
  carveObjectMemoryIn(heapBlock, sizes);
  return true;
}

bool bootObjectMemory(const SpaceSizes &sizes) {
  resetEngineState();
  if (!carve(sizes)) return false;
  if (!makeKernel()) return false;
  // The headroom segment that start-up grows: the reserve plus the headroom.
  if (!growOldSpace((int32_t)(osReserveSlots + sizes.headroom))) return false;
  initPrimitiveTable();
  initSubscriptPrims();
  initStringPrims();
  initAllocationPrims();
  initObjectPrims();
  initEnumerationPrims();
  initResourcePrims();
  initOldSpacePrims();
  initGarbagePrims();
  initIncGCPrims();
  initFixedSpacePrims();
  initFinalizationPrims();
  initScavengePrims();
  initLeavePrimitives();
  initPrimitives();
  initScanCharPrimitives();
  initContextPrimitives();
  initEvaluationPrimitives();
  initProcessPrims();
  initBecomePrims();
  initBecomeHooks();
  initNMethodPrims();
  initEnvironmentPrimitives();
  initTimePrimitives();
  initSignalPrimitives();
  return true;
}

void releaseBootMemory(void) {
  releaseObjectMemory();
  sysOopRegistryOop = 0;
  sysOopRegistry = nullptr;
  rt = {};
  oldRtOop = 0;
}

ObjectHeader *bootAllocPerm(Oop cls, uint32_t bytes, uint32_t flags, Oop fill) {
  return allocInPermSpace(cls, 0, bytes, flags, fill);
}

// COM call-outs and COM interfaces implemented in Smalltalk.
//
// A call-out (389, 390) finds the function in the interface's virtual table
// and makes the call through ntCallC with the interface pointer as the first
// C argument. An implementation is a block of executable memory
// (platpc/ntComLogic.h has its layout and thunk bytes) whose thunks enter
// comMethodEntry (ntCallGuard.S), which asks comMethodEntryC for the answer:
// the C arguments become objects in an Array, the method's selector is sent
// to the implementing object, and the answer is converted back. Objects are
// named by 1-based indexes into the COMObjectTable the image registers (489).
//
// Invariants:
// - comMethodEntryC touches object memory only on the engine thread; a call
//   from any other thread is answered RPC_E_WRONG_THREAD at once;
// - 488 releases only blocks that 487 made and has not released (the live
//   set below), so a forged or stale address fails instead of freeing
//   memory the allocator never handed out;
// - the Array of a method's arguments is allocated in old space and filled
//   with storeSlot, so the allocations of later arguments cannot move it.
#include <windows.h>

#include <cstring>
#include <vector>

#include "ext/exCallArgs.h"
#include "ext/exCallC.h"
#include "ext/exConvert.h"
#include "ext/exError.h"
#include "ext/exExecMem.h"
#include "ext/exLiveSet.h"
#include "ext/exPrimUtil.h"
#include "ext/exSendMsg.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "plat/platform.h"
#include "platpc/ntCallC.h"
#include "platpc/ntCom.h"
#include "platpc/ntCallLogic.h"
#include "platpc/ntComLogic.h"
#include "stack/stackZone.h"
#include "stack/vmRequests.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

static const char reportedPath[] = "src/platpc/ntCom";

int comMethodClassX = -1;
int COMMethodInstVarOffset = -1;
int COMInterfaceSlotIndex = -1;
int comObjectTableX = -1;

namespace {

constexpr uint32_t comFail = 0x80004005u;         // E_FAIL
constexpr uint32_t comWrongThread = 0x8001010Eu;  // RPC_E_WRONG_THREAD
constexpr ErrorStatus initializationNote = 0x1000;
constexpr int pfNotInitialized = 24;

// The virtual tables 487 made and 488 has not released.
LiveSet<uint32_t> liveVTables;

bool isByteObject(Oop o) { return isHeapOop(o) && !hasPointers(hdr(o)); }
bool isPointerObject(Oop o) { return isHeapOop(o) && o != nilOop() && hasPointers(hdr(o)); }

// A word C memory holds, read only when the page is committed and readable.
bool readableWord(uint32_t address, uint32_t *value) {
  if (address < 0x10000 || (address & 3)) return false;
  MEMORY_BASIC_INFORMATION info;
  if (!VirtualQuery((const void *)(uintptr_t)address, &info, sizeof info)) return false;
  const DWORD readable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                         PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  if (info.State != MEM_COMMIT || !(info.Protect & readable) || (info.Protect & PAGE_GUARD)) return false;
  memcpy(value, (const void *)(uintptr_t)address, 4);
  return true;
}

// The interface pointer in the proxy's slot, and the function at slot of
// its virtual table.
bool interfaceFunction(Oop proxy, Oop slot, uint32_t *pointer, uint32_t *function) {
  if (COMInterfaceSlotIndex < 0 || !isPointerObject(proxy) || (uint32_t)COMInterfaceSlotIndex >= slotCount(hdr(proxy)))
    return false;
  if (!isSmallInteger(slot) || smallIntegerValue(slot) < 0) return false;
  Oop p = slotsOf(hdr(proxy))[COMInterfaceSlotIndex];
  uint32_t vtable;
  if (!oopToQ32(p, pointer) || !readableWord(*pointer, &vtable)) return false;
  uint32_t entry = vtable + 4 * (uint32_t)smallIntegerValue(slot);
  return entry >= vtable && readableWord(entry, function);
}

// The arguments of a threaded COM call's start.
struct ComCallArguments {
  uint32_t flags, pointer, function;
  const uint8_t *types;
  uint32_t count, registerCount;
  const Oop *words;
  int32_t extra, structureSize;
};

Oop startComCall(const void *context, CallCError *error) {
  const ComCallArguments *a = (const ComCallArguments *)context;
  return ntCallC(a->flags, &a->pointer, a->function, a->types, a->count, a->registerCount, a->words, a->extra,
                 a->structureSize, error);
}

// Steps 4-6 of a COM call: the holder, the call, the answer or failure.
Oop comCall(uint32_t flags, uint32_t pointer, uint32_t function, const uint8_t *types, uint32_t count,
            uint32_t registerCount, const Oop *words, Oop resultClass, Oop referentType, Oop extra,
            Oop structureSize) {
  uint32_t kind = types[0];
  if (kind == ckNoneWithHolderB) return fail(pfUnsupported);
  int failure;
  Oop holder = callResultHolder(kind, resultClass, referentType, structureSize, &failure);
  // A result class that cannot hold the result is a bad argument, not a
  // want of memory.
  if (!holder) return fail(failure);
  CallCError error{};
  if (flags & cfThreaded) {
    ComCallArguments a{flags, pointer, function, types, count, registerCount, words, smallIntegerValue(extra),
                       smallIntegerValue(structureSize)};
    return awaitThreadedCall(startComCall, &a, holder, &error);
  }
  calloutResult = holder;
  Oop answer = ntCallC(flags, &pointer, function, types, count, registerCount, words,
                       smallIntegerValue(extra), smallIntegerValue(structureSize), &error);
  asm volatile("fnclex");
  calloutResult = 0;
  if (!answer) return failPrimitive(cloneCallCError(&error));
  if (anyRequests()) return commitPrimitiveAndHandleRequests(answer);
  return answer;
}

// ---- primitives ----

Oop primSetMethodClass(Oop receiver, Oop offset) {
  if (!isSmallInteger(offset)) return fail(pfBadArgument);
  if (comMethodClassX < 0) {
    int x = allocSysOopSlot();
    if (x < 0) return fail(pfNoMemory);
    comMethodClassX = x;
  }
  registerSysOop(receiver, comMethodClassX);
  COMMethodInstVarOffset = smallIntegerValue(offset);
  return receiver;
}

Oop primSetInterfaceSlot(Oop receiver, Oop index) {
  if (!isSmallInteger(index)) return fail(pfBadArgument);
  COMInterfaceSlotIndex = smallIntegerValue(index);
  return receiver;
}

Oop primCOMCall(Oop, Oop proxy, Oop slot, Oop flags, Oop arguments, Oop types, Oop extra, Oop structureSize,
                Oop resultClass, Oop referentType) {
  if (!isHeapOop(arguments) || classOf(arguments) != sysOop(arrayClassX) || !isHeapOop(types) ||
      classOf(types) != sysOop(byteArrayClassX) || !isSmallInteger(slot) || !isSmallInteger(flags) ||
      !isSmallInteger(extra) || !isSmallInteger(structureSize) ||
      byteSize(hdr(types)) != slotCount(hdr(arguments)) + 2)
    return fail(pfBadArgument);
  uint32_t count = slotCount(hdr(arguments));
  // More arguments than one call's area can hold (as for the C call-out);
  // the kinds are copied onto the C stack below.
  if (count > maxCallAreaBytes / 4) return fail(pfUnsupported);
  ObjectHeader *reversed = allocVSObj(sysOop(arrayClassX), count);
  if (!reversed) return fail(pfNoMemory);
  for (uint32_t i = 0; i < count; i++)
    storeSlot(reversed, count - 1 - i, slotsOf(hdr(arguments))[i], reportedPath, __LINE__);
  uint32_t pointer, function;
  if (!interfaceFunction(proxy, slot, &pointer, &function)) return fail(pfBadArgument);
  uint8_t *typeBytes = (uint8_t *)__builtin_alloca(count + 2);
  memcpy(typeBytes, bytesOf(hdr(types)), count + 2);
  return comCall((uint32_t)smallIntegerValue(flags) >> 2, pointer, function, typeBytes, count, 0,
                 slotsOf(reversed) - 1, resultClass, referentType, extra, structureSize);
}

Oop primCOMMethodCall(Oop receiver, uint32_t n, uint32_t *returnSlot) {
  Oop method = callingMethod();
  if (comMethodClassX < 0 || !isKindOf(method, sysOop(comMethodClassX))) return fail(pfBadReceiver);
  if (COMMethodInstVarOffset < 0) {
    doReportError("Attempted COM call prior to initialization", initializationNote, reportedPath, __LINE__);
    return fail(pfNotInitialized);
  }
  uint32_t first = (uint32_t)COMMethodInstVarOffset;
  if (!hasPointers(hdr(method)) || first + 7 > slotCount(hdr(method))) return fail(pfBadReceiver);
  const Oop *d = slotsOf(hdr(method)) + first;
  Oop slot = d[0], flags = d[1], types = d[2], extra = d[3], structureSize = d[4];
  if (!isSmallInteger(slot) || !isSmallInteger(flags) || !isSmallInteger(extra) || !isSmallInteger(structureSize))
    return fail(pfBadArgument);
  uint32_t callFlags = (uint32_t)smallIntegerValue(flags) >> 2;
  if (callFlags & cfThreaded) return fail(pfUnsupported);
  if (!isByteObject(types) || byteSize(hdr(types)) != n + 2) return fail(pfBadReceiver);
  uint32_t pointer, function;
  if (!interfaceFunction(receiver, slot, &pointer, &function)) return fail(pfBadArgument);
  uint8_t *typeBytes = (uint8_t *)__builtin_alloca(n + 2);
  memcpy(typeBytes, bytesOf(hdr(types)), n + 2);
  return comCall(callFlags, pointer, function, typeBytes, n, 2, (const Oop *)returnSlot, d[5], d[6], extra,
                 structureSize);
}

// A descriptor word: a SmallInteger or an integer of 4 bytes.
bool descriptorWord(Oop o, uint32_t *w) {
  if (isSmallInteger(o)) {
    *w = (uint32_t)smallIntegerValue(o);
    return true;
  }
  return stOopToCValue(w, o, 4);
}

bool isKindOfClassAt(Oop o, int x) { return isHeapOop(o) && o != nilOop() && isKindOf(o, sysOop(x)); }

Oop primBuildVTable(Oop, Oop descriptors) {
  if (!isKindOfClassAt(descriptors, arrayClassX)) return fail(pfBadArgument);
  uint32_t n = slotCount(hdr(descriptors));
  if (n == 0) return fail(pfBadArgument);
  std::vector<ComMethodSpec> specs(n);
  std::vector<std::vector<uint8_t>> kinds(n);
  std::vector<std::vector<uint32_t>> words(n);
  for (uint32_t i = 0; i < n; i++) {
    Oop m = slotsOf(hdr(descriptors))[i];
    if (!isKindOfClassAt(m, arrayClassX) || slotCount(hdr(m)) < 5) return fail(pfBadArgument);
    const Oop *s = slotsOf(hdr(m));
    if (!isSmallInteger(s[0]) || !isSmallInteger(s[1]) || !isSmallInteger(s[2]) || smallIntegerValue(s[2]) < 0 ||
        !isKindOfClassAt(s[3], byteArrayClassX))
      return fail(pfBadArgument);
    uint32_t argCount = (uint32_t)smallIntegerValue(s[2]);
    if (byteSize(hdr(s[3])) < argCount + 1) return fail(pfBadArgument);
    kinds[i].assign(bytesOf(hdr(s[3])), bytesOf(hdr(s[3])) + argCount + 1);
    for (uint32_t k = 4; k < slotCount(hdr(m)); k++) {
      uint32_t w;
      if (!descriptorWord(s[k], &w)) return fail(pfBadArgument);
      words[i].push_back(w);
    }
    specs[i] = {(uint32_t)smallIntegerValue(s[0]), (uint32_t)smallIntegerValue(s[1]), argCount, kinds[i].data(),
                words[i].data(), (uint32_t)words[i].size()};
  }
  uint32_t bytes = comBlockBytes(specs.data(), n);
  if (!bytes) return fail(pfBadArgument);
  uint32_t *block = (uint32_t *)oeExecAlloc(bytes);
  if (!block) return fail(pfNoMemory);
  if (!comBlockBuild(block, specs.data(), n, (uint32_t)(uintptr_t)&comMethodEntry)) {
    oeExecFree(block);
    return fail(pfBadArgument);
  }
  FlushInstructionCache(GetCurrentProcess(), block, bytes);
  thunksCreated = 1;
  uint32_t vtable = (uint32_t)(uintptr_t)comVTableOf(block);
  Oop answer = cUnsignedToOop(vtable, 0);
  if (!answer) {
    oeExecFree(block);
    return fail(pfNoMemory);
  }
  liveVTables.add(vtable);
  return answer;
}

Oop primReleaseVTable(Oop receiver, Oop address) {
  uint32_t vtable;
  if (!oopToQ32(address, &vtable)) return fail(pfBadArgument);
  if (!liveVTables.take(vtable)) return fail(pfBadArgument);
  uint32_t *block = comBlockOfVTable((uint32_t *)(uintptr_t)vtable);
  const uint32_t *m = comFirstMethod(block);
  for (uint32_t i = 0; i < block[0]; i++) {
    ComMethodView v = comMethodAt(m);
    releaseCOMObject(v.selector);
    for (uint32_t k = 0; k <= v.argCount; k++) {
      uint32_t kind = v.kinds[k];
      if (comDescriptorWords(kind) >= 2) {
        const uint32_t *w = comKindWords(v, k);
        releaseCOMObject(w[0]);
        releaseCOMObject(w[1]);
      }
    }
    m = v.next;
  }
  oeExecFree(block);
  return receiver;
}

Oop primSetObjectTable(Oop receiver, Oop table) {
  if (!isHeapOop(table) || classOf(table) != sysOop(arrayClassX)) return fail(pfBadArgument);
  if (comObjectTableX < 0) {
    int x = allocSysOopSlot();
    if (x < 0) return fail(pfNoMemory);
    comObjectTableX = x;
  }
  registerSysOop(table, comObjectTableX);
  return receiver;
}

}  // namespace

// ---- the object table ----

Oop comObjectAt(uint32_t index) {
  Oop nil = nilOop();
  if (comObjectTableX < 0 || index == 0) return nil;
  Oop table = sysOop(comObjectTableX);
  if (!isPointerObject(table) || index > slotCount(hdr(table))) return nil;
  return slotsOf(hdr(table))[index - 1];
}

uint32_t releaseCOMObject(uint32_t index) {
  if (comObjectTableX < 0 || index == 0) return 0;
  Oop table = sysOop(comObjectTableX);
  if (!isPointerObject(table) || index + 1 > slotCount(hdr(table))) return 0;
  Oop count = slotsOf(hdr(table))[index];
  if (!isSmallInteger(count)) return 0;
  int32_t c = smallIntegerValue(count);
  if (c == 1) storeSlot(hdr(table), index - 1, nilOop(), reportedPath, __LINE__);
  slotsOf(hdr(table))[index] = smallIntegerOop(c - 1);
  return (uint32_t)(c - 1);
}

// ---- the entry of Smalltalk-implemented methods ----

namespace {

int failAnswer(uint32_t kind, uint32_t code, CallbackAnswer *a) {
  a->eax = code;
  a->edx = 0;
  a->st0 = 0.0;
  if (kind == ckFloat) return caFloat;
  if (kind == ckDouble) return caDouble;
  return caInteger;
}

Oop newFloat(const void *bytes, uint32_t n, int classX) {
  ObjectHeader *h = allocVSObj(sysOop(classX), n);
  if (!h) return 0;
  memcpy(bytesOf(h), bytes, n);
  return oopOf(h);
}

// An instance of the class at descriptor word 0 holding value in slot 0
// and the referent type (word 1) in slot 1; the Array keeps it while value
// is made. Stored at index i of args. False when anything cannot be made.
bool storeHolder(ObjectHeader *args, uint32_t i, const uint32_t *w, const uint8_t *bytes, uint32_t size,
                 uint32_t address) {
  Oop cls = comObjectAt(w[0]);
  if (!isPointerObject(cls)) return false;
  ObjectHeader *h = allocFSObj(cls);
  if (!h || slotCount(h) < 2) return false;
  storeSlot(args, i, oopOf(h), reportedPath, __LINE__);
  Oop value;
  if (bytes) {
    ObjectHeader *b = allocVSObj(sysOop(cDataClassX), size);
    if (!b) return false;
    memcpy(bytesOf(b), bytes, size);
    value = oopOf(b);
  } else {
    value = cUnsignedToOop(address, 0);
    if (!value) return false;
  }
  ObjectHeader *holder = hdr(slotsOf(args)[i]);
  storeSlot(holder, 0, value, reportedPath, __LINE__);
  storeSlot(holder, 1, comObjectAt(w[1]), reportedPath, __LINE__);
  return true;
}

// One C argument as an object into args[i]; false when it cannot be.
bool storeArgument(ObjectHeader *args, uint32_t i, uint32_t kind, const uint32_t *w, const uint8_t *in) {
  uint32_t u;
  memcpy(&u, in, 4);
  uint64_t q = u;
  if (winArgumentStackBytes(kind, 0) == 8) memcpy(&q, in, 8);
  // The kinds no callback takes are refused here too.
  if (winThunkArgumentKindRefused(kind)) return false;
  Oop o = 0;
  switch (resultClassOf(kind)) {
    case CResultClass::signedInteger: case CResultClass::unsignedInteger:
      o = cIntegerToOop(q, kindBytes(kind), isSignedKind(kind));
      break;
    case CResultClass::float32: o = newFloat(in, 4, floatClassX); break;
    case CResultClass::float64: o = newFloat(in, 8, doubleClassX); break;
    case CResultClass::address:
      // The kinds C passes as 16 bits in callbacks arrive sign-extended.
      return storeHolder(args, i, w, nullptr, 0, callbackArgumentBytes(kind) == 2 ? (uint32_t)(int32_t)(int16_t)u : u);
    case CResultClass::object: o = u; break;
    case CResultClass::structure: return storeHolder(args, i, w, in, w[2], 0);
    case CResultClass::boolean: o = booleanOop(cBooleanValue(q, kindBytes(kind))); break;
    default: return false;
  }
  if (!o) return false;
  storeSlot(args, i, o, reportedPath, __LINE__);
  return true;
}

// A SmallInteger's value, else the answer's 4-byte value, else 0, in EAX.
int answerWord(Oop answer, CallbackAnswer *a) {
  a->eax = a->edx = 0;
  a->st0 = 0;
  if (isSmallInteger(answer)) a->eax = (uint32_t)smallIntegerValue(answer);
  else if (!stOopToCValue(&a->eax, answer, 4)) a->eax = 0;
  return caInteger;
}

int convertComAnswer(uint32_t kind, uint32_t structureSize, void *hidden, Oop answer, CallbackAnswer *a) {
  CResultClass c = resultClassOf(kind);
  // A COM method answers the 64-bit Boolean and the second double code as a word.
  if ((c == CResultClass::boolean && kindBytes(kind) == 8) || kind == ckDouble2) return answerWord(answer, a);
  switch (c) {
    case CResultClass::float32: case CResultClass::float64: case CResultClass::none: case CResultClass::boolean:
    case CResultClass::address: {
      int cls = convertCallbackAnswer(kind, structureSize, nullptr, answer, a);
      uint32_t w;
      // Pointer objects outside the C pointer family give their 4-byte value.
      if (isAddressKind(kind) && a->eax == 0 && answer != nilOop() && stOopToCValue(&w, answer, 4)) a->eax = w;
      return cls;
    }
    case CResultClass::structure: {
      bool inRegisters = structInRegisters(structureSize);
      uint32_t recorded = inRegisters ? callbackStructInRegisters : (uint32_t)ckStruct;
      if (!isCComposite(answer)) {
        // Any other answer gives zeros.
        a->eax = a->edx = 0;
        a->st0 = 0;
        if (!inRegisters && hidden) {
          memset(hidden, 0, structureSize);
          a->eax = (uint32_t)(uintptr_t)hidden;
        }
        return caInteger;
      }
      if (!inRegisters && hidden) memset(hidden, 0, structureSize);
      return convertCallbackAnswer(recorded, structureSize, hidden, answer, a);
    }
    default: return answerWord(answer, a);
  }
}

}  // namespace

extern "C" int comMethodEntryC(uint32_t entrySp, uint32_t returnAddress, CallbackAnswer *a) {
  ComMethodView m = comMethodOfReturnAddress(returnAddress);
  uint32_t kind = m.kinds[0];
  // Object memory belongs to the engine thread: other threads are told so.
  if (!pdOnEngineThread()) return failAnswer(kind, comWrongThread, a);
  uint32_t structureSize = kind == ckStruct ? comKindWords(m, 0)[2] : 0;
  bool hiddenPointer = kind == ckStruct && !structInRegisters(structureSize);
  const uint8_t *in = (const uint8_t *)(uintptr_t)(entrySp + 4);
  void *hidden = nullptr;
  if (hiddenPointer) {
    uint32_t h;
    memcpy(&h, in, 4);
    hidden = (void *)(uintptr_t)h;
    in += 4;
  }
  if (m.argCount == 0) return failAnswer(kind, comFail, a);
  uint32_t self;
  memcpy(&self, in, 4);
  uint32_t objectIndex = ((const uint32_t *)(uintptr_t)self)[1];
  ObjectHeader *args = allocInOldSpace(sysOop(arrayClassX), 0, 4 * m.argCount, flagsPointers, nilOop(), 1);
  if (!args) return failAnswer(kind, comFail, a);
  for (uint32_t i = 0; i < m.argCount; i++) {
    uint32_t k = m.kinds[1 + i];
    const uint32_t *w = comKindWords(m, 1 + i);
    if (!storeArgument(args, i, k, w, in)) return failAnswer(kind, comFail, a);
    in += winArgumentStackBytes(k, k == ckStruct ? w[2] : 0);
  }
  Oop receiver = comObjectAt(objectIndex), selector = comObjectAt(m.selector);
  Oop answer = oeSendMessageMany(receiver, selector, oopOf(args), nullptr, 0);
  if (!answer) return failAnswer(kind, comFail, a);
  return convertComAnswer(kind, structureSize, hidden, answer, a);
}

extern "C" {
void initCOMPrimitives(void) {
  addCPrimitive(338, (void *)primSetMethodClass, 1);
  addCPrimitive(339, (void *)primSetInterfaceSlot, 1);
  addCPrimitive(389, (void *)primCOMCall, 9);
  addVarArgCPrimitive(390, (void *)primCOMMethodCall);
  addCPrimitive(487, (void *)primBuildVTable, 1);
  addCPrimitive(488, (void *)primReleaseVTable, 1);
}
void initCOMObjectTablePrim(void) { addCPrimitive(489, (void *)primSetObjectTable, 1); }
}

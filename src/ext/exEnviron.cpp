// Registered named objects and the environment primitives.
//
// Every part of the engine that offers the image a value by name hands a
// static record to addRegisteredNamedObject; the engine's own records are in
// the table from the start. A record's kind says how its value is kept in C
// (a registry slot, a flag, an int, a string buffer, ...), and its setter
// checks a new value before primitive 140 stores it by kind.
//
// Invariants:
// - regNames[0..maxRegNameIndex] are records, at most 32, each once;
// - a kind-2 record's capacity is the byte count of the buffer its variable
//   points to, and that buffer holds a zero byte after them (the variable may
//   be read as a C string by a kind-3 record over the same variable); a
//   kind-3 store into the variable makes the kind-2 view empty;
// - values that name registry slots are slots handed out by allocSysOopSlot.
#include "ext/exEnviron.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "ext/exConvert.h"
#include "ext/exError.h"
#include "ext/exOption.h"
#include "ext/exPrimUtil.h"
#include "ext/exStart.h"
#include "mman/mmImage.h"
#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "mman/mmScavenge.h"
#include "plat/platform.h"
#ifdef _WIN32
#include "platpc/ntString.h"
#endif
#include "stack/basicAccess.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

static const char reportedPath[] = "src/ext/exEnviron";

// A PrimitiveErrorCodes table of this many entries or fewer is not accepted.
static constexpr uint32_t minImageErrorCodes = 26;
static constexpr uint32_t identificationBytes = 12;
static constexpr uint32_t encodingTableBytes = 512;

int acceptQuitEvents = 0;

static RegisteredNamedObject isaRecord = namedObject("ISA", rnConstString, (void *)"IA32", regNop);
#ifdef _WIN32
static const char platformMoniker[] = "win";
#else
static const char platformMoniker[] = "linux86";
#endif
static RegisteredNamedObject monikerRecord = namedObject("moniker", rnConstString, (void *)platformMoniker, regNop);
static RegisteredNamedObject scavengeSemaphoreRecord =
    namedObject("ScavengeSemaphore", rnSlotVariable, &scavengeSemaphoreX, regSemaphoreOrNil);
#ifdef _WIN32
// The image name as the system gave it, wide, so that a name the code page
// cannot hold reads back whole in raw string mode (start-up sets it).
const uint16_t *imageNameWide = nullptr;
static RegisteredNamedObject imageNameRecord =
    namedObject("imageName", rnWideString, &imageNameWide, regWideStringOrNil);
#else
static RegisteredNamedObject imageNameRecord = namedObject("imageName", rnCString, &imageFilename, regStringOrNil);
#endif
static RegisteredNamedObject imageFilenameRecord =
    namedObject("imageFilename", rnBytesVariable, &imageFilename, regBytesOrNil);
static RegisteredNamedObject sysOopRegistryRecord =
    namedObject("sysOopRegistry", rnOopVariable, &sysOopRegistryOop, nullptr);
static RegisteredNamedObject acceptQuitEventsRecord =
    namedObject("acceptQuitEvents", rnFlagVariable, &acceptQuitEvents, regBoolean);
#ifndef _WIN32
// The Linux C compilers' structure layout; the Windows build offers none.
static RegisteredNamedObject structLayoutRecord =
    namedObject("structLayoutAlgorithm", rnConstString, (void *)"twoFourLayout", regNop);
#endif

RegisteredNamedObject *regNames[maxRegisteredNamedObjects] = {
    &isaRecord,           &monikerRecord,        &scavengeSemaphoreRecord, &imageNameRecord,
    &imageFilenameRecord, &sysOopRegistryRecord, &acceptQuitEventsRecord,
#ifndef _WIN32
    &structLayoutRecord,
#endif
};
#ifdef _WIN32
int maxRegNameIndex = 6;
#else
int maxRegNameIndex = 7;
#endif

namespace {

Oop failure(int kind) { return PrimitiveErrorCodes(kind); }

int &intAt(const RegisteredNamedObject *r) { return *(int *)r->value; }
char *&pointerAt(const RegisteredNamedObject *r) { return *(char **)r->value; }

bool isSemaphoreOrNil(Oop value) {
  return value == nilOop() || (isHeapOop(value) && classOf(value) == sysOop(semaphoreClassX));
}

bool isStringClass(Oop cls) {
  Oop byteString = sysOop(byteStringClassX), twoByteString = sysOop(twoByteStringClassX);
  if (cls == byteString || cls == twoByteString) return true;
  Oop access = basicAccessClass(cls, 0);
  return access && (access == byteString || access == twoByteString);
}

uint32_t characterCount(Oop string) {
  Oop cls = classOf(string), twoByteString = sysOop(twoByteStringClassX);
  bool wide = cls == twoByteString || basicAccessClass(cls, 0) == twoByteString;
  return wide ? byteSize(hdr(string)) / 2 : byteSize(hdr(string));
}

// A kind-3 store replaced the variable's buffer: kind-2 views of the same
// variable no longer describe it.
void forgetByteViewsOf(void *variable) {
  for (int i = 0; i <= maxRegNameIndex; i++)
    if (regNames[i]->kind == rnBytesVariable && regNames[i]->value == variable) regNames[i]->capacity = 0;
}

// The record named by the bytes of a non-pointer object; else the failure.
RegisteredNamedObject *lookUp(Oop name, Oop *error) {
  if (!isHeapOop(name) || hasPointers(hdr(name))) {
    *error = failure(pfBadArgument);
    return nullptr;
  }
  uint32_t length = byteSize(hdr(name));
  const uint8_t *bytes = bytesOf(hdr(name));
  for (int i = 0; i <= maxRegNameIndex; i++) {
    RegisteredNamedObject *r = regNames[i];
    if (r->nameLength == length && memcmp(r->name, bytes, length) == 0) return r;
  }
  *error = failure(pfUnknownName);
  return nullptr;
}

Oop slotValue(int slot) { return slot > 0 ? sysOop(slot) : nilOop(); }

Oop stringOrNil(const char *text) { return text ? STStringWithSize(text, (uint32_t)strlen(text)) : nilOop(); }

// The value of a record as an object; 0 when it cannot be allocated.
Oop readValue(const RegisteredNamedObject *r) {
  switch (r->kind) {
    case rnSlotVariable: return slotValue(intAt(r));
    case rnSlotValue: return slotValue((int)namedValueWord(r));
    case rnBytesVariable:
      return r->capacity > 0 && pointerAt(r) ? STStringWithSize(pointerAt(r), (uint32_t)r->capacity) : nilOop();
    case rnCString:
      if (r->capacity > 0) {
        const char *buffer = (const char *)r->value;
        return STStringWithSize(buffer, (uint32_t)strnlen(buffer, (size_t)r->capacity));
      }
      return stringOrNil(pointerAt(r));
    case rnConstString: return stringOrNil((const char *)r->value);
    case rnOopVariable: return *(Oop *)r->value;
    case rnFlagVariable: return booleanOop(intAt(r) != 0);
    case rnFlagValue: return booleanOop(namedValueWord(r) != 0);
    case rnIntVariable: return cSignedToOop((uint32_t)intAt(r), intAt(r) < 0 ? 0xffffffffu : 0);
    case rnIntValue: {
      int32_t v = (int32_t)namedValueWord(r);
      return cSignedToOop((uint32_t)v, v < 0 ? 0xffffffffu : 0);
    }
#ifdef _WIN32
    case rnWideString: {
      const uint16_t *text = *(const uint16_t *const *)r->value;
      return text ? platformStringFromWideText(text) : nilOop();
    }
#else
    case rnWideString: break;  // kind 5 exists only in the Windows build
#endif
  }
  return nilOop();
}

// Stores value into the registry slot that *slot names, taking a slot first
// when it names none; false when no slot can be had.
bool storeInSlot(int *slot, Oop value) {
  if (*slot <= 0) {
    int fresh = allocSysOopSlot();
    if (fresh < 0) return false;
    *slot = fresh;
  }
  registerSysOop(value, *slot);
  return true;
}

// ---- Primitives.

Oop primSetNamedObject(Oop receiver, Oop value, Oop name) {
  Oop error = 0;
  RegisteredNamedObject *r = lookUp(name, &error);
  if (!r) return failPrimitive(error);
  if (!r->setter) return fail(pfUnsupported);
  if (Oop refused = r->setter(value, r)) return failPrimitive(refused);
  switch (r->kind) {
    case rnSlotVariable:
      if (!storeInSlot(&intAt(r), value)) return fail(pfNoMemory);
      break;
    case rnSlotValue: {
      int slot = (int)namedValueWord(r);
      if (!storeInSlot(&slot, value)) return fail(pfNoMemory);
      r->value = namedValue(slot);
      break;
    }
    case rnBytesVariable:
    case rnCString:
    case rnWideString:
    case rnFlagVariable:
    case rnIntVariable: break;
    default: return fail(pfUnsupported);
  }
  return commitPrimitiveAndHandleRequests(receiver);
}

Oop primGetNamedObject(Oop, Oop name) {
  Oop error = 0;
  RegisteredNamedObject *r = lookUp(name, &error);
  if (!r) return failPrimitive(error);
  Oop value = readValue(r);
  return value ? value : fail(pfNoMemory);
}

Oop primNamedObjectNames(Oop) {
  uint32_t count = (uint32_t)maxRegNameIndex + 1;
  ObjectHeader *names = allocVSObj(sysOop(arrayClassX), count);
  if (!names) return fail(pfNoMemory);
  for (uint32_t i = 0; i < count; i++) {
    Oop name = STStringWithSize(regNames[i]->name, regNames[i]->nameLength);
    if (!name) return fail(pfNoMemory);
    storeSlot(names, i, name, reportedPath, __LINE__);
  }
  return oopOf(names);
}

Oop primIdentification(Oop) {
  ObjectHeader *id = allocZeroedBytes(sysOop(byteArrayClassX), identificationBytes, flagsBytes);
  if (!id) return fail(pfGeneric);
  uint8_t *b = bytesOf(id);
  const uint8_t engine[4] = {vm_id0, vm_id1, vm_id2, vm_id3};
  memcpy(b, engine, 4);
  memcpy(b + 4, viSig, 4);
  memcpy(b + 8, vmThumb, 4);
  return oopOf(id);
}

Oop primStringEncoding(Oop) {
  const char *name = nullptr;
  const uint16_t *table = nullptr;
  pdStringEncoding(&name, &table);
  if (!name) name = "";
  uint32_t length = (uint32_t)strlen(name);
  ObjectHeader *pair = allocVSObj(sysOop(arrayClassX), 2);
  if (!pair) return fail(pfNoMemory);
  ObjectHeader *nameString = allocZeroedBytes(sysOop(byteStringClassX), length, flagsBytes);
  if (!nameString) return fail(pfNoMemory);
  memcpy(bytesOf(nameString), name, length);
  ObjectHeader *codes = allocZeroedBytes(sysOop(twoByteStringClassX), encodingTableBytes, flagsBytes);
  if (!codes) return fail(pfNoMemory);
  for (int i = 0; i < 256; i++) {
    uint16_t code = table ? table[i] : (uint16_t)i;
    memcpy(bytesOf(codes) + 2 * i, &code, 2);
  }
  storeSlot(pair, 0, oopOf(nameString), reportedPath, __LINE__);
  storeSlot(pair, 1, oopOf(codes), reportedPath, __LINE__);
  return oopOf(pair);
}

Oop primSetStringEncoding(Oop receiver, Oop table) {
  if (!isHeapOop(table) || classOf(table) != sysOop(twoByteStringClassX) || hasPointers(hdr(table)) ||
      byteSize(hdr(table)) < encodingTableBytes)
    return fail(pfBadArgument);
  const char *name = nullptr;
  const uint16_t *platformTable = nullptr;
  pdStringEncoding(&name, &platformTable);
  // The platform's own table, when it has one, is its writable copy.
  if (!setStringEncoding(receiver, table, const_cast<uint16_t *>(platformTable))) return fail(pfBadReceiver);
  return receiver;
}

// A copy of PrimitiveErrorCodes; a failed copy carries the byte size.
ObjectHeader *copyOfErrorCodes(Oop codes, Oop *error) {
  ObjectHeader *copy = createShallowCopyOf(hdr(codes));
  if (!copy) *error = cloneErrorWith(failure(pfNoMemory), byteSize(hdr(codes)));
  return copy;
}

Oop primErrorCodes(Oop) {
  Oop error = 0;
  Oop codes = sysOop(primErrorCodesX);
  // The image stored something else into the registry slot: it gets the
  // engine's defaults again, which the failures use meanwhile.
  if (!usableErrorCodes(codes)) {
    ObjectHeader *fresh = newDefaultErrorCodes();
    if (!fresh) return fail(pfNoMemory);
    registerSysOop(oopOf(fresh), primErrorCodesX);
    codes = oopOf(fresh);
  }
  ObjectHeader *copy = copyOfErrorCodes(codes, &error);
  return copy ? oopOf(copy) : failPrimitive(error);
}

Oop primSetErrorCodes(Oop receiver, Oop codes) {
  if (!isHeapOop(codes) || classOf(codes) != sysOop(arrayClassX) || !hasPointers(hdr(codes)) ||
      slotCount(hdr(codes)) <= minImageErrorCodes)
    return fail(pfBadArgument);
  Oop error = 0;
  ObjectHeader *copy = copyOfErrorCodes(codes, &error);
  if (!copy) return failPrimitive(error);
  registerSysOop(oopOf(copy), primErrorCodesX);
  return receiver;
}

}  // namespace

extern "C" {

void addRegisteredNamedObject(RegisteredNamedObject *record) {
  for (int i = 0; i <= maxRegNameIndex; i++)
    if (regNames[i] == record) return;
  if (maxRegNameIndex + 1 >= maxRegisteredNamedObjects)
    reportFatal("RegisteredObjectTable overflow", esFatal | esCauseLimit, reportedPath, __LINE__);
  regNames[++maxRegNameIndex] = record;
}

RegisteredNamedObject *findRegisteredNamedObject(const char *name) {
  for (int i = 0; i <= maxRegNameIndex; i++)
    if (strcmp(regNames[i]->name, name) == 0) return regNames[i];
  return nullptr;
}

void forgetNamedObjectSlots(void) {
  for (int i = 0; i <= maxRegNameIndex; i++)
    if (regNames[i]->kind == rnSlotValue) regNames[i]->value = namedValue(0);
}

// ---- Setters.

Oop regBoolean(Oop value, RegisteredNamedObject *r) {
  if (value != trueOop() && value != falseOop()) return failure(pfWrongClass);
  intAt(r) = value == trueOop();
  return 0;
}

Oop regOopIntVar(Oop value, RegisteredNamedObject *r) {
  if (!isSmallInteger(value)) return failure(pfBadArgument);
  intAt(r) = smallIntegerValue(value);
  return 0;
}

Oop regSemaphoreOrNil(Oop value, RegisteredNamedObject *) {
  return isSemaphoreOrNil(value) ? 0 : failure(pfWrongClass);
}

Oop regNop(Oop, RegisteredNamedObject *) { return 0; }

// The new buffer is made before the old one is freed, so a failed copy
// leaves the value as it was. The capacity is 16 bits: longer byte strings
// are refused rather than wrapped.
Oop regBytesOrNil(Oop value, RegisteredNamedObject *r) {
  char *buffer = nullptr;
  int16_t count = 0;
  if (value != nilOop()) {
    if (!isHeapOop(value) || hasPointers(hdr(value)) || classOf(value) != sysOop(platformStringClassX))
      return failure(pfWrongClass);
    uint32_t bytes = byteSize(hdr(value));
    if (bytes > INT16_MAX) return failure(pfBadArgument);
    buffer = (char *)malloc(bytes + 1);
    if (!buffer) return failure(pfNoHeap);
    memcpy(buffer, bytesOf(hdr(value)), bytes);
    buffer[bytes] = 0;
    count = (int16_t)bytes;
  }
  if (r->capacity > 0) free(pointerAt(r));
  pointerAt(r) = buffer;
  r->capacity = count;
  return 0;
}

Oop regStringOrNil(Oop value, RegisteredNamedObject *r) {
  bool isNil = value == nilOop();
  if (!isNil && (!isHeapOop(value) || hasPointers(hdr(value)) || !isStringClass(classOf(value))))
    return failure(pfWrongClass);
  if (r->capacity > 0) {
    // A fixed buffer: nil leaves it empty.
    char *buffer = (char *)r->value;
    if (isNil) {
      buffer[0] = 0;
      return 0;
    }
    uint32_t limit = (uint32_t)r->capacity - 1;
    if (characterCount(value) > limit) return failure(pfBadArgument);
    std::unique_ptr<char[]> copy(new char[limit + 1]);
    if (!copyToCString(value, copy.get(), limit)) return failure(pfBadArgument);
    memcpy(buffer, copy.get(), strlen(copy.get()) + 1);
    return 0;
  }
  char *string = nullptr;
  if (!isNil) {
    uint32_t length = characterCount(value);
    string = (char *)malloc(length + 1);
    if (!string) return failure(pfNoHeap);
    if (!copyToCString(value, string, length)) {
      free(string);
      return failure(pfBadArgument);
    }
  }
  pointerAt(r) = string;  // the old string may be the command line's: it is not freed
  forgetByteViewsOf(r->value);
  return 0;
}

#ifdef _WIN32
Oop regWideStringOrNil(Oop value, RegisteredNamedObject *r) {
  bool isNil = value == nilOop();
  if (!isNil && (!isHeapOop(value) || hasPointers(hdr(value)) || !isStringClass(classOf(value))))
    return failure(pfWrongClass);
  uint16_t *wide = nullptr;
  if (!isNil) {
    // A two-byte string's characters are the units; a byte string is text
    // of the platform encoding (raw UTF-16 bytes in raw string mode).
    Oop cls = classOf(value), twoByteString = sysOop(twoByteStringClassX);
    bool twoByte = cls == twoByteString || basicAccessClass(cls, 0) == twoByteString;
    uint32_t bytes = byteSize(hdr(value));
    const char *text = reinterpret_cast<const char *>(bytesOf(hdr(value)));
    int wideBytes = twoByte ? (int)(bytes & ~1u) : ansiToWideLength(text, (int)bytes);
    if (bytes && wideBytes <= 0) return failure(pfBadArgument);
    uint32_t units = (uint32_t)(wideBytes + 1) / 2;
    wide = (uint16_t *)calloc(units + 1, sizeof(uint16_t));
    if (!wide) return failure(pfNoHeap);
    if (twoByte)
      memcpy(wide, text, (size_t)wideBytes);
    else if (bytes && ansiToWide(wide, text, (int)bytes, (int)units) != wideBytes) {
      free(wide);
      return failure(pfBadArgument);
    }
  }
  // The old text may be the command line's: it is not freed.
  *(const uint16_t **)r->value = wide;
  return 0;
}
#endif

void initEnvironmentPrimitives(void) {
  addCPrimitive(140, primSetNamedObject, 2);
  addCPrimitive(141, primGetNamedObject, 1);
  addCPrimitive(142, primNamedObjectNames, 0);
  addCPrimitive(302, primIdentification, 0);
  addCPrimitive(340, primStringEncoding, 0);
  addCPrimitive(341, primSetStringEncoding, 1);
  addCPrimitive(400, primErrorCodes, 0);
  addCPrimitive(401, primSetErrorCodes, 1);
}

}  // extern "C"

// Callback thunk primitives. A thunk belongs to the image through its
// address, from primitive 386 until primitive 388 frees it. The addresses
// answered and not yet freed are kept, and 388 frees only one of them: the
// image may keep a freed thunk's address, and the allocator gives that
// memory to the next thunk, which a second free would take from under it.
// A thunk that a callback is running through (on the engine thread, or on a
// thread waiting for the image's answer) is freed only when that callback
// is over: its answer is converted by the thunk's description, and a new
// thunk made meanwhile in the same memory would describe another result.
#include "ext/exCallback.h"

#include "ext/exCallKinds.h"
#include "ext/exConvert.h"
#include "ext/exLiveSet.h"
#include "ext/exPrimUtil.h"
#include "ext/exThapi.h"
#include "mman/mmRegistry.h"
#include "plat/platform.h"
#include "plat/unx86CallC.h"
#include "stack/vmRequests.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

namespace {

constexpr uint32_t maxThunkArguments = 255;

LiveSet<uint32_t> liveThunks;  // made by 386 and not yet freed by 388
std::vector<uint32_t> pendingFrees;  // freed by 388 while in use
CallbackThunkUse *innermostUse = nullptr;

bool thunkInUse(uint32_t address) {
  for (CallbackThunkUse *u = innermostUse; u; u = u->outer)
    if ((uint32_t)(uintptr_t)u->thunk == address) return true;
  return NBAPIThunkInUse((void *)(uintptr_t)address) != 0;
}

// A SmallInteger, a Character or a 4-byte Large integer.
bool integerValue(Oop o, uint32_t *value) {
  if (isCharacter(o)) {
    *value = characterValue(o);
    return true;
  }
  int32_t s;
  if (oopToSq32(o, &s)) {
    *value = (uint32_t)s;
    return true;
  }
  return oopToQ32(o, value);
}

bool isArray(Oop o) { return isHeapOop(o) && hasPointers(hdr(o)) && isKindOf(o, sysOop(arrayClassX)); }

Oop primThunkCreate(Oop, Oop flags, Oop resultKind, Oop resultSize, Oop kinds, Oop sizes) {
  uint32_t f, kind, size;
  if (!integerValue(flags, &f) || !integerValue(resultKind, &kind) || !integerValue(resultSize, &size) ||
      !isArray(kinds) || !isArray(sizes))
    return fail(pfBadArgument);
  uint32_t count = slotCount(hdr(sizes));
  if (count > maxThunkArguments || slotCount(hdr(kinds)) < count) return fail(pfBadArgument);
  // Each argument's kind and size: a SmallInteger of at least 0; the
  // platform checks the rest (ext/exThunkCheck.h).
  uint32_t kindWords[maxThunkArguments], sizeWords[maxThunkArguments];
  const Oop *k = slotsOf(hdr(kinds)), *s = slotsOf(hdr(sizes));
  for (uint32_t i = 0; i < count; i++) {
    if (!isSmallInteger(k[i]) || !isSmallInteger(s[i]) || smallIntegerValue(k[i]) < 0 || smallIntegerValue(s[i]) < 0)
      return fail(pfNoHeap);
    kindWords[i] = (uint32_t)smallIntegerValue(k[i]);
    sizeWords[i] = (uint32_t)smallIntegerValue(s[i]);
  }
  CallbackThunk *t = pdThunkCreate(f, count, kind, size, sizeWords, kindWords);
  if (!t) return fail(pfNoHeap);
  Oop address = cUnsignedToOop((uint32_t)(uintptr_t)t, 0);
  if (!address) {
    pdThunkDestroy(t, 0);
    return fail(pfNoMemory);
  }
  liveThunks.add((uint32_t)(uintptr_t)t);
  return address;
}

Oop primServeDuringCallback(Oop receiver) {
  pdServeDuringCallback();
  if (anyRequests()) return commitPrimitiveAndHandleRequests(nilOop());
  return nilOop();
}

Oop primThunkDestroy(Oop receiver, Oop thunk, Oop flags) {
  uint32_t address, f;
  if (!integerValue(thunk, &address) || !integerValue(flags, &f) || !liveThunks.take(address))
    return fail(pfBadArgument);
  if (thunkInUse(address)) pendingFrees.push_back(address);
  else pdThunkDestroy((CallbackThunk *)(uintptr_t)address, f);
  return receiver;
}

}  // namespace

extern "C" {

int liveCallbackThunks(void) { return (int)liveThunks.size(); }

void callbackThunkEnter(CallbackThunkUse *use, void *thunk) {
  use->thunk = thunk;
  use->outer = innermostUse;
  innermostUse = use;
}

void callbackThunkLeave(CallbackThunkUse *use) {
  for (CallbackThunkUse **u = &innermostUse; *u; u = &(*u)->outer)
    if (*u == use) {
      *u = use->outer;
      break;
    }
  // The thunk's last instructions still run after this, from memory that
  // nothing on this thread allocates before they are done.
  if (!pendingFrees.empty()) freePendingThunks();
}

void callbackGiveUpBelow(uintptr_t stackAddress) {
  while (innermostUse && (uintptr_t)innermostUse < stackAddress) innermostUse = innermostUse->outer;
}

void freePendingThunks(void) {
  for (size_t i = 0; i < pendingFrees.size();) {
    if (thunkInUse(pendingFrees[i])) {
      i++;
      continue;
    }
    pdThunkDestroy((CallbackThunk *)(uintptr_t)pendingFrees[i], 0);
    pendingFrees[i] = pendingFrees.back();
    pendingFrees.pop_back();
  }
}

}  // extern "C"

extern "C" void initCallbackPrimitives(void) {
  addCPrimitive(386, (void *)primThunkCreate, 5);
  addCPrimitive(387, (void *)primServeDuringCallback, 0);
  addCPrimitive(388, (void *)primThunkDestroy, 2);
}

// The enumeration primitives.
//
// Two designs. The stepwise primitives (first and next instance, object,
// referrer) search only perm space's and old space's object tables, in table
// order, so the first-of primitives first tenure the new objects they are
// after with a scavenge. The collecting primitives gather every match of all
// spaces into one new Array built in free new space, after emptying eden.
//
// Anything that scavenges or gives frames their contexts runs after a
// commit (it needs the primitive's frame, and moves objects): the receiver
// is read back from the committed value slot afterwards, and the answer
// goes out through a second commit. A failure after the commit runs the
// method's failure code; contexts made and scavenges run by then stay.
//
// The collections of referrers leave out the primitive's own activation:
// the context just made for its frame refers to the receiver and the
// arguments, so it and its stack Array are turned into plain byte objects
// the frame no longer claims.
#include "mman/mmEnumPrims.h"

#include "ext/exPrimUtil.h"
#include "mman/mmAccess.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "mman/mmScan.h"
#include "mman/mmScavenge.h"
#include "stack/contexts.h"
#include "stack/stackFrame.h"
#include "stack/stackZone.h"
#include "stack/vmRequests.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

static const char reportedPath[] = "src/mman/mmEnumPrims";

namespace {

bool isContextClass(Oop cls) { return cls == sysOop(methodContextClassX) || cls == sysOop(blockContextClassX); }
// Queries of these classes concern contexts that so far exist only as frames
// (and their stack Arrays).
bool needsContexts(Oop cls) { return isContextClass(cls) || cls == sysOop(arrayClassX); }
Oop contextMarker(Oop cls) {
  return cls == sysOop(methodContextClassX) ? hybridMethodContextClassWord : hybridBlockContextClassWord;
}
ScanPredicate instancePredicate(Oop cls) { return isContextClass(cls) ? hasClassOrContextClass : hasClass; }

// The value that the commit left on the stack: the receiver, wherever a
// scavenge moved it.
Oop committedReceiver() { return topOfStack(0); }

Oop answerCommitted(ObjectHeader *found) {
  if (!found) return fail(pfGeneric);
  return commitPrimitiveAndHandleRequests(oopOf(found));
}

// Stepwise answers that need no commit, unless a request waits.
Oop answerDirectly(ObjectHeader *found, uint32_t numArgs, bool serveRequests) {
  if (!found) return fail(pfGeneric);
  if (serveRequests && anyRequests()) return commitPrimitiveAndHandleRequests(oopOf(found));
  return oopOf(found);
}

// ---- Stepwise.

Oop primFirstInstance(Oop cls) {
  commitPrimitive(cls);
  Oop tenure = cls;
  if (needsContexts(cls)) {
    if (!reifyAllStacks()) return fail(pfNoMemory);
    if (isContextClass(cls)) {
      scavengeTenuringInstancesOf(cls);
      tenure = contextMarker(cls);
    }
  }
  scavengeTenuringInstancesOf(tenure);
  cls = committedReceiver();
  return answerCommitted(searchObjectMemory(0, cls, instancePredicate(cls)));
}

Oop primNextInstance(Oop receiver) {
  if (isImmediate(receiver)) return fail(pfWrongClass);
  Oop cls = classOf(receiver);
  return answerDirectly(searchObjectMemory(receiver, cls, instancePredicate(cls)), 0, true);
}

Oop primObjectAfter(Oop, Oop o) {
  if (isImmediate(o)) return fail(pfBadArgument);
  return answerDirectly(searchObjectMemory(o, 0, anyObject), 1, false);
}

Oop primNextObject(Oop receiver) {
  if (isImmediate(receiver)) return fail(pfWrongClass);
  return answerDirectly(searchObjectMemory(receiver, 0, anyObject), 0, false);
}

Oop primFirstObject(Oop receiver) {
  commitPrimitive(receiver);
  if (!reifyAllStacks()) return fail(pfNoMemory);
  scavengeTenuringEveryone();
  return answerCommitted(searchObjectMemory(0, 0, anyObject));
}

Oop primFirstReferrer(Oop receiver) {
  commitPrimitive(receiver);
  if (!reifyAllStacks()) return fail(pfNoMemory);
  scavengeTenuringOwnersOf(receiver);
  receiver = committedReceiver();
  return answerCommitted(searchObjectMemory(0, receiver, oopInObj));
}

Oop primNextReferrer(Oop receiver, Oop after) {
  if (isImmediate(after)) return fail(pfBadArgument);
  return answerDirectly(searchObjectMemory(after, receiver, oopInObj), 1, true);
}

// ---- Collections.

bool isWeakFlag(Oop flag) { return flag == trueOop() || flag == falseOop(); }

// The context just made for the primitive's own frame, and its stack
// Array, become byte objects that the frame no longer claims.
void becomeByteArray(Oop o) {
  ObjectHeader *h = hdr(o);
  Oop byteArray = sysOop(byteArrayClassX);
  storeCheck(h, byteArray, reportedPath, __LINE__);
  h->classWord = byteArray;
  h->flags &= ~fHasPtrs;
}
void disownRunningContext() {
  uint32_t fp = currentStack->savedFp;
  if (!frameHasContext(fp)) return;
  Oop context = frameContext(fp);
  stackWord(fp + frameNMethodOffset) &= ~1u;
  Oop stack = contextSlots(context)[ctxStack];
  becomeByteArray(context);
  if (isPointerObject(stack) && stack != nilOop()) becomeByteArray(stack);
}

Oop answerCollection(Oop result) {
  if (!isPointerObject(result)) {
    uint32_t detail = isSmallInteger(result) ? (uint32_t)smallIntegerValue(result) : 0;
    return failPrimitive(cloneErrorWith(PrimitiveErrorCodes(pfNoMemory), detail));
  }
  return commitPrimitiveAndHandleRequests(result);
}

Oop primAllInstances(Oop cls, Oop weak) {
  if (!isWeakFlag(weak)) return fail(pfBadArgument);
  commitPrimitive(cls);
  if (needsContexts(cls) && !reifyAllStacks()) return fail(pfNoMemory);
  flushEden();
  cls = committedReceiver();
  return answerCollection(collectAllSpecifiedObjects(cls, instancePredicate(cls), weak == trueOop(), 1));
}

Oop allReferrers(Oop receiver, Oop weak, ScanPredicate predicate) {
  if (!isWeakFlag(weak)) return fail(pfBadArgument);
  commitPrimitive(receiver);
  if (!reifyAllStacks()) return fail(pfNoMemory);
  disownRunningContext();
  flushEden();
  receiver = committedReceiver();
  return answerCollection(collectAllSpecifiedObjects(receiver, predicate, weak == trueOop(), 1));
}
Oop primAllReferrers(Oop receiver, Oop weak) { return allReferrers(receiver, weak, oopInObj); }
Oop primAllStrongReferrers(Oop receiver, Oop weak) { return allReferrers(receiver, weak, oopInObjStrongly); }

Oop primAllObjects(Oop receiver, Oop weak) {
  if (!isWeakFlag(weak)) return fail(pfBadArgument);
  commitPrimitive(receiver);
  if (!reifyAllStacks()) return fail(pfNoMemory);
  flushEden();
  return answerCollection(collectAllSpecifiedObjects(0, anyObject, weak == trueOop(), 0));
}

Oop primAllInstancesOfAny(Oop receiver, Oop classes, Oop weak) {
  if (!isWeakFlag(weak) || !isPointerObject(classes) || hdr(classes)->classWord != sysOop(arrayClassX))
    return fail(pfBadArgument);
  commitPrimitive(receiver);
  const Oop *slots = slotsOf(hdr(classes));
  for (uint32_t i = 0, n = slotCount(hdr(classes)); i < n; i++) {
    if (!needsContexts(slots[i])) continue;
    if (!reifyAllStacks()) return fail(pfNoMemory);
    break;
  }
  registerSysOop(classes, temp1RegisteredOopX);
  flushEden();
  classes = sysOop(temp1RegisteredOopX);
  registerSysOop(nilOop(), temp1RegisteredOopX);
  return answerCollection(collectAllSpecifiedObjects(classes, hasClassInList, weak == trueOop(), 0));
}

}  // namespace

void initEnumerationPrims(void) {
  addCPrimitive(77, primFirstInstance, 0);
  addCPrimitive(78, primNextInstance, 0);
  addCPrimitive(163, primObjectAfter, 1);
  addCPrimitive(197, primFirstReferrer, 0);
  addCPrimitive(198, primNextReferrer, 1);
  addCPrimitive(530, primFirstObject, 0);
  addCPrimitive(531, primNextObject, 0);
  addCPrimitive(402, primAllInstances, 1);
  addCPrimitive(403, primAllReferrers, 1);
  addCPrimitive(404, primAllObjects, 1);
  addCPrimitive(408, primAllStrongReferrers, 1);
  addCPrimitive(440, primAllInstancesOfAny, 2);
}

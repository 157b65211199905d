// Fresh objects: `self new` answered at the send site, and setters that run
// without a frame on a young receiver. Most objects a program makes are
// made by `new`, filled by a setter at once and die young; both ends of that
// cost a call and a frame, more than the work.
//
// `new` at the site. In a class-side method, `self new` (or `basicNew`, any
// selector whose method for the receiver's class is the translated basicNew
// primitive) gets, after the receiver is in EBX:
//
//   guard:  cmp dword [ebx+4], M ; je fast     (M: the method's metaclass)
//   send:   the ordinary send site (the primitive, or whatever `new` is)
//           jmp done
//   fast:   mov ecx, [ebx] ; cmp dword [ecx+8], F ; jne send
//           the eden bump of the primitive (ja send), F's named slots all
//           nil, class EBX; mov ebx, ecx
//   done:
//
// The guard's class is recorded in the PC map as the sites' guards of
// tSite.cpp are, so a method for the selector defined or removed, M become
// or dead clears it and the site sends. The format word F is that of M's
// instance at translation time and is compared at run time: a class whose
// format slot the image rewrites, or another instance of M, sends. The
// object is what the translated primitive makes (flags, class, data
// pointer, nil slots, hash 0); eden's limit is the immediate the primitive
// uses, so a full eden (and the allocation stress mode, which moves the
// limit to eden's start) sends, and the primitive or its C twin makes room.
// The fast path has no call and no safe point: pc maps stay exact.
//
// Setters. A method that only stores arguments, self or constants into
// instance variables and answers self (`left: l right: r`) gets, at its
// no-check entry before the frame is built:
//
//           test byte [ebx+11], 8 ; jne build     (immutable)
//           cmp ebx, oldNewSpaceBoundary ; jae build
//           mov eax, [ebx] ; mov [eax+4i], value ... ; ret
//   build:  the frame and the ordinary code
//
// A young receiver needs no store check whatever it is given (the object
// memory's rule: an object in new space is never remembered, and the
// incremental collector marks old space only), so the stores are the whole
// method. An old, perm or immutable receiver takes the ordinary code, which
// runs every check and sends attemptToAssign:. Nothing between the entry
// and the ret is a safe point, as in a frameless accessor.
#include "mman/mmAccess.h"
#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"
#include "stack/lookup.h"
#include "tran/methodHeader.h"
#include "tran/pcMap.h"
#include "tran/tInternal.h"

int enableSiteNew = 1;
int enableYoungSetters = 1;
uint32_t siteNews, youngSetters;

namespace {

Emitter &e = tCode;  // the code emitter: tp is its pointer

// Objects of more slots are left to the primitive: its fill is a loop.
constexpr uint32_t siteNewMaxSlots = 16;

bool isSelf(const Desc &d) { return d.type == seSelf.type && d.value == seSelf.value; }

// The one instance of a metaclass: the class among its slots whose class it is.
Oop instanceOfMetaclass(Oop meta) {
  if (!isPointerObject(meta)) return 0;
  for (uint32_t i = 0; i < slotCount(hdr(meta)); i++) {
    Oop c = slotsOf(hdr(meta))[i];
    if (isHeapOop(c) && c && classOf(c) == meta && isClassLike(c)) return c;
  }
  return 0;
}

}  // namespace

bool tSiteNew(Oop selector, int kind, const uint8_t *nextPc, const Desc &receiver) {
  if (!enableSiteNew || tVInfo.contextAccess || !isSelf(receiver)) return false;
  Oop meta = tVInfo.owner;
  if (!meta || isNewOop(meta) || !isMetaclass(meta)) return false;
  Oop cls = instanceOfMetaclass(meta);
  if (!cls || inheritsFromImmediateClass(cls)) return false;
  uint32_t format = classFormat(cls);
  uint32_t slots = namedSlotsOfFormat(format);
  if ((format & (cfPointers | cfIndexable | cfWeak | cfEphemeron)) != cfPointers || slots > siteNewMaxSlots) return false;
  if (!tIsTranslatedPrimitive(lookupMethodQuietly(meta, selector), 70)) return false;
  tNeedRoom(100 + 10 * slots);
  // The fast path comes after the send, which jumps over it, so that it
  // runs on into the site's end.
  Label send, fast, done;
  TxJumps notClass;
  txCheckReceiver(TxReceiver::aClass, notClass);
  cmpMemI32(e, mem(rEBX, 4), meta);
  genMapGuard(here() - 4);
  jccLabel(e, ccE, fast);
  notClass.land();
  bindLabel(e, send);
  emitSendSite(selector, kind, nextPc);
  jmpLabel(e, done);
  bindLabel(e, fast);
  movRM(e, rECX, rEBX, 0);
  cmpMemI(e, mem(rECX, 4 * classFormatSlot), (int32_t)slotsOf(hdr(cls))[classFormatSlot]);
  jccLabel(e, ccNE, send);
  tAllocSlots(slots, send);
  movMR(e, rECX, 4, rEBX);
  movRR(e, rEBX, rECX);
  bindLabel(e, done);
  siteNews++;
  return true;
}

void tYoungSetter(void) {
  if (!enableYoungSetters || tVInfo.block || tVInfo.primitive >= 0 || tVInfo.numTemps || tVInfo.numArgs > 2 ||
      tVInfo.contextAccess || tVInfo.handler || tVInfo.unwind)
    return;
  SetterShape s = mhSetterShape(tVInfo.firstByte, (size_t)(tVInfo.end - tVInfo.firstByte), tVInfo.numArgs);
  if (!s.count) return;
  for (int i = 0; i < s.count; i++) {
    const SetterStore &st = s.stores[i];
    if (st.slot >= tVInfo.instVarLimit || storesClassLayout(st.slot)) return;
    // A literal in new space could be stored only from a register.
    if (st.kind == SetterValue::Literal && (st.value >= tVInfo.numLiterals || isNewOop(tVInfo.firstLiteral[st.value])))
      return;
  }
  tNeedRoom(40 + 12 * (uint32_t)s.count);
  Label build;
  testMemI8(e, mem(rEBX, 11), (uint8_t)(fImmutable >> 24));
  jccLabel(e, ccNE, build);
  cmpRI32(e, rEBX, oldNewSpaceBoundary);
  jccLabel(e, ccAE, build);
  movRM(e, rEAX, rEBX, 0);
  for (int i = 0; i < s.count; i++) {
    const SetterStore &st = s.stores[i];
    Mem slot = mem(rEAX, (int32_t)(4 * st.slot));
    switch (st.kind) {
      case SetterValue::Argument: movMemR(e, slot, st.value == 0 ? rESI : rEDI); break;
      case SetterValue::Self: movMemR(e, slot, rEBX); break;
      case SetterValue::Constant:
        movMemI(e, slot, pushedConstant(st.value, st.smallInt));
        break;
      case SetterValue::Literal: {
        Oop o = tVInfo.firstLiteral[st.value];
        movMemI(e, slot, o);
        if (isHeapOop(o)) genMapLit(o, here(), -4);
        break;
      }
    }
  }
  ret(e);
  bindLabel(e, build);
  youngSetters++;
}

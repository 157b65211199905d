// Send sites that answer in line: subscripts (at:, at:put:, size) of the
// kernel's indexable classes, SmallInteger operations that are sends in the
// bytecode set's inlining (*, //, \\, bitAnd:, bitOr:), and Double
// arithmetic and comparisons (+ - * / < > <= >=).
//
// A site is specialised at translation time for the classes whose method
// for the selector is one of the subscript primitives that the translator
// also emits as translated primitives. The code after the arguments are in
// their registers (EBX, ESI, EDI as for the send) is:
//
//   guard:  receiver not immediate, class word == K   (one compare per K)
//   fast:   the primitive's success path for K, answer in EBX, jmp done
//   slow:   the ordinary send site, with its PC map record; jmp done
//   first:  the first class's fast path (its guard jumps here)
//   done:
//
// An index that the optimisation record proved a SmallInteger in EBX is
// loaded and tested first, and the record's path enters past the test.
//
// The fast paths contain no call and no safe point, and every exit to the
// slow path leaves EBX, ESI and EDI as the send wants them, so a context or a
// debugger sees the same bytecode pcs and values as without the
// specialisation: only the send can stop, and it is an ordinary send.
//
// A guard's class is recorded in the PC map (pmGuard) before the site's
// send record. When the method that the guard stands for may have changed
// (the selector or a method is flushed, the lookup cache is flushed) or the
// class is become or dies, the guard's class word is overwritten with 0,
// which no class word equals: the site then always sends (nmInvalidateGuards).
// Classes in new space are never guarded (the code would hold a moving oop).
//
// Doubles: where both operands are Doubles, the site runs the translated
// primitive's own x87 sequence (the receiver loaded, the operation with the
// argument's body, a popping store into a new Double boxed in eden, the
// infinity/NaN test) or its comparison, so the answers are bit for bit the
// primitive's under the engine's control word. Each class compare is a
// guard. An eden without room pops the x87 stack and sends; a result that
// fails the infinity/NaN test leaves a whole Double behind as garbage and
// sends, and the primitive fails in the same way.
//
// Getters: a send without arguments gets this site (R the send's return
// address; offsets fixed so that the link can find its parts):
//
//   jmp send; nop     unarmed (3 bytes); armed: test bl, 3
//         jnz send
//         cmp dword [ebx+4], K     K at R-26, 0 until armed
//         jne send
//   8 bytes: the getter's answer into EBX, padded with no-ops
//         jmp done
//   send: the ordinary send site
//   done: (R)
//
// Unarmed it costs one jump. The first link of the site (the unlinked send
// in C, tSiteInlineGetter) arms it when the n-method it links to is that of
// a method that only answers an instance variable, self or a constant
// (mhGetterShape) and the receiver's class is an old-space class: K becomes
// that class. K is recorded twice in the PC map as a guard, which marks
// the site as a getter site and lets every guard invalidation reach it:
// when the getter or a method for the selector changes, or K is become or
// dies, K becomes 0 and the site sends again; a later first link may arm
// it again with what the lookup then finds. The answer is a load, so there
// is no call and no safe point in line.
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "ext/exError.h"
#include "ext/exOption.h"
#include "mman/mmAccess.h"
#include "mman/mmIncGC.h"
#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"
#include "stack/lookup.h"
#include "tran/methodCheck.h"
#include "tran/bytecodes.h"
#include "tran/methodHeader.h"
#include "tran/nmZone.h"
#include "tran/pcMap.h"
#include "tran/primTable.h"
#include "tran/tInternal.h"

int enableLeanForms = 1;
int enableSiteSubscripts = 1;
int enableSiteIntegers = 1;
int enableSiteDoubles = 1;
int enableSiteKnownOperands = 1;
uint32_t siteKnownOperands;
int enableDirectStoreExits = 1;
int enableCodeBounds = 1;
uint32_t directStoreExits;
uint32_t codeBounds;
// Off by default: see docs/execution-engine.md (an unarmed site costs every
// send without arguments a jump, more than the getters it answers save).
int enableSiteAccessors = 0;
uint32_t siteSpecialisations;
uint32_t hoistedSubscripts;
uint32_t accessorSitesArmed, accessorSitesDisarmed;

TEmit::TEmit() : e{tp, tp, codeLimit + codeLimitMargin} {}

bool tIsTranslatedPrimitive(Oop method, uint32_t number) {
  if (!method || getPrimitiveNumber(method) != number) return false;
  const PrimEntry *e = getPrimEntry(number);
  return e->kind == pkTranslated && e->function && ((TxPrimDescriptor *)e->function)->number == number;
}

namespace {

constexpr int specialDivide = 9;
constexpr int specialTimes = 8, specialMod = 10, specialQuo = 13, specialBitAnd = 14, specialBitOr = 15;
constexpr int specialAt = 16, specialAtPut = 17, specialSize = 18;

enum class Sub : uint8_t { None, Slots, Bytes, Chars };

void doublePath(Emitter &e, int special, bool receiverHeap, bool argumentHeap, Label &send, Label &done);

struct SubscriptCase {
  Oop cls;
  Sub kind;
  uint32_t namedBytes;  // the named slots of a pointer class, times 4
};

Sub subscriptKind(Oop cls, Oop selector, int special) {
  if (!isClassLike(cls) || isNewOop(cls)) return Sub::None;
  uint32_t format = classFormat(cls);
  if (!(format & cfIndexable) || (format & (cfWeak | cfEphemeron))) return Sub::None;
  bool pointers = (format & cfPointers) != 0;
  Oop method = lookupMethodQuietly(cls, selector);
  static const uint32_t plain[] = {60, 61, 62}, characters[] = {63, 64, 0};
  if (tIsTranslatedPrimitive(method, plain[special - specialAt])) return pointers ? Sub::Slots : Sub::Bytes;
  if (!pointers && characters[special - specialAt] && tIsTranslatedPrimitive(method, characters[special - specialAt]))
    return Sub::Chars;
  return Sub::None;
}

// The receiver's body size in bytes into EDX, with its body's address in
// ECX (the store form fails for an immutable receiver, whose immutable bit
// lands in the masked code). Code 2016 and above keep the size in the word
// before the body: that load follows in line, so that the small case takes
// one jump over it and the large one no jump at all.
// The body's address into ECX and the header's size code, masked, into EDX.
void sizeCodeIntoEdx(Emitter &e, int32_t mask) {
  movRM(e, rECX, rEBX, 0);
  movzxRM16(e, rEDX, rEBX, 10);
  andRI(e, rEDX, mask);
}

void sizeIntoEdx(Emitter &e, bool store, Label &slow) {
  Label have;
  sizeCodeIntoEdx(e, store ? 0xFFF : 0x7FF);
  cmpRI(e, rEDX, (int32_t)maxInlineSize);
  jccLabel(e, ccBE, have, true);
  if (store) {
    cmpRI(e, rEDX, 0x7FF);
    jccLabel(e, ccA, slow);
  }
  movRM(e, rEDX, rECX, -4);
  bindLabel(e, have);
}

// What the site knows of its operands when it is translated.
struct SiteOperands {
  Desc index, value;
  bool deferValue;  // a constant value that the fast paths store as an immediate; EDI is loaded for the send only
  bool resultDropped;  // the next instruction pops the answer
  bool indexKnown;  // the index was proven a SmallInteger before the guards
  int slot = -1;    // the hoisted slot that the first class's path writes, or -1
};

// A constant needs no store check when it is immediate or in perm space.
bool needsNoStoreCheck(Oop o) { return isImmediate(o) || isPermAddress(o); }
// A constant that the fast path stores as an immediate: any but one in new
// space, which only a register may hold across a scavenge.
bool storedAsImmediate(Oop o) { return !isNewOop(o); }

// A constant as an immediate operand of the instruction just emitted: its
// place recorded, so that the collectors can move it.
void noteLiteral(Emitter &e, Oop o) {
  if (isHeapOop(o)) genMapLit(o, emitAddress(e), -4);
}

// The store check of an old constant (it is neither new nor immediate) just
// stored into the receiver EBX: nothing for a young receiver, nothing for
// an old one unless the incremental collector is marking and has marked
// it; a perm receiver or a marked one sends, and the send stores the value
// again and runs the whole check.
void oldConstantStoreCheck(Emitter &e, Label &young, Label &slow) {
  cmpRI32(e, rEBX, oldNewSpaceBoundary);
  jccLabel(e, ccB, young);
  cmpRI32(e, rEBX, oldPermSpaceBoundary);
  jccLabel(e, ccB, slow);
  cmpMemI8(e, memAbs((uint32_t)(uintptr_t)&currentIncGCState), (uint8_t)incMarking);
  jccLabel(e, ccNE, young);
  testMemI8(e, mem(rEBX, 11), (uint8_t)(fMarked >> 24));
  jccLabel(e, ccNE, slow);
}

// Whether a constant value can be stored by the fast path of a kind.
bool constantFits(Sub kind, Oop v) {
  if (kind == Sub::Bytes) return isSmallInteger(v) && smallIntegerValue(v) >= 0 && smallIntegerValue(v) <= 255;
  if (kind == Sub::Chars) return isCharacter(v) && characterValue(v) <= 255;
  return true;
}

// The fast path of one class: EBX the receiver (of class K), ESI the index,
// EDI the value (unless deferred); the answer into EBX. The last path of a
// site runs on into done.
void subscriptPath(TEmit &t, int special, const SubscriptCase &c, const SiteOperands &ops, Label &slow, Label &done,
                   bool last) {
  Emitter &e = t.e;
  bool store = special == specialAtPut;
  auto toDone = [&] {
    if (!last) jmpLabel(e, done);
  };
  if (special == specialSize) {
    sizeIntoEdx(e, false, slow);
    if (c.kind == Sub::Slots) leaRM(e, rEBX, rEDX, 3 - (int32_t)c.namedBytes);  // (bytes - named) / 4, tagged
    else leaRMem(e, rEBX, memScaled(rEDX, 4, 3));
    toDone();
    return;
  }
  bool constIndex = ops.index.type == dConst;
  bool constValue = store && ops.value.type == dConst;
  if (!constIndex && !ops.indexKnown) {
    btRI(e, rESI, 1);
    jccLabel(e, ccAE, slow);
  }
  if (store && c.kind != Sub::Slots && !constValue) {
    // The value: a SmallInteger 0-255, or a Character below 256.
    if (c.kind == Sub::Bytes) {
      movRR(e, rEAX, rEDI);
      andRI(e, rEAX, (int32_t)0xFFFFFC03);
      cmpRI(e, rEAX, 3);
      jccLabel(e, ccNE, slow);
    } else {
      testRI(e, rEDI, 0xFFFFFC02);
      jccLabel(e, ccNE, slow);
    }
  }
  // A load that hoists nothing compares the offset with the size code
  // itself: a code of 2016 or more says the body has at least 2016 bytes,
  // so an offset below it is in bounds whichever the code is, and only an
  // offset at or above it reads the size word before the body. (A store
  // reads the size first: its masked code carries the immutable bit; a
  // hoisting load leaves the size it read for the later steps.)
  bool codeBound = enableCodeBounds && !store && ops.slot < 0;
  if (codeBound) sizeCodeIntoEdx(e, 0x7FF);
  else sizeIntoEdx(e, store, slow);
  // The offset of the element from the body start, unsigned below the size
  // of the indexed part: an index below 1 wraps round and fails too.
  int32_t i = constIndex ? smallIntegerValue(ops.index.value) : 0;
  int32_t scale = c.kind == Sub::Slots ? 4 : 1;
  if (c.namedBytes) subRI(e, rEDX, (int32_t)c.namedBytes);
  if (!constIndex) {
    leaRM(e, rEAX, rESI, -7);  // 4(i-1)
    if (scale == 1) sarRI(e, rEAX, 2);
  }
  // The offset against the size in EDX: in bounds when the size is above a
  // constant offset, or a variable offset below the size.
  Cond inBounds = constIndex ? ccA : ccB, outOfBounds = constIndex ? ccBE : ccAE;
  auto compareOffset = [&] {
    if (constIndex) cmpRI(e, rEDX, (i - 1) * scale);
    else cmpRR(e, rEAX, rEDX);
  };
  compareOffset();
  if (codeBound) {
    Label fits;
    jccLabel(e, inBounds, fits);
    cmpRI(e, rEDX, (int32_t)(maxInlineSize - c.namedBytes));
    jccLabel(e, ccBE, slow);
    movRM(e, rEDX, rECX, -4);
    if (c.namedBytes) subRI(e, rEDX, (int32_t)c.namedBytes);
    compareOffset();
    jccLabel(e, outOfBounds, slow);
    bindLabel(e, fits);
    codeBounds++;
  } else {
    jccLabel(e, outOfBounds, slow);
  }
  Mem element = constIndex ? mem(rECX, (i - 1) * scale + (int32_t)c.namedBytes)
                           : memIndex(rECX, rEAX, (int32_t)c.namedBytes);
  // The object passed every test: later steps of the loop take the hoisted
  // path with its body and size.
  auto hoist = [&] {
    if (ops.slot < 0) return;
    movAR(e, (uint32_t)(uintptr_t)&hoistSlots[ops.slot].body, rECX);
    movAR(e, (uint32_t)(uintptr_t)&hoistSlots[ops.slot].size, rEDX);
  };
  if (!store) {
    if (c.kind == Sub::Slots) {
      movRMem(e, rEBX, element);
      hoist();
    } else {
      movzxRMem8(e, rEBX, element);
      leaRMem(e, rEBX, memScaled(rEBX, 4, c.kind == Sub::Chars ? 1 : 3));
    }
    toDone();
    return;
  }
  Oop v = ops.value.value;
  if (c.kind == Sub::Slots && constValue && storedAsImmediate(v)) {
    movMemI(e, element, v);
    noteLiteral(e, v);
    if (!needsNoStoreCheck(v)) {
      // A young receiver goes straight to the answer.
      Label answer;
      oldConstantStoreCheck(e, ops.resultDropped && ops.slot < 0 ? done : answer, slow);
      bindLabel(e, answer);
    }
    hoist();
  } else if (c.kind == Sub::Slots) {
    movMemR(e, element, rEDI);
    // The barrier's slow cases send: the primitive stores the same value
    // again and runs the whole store check.
    TxJumps barrier;
    t.raw([&] { tStoreCheck(rEBX, rEDI, rEDX, false, rECX, &barrier, nullptr, false, nullptr); });
    if (last && slow.at && enableDirectStoreExits) {
      // The last path runs on into the site's end, and the send lies
      // behind it: the check's exits that need nothing land on the end (or
      // on the answer's move), its slow cases on the send.
      t.raw([&] { barrier.landAt(slow.at); });
      if (!ops.resultDropped) movRR(e, rEBX, rEDI);
      directStoreExits++;
      return;
    }
    if (!ops.resultDropped) movRR(e, rEBX, rEDI);
    jmpLabel(e, done);
    t.raw([&] { barrier.land(); });
    jmpLabel(e, slow);
    return;
  } else if (constValue) {
    movMemI8(e, element, (uint8_t)(v >> 2));
  } else {
    movRR(e, rEDX, rEDI);
    shrRI(e, rEDX, 2);
    movMemR8(e, element, rEDX);
  }
  if (!ops.resultDropped) {
    if (constValue) {
      movRI(e, rEBX, v);
      noteLiteral(e, v);
    } else {
      movRR(e, rEBX, rEDI);
    }
  }
  toDone();
}

bool siteSubscript(int special, Oop selector, int n, int kind, const uint8_t *nextPc, int top) {
  if (!enableSiteSubscripts || tVInfo.contextAccess || tVInfo.large) return false;
  const Desc receiver = stackSim[top - n];
  if (receiver.type == dConst && isImmediate(receiver.value)) return false;
  SiteOperands ops{n >= 1 ? stackSim[top - n + 1] : Desc{}, n == 2 ? stackSim[top] : Desc{}, false, false, false};
  // A constant index that is no SmallInteger, or below 1, always fails.
  if (ops.index.type == dConst && (!isSmallInteger(ops.index.value) || smallIntegerValue(ops.index.value) < 1))
    return false;
  bool constValue = n == 2 && ops.value.type == dConst;
  SubscriptCase cases[3];
  int count = 0;
  bool valueInRegister = false;
  for (int slot : {arrayClassX, byteStringClassX, byteArrayClassX}) {
    Oop cls = sysOop(slot);
    Sub kind = subscriptKind(cls, selector, special);
    if (kind == Sub::None || (constValue && !constantFits(kind, ops.value.value))) continue;
    cases[count++] = SubscriptCase{cls, kind, 4 * namedSlotsOfFormat(classFormat(cls))};
    if (kind == Sub::Slots && constValue && !storedAsImmediate(ops.value.value)) valueInRegister = true;
  }
  if (!count) return false;
  ops.deferValue = constValue && !valueInRegister;
  ops.resultDropped = nextPc < tVInfo.end && (*nextPc == bcPop || *nextPc == bcPopAlt) && actNext->pc != nextPc;
  tNeedRoom(80 + 160 * (uint32_t)count);
  auto loadValue = [&] {
    if (n == 2 && !ops.deferValue) tStackLoad(ops.value, rEDI);
  };
  // The optimisation record's path holds the index in EBX, proven a
  // SmallInteger (the loop's test of it just ran): that path enters past
  // the index's load and tag test. What is loaded or pushed after it must
  // be loadable on either path: no register below the operands, none among
  // them.
  auto reloadable = [](const Desc &d) { return d.type == dConst || isMemDesc(d); };
  auto pushable = [](const Desc &d) { return d.type == dConst || isMemDesc(d) || d.type == dStack || d.type == dNMethod; };
  ops.indexKnown = enableSiteKnownOperands && n >= 1 && isMemDesc(ops.index) && optApplies(ops.index) &&
                   reloadable(receiver) && (n == 1 || ops.deferValue || ops.value.type != dReg);
  const int below = top - n - 1;
  for (int j = stackEmpty + 1; ops.indexKnown && j <= below; j++) ops.indexKnown = pushable(stackSim[j]);
  // Hoisted out of the loop (tJump.cpp): the proven index, an Array as the
  // first class, a receiver in the frame, a load or a constant stored as an
  // immediate.
  int slot = tHoistSlot(nextPc);
  if (!ops.indexKnown || cases[0].kind != Sub::Slots || !isFrameWord(receiver) ||
      (n == 2 && !ops.deferValue) || n == 0)
    slot = -1;
  if (slot >= 0) tNeedRoom(80 + 160 * (uint32_t)count + 40);
  // The elements below, as they were before the flush: the index's failure
  // path pushes them again.
  std::vector<Desc> lower(stackSim + stackEmpty + 1, stackSim + std::max(below, stackEmpty) + 1);
  {
    TEmit t;
    Emitter &e = t.e;
    Label slow, done, indexFails;
    if (ops.indexKnown) {
      t.raw([&] { tStackLoad(ops.index, rEBX); });
      btRI(e, rEBX, 1);
      jccLabel(e, ccAE, indexFails);
      bool entered = false;
      t.raw([&] { entered = optReFix("tSubscript"); });
      if (entered) siteKnownOperands++;
    }
    t.raw([&] { tStackFlush(below, flushAll); });
    Label full;
    if (slot >= 0) {
      // Hoisted: the index against the size that the full path left in the
      // slot (0 until it has run in this loop, and after every call).
      leaRM(e, rEAX, rEBX, -7);  // 4(i-1)
      cmpRMem(e, rEAX, memAbs((uint32_t)(uintptr_t)&hoistSlots[slot].size));
      jccLabel(e, ccAE, full);
      movRA(e, rECX, (uint32_t)(uintptr_t)&hoistSlots[slot].body);
      Mem element = memIndex(rECX, rEAX, (int32_t)cases[0].namedBytes);
      if (n == 1) {
        movRMem(e, rEBX, element);
      } else {
        movMemI(e, element, ops.value.value);
        noteLiteral(e, ops.value.value);
        if (!ops.resultDropped) {
          movRI(e, rEBX, ops.value.value);
          noteLiteral(e, ops.value.value);
        }
      }
      jmpLabel(e, done);
      bindLabel(e, full);
      hoistedSubscripts++;
    }
    t.raw([&] {
      // The send's registers, but a deferred value is loaded for the send
      // only; the value first: the top of the stack is the first to pop.
      if (ops.indexKnown) movRR(tCode, rESI, rEBX);
      loadValue();
      if (n >= 1 && !ops.indexKnown) tStackLoad(ops.index, rESI);
      tStackLoad(receiver, rEBX);
    });
    if (receiver.type != dConst) {
      testRI8(e, rEBX, 3);
      jccLabel(e, ccNE, slow);
    }
    // The first class's path comes after the send, so that it runs on
    // into the site's end without a jump; the send jumps over it.
    Label first;
    for (int k = 0; k < count; k++) {
      Label next;
      cmpMemI(e, mem(rEBX, 4), (int32_t)cases[k].cls);
      genMapGuard(emitAddress(e) - 4);
      if (k == 0) {
        jccLabel(e, ccE, first);
        continue;
      }
      jccLabel(e, ccNE, next);
      subscriptPath(t, special, cases[k], ops, slow, done, false);
      bindLabel(e, next);
    }
    if (ops.indexKnown) {
      // Past the fast paths: no SmallInteger index, the send's registers.
      jmpLabel(e, slow);
      bindLabel(e, indexFails);
      t.raw([&] {
        std::copy(lower.begin(), lower.end(), stackSim + stackEmpty + 1);
        tStackFlush(below, flushAll);
        movRR(tCode, rESI, rEBX);
        loadValue();
        tStackLoad(receiver, rEBX);
      });
    }
    bindLabel(e, slow);
    t.raw([&] {
      if (ops.deferValue) tStackLoad(ops.value, rEDI);
      emitSendSite(selector, kind + n, nextPc);
    });
    jmpLabel(e, done);
    bindLabel(e, first);
    SiteOperands firstOps = ops;
    firstOps.slot = slot;
    subscriptPath(t, special, cases[0], firstOps, slow, done, true);
    bindLabel(e, done);
  }
  stackSim[top - n] = dreg(rEBX);
  edxState = ecxState = stUnknown;
  optReset();
  siteSpecialisations++;
  return true;
}

// SmallInteger *, // and \\ (floored), bitAnd: and bitOr: on tagged words
// (value * 4 + 3); any other operand, a zero divisor or an overflow sends.
bool siteInteger(int special, Oop selector, int kind, const uint8_t *nextPc, int top) {
  if (!enableSiteIntegers) return false;
  const Desc r = stackSim[top - 1], a = stackSim[top];
  if ((a.type == dConst && !isSmallInteger(a.value)) || (r.type == dConst && !isSmallInteger(r.value))) return false;
  bool divides = special == specialMod || special == specialQuo;
  bool constArg = a.type == dConst;
  int32_t c = constArg ? smallIntegerValue(a.value) : 0;
  // Divisions by a constant: a positive one only (the common case).
  if (divides && constArg && c <= 0) return false;
  // A product of two variables may be one of Doubles.
  bool doubles = special == specialTimes && !constArg && r.type != dConst && tSiteDoubleApplies(special, selector);
  tNeedRoom(doubles ? 120 + siteDoubleRoom : 120);
  tStackFlush(top - 2, flushAll);
  // A constant argument goes into ESI on the way to the send only; the
  // path of an optimisation record that proved the receiver a SmallInteger
  // in EBX enters past its load and tag test.
  bool applies = constArg && enableSiteKnownOperands && optApplies(r);
  if (!constArg) tStackLoad(a, rESI);
  tStackLoad(r, rEBX);
  uint8_t *jmpDone;
  {
    TEmit t;
    Emitter &e = t.e;
    Label slow, done;
    if (constArg) {
      testRI8(e, rEBX, 2);
    } else {
      movRR(e, rEAX, rEBX);
      andRR(e, rEAX, rESI);
      testRI8(e, rEAX, 2);
    }
    jccLabel(e, ccE, slow);
    if (applies) t.raw([&] { siteKnownOperands += optReFix("tSiteInteger"); });
    switch (special) {
      case specialBitAnd: constArg ? andRI(e, rEBX, (int32_t)a.value) : andRR(e, rEBX, rESI); break;
      case specialBitOr: constArg ? orRI(e, rEBX, (int32_t)a.value) : orRR(e, rEBX, rESI); break;
      case specialTimes:
        // value * (4 * value): the tagged product less its tag.
        movRR(e, rEAX, rEBX);
        sarRI(e, rEAX, 2);
        if (constArg) {
          imulRRI(e, rEAX, rEAX, 4 * c);  // |c| < 2^29: 4c fits
        } else {
          movRR(e, rEDX, rESI);
          subRI(e, rEDX, 3);
          imulRR(e, rEAX, rEDX);
        }
        jccLabel(e, ccO, slow);
        leaRM(e, rEBX, rEAX, 3);
        break;
      default: {
        // Truncated division, then floored: a remainder of the other sign
        // than the divisor moves the quotient down by one.
        if (constArg) {
          movRI(e, rECX, (uint32_t)c);
        } else {
          cmpRI(e, rESI, 3);
          jccLabel(e, ccE, slow);
          movRR(e, rECX, rESI);
          sarRI(e, rECX, 2);
        }
        movRR(e, rEAX, rEBX);
        sarRI(e, rEAX, 2);
        cdq(e);
        idivR(e, rECX);
        Label floored;
        testRR(e, rEDX, rEDX);
        if (!constArg) {
          jccLabel(e, ccE, floored, true);
          xorRR(e, rECX, rEDX);  // the signs differ: bit 31
          jccLabel(e, ccNS, floored, true);
          xorRR(e, rECX, rEDX);
        } else {
          jccLabel(e, ccNS, floored, true);  // a positive divisor: a negative remainder
        }
        decR(e, rEAX);
        addRR(e, rEDX, rECX);
        bindLabel(e, floored);
        if (special == specialQuo) {
          // -2^29 // -1 is the one quotient beyond the SmallIntegers.
          if (!constArg) {
            cmpRI(e, rEAX, 0x20000000);
            jccLabel(e, ccE, slow);
          }
          leaRMem(e, rEBX, memScaled(rEAX, 4, 3));
        } else {
          leaRMem(e, rEBX, memScaled(rEDX, 4, 3));
        }
      }
    }
    jmpLabel(e, done, !doubles);
    jmpDone = e.p;
    bindLabel(e, slow);
    if (constArg) t.raw([&] { tStackLoad(a, rESI); });
    Label send;
    if (doubles) doublePath(e, special, false, false, send, done);
    bindLabel(e, send);
    t.raw([&] { emitSendSite(selector, kind + 1, nextPc); });
    bindLabel(e, done);
  }
  stackSim[top - 1] = dreg(rEBX);
  edxState = ecxState = stUnknown;
  siteSpecialisations++;
  // The fast path proved the answer a SmallInteger: an operation that comes
  // next on it may skip its tag test (the Double path's answers do not
  // come this way).
  optRecord = OptRecord{tp, stUnknown, stUnknown, dreg(rEBX), jmpDone, doubles, true};
  return true;
}


// ---- Doubles ----

// The Double primitive of a special selector: + - < > <= >= * /, or 0.
uint32_t doublePrimitive(int special) {
  if (special >= 0 && special <= 5) return 561 + (uint32_t)special;
  if (special == specialTimes) return 569;
  if (special == specialDivide) return 570;
  return 0;
}

bool isDoubleConstant(const Desc &d) {
  return d.type == dConst && isHeapOop(d.value) && !isNewOop(d.value) && classOf(d.value) == sysOop(doubleClassX);
}

// The Double path: EBX the receiver, ESI the argument (neither changed
// before an exit to send); the answer into EBX, then done. An operand that
// is known not to be immediate skips its tag test.
void doublePath(Emitter &e, int special, bool receiverHeap, bool argumentHeap, Label &send, Label &done) {
  Oop cls = sysOop(doubleClassX);
  for (auto [r, heap] : {std::pair{rEBX, receiverHeap}, std::pair{rESI, argumentHeap}}) {
    if (!heap) {
      if (r == rEBX) testRI8(e, r, 3);
      else testRI(e, r, 3);
      jccLabel(e, ccNE, send);
    }
    cmpMemI(e, mem(r, 4), (int32_t)cls);
    genMapGuard(emitAddress(e) - 4);
    if (r == rEBX) tChainSiteGuard(emitAddress(e) - 4);
    jccLabel(e, ccNE, send);
  }
  ffreeST(e, 7);
  movRM(e, rEAX, rEBX, 0);
  fldM64(e, mem(rEAX));
  movRM(e, rEAX, rESI, 0);
  if (special >= 2 && special <= 5) {
    // The receiver (st(0)) against the argument, popped: unordered is false.
    fpuOpM64(e, fpuComp, mem(rEAX));
    fnstswAX(e);
    sahf(e);
    static const Cond whenTrue[] = {ccB, ccA, ccBE, ccAE};
    Label isFalse, isTrue;
    jccLabel(e, ccP, isFalse, true);
    jccLabel(e, whenTrue[special - 2], isTrue, true);
    bindLabel(e, isFalse);
    movRI(e, rEBX, tFalse);
    jmpLabel(e, done);
    bindLabel(e, isTrue);
    movRI(e, rEBX, tTrue);
    jmpLabel(e, done);
    return;
  }
  fpuOpM64(e, tSiteFpuOp(special), mem(rEAX));
  Label full;
  tSiteBoxDouble(e, rECX, full, true);
  fstpM64(e, mem(rECX));
  tSiteStoredDoubleTest(e, mem(rECX, 4), send);
  movRR(e, rEBX, rEDI);
  jmpLabel(e, done);
  bindLabel(e, full);
  fstpST(e, 0);
  jmpLabel(e, send);
}

// The Double path, then the ordinary send (of one argument) that it falls
// back on; the answer is in EBX after either.
void doubleSite(int special, Oop selector, int kind, const uint8_t *nextPc, bool receiverHeap, bool argumentHeap) {
  TEmit t;
  Label send, done;
  doublePath(t.e, special, receiverHeap, argumentHeap, send, done);
  bindLabel(t.e, send);
  t.raw([&] { emitSendSite(selector, kind + 1, nextPc); });
  bindLabel(t.e, done);
  siteSpecialisations++;
}

}  // namespace

FpuOp tSiteFpuOp(int special) {
  static const FpuOp ops[] = {fpuAdd, fpuSub};
  return special <= 1 ? ops[special] : special == specialTimes ? fpuMul : fpuDiv;
}

void tSiteBoxDouble(Emitter &e, Reg body, Label &full, bool guardClass) {
  // Boxed as the primitive boxes: header whole before the body is stored.
  uint32_t cur = (uint32_t)(uintptr_t)&eden.cur;
  movRA(e, rEDI, cur);
  leaRM(e, body, rEDI, 20);
  cmpRA(e, body, (uint32_t)(uintptr_t)&eden.limit);
  jccLabel(e, ccA, full);
  movAR(e, cur, body);
  leaRM(e, body, rEDI, 12);
  movMR(e, rEDI, 0, body);
  movMI(e, rEDI, 4, sysOop(doubleClassX));
  if (guardClass) genMapGuard(emitAddress(e) - 4);
  movMI(e, rEDI, 8, 0x08080000);
}

void tSiteInfNaNTest(Emitter &e, const Mem &highWord, Label &fail) {
  if (IEEEInfNaN) return;
  movRMem(e, rEAX, highWord);
  andRI(e, rEAX, 0x7FF00000);
  cmpRI(e, rEAX, 0x7FF00000);
  jccLabel(e, ccE, fail);
}

void tSiteStoredDoubleTest(Emitter &e, const Mem &highWord, Label &fail) {
  // The underflow flag is sticky: one raised before this store only sends
  // the result the slow way, whose failure exit clears the flags.
  Label normal, done;
  movRMem(e, rEAX, highWord);
  andRI(e, rEAX, 0x7FF00000);
  jccLabel(e, ccNE, normal, true);
  fnstswAX(e);
  testRI8(e, rEAX, 0x10);
  jccLabel(e, ccNE, fail);
  jmpLabel(e, done, true);
  bindLabel(e, normal);
  if (!IEEEInfNaN) {
    cmpRI(e, rEAX, 0x7FF00000);
    jccLabel(e, ccE, fail);
  }
  bindLabel(e, done);
}

bool tSiteDoubleApplies(int special, Oop selector) {
  uint32_t number = doublePrimitive(special);
  Oop cls = sysOop(doubleClassX);
  return enableSiteDoubles && !tVInfo.large && number && isClassLike(cls) && !isNewOop(cls) &&
         tIsTranslatedPrimitive(lookupMethodQuietly(cls, selector), number);
}

void tSendWithDoubles(int special, Oop selector, int kind, const uint8_t *nextPc) {
  if (!tSiteDoubleApplies(special, selector)) {
    emitSendSite(selector, kind + 1, nextPc);
    return;
  }
  tNeedRoom(siteDoubleRoom);
  doubleSite(special, selector, kind, nextPc, false, false);
}

namespace {

// A Double operation that the inlined SmallInteger forms leave to a send:
// an operand is a Double constant, or the selector is /.
bool siteDouble(int special, Oop selector, int kind, const uint8_t *nextPc, int top) {
  const Desc r = stackSim[top - 1], a = stackSim[top];
  bool rDouble = isDoubleConstant(r), aDouble = isDoubleConstant(a);
  if ((r.type == dConst && !rDouble) || (a.type == dConst && !aDouble) || (rDouble && aDouble)) return false;
  if (!tSiteDoubleApplies(special, selector)) return false;
  tNeedRoom(siteDoubleRoom);
  tStackFlush(top - 2, flushAll);
  tStackLoad(a, rESI);
  tStackLoad(r, rEBX);
  doubleSite(special, selector, kind, nextPc, rDouble, aDouble);
  stackSim[top - 1] = dreg(rEBX);
  edxState = ecxState = stUnknown;
  optReset();
  return true;
}

}  // namespace

bool tSiteSend(int special, Oop selector, int n, int kind, const uint8_t *nextPc, int top) {
  if (top - n <= stackEmpty) return false;
  switch (special) {
    case specialAt: return n == 1 && siteSubscript(special, selector, n, kind, nextPc, top);
    case specialAtPut: return n == 2 && siteSubscript(special, selector, n, kind, nextPc, top);
    case specialSize: return n == 0 && siteSubscript(special, selector, n, kind, nextPc, top);
    case specialTimes:
      if (n == 1 && top - 1 > stackEmpty && siteInteger(special, selector, kind, nextPc, top)) return true;
      return n == 1 && top - 1 > stackEmpty && siteDouble(special, selector, kind, nextPc, top);
    case specialMod:
    case specialQuo:
    case specialBitAnd:
    case specialBitOr: return n == 1 && top - 1 > stackEmpty && siteInteger(special, selector, kind, nextPc, top);
    default:
      return n == 1 && top - 1 > stackEmpty && doublePrimitive(special) &&
             siteDouble(special, selector, kind, nextPc, top);
  }
}

// ---- Operands pushed on the slow path only ----

int enableDeferredPush = 1;
uint32_t deferredPushes, deferredPushEntries;
uint8_t *tSendJoin;

int tPlainSendArgs(const uint8_t *pc) {
  if (pc >= tVInfo.end || (actNext && actNext->pc == pc)) return -1;
  uint8_t op = *pc;
  if (pc + bcFormSize(bcInfo(op).form) > tVInfo.end) return -1;
  switch (bcGroupOf(op)) {
    case BcGroup::Send0: return 0;
    case BcGroup::Send1: return 1;
    case BcGroup::Send2: return 2;
    case BcGroup::SendShort:
    case BcGroup::SendNoCheckShort:
    case BcGroup::SendNonImmShort: return pc[1] >> 5;
    case BcGroup::Send:
    case BcGroup::SendNonImm:
    case BcGroup::SendNoCheck: return pc[1];
    default: return -1;
  }
}

namespace {

// A value the receiver's push can take again later with the same result:
// a constant or a word of the frame (nothing stores between the push and
// the send, and the fast path has no safe point).
bool constantOrFrameWord(const Desc &d) { return d.type == dConst || isFrameWord(d); }

}  // namespace

bool tSiteDeferredPush(bool add, Oop selector, int kind, const uint8_t *nextPc, int top) {
  if (!enableDeferredPush || top - 2 <= stackEmpty || tChainActive()) return false;
  const Desc receiver = stackSim[top - 2], r = stackSim[top - 1], a = stackSim[top];
  if (a.type != dConst || !isSmallInteger(a.value) || r.type == dConst || r.type == dStack) return false;
  if (!constantOrFrameWord(receiver) || tPlainSendArgs(nextPc) != 1) return false;
  tNeedRoom(64);
  int32_t c = (int32_t)a.value - 3;
  tStackFlush(top - 3, flushAll);
  // The record's path may hold r in a register, proven a SmallInteger.
  Reg known = rESP;
  for (Reg k : {rEBX, rESI, rEDI})
    if (optAppliesIn(r, k)) known = k;
  {
    TEmit t;
    Emitter &e = t.e;
    Label slow, fast, overflow;
    t.raw([&] { tStackLoad(r, rESI); });
    testRI(e, rESI, 2);
    jccLabel(e, ccE, slow, true);
    if (add) addRI(e, rESI, c);
    else subRI(e, rESI, c);
    jccLabel(e, ccNO, fast, true);
    bindLabel(e, overflow);
    if (add) subRI(e, rESI, c);
    else addRI(e, rESI, c);
    // The operation's send, with the send's receiver pushed below it as the
    // unoptimised code pushes it; the answer and the receiver then go where
    // the send wants them, and the path joins it at its call.
    bindLabel(e, slow);
    movRR(e, rEBX, rESI);
    t.raw([&] {
      tStackLoad(a, rESI);
      tStackPush(top - 2);
      stackSim[top - 2] = receiver;
      emitSendSite(selector, kind + 1, nextPc);
    });
    movRR(e, rESI, rEBX);
    popR(e, rEBX);
    tSendJoin = jmpOpen(e, true);
    // The record's path: the operation on the register it holds, on into
    // the fast path (an overflow undoes it on the ordinary path's way).
    bool entered = false;
    if (known != rESP) t.raw([&] { entered = optReFix("tAddSub(d)"); });
    if (entered) {
      if (known != rESI) movRR(e, rESI, known);
      if (add) addRI(e, rESI, c);
      else subRI(e, rESI, c);
      jccLabel(e, ccO, overflow, overflow.at - (e.p + 2) >= -128);
      deferredPushEntries++;
    }
    bindLabel(e, fast);
  }
  stackSim[top - 1] = dreg(rESI);
  optReset();
  edxState = ecxState = stUnknown;
  deferredPushes++;
  return true;
}

void tSiteJoinSend(void) {
  if (!tSendJoin) return;
  int32_t d = (int32_t)(tp - tSendJoin);
  if (d > 127) tFault("A deferred push's send lies out of reach", "src/tran/tsite", __LINE__);
  tSendJoin[-1] = (uint8_t)d;
  tSendJoin = nullptr;
}

// ---- Getters ----

namespace {

// The site's parts, counted back from R.
constexpr uint32_t getterFirstBeforeR = 34, getterGuardBeforeR = 26, getterAnswerBeforeR = 20;
constexpr uint32_t getterAnswerBytes = 8;

// What the method answers when it is a getter of instances of cls.
GetterShape getterOf(Oop method, Oop cls) {
  if (!isHeapOop(method) || methodObjectProblem(method)) return {};
  Oop bytes = slotsOf(hdr(method))[0];
  const uint8_t *b = bytesOf(hdr(bytes));
  uint32_t size = byteSize(hdr(bytes));
  MethodHeader h;
  if (!mhDecode(b, size, h) || h.block || h.numArgs || h.numTemps || h.primitive >= 0 || h.contextAccess ||
      h.handler || h.unwind || h.frameSize)
    return {};
  GetterShape g = mhGetterShape(b + h.headerSize, size - (uint32_t)h.headerSize);
  if (g.kind == MethodGetter::InstVar && g.index >= namedSlotsOfFormat(classFormat(cls))) return {};
  return g;
}

// Whether R is the return address of a getter site of the n-method: its
// guard is recorded twice just before its send.
bool isGetterSite(uint32_t nm, uint32_t r) {
  uint32_t guard = r - getterGuardBeforeR;
  int marks = 0;
  bool found = false;
  forEachMapRecord(nm, [&](const PCMapRecord &rec) {
    if (rec.byte == pmGuard) marks = rec.position == guard ? marks + 1 : 0;
    else if (rec.sendType >= 0) {
      if (rec.position == r && marks == 2) found = true;
      marks = 0;
    }
  });
  return found;
}

}  // namespace

namespace {

// A getter's answer into EBX, the receiver's body read through EBX.
void emitGetterAnswer(Emitter &e, const GetterShape &g) {
  switch (g.kind) {
    case MethodGetter::InstVar:
      movRM(e, rEBX, rEBX, 0);
      movRM(e, rEBX, rEBX, (int32_t)(4 * g.index));
      break;
    case MethodGetter::Constant:
      // Immediates, nil, true and false: no object that a collector moves.
      movRI(e, rEBX, pushedConstant(g.constant, g.value));
      break;
    default: break;
  }
}

}  // namespace

uint32_t tGetterAnswerCode(Oop method, Oop cls, uint8_t *out, uint32_t room) {
  if (!isHeapOop(cls) || isNewOop(cls) || !isClassLike(cls)) return 0;
  GetterShape g = getterOf(method, cls);
  // A slot beyond a byte's displacement would not fit a PIC's own case.
  if (g.kind == MethodGetter::None || (g.kind == MethodGetter::InstVar && g.index >= 32)) return 0;
  uint8_t code[16];
  Emitter e = makeEmitter(code, sizeof code);
  emitGetterAnswer(e, g);
  ret(e);
  uint32_t n = (uint32_t)(e.p - code);
  if (n > room) return 0;
  memcpy(out, code, n);
  return n;
}

bool tSiteAccessorApplies(const Desc &receiver) {
  // Not where a call is followed by the clearing of hoisted subscripts: the
  // getter site's parts are counted back from its return address.
  return enableSiteAccessors && !(receiver.type == dConst && isImmediate(receiver.value)) && !tHoistActive();
}

void tSendWithGetter(Oop selector, int type, const uint8_t *nextPc) {
  tNeedRoom(getterFirstBeforeR + 8);
  TEmit t;
  Emitter &e = t.e;
  uint8_t *first = e.p;
  Label send, done;
  jmpLabel(e, send, true);
  nopTo(e, first + 3);
  jccLabel(e, ccNE, send, true);
  cmpMemI32(e, mem(rEBX, 4), 0);
  uint32_t guard = emitAddress(e) - 4;
  genMapGuard(guard);
  genMapGuard(guard);
  jccLabel(e, ccNE, send, true);
  nopTo(e, e.p + getterAnswerBytes);
  jmpLabel(e, done, true);
  bindLabel(e, send);
  t.raw([&] { emitSendSite(selector, type, nextPc); });
  bindLabel(e, done);
  uint32_t r = emitAddress(e);
  if (r - guard != getterGuardBeforeR || r - (uint32_t)(uintptr_t)first != getterFirstBeforeR)
    reportFatal("getter site of another shape", esFatal | esCauseVMBug, "src/tran/tsite", __LINE__);
  siteSpecialisations++;
}

void tSiteInlineGetter(uint32_t caller, uint32_t r, Oop cls, uint32_t target) {
  if (!isHeapOop(cls) || isNewOop(cls) || !isClassLike(cls)) return;
  if (!enableSiteAccessors || caller < minNZonePC || caller >= minNZoneRTPC) return;
  if (r < caller + nmHeaderBytes + getterFirstBeforeR || r > pcMapFirstByte(caller)) return;
  // Cheapest first: most links are to methods that are no getters.
  GetterShape g = getterOf(nmAt(target)->method, cls);
  if (g.kind == MethodGetter::None) return;
  if (zoneWord(r - getterGuardBeforeR) != 0 || !isGetterSite(caller, r)) return;
  uint8_t *answer = (uint8_t *)(uintptr_t)(r - getterAnswerBeforeR);
  Emitter e = makeEmitter(answer, getterAnswerBytes);
  emitGetterAnswer(e, g);
  nopTo(e, answer + getterAnswerBytes);
  zoneWord(r - getterGuardBeforeR) = cls;
  Emitter arm = makeEmitter((void *)(uintptr_t)(r - getterFirstBeforeR), 3);
  testRI8(arm, rEBX, 3);
  accessorSitesArmed++;
}

void tSiteGoesPolymorphic(uint32_t caller, uint32_t r) {
  if (caller < minNZonePC || caller >= minNZoneRTPC) return;
  if (r < caller + nmHeaderBytes + getterFirstBeforeR || r > pcMapFirstByte(caller)) return;
  if (zoneWord(r - getterGuardBeforeR) == 0 || !isGetterSite(caller, r)) return;
  // Back to the jump to the send: the guard would fail for the other
  // classes, at a cost to each of their sends. The class word stays, so
  // that no later first link arms the site again.
  uint8_t *first = (uint8_t *)(uintptr_t)(r - getterFirstBeforeR);
  Emitter e = makeEmitter(first, 3);
  Label send;
  jmpLabel(e, send, true);
  nopTo(e, first + 3);
  e.p = (uint8_t *)(uintptr_t)(r - sendSiteBytes);
  bindLabel(e, send);
  accessorSitesDisarmed++;
}

// ---- not ----
//
// `x not` where True>>not and False>>not answer their constants (as the
// kernel's do): the receiver's class word against False's and True's, each
// a guard of the send's selector, so that a change of either method, or a
// become of either class, makes the site send again. Before a conditional
// jump (`[done not and: [...]] whileTrue:`) the guards branch where the
// answer leads; the send's answer goes through the jump's ordinary test.

int enableSiteNot = 1;
uint32_t notSites;

namespace {

bool isSelectorNot(Oop selector) {
  return isHeapOop(selector) && classOf(selector) == sysOop(byteSymbolClassX) && byteSize(hdr(selector)) == 3 &&
         memcmp(bytesOf(hdr(selector)), "not", 3) == 0;
}

// The class word of a Boolean when not is answered in line for it: an old
// class named by its own oop, whose not answers the constant answer.
Oop notGuardClass(Oop boolean, Oop selector, int answer) {
  Oop cls = hdr(boolean)->classWord;
  if (!isHeapOop(cls) || isNewOop(cls) || !isClassLike(cls) || cls != classOf(boolean)) return 0;
  GetterShape g = getterOf(lookupMethodQuietly(cls, selector), cls);
  return g.kind == MethodGetter::Constant && g.constant == answer ? cls : 0;
}

}  // namespace

bool tSendNot(Oop selector, int type, const uint8_t *nextPc, int top) {
  if (!enableSiteNot || !isSelectorNot(selector)) return false;
  Oop falseClass = notGuardClass(tFalse, selector, bcPushTrue), trueClass = notGuardClass(tTrue, selector, bcPushFalse);
  if (!falseClass || !trueClass || falseClass == trueClass) return false;
  const uint8_t *branch;
  bool fused = lookBranch(nextPc, &branch) != 0;
  tNeedRoom(100);
  TEmit t;
  Emitter &e = t.e;
  Label send, done, isFalse;
  testRI8(e, rEBX, 3);
  jccLabel(e, ccNE, send, true);
  movRM(e, rEAX, rEBX, 4);
  cmpRI32(e, rEAX, falseClass);
  genMapGuard(emitAddress(e) - 4);
  if (fused) {
    // The answer pops off at the jump: the stack below the receiver stays.
    const uint8_t *fallThrough = tCondJumpNext(nextPc);
    bool onTrue = tCondJumpIsTrue(nextPc);
    addAction(akCondJump, onTrue ? branch : fallThrough, top - 1, jccOpen(e, ccE, false));
    cmpRI32(e, rEAX, trueClass);
    genMapGuard(emitAddress(e) - 4);
    jccLabel(e, ccNE, send, true);
    addAction(akJump, onTrue ? fallThrough : branch, top - 1, jmpOpen(e, false));
  } else {
    jccLabel(e, ccE, isFalse, true);
    cmpRI32(e, rEAX, trueClass);
    genMapGuard(emitAddress(e) - 4);
    jccLabel(e, ccNE, send, true);
    movRI(e, rEBX, tFalse);
    jmpLabel(e, done, true);
    bindLabel(e, isFalse);
    movRI(e, rEBX, tTrue);
    jmpLabel(e, done, true);
  }
  bindLabel(e, send);
  t.raw([&] { emitSendSite(selector, type, nextPc); });
  bindLabel(e, done);
  notSites++;
  return true;
}

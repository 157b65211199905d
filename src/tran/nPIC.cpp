// Polymorphic inline caches (see nPIC.h for the layout).
//
// Design: a closed PIC is always allocated at its full size (seven cases
// beyond the site's own and the tail), so extending it rewrites the tail in
// place and never moves the PIC or re-points the sites that call it. Every
// piece of dispatch code is produced by one writer (writeDispatch) from a
// decoded list of cases, for a new PIC, an extension and a relocation alike;
// decoding reads the cases back from the code, which is their only record
// (in the hashed form, from its key and target tables).
//
// The further cases are compared one after the other, 2 instructions each,
// until there are five of them; from then on a multiplier found when the
// PIC is written sends every key to a slot of its own (the top three bits
// of key * M), so any further class costs the same 10 instructions from
// the entry. The multiplier is searched for each rewrite (a few dozen
// tries for eight keys); should none be found, the cases stay linear.
//
// Answers in the PIC pay only where they replace a jump: the site's own
// class at 50 (a jmp), and a hashed PIC's table jump when every further
// case answers in the same code (an inherited getter) or every one answers
// a constant (then read from a table of values). A linear case's je to the
// n-method's entry costs what a je to an answer in the PIC would, so its
// target stays the n-method. Each answer lasts while its n-method is
// linked: the unlinking puts the jump back (nmethodUnlinked).
//
// Invariants:
// - no case key is a class in new space (such receivers go to the open PIC),
//   so a PIC's code holds no oop that a scavenge moves; only an open PIC's
//   probe holds its selector, which is why a moved selector frees it;
// - a case target is an n-method's no-check entry, the MNU stub (offset 20),
//   or, for the site's own class only, the first case (offset 60) after a
//   relocation found its n-method freed; an answer in the PIC always has
//   such a target, linked, as its record;
// - every patch of code is followed by rtFlushICache.
#include "tran/nPIC.h"

#include <cstring>
#include <vector>

#include "ext/exError.h"
#include "ext/exOption.h"
#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmScavenge.h"
#include "stack/dnu.h"
#include "stack/glue.h"
#include "stack/lookup.h"
#include "stack/send.h"
#include "stack/sendHooks.h"
#include "stack/stackFrame.h"
#include "stack/stackZone.h"
#include "stack/vToNTables.h"
#include "tran/nmZone.h"
#include "tran/pcMap.h"
#include "tran/tInternal.h"

int enableLeanPICCheck = 1;
int enableHashedPICs = 1;
int enablePICAnswers = 1;
uint32_t picAnswers, hashedPICs;
uint32_t nPICLoadThisPICOffset, nPICMNUMethodOffset, nPICGlueEntry, nPICFirstTargetOffset, nPICTypeCaseSize,
    nPICClosedConstantTableOffset, nPICClosedSize, nPICOpenSize;

namespace {

constexpr uint32_t stubOffset = 20;       // MNU stub / open PIC miss stub
constexpr uint32_t slotOffset = 32;
constexpr uint32_t checkOffset = 36;
constexpr uint32_t classLoadOffset = 43;  // the non-immediate entry
constexpr uint32_t ownJumpOffset = 50;
constexpr uint32_t ownAnswerBytes = 6;    // the jump, or the own class's answer and ret
constexpr uint32_t ownRecordOffset = 56;  // the own target (data)
constexpr uint32_t firstCaseOffset = 60;
constexpr uint32_t caseBytes = 12;
constexpr uint32_t stubBytes = 11;
constexpr uint32_t immediateBytes = 7;    // after the tail: an immediate's tag into EAX
constexpr uint32_t linearBytes = firstCaseOffset + caseBytes * (picMaxClasses - 1) + stubBytes + immediateBytes;
static_assert(linearBytes == 162);
// The hashed form (see writeDispatch): its code from 60 and its two tables.
constexpr uint32_t hashSlots = 8, hashShift = 29;
// The dispatch after the key's compare: jmp [T + edx*4] (and a nop), the
// answer that every further case gives, or mov ebx, [V + edx*4] ; ret.
constexpr uint32_t hashDispatchOffset = firstCaseOffset + 6 + 3 + 7 + 2;  // after imul, shr, cmp, jne
constexpr uint32_t hashDispatchBytes = 8;
constexpr uint32_t hashedCodeBytes = hashDispatchOffset + hashDispatchBytes - firstCaseOffset;
constexpr uint32_t hashKeysOffset = firstCaseOffset + hashedCodeBytes + stubBytes + immediateBytes;
constexpr uint32_t hashTargetsOffset = hashKeysOffset + 4 * hashSlots;
constexpr uint32_t hashValuesOffset = hashTargetsOffset + 4 * hashSlots;
constexpr uint32_t closedBytes = hashValuesOffset + 4 * hashSlots;
static_assert(hashKeysOffset == 104 && closedBytes == 200 && closedBytes >= linearBytes);
constexpr uint8_t imulOpcode = 0x69;
// The fewest further cases that the hashed form dispatches: its 10
// instructions to a further class against 5 + 2k for the linear form's k-th.
constexpr uint32_t hashedMinCases = 5;

// ---- the header fields of a PIC ----

NMethod *picAt(uint32_t pic) { return nmAt(pic); }
uint8_t *codeAt(uint32_t a) { return (uint8_t *)(uintptr_t)a; }
Unaligned<uint32_t> slotOf(uint32_t pic) { return zoneWord(pic + slotOffset); }
uint8_t &argCountByte(uint32_t pic) { return codeAt(pic)[13]; }
uint32_t classCount(uint32_t pic) { return picAt(pic)->counts >> 4; }
bool hasMnuState(uint32_t pic) { return (picAt(pic)->counts & 0x0C) == picMnuState; }
bool isOpen(uint32_t pic) { return (picAt(pic)->flags & picOpenFlags) == picOpenFlags; }
bool isLive(uint32_t a) { return nmAt(a)->usedSize != 0; }
void setCounts(uint32_t pic, uint32_t count, bool mnu) {
  picAt(pic)->counts = (uint8_t)((count << 4) | (mnu ? picMnuState : 0));
}

int32_t rel32At(uint32_t a) {
  int32_t v;
  memcpy(&v, codeAt(a), 4);
  return v;
}

// ---- writing code ----

struct Out {
  uint8_t *p;
  void b(uint32_t v) { *p++ = (uint8_t)v; }
  void w(uint32_t v) {
    memcpy(p, &v, 4);
    p += 4;
  }
  uint32_t at() const { return (uint32_t)(uintptr_t)p; }
  // A 32-bit displacement to target, for code that will run at `place`
  // (the address this byte position will have).
  void rel(uint32_t target, uint32_t place) { w(target - (place + 4)); }
};

// mov ecx, place of the PIC; push routine; ret.
void writeStub(uint32_t at, uint32_t picPlace, GlueEntry routine) {
  Out o{codeAt(at)};
  o.b(0xB9);
  o.w(picPlace);
  o.b(0x68);
  o.w(glueAddress(routine));
  o.b(0xC3);
}

struct PICCase {
  Oop key;          // the class word or tag (unused for the site's own)
  uint32_t target;  // absolute
  Oop value = 0;    // a hashed PIC's answer from its table of values
};

// How a hashed PIC's further cases go on once their key matched.
enum class Further : uint8_t { jump, answer, values };
struct FurtherForm {
  Further kind = Further::jump;
  uint8_t code[hashDispatchBytes];  // the answer every case gives (and ret), nop-filled
};

// Aims the rel32 field that ends at field (in the code written at pic) at
// target, for the code as it will run at picPlace.
void aimAt(uint32_t pic, uint32_t picPlace, uint8_t *field, uint32_t target) {
  int32_t d = (int32_t)(target - (picPlace + (uint32_t)(field - codeAt(pic))));
  memcpy(field - 4, &d, 4);
}

// The class check at 36 and everything from 50 on, for a PIC that will lie
// at picPlace (its code is written where it lies now, at pic):
//   36: test bl, 3 ; je 43 ; jmp immediate
//   43: mov eax, [ebx+4]
//   46: cmp eax, edx ; jne 60
//   50: jmp own target
//   60: cases: cmp eax, key ; je target
//       tail: mov ecx, P ; push rtExtendClosedPIC ; ret
//   immediate: mov eax, ebx ; and eax, 3 ; jmp 46
// A heap receiver reaches its class in three instructions (four with the
// tag in EAX first, the form without enableLeanPICCheck: mov eax, ebx; and
// eax, 3; jnz 46); an immediate pays the two jumps to and from its part.
// A multiplier whose product with each key has distinct top three bits,
// or 0 when the search finds none. The multiplier never fits a byte, so
// the imul has its fixed length.
uint32_t perfectMultiplier(const std::vector<PICCase> &cases) {
  uint32_t x = 0x9E3779B9u;
  for (int tries = 0; tries < 4096; tries++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    uint32_t m = x | 0x80000001u, used = 0;
    bool distinct = true;
    for (const PICCase &c : cases) {
      uint32_t bit = 1u << ((c.key * m) >> hashShift);
      if (used & bit) {
        distinct = false;
        break;
      }
      used |= bit;
    }
    if (distinct) return m;
  }
  return 0;
}

bool isHashed(uint32_t pic) { return codeAt(pic + firstCaseOffset)[0] == imulOpcode; }

// The 8 bytes after a hashed PIC's key compare, for a PIC at picPlace.
void emitHashedDispatch(Emitter &e, uint32_t picPlace, const FurtherForm &further) {
  uint8_t *start = e.p;
  switch (further.kind) {
    case Further::jump: jmpMem(e, memScaled(rEDX, 4, (int32_t)(picPlace + hashTargetsOffset))); break;
    case Further::values:
      movRMem(e, rEBX, memScaled(rEDX, 4, (int32_t)(picPlace + hashValuesOffset)));
      ret(e);
      break;
    case Further::answer:
      memcpy(e.p, further.code, hashDispatchBytes);
      e.p += hashDispatchBytes;
      break;
  }
  while (e.p < start + hashDispatchBytes) nop(e);
}

// answer: the own class's answer to write at 50 (ownAnswerBytes, from a
// PIC that answered before), or null for the jump; further: how a hashed
// PIC's further cases go on (the values are the cases' own).
void writeDispatch(uint32_t pic, uint32_t picPlace, uint32_t ownTarget, const std::vector<PICCase> &cases,
                   const uint8_t *answer = nullptr, const FurtherForm &further = {}) {
  Emitter e = makeEmitter(codeAt(pic + checkOffset), closedBytes - checkOffset);
  Label heap, compare, toCases, immediate;
  if (enableLeanPICCheck) {
    testRI8(e, rEBX, 3);
    jccLabel(e, ccE, heap, true);
    jmpLabel(e, immediate, true);
  } else {
    movRR(e, rEAX, rEBX);
    andRI(e, rEAX, 3);
    jccLabel(e, ccNE, compare, true);
  }
  bindLabel(e, heap);
  movRM(e, rEAX, rEBX, 4);
  bindLabel(e, compare);
  cmpRR(e, rEAX, rEDX);
  jccLabel(e, ccNE, toCases, true);
  if (emitAddress(e) != pic + ownJumpOffset || heap.at != codeAt(pic + classLoadOffset))
    tFault("PIC class check does not fit its entries", "src/tran/npic", __LINE__);
  if (answer) {
    memmove(e.p, answer, ownAnswerBytes);
    e.p += ownAnswerBytes;
  } else {
    aimAt(pic, picPlace, jmpOpen(e, false), ownTarget);
    nop(e);
  }
  emitLong(e, ownTarget);
  bindLabel(e, toCases);
  uint32_t multiplier = enableHashedPICs && cases.size() >= hashedMinCases ? perfectMultiplier(cases) : 0;
  Label tail;
  if (multiplier) {
    // The key's slot from the top bits of its product: EDX is free once
    // the site's class was compared (no target reads it).
    hashedPICs++;
    imulRRI(e, rEDX, rEAX, (int32_t)multiplier);
    shrRI(e, rEDX, hashShift);
    cmpRMem(e, rEAX, memScaled(rEDX, 4, (int32_t)(picPlace + hashKeysOffset)));
    jccLabel(e, ccNE, tail, true);
    if (emitAddress(e) != pic + hashDispatchOffset)
      tFault("hashed PIC does not fit its dispatch", "src/tran/npic", __LINE__);
    emitHashedDispatch(e, picPlace, further);
  } else {
    for (const PICCase &c : cases) {
      cmpRI32(e, rEAX, c.key);
      aimAt(pic, picPlace, jccOpen(e, ccE, false), c.target);
    }
  }
  bindLabel(e, tail);
  uint32_t tailPlace = picPlace + (uint32_t)(emitAddress(e) - pic);
  movRI(e, rECX, picPlace);
  pushI(e, glueAddress(rtExtendClosedPIC));
  ret(e);
  bindLabel(e, immediate);
  movRR(e, rEAX, rEBX);
  andRI(e, rEAX, 3);
  jmpLabel(e, compare, true);
  if (!multiplier) return;
  if (emitAddress(e) != pic + hashKeysOffset)
    tFault("hashed PIC does not fit its tables", "src/tran/npic", __LINE__);
  // Empty slots hold key 0, which no class word or tag equals.
  for (uint32_t slot = 0; slot < hashSlots; slot++) {
    zoneWord(pic + hashKeysOffset + 4 * slot) = 0;
    zoneWord(pic + hashTargetsOffset + 4 * slot) = tailPlace;
    zoneWord(pic + hashValuesOffset + 4 * slot) = 0;
  }
  for (const PICCase &c : cases) {
    uint32_t slot = (c.key * multiplier) >> hashShift;
    zoneWord(pic + hashKeysOffset + 4 * slot) = c.key;
    zoneWord(pic + hashTargetsOffset + 4 * slot) = c.target;
    zoneWord(pic + hashValuesOffset + 4 * slot) = c.value;
  }
}

// The site's own target and the further cases, read from the code.
uint32_t ownTargetOf(uint32_t pic) { return zoneWord(pic + ownRecordOffset); }
// Whether the PIC answers its own class at 50 instead of jumping.
bool answersOwn(uint32_t pic) { return codeAt(pic + ownJumpOffset)[0] != 0xE9; }
const uint8_t *ownAnswerOf(uint32_t pic) { return answersOwn(pic) ? codeAt(pic + ownJumpOffset) : nullptr; }
// How a PIC's further cases go on, read from its code (jump when linear).
FurtherForm furtherFormOf(uint32_t pic) {
  FurtherForm f;
  if (!isHashed(pic)) return f;
  const uint8_t *c = codeAt(pic + hashDispatchOffset);
  if (c[0] == 0xFF) return f;  // jmp [T + edx*4]
  if (c[0] == 0x8B && c[1] == 0x1C) f.kind = Further::values;  // mov ebx, [V + edx*4]
  else f.kind = Further::answer;
  memcpy(f.code, c, hashDispatchBytes);
  return f;
}
std::vector<PICCase> casesOf(uint32_t pic) {
  std::vector<PICCase> cases;
  if (isHashed(pic)) {
    for (uint32_t slot = 0; slot < hashSlots; slot++)
      if (Oop key = zoneWord(pic + hashKeysOffset + 4 * slot))
        cases.push_back({key, zoneWord(pic + hashTargetsOffset + 4 * slot), zoneWord(pic + hashValuesOffset + 4 * slot)});
    return cases;
  }
  uint32_t n = classCount(pic);
  for (uint32_t i = 0; i + 1 < n; i++) {
    uint32_t at = pic + firstCaseOffset + caseBytes * i;
    cases.push_back({zoneWord(at + 2), at + caseBytes + (uint32_t)rel32At(at + 8)});
  }
  return cases;
}

bool targetIsMnu(uint32_t pic, uint32_t target) { return target == pic + stubOffset; }
bool targetIsCases(uint32_t pic, uint32_t target) { return target == pic + firstCaseOffset; }
uint32_t targetNMethod(uint32_t target) { return target - nMethodEntryNoCheck; }

// Whether a target leads to freed code (the test of shouldFreePIC).
bool targetIsStale(uint32_t pic, uint32_t target) {
  if (targetIsCases(pic, target)) return false;
  if (targetIsMnu(pic, target)) {
    uint32_t slot = slotOf(pic);
    return slot == 1 || (slot >= 2 && !isLive(slot));
  }
  return !isLive(targetNMethod(target));
}

void flush() { rtFlushICache(); }

uint32_t &topWord() { return stackWord(currentStack->savedSp); }
void pushWord(uint32_t v) {
  currentStack->savedSp -= 4;
  topWord() = v;
}
uint32_t popWord() {
  uint32_t v = topWord();
  currentStack->savedSp += 4;
  return v;
}

bool newSpaceClass(Oop key) { return isHeapOop(key) && !(key & 1) && key < oldNewSpaceBoundary; }

// Continues a send after a lookup failure: handleTranFailure, then the
// n-method or doesNotUnderstand.
void continueAfterFailure(Oop cls, Oop selector, uint32_t numArgs, uint32_t code) {
  uint32_t nm = handleTranFailure(cls, selector, code);
  if (nm == lookupNotUnderstood) doesNotUnderstand(numArgs, selector, 0);
  else pushWord(nm + nMethodGlueEntry);
}

// A new closed PIC of the given argument count, registered for the selector;
// 0 when the zone or the new-references list has no room.
uint32_t newClosedPIC(Oop selector, uint32_t numArgs) {
  uint32_t pic = nMethodAlloc(nPICClosedSize ? nPICClosedSize : closedBytes);
  if (!pic) return 0;
  picAt(pic)->flags = nmfPIC;
  picAt(pic)->method = 0;
  if (!registerPIC(pic, selector)) return 0;
  argCountByte(pic) = (uint8_t)numArgs;
  memset(codeAt(pic + stubOffset), 0x90, slotOffset - stubOffset);
  slotOf(pic) = 0;
  return pic;
}

void setMnu(uint32_t pic, uint32_t slot) {
  writeStub(pic + stubOffset, pic, rtMNUFromPIC);
  slotOf(pic) = slot;
}

// The doesNotUnderstand: n-method for a new not-understood case: 0 when
// the class has none; a lookup code 2 or 3 when the lookup failed.
uint32_t dnuCaseMethod(Oop cls) {
  uint32_t nm = findMethod(sysOop(dnuSelectorX), cls);
  return nm == lookupNotUnderstood ? 0 : nm;
}

// The answer of a linked getter or constant n-method at target for
// receivers of class key, into code (nop-filled, room bytes); its length,
// or 0 when it has none.
uint32_t answerCodeAt(uint32_t pic, uint32_t target, Oop key, uint8_t *code, uint32_t room) {
  memset(code, 0x90, room);
  if (targetIsMnu(pic, target) || targetIsCases(pic, target)) return 0;
  NMethod *m = nmAt(targetNMethod(target));
  if (m->usedSize == 0 || (m->flags & (nmfUnlinked | nmfPIC)) || !m->method) return 0;
  return tGetterAnswerCode(m->method, key, code, room);
}

// The site's own class answered at 50 when its target is a getter or
// constant method for cls (the class the site was linked for): one jump
// fewer. The target n-method stays the PIC's record, so aging, relocation
// and printing treat it as before; its unlinking puts the jump back
// (nmethodUnlinked), so a changed method is never answered.
void answerOwnCase(uint32_t pic, Oop cls) {
  uint8_t code[ownAnswerBytes];
  if (!enablePICAnswers || !answerCodeAt(pic, ownTargetOf(pic), cls, code, ownAnswerBytes)) return;
  memcpy(codeAt(pic + ownJumpOffset), code, ownAnswerBytes);
  picAnswers++;
}

// How the further cases of a hashed PIC answer in it: in one code when
// every case gives the same answer (an inherited getter, one constant),
// from the table of values when each answers a constant of its own (the
// cases' values set), else through the table of targets.
FurtherForm furtherAnswers(uint32_t pic, std::vector<PICCase> &cases) {
  FurtherForm f, none;
  if (!enablePICAnswers || !enableHashedPICs || cases.size() < hashedMinCases) return none;
  bool same = true, constants = true;
  for (size_t i = 0; i < cases.size(); i++) {
    uint8_t code[hashDispatchBytes];
    uint32_t n = answerCodeAt(pic, cases[i].target, cases[i].key, code, ownAnswerBytes);
    if (!n) return none;
    memset(code + ownAnswerBytes, 0x90, hashDispatchBytes - ownAnswerBytes);
    if (i == 0) memcpy(f.code, code, hashDispatchBytes);
    else if (memcmp(f.code, code, hashDispatchBytes)) same = false;
    // mov ebx, K ; ret
    if (n == 6 && code[0] == 0xBB && code[5] == 0xC3) memcpy(&cases[i].value, code + 1, 4);
    else constants = false;
  }
  if (same) f.kind = Further::answer;
  else if (constants) f.kind = Further::values;
  else return none;
  return f;
}

// An unlinked n-method is answered no more: the site's own class jumps to
// it again, and a hashed PIC with a case that answered for it goes back to
// its table of targets (so that its next send relinks).
void nmethodUnlinked(uint32_t nm) {
  if (!picAnswers) return;
  uint32_t own = nm + nMethodEntryNoCheck;
  VToNTable &t = allVToNTables[vtPICs];
  bool any = false;
  for (uint32_t i = 0; i <= t.mask; i++)
    for (uint32_t pic = t.buckets[i]; pic; pic = picAt(pic)->link) {
      if (!isLive(pic) || isOpen(pic)) continue;
      if (answersOwn(pic) && ownTargetOf(pic) == own) {
        Emitter e = makeEmitter(codeAt(pic + ownJumpOffset), ownAnswerBytes);
        aimAt(pic, pic, jmpOpen(e, false), own);
        nop(e);
        any = true;
      }
      if (furtherFormOf(pic).kind == Further::jump) continue;
      for (const PICCase &c : casesOf(pic))
        if (c.target == own) {
          Emitter e = makeEmitter(codeAt(pic + hashDispatchOffset), hashDispatchBytes);
          emitHashedDispatch(e, pic, FurtherForm{});
          any = true;
          break;
        }
    }
  if (any) flush();
}

// ---- the C halves ----

void picAbortSendMiss(Oop receiver) {
  uint32_t missed = topWord() - nMethodAbortSendMissReturnOffset;
  Oop selector = nmAt(missed)->selector;
  uint32_t numArgs = nmNumArgs(nmAt(missed));
  Oop key = inlineCacheKey(receiver);
  Oop cls = lookupClassOf(receiver);
  uint32_t pic = 0, code = lookupNoRoom;
  if (newSpaceClass(key)) {
    pic = makeOpenPIC(missed);
    if (pic <= maxLookupCode) code = pic, pic = 0;
  } else {
    uint32_t nm = findMethod(selector, cls), dnu = 0;
    bool notUnderstood = nm == lookupNotUnderstood;
    if (notUnderstood) {
      dnu = dnuCaseMethod(cls);
      nm = dnu > 0 && dnu <= maxLookupCode ? dnu : 0;
    }
    if (nm > 0 && nm <= maxLookupCode) {
      code = nm;
    } else if ((pic = newClosedPIC(selector, numArgs))) {
      if (notUnderstood) setMnu(pic, dnu);
      setCounts(pic, 2, notUnderstood);
      uint32_t target = notUnderstood ? pic + stubOffset : nm + nMethodEntryNoCheck;
      writeDispatch(pic, pic, missed + nMethodEntryNoCheck, {{key, target}});
      // The site still holds the class it was linked for (mov edx, class).
      answerOwnCase(pic, zoneWord(stackWord(currentStack->savedSp + 4) - sendSiteBytes + 1));
      flush();
    }
  }
  if (!pic) {
    popWord();
    continueAfterFailure(cls, selector, numArgs, code);
    return;
  }
  tSiteGoesPolymorphic(frameNMethodWord(currentStack->savedFp) & ~3u, stackWord(currentStack->savedSp + 4));
  updateInlineCacheToPIC(stackWord(currentStack->savedSp + 4), missed, pic);
  topWord() = pic + nPICGlueEntry;
}

void openPICSendMiss(Oop receiver, uint32_t pic) {
  Oop selector = picAt(pic)->selector;
  uint32_t numArgs = argCountByte(pic);
  Oop cls = lookupClassOf(receiver);
  uint32_t nm = findMethodForOpenPIC(selector, cls, 1);
  if (nm == lookupNotUnderstood) {
    doesNotUnderstand(numArgs, selector, 0);
    return;
  }
  if (nm <= maxLookupCode) {
    continueAfterFailure(cls, selector, numArgs, nm);
    return;
  }
  pushWord(nm + nMethodGlueEntry);
}

void goOpen(Oop receiver, uint32_t pic) {
  uint32_t open = findOpenPIC(picAt(pic)->selector);
  if (!open) open = makeOpenPIC(pic);
  if (open <= maxLookupCode) {
    openPICSendMiss(receiver, pic);
    return;
  }
  updateInlineCacheToPIC(topWord(), pic, open);
  pushWord(open + nPICGlueEntry);
}

void extendClosedPIC(Oop receiver, uint32_t pic) {
  Oop key = inlineCacheKey(receiver);
  uint32_t count = classCount(pic);
  if (count >= picMaxClasses || newSpaceClass(key)) {
    goOpen(receiver, pic);
    return;
  }
  Oop selector = picAt(pic)->selector;
  Oop cls = lookupClassOf(receiver);
  uint32_t nm = findMethod(selector, cls);
  std::vector<PICCase> cases = casesOf(pic);
  if (nm > maxLookupCode) {
    cases.push_back({key, nm + nMethodEntryNoCheck});
    setCounts(pic, count + 1, hasMnuState(pic));
    FurtherForm further = furtherAnswers(pic, cases);
    if (further.kind != Further::jump) picAnswers++;
    writeDispatch(pic, pic, ownTargetOf(pic), cases, ownAnswerOf(pic), further);
    flush();
    pushWord(nm + nMethodGlueEntry);
    return;
  }
  if (nm != lookupNotUnderstood) {
    continueAfterFailure(cls, selector, argCountByte(pic), nm);
    return;
  }
  uint32_t dnu = 0;
  if (!(hasMnuState(pic) && slotOf(pic) == 0)) {
    dnu = dnuCaseMethod(cls);
    if (dnu > 0 && dnu <= maxLookupCode) {
      openPICSendMiss(receiver, pic);
      return;
    }
  }
  if (!hasMnuState(pic)) setMnu(pic, dnu);
  else if (slotOf(pic) != dnu) slotOf(pic) = 0;
  cases.push_back({key, pic + stubOffset});
  setCounts(pic, count + 1, true);
  writeDispatch(pic, pic, ownTargetOf(pic), cases, ownAnswerOf(pic));
  flush();
  pushWord(pic + nPICGlueEntry);
}

void mnuFromPIC(Oop receiver, Oop esi, Oop edi, uint32_t pic) {
  Oop selector = picAt(pic)->selector;
  uint32_t numArgs = argCountByte(pic);
  uint32_t slot = slotOf(pic);
  if (slot == 1) {
    // The selector was flushed: a method found now relinks the site.
    if (findMethod(selector, lookupClassOf(receiver)) > maxLookupCode) {
      pushWord(pic + nMethodAbortSendMissReturnOffset);
      CrtAbortRelinkSendToUnlinked(receiver);
      return;
    }
    slot = 0;
  }
  deliverMNUFromPIC(receiver, esi, edi, selector, numArgs, slot);
}

uint32_t bindMNUPIC(Oop receiver, Oop selector, uint32_t numArgs) {
  Oop cls = lookupClassOf(receiver);
  if ((cls & 1) || !isHeapOop(cls) || cls < oldNewSpaceBoundary) return lookupNotUnderstood;
  uint32_t dnu = dnuCaseMethod(cls);
  if (dnu > 0 && dnu <= maxLookupCode) return lookupNotUnderstood;
  uint32_t pic = newClosedPIC(selector, numArgs);
  if (!pic) return lookupNotUnderstood;
  setMnu(pic, dnu);
  setCounts(pic, 1, true);
  writeDispatch(pic, pic, pic + stubOffset, {});
  flush();
  return pic;
}

void flushMNUSlots(Oop method) {
  VToNTable &t = allVToNTables[vtPICs];
  bool any = false;
  for (uint32_t i = 0; i <= t.mask; i++)
    for (uint32_t pic = t.buckets[i]; pic; pic = picAt(pic)->link) {
      if (isOpen(pic) || !hasMnuState(pic) || slotOf(pic) < 2) continue;
      if (method && nmAt(slotOf(pic))->method != method) continue;
      slotOf(pic) = 0;
      any = true;
    }
  if (any) flush();
}

void flushPICSelector(Oop selector) {
  if (selector == sysOop(dnuSelectorX)) flushMNUSlots(0);
  VToNTable &t = allVToNTables[vtPICs];
  for (uint32_t i = 0; i <= t.mask; i++)
    for (uint32_t pic = t.buckets[i]; pic; pic = picAt(pic)->link) {
      if (isOpen(pic) || !hasMnuState(pic) || picAt(pic)->selector != selector) continue;
      slotOf(pic) = 1;
      picAt(pic)->age &= (uint8_t)~nmAgeBits;
    }
}

// ---- the closed PIC template ----

uint32_t templateStart;

void emitClosedPICTemplate(void) {
  // The body from offset 20 of a PIC whose start is startNMethod.
  uint32_t pic = startNMethod;
  writeStub(pic + stubOffset, pic, rtMNUFromPIC);
  codeAt(pic + 31)[0] = 0x90;
  slotOf(pic) = 0;
  std::vector<PICCase> cases;
  for (uint32_t i = 1; i < picMaxClasses; i++) cases.push_back({1, pic + stubOffset});
  writeDispatch(pic, pic, pic + stubOffset, cases);
  // The room of the hashed form's tables, which the linear form leaves.
  memset(codeAt(pic + linearBytes), 0xCC, closedBytes - linearBytes);
  tp = codeAt(pic + closedBytes);
}

}  // namespace

extern "C" {

void initPICs(void) {
  templateStart = tGenerate(emitClosedPICTemplate, "closed PIC template");
  nPICLoadThisPICOffset = stubOffset + 5;
  nPICMNUMethodOffset = slotOffset;
  nPICGlueEntry = nMethodEntry;
  nPICFirstTargetOffset = firstCaseOffset;
  nPICTypeCaseSize = caseBytes;
  nPICClosedConstantTableOffset = nPICClosedSize = closedBytes;
  nPICOpenSize = 0;
  sendHooks.picAbortSendMiss = picAbortSendMiss;
  sendHooks.extendClosedPIC = extendClosedPIC;
  sendHooks.openPICSendMiss = openPICSendMiss;
  sendHooks.mnuFromPIC = mnuFromPIC;
  sendHooks.bindToMNUPIC = bindMNUPIC;
  sendHooks.flushCachedMNUMethodEntriesForMethod = flushMNUSlots;
  sendHooks.flushPICEntriesForSelector = flushPICSelector;
  sendHooks.nmethodUnlinked = nmethodUnlinked;
  nPICRelocateLinksHook = nPICRelocateLinks;
  restoreNPICPostRelocationHook = [](uint32_t pic) { restoreNPICPostRelocation(pic); };
}

void releasePICs(void) {
  sendHooks = {};
  nPICRelocateLinksHook = nullptr;
  restoreNPICPostRelocationHook = nullptr;
  nPICOpenSize = 0;
}

uint32_t registerPIC(uint32_t pic, Oop selector) {
  NMethod *m = picAt(pic);
  m->counts = 0;
  m->selector = selector;
  if (isHeapOop(selector) && isNewOop(selector)) {
    m->flags |= nmfRefersToNew;
    if (!nMethodAddToList(pic)) {
      nMethodDealloc(pic);
      return 0;
    }
  }
  uint32_t *bucket = vToNBucket(vtPICs, selectorHash(selector));
  m->link = *bucket;
  *bucket = pic;
  return 1;
}

uint32_t findOpenPIC(Oop selector) {
  for (uint32_t pic = *vToNBucket(vtPICs, selectorHash(selector)); pic; pic = picAt(pic)->link)
    if (isOpen(pic) && isLive(pic) && !(picAt(pic)->flags & nmfUnlinked) && picAt(pic)->selector == selector)
      return pic;
  return 0;
}

uint32_t makeOpenPIC(uint32_t source) {
  NMethod *s = nmAt(source);
  uint32_t numArgs = (s->flags & nmfPIC) ? argCountByte(source) : nmNumArgs(s);
  Oop selector = s->selector;
  uint32_t pic = nMethodAlloc(nPICOpenSize ? nPICOpenSize : picFirstOpenBytes);
  if (!pic) return lookupNoRoom;
  picAt(pic)->flags = picOpenFlags;
  picAt(pic)->method = 0;
  if (!registerPIC(pic, selector)) return lookupNoRoom;
  argCountByte(pic) = (uint8_t)numArgs;
  writeStub(pic + stubOffset, pic, rtOpenPICSendMiss);
  Out o{codeAt(pic + stubOffset + stubBytes)};
  while (o.at() < pic + checkOffset) o.b(0x90);
  // mov edx, ebx; and edx, 3; jnz immediate; mov edx, [ebx+4]
  for (uint8_t x : {0x89, 0xDA, 0x83, 0xE2, 0x03, 0x75, 0x00}) o.b(x);
  uint8_t *immediateJump = o.p;
  for (uint8_t x : {0x8B, 0x53, 0x04}) o.b(x);
  while (o.at() < pic + ownJumpOffset) o.b(0x90);
  uint8_t *miss[3] = {};
  uint8_t *end = tCallMethodForKnownSelector(selector, rECX, immediateJump, miss, o.p);
  txFixShortList(miss, 3, codeAt(pic + stubOffset));
  if (!nPICOpenSize) {
    nMethodShorten(pic, (uint32_t)(end - codeAt(pic)));
    nPICOpenSize = picAt(pic)->usedSize;
  }
  flush();
  return pic;
}

uint32_t nPICMNUNMethod(uint32_t pic) { return slotOf(pic); }

uint32_t nPICClassCount(uint32_t pic) { return isOpen(pic) ? picMaxClasses + 1 : classCount(pic); }

uint32_t findNPICEnd(uint32_t pic) {
  if (isOpen(pic)) return pic + picAt(pic)->usedSize;
  if (isHashed(pic)) return pic + hashKeysOffset;
  return pic + firstCaseOffset + caseBytes * (classCount(pic) - 1) + stubBytes + immediateBytes;
}

int shouldFreePIC(uint32_t pic, int allCases) {
  if (isOpen(pic)) return 0;
  if (targetIsStale(pic, ownTargetOf(pic))) return 1;
  if (allCases)
    for (const PICCase &c : casesOf(pic))
      if (targetIsStale(pic, c.target)) return 1;
  return 0;
}

void freeStalePICs(int allCases) {
  VToNTable &t = allVToNTables[vtPICs];
  for (uint32_t i = 0; i <= t.mask; i++)
    for (uint32_t *link = &t.buckets[i]; *link;) {
      uint32_t pic = *link;
      if (!isLive(pic) || shouldFreePIC(pic, allCases)) {
        *link = picAt(pic)->link;
        if (isLive(pic)) nMethodDealloc(pic);
      } else {
        link = &picAt(pic)->link;
      }
    }
}

// Compaction has put every live block's move distance into its word 5.
void nPICRelocateLinks(uint32_t pic) {
  if (isOpen(pic)) return;
  int32_t d = codeI32(pic + nmHeaderBytes);
  uint32_t place = pic + (uint32_t)d;
  bool mnu = hasMnuState(pic);
  uint32_t slot = slotOf(pic);
  if (mnu && slot >= 2) {
    if (isLive(slot)) slotOf(pic) = slot + (uint32_t)(int32_t)codeI32(slot + nmHeaderBytes);
    else mnu = false;
  }
  bool mnuTargetsLive = mnu;
  // A kept target at its new address, or 0 when it goes.
  auto moved = [&](uint32_t target) -> uint32_t {
    if (targetIsMnu(pic, target)) return mnuTargetsLive ? place + stubOffset : 0;
    if (targetIsCases(pic, target)) return place + firstCaseOffset;
    uint32_t nm = targetNMethod(target);
    if (!isLive(nm)) return 0;
    return target + (uint32_t)(int32_t)codeI32(nm + nmHeaderBytes);
  };
  uint32_t own = moved(ownTargetOf(pic));
  std::vector<PICCase> kept;
  for (const PICCase &c : casesOf(pic))
    if (uint32_t t = moved(c.target)) kept.push_back({c.key, t, c.value});
  // Should the site's own n-method be gone, its class is dispatched by the
  // cases (and extends the PIC) rather than by another class's target.
  const uint8_t *answer = own ? ownAnswerOf(pic) : nullptr;
  if (!own) own = place + firstCaseOffset;
  setCounts(pic, 1 + (uint32_t)kept.size(), mnu);
  if (!mnu) slotOf(pic) = 0;
  // The kept cases answer as they did (an answer's n-method is linked).
  writeDispatch(pic, place, own, kept, answer, furtherFormOf(pic));
}

uint32_t restoreNPICPostRelocation(uint32_t pic) {
  int32_t d = codeI32(pic + nmHeaderBytes);
  uint32_t place = pic + (uint32_t)d;
  codeAt(pic + stubOffset)[0] = 0xB9;
  memcpy(codeAt(pic + stubOffset + 1), &place, 4);
  return place;
}

int nPICHasLinksToUnmarked(uint32_t pic) {
  Oop selector = picAt(pic)->selector;
  if (isHeapOop(selector) && !isMarked(hdr(selector))) return 1;
  if (isOpen(pic)) return 0;
  auto deadNMethod = [](uint32_t nm) {
    NMethod *m = nmAt(nm);
    return m->usedSize == 0 || (m->flags & nmfUnlinked) || (m->age & nmAgeBits) == 0;
  };
  bool mnu = hasMnuState(pic);
  if (mnu) {
    uint32_t slot = slotOf(pic);
    if (slot == 1 || (slot >= 2 && deadNMethod(slot))) return 1;
  }
  uint32_t own = ownTargetOf(pic);
  if (!targetIsMnu(pic, own) && !targetIsCases(pic, own) && deadNMethod(targetNMethod(own))) return 1;
  for (const PICCase &c : casesOf(pic)) {
    if (isHeapOop(c.key) && !(c.key & 1) && !isNewOop(c.key) && !isMarked(hdr(c.key))) return 1;
    if (targetIsMnu(pic, c.target) && mnu) continue;
    if (!targetIsMnu(pic, c.target) && deadNMethod(targetNMethod(c.target))) return 1;
  }
  return 0;
}

uint32_t nPICUpdateNewLits(uint32_t pic, int *changed) {
  NMethod *m = picAt(pic);
  Oop selector = m->selector;
  if (!isHeapOop(selector) || !isNewOop(selector)) {
    m->flags &= (uint8_t)~nmfRefersToNew;
    return 0;
  }
  Oop old = selector;
  bool survived = updateNewObjRef(&m->selector) != 0;
  if (survived && (!isOpen(pic) || m->selector == old)) {
    if (!isNewOop(m->selector)) {
      m->flags &= (uint8_t)~nmfRefersToNew;
      return 0;
    }
    return pic;
  }
  for (uint32_t *link = vToNBucket(vtPICs, selectorHash(old)); *link; link = &nmAt(*link)->link)
    if (*link == pic) {
      *link = m->link;
      break;
    }
  nMethodDealloc(pic);
  *changed = 1;
  return 0;
}

// ---- printers ----

void printNPIC(uint32_t pic, FILE *file) {
  if (!file) file = stderr;
  NMethod *m = picAt(pic);
  char description[160] = "free";
  if (m->usedSize) {
    int n = 0;
    if (isOpen(pic)) n += snprintf(description + n, sizeof description - n, " Open");
    else {
      n += snprintf(description + n, sizeof description - n, " Closed");
      if (hasMnuState(pic))
        n += snprintf(description + n, sizeof description - n, " with MNU Case(s)=0x%lx", (unsigned long)slotOf(pic));
    }
    n += snprintf(description + n, sizeof description - n, " in-use");
    if (m->flags & nmfUnlinked) n += snprintf(description + n, sizeof description - n, " UNLINKED");
    if (m->age & nmAgeBits) n += snprintf(description + n, sizeof description - n, ", mark=%d", m->age & nmAgeBits);
    else n += snprintf(description + n, sizeof description - n, ", unmarked");
    if (m->flags & nmfRefersToNew) snprintf(description + n, sizeof description - n, ", has new ref");
  }
  int length = 0;
  const char *text = "";
  Oop s = m->selector;
  if (isHeapOop(s) && s && !hasPointers(hdr(s)) && hdr(s)->dataPtr) {
    length = (int)byteSize(hdr(s));
    text = (const char *)bytesOf(hdr(s));
  }
  fprintf(file, "nPIC 0x%lx: %s (entry: 0x%lx)\n  usedSize=0x%x link=0x%lx\n  numArgs=0x%x numCases=%d \n"
          "  selector=0x%lx (%.*s)\n",
          (unsigned long)pic, description, (unsigned long)(pic + nMethodEntry), m->usedSize, (unsigned long)m->link,
          argCountByte(pic), isOpen(pic) ? 0 : (int)classCount(pic), (unsigned long)s, length, text);
}

void printEntireNPIC(uint32_t pic, FILE *file) {
  if (!file) file = stderr;
  printNPIC(pic, file);
  if (isOpen(pic) || !picAt(pic)->usedSize) return;
  if (hasMnuState(pic)) fprintf(file, "mnuNMethod: 0x%lx\n", (unsigned long)slotOf(pic));
  uint32_t own = ownTargetOf(pic);
  if (targetIsMnu(pic, own)) fprintf(file, "case 0 is MNU\n");
  else fprintf(file, "case 0: 0x%lx\n", (unsigned long)targetNMethod(own));
  int i = 1;
  for (const PICCase &c : casesOf(pic)) {
    if (targetIsMnu(pic, c.target)) fprintf(file, "case %d is MNU, class 0x%lx\n", i, (unsigned long)c.key);
    else fprintf(file, "case %d: 0x%lx, class 0x%lx\n", i, (unsigned long)targetNMethod(c.target), (unsigned long)c.key);
    i++;
  }
}

void printPICSelectors(uint32_t n) {
  VToNTable &t = allVToNTables[vtPICs];
  for (uint32_t i = 0; i <= t.mask; i++)
    for (uint32_t pic = t.buckets[i]; pic; pic = picAt(pic)->link) {
      if (!isLive(pic)) continue;
      bool match = n >= 9 ? isOpen(pic) : !isOpen(pic) && classCount(pic) == n;
      if (!match) continue;
      Oop s = picAt(pic)->selector;
      if (isHeapOop(s) && !hasPointers(hdr(s)))
        printf("%.*s\n", (int)byteSize(hdr(s)), (const char *)bytesOf(hdr(s)));
      else
        printf("0x%lx\n", (unsigned long)s);
    }
}

// ---- the open PIC's probe ----

void txFixShortList(uint8_t **list, int count, uint8_t *target) {
  for (int i = count; i-- > 0;)
    if (list[i]) list[i][-1] = (uint8_t)(int8_t)(target - list[i]);
}

uint8_t *tCallMethodForKnownSelector(Oop selector, Reg reg, uint8_t *immediateJump, uint8_t **missSlots,
                                     uint8_t *out) {
  Out o{out};
  uint32_t cache = (uint32_t)(uintptr_t)mCache;
  uint32_t hash = (isImmediate(selector) ? (uint32_t)((int32_t)selector >> 2) : hdr(selector)->flags) & 0x7FF;
  auto loadCache = [&]() {
    if (cache < 256) {
      o.b(0x33);
      o.b(0xC0);
      o.b(0xB0);
      o.b(cache);
    } else {
      o.b(0xB8);
      o.w(cache);
    }
  };
  // Compares the entry at EAX + reg; answers the addresses after its two
  // short jumps (class mismatch, selector mismatch or match).
  auto compareEntry = [&](uint8_t **classMiss) {
    o.b(0x03);
    o.b(0xC0 | reg);  // add eax, reg
    o.b(0x3B);
    o.b(0x10);  // cmp edx, [eax]
    o.b(0x75);
    o.b(0);
    *classMiss = o.p;
    for (uint8_t x : {0x8B, 0x40, 0x04, 0x8B, 0x40, 0x10}) o.b(x);
    o.b(0x3D);
    o.w(selector);
  };
  o.b(0xF6);
  o.b(0xC2);
  o.b(0x01);
  o.b(0x75);
  o.b(0);
  missSlots[0] = o.p;
  uint8_t *hashStart = o.p;
  o.b(0xB8 | reg);
  o.w(hash);
  o.b(0x03);
  o.b(0x42 | (reg << 3));
  o.b(0x08);  // add reg, [edx+8]
  o.b(0x81);
  o.b(0xE0 | reg);
  o.w(0x7FF);
  o.b(0xC1);
  o.b(0xE0 | reg);
  o.b(0x03);
  loadCache();
  uint8_t *firstClassMiss;
  compareEntry(&firstClassMiss);
  o.b(0x74);
  o.b(0);
  uint8_t *firstHit = o.p;
  o.b(0xEB);
  o.b(0);
  missSlots[1] = o.p;
  uint8_t *missJump = o.p - 2;
  firstClassMiss[-1] = (uint8_t)(o.p - firstClassMiss);
  o.b(0x81);
  o.b(0xC0 | reg);
  o.w(6552);
  o.b(0x81);
  o.b(0xE0 | reg);
  o.w(0x3FFF);
  loadCache();
  uint8_t *secondClassMiss;
  compareEntry(&secondClassMiss);
  secondClassMiss[-1] = (uint8_t)(int8_t)(missJump - secondClassMiss);
  o.b(0x75);
  o.b(0);
  missSlots[2] = o.p;
  firstHit[-1] = (uint8_t)(o.p - firstHit);
  loadCache();
  o.b(0x03);
  o.b(0xC0 | reg);
  o.b(0x8B);
  o.b(0x40);
  o.b(0x04);  // mov eax, [eax+4]
  if (nMethodEntryNoCheck == 1) {
    o.b(0x40);
  } else if (nMethodEntryNoCheck) {
    o.b(0x83);
    o.b(0xC0);
    o.b(nMethodEntryNoCheck);
  }
  o.b(0xFF);
  o.b(0xE0);  // jmp eax
  immediateJump[-1] = (uint8_t)(o.p - immediateJump);
  o.b(0xB8);
  o.w((uint32_t)(uintptr_t)immediateTable);
  for (uint8_t x : {0x89, 0xDA, 0x83, 0xE2, 0x03, 0x8B, 0x14, 0x90}) o.b(x);
  o.b(0xEB);
  o.b(0);
  o.p[-1] = (uint8_t)(int8_t)(hashStart - o.p);
  return o.p;
}

}  // extern "C"

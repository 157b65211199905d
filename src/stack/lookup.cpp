// Method lookup: findMethod and its variant for open PICs, the method
// cache, the dictionary search, and the flushes.
//
// Design: the cache holds {class, n-method} pairs; the selector is the
// n-method's selector word, so one entry answers one (selector, class)
// pair and an n-method is never shared between selectors. The two probe
// positions and the entry size are those that the open PIC repeats in
// machine code; they must not change.
//
// Invariants:
// - an entry's class is a real class (never an odd class word), and its
//   n-method is linked in a vToN table and not flagged unlinked;
// - a bit of mCacheNewBits is set for every entry whose class is in new
//   space (it may stay set for others until the next scavenge);
// - a lookup whose selector is not understood fills nothing.
#include "stack/lookup.h"

#include "ext/exError.h"
#include "ext/exOption.h"
#include "mman/mmAccess.h"
#include "mman/mmRegistry.h"
#include "mman/mmScavenge.h"
#include "stack/basicAccess.h"
#include "stack/sendHooks.h"
#include "stack/vToNTables.h"
#include "tran/methodCheck.h"

static const char reportedPath[] = "src/stack/lookup";

namespace {
MethodCacheEntry staticMCache[mCacheEntries];
}  // namespace

MethodCacheEntry *mCache = staticMCache;
uint8_t mCacheNewBits[mCacheEntries / 8];
uint32_t mCacheVictimToggle;
uint32_t linearSearchLimit = defaultLinearSearchLimit;
Oop lastUntranslatableMethod;

void lookupDamagedChain(Oop cls) {
  reportFatalf(esFatal | esCauseUser, reportedPath, __LINE__,
               "The superclass chain of class 0x%x is circular or holds an object that is no class", cls);
}

namespace {

constexpr uint32_t methodDictionarySlot = 1;
constexpr uint32_t maxPendingFills = 64;

// The image may make a chain circular, or put a non-class in it: the walk
// is bounded (maxSuperclassChain) and every class in it checked, and either
// ends the engine with a report instead of looping or reading through a
// non-class.

// The next class of a walk that started at cls, after steps classes.
Oop superclassOf(Oop c, Oop cls, uint32_t &steps) {
  Oop next = slotsOf(hdr(c))[classSuperclassSlot];
  if (++steps > maxSuperclassChain || (next != nilOop() && !isClassLike(next))) lookupDamagedChain(cls);
  return next;
}

uint32_t classHash(Oop cls) { return hdr(cls)->flags & fHashMask; }

uint32_t firstProbe(Oop selector, Oop cls) { return (selectorHash(selector) + classHash(cls)) & mCacheMask; }
uint32_t secondProbe(uint32_t first) { return (first + mCacheSecondProbe) & mCacheMask; }

bool entryMatches(uint32_t i, Oop selector, Oop cls) {
  const MethodCacheEntry &e = mCache[i];
  return e.cls == cls && nmAt(e.nm)->selector == selector;
}

// The n-method cached for the pair, or 0.
uint32_t probeCache(Oop selector, Oop cls, uint32_t &first, uint32_t &second) {
  first = firstProbe(selector, cls);
  second = secondProbe(first);
  if (entryMatches(first, selector, cls)) return mCache[first].nm;
  if (entryMatches(second, selector, cls)) return mCache[second].nm;
  return 0;
}

// The entry a fill replaces: a free one of the two, else the toggle's.
uint32_t chooseVictim(uint32_t first, uint32_t second) {
  bool firstFree = mCache[first].cls == 0, secondFree = mCache[second].cls == 0;
  if (firstFree != secondFree) return firstFree ? first : second;
  return mCacheVictimToggle == 0 ? first : second;
}

void setNewBit(uint32_t i, bool on) {
  uint8_t bit = (uint8_t)(1u << (i % 8));
  if (on) mCacheNewBits[i / 8] |= bit;
  else mCacheNewBits[i / 8] &= (uint8_t)~bit;
}

void fillEntry(uint32_t i, Oop cls, uint32_t nm) {
  mCacheVictimToggle = ~mCacheVictimToggle;
  mCache[i].cls = cls;
  mCache[i].nm = nm;
  if (isNewOop(cls)) setNewBit(i, true);
}

// The indexed pairs of a method dictionary.
Oop *dictionaryPairs(Oop dictionary, uint32_t &slots) {
  ObjectHeader *h = hdr(dictionary);
  slots = 0;
  if (!hasPointers(h) || !h->dataPtr || !isClassLike(classOf(dictionary))) return nullptr;
  uint32_t named = namedSlotsOfFormat(classFormat(classOf(dictionary)));
  uint32_t total = slotCount(h);
  slots = total > named ? total - named : 0;
  return slotsOf(h) + named;
}

Oop searchLinearly(const Oop *pairs, uint32_t slots, Oop selector) {
  uint32_t i = 0;
  for (; i + 8 <= slots; i += 8) {
    if (pairs[i] == selector) return pairs[i + 1];
    if (pairs[i + 2] == selector) return pairs[i + 3];
    if (pairs[i + 4] == selector) return pairs[i + 5];
    if (pairs[i + 6] == selector) return pairs[i + 7];
  }
  for (; i + 2 <= slots; i += 2)
    if (pairs[i] == selector) return pairs[i + 1];
  return 0;
}

// Pairs sorted by ascending selector hash; indices below are those of the
// values (odd), as the dictionary's builder lays them out.
Oop searchSorted(const Oop *pairs, uint32_t slots, Oop selector) {
  uint32_t want = selectorHash(selector);
  int32_t low = 1, high = (int32_t)slots - 1;
  while (low <= high) {
    int32_t middle = ((low + high) / 2) | 1;
    Oop key = pairs[middle - 1];
    if (key == selector) return pairs[middle];
    uint32_t hash = selectorHash(key);
    if (hash < want) {
      low = middle + 2;
    } else if (hash > want) {
      high = middle - 2;
    } else {
      for (int32_t i = low; i <= middle - 2; i += 2)
        if (pairs[i - 1] == selector) return pairs[i];
      for (int32_t i = middle + 2; i <= high; i += 2)
        if (pairs[i - 1] == selector) return pairs[i];
      return 0;
    }
  }
  return 0;
}

Oop dictionaryOf(Oop cls) { return slotsOf(hdr(cls))[methodDictionarySlot]; }

constexpr Oop foreignMethod = 3;  // no heap object: nMethodForFound refuses it

// A method found for a class (where the lookup started: the receiver's, or
// a super send's superclass) that it may not run on is answered as a value
// that is no method, an invalid method.
Oop admitted(Oop method, Oop foundIn) { return methodRunsOn(method, foundIn) ? method : foreignMethod; }

// The n-method of a found method: the one bound to the selector, else a
// new translation; failure codes are answered as they are.
uint32_t nMethodForFound(Oop method, Oop selector) {
  if (!isHeapOop(method)) return lookupInvalidMethod;  // a dictionary value that is no object
  uint32_t nm = vToNLookup(method, selector, vtMethods);
  if (!nm) nm = translateAndAddNMethod(method, selector, vtMethods);
  if (nm <= maxLookupCode) lastUntranslatableMethod = method;
  return nm;
}

// Gives the selector, then the class, an identity hash when it has none;
// answers whether one was given (the lookup then starts again).
bool hashedOneMore(Oop selector, Oop cls) {
  if (isHeapOop(selector) && selectorHash(selector) == 0) {
    getObjHash(hdr(selector));
    return true;
  }
  if (classHash(cls) == 0) {
    getObjHash(hdr(cls));
    return true;
  }
  return false;
}

// The cache entries, MNU slots and basic-access answers that led to the
// n-methods of a method just unlinked.
void forgetEntriesOfMethod(Oop method) {
  for (uint32_t i = 0; i < mCacheEntries; i++)
    if (mCache[i].cls && nmAt(mCache[i].nm)->method == method) {
      mCache[i] = {0, 0};
      setNewBit(i, false);
    }
  flushCachedMNUMethodEntriesForMethod(method);
  resetBasicAccessCache();
}

// Whether some linked n-method of any table was translated from code.
bool hasNMethods(Oop code) {
  uint32_t hash = hdr(code)->flags & fHashMask;
  for (int t = vtBlock0; t <= vtMethods; t++)
    for (uint32_t nm = *vToNBucket(t, hash); nm; nm = nmAt(nm)->link)
      if (nmAt(nm)->method == code && !(nmAt(nm)->flags & nmfUnlinked)) return true;
  return false;
}

struct PendingFill {
  uint32_t entry;
  Oop cls;
};

}  // namespace

Oop lookupClassOfWord(Oop cls) { return (cls & 1) ? registryClassOfWord(cls) : cls; }

// A method's translation reads instance variables by its owner's layout and
// sends to self as the owner's instances allow (no tag test where they
// cannot be immediates). The image may store a method in the dictionary of
// another class, or a receiver in a context of the method: of the owner's
// layout (a copy of the class, a sibling of the same slots) it runs as on
// the owner's instances; with fewer named slots, or where the owner's
// instances are never immediates and the class's may be (a method of a
// class with slots stored in SmallInteger's dictionary read a slot of 3),
// it may not. A block (its owner is its home method, and its context's
// receiver is its closure) and a method without a class as owner are left
// to the translator, which gives them no instance variables.
namespace {

constexpr uint32_t methodOwnerSlot = 1;

Oop ownerSlotOf(Oop o) {
  if (!isHeapOop(o) || o == nilOop() || !hasPointers(hdr(o)) || slotCount(hdr(o)) <= methodOwnerSlot) return 0;
  return slotsOf(hdr(o))[methodOwnerSlot];
}

}  // namespace

bool methodRunsOn(Oop method, Oop cls) {
  Oop owner = ownerSlotOf(method);
  if (!owner || !isClassObject(owner) || !isClassLike(cls)) return true;
  // A method of SmallInteger or Character is translated for tagged
  // receivers (its entry tests the tag, its primitives take the receiver
  // for one): it runs on no other class, a subclass's heap instances
  // included.
  if (isImmediateClass(owner)) return cls == owner;
  // Checked for a subclass too: the image may have changed a superclass or
  // a format since, so that a class with fewer slots, or an immediate class,
  // inherits the method. An immediate has no slots, whatever the format of
  // its class (or of a class above it) says.
  bool immediates = mayHaveImmediateInstances(cls);
  uint32_t slots = immediates ? 0 : namedSlotsOfFormat(classFormat(cls));
  if (slots < namedSlotsOfFormat(classFormat(owner))) return false;
  return !immediates || mayHaveImmediateInstances(owner);
}

// Behavior is found as the highest class with a class's slots (superclass,
// method dictionary, format) above a metaclass (Array's). An image where
// none is found answers true: the stores then pay a call, never a crash.
bool instancesMayBeClasses(Oop cls) {
  Oop array = sysOop(arrayClassX);
  Oop c = isHeapOop(array) && array ? classOf(array) : 0, behavior = 0;
  for (uint32_t steps = 0; steps <= maxSuperclassChain && isClassLike(c); steps++) {
    if (namedSlotsOfFormat(classFormat(c)) <= (uint32_t)classFormatSlot) break;
    behavior = c;
    c = slotsOf(hdr(c))[classSuperclassSlot];
  }
  return !behavior || classInherits(cls, behavior);
}

extern "C" {

Oop searchMethodDictionary(Oop dictionary, Oop selector) {
  if (!isHeapOop(dictionary) || dictionary == nilOop()) return 0;
  uint32_t slots;
  const Oop *pairs = dictionaryPairs(dictionary, slots);
  return slots < linearSearchLimit ? searchLinearly(pairs, slots, selector) : searchSorted(pairs, slots, selector);
}

Oop lookupCompiledMethod(Oop cls, Oop selector) {
  uint32_t steps = 0;
  cls = lookupClassOfWord(cls);
  if (cls != nilOop() && !isClassLike(cls)) lookupDamagedChain(cls);
  for (Oop c = cls; c != nilOop(); c = superclassOf(c, cls, steps))
    if (Oop method = searchMethodDictionary(dictionaryOf(c), selector)) return admitted(method, cls);
  return 0;
}

Oop lookupMethodQuietly(Oop cls, Oop selector) {
  Oop start = cls;
  for (uint32_t steps = 0; steps <= maxSuperclassChain && cls != nilOop(); steps++) {
    if (!isClassLike(cls)) return 0;
    if (Oop method = searchMethodDictionary(dictionaryOf(cls), selector))
      return admitted(method, start) == foreignMethod ? 0 : method;
    cls = slotsOf(hdr(cls))[classSuperclassSlot];
  }
  return 0;
}

uint32_t findMethod(Oop selector, Oop cls) {
  cls = lookupClassOfWord(cls);
  for (;;) {
    uint32_t first, second;
    if (uint32_t nm = probeCache(selector, cls, first, second)) return nm;
    uint32_t victim = chooseVictim(first, second);
    if (Oop method = lookupCompiledMethod(cls, selector)) {
      uint32_t nm = nMethodForFound(method, selector);
      if (nm <= maxLookupCode) return nm;
      fillEntry(victim, cls, nm);
      return nm;
    }
    if (!hashedOneMore(selector, cls)) return lookupNotUnderstood;
  }
}

// The open PIC's miss: the cache is checked again after each class of the
// chain (another fill may have answered the pair meanwhile), the n-method
// answered is marked used, and the fills wait until the n-method is known.
uint32_t findMethodForOpenPIC(Oop selector, Oop cls, int cacheAlreadyProbed) {
  cls = lookupClassOfWord(cls);
  for (;;) {
    uint32_t first = firstProbe(selector, cls), second = secondProbe(first);
    uint32_t nm = 0;
    if (!cacheAlreadyProbed) nm = probeCache(selector, cls, first, second);
    PendingFill pending[maxPendingFills];
    uint32_t pendingCount = 0;
    if (!nm) {
      pending[pendingCount++] = {chooseVictim(first, second), cls};
      Oop method = 0;
      uint32_t steps = 0;
      if (!isClassLike(cls)) lookupDamagedChain(cls);
      for (Oop c = cls; c != nilOop() && !method; c = superclassOf(c, cls, steps)) {
        method = searchMethodDictionary(dictionaryOf(c), selector);
        if (method) method = admitted(method, cls);
        if (!method && (entryMatches(first, selector, cls) || entryMatches(second, selector, cls))) {
          nm = entryMatches(first, selector, cls) ? mCache[first].nm : mCache[second].nm;
          pendingCount = 0;
          break;
        }
      }
      if (!nm) {
        if (!method) {
          cacheAlreadyProbed = 0;
          if (hashedOneMore(selector, cls)) continue;
          return lookupNotUnderstood;
        }
        nm = nMethodForFound(method, selector);
        if (nm <= maxLookupCode) return nm;
      }
    }
    nmAt(nm)->age |= nmAgeUsed;
    for (uint32_t i = 0; i < pendingCount; i++) fillEntry(pending[i].entry, pending[i].cls, nm);
    return nm;
  }
}

int32_t initMCache(uint32_t base, uint32_t bytesAvailable) {
  uint32_t aligned = (base + 3) & ~3u;
  uint32_t used = aligned - base + mCacheBytes;
  if (used > bytesAvailable) return -1;
  mCache = (MethodCacheEntry *)(uintptr_t)aligned;
  linearSearchLimit = (qvtOptions & qoLinearMethodSearch) ? alwaysLinearSearchLimit : defaultLinearSearchLimit;
  clearMCache();
  return (int32_t)used;
}

void clearMCache(void) {
  for (uint32_t i = 0; i < mCacheEntries; i++) mCache[i] = {0, 0};
  for (uint8_t &b : mCacheNewBits) b = 0;
  resetBasicAccessCache();
}

void nmFlushLookupCache(void) {
  lookupTranslatorHooks.invalidateNMethods();
  clearMCache();
  lookupTranslatorHooks.invalidateNMethods();
}

// The translations are found by their own method words, whatever the
// header says now (the image may have edited it in place, so that it names
// another table). A method's are unlinked, so that frames running in them
// go on and the next aging frees them; a block's are taken out of their
// chains and freed unless a frame runs in one: a class's format change
// flushes whatever its dictionary holds while that code may be running.
void nmFlushCachedCodeForMethod(Oop method) {
  if (!isHeapOop(method)) return;
  lookupTranslatorHooks.invalidateInlinedSends(0, method);
  if ((hdr(method)->flags & fHashMask) == 0) return;
  if (unlinkNMethodsOf(method)) forgetEntriesOfMethod(method);
  dropBlockNMethodsOf(method);
}

bool codeHasNMethods(Oop code) {
  return isHeapOop(code) && (hdr(code)->flags & fHashMask) != 0 && hasNMethods(code);
}

// The n-methods of code were translated from its former contents; the
// contents decide nothing here.
void nmFlushCodeOfExchanged(Oop code) {
  if (codeHasNMethods(code)) nmFlushCachedCodeForMethod(code);
}

// A class's superclass or format was changed in place (instVarAt:put:):
// the sends linked and the methods cached for it were found along the old
// chain and checked against the old layout, and its own methods were
// translated for its old slots. All go, so that lookup decides again
// (methodRunsOn) and a method is translated again for the layout it runs on.
void nmClassLayoutChanged(Oop cls, bool format) {
  if (!isClassLike(cls)) return;
  Oop dictionary = dictionaryOf(cls);
  if (format && isHeapOop(dictionary) && dictionary != nilOop()) {
    uint32_t slots;
    const Oop *pairs = dictionaryPairs(dictionary, slots);
    for (uint32_t i = 1; pairs && i < slots; i += 2) nmFlushCachedCodeForMethod(pairs[i]);
  }
  nmFlushLookupCache();
}

void nmClassSlotStored(Oop o, uint32_t k, Oop old) {
  if ((k == (uint32_t)classSuperclassSlot || k == (uint32_t)classFormatSlot) && slotsOf(hdr(o))[k] != old &&
      isClassObject(o))
    nmClassLayoutChanged(o, k == (uint32_t)classFormatSlot);
}

// A selector without an identity hash may still be bound to n-methods and
// cached (a lookup that finds a method does not hash the selector), so it
// is flushed like any other.
void nmFlushLookupEntriesForSelector(Oop selector) {
  flushPICEntriesForSelector(selector);
  lookupTranslatorHooks.invalidateInlinedSends(selector, 0);
  if (!unlinkNMethodsBoundTo(selector)) return;
  for (uint32_t i = 0; i < mCacheEntries; i++)
    if (mCache[i].cls && nmAt(mCache[i].nm)->selector == selector) {
      mCache[i] = {0, 0};
      setNewBit(i, false);
    }
  resetBasicAccessCache();
}

// The class words of entries filled with new-space classes follow their
// classes through the scavenge that has just copied them.
void nmUpdateNewRefsFromMCache(void) {
  for (uint32_t i = 0; i < mCacheEntries; i++) {
    if (!(mCacheNewBits[i / 8] & (1u << (i % 8)))) continue;
    MethodCacheEntry &e = mCache[i];
    // A freed n-method empties its entry whatever happened to the class.
    if (e.cls != 0 && nmAt(e.nm)->usedSize == 0) {
      e = {0, 0};
      setNewBit(i, false);
      continue;
    }
    if (e.cls == 0 || !isNewOop(e.cls)) {
      setNewBit(i, false);
      continue;
    }
    if (!updateNewObjRef(&e.cls)) {
      e = {0, 0};
      setNewBit(i, false);
      continue;
    }
    if (!isNewOop(e.cls)) setNewBit(i, false);
  }
  forgetLastBasicAccessClass();
}

// A freed block keeps its selector word, and the next translation may take
// the same block: an entry left behind would answer another method's code.
void purgeMCacheOfFreedNMethods(void) {
  bool purged = false;
  for (uint32_t i = 0; i < mCacheEntries; i++) {
    MethodCacheEntry &e = mCache[i];
    if (e.cls == 0 || nmAt(e.nm)->usedSize != 0) continue;
    e = {0, 0};
    setNewBit(i, false);
    purged = true;
  }
  if (purged) resetBasicAccessCache();
}

// Entries of n-methods that were unlinked outside a flush of their own
// selector or method (their code inlined what changed): a probe must not
// answer them.
void purgeMCacheOfUnlinkedNMethods(void) {
  bool purged = false;
  for (uint32_t i = 0; i < mCacheEntries; i++) {
    MethodCacheEntry &e = mCache[i];
    if (e.cls == 0 || !(nmAt(e.nm)->flags & nmfUnlinked)) continue;
    e = {0, 0};
    setNewBit(i, false);
    purged = true;
  }
  if (purged) resetBasicAccessCache();
}

void resetLookupState(void) {
  mCache = staticMCache;
  mCacheVictimToggle = 0;
  lastUntranslatableMethod = 0;
  linearSearchLimit = (qvtOptions & qoLinearMethodSearch) ? alwaysLinearSearchLimit : defaultLinearSearchLimit;
  clearNTable();
  clearMCache();
}

}  // extern "C"

// basicAccessClass: the primitive numbers of a class's basic-access methods
// (the selectors of registry slots 27, 25 and, with a store, 26) compared
// with those of the four standard classes.
//
// Invariants: the cache (the last class asked, whether it was asked with
// the store, its answer, and the numbers of the standard classes) is
// emptied by every flush of lookup entries, so an answer never outlives a
// change of the methods it was computed from.
#include "stack/basicAccess.h"

#include "mman/mmRegistry.h"
#include "stack/lookup.h"

namespace {

constexpr int standardCount = 4;
constexpr int selectorCount = 3;
// The selectors in the order they are compared: slots 27, 25, then 26.
constexpr int accessSelectors[selectorCount] = {basicAccessSelector3X, basicAccessSelector1X, basicAccessSelector2X};
// Byte classes are tried in this order; Array stands alone.
constexpr int standardClasses[standardCount] = {byteStringClassX, byteArrayClassX, twoByteStringClassX, arrayClassX};

struct Cache {
  Oop lastClass;
  bool lastWithStore;
  Oop lastAnswer;
  uint32_t numbers[standardCount][selectorCount];  // 0: not yet known
} cache;

// The primitive number of the method that the class answers for the
// selector of slot x, or 0.
uint32_t accessPrimitive(Oop cls, int x) {
  uint32_t nm = findMethodForOpenPIC(sysOop(x), cls, 0);
  if (nm > maxLookupCode) return getPrimitiveNumber(nmAt(nm)->method);
  if (nm == lookupNoRoom) return getPrimitiveNumber(lastUntranslatableMethod);
  return 0;
}

uint32_t standardNumber(int k, int s) {
  uint32_t &n = cache.numbers[k][s];
  if (!n) n = accessPrimitive(sysOop(standardClasses[k]), accessSelectors[s]);
  return n;
}

bool sameNumbers(int k, const uint32_t *numbers, int count) {
  for (int s = 0; s < count; s++)
    if (standardNumber(k, s) != numbers[s]) return false;
  return true;
}

Oop computeAnswer(Oop cls, bool withStore) {
  int count = withStore ? selectorCount : selectorCount - 1;
  uint32_t numbers[selectorCount] = {};
  for (int s = 0; s < count; s++)
    if (!(numbers[s] = accessPrimitive(cls, accessSelectors[s]))) return 0;
  if (formatIsPointers(classFormat(cls))) return sameNumbers(3, numbers, count) ? sysOop(arrayClassX) : 0;
  for (int k = 0; k < 3; k++)
    if (sameNumbers(k, numbers, count)) return sysOop(standardClasses[k]);
  return 0;
}

}  // namespace

extern "C" {

Oop basicAccessClass(Oop cls, int withStore) {
  for (int x : standardClasses)
    if (cls == sysOop(x)) return cls;
  if (!isHeapOop(cls)) return 0;
  // An answer found with the store holds without it; a refusal with the
  // store says nothing about the question without it.
  bool store = withStore != 0;
  if (cls == cache.lastClass && (store == cache.lastWithStore || (cache.lastWithStore && cache.lastAnswer)))
    return cache.lastAnswer;
  Oop answer = computeAnswer(cls, store);
  cache.lastClass = cls;
  cache.lastWithStore = store;
  cache.lastAnswer = answer;
  return answer;
}

void resetBasicAccessCache(void) { cache = {}; }

void forgetLastBasicAccessClass(void) {
  cache.lastClass = 0;
  cache.lastWithStore = false;
  cache.lastAnswer = 0;
}

}  // extern "C"

// The primitive harness: sets up the call state that the glue keeps in the
// current stack page, calls the function by its kind, and reads the outcome
// the way the glue does (a short fixed-argument primitive fails only through
// failPrimitive, which plants primFailShort on top of the page; every other
// kind fails by answering 0). Without a current page the call gets a page of
// its own for its duration.
#include "primHarness.h"

#include <vector>

#include "stack/stackZone.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

using Prim0 = Oop (*)(Oop);
using Prim1 = Oop (*)(Oop, Oop);
using Prim2 = Oop (*)(Oop, Oop, Oop);
using Prim3 = Oop (*)(Oop, Oop, Oop, Oop);
using Prim4 = Oop (*)(Oop, Oop, Oop, Oop, Oop);
using Prim5 = Oop (*)(Oop, Oop, Oop, Oop, Oop, Oop);
using Prim6 = Oop (*)(Oop, Oop, Oop, Oop, Oop, Oop, Oop);
using PrimVar = Oop (*)(Oop, uint32_t, Oop *);

static Oop callFixed(void *f, Oop r, const std::vector<Oop> &a) {
  switch (a.size()) {
    case 0: return ((Prim0)f)(r);
    case 1: return ((Prim1)f)(r, a[0]);
    case 2: return ((Prim2)f)(r, a[0], a[1]);
    case 3: return ((Prim3)f)(r, a[0], a[1], a[2]);
    case 4: return ((Prim4)f)(r, a[0], a[1], a[2], a[3]);
    case 5: return ((Prim5)f)(r, a[0], a[1], a[2], a[3], a[4]);
    case 6: return ((Prim6)f)(r, a[0], a[1], a[2], a[3], a[4], a[5]);
  }
  return 0;
}

namespace {

alignas(stackPageBytes) uint8_t harnessPage[stackPageBytes];

// The current page, or the harness's own with a return address on top.
StackPage *callPage() {
  if (currentStack) return currentStack;
  StackPage *page = (StackPage *)harnessPage;
  *page = {};
  page->limit = pageAddress(page) + stackLimitOffset;
  page->savedFp = rootMarkerOf(page);
  page->savedSp = pageAddress(page) + rootReturnOffset;
  return page;
}

}  // namespace

PrimOutcome callPrimitive(uint32_t number, Oop receiver, std::initializer_list<Oop> args) {
  const PrimEntry *entry = getPrimEntry(number);
  std::vector<Oop> a(args);
  uint32_t n = (uint32_t)a.size();
  StackPage *saved = currentStack;
  StackPage *page = currentStack = callPage();
  uint32_t sp = page->savedSp;
  page->receiver = receiver;
  page->numArgs = n;
  page->failAddr = 0;
  page->primErr = 0;
  page->savedEsi = n >= 1 ? a[n >= 2 ? n - 2 : 0] : 0;
  page->savedEdi = n >= 2 ? a[n - 1] : 0;
  Oop result = 0;
  if (entry->function) {
    if (entry->kind == pkCVarArg) {
      // The return address, then arguments n-2 down to 1, then the receiver.
      std::vector<Oop> stack;
      stack.push_back(0);
      for (uint32_t i = n >= 2 ? n - 2 : 0; i >= 1; i--) stack.push_back(a[i - 1]);
      if (n > 2) stack.push_back(receiver);
      result = ((PrimVar)entry->function)(receiver, n, stack.data());
    } else {
      result = callFixed(entry->function, receiver, a);
    }
  }
  bool shortFixed = entry->function && entry->kind == pkCFixed && n <= 2;
  bool failed = !entry->function ||
                (shortFixed ? page->savedSp == sp - 4 && stackWord(page->savedSp) == (uint32_t)(uintptr_t)&primFailShort
                            : result == 0);
  Oop error = page->primErr;
  uint32_t failNumArgs = page->numArgs;
  page->savedSp = sp;
  page->receiver = 0;
  currentStack = saved;
  if (!entry->function) return {true, 0};
  return failed ? PrimOutcome{true, error, failNumArgs} : PrimOutcome{false, result};
}

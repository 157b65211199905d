// The primitive harness: sets up the call state that the glue keeps in the
// stack page, calls the function by its kind, and reads the outcome the way
// the glue does (a short fixed-argument primitive fails only through
// failPrimitive; every other kind fails by answering 0).
#include "primHarness.h"

#include <vector>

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

PrimOutcome callPrimitive(uint32_t number, Oop receiver, std::initializer_list<Oop> args) {
  const PrimEntry *entry = getPrimEntry(number);
  std::vector<Oop> a(args);
  uint32_t n = (uint32_t)a.size();
  primCallState = {};
  primCallState.receiver = receiver;
  primCallState.numArgs = n;
  if (n >= 1) primCallState.savedEsi = a[n >= 2 ? n - 2 : 0];
  if (n >= 2) primCallState.savedEdi = a[n - 1];
  if (!entry->function) return {true, 0};
  Oop result;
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
  bool shortFixed = entry->kind == pkCFixed && n <= 2;
  bool failed = shortFixed ? primCallState.failedShort != 0 : result == 0;
  primCallState.receiver = 0;
  return failed ? PrimOutcome{true, primCallState.primErr} : PrimOutcome{false, result};
}

// Method names for the debugging printers. Every word is checked before it
// is followed: a method, a class or a dictionary that is not a plausible
// object ends the search instead of being read.
#include "stack/lookupPrint.h"

#include "mman/mmDebugPrims.h"
#include "mman/mmRegistry.h"
#include "stack/dbCheck.h"
#include "stack/dbPrint.h"
#include "tran/methodHeader.h"

namespace {

constexpr uint32_t methodDictionarySlot = 1;
constexpr uint32_t ownerSlot = 1;  // of compiled code: the class, or a block's home method
constexpr int maxClassDepth = 1000;

// The flags byte of compiled code's header, or -1.
int headerByte(Oop method) {
  if (!dbPointersWithSlots(method, 2)) return -1;
  const char *bytes;
  int length;
  if (!dbByteObject(slotsOf(hdr(method))[0], &bytes, &length) || length < 1) return -1;
  return (uint8_t)bytes[0];
}

bool isBlockMethod(Oop method) {
  int b = headerByte(method);
  return b >= 0 && (b & mhBlock);
}

// The selector under which the dictionary holds the method, or 0.
Oop selectorIn(Oop dictionary, Oop method) {
  if (!dbPointersWithSlots(dictionary, 0)) return 0;
  Oop dictClass = dbClassOf(dictionary);
  uint32_t named = 0;
  if (dbPointersWithSlots(dictClass, classFormatSlot + 1) && isSmallInteger(slotsOf(hdr(dictClass))[classFormatSlot]))
    named = namedSlotsOfFormat(classFormat(dictClass));
  const ObjectHeader *h = hdr(dictionary);
  for (uint32_t i = named + 1; i < slotCount(h); i += 2)
    if (slotsOf(h)[i] == method) return slotsOf(h)[i - 1];
  return 0;
}

// The selector of the method in the first dictionary of the class chain
// that holds it (the class in *definer), or 0.
Oop findDefiner(Oop cls, Oop method, Oop *definer) {
  Oop c = cls;
  for (int depth = 0; depth < maxClassDepth && c != nilOop() && dbPointersWithSlots(c, methodDictionarySlot + 1);
       depth++) {
    if (Oop selector = selectorIn(slotsOf(hdr(c))[methodDictionarySlot], method)) {
      *definer = c;
      return selector;
    }
    c = slotsOf(hdr(c))[classSuperclassSlot];
  }
  return 0;
}

}  // namespace

extern "C" {

void printMethodFor(FILE *f, Oop receiver, Oop cls, Oop method) {
  if (isBlockMethod(method)) {
    fputs("[] in ", f);
    Oop home = slotsOf(hdr(method))[ownerSlot];
    for (int depth = 0; isBlockMethod(home) && depth < 64; depth++) home = slotsOf(hdr(home))[ownerSlot];
    method = home;
    if (receiver && dbClassOf(receiver) == sysOop(blockClassX) && dbPointersWithSlots(receiver, 2)) {
      Oop outer = slotsOf(hdr(receiver))[1];
      if (dbPointersWithSlots(outer, 6)) {
        receiver = slotsOf(hdr(outer))[3];
        cls = dbClassOf(receiver);
      }
    }
  }
  Oop owner = dbPointersWithSlots(method, 2) ? slotsOf(hdr(method))[ownerSlot] : 0;
  if (!cls) cls = owner;
  Oop c = 0, selector = findDefiner(cls, method, &c);
  // A receiver of another class (a block's, a dead frame's): the method's owner.
  if (!selector && owner && owner != cls && (selector = findDefiner(owner, method, &c))) cls = owner;
  printNameOfClass(f, cls);
  if (!selector) {
    fputs(">>unboundMethod\n", f);
    fflush(f);
    return;
  }
  if (c != cls) {
    fputc('(', f);
    printNameOfClass(f, c);
    fputc(')', f);
  }
  fputs(">>", f);
  printSelector(f, selector);
  fflush(f);
}

void printMethod(FILE *f, Oop method) { printMethodFor(f, 0, 0, method); }

void printMethodName(FILE *f, Oop receiver, Oop method) { printMethodFor(f, receiver, dbClassOf(receiver), method); }

}  // extern "C"

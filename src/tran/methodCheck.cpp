// The shape checks of methods and classes (see methodCheck.h).
#include "tran/methodCheck.h"

#include "mman/mmAccess.h"
#include "mman/mmRegistry.h"
#include "tran/methodHeader.h"

// The tests are ordered so that each one guards the next read: the reference before its header,
// the slot count before slot 0, the class before its format.
const char *methodObjectProblem(Oop method) {
  if (!isHeapOop(method) || method == 0) return "the method is no object";
  ObjectHeader *h = hdr(method);
  if (!hasPointers(h) || !h->dataPtr || slotCount(h) < 2) return "the method has fewer than two slots";
  Oop cls = classOf(method);
  if (!isClassLike(cls)) return "the method's class is no class";
  uint32_t format = classFormat(cls);
  if (!formatIsIndexable(format)) return "the method's class is not indexable";
  if (namedSlotsOfFormat(format) > slotCount(h)) return "the method has fewer slots than its class names";
  Oop bytes = slotsOf(h)[0];
  if (!isHeapOop(bytes) || bytes == 0 || hasPointers(hdr(bytes))) return "the method's bytecodes are no byte object";
  ObjectHeader *b = hdr(bytes);
  if (!b->dataPtr || sizeCode(b) == 0) return "the method has no bytecodes";
  uint32_t size = byteSize(b);
  MethodHeader mh;
  // A first byte of 0x80 selects the four-byte form, so a three-byte object fails here, as does a
  // marker 254 with fewer than two bytes after it.
  if (!mhDecode(bytesOf(b), size, mh) || (uint32_t)mh.headerSize > size) return "the method's header does not fit";
  return nullptr;
}

int methodArgCount(Oop method) {
  ObjectHeader *b = hdr(slotsOf(hdr(method))[0]);
  MethodHeader mh;
  // The result is ignored because methodObjectProblem has already decoded these bytes; a short
  // header 0x09 gives 2 arguments and 1 temporary.
  mhDecode(bytesOf(b), byteSize(b), mh);
  return mh.numArgs;
}

int selectorArgCount(Oop selector) {
  if (!isHeapOop(selector) || selector == 0) return -1;
  ObjectHeader *h = hdr(selector);
  if (hasPointers(h) || !h->dataPtr || sizeCode(h) == 0) return -1;
  const uint8_t *chars = bytesOf(h);
  uint32_t n = byteSize(h);
  uint8_t first = chars[0];
  bool word = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '_';
  // Only the first character decides, so a binary selector of two characters such as >= still
  // takes one argument.
  if (!word) return 1;
  int colons = 0;
  // at:put: counts 2 and size counts 0.
  for (uint32_t i = 0; i < n; i++) colons += chars[i] == ':';
  return colons;
}

// Allocation and stores for the materializer: old space only, grown on
// demand, every reference through the store check.
#include <algorithm>
#include <cstring>

#include "matBuild.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"

namespace mat {

// Words asked of the platform when old space is full: enough for the whole
// kernel in one or two steps.
static constexpr uint32_t growthWords = 1u << 18;

// Answers an object or throws, so callers need no null test.
static ObjectHeader *allocOld(Oop cls, uint32_t bytes, uint32_t flags, Oop fill) {
  if (ObjectHeader *h = allocInOldSpace(cls, 0, bytes, flags, fill, 0)) return h;
  // A small object still asks for 262144 words, which spares later allocations a growth step; a
  // body too big for that asks for its own block plus 1024 words.
  uint32_t words = std::max(growthWords, bodyBlockWords(bytes) + 1024);
  if (growOldSpace((int32_t)words))
    if (ObjectHeader *h = allocInOldSpace(cls, 0, bytes, flags, fill, 0)) return h;
  // Reached when growing failed or did not help; only the last argument differs from the earlier
  // tries.
  if (ObjectHeader *h = allocInOldSpace(cls, 0, bytes, flags, fill, 1)) return h;
  throw BuildFailure{"old space cannot supply " + std::to_string(bytes) + " bytes"};
}

// Reads the format from the class object, which must already be written. With two named slots and
// indexed 3, a pointer class gets five slots, 20 bytes; for a byte class indexed is the byte count
// itself.
ObjectHeader *newInstance(Oop cls, uint32_t indexed, uint32_t extraFlags) {
  uint32_t format = classFormat(cls);
  if (formatIsPointers(format)) {
    uint32_t slots = namedSlotsOfFormat(format) + indexed;
    return allocOld(cls, slots * 4, flagsPointers | gcSpecialFlagsOfFormat(format) | extraFlags, nilOop());
  }
  return allocOld(cls, indexed, flagsBytes | extraFlags, 0);
}

ObjectHeader *newPointers(Oop cls, uint32_t slots) { return allocOld(cls, slots * 4, flagsPointers, nilOop()); }

Oop newArray(uint32_t size) { return oopOf(newInstance(sysOop(arrayClassX), size)); }

// The class must have a byte format: with a pointer format size would count slots, and the copy
// would overwrite references.
Oop newBytes(Oop cls, const void *bytes, uint32_t size, uint32_t extraFlags) {
  ObjectHeader *h = newInstance(cls, size, extraFlags);
  if (size) std::memcpy(bytesOf(h), bytes, size);
  return oopOf(h);
}

// An object that already has the wanted count is left alone. Going from 3 to 7 slots asks for
// exactly 4 more, and any other answer counts as failure.
void resizeSlots(Oop object, uint32_t slots) {
  ObjectHeader *h = hdr(object);
  uint32_t current = slotCount(h);
  if (slots > current) {
    uint32_t extra = slots - current;
    if (growOldObject(h, extra, extra) != extra) {
      if (!growOldSpace((int32_t)growthWords) || growOldObject(h, extra, extra) != extra)
        throw BuildFailure{"old space cannot grow a class"};
    }
  } else if (slots < current && shrinkOldObject(h, current - slots, 0) != current - slots) {
    throw BuildFailure{"old space cannot shrink a class"};
  }
}

void put(Oop holder, uint32_t slot, Oop value) { storeSlot(hdr(holder), slot, value, __FILE__, __LINE__); }

// The position in the class's full variable list serves as the slot number, so that list must
// follow the object's layout.
int ivarIndex(const stc::LibraryModel &lib, const std::string &className, bool classSide, const std::string &var) {
  std::vector<std::string> vars = lib.allInstVars(className, classSide);
  auto it = std::find(vars.begin(), vars.end(), var);
  return it == vars.end() ? -1 : (int)(it - vars.begin());
}

// The index comes from className, not from holder, so the two must agree.
void putNamed(const stc::LibraryModel &lib, Oop holder, const std::string &className, bool classSide,
              const std::string &var, Oop value) {
  int i = ivarIndex(lib, className, classSide, var);
  if (i >= 0) put(holder, (uint32_t)i, value);
}

uint32_t namedSlotsOf(const stc::LibraryModel &lib, const std::string &className, bool classSide) {
  return namedSlotsOfFormat(lib.format(className, classSide));
}

}  // namespace mat

// Freeing one object at once, in whatever space it lives. A header that is
// marked or in the rt may still be referred to, so it stays as an empty
// ByteArray instead of going onto the free-header list.
#include "mman/mmRecycle.h"

#include "mman/mmFixedSpace.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"

void recycleObj(ObjectHeader *h) {
  if (isNewObj(h)) {
    recycleNewObj(h);
    return;
  }
  if (isPermObj(h)) {
    recyclePermObj(h);
    return;
  }
  uint32_t code = sizeCode(h);
  if (code == sizeCodeLarge) {
    reRegisterLargeObj(h, nullptr);
  } else if (code == sizeCodeFixed) {
    reRegisterFixedObj(h, nullptr);
  } else if (h->dataPtr && isOldAddress(h->dataPtr)) {
    uint32_t *block = bodyOf(h) - (code == sizeCodeExtended ? 1 : 0);
    freeOldData(block, bodyBlockWords(byteSize(h)));
  }
  freeOldHeader(h);
}

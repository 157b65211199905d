// Lists the primitive table as the engine has it after loading an image:
// one line "number arguments kind" per registered number, first with the
// window-system numbers still reserved (bound on demand), then, after the
// marker line "gui", the entries the bound window-system module replaced
// or added. The primitive fuzzer (fuzzprims.py) calls every number listed.
//
//   quelmar-primtable image.im
#include <cstdio>

#include "ext/exError.h"
#include "ext/exOption.h"
#include "mman/mmLoad.h"
#include "plat/platform.h"
#include "plat/unxLoadGUI.h"
#include "tran/primTable.h"

namespace {

struct Row {
  void *function;
  int numArgs, kind;
};

Row rows[maxPrimNumber + 1];

bool registered(const PrimEntry *e) { return e != &defaultPrimEntry && e->function; }

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s image.im\n", argv[0]);
    return 2;
  }
  initError();
  pdInitPlatform();
  showHerald = 0;
  if (!loadImageFile(argv[1])) return 1;
  for (uint32_t n = 0; n <= maxPrimNumber; n++) {
    const PrimEntry *e = getPrimEntry(n);
    if (!registered(e)) continue;
    rows[n] = {e->function, e->numArgs, e->kind};
    printf("%u %d %d\n", n, e->numArgs, e->kind);
  }
  if (loadGUI()) {
    fprintf(stderr, "the window-system module did not bind\n");
    return 1;
  }
  printf("gui\n");
  for (uint32_t n = 0; n <= maxPrimNumber; n++) {
    const PrimEntry *e = getPrimEntry(n);
    if (!registered(e)) continue;
    const Row &r = rows[n];
    if (r.function != e->function || r.numArgs != e->numArgs || r.kind != e->kind)
      printf("%u %d %d\n", n, e->numArgs, e->kind);
  }
  return 0;
}

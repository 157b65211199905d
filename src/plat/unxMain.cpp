// The process entry of the Linux build; kept apart from the engine library so
// that test programs can link the engine with their own main.
#include "ext/exOption.h"
#include "plat/platform.h"

int main(int argc, char **argv) {
  showHerald = 1;
  return oeMain(argc, argv);
}

// quelmar-build DESCRIPTION IMAGE: makes an image file from a description.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "builder.h"

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: quelmar-build description.txt image.im\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    fprintf(stderr, "quelmar-build: cannot read %s\n", argv[1]);
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  BuildDescription d;
  std::string error;
  bool parsed = parseDescription(text.str(), d, error);
  if (parsed) resolveSourcePaths(d, argv[1]);
  if (!parsed || !buildMemory(d, error) || !writeBuiltImage(d, argv[2], error)) {
    // Lines before the last (compile errors, file:line: message) go out as
    // they are; the last names the description.
    size_t last = error.rfind('\n');
    if (last != std::string::npos) fprintf(stderr, "%s\n", error.substr(0, last).c_str());
    fprintf(stderr, "quelmar-build: %s: %s\n", argv[1], error.substr(last == std::string::npos ? 0 : last + 1).c_str());
    return 1;
  }
  return 0;
}

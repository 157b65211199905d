// quelmar-swap IN OUT: writes IN turned into the other byte order to OUT.
#include <cstdio>
#include <fstream>
#include <iterator>

#include "swapImage.h"

// Reads the whole input into memory, reverses it there and opens the output only afterwards, so a
// refused image leaves an existing output file untouched. Exit status 2 means wrong usage, 1 a
// failed read, conversion or write.
int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: quelmar-swap in.im out.im\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    fprintf(stderr, "quelmar-swap: cannot read %s\n", argv[1]);
    return 1;
  }
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string error;
  if (!swapImageBytes(file, error)) {
    fprintf(stderr, "quelmar-swap: %s: %s\n", argv[1], error.c_str());
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary);
  out.write((const char *)file.data(), (std::streamsize)file.size());
  return out ? 0 : 1;
}

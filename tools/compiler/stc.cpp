// quelmar-stc: compiles Smalltalk class libraries in chunk format and prints
// errors ("file:line: message", exit status 1) or, on request, the
// disassembly of the compiled methods.
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "disasm.h"
#include "library.h"
#include "verify.h"

using namespace stc;

// Command-line driver that builds one library from all the given paths, then verifies each method
// of both class sides and prints the disassemblies asked for. Source errors end the run before any
// method is verified. Exit status 2 means wrong usage, 1 a source error, a verifier finding or a
// requested method that does not exist, and 0 success.
static void usage() {
  std::fprintf(stderr,
               "usage: quelmar-stc [-d] [-m Class>>selector] file-or-directory...\n"
               "  compiles the chunk-format sources (a directory: its *.st files)\n"
               "  -d                 print the disassembly of every method\n"
               "  -m Class>>selector print the disassembly of one method ('Class class>>sel' for the class side)\n");
}

int main(int argc, char **argv) {
  bool all = false;
  std::vector<std::string> wanted, paths;
  for (int i = 1; i < argc; i++) {
    if (!std::strcmp(argv[i], "-d")) all = true;
    else if (!std::strcmp(argv[i], "-m") && i + 1 < argc) wanted.push_back(argv[++i]);
    else if (argv[i][0] == '-') {
      // An -m with nothing after it ends up here too, as it has no title to take.
      usage();
      return 2;
    } else paths.push_back(argv[i]);
  }
  if (paths.empty()) {
    usage();
    return 2;
  }
  LibraryBuild b = buildLibraryFromFiles(paths);
  for (const Diagnostic &d : b.errors) std::fprintf(stderr, "%s\n", formatDiagnostic(d).c_str());
  if (!b.errors.empty()) return 1;
  size_t methods = 0;
  std::vector<std::string> found;
  bool sound = true;
  for (const ClassModel &c : b.lib.classes)
    for (const auto *list : {&c.methods, &c.classMethods})
      for (const MethodModel &m : *list) {
        methods++;
        // the compiler's own check of its output: a finding is a compiler fault
        for (const std::string &p : verifyMethod(m, &b.lib)) {
          std::fprintf(stderr, "%s:%d: internal error: %s\n", m.file.c_str(), m.line, p.c_str());
          sound = false;
        }
        std::string title = methodTitle(m);
        bool pick = all;
        // The whole title has to match, including " class" for the class side. Matches are
        // remembered even under -d, so the check for missing methods below works either way.
        for (const std::string &w : wanted)
          if (w == title) {
            pick = true;
            found.push_back(w);
          }
        if (pick) std::printf("%s\n", disassemble(m).c_str());
      }
  // Tested only after the loop, so one run reports the findings of every method.
  if (!sound) return 1;
  for (const std::string &w : wanted)
    if (std::find(found.begin(), found.end(), w) == found.end()) {
      std::fprintf(stderr, "quelmar-stc: no method %s\n", w.c_str());
      return 1;
    }
  std::printf("%zu classes, %zu methods compiled\n", b.lib.classes.size(), methods);
  return 0;
}

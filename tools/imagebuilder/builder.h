// The image builder: a small object memory made in-process with the engine's
// own code, written as an image file with the engine's snapshot writer.
//
// A description is a text file of lines (blank lines and lines starting with
// '#' are ignored); numbers are decimal or 0x-hexadecimal:
//   space <name> <words>      a space's size when the memory is made: code,
//                             survivor, eden, large, fixed, perm, old, stack,
//                             headroom (old words grown beyond the reserve)
//   factor <name> <value>     a header size factor (1/10000 of the default):
//                             eden, survivor, large, stack, code, headroom,
//                             fixed, scavenge, tenure, largetenure
//   policy normal|promote|demote   the load policy the image records
//   flag ieee|noherald        header flags (IEEE float results, no herald)
//   herald <text>             the herald string (rest of the line)
//   object <space> <kind> <count> <size>
//                             count objects in past, old, perm, large or
//                             fixed space; kinds: array (size slots), weak
//                             (size slots), bytes, string, symbol, largeint
//                             (size bytes), twobyte (size characters),
//                             float, double (size ignored)
//   garbage <count> <bytes>   old objects made and freed again, leaving free
//                             data chunks and free headers behind
//   free large|fixed <every>  gives back the body of every n-th object made
//                             in that space (from the first), leaving free
//                             blocks; the header becomes an empty ByteArray
//   kernel <dir> / source <file.st>   Smalltalk source compiled into the
//                             memory (paths relative to the description);
//                             its classes replace the boot kernel's,
//                             and the library supplies the scheduler and the
//                             registry's tables (no object lines then)
//   start <Class> [selector]  with sources: the process that runs first
//                             resumes that class-side method (default
//                             selector start)
//   patch <Class>>sel> <offset> <byte>   with sources: overwrites a byte of
//                             a compiled method's bytecodes (offset from the
//                             first byte of its header), e.g. to plant a bad
//                             bytecode; "Class class>>sel" for the class side
//   unregister <slot>         with sources: puts nil in a registry slot
// The registry gets the special selectors (slot 17) and a weak tombstone
// (slot 37) besides the boot kernel. Every object made by object lines is reachable from the literals of the
// method that the active process's suspended context runs; pointer objects
// refer to each other across spaces, byte objects hold a pattern.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "mman/mmImage.h"
#include "mman/mmKernel.h"

struct ObjectSpec {
  std::string space, kind;
  uint32_t count = 0, size = 0;
};

// Size factors an image gets unless its description names them (10000 is
// the engine's default size): eden 4 MB, survivor spaces 1 MB, large space
// 4 MB, old-space headroom 8 MB.
constexpr uint32_t defaultEdenFactor = 136533;
constexpr uint32_t defaultSurvivorFactor = 170667;
constexpr uint32_t defaultLargeFactor = 204800;
constexpr uint32_t defaultHeadroomFactor = 80000;

struct BuildDescription {
  SpaceSizes sizes;
  ImageHeader factors = {};  // only the size factors are used
  int policy = loadNormal;
  bool ieee = false, hideHerald = false;
  std::string herald;
  std::vector<ObjectSpec> objects;
  std::vector<std::pair<uint32_t, uint32_t>> garbage;  // count, bytes
  std::vector<std::pair<std::string, uint32_t>> frees;  // space, every
  std::vector<std::string> kernelDirs, sources;
  std::string startClass, startSelector = "start";
  struct Patch {
    std::string method;
    uint32_t offset, byte;
  };
  std::vector<Patch> patches;
  std::vector<uint32_t> unregistered;
  bool compiles() const { return !kernelDirs.empty() || !sources.empty(); }
};

// Parses a description; false with a "line N: ..." message on error.
bool parseDescription(const std::string &text, BuildDescription &out, std::string &error);
// Makes the memory the description asks for (it stays in place, so that
// tests can compare it with what a load makes of the file).
bool buildMemory(const BuildDescription &d, std::string &error);
// Writes the memory made by buildMemory with the engine's snapshot writer.
bool writeBuiltImage(const BuildDescription &d, const std::string &path, std::string &error);

// Makes the relative kernel and source paths of a description relative to
// the directory of the description file.
void resolveSourcePaths(BuildDescription &d, const std::string &descriptionPath);
// Compiles the description's Smalltalk sources, materialises them in the
// boot memory and makes the startup process; false with a message.
bool compileSourcesIntoMemory(const BuildDescription &d, std::string &error);

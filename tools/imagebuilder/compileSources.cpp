// The builder's Smalltalk step: the description's sources compiled into one
// library, materialised in the boot memory, and the process that runs first.
#include <initializer_list>
#include <string>
#include <vector>

#include "builder.h"
#include "library.h"
#include "materialize.h"
#include "mman/mmRegistry.h"

// Turns a build description into a populated boot memory. Relative paths are anchored at the
// description's own directory, then the kernel directories and after them the sources are compiled
// as one library, which is materialised, given its startup process and patched. The paths are
// compiled as they stand, so they must be resolved beforehand, and just once: "conf/boot" turns
// "src" into "conf/src", and a second call would give "conf/conf/src".
void resolveSourcePaths(BuildDescription &d, const std::string &descriptionPath) {
  size_t slash = descriptionPath.rfind('/');
  if (slash == std::string::npos) return;
  std::string directory = descriptionPath.substr(0, slash + 1);
  for (std::vector<std::string> *paths : {&d.kernelDirs, &d.sources})
    for (std::string &path : *paths)
      if (!path.empty() && path[0] != '/') path = directory + path;
}

bool compileSourcesIntoMemory(const BuildDescription &d, std::string &error) {
  std::vector<std::string> paths = d.kernelDirs;
  paths.insert(paths.end(), d.sources.begin(), d.sources.end());
  stc::LibraryBuild build = stc::buildLibraryFromFiles(paths);
  if (!build.errors.empty()) {
    // Every error on a line of its own, as editors read them, then the count.
    for (const stc::Diagnostic &e : build.errors) error += stc::formatDiagnostic(e) + "\n";
    size_t n = build.errors.size();
    error += std::to_string(n) + (n == 1 ? " compile error" : " compile errors");
    return false;
  }
  mat::Materialized m = mat::materializeLibrary(build.lib);
  // Creating the process can add a problem of its own, hence the second test of m.
  if (m.ok()) mat::createStartupProcess(m, {d.startClass, d.startSelector});
  if (!m.ok()) {
    error = m.problems.front();
    return false;
  }
  for (const BuildDescription::Patch &p : d.patches) {
    auto found = m.methods.find(p.method);
    if (found == m.methods.end()) {
      error = "patch: no method " + p.method;
      return false;
    }
    ObjectHeader *bytes = hdr(slotsOf(hdr(found->second))[0]);
    // The offset counts from zero, so ten bytecodes accept offsets 0 to 9 and refuse 10.
    if (hasPointers(bytes) || p.offset >= byteSize(bytes)) {
      error = "patch: offset " + std::to_string(p.offset) + " is outside the bytecodes of " + p.method;
      return false;
    }
    bytesOf(bytes)[p.offset] = (uint8_t)p.byte;
  }
  // Comes last because materialising fills the registry, which would undo an earlier reset to nil.
  for (uint32_t slot : d.unregistered) registerSysOop(nilOop(), (int)slot);
  return true;
}

// Class libraries in chunk format: reading, defining and compiling.
//
// A source file is a sequence of chunks ended by '!' ('!!' stands for one
// '!'). A chunk is a definition (a class definition message such as
// `Object subclass: #Foo instanceVariableNames: 'a b' classVariableNames: ''
// package: 'Kernel'`, `Foo class instanceVariableNames: 'x'`, `Foo comment:
// '...'`, or `Smalltalk at: #Name put: nil` for a global), or it opens a
// method section (`!Foo methodsFor: 'accessing'!`, `!Foo class methodsFor:
// '...'!`) whose method chunks run up to an empty chunk.
#pragma once
#include <string>
#include <vector>

#include "diag.h"
#include "model.h"

namespace stc {

struct SourceText {
  std::string path; // as errors name it
  std::string text;
};

struct LibraryBuild {
  LibraryModel lib;
  std::vector<Diagnostic> errors; // empty when everything compiled
};

// Defines every class of all texts first, then compiles every method, so
// that files may refer to each other in any order. Errors do not stop the
// build: each bad definition or method is reported and skipped.
LibraryBuild buildLibrary(const std::vector<SourceText> &sources);

// Reads the files (a directory stands for its *.st files in name order) and
// builds them; an unreadable file is an error of the build.
LibraryBuild buildLibraryFromFiles(const std::vector<std::string> &paths);

// The *.st files of a directory, sorted by name.
std::vector<std::string> sourceFilesIn(const std::string &directory);

} // namespace stc

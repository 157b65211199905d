// The method compiler: Smalltalk method source to a method model.
#pragma once
#include <string>

#include "model.h"

namespace stc {

struct MethodSource {
  std::string className;
  bool classSide = false;
  std::string category;
  std::string text;
  std::string file;
  int line = 1; // line of the first character of text
  bool endsAtBang = false; // the chunk of text was ended by a single !
};

// Compiles one method in the context of the library (instance variables,
// class variables and globals come from it; the class need not be in it, in
// which case it has no variables). Throws CompileError.
MethodModel compileMethod(const LibraryModel &lib, const MethodSource &src);

} // namespace stc

// The bytecode verifier: what the translator relies on, checked on the
// compiler's output (valid instructions, jumps that land on instructions
// with one stack depth, loops closed in order, enough frame, literals and
// temporaries that exist).
#pragma once
#include <string>
#include <vector>

#include "model.h"

namespace stc {

// The problems found in the method and its blocks (empty when it is sound).
// With a library, instance variable indices are checked against the class.
std::vector<std::string> verifyMethod(const MethodModel &m, const LibraryModel *lib = nullptr);

} // namespace stc

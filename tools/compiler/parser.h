// The parser: tokens of one method to its parse tree.
#pragma once
#include <string>

#include "ast.h"

namespace stc {

// Parses a method (pattern, pragmas, temporaries, statements). Lines start
// at firstLine. Throws CompileError on a syntax error.
MethodNode parseMethod(const std::string &source, const std::string &file, int firstLine);

// Parses just the message pattern of a method source: its selector, or an
// empty string when the text does not start with one.
std::string parseSelector(const std::string &source);

} // namespace stc

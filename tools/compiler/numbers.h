// Number literals: Smalltalk's integer, radix, exponent and float syntax.
#pragma once
#include <cstddef>
#include <string>

#include "model.h"

namespace stc {

// Scans a number literal at text[0..size) (text[0] is a digit). On success
// answers true, sets length to the characters used and fills out (a
// SmallInteger, LargeInteger, Float or Double literal). On a malformed
// number answers false with a message in error.
bool scanNumber(const char *text, size_t size, size_t &length, Literal &out, std::string &error);

// The integer literal of a magnitude (little-endian bytes) and sign: a
// SmallInteger when it fits, else a LargeInteger with the bytes normalised.
Literal integerLiteral(std::vector<uint8_t> magnitude, bool negative);

// The literal negated (numbers only).
Literal negateNumber(const Literal &lit);

} // namespace stc

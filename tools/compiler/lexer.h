// The scanner: Smalltalk source text to tokens with line numbers.
#pragma once
#include <string>
#include <vector>

#include "model.h"

namespace stc {

enum class Tok : uint8_t {
  Ident,      // foo
  Keyword,    // foo:
  Binary,     // + - <= ->  (also | < > in their special roles)
  Literal,    // number, character, string or symbol: lit
  ArrayOpen,  // #(
  BytesOpen,  // #[
  LBrace,     // {
  RBrace,     // }
  LParen,     // (
  RParen,     // )
  LBracket,   // [
  RBracket,   // ]
  Caret,      // ^
  Period,     // .
  Semicolon,  // ;
  Colon,      // : (block argument)
  Assign,     // :=
  End,
};

struct Token {
  Tok kind = Tok::End;
  std::string text; // identifier, keyword or binary selector; the source text otherwise
  Literal lit;
  int line = 0;
  size_t pos = 0, end = 0; // byte offsets in the source
};

// Scans the whole text; line numbers start at firstLine. Throws CompileError
// (with file) on an unterminated string, comment or a character that starts
// no token.
std::vector<Token> scanTokens(const std::string &text, const std::string &file, int firstLine);

// A string literal's or symbol's characters from UTF-8 source bytes (bytes
// that are not valid UTF-8 stand for themselves).
std::u32string decodeUtf8(const std::string &bytes);

} // namespace stc

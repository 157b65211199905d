// The scanner. Source files are UTF-8; identifiers and selectors are ASCII,
// string, symbol and character literals may hold any code point.
#include "lexer.h"

#include <cctype>

#include "diag.h"
#include "numbers.h"

namespace stc {

// Turns Smalltalk source text into a vector of tokens in one pass from left to right. scanTokens
// sets up a Scanner and calls run, which skips blanks and comments, picks the token kind by the
// first character and appends the token through push or literal. The helpers share the cursor i
// and the line count, and a token's end is taken from i, so the cursor must be past the token
// before it is appended. String and symbol text is gathered as raw bytes and then decoded by
// decodeUtf8. An error throws at once, so no partial token list comes back.
static bool isBinaryChar(char c) {
  switch (c) {
  case '+': case '-': case '*': case '/': case '\\': case '<': case '>': case '=':
  case '~': case '@': case '%': case '|': case '&': case '?': case ',':
    return true;
  default:
    return false;
  }
}

// The cast matters: bytes of a UTF-8 sequence are negative where char is signed, and std::isalpha
// is undefined for such values.
static bool isIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
static bool isIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Decodes one UTF-8 sequence at s[i]; answers the code and advances i.
static char32_t decodeOne(const std::string &s, size_t &i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  int extra = (c & 0xe0) == 0xc0 ? 1 : (c & 0xf0) == 0xe0 ? 2 : (c & 0xf8) == 0xf0 ? 3 : 0;
  // A byte that leads no sequence, or whose sequence would run past the end, is answered as itself
  // and i moves by one, so decodeUtf8's loop makes progress on any input. With a 3-byte lead and
  // only 2 bytes left, i + 2 equals the size and the lead stands alone.
  if (extra == 0 || i + extra >= s.size()) {
    i++;
    return c;
  }
  // The mask keeps the lead byte's payload bits: 0x1f, 0x0f or 0x07 for 1, 2 or 3 extra bytes.
  // Bytes c3 a9 give 3, then (3 << 6) | 0x29 = 0xe9.
  char32_t code = c & (0x3f >> extra);
  for (int k = 1; k <= extra; k++) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    // Only the lead byte is consumed here, so the bytes after it are decoded afresh by the next
    // call.
    if ((d & 0xc0) != 0x80) {
      i++;
      return c;
    }
    code = (code << 6) | (d & 0x3f);
  }
  i += extra + 1;
  return code;
}

std::u32string decodeUtf8(const std::string &bytes) {
  std::u32string out;
  for (size_t i = 0; i < bytes.size();) out += decodeOne(bytes, i);
  return out;
}

namespace {

struct Scanner {
  // References, not copies: the text and the file name must outlive the scanner. scanTokens fills
  // the members by position, so their order matters.
  const std::string &src;
  const std::string &file;
  size_t i = 0;
  int line;
  std::vector<Token> out;

  [[noreturn]] void fail(const std::string &msg) { throw CompileError(file, line, msg); }
  // Lets callers look ahead without a bounds test. A real NUL byte gives the same answer as the
  // end, so the end itself is detected by comparing i with the size.
  char at(size_t k) const { return k < src.size() ? src[k] : '\0'; }

  // Needed wherever the skipped character may be a newline, or later tokens get wrong lines.
  // Requires i to be inside the text.
  void advance() {
    if (src[i] == '\n') line++;
    i++;
  }

  void skipBlanks() {
    // Blanks and comments may alternate, hence the loop. A doubled quote inside a comment needs no
    // case of its own: it ends one comment and starts the next.
    for (;;) {
      while (i < src.size() && std::isspace(static_cast<unsigned char>(src[i]))) advance();
      if (at(i) != '"') return;
      int startLine = line;
      advance();
      while (i < src.size() && src[i] != '"') advance();
      if (i >= src.size()) {
        // By now the line count has reached the end of the text; the error should name the line
        // where the comment opened.
        line = startLine;
        fail("unterminated comment");
      }
      advance();
    }
  }

  void push(Tok kind, size_t start, std::string text) {
    Token t;
    t.kind = kind;
    t.text = std::move(text);
    t.pos = start;
    t.end = i;
    t.line = line;
    out.push_back(std::move(t));
  }

  // Answers the bytes between the quotes with each doubled quote reduced to one, so 'it''s' gives
  // it's. Expects i on the opening quote and leaves it past the closing one.
  std::string quoted() {
    int startLine = line;
    std::string bytes;
    advance(); // opening quote
    for (;;) {
      if (i >= src.size()) {
        line = startLine;
        fail("unterminated string");
      }
      if (src[i] == '\'') {
        if (at(i + 1) == '\'') {
          bytes += '\'';
          advance();
          advance();
          continue;
        }
        advance();
        return bytes;
      }
      bytes += src[i];
      advance();
    }
  }

  void literal(size_t start, Literal lit, int litLine) {
    Token t;
    t.kind = Tok::Literal;
    // The text is the raw source slice, with quotes or # included; the value is in lit. Since a
    // string can span lines, run saves the line before reading it and passes that one.
    t.text = src.substr(start, i - start);
    t.lit = std::move(lit);
    t.pos = start;
    t.end = i;
    t.line = litLine;
    out.push_back(std::move(t));
  }

  void symbol(size_t start) {
    // after '#': keywords (foo:bar:), an identifier, a binary selector or a quoted string
    Literal lit;
    lit.kind = LitKind::Symbol;
    std::string s;
    if (at(i) == '\'') {
      lit.text = decodeUtf8(quoted());
      literal(start, lit, line);
      return;
    }
    if (isIdentStart(at(i))) {
      while (isIdentStart(at(i))) {
        // Each round takes one keyword part: #at:put: collects at: and then put:. In #at:put the
        // second round finds no colon, so the symbol is at: and put is left for the next token.
        size_t k = i;
        while (isIdentChar(at(k))) k++;
        if (at(k) == ':' && at(k + 1) != '=') {
          s += src.substr(i, k + 1 - i);
          i = k + 1;
          continue;
        }
        if (s.empty() || s.back() != ':') {
          s += src.substr(i, k - i);
          i = k;
        }
        break;
      }
    } else if (isBinaryChar(at(i))) {
      while (isBinaryChar(at(i))) s += src[i++];
    } else {
      fail("symbol expected after #");
    }
    lit.text = decodeUtf8(s);
    literal(start, lit, line);
  }

  void run() {
    for (;;) {
      skipBlanks();
      if (i >= src.size()) {
        push(Tok::End, i, "");
        if (out.size() > 1) out.back().line = out[out.size() - 2].line; // errors at the end name the last line
        return;
      }
      size_t start = i;
      char c = src[i];
      if (isIdentStart(c)) {
        while (isIdentChar(at(i))) i++;
        // The test for = keeps x:=3 from being read as the keyword x: followed by =; it gives an
        // identifier, then an assignment.
        if (at(i) == ':' && at(i + 1) != '=') {
          i++;
          push(Tok::Keyword, start, src.substr(start, i - start));
        } else {
          push(Tok::Ident, start, src.substr(start, i - start));
        }
      } else if (std::isdigit(static_cast<unsigned char>(c))) {
        Literal lit;
        size_t len = 0;
        std::string err;
        if (!scanNumber(src.data() + i, src.size() - i, len, lit, err)) fail(err);
        i += len;
        literal(start, lit, line);
      } else if (c == '$') {
        if (i + 1 >= src.size()) fail("character expected after $");
        i++;
        int l = line;
        size_t k = i;
        // Decoding moves a separate index k, then advance walks i up to it, so that a newline
        // taken as the character is still counted.
        char32_t code = decodeOne(src, k);
        while (i < k) advance();
        Literal lit;
        lit.kind = LitKind::Character;
        lit.code = code;
        literal(start, lit, l);
      } else if (c == '\'') {
        int l = line;
        Literal lit;
        lit.kind = LitKind::String;
        lit.text = decodeUtf8(quoted());
        literal(start, lit, l);
      } else if (c == '#') {
        i++;
        if (at(i) == '(') {
          i++;
          push(Tok::ArrayOpen, start, "#(");
        } else if (at(i) == '[') {
          i++;
          push(Tok::BytesOpen, start, "#[");
        } else {
          symbol(start);
        }
      } else if (c == ':') {
        i++;
        if (at(i) == '=') {
          i++;
          push(Tok::Assign, start, ":=");
        } else {
          push(Tok::Colon, start, ":");
        }
      } else if (isBinaryChar(c)) {
        // In 3--4 the loop stops before the second minus, which gives two Binary tokens and then
        // the number 4. A minus is not made part of a number token here.
        i++;
        // A minus that starts a negative number ends the selector before it.
        while (isBinaryChar(at(i)) && !(at(i) == '-' && std::isdigit(static_cast<unsigned char>(at(i + 1)))))
          i++;
        push(Tok::Binary, start, src.substr(start, i - start));
      } else {
        Tok kind;
        switch (c) {
        case '{': kind = Tok::LBrace; break;
        case '}': kind = Tok::RBrace; break;
        case '(': kind = Tok::LParen; break;
        case ')': kind = Tok::RParen; break;
        case '[': kind = Tok::LBracket; break;
        case ']': kind = Tok::RBracket; break;
        case '^': kind = Tok::Caret; break;
        case '.': kind = Tok::Period; break;
        case ';': kind = Tok::Semicolon; break;
        default: {
          std::string shown = std::isprint(static_cast<unsigned char>(c)) ? std::string(1, c) : "\\x" + std::to_string(static_cast<unsigned char>(c));
          // fail does not return, so kind is set whenever control gets past the switch.
          fail("unexpected character '" + shown + "'");
        }
        }
        i++;
        push(kind, start, std::string(1, c));
      }
    }
  }
};

} // namespace

std::vector<Token> scanTokens(const std::string &text, const std::string &file, int firstLine) {
  Scanner s{text, file, 0, firstLine, {}};
  s.run();
  // A member of a local object is not moved implicitly on return; without std::move the vector
  // would be copied.
  return std::move(s.out);
}

} // namespace stc

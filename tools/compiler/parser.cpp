// Recursive-descent parser for Smalltalk methods.
//
// Grammar (precedence from loosest): statement := '^' expr | expr;
// expr := ident ':=' expr | cascade; cascade := keywordExpr (';' message)*;
// keywordExpr := binaryExpr (keyword binaryExpr)*; binaryExpr := unaryExpr
// (binary unaryExpr)*; unaryExpr := primary ident*. A cascade part is parsed
// as a message chain whose innermost receiver is a CascadeReceiver node.
#include "parser.h"

#include "diag.h"
#include "lexer.h"
#include "numbers.h"

namespace stc {

namespace {

// Builds the parse tree of one method by recursive descent over a token list scanned in advance.
// The parsing methods share one cursor, p, which only moves forward, and they choose their path by
// looking at the current token and at most one more. Each precedence level takes the expression
// built so far and wraps it as the receiver of a new Send, so subtrees are handed on by moving
// their NodePtr. Errors leave through fail() as a CompileError; there is no recovery, and
// unwinding discards the partial tree. Names are recorded but not resolved.
constexpr int maxNesting = 500; // far beyond any frame the engine allows

struct Parser {
  // Not changed once parsing starts, so references that peek() and next() return stay valid while
  // the cursor moves on.
  std::vector<Token> toks;
  const std::string &file;
  size_t p = 0;
  int nesting = 0;

  // Counts the nesting of expressions and blocks, so that absurd nesting is
  // an error and not a crash of the parser's own stack.
  struct Nest {
    Parser &ps;
    explicit Nest(Parser &p) : ps(p) {
      // If this throws, the destructor does not run and the count stays raised; that is harmless
      // because the Parser is abandoned with the exception.
      if (++ps.nesting > maxNesting) ps.fail("expressions nested too deeply");
    }
    ~Nest() { ps.nesting--; }
  };

  // Beyond the end, both peek and next keep answering the last token, so lookahead never leaves
  // the vector. The list must not be empty.
  const Token &peek(size_t k = 0) const { return toks[std::min(p + k, toks.size() - 1)]; }
  const Token &next() { return toks[std::min(p++, toks.size() - 1)]; }
  bool isBinary(const char *text, size_t k = 0) const {
    return peek(k).kind == Tok::Binary && peek(k).text == text;
  }

  // Without a line, the error is placed at the current token. Callers that have already moved past
  // the culprit pass the line they saved.
  [[noreturn]] void fail(const std::string &msg, int line = -1) {
    throw CompileError(file, line < 0 ? peek().line : line, msg);
  }

  std::string describe(const Token &t) const {
    switch (t.kind) {
    case Tok::End: return "end of method";
    case Tok::Literal: return "'" + t.text + "'";
    default: return "'" + t.text + "'";
    }
  }

  void expect(Tok kind, const char *what) {
    if (peek().kind != kind) fail(std::string("expected ") + what + " but found " + describe(peek()));
    next();
  }

  std::string identifier(const char *what) {
    if (peek().kind != Tok::Ident) fail(std::string("expected ") + what + " but found " + describe(peek()));
    return next().text;
  }

  // A negative number: '-' directly followed by a number literal.
  bool atNegativeNumber() const {
    // The two tokens must touch: #(3 -4) holds 3 and -4, while #(3 - 4) holds 3, the symbol - and
    // 4. In an expression, 3 -4 is still a subtraction, because parseBinaryExpr takes the minus
    // before parsePrimary could see it.
    const Token &m = peek();
    const Token &n = peek(1);
    return m.kind == Tok::Binary && m.text == "-" && n.kind == Tok::Literal && n.pos == m.end &&
           (n.lit.kind == LitKind::SmallInteger || n.lit.kind == LitKind::LargeInteger ||
            n.lit.kind == LitKind::Float || n.lit.kind == LitKind::Double);
  }

  void parsePattern(MethodNode &m) {
    m.line = peek().line;
    if (peek().kind == Tok::Ident) {
      m.selector = next().text;
    } else if (peek().kind == Tok::Binary) {
      m.selector = next().text;
      m.params.push_back(identifier("argument name"));
    } else if (peek().kind == Tok::Keyword) {
      // Keyword parts are joined in order: at: i put: v gives the selector at:put: and the
      // parameters i and v.
      while (peek().kind == Tok::Keyword) {
        m.selector += next().text;
        m.params.push_back(identifier("argument name"));
      }
    } else {
      fail("expected a message pattern");
    }
  }

  void parseTemps(std::vector<std::string> &temps) {
    // Two adjacent bars arrive as one binary token and stand for an empty list of temporaries.
    if (isBinary("||")) {
      next();
      return;
    }
    if (!isBinary("|")) return;
    next();
    while (peek().kind == Tok::Ident) temps.push_back(next().text);
    if (!isBinary("|")) fail("expected '|' to end the temporaries but found " + describe(peek()));
    next();
  }

  int pragmaNumber() {
    const Token &t = peek();
    if (t.kind != Tok::Literal || t.lit.kind != LitKind::SmallInteger) fail("expected a primitive number");
    int v = t.lit.smallInt;
    // The lower bound matters too, since scanNumber gives a negative SmallInteger for text like
    // 16r-1.
    if (v < 0 || v > mhMaxPrimitive) fail("primitive number out of range (0-65535)");
    next();
    return v;
  }

  void parsePragma(MethodNode &m) {
    int line = peek().line;
    next(); // <
    std::string sel;
    if (peek().kind == Tok::Ident) {
      sel = next().text;
      if (sel == "unwind") m.unwind = true;
      else if (sel == "handler") m.handler = true;
      else fail("unknown pragma <" + sel + ">", line);
    } else if (peek().kind == Tok::Keyword) {
      sel = next().text;
      if (sel != "primitive:" && sel != "leafPrimitive:") fail("unknown pragma <" + sel + " ...>", line);
      if (m.primitive >= 0) fail("a method has at most one primitive", line);
      m.primitive = pragmaNumber();
      m.primReturnPoint = sel == "primitive:";
      if (peek().kind == Tok::Keyword) {
        if (peek().text != "error:") fail("unknown pragma keyword '" + peek().text + "'");
        next();
        // Only the name is stored; it is not added to the method's temps here.
        m.errorTemp = identifier("error temporary name");
      }
    } else {
      fail("expected a pragma");
    }
    if (!isBinary(">")) fail("expected '>' to end the pragma but found " + describe(peek()));
    next();
  }

  MethodNode parseMethod() {
    MethodNode m;
    parsePattern(m);
    bool tempsSeen = false;
    for (;;) {
      if (isBinary("<") && (peek(1).kind == Tok::Ident || peek(1).kind == Tok::Keyword)) {
        parsePragma(m);
      } else if (!tempsSeen && (isBinary("|") || isBinary("||"))) {
        parseTemps(m.temps);
        tempsSeen = true;
      } else {
        break;
      }
    }
    parseStatements(m.body, Tok::End);
    if (peek().kind != Tok::End) fail("unexpected " + describe(peek()));
    return m;
  }

  // Stops in front of closer and leaves it for the caller to consume. The end of the method also
  // stops it, so a block without its closing bracket is reported by the caller's expect().
  void parseStatements(std::vector<NodePtr> &out, Tok closer) {
    for (;;) {
      while (peek().kind == Tok::Period) next();
      if (peek().kind == closer || peek().kind == Tok::End) return;
      NodePtr s = parseStatement();
      bool isReturn = s->kind == NodeKind::Return;
      out.push_back(std::move(s));
      if (peek().kind == Tok::Period) {
        next();
        // Extra periods after a return are accepted, as in ^x. . but another statement is an
        // error.
        if (isReturn) {
          while (peek().kind == Tok::Period) next();
          if (peek().kind != closer && peek().kind != Tok::End) fail("statement after a return is never run");
        }
        continue;
      }
      if (peek().kind != closer && peek().kind != Tok::End)
        fail("expected '.' or the end of the statements but found " + describe(peek()));
      return;
    }
  }

  NodePtr parseStatement() {
    if (peek().kind == Tok::Caret) {
      int line = next().line;
      auto r = std::make_unique<Node>(NodeKind::Return, line);
      r->receiver = parseExpression();
      return r;
    }
    return parseExpression();
  }

  NodePtr parseExpression() {
    Nest nest(*this);
    // The second token decides: only a name followed by := starts an assignment. The right side is
    // a full expression, so a := b := 3 nests to the right and a cascade there belongs to the
    // assigned value.
    if (peek().kind == Tok::Ident && peek(1).kind == Tok::Assign) {
      const Token &t = next();
      next();
      auto a = std::make_unique<Node>(NodeKind::Assign, t.line);
      a->name = t.text;
      a->receiver = parseExpression();
      return a;
    }
    NodePtr e = parseKeywordExpr(parsePrimary());
    if (peek().kind != Tok::Semicolon) return e;
    // The cascade needs the receiver of the last message sent, which only a Send has.
    if (e->kind != NodeKind::Send) fail("a cascade must follow a message send");
    auto c = std::make_unique<Node>(NodeKind::Cascade, e->line);
    // Takes the receiver out of the first message and puts a placeholder in its place, so that it
    // is held once by the Cascade. For Transcript show: 'a'; cr the receiver is Transcript and
    // args holds two sends, show: and cr, each on a CascadeReceiver. The receiver has to be moved
    // out before e itself is moved.
    c->receiver = std::move(e->receiver);
    e->receiver = std::make_unique<Node>(NodeKind::CascadeReceiver, e->line);
    c->args.push_back(std::move(e));
    while (peek().kind == Tok::Semicolon) {
      next();
      auto placeholder = std::make_unique<Node>(NodeKind::CascadeReceiver, peek().line);
      if (peek().kind != Tok::Ident && peek().kind != Tok::Keyword && peek().kind != Tok::Binary)
        fail("expected a message after ';' but found " + describe(peek()));
      // A part may be a chain: in x foo; bar baz the second part sends bar to the placeholder and
      // baz to the result.
      c->args.push_back(parseKeywordExpr(std::move(placeholder)));
    }
    return c;
  }

  NodePtr send(NodePtr receiver, std::string selector, int line) {
    auto s = std::make_unique<Node>(NodeKind::Send, line);
    s->receiver = std::move(receiver);
    s->selector = std::move(selector);
    return s;
  }

  NodePtr parseUnaryExpr(NodePtr e) {
    while (peek().kind == Tok::Ident) {
      const Token &t = next();
      e = send(std::move(e), t.text, t.line);
    }
    return e;
  }

  NodePtr parseBinaryExpr(NodePtr e) {
    e = parseUnaryExpr(std::move(e));
    // Each send becomes the receiver of the next, so binary operators have equal rank and group to
    // the left: a + b * c is (a + b) * c.
    while (peek().kind == Tok::Binary) {
      const Token &t = next();
      NodePtr s = send(std::move(e), t.text, t.line);
      s->args.push_back(parseUnaryExpr(parsePrimary()));
      e = std::move(s);
    }
    return e;
  }

  NodePtr parseKeywordExpr(NodePtr e) {
    e = parseBinaryExpr(std::move(e));
    if (peek().kind != Tok::Keyword) return e;
    // The selector starts empty and grows with each keyword, so at: 1 put: 2 is one send of
    // at:put: with two arguments, not two sends.
    NodePtr s = send(std::move(e), "", peek().line);
    while (peek().kind == Tok::Keyword) {
      s->selector += next().text;
      s->args.push_back(parseBinaryExpr(parsePrimary()));
    }
    return s;
  }

  NodePtr literalNode(Literal lit, int line) {
    auto n = std::make_unique<Node>(NodeKind::Literal, line);
    n->lit = std::move(lit);
    return n;
  }

  // Consumes one operand without any messages that follow it; callers pass the result to the
  // precedence levels.
  NodePtr parsePrimary() {
    const Token &t = peek();
    int line = t.line;
    switch (t.kind) {
    case Tok::Ident: {
      next();
      Literal lit;
      if (t.text == "nil") lit.kind = LitKind::Nil;
      else if (t.text == "true") lit.kind = LitKind::True;
      else if (t.text == "false") lit.kind = LitKind::False;
      else {
        // Any name other than nil, true and false becomes a Variable, with no check that it is
        // declared.
        auto v = std::make_unique<Node>(NodeKind::Variable, line);
        v->name = t.text;
        return v;
      }
      return literalNode(lit, line);
    }
    case Tok::Literal: next(); return literalNode(t.lit, line);
    case Tok::ArrayOpen: next(); return literalNode(parseLiteralArray(), line);
    case Tok::BytesOpen: next(); return literalNode(parseByteArray(), line);
    case Tok::LParen: {
      next();
      // Parentheses leave no node of their own, so (a foo); bar is parsed just like a foo; bar.
      NodePtr e = parseExpression();
      expect(Tok::RParen, "')'");
      return e;
    }
    case Tok::LBracket: return parseBlock();
    case Tok::LBrace: {
      next();
      auto b = std::make_unique<Node>(NodeKind::Brace, line);
      // Elements are separated by periods, and surplus periods are skipped, so {} and {1. 2.} are
      // both accepted.
      for (;;) {
        while (peek().kind == Tok::Period) next();
        if (peek().kind == Tok::RBrace) break;
        b->args.push_back(parseExpression());
        if (peek().kind == Tok::Period) continue;
        if (peek().kind != Tok::RBrace) fail("expected '.' or '}' but found " + describe(peek()));
      }
      next();
      return b;
    }
    case Tok::Binary:
      // A minus can only start an operand as the sign of a number; otherwise it falls through to
      // the error below.
      if (atNegativeNumber()) {
        next();
        Literal lit = negateNumber(next().lit);
        return literalNode(lit, line);
      }
      break;
    default: break;
    }
    fail("expected an expression but found " + describe(t));
  }

  NodePtr parseBlock() {
    auto b = std::make_unique<Node>(NodeKind::Block, peek().line);
    next(); // [
    bool hadParams = false;
    while (peek().kind == Tok::Colon) {
      next();
      b->params.push_back(identifier("block argument name"));
      hadParams = true;
    }
    // After arguments a bar is required unless the block ends at once, as in [:a].
    if (hadParams) {
      if (isBinary("||")) {
        // [:a || t | ...]: the bar that ends the arguments starts the temporaries
        next();
        while (peek().kind == Tok::Ident) b->temps.push_back(next().text);
        if (!isBinary("|")) fail("expected '|' to end the temporaries but found " + describe(peek()));
        next();
      } else if (isBinary("|")) {
        next();
        // The bar just consumed ended the arguments; in [:a | | t | t] the next pair encloses the
        // temporaries.
        parseTemps(b->temps);
      } else if (peek().kind != Tok::RBracket) {
        fail("expected '|' after the block arguments but found " + describe(peek()));
      }
    } else {
      parseTemps(b->temps);
    }
    // The statements of a block are kept in args, while its arguments are in params.
    parseStatements(b->args, Tok::RBracket);
    expect(Tok::RBracket, "']'");
    return b;
  }

  Literal parseByteArray() {
    Literal lit;
    lit.kind = LitKind::ByteArray;
    // An unterminated array cannot loop forever: the end token is not a Literal, so the element
    // test fails.
    while (peek().kind != Tok::RBracket) {
      const Token &t = peek();
      if (t.kind != Tok::Literal || t.lit.kind != LitKind::SmallInteger || t.lit.smallInt < 0 || t.lit.smallInt > 255)
        fail("byte array elements must be integers from 0 to 255");
      lit.bytes.push_back(static_cast<uint8_t>(t.lit.smallInt));
      next();
    }
    next();
    return lit;
  }

  Literal symbolOf(const std::string &s) {
    Literal lit;
    lit.kind = LitKind::Symbol;
    lit.text = decodeUtf8(s);
    return lit;
  }

  Literal parseLiteralArray() {
    // Literal arrays recurse without passing through parseExpression, so they count their own
    // depth.
    Nest nest(*this);
    Literal lit;
    lit.kind = LitKind::Array;
    for (;;) {
      const Token &t = peek();
      switch (t.kind) {
      case Tok::RParen: next(); return lit;
      case Tok::End: fail("expected ')' to end the literal array");
      case Tok::Literal: lit.elements.push_back(t.lit); next(); break;
      case Tok::ArrayOpen:
      // Inside a literal array the # of a nested array is optional: #(1 (2 3)) has two elements,
      // the second an array.
      case Tok::LParen: next(); lit.elements.push_back(parseLiteralArray()); break;
      case Tok::BytesOpen:
      case Tok::LBracket: next(); lit.elements.push_back(parseByteArray()); break;
      case Tok::Ident: {
        Literal e;
        if (t.text == "nil") e.kind = LitKind::Nil;
        else if (t.text == "true") e.kind = LitKind::True;
        else if (t.text == "false") e.kind = LitKind::False;
        else e = symbolOf(t.text);
        lit.elements.push_back(e);
        next();
        break;
      }
      // toks[p - 1] is the keyword just consumed, so a gap after it ends the symbol: #(at: put:)
      // gives two.
      case Tok::Keyword: {
        // foo:bar: written without spaces is one symbol
        std::string s = next().text;
        while (peek().kind == Tok::Keyword && peek().pos == toks[p - 1].end) s += next().text;
        lit.elements.push_back(symbolOf(s));
        break;
      }
      case Tok::Binary:
        if (atNegativeNumber()) {
          next();
          lit.elements.push_back(negateNumber(next().lit));
        } else {
          lit.elements.push_back(symbolOf(next().text));
        }
        break;
      default: fail("unexpected " + describe(t) + " in a literal array");
      }
    }
  }
};

} // namespace

MethodNode parseMethod(const std::string &source, const std::string &file, int firstLine) {
  // file is a reference member, so the caller's string has to outlive the parser, which it does
  // here.
  Parser ps{scanTokens(source, file, firstLine), file};
  return ps.parseMethod();
}

std::string parseSelector(const std::string &source) {
  try {
    // Brace initialisation keeps the temporary empty file name alive as long as ps. The whole
    // source is scanned before the pattern is read, so a CompileError raised by scanning the body
    // also gives an empty result.
    Parser ps{scanTokens(source, "", 1), ""};
    MethodNode m;
    ps.parsePattern(m);
    return m.selector;
  } catch (const CompileError &) {
    return "";
  }
}

} // namespace stc

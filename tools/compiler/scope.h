// The structures scope analysis builds and code generation reads.
//
// Functions. A method and every block that is not inlined is a Function
// with its own frame, temporaries and literal frame. Inside a block, `self`
// is the block closure, so a block that needs its method's receiver gets it
// as a copied value, and reaches instance variables through it (push/pop
// slot of the object held in a temporary).
//
// Captured variables. A temporary read by an inner block is copied into the
// block when the block is made. A captured temporary whose value may change
// after a block copied it lives instead in a temp vector (an Array held in
// a temporary of its function), and the vector is copied: one written by an
// inner block, written after the first block that captures it, or written
// in a loop that also captures it. Copied values follow a block's arguments
// and temporaries in its frame (pushed by the copy-values instruction at the
// block's start) and are never stored into. The index of an inlined to:do:
// is copied too, so each iteration's blocks keep that iteration's value, and
// a variable declared in a block inlined in a loop gets its own temp vector,
// made afresh at each iteration.
//
// Analysis (scope.cpp) resolves every name of the parse tree, marks the
// sends it inlines, and lays out each Function's frame; generation
// (codegen.cpp) then only reads what it left.
#pragma once
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "ast.h"
#include "compiler.h"

namespace stc {

enum Ref : int { RefNone, RefTemp, RefInstVar, RefClassVar, RefGlobal, RefSelf, RefSuper, RefThisContext };

enum InlineForm : int {
  InlNone,
  InlIfTrue,
  InlIfFalse,
  InlIfTrueIfFalse,
  InlIfFalseIfTrue,
  InlAnd,
  InlOr,
  InlWhileTrue,
  InlWhileFalse,
  InlWhileTrueUnary,
  InlWhileFalseUnary,
  InlRepeat,
  InlToDo,
  InlToByDo,
  InlTimesRepeat,
  InlIfNil,
  InlIfNotNil,
  InlIfNilIfNotNil,
  InlIfNotNilIfNil,
};

struct Function;
struct Loop;

struct Var {
  Scope *scope = nullptr; // where it is declared
  struct Write {
    int pos;
    Loop *loop; // the outermost loop around the write that began after the declaration
  };
  std::string name;
  Function *fn = nullptr;
  int line = 0;
  bool fnParam = false;  // an argument of its function
  bool readOnly = false; // an argument of its function or of an inlined block
  bool captured = false;
  bool written = false;
  bool remote = false;
  int index = -1; // temporary index, or slot of the temp vector when remote
  int declPos = 0;
  bool innerWrite = false;   // assigned from an inner block
  std::vector<Write> writes; // assignments in its own function
  std::vector<int> captures; // positions of the blocks (made in its function) that copy it
};

struct Scope {
  Scope *outer = nullptr;
  Function *fn = nullptr;
  std::vector<Var *> vars;
  bool perIteration = false; // an inlined block inside a loop of its function
  // The temp vector of the captured variables that live here: a function's
  // root scope holds the vector made on entry, a per-iteration scope one
  // made afresh at each iteration.
  int vectorTemp = -1;
  int vectorSize = 0;
};

struct Copied {
  enum Kind { Self, Value, Vector } kind;
  Var *var = nullptr;       // Value
  Scope *owner = nullptr;    // Vector: the scope whose vector is copied
};

struct Function {
  Function *outer = nullptr;
  Node *block = nullptr; // null for the method
  int depth = 0;         // 0 method, 1 block in the method, ...
  int line = 0;
  int blockPos = 0;      // analysis position of the block node
  std::vector<Var *> vars; // declaration order, arguments first
  bool needsSelf = false;
  bool hasReturn = false; // contains a ^ (here or in a nested block): full block
  bool instVarAccess = false;
  std::vector<Var *> free; // outer variables referenced, in order of first reference
  // Layout
  int numArgs = 0;
  int numTemps = 0;
  Scope *root = nullptr; // the scope of the method or block itself
  std::vector<Scope *> vectorScopes; // scopes with a temp vector, root first
  std::vector<Copied> copied;

  int copiedIndex(Copied::Kind kind, Var *v, Scope *owner) const {
    for (size_t k = 0; k < copied.size(); k++) {
      const Copied &c = copied[k];
      if (c.kind == kind && (kind != Copied::Value || c.var == v) && (kind != Copied::Vector || c.owner == owner))
        return numArgs + numTemps + static_cast<int>(k);
    }
    return -1;
  }
};

// One method's compilation: its source, its class's variables, and the
// stores that own every Function, Scope and Var analysis makes.
struct Compilation {
  const LibraryModel &lib;
  const MethodSource &src;
  std::vector<std::string> instVars;
  bool contextClass = false;
  MethodNode method;
  std::deque<Var> varStore;
  std::deque<Scope> scopeStore;
  std::deque<Function> fnStore;
  std::unordered_map<const Node *, Function *> blockFns;

  Compilation(const LibraryModel &l, const MethodSource &s);

  [[noreturn]] void fail(int line, const std::string &msg) const;
};

// Analyses the parsed method: resolves names, inlines the sends that can be,
// and lays out every Function. Answers the method's Function. Throws
// CompileError.
Function *analyse(Compilation &c);

// The scope whose temp vector holds a remote variable.
Scope *vectorScope(const Var *v);

inline bool isSmallIntLiteral(const Node *n) { return n->kind == NodeKind::Literal && n->lit.kind == LitKind::SmallInteger; }

} // namespace stc

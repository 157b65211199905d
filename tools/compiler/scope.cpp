// Scope analysis: one walk over the parse tree in the order its code runs,
// then the layout of every Function (see scope.h for what it decides).
#include "scope.h"

#include <algorithm>

#include "diag.h"
#include "registryData.h"

namespace stc {

// Resolves every name in a method's parse tree, decides which sends are expanded in place, and
// gives arguments, temporaries and copied values their frame positions. The walk numbers nodes as
// it visits them and records on each Var the positions where it is written and captured. Layout
// waits until the walk is over, because a later write can still change how a variable must be
// stored. The deques in Compilation own the Functions, Scopes and Vars; growing them at the end
// leaves earlier elements in place, so plain pointers to them stay valid. Any error leaves by
// exception.
Compilation::Compilation(const LibraryModel &l, const MethodSource &s) : lib(l), src(s) {
  instVars = lib.allInstVars(src.className, src.classSide);
  contextClass = !src.classSide && lib.inheritsFrom(src.className, contextRootClass);
}

void Compilation::fail(int line, const std::string &msg) const { throw CompileError(src.file, line, msg); }

// A variable declared in a block inlined outside any loop still shares the function's root vector;
// only scopes repeated by a loop hold their own.
Scope *vectorScope(const Var *v) { return v->scope->perIteration ? v->scope : v->fn->root; }

// Positions are compared with those of captures to see whether a block is made inside the loop.
// The function matters because a loop around a real block does not repeat that block's own frame:
// each activation has a new one.
struct Loop {
  int start = 0, end = 0; // analysis positions of the loop's first and last node
  Function *fn = nullptr;
};

namespace {

// Bounds the total number of frame entries, so the highest index in use is 254.
constexpr int maxTempIndex = 255;

bool isBlockOf(const Node *n, size_t params) {
  return n->kind == NodeKind::Block && n->params.size() == params;
}

bool isVariable(const Node *n, const char *name) { return n->kind == NodeKind::Variable && n->name == name; }

// The inlined form of a send, from its selector and literal block arguments.
int inlineFormOf(const Node *n) {
  // Each form needs literal blocks with the exact parameter count; with a block held in a
  // variable, ifTrue: stays an ordinary send. The selector is compared before arg(i) is called,
  // since its keywords are what guarantee that the argument exists.
  const std::string &s = n->selector;
  const Node *r = n->receiver.get();
  auto arg = [&](size_t i) { return n->args[i].get(); };
  // A super send has to start its lookup in the superclass, so it is never expanded.
  if (isVariable(r, "super")) return InlNone;
  if (s == "ifTrue:" && isBlockOf(arg(0), 0)) return InlIfTrue;
  if (s == "ifFalse:" && isBlockOf(arg(0), 0)) return InlIfFalse;
  if (s == "ifTrue:ifFalse:" && isBlockOf(arg(0), 0) && isBlockOf(arg(1), 0)) return InlIfTrueIfFalse;
  if (s == "ifFalse:ifTrue:" && isBlockOf(arg(0), 0) && isBlockOf(arg(1), 0)) return InlIfFalseIfTrue;
  if (s == "and:" && isBlockOf(arg(0), 0)) return InlAnd;
  if (s == "or:" && isBlockOf(arg(0), 0)) return InlOr;
  if (s == "whileTrue:" && isBlockOf(r, 0) && isBlockOf(arg(0), 0)) return InlWhileTrue;
  if (s == "whileFalse:" && isBlockOf(r, 0) && isBlockOf(arg(0), 0)) return InlWhileFalse;
  if (s == "whileTrue" && isBlockOf(r, 0)) return InlWhileTrueUnary;
  if (s == "whileFalse" && isBlockOf(r, 0)) return InlWhileFalseUnary;
  if (s == "repeat" && isBlockOf(r, 0)) return InlRepeat;
  if (s == "to:do:" && isBlockOf(arg(1), 1)) return InlToDo;
  // A step of 0, or one that is not a literal small integer, leaves to:by:do: an ordinary send; 1
  // to: 10 by: 2 do: [:i | ...] qualifies.
  if (s == "to:by:do:" && isBlockOf(arg(2), 1) && isSmallIntLiteral(arg(1)) && arg(1)->lit.smallInt != 0)
    return InlToByDo;
  if (s == "timesRepeat:" && isBlockOf(arg(0), 0)) return InlTimesRepeat;
  if (s == "ifNil:" && isBlockOf(arg(0), 0)) return InlIfNil;
  if (s == "ifNotNil:" && (isBlockOf(arg(0), 0) || isBlockOf(arg(0), 1))) return InlIfNotNil;
  if (s == "ifNil:ifNotNil:" && isBlockOf(arg(0), 0) && (isBlockOf(arg(1), 0) || isBlockOf(arg(1), 1)))
    return InlIfNilIfNotNil;
  if (s == "ifNotNil:ifNil:" && (isBlockOf(arg(0), 0) || isBlockOf(arg(0), 1)) && isBlockOf(arg(1), 0))
    return InlIfNotNilIfNil;
  return InlNone;
}

bool isPseudoVariable(const std::string &name) {
  return name == "self" || name == "super" || name == "thisContext" || name == "nil" || name == "true" ||
         name == "false";
}

struct Analysis {
  Compilation &C;
  std::deque<Loop> loopStore;
  std::vector<Loop *> loops; // the inlined loops being visited, outermost first
  int pos = 0;               // visit order of the nodes: the order the code runs in, loops aside

  explicit Analysis(Compilation &c) : C(c) {}

  [[noreturn]] void fail(int line, const std::string &msg) { C.fail(line, msg); }

  Function *newFunction(Function *outer, Node *block, int line) {
    C.fnStore.emplace_back();
    Function *f = &C.fnStore.back();
    f->outer = outer;
    f->block = block;
    f->depth = outer ? outer->depth + 1 : 0;
    f->line = line;
    return f;
  }

  Scope *newScope(Scope *outer, Function *fn) {
    C.scopeStore.emplace_back();
    Scope *s = &C.scopeStore.back();
    s->outer = outer;
    s->fn = fn;
    return s;
  }

  // Refuses a name visible in any enclosing scope, outer functions included, or used by an
  // instance variable. Sibling blocks may both declare i, since neither is on the other's outer
  // chain. Class variables and globals are not checked, and resolve finds a temporary before them.
  Var *declare(Scope *s, const std::string &name, int line, bool fnParam, bool readOnly) {
    if (isPseudoVariable(name)) fail(line, "'" + name + "' cannot be used as a name");
    for (Scope *t = s; t; t = t->outer)
      for (Var *v : t->vars)
        if (v->name == name) fail(line, "'" + name + "' is already defined");
    for (const std::string &iv : C.instVars)
      if (iv == name) fail(line, "'" + name + "' is already an instance variable");
    C.varStore.emplace_back();
    Var *v = &C.varStore.back();
    v->name = name;
    v->fn = s->fn;
    v->line = line;
    v->fnParam = fnParam;
    v->readOnly = readOnly;
    v->declPos = pos;
    v->scope = s;
    s->vars.push_back(v);
    // Listed twice on purpose: the scope's list serves name lookup, the function's list serves
    // layout.
    s->fn->vars.push_back(v);
    return v;
  }

  // Has no name and joins no scope, so resolve cannot find it and no block can capture it; layout
  // therefore gives it a plain temporary and never asks for its null scope.
  Var *hiddenVar(Function *fn, int line) {
    C.varStore.emplace_back();
    Var *v = &C.varStore.back();
    v->fn = fn;
    v->line = line;
    v->written = true;
    fn->vars.push_back(v);
    return v;
  }

  // Marks each block from f outward and stops short of the method, which has its own receiver. A
  // block two levels deep marks both levels, because the inner one can only copy self from the one
  // around it.
  void markSelf(Function *f) {
    for (Function *g = f; g->outer; g = g->outer) g->needsSelf = true;
  }

  // Every block between the use and v's function must carry v, so each gets it in its free list
  // once. The position recorded is that of the outermost of them, since that block is made in v's
  // own frame and takes the copy there.
  void noteUse(Var *v, Function *from) {
    if (v->fn == from) return;
    v->captured = true;
    Function *made = from; // the block made in v's function that copies v
    for (Function *g = from; g != v->fn; g = g->outer) {
      bool known = false;
      for (Var *w : g->free) known = known || w == v;
      if (!known) g->free.push_back(v);
      made = g;
    }
    v->captures.push_back(made->blockPos);
  }

  // A write from an inner block already forces a temp vector, so its position is not kept.
  void noteWrite(Var *v, Function *fn) {
    v->written = true;
    if (v->fn != fn) {
      v->innerWrite = true;
      return;
    }
    // Loops are listed outermost first, so the first match is the widest one that repeats the
    // write for the same variable. Loops begun before the declaration are passed over: the
    // variable is declared inside them.
    Loop *outer = nullptr;
    for (Loop *l : loops)
      if (l->fn == v->fn && l->start > v->declPos) {
        outer = l;
        break;
      }
    v->writes.push_back({pos, outer});
  }

  Loop *beginLoop(Function *fn) {
    loopStore.emplace_back();
    Loop *l = &loopStore.back();
    l->start = pos;
    l->fn = fn;
    loops.push_back(l);
    return l;
  }

  void endLoop(Loop *l) {
    l->end = pos;
    loops.pop_back();
  }

  // Whether a block may see a value of v other than the one it copied.
  static bool needsVector(const Var *v) {
    if (!v->captured) return false;
    if (v->innerWrite) return true;
    // The list cannot be empty here, since noteUse sets captured and adds a position together.
    int first = *std::min_element(v->captures.begin(), v->captures.end());
    for (const Var::Write &w : v->writes) {
      // In x := 1. b := [x]. x := 2 the writes of x fall at positions 2 and 7 and the block at 4,
      // so 7 > 4 calls for a vector; without the last statement a copy is enough. x := [x] needs
      // one too, as the write is noted after the value is visited.
      if (w.pos > first) return true;
      // A write that precedes the block in the loop body still runs again, after the copy was
      // taken, on the next iteration.
      if (w.loop)
        for (int c : v->captures)
          if (c >= w.loop->start && c <= w.loop->end) return true;
    }
    return false;
  }

  // Resolves a name read (forStore false) or assigned (true) in scope s.
  void resolve(Node *n, Scope *s, bool forStore) {
    // Lookup order is pseudo-variables, temporaries from the innermost scope outward, instance
    // variables, class variables, then globals; the first match wins.
    const std::string &name = n->name;
    Function *fn = s->fn;
    // The literals' names reach here only as assignment targets.
    if (forStore && (name == "true" || name == "false" || name == "nil")) fail(n->line, "cannot assign to '" + name + "'");
    if (name == "self" || name == "super" || name == "thisContext") {
      if (forStore) fail(n->line, "cannot assign to '" + name + "'");
      n->ref = name == "self" ? RefSelf : name == "super" ? RefSuper : RefThisContext;
      if (n->ref != RefThisContext) markSelf(fn);
      return;
    }
    for (Scope *t = s; t; t = t->outer)
      for (Var *v : t->vars)
        if (v->name == name) {
          if (forStore) {
            if (v->readOnly) fail(n->line, "cannot assign to argument '" + name + "'");
            noteWrite(v, fn);
          }
          n->ref = RefTemp;
          n->var = v;
          // An assignment counts as a use as well: a block that only stores into v still needs v's
          // vector copied into it.
          noteUse(v, fn);
          return;
        }
    for (size_t i = 0; i < C.instVars.size(); i++)
      if (C.instVars[i] == name) {
        n->ref = RefInstVar;
        n->refIndex = static_cast<int>(i);
        // Set only on the function where the name appears, whereas markSelf reaches all the blocks
        // around it.
        fn->instVarAccess = true;
        markSelf(fn);
        return;
      }
    if (const ClassModel *owner = C.lib.classVarOwner(C.src.className, name)) {
      n->ref = RefClassVar;
      n->refOwner = owner->name;
      return;
    }
    if (C.lib.isGlobal(name)) {
      if (forStore && C.lib.find(name)) fail(n->line, "cannot assign to class '" + name + "'");
      n->ref = RefGlobal;
      return;
    }
    fail(n->line, "undeclared variable '" + name + "'");
  }

  void visitStatements(std::vector<NodePtr> &stmts, Scope *s) {
    for (NodePtr &st : stmts) visit(st.get(), s);
  }

  enum ParamUse { ParamNone, ParamLoopIndex, ParamStored };

  // The new scope keeps the enclosing function, so the block's parameters and temporaries become
  // temporaries of that function's frame. For a block node, args holds its statements.
  void visitInlinedBlock(Node *b, Scope *s, ParamUse use) {
    b->inlined = true;
    pos++;
    Scope *inner = newScope(s, s->fn);
    b->scope = inner;
    for (Loop *l : loops) inner->perIteration = inner->perIteration || l->fn == s->fn;
    for (const std::string &p : b->params) {
      // Not a function argument, so layout places it among the temporaries, but still read-only to
      // the source code.
      Var *v = declare(inner, p, b->line, false, true);
      if (use == ParamStored) noteWrite(v, s->fn); // stored once, before the block's statements run
      // a loop index is written only between iterations: blocks copy each iteration's value
      if (use == ParamLoopIndex) v->written = true;
    }
    for (const std::string &t : b->temps) declare(inner, t, b->line, false, false);
    visitStatements(b->args, inner);
  }

  void visitBlock(Node *b, Scope *s) {
    Function *f = newFunction(s->fn, b, b->line);
    // Must be set before the statements are visited, because noteUse reads it for each outer
    // variable they mention.
    f->blockPos = pos;
    C.blockFns[b] = f;
    Scope *inner = newScope(s, f);
    f->root = inner;
    b->scope = inner;
    for (const std::string &p : b->params) declare(inner, p, b->line, true, true);
    for (const std::string &t : b->temps) declare(inner, t, b->line, false, false);
    visitStatements(b->args, inner);
  }

  void visitSend(Node *n, Scope *s) {
    n->inlineForm = inlineFormOf(n);
    Node *r = n->receiver.get();
    auto arg = [&](size_t i) { return n->args[i].get(); };
    switch (n->inlineForm) {
    case InlNone:
      // visit rejects super as a plain variable, so a super receiver is resolved directly. A
      // cascade part's receiver was already visited by the Cascade node.
      if (isVariable(r, "super") || r->kind == NodeKind::CascadeReceiver) {
        if (r->kind == NodeKind::Variable) resolve(r, s, false);
      } else {
        visit(r, s);
      }
      for (NodePtr &a : n->args) visit(a.get(), s);
      return;
    case InlWhileTrue:
    case InlWhileFalse: {
      // Opened before the receiver block, since the condition runs again on every iteration and
      // its writes and captures belong to the loop.
      Loop *l = beginLoop(s->fn);
      visitInlinedBlock(r, s, ParamNone);
      visitInlinedBlock(arg(0), s, ParamNone);
      endLoop(l);
      return;
    }
    case InlWhileTrueUnary:
    case InlWhileFalseUnary:
    case InlRepeat: {
      Loop *l = beginLoop(s->fn);
      visitInlinedBlock(r, s, ParamNone);
      endLoop(l);
      return;
    }
    case InlToDo:
    case InlToByDo: {
      // Receiver, limit and step are evaluated once, so they are visited before the loop opens and
      // their blocks do not count as made inside it.
      visit(r, s);
      visit(arg(0), s);
      if (n->inlineForm == InlToByDo) visit(arg(1), s);
      if (!isSmallIntLiteral(arg(0))) n->hidden.push_back(hiddenVar(s->fn, n->line));
      Loop *l = beginLoop(s->fn);
      visitInlinedBlock(n->args.back().get(), s, ParamLoopIndex);
      endLoop(l);
      return;
    }
    case InlTimesRepeat: {
      visit(r, s);
      n->hidden.push_back(hiddenVar(s->fn, n->line)); // counter
      // The counter is first in hidden; a second variable follows only when the count is not a
      // literal small integer.
      if (!isSmallIntLiteral(r)) n->hidden.push_back(hiddenVar(s->fn, n->line));
      Loop *l = beginLoop(s->fn);
      visitInlinedBlock(arg(0), s, ParamNone);
      endLoop(l);
      return;
    }
    default:
      // the conditional forms: receiver, then each block argument in line
      visit(r, s);
      // Both branches are numbered as if they ran one after the other. A block in the first that
      // captures x and a write of x in the second thus give x a vector, although only one branch
      // runs.
      for (NodePtr &a : n->args) visitInlinedBlock(a.get(), s, ParamStored);
      return;
    }
  }

  void visit(Node *n, Scope *s) {
    pos++;
    switch (n->kind) {
    case NodeKind::Literal:
    case NodeKind::CascadeReceiver: return;
    case NodeKind::Variable:
      if (n->name == "super") fail(n->line, "'super' must be the receiver of a message");
      resolve(n, s, false);
      return;
    case NodeKind::Assign:
      visit(n->receiver.get(), s);
      resolve(n, s, true);
      return;
    case NodeKind::Send: visitSend(n, s); return;
    case NodeKind::Cascade:
      if (isVariable(n->receiver.get(), "super")) resolve(n->receiver.get(), s, false);
      else visit(n->receiver.get(), s);
      for (NodePtr &part : n->args) visit(part.get(), s);
      return;
    case NodeKind::Block: visitBlock(n, s); return;
    case NodeKind::Brace:
      for (NodePtr &e : n->args) visit(e.get(), s);
      return;
    case NodeKind::Return:
      // A ^ inside nested blocks marks all of them up to, but not including, the method.
      for (Function *g = s->fn; g->outer; g = g->outer) g->hasReturn = true;
      visit(n->receiver.get(), s);
      return;
    }
  }

  // Frame order is arguments, plain temporaries, temporaries holding vectors, then copied values.
  // The copied values start at numArgs + numTemps, which copiedIndex relies on.
  void layout(Function *f) {
    int idx = 0;
    for (Var *v : f->vars)
      if (v->fnParam) v->index = idx++;
    f->numArgs = idx;
    for (Var *v : f->vars) {
      if (v->fnParam) continue;
      v->remote = needsVector(v);
      if (!v->remote) v->index = idx++;
    }
    for (Var *v : f->vars)
      if (v->remote) {
        Scope *owner = vectorScope(v);
        if (owner->vectorSize == 0) f->vectorScopes.push_back(owner);
        v->index = owner->vectorSize++;
      }
    // the root's vector first, then the per-iteration ones in order of declaration
    std::stable_partition(f->vectorScopes.begin(), f->vectorScopes.end(), [f](Scope *sc) { return sc == f->root; });
    for (Scope *sc : f->vectorScopes) sc->vectorTemp = idx++;
    f->numTemps = idx - f->numArgs;
    if (f->outer) {
      if (f->needsSelf) f->copied.push_back({Copied::Self, nullptr, nullptr});
      for (Var *v : f->free) {
        if (!v->remote) {
          f->copied.push_back({Copied::Value, v, nullptr});
        } else if (f->copiedIndex(Copied::Vector, nullptr, vectorScope(v)) < 0) {
          f->copied.push_back({Copied::Vector, nullptr, vectorScope(v)});
        }
      }
    }
    // arguments, temporaries and copied values share the one-byte temporary index
    if (idx + static_cast<int>(f->copied.size()) > maxTempIndex)
      fail(f->line, "too many temporaries (limit " + std::to_string(maxTempIndex) + ")");
  }

  Function *analyse() {
    Function *m = newFunction(nullptr, nullptr, C.method.line);
    Scope *s = newScope(nullptr, m);
    m->root = s;
    C.method.scope = s;
    for (const std::string &p : C.method.params) declare(s, p, C.method.line, true, true);
    // Declared ahead of the method's own temporaries, so unless it moves to a vector its index
    // comes right after the arguments.
    if (!C.method.errorTemp.empty()) declare(s, C.method.errorTemp, C.method.line, false, false);
    for (const std::string &t : C.method.temps) declare(s, t, C.method.line, false, false);
    visitStatements(C.method.body, s);
    // A function enters the store before the blocks inside it, so outer functions are laid out
    // first. The inner ones depend on this: they read the remote flag of outer variables to choose
    // between copying a value and copying a vector.
    for (Function &f : C.fnStore) layout(&f);
    return m;
  }
};

} // namespace

Function *analyse(Compilation &c) { return Analysis(c).analyse(); }

} // namespace stc

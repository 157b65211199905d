// Code generation: the bytecodes of each Function that scope analysis laid
// out (scope.h).
//
// Blocks. A block that contains a ^ (itself or in a nested block) needs its
// outer context to find its home: it is a full block (its own block and
// every block around it). Other blocks are copying blocks without context.
// The non-local return names the number of outer-context links to walk.
//
// Inlined forms. ifTrue: and friends, and:/or:, the while loops, repeat,
// to:do:, to:by:do:, timesRepeat: and the ifNil: family compile into
// conditional jumps when their block arguments are literal blocks of the
// right arity. Loops open with a loop head and close with a backward jump
// to it; forward jumps are sized exactly because the code they skip is
// generated first into its own buffer.
//
// Reachability. Code after a return is never generated: a statement list
// stops at a return, and a branch that ends in one emits no jump.
#include "compiler.h"

#include <algorithm>
#include <functional>

#include "encode.h"
#include "engineConstants.h"
#include "parser.h"
#include "registryData.h"
#include "scope.h"
#include "tran/bytecodes.h"

namespace stc {

namespace {

// Turns an analysed method into a MethodModel holding header, bytecodes and literals.
// compileMethod parses the source, has analyse lay out the variables, then hands the method's
// Function to a Gen: run walks the statements and finish packs the bytes. A block that is not
// inlined gets a Gen of its own, run in the middle of the enclosing one, and its model becomes a
// literal there. The methods of a Gen share out, the buffer being filled, depth, which must follow
// each push and pop, and reachable, which turns false once a return is emitted.
constexpr int maxLiterals = 65536;
constexpr int maxFrameWords = 255;
constexpr int frameFixedWords = 5; // return address, caller fp, context, n-method, receiver
constexpr size_t maxBraceOnStack = 64; // longer brace arrays are filled by at:put:

// Two literals share a slot exactly when their keys match. The first character encodes the kind,
// so the integer 65 and the character with code 65 stay apart. Floats are keyed by their raw
// bytes, not by numeric equality.
std::string literalKey(const Literal &l) {
  std::string k(1, static_cast<char>('a' + static_cast<int>(l.kind)));
  switch (l.kind) {
  case LitKind::SmallInteger: return k + std::to_string(l.smallInt);
  case LitKind::LargeInteger:
    k += l.negative ? '-' : '+';
    return k + std::string(l.bytes.begin(), l.bytes.end());
  case LitKind::Float:
  case LitKind::Double: return k + std::string(reinterpret_cast<const char *>(&l.number), sizeof l.number);
  case LitKind::Character: return k + std::to_string(l.code);
  case LitKind::String:
  case LitKind::Symbol:
    for (char32_t c : l.text) k += std::to_string(static_cast<uint32_t>(c)) + ",";
    return k;
  case LitKind::ByteArray: return k + std::string(l.bytes.begin(), l.bytes.end());
  // The owner keeps a class variable apart from a global of the same name, whose owner
  // bindingLiteral leaves unset.
  case LitKind::Binding: return k + l.name + "|" + l.owner;
  case LitKind::ClassObject: return k + l.name + (l.meta ? "|meta" : "");
  case LitKind::Array:
    k += "(";
    for (const Literal &e : l.elements) {
      std::string ek = literalKey(e);
      // The length prefix marks where each element ends, so that nested or adjacent elements
      // cannot run together into the key of a different array.
      k += std::to_string(ek.size()) + ":" + ek;
    }
    return k + ")";
  default: return k;
  }
}

Literal symbolLiteral(const std::string &s) {
  Literal l;
  l.kind = LitKind::Symbol;
  l.text.assign(s.begin(), s.end());
  return l;
}

// Code generated into its own buffer by sub. falls tells whether control can run off its end; the
// default value, empty and falling through, stands for a part that is absent.
struct Branch {
  Code code;
  bool falls = true;
};

struct Gen {
  Compilation &C;
  Function *fn;
  std::shared_ptr<MethodModel> model;
  Code out;
  // Operand words on the stack at the current point, and their peak. finish sizes the frame from
  // the peak, so a push without its grow yields a frame that is too small.
  int depth = 0, maxDepth = 0;
  bool reachable = true;
  // Slot of each literal already in this function's frame, by literalKey.
  std::unordered_map<std::string, int> literalSlots;
  // What compileCascade knows about its receiver, for parts that see only a CascadeReceiver node.
  bool cascadeSuper = false, cascadeNonImm = false;
  int loopDepth = 0; // inlined loops around the code being generated

  Gen(Compilation &c, Function *f) : C(c), fn(f), model(std::make_shared<MethodModel>()) {}

  [[noreturn]] void fail(int line, const std::string &msg) { C.fail(line, msg); }

  void grow(int n) {
    depth += n;
    if (depth > maxDepth) maxDepth = depth;
  }

  // Answers the slot of an equal literal, or appends a new one. Blocks get an empty key and so are
  // never shared; other keys hold at least the kind character.
  int literal(const Literal &l, int line) {
    std::string key = l.kind == LitKind::Block ? std::string() : literalKey(l);
    if (!key.empty()) {
      auto it = literalSlots.find(key);
      if (it != literalSlots.end()) return it->second;
    }
    if (model->literals.size() >= static_cast<size_t>(maxLiterals))
      fail(line, "too many literals (limit " + std::to_string(maxLiterals) + ")");
    int index = static_cast<int>(model->literals.size());
    model->literals.push_back(l);
    if (!key.empty()) literalSlots[key] = index;
    return index;
  }

  void op(uint8_t b) { out.push_back(b); }

  // Runs f on an empty buffer and answers its code without touching what was already emitted.
  // depth and reachable go back to their old values, so the caller must itself count a value that
  // f leaves. maxDepth and added literals are kept on purpose: the code will be appended later.
  Branch sub(const std::function<void()> &f) {
    Code saved;
    saved.swap(out);
    int d = depth;
    bool r = reachable;
    reachable = true;
    f();
    Branch b{std::move(out), reachable};
    out.swap(saved);
    depth = d;
    reachable = r;
    return b;
  }

  void append(const Code &c) { out.insert(out.end(), c.begin(), c.end()); }

  // Jumps carry at most a 16-bit extension of 1024-byte units.
  void checkJump(size_t distance) {
    // The largest base distance plus the largest extension. Callers with jumps still to be sized
    // add a few bytes of slack to the distance they pass.
    constexpr size_t maxJump = static_cast<size_t>(bcJumpRange - 1) + (static_cast<size_t>(bcMaxExtension) << bcJumpExtShift);
    if (distance > maxJump) fail(fn->line, "jump too long (more than " + std::to_string(maxJump) + " bytes)");
  }

  // ---- values

  void pushSelf() {
    // In a block the receiver is a copied value, present because the analysis marks each enclosing
    // block that needs it.
    if (!fn->outer) op(bcPushSelf);
    else encPushTemp(out, fn->copiedIndex(Copied::Self, nullptr, nullptr));
    grow(1);
  }

  // The owner's function reaches the vector through its own temporary; an inner block reaches it
  // through the copy it received.
  int vectorTempOf(Scope *owner) {
    return owner->fn == fn ? owner->vectorTemp : fn->copiedIndex(Copied::Vector, nullptr, owner);
  }

  void makeVector(Scope *sc) {
    // The operand is the size less one: a vector of 3 slots is encoded as 2. Size 0 cannot be
    // expressed, so callers test vectorSize first.
    encOperand(out, bcNewArray, static_cast<uint32_t>(sc->vectorSize - 1));
    grow(1);
    encPopIntoTemp(out, sc->vectorTemp);
    grow(-1);
  }

  void loadVar(Var *v) {
    // A variable lives in one of three places: a slot of a temp vector, a temporary of this
    // function, or a value copied into this block.
    if (v->remote) encPushTempSlot(out, vectorTempOf(vectorScope(v)), v->index);
    else if (v->fn == fn) encPushTemp(out, v->index);
    else encPushTemp(out, fn->copiedIndex(Copied::Value, v, nullptr));
    grow(1);
  }

  // Pops the top into the variable; with keep, pushes it again.
  void storeVar(Var *v, bool keep) {
    if (v->remote) {
      // A remote variable keeps its value by a dup before the pop, a plain one by a reload after
      // it.
      if (keep) {
        op(bcDup);
        grow(1);
      }
      encPopIntoTempSlot(out, vectorTempOf(vectorScope(v)), v->index);
      grow(-1);
      return;
    }
    encPopIntoTemp(out, v->index); // a written variable is never a copied one
    grow(-1);
    if (keep) loadVar(v);
  }

  Literal bindingLiteral(const Node *n) {
    Literal l;
    l.kind = LitKind::Binding;
    l.name = n->name;
    if (n->ref == RefClassVar) l.owner = n->refOwner;
    return l;
  }

  void pushVariable(Node *n) {
    switch (n->ref) {
    case RefSelf:
    // super pushes the same object as self; only the lookup differs, and compileSend sees to that.
    case RefSuper: pushSelf(); return;
    case RefThisContext: op(bcPushThisContext); grow(1); return;
    case RefTemp: loadVar(n->var); return;
    case RefInstVar:
      if (!fn->outer) encPushInstVar(out, n->refIndex);
      else encPushTempSlot(out, fn->copiedIndex(Copied::Self, nullptr, nullptr), n->refIndex);
      grow(1);
      return;
    // Class variables and globals: this pushes the value held by the binding, whereas
    // compileAssign pushes the binding itself.
    default: encPushLiteralValue(out, literal(bindingLiteral(n), n->line)); grow(1); return;
    }
  }

  // The constants with an instruction of their own take no slot in the literal frame; the others
  // go through literal, which shares equal ones.
  void pushLiteral(const Literal &l, int line) {
    switch (l.kind) {
    case LitKind::Nil: op(bcPushNil); break;
    case LitKind::True: op(bcPushTrue); break;
    case LitKind::False: op(bcPushFalse); break;
    case LitKind::SmallInteger: encPushInteger(out, l.smallInt); break;
    case LitKind::Character: encPushCharacter(out, l.code); break;
    default: encPushLiteral(out, literal(l, line)); break;
    }
    grow(1);
  }

  // True only when the node is sure not to be a SmallInteger or Character. False means unknown, as
  // for a temporary, and leads to the ordinary send kind.
  bool nonImmediate(const Node *n) const {
    switch (n->kind) {
    case NodeKind::Literal: return n->lit.kind != LitKind::SmallInteger && n->lit.kind != LitKind::Character;
    case NodeKind::Block:
    case NodeKind::Brace: return true;
    case NodeKind::Variable:
      if (n->ref == RefThisContext) return true;
      if (n->ref == RefSelf || n->ref == RefSuper) return !C.lib.mayBeImmediate(C.src.className, C.src.classSide);
      return false;
    case NodeKind::CascadeReceiver: return cascadeNonImm;
    default: return false;
    }
  }

  // ---- statements and expressions

  void compileReturn(Node *n) {
    Node *v = n->receiver.get();
    // The short returns serve the method itself only. A ^ in a block must leave the home method,
    // so even ^nil there takes the general path below.
    if (!fn->outer && v->kind == NodeKind::Variable && v->ref == RefSelf) {
      op(bcReturnSelf);
    } else if (!fn->outer && v->kind == NodeKind::Literal && v->lit.kind == LitKind::Nil) {
      op(bcReturnNil);
    } else if (!fn->outer && v->kind == NodeKind::Literal && v->lit.kind == LitKind::True) {
      op(bcReturnTrue);
    } else if (!fn->outer && v->kind == NodeKind::Literal && v->lit.kind == LitKind::False) {
      op(bcReturnFalse);
    } else {
      compile(v, true);
      // The value expression may itself have returned, and then nothing is left to return.
      if (!reachable) return;
      if (!fn->outer) op(bcReturnTop);
      else encOperand(out, bcNonLocalReturn, static_cast<uint32_t>(fn->depth));
      grow(-1);
    }
    reachable = false;
  }

  void compileStatement(Node *s, bool forValue) {
    if (s->kind == NodeKind::Return) compileReturn(s);
    else compile(s, forValue);
  }

  // The statements of a block compiled in line; the last one's value stays
  // on the stack when forValue (nil for an empty block).
  void compileInlineBody(Node *block, bool forValue) {
    if (!reachable) return;
    // Temporaries of a block inlined in a loop start each iteration as nil,
    // as they would in a block of their own; captured ones that change get
    // a fresh temp vector, so that each iteration's blocks share their own.
    Scope *sc = block->scope;
    if (sc->vectorSize) makeVector(sc);
    if (loopDepth > 0)
      for (size_t i = block->params.size(); i < sc->vars.size(); i++) {
        // A remote temporary has its place in the vector just made.
        if (sc->vars[i]->remote) continue;
        op(bcPushNil);
        grow(1);
        storeVar(sc->vars[i], false);
      }
    std::vector<NodePtr> &stmts = block->args;
    if (stmts.empty()) {
      if (forValue) {
        op(bcPushNil);
        grow(1);
      }
      return;
    }
    for (size_t i = 0; i < stmts.size() && reachable; i++)
      compileStatement(stmts[i].get(), forValue && i + 1 == stmts.size());
  }

  // With forValue the node leaves exactly one value, otherwise the stack ends as it began,
  // provided control gets through. Literals, variables and blocks have no effect of their own, so
  // without forValue they emit nothing.
  void compile(Node *n, bool forValue) {
    if (!reachable) return;
    switch (n->kind) {
    case NodeKind::Literal:
      if (forValue) pushLiteral(n->lit, n->line);
      return;
    case NodeKind::Variable:
      if (forValue) pushVariable(n);
      return;
    // compileCascade has pushed and counted this value, so neither code nor grow is due.
    case NodeKind::CascadeReceiver: return;
    case NodeKind::Assign: compileAssign(n, forValue); return;
    case NodeKind::Send: compileSend(n, forValue); return;
    case NodeKind::Cascade: compileCascade(n, forValue); return;
    case NodeKind::Block:
      if (forValue) makeBlock(n);
      return;
    case NodeKind::Brace: compileBrace(n, forValue); return;
    case NodeKind::Return: compileReturn(n); return;
    }
  }

  void popIf(bool doPop) {
    // After a return there is no value to drop, and a pop would be dead code.
    if (doPop && reachable) {
      op(bcPop);
      grow(-1);
    }
  }

  void compileAssign(Node *n, bool forValue) {
    switch (n->ref) {
    case RefTemp:
      compile(n->receiver.get(), true);
      if (reachable) storeVar(n->var, forValue);
      return;
    case RefInstVar:
      compile(n->receiver.get(), true);
      if (!reachable) return;
      if (forValue) {
        op(bcDup);
        grow(1);
      }
      if (!fn->outer) encPopIntoInstVar(out, n->refIndex);
      else encPopIntoTempSlot(out, fn->copiedIndex(Copied::Self, nullptr, nullptr), n->refIndex);
      grow(-1);
      return;
    default: {
      // a binding: push it, then the value, and send value: (which answers the value)
      encPushLiteral(out, literal(bindingLiteral(n), n->line));
      grow(1);
      compile(n->receiver.get(), true);
      if (!reachable) return;
      encSendSpecial(out, SendKind::NonImmediate, specialValueColon);
      grow(-1);
      popIf(!forValue);
    }
    }
  }

  void compileBrace(Node *n, bool forValue) {
    size_t count = n->args.size();
    // The array instructions encode the count less one and cannot express zero, so an empty brace
    // becomes Array new. The send replaces the class by the array and leaves depth unchanged.
    if (count == 0) {
      Literal l;
      l.kind = LitKind::Binding;
      l.name = "Array";
      encPushLiteralValue(out, literal(l, n->line));
      grow(1);
      encSendSpecial(out, SendKind::NonImmediate, specialSelectorIndex("new"));
    } else if (count <= maxBraceOnStack) {
      for (NodePtr &e : n->args) compile(e.get(), true);
      if (!reachable) return;
      encOperand(out, bcConsArray, static_cast<uint32_t>(count - 1));
      // Three elements, for instance, are encoded as 2 and become one array, a change of -2.
      grow(1 - static_cast<int>(count));
    } else {
      // a long brace array fills a new Array element by element, so that the
      // elements need not all be on the stack at once
      encOperand(out, bcNewArray, static_cast<uint32_t>(count - 1));
      grow(1);
      for (size_t i = 0; i < count && reachable; i++) {
        // Each turn works on a second reference to the array. at:put: takes array, index and value
        // and leaves one result (-2), and the pop drops it, so the array is on top again for the
        // next element. Indexes start at 1.
        op(bcDup);
        grow(1);
        encPushInteger(out, static_cast<int32_t>(i + 1));
        grow(1);
        compile(n->args[i].get(), true);
        if (!reachable) return;
        encSendSpecial(out, SendKind::NonImmediate, specialSelectorIndex("at:put:"));
        grow(-2);
        op(bcPop);
        grow(-1);
      }
    }
    popIf(!forValue);
  }

  void compileCascade(Node *n, bool forValue) {
    Node *r = n->receiver.get();
    bool isSuper = r->kind == NodeKind::Variable && r->ref == RefSuper;
    bool nonImm = nonImmediate(r);
    compile(r, true);
    for (size_t i = 0; i < n->args.size() && reachable; i++) {
      bool last = i + 1 == n->args.size();
      // Each part consumes one receiver, so all but the last work on a duplicate: three parts need
      // two dups. The last uses up the original, and its result is the value of the cascade.
      if (!last) {
        op(bcDup);
        grow(1);
      }
      // Set again for each part, because a cascade nested in the arguments of an earlier part
      // overwrites both. compileSend reads them before it compiles any argument.
      cascadeSuper = isSuper;
      cascadeNonImm = nonImm;
      compile(n->args[i].get(), true);
      popIf(!last || !forValue);
    }
  }

  void compileSend(Node *n, bool forValue) {
    if (n->inlineForm != InlNone) {
      compileInline(n, forValue);
      return;
    }
    Node *r = n->receiver.get();
    bool isSuper = (r->kind == NodeKind::Variable && r->ref == RefSuper) ||
                   (r->kind == NodeKind::CascadeReceiver && cascadeSuper);
    int numArgs = static_cast<int>(n->args.size());
    // A super send never uses a special selector, since it must name the class where lookup is
    // based.
    int special = isSuper ? -1 : specialSelectorIndex(n->selector);
    SendKind kind = nonImmediate(r) ? SendKind::NonImmediate : SendKind::Normal;
    // A unary send to self in a method can be one byte that holds the literal's slot and implies
    // the receiver. Only low slots fit; for a higher one the ordinary path below finds the same
    // slot again through its key. The receiver is not pushed, so the result counts as a new word.
    if (!isSuper && special < 0 && numArgs == 0 && !fn->outer && r->kind == NodeKind::Variable &&
        r->ref == RefSelf) {
      int lit = literal(symbolLiteral(n->selector), n->line);
      if (lit <= bcSelfSend0Last - bcSelfSend0) {
        op(static_cast<uint8_t>(bcSelfSend0 + lit));
        grow(1);
        popIf(!forValue);
        return;
      }
    }
    compile(r, true);
    // Adding the literal 1 becomes a single instruction that replaces the top of the stack, so the
    // argument is never pushed and depth stays the same.
    if (special == specialPlus && kind == SendKind::Normal && isSmallIntLiteral(n->args[0].get()) &&
        n->args[0]->lit.smallInt == 1) {
      if (!reachable) return;
      op(bcIncrement);
      popIf(!forValue);
      return;
    }
    for (NodePtr &a : n->args) compile(a.get(), true);
    if (!reachable) return;
    if (isSuper) {
      Literal cls;
      cls.kind = LitKind::ClassObject;
      cls.name = C.src.className;
      cls.meta = C.src.classSide;
      // The class goes on top of the arguments. With two arguments the send takes receiver, both
      // arguments and class, four words, and leaves one: a change of -3.
      encPushLiteral(out, literal(cls, n->line));
      grow(1);
      encSend(out, SendKind::Super, literal(symbolLiteral(n->selector), n->line), numArgs);
      grow(-numArgs - 1);
    } else if (special >= 0) {
      encSendSpecial(out, kind, special);
      grow(-numArgs);
    } else {
      encSend(out, kind, literal(symbolLiteral(n->selector), n->line), numArgs);
      grow(-numArgs);
    }
    popIf(!forValue);
  }

  // ---- blocks

  void pushCopied(const Copied &c) {
    switch (c.kind) {
    case Copied::Self: pushSelf(); return;
    case Copied::Value: loadVar(c.var); return;
    case Copied::Vector: encPushTemp(out, vectorTempOf(c.owner)); grow(1); return;
    }
  }

  // Pushes the copied items in the order of the block's copied list, which is also how copiedIndex
  // numbers them inside the block; the two must agree. The child then compiles the body with its
  // own buffer, depth and literals.
  void makeBlock(Node *n) {
    Function *b = C.blockFns.at(n);
    for (const Copied &c : b->copied) pushCopied(c);
    Gen child(C, b);
    child.run();
    Literal l;
    l.kind = LitKind::Block;
    l.block = child.model;
    int lit = literal(l, n->line);
    auto count = static_cast<uint32_t>(b->copied.size());
    if (!b->hasReturn && count == 0) {
      // Nothing to copy and no home to return to: one closure serves every evaluation.
      model->literals[static_cast<size_t>(lit)].clean = true;
      encPushLiteral(out, lit);
      grow(1);
      return;
    }
    if (b->hasReturn && count == 0) encOperand(out, bcPushFullBlock, static_cast<uint32_t>(lit));
    else encLitCount(out, b->hasReturn ? bcPushFullCopyingBlock : bcPushCopyingBlock, static_cast<uint32_t>(lit),
                     count);
    // The copied values are replaced by the closure: three of them give a change of -2.
    grow(1 - static_cast<int>(count));
  }

  // ---- inlined forms

  // The tested value is on the stack. partA runs when the jump is not taken
  // (the value is false for jumpIfTrue, true otherwise), partB when it is;
  // with forValue and no partB, nil is the taken path's value.
  void branches(bool jumpIfTrue, const std::function<void()> &partA, const std::function<void()> &partB,
                bool forValue) {
    // The conditional jump consumes the tested value before either part runs.
    grow(-1);
    Branch a = sub(partA);
    Branch b = partB ? sub(partB) : forValue ? sub([&] { pushLiteral(Literal{}, 0); }) : Branch{};
    checkJump(a.code.size() + b.code.size() + 8);
    // Part A needs a jump over part B only if it can reach its end. If A has 6 bytes, B has 4 and
    // that jump takes 2, the conditional jump skips 8; if A ends in a return it skips 6.
    int over = a.falls ? jumpSize(static_cast<int>(b.code.size())) : 0;
    int d = static_cast<int>(a.code.size()) + over;
    if (b.code.empty()) d = static_cast<int>(a.code.size());
    if (jumpIfTrue) encJumpTrue(out, d);
    else encJumpFalse(out, d);
    append(a.code);
    if (!b.code.empty()) {
      if (a.falls) encJump(out, static_cast<int>(b.code.size()));
      append(b.code);
    }
    reachable = a.falls || b.falls;
    // sub restored the depth after each part, so the single value left by whichever part runs is
    // counted here once.
    if (forValue) grow(1);
  }

  // Defers the block's code, so that branches and loop can generate it into a separate buffer and
  // measure it before they emit a jump.
  std::function<void()> body(Node *block, bool forValue) {
    return [this, block, forValue] { compileInlineBody(block, forValue); };
  }

  // loop head; cond (leaves a Boolean, or nothing with no exit); exit jump; body; jump back.
  // A condition or body that always returns never comes round again: then
  // there is no loop head and no jump back, and no dead code after the return.
  void loop(const std::function<void()> &cond, bool exitIfTrue, const std::function<void()> &bodyCode,
            bool forValue) {
    // Covers the condition as well as the body, since both run again at each iteration and must
    // reset their temporaries.
    loopDepth++;
    Branch c = cond ? sub(cond) : Branch{};
    Branch b = c.falls && bodyCode ? sub(bodyCode) : Branch{};
    loopDepth--;
    if (!c.falls) {
      append(c.code);
      reachable = false;
      return;
    }
    if (!b.falls) {
      append(c.code);
      if (cond) {
        checkJump(b.code.size());
        int skip = static_cast<int>(b.code.size());
        if (exitIfTrue) encJumpTrue(out, skip);
        else encJumpFalse(out, skip);
      }
      append(b.code);
      // Only the exit jump can lead past a body that returns. Without a condition nothing after
      // the loop is reachable.
      reachable = cond != nullptr;
      if (reachable && forValue) pushLiteral(Literal{}, 0);
      return;
    }
    op(bcLoopHead);
    checkJump(c.code.size() + b.code.size() + 16);
    // The sizes depend on each other: the exit jump skips the backward jump, whose distance
    // includes the exit jump and itself. So a size of 2 is assumed and corrected until it agrees.
    // With a 3-byte condition, a 10-byte body and 2 bytes for each jump, dist is -(1 + 3 + 2 + 10
    // + 2) = -18, where the 1 is the loop head.
    int back = 2, exit = 0, dist = 0;
    for (;;) {
      exit = cond ? (exitIfTrue ? jumpTrueSize(static_cast<int>(b.code.size()) + back)
                                : jumpFalseSize(static_cast<int>(b.code.size()) + back))
                  : 0;
      dist = -(1 + static_cast<int>(c.code.size()) + exit + static_cast<int>(b.code.size()) + back);
      int need = jumpBackSize(dist);
      if (need == back) break;
      back = need;
    }
    append(c.code);
    if (cond) {
      // The exit lands just after the backward jump.
      int skip = static_cast<int>(b.code.size()) + back;
      if (exitIfTrue) encJumpTrue(out, skip);
      else encJumpFalse(out, skip);
    }
    append(b.code);
    encJumpBack(out, dist);
    reachable = cond != nullptr;
    // An inlined loop has nil as its value.
    if (reachable && forValue) pushLiteral(Literal{}, 0);
  }

  void compileInline(Node *n, bool forValue) {
    Node *r = n->receiver.get();
    auto arg = [&](size_t i) { return n->args[i].get(); };
    switch (n->inlineForm) {
    case InlIfTrue:
    case InlIfFalse:
      compile(r, true);
      // The block runs when the jump is not taken, so ifTrue: jumps on false and ifFalse: on true.
      if (reachable) branches(n->inlineForm == InlIfFalse, body(arg(0), forValue), nullptr, forValue);
      return;
    case InlIfTrueIfFalse:
    case InlIfFalseIfTrue:
      compile(r, true);
      if (reachable)
        branches(n->inlineForm == InlIfFalseIfTrue, body(arg(0), forValue), body(arg(1), forValue), forValue);
      return;
    case InlAnd:
    case InlOr: {
      compile(r, true);
      if (!reachable) return;
      bool isOr = n->inlineForm == InlOr;
      if (!forValue) {
        branches(isOr, body(arg(0), false), nullptr, false);
        return;
      }
      // When the receiver decides the result, the block is skipped and the constant is the answer:
      // false for and:, true for or:.
      Literal k;
      k.kind = isOr ? LitKind::True : LitKind::False;
      branches(isOr, body(arg(0), true), [this, k] { pushLiteral(k, 0); }, true);
      return;
    }
    case InlWhileTrue:
    case InlWhileFalse:
      // The receiver block is the condition. whileTrue: leaves on false, whileFalse: on true.
      loop(body(r, true), n->inlineForm == InlWhileFalse, body(arg(0), false), forValue);
      return;
    case InlWhileTrueUnary:
    case InlWhileFalseUnary:
      loop(body(r, true), n->inlineForm == InlWhileFalseUnary, nullptr, forValue);
      return;
    // repeat has no condition, so only a return inside its block ends it.
    case InlRepeat: loop(nullptr, false, body(r, false), forValue); return;
    case InlToDo:
    case InlToByDo: compileToDo(n, forValue); return;
    case InlTimesRepeat: compileTimesRepeat(n, forValue); return;
    default: compileIfNil(n, forValue); return;
    }
  }

  // Evaluates the start, then the limit, each once. A limit that is not a SmallInteger literal is
  // kept in a hidden temporary, so that the test at each iteration does not run its expression
  // again.
  void compileToDo(Node *n, bool forValue) {
    Node *limit = n->args[0].get();
    Node *block = n->args.back().get();
    int step = n->inlineForm == InlToByDo ? n->args[1]->lit.smallInt : 1;
    // The block's parameter is declared before its temporaries, so it is the first variable of the
    // scope.
    Var *index = block->scope->vars[0];
    Var *limitVar = n->hidden.empty() ? nullptr : n->hidden[0];
    compile(n->receiver.get(), true);
    if (reachable) storeVar(index, false);
    if (limitVar) {
      compile(limit, true);
      if (reachable) storeVar(limitVar, false);
    }
    if (!reachable) return;
    auto cond = [=, this] {
      loadVar(index);
      if (limitVar) loadVar(limitVar);
      else pushLiteral(limit->lit, limit->line);
      // The sign of the step picks the test. 10 to: 1 by: -3 runs with 10, 7, 4 and 1, and stops
      // when -2 >= 1 is false. A start already past the limit runs no iteration.
      encSendSpecial(out, SendKind::Normal, step > 0 ? specialLessOrEqual : specialGreaterOrEqual);
      grow(-1);
    };
    auto bodyCode = [=, this] {
      compileInlineBody(block, false);
      if (!reachable) return;
      increment(index, step);
    };
    loop(cond, false, bodyCode, forValue);
  }

  // Adds the step to a loop variable and leaves the stack as it was. A negative step is added too,
  // as a literal operand of +.
  void increment(Var *v, int step) {
    loadVar(v);
    if (step == 1) {
      op(bcIncrement);
    } else {
      Literal s;
      s.kind = LitKind::SmallInteger;
      s.smallInt = step;
      pushLiteral(s, 0);
      encSendSpecial(out, SendKind::Normal, specialPlus);
      grow(-1);
    }
    storeVar(v, false);
  }

  // Counts a hidden variable from 1 up to the receiver: for 3 the body runs at 1, 2 and 3, and the
  // test fails at 4. The second hidden variable exists only when the receiver is not a
  // SmallInteger literal, and holds its value so that it is evaluated once.
  void compileTimesRepeat(Node *n, bool forValue) {
    Node *r = n->receiver.get();
    Var *counter = n->hidden[0];
    Var *limitVar = n->hidden.size() > 1 ? n->hidden[1] : nullptr;
    if (limitVar) {
      compile(r, true);
      if (!reachable) return;
      storeVar(limitVar, false);
    }
    op(bcPushSmallConstant + 1);
    grow(1);
    storeVar(counter, false);
    auto cond = [=, this] {
      loadVar(counter);
      if (limitVar) loadVar(limitVar);
      else pushLiteral(r->lit, r->line);
      encSendSpecial(out, SendKind::Normal, specialLessOrEqual);
      grow(-1);
    };
    auto bodyCode = [=, this] {
      compileInlineBody(n->args[0].get(), false);
      if (reachable) increment(counter, 1);
    };
    loop(cond, false, bodyCode, forValue);
  }

  // Replaces the value on top by the Boolean of its identity with nil, so a caller that still
  // needs the value must keep it first.
  void testNil() {
    op(bcPushNil);
    grow(1);
    encSendSpecial(out, SendKind::Normal, specialIdentical);
    grow(-1);
  }

  void compileIfNil(Node *n, bool forValue) {
    int form = n->inlineForm;
    Node *notNilBlock = form == InlIfNotNil || form == InlIfNotNilIfNil ? n->args[0].get()
                        : form == InlIfNilIfNotNil                     ? n->args[1].get()
                                                                       : nullptr;
    Node *nilBlock = form == InlIfNil || form == InlIfNilIfNotNil ? n->args[0].get()
                     : form == InlIfNotNilIfNil                   ? n->args[1].get()
                                                                  : nullptr;
    Var *param = notNilBlock && !notNilBlock->params.empty() ? notNilBlock->scope->vars[0] : nullptr;
    compile(n->receiver.get(), true);
    if (!reachable) return;
    if (form == InlIfNil || form == InlIfNotNil) {
      Node *blk = form == InlIfNil ? nilBlock : notNilBlock;
      bool jumpIfTrue = form == InlIfNotNil; // skip the block when the value is nil
      if (forValue) {
        // the value itself is the answer when the block is skipped
        op(bcDup);
        grow(1);
        testNil();
        grow(-1);
        Branch a = sub([&] {
          if (param) storeVar(param, false);
          else {
            op(bcPop);
            grow(-1);
          }
          compileInlineBody(blk, true);
        });
        checkJump(a.code.size());
        if (jumpIfTrue) encJumpTrue(out, static_cast<int>(a.code.size()));
        else encJumpFalse(out, static_cast<int>(a.code.size()));
        append(a.code);
        reachable = true;
        return;
      }
      // The parameter is stored before the test, even when the value proves to be nil; only the
      // not-nil block can name it, so that does no harm.
      if (param) storeVar(param, true);
      testNil();
      branches(jumpIfTrue, body(blk, false), nullptr, false);
      return;
    }
    if (param) storeVar(param, true);
    testNil();
    // Part A runs when the jump is not taken: the nil block follows a true test here, and the
    // not-nil block a false one in the other form.
    if (form == InlIfNilIfNotNil) branches(false, body(nilBlock, forValue), body(notNilBlock, forValue), forValue);
    else branches(true, body(notNilBlock, forValue), body(nilBlock, forValue), forValue);
  }

  // ---- functions

  void run() {
    const MethodNode &m = C.method;
    bool isMethod = fn->outer == nullptr;
    if (isMethod) {
      // The body of a method with a primitive starts with the failure code on the stack, and it
      // must be consumed before any statement. analyse declares the error temporary right after
      // the parameters, hence the index params.size().
      if (m.primitive >= 0) {
        grow(1); // the failure code
        if (!m.errorTemp.empty()) storeVar(m.scope->vars[m.params.size()], false);
        else {
          op(bcPop);
          grow(-1);
        }
      }
    } else if (!fn->copied.empty()) {
      // The copied values stay on the stack for the whole block, above arguments and temporaries,
      // where copiedIndex expects them. They are counted in depth and never popped. layout keeps
      // the count within one byte.
      op(bcCopyValues);
      op(static_cast<uint8_t>(fn->copied.size()));
      grow(static_cast<int>(fn->copied.size()));
    }
    // The root vector must exist before the first statement, which may store into it or copy it
    // into a block.
    if (fn->root->vectorSize) makeVector(fn->root);
    if (isMethod) {
      for (size_t i = 0; i < m.body.size() && reachable; i++) compileStatement(m.body[i].get(), false);
      // A method that runs off its end answers self; a block answers its last statement, or nil
      // when it is empty.
      if (reachable) op(bcReturnSelf);
    } else {
      std::vector<NodePtr> &stmts = fn->block->args;
      if (stmts.empty()) op(bcReturnNil);
      for (size_t i = 0; i < stmts.size() && reachable; i++) {
        Node *s = stmts[i].get();
        // An explicit ^ at the end of a block takes this path too, as it leaves the home method,
        // while the returns below only end the block.
        if (i + 1 < stmts.size() || s->kind == NodeKind::Return) {
          compileStatement(s, false);
          continue;
        }
        if (s->kind == NodeKind::Literal && s->lit.kind == LitKind::Nil) op(bcReturnNil);
        else if (s->kind == NodeKind::Literal && s->lit.kind == LitKind::True) op(bcReturnTrue);
        else if (s->kind == NodeKind::Literal && s->lit.kind == LitKind::False) op(bcReturnFalse);
        else {
          compile(s, true);
          if (reachable) op(bcReturnTop);
        }
        reachable = false;
      }
    }
    finish(isMethod);
  }

  // Works out the header once the code is complete, since the frame size needs the final maxDepth,
  // then puts the encoded header in front of the bytecodes.
  void finish(bool isMethod) {
    const MethodNode &m = C.method;
    MethodHeader h;
    h.numArgs = fn->numArgs;
    h.numTemps = fn->numTemps;
    h.block = !isMethod;
    h.contextAccess = C.contextClass && fn->instVarAccess;
    if (isMethod) {
      h.unwind = m.unwind;
      h.handler = m.handler;
      h.primitive = m.primitive;
      h.primReturnPoint = m.primitive >= 0 && m.primReturnPoint;
    }
    // At most two arguments count towards the frame. With 3 arguments, 4 temporaries and a peak of
    // 6 words the need is 5 + 2 + 4 + 6 + 1 = 18.
    int need = frameFixedWords + std::min(fn->numArgs, 2) + fn->numTemps + maxDepth + 1;
    if (need > maxFrameWords)
      fail(fn->line, "too complex: needs a frame of " + std::to_string(need) + " words (limit " +
                         std::to_string(maxFrameWords) + ")");
    // Unwind and handler methods keep a frame: the engine finds them by their frames.
    bool frameless = h.numTemps == 0 && !h.contextAccess && !h.unwind && !h.handler && h.primitive < 0 &&
                     mhFramelessCandidate(out.data(), out.size(), h.numArgs);
    // A size of 0 marks a frameless method; any other gets at least the standard frame.
    h.frameSize = frameless ? 0 : std::max(need, mhStandardFrame);
    if (h.numArgs > 255) fail(fn->line, "too many arguments (limit 255)");
    uint8_t head[8];
    int n = mhEncode(h, head);
    MethodModel &mm = *model;
    mm.header = h;
    mm.header.longForm = !mhFitsShortForm(h);
    mm.bytes.assign(head, head + n);
    mm.bytes.insert(mm.bytes.end(), out.begin(), out.end());
    mm.className = C.src.className;
    mm.classSide = C.src.classSide;
    mm.file = C.src.file;
    mm.line = fn->line;
    // Blocks carry the selector of their method as well, but category and source text are set for
    // the method alone.
    mm.selector = m.selector;
    if (isMethod) {
      mm.category = C.src.category;
      mm.source = C.src.text;
    }
  }
};

} // namespace

// Throws CompileError when analysis or generation rejects the method. The Compilation owns the
// tree, scopes and functions that Gen points into, so it must outlive g. The model moved out at
// the end keeps its nested block models alive through the shared pointers in its literals.
MethodModel compileMethod(const LibraryModel &lib, const MethodSource &src) {
  Compilation c(lib, src);
  c.method = parseMethod(src.text, src.file, src.line);
  Function *m = analyse(c);
  Gen g(c, m);
  g.run();
  return std::move(*g.model);
}

} // namespace stc

// The parse tree of a method, with the annotations that scope analysis adds.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "model.h"

namespace stc {

struct Scope;
struct Var;

enum class NodeKind : uint8_t {
  Literal,          // lit
  Variable,         // name (self, super and thisContext included)
  Assign,           // name := value
  Send,             // receiver selector args
  Cascade,          // receiver; parts (Sends whose innermost receiver is CascadeReceiver)
  CascadeReceiver,  // the cascade's receiver, already on the stack
  Block,            // [:params | | temps | body]
  Brace,            // {elements}
  Return,           // ^value
};

struct Node;
using NodePtr = std::unique_ptr<Node>;

struct Node {
  NodeKind kind;
  int line = 0;
  Literal lit;
  std::string name;         // Variable, Assign
  std::string selector;     // Send
  NodePtr receiver;         // Send, Cascade; the value of Assign and Return
  std::vector<NodePtr> args; // Send arguments, Cascade parts, Brace elements, Block body
  std::vector<std::string> params, temps; // Block

  // Annotations of scope analysis.
  int ref = 0;              // Variable, Assign: what the name is (a Ref of scope.h)
  int refIndex = -1;        // Variable, Assign: instance variable index
  std::string refOwner;     // Variable, Assign: class that defines a class variable
  Var *var = nullptr;       // Variable and Assign of a temporary or argument
  std::vector<Var *> hidden; // Send: loop temporaries the inlined form needs
  Scope *scope = nullptr;   // Block: its scope
  bool inlined = false;     // Block: compiled in line by its enclosing send
  int inlineForm = 0;       // Send: an InlineForm (scope.h), 0 for an ordinary send

  Node(NodeKind k, int l) : kind(k), line(l) {}
};

struct MethodNode {
  std::string selector;
  std::vector<std::string> params;
  std::vector<std::string> temps;
  int line = 0;
  int primitive = -1;
  bool primReturnPoint = true; // <leafPrimitive: n> clears it
  std::string errorTemp;       // <primitive: n error: name>
  bool unwind = false;         // <unwind>
  bool handler = false;        // <handler>
  std::vector<NodePtr> body;
  Scope *scope = nullptr;
};

} // namespace stc

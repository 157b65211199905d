// Queries over the class and method models.
#include "model.h"

#include <algorithm>
#include <cstring>

#include "engineConstants.h"

namespace stc {

// Answers questions about literals and a library's classes without changing either. Literal
// comparison decides which literals are interchangeable. The class queries go from a name through
// index to a position in classes, and those that depend on inheritance first have chain() rebuild
// the superclass path, root first. Nothing is cached, so index must agree with classes at every
// call, and an unknown name gives an empty path, not an error.
bool Literal::isWide() const {
  return std::any_of(text.begin(), text.end(), [](char32_t c) { return c > 255; });
}

// Kinds are compared first, so a Float 1.0 never equals a Double 1.0, nor a String a Symbol with
// the same text. After that only the fields which that kind uses are looked at.
bool sameLiteral(const Literal &a, const Literal &b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
  case LitKind::Nil:
  case LitKind::True:
  case LitKind::False: return true;
  case LitKind::SmallInteger: return a.smallInt == b.smallInt;
  case LitKind::LargeInteger: return a.negative == b.negative && a.bytes == b.bytes;
  case LitKind::Float:
  // Compares bits, not values: 0.0 and -0.0 are equal under == but must stay two literals.
  case LitKind::Double: return std::memcmp(&a.number, &b.number, sizeof a.number) == 0;
  case LitKind::Character: return a.code == b.code;
  case LitKind::String:
  case LitKind::Symbol: return a.text == b.text;
  case LitKind::ByteArray: return a.bytes == b.bytes;
  case LitKind::Binding: return a.name == b.name && a.owner == b.owner;
  case LitKind::ClassObject: return a.name == b.name && a.meta == b.meta;
  case LitKind::Array:
    if (a.elements.size() != b.elements.size()) return false;
    for (size_t i = 0; i < a.elements.size(); i++)
      if (!sameLiteral(a.elements[i], b.elements[i])) return false;
    return true;
  case LitKind::Block: return false;
  }
  return false;
}

// The pointer leads into the classes vector, so adding classes can invalidate it.
const ClassModel *LibraryModel::find(const std::string &name) const {
  auto it = index.find(name);
  return it == index.end() ? nullptr : &classes[it->second];
}

ClassModel *LibraryModel::find(const std::string &name) {
  auto it = index.find(name);
  return it == index.end() ? nullptr : &classes[it->second];
}

static void chain(const LibraryModel &lib, const std::string &name, std::vector<const ClassModel *> &out) {
  // Superclasses first; a cycle or unknown name simply ends the chain (the
  // library refuses both when it is built).
  std::vector<const ClassModel *> rev;
  const ClassModel *c = lib.find(name);
  // A path without a cycle has at most classes.size() entries, so this bound never cuts a valid
  // one.
  while (c && rev.size() <= lib.classes.size()) {
    rev.push_back(c);
    c = c->superclass.empty() ? nullptr : lib.find(c->superclass);
  }
  // assign replaces the old contents, which lets allInstVars reuse one vector for two walks.
  out.assign(rev.rbegin(), rev.rend());
}

// Position in the result is what counts: if A declares x and its subclass B declares y, A gives x
// and B gives x, y, so x keeps position 0 in both.
std::vector<std::string> LibraryModel::allInstVars(const std::string &className, bool classSide) const {
  std::vector<std::string> names;
  std::vector<const ClassModel *> classesUp;
  if (classSide) {
    chain(*this, classSideRoot, classesUp);
    for (const ClassModel *c : classesUp) names.insert(names.end(), c->instVars.begin(), c->instVars.end());
    chain(*this, className, classesUp);
    for (const ClassModel *c : classesUp)
      names.insert(names.end(), c->classInstVars.begin(), c->classInstVars.end());
    return names;
  }
  chain(*this, className, classesUp);
  for (const ClassModel *c : classesUp) names.insert(names.end(), c->instVars.begin(), c->instVars.end());
  return names;
}

// The count and the flags share one word by or-ing, which needs the count to stay below the flag
// bits.
uint32_t LibraryModel::format(const std::string &className, bool classSide) const {
  uint32_t named = static_cast<uint32_t>(allInstVars(className, classSide).size());
  if (classSide) return named | cfPointers;
  const ClassModel *c = find(className);
  ClassKind kind = c ? c->kind : ClassKind::Fixed;
  switch (kind) {
  case ClassKind::Fixed: return named | cfPointers;
  case ClassKind::Pointers: return named | cfPointers | cfIndexable;
  case ClassKind::Bytes:
  case ClassKind::Words: return named | cfIndexable;
  case ClassKind::Weak: return named | cfPointers | cfIndexable | cfWeak;
  case ClassKind::Ephemeron: return named | cfPointers | cfEphemeron;
  }
  return named | cfPointers;
}

const ClassModel *LibraryModel::classVarOwner(const std::string &className, const std::string &var) const {
  std::vector<const ClassModel *> classesUp;
  chain(*this, className, classesUp);
  // Walks from the class upwards, so the nearest definition of a variable wins.
  for (auto it = classesUp.rbegin(); it != classesUp.rend(); ++it)
    if (std::find((*it)->classVars.begin(), (*it)->classVars.end(), var) != (*it)->classVars.end()) return *it;
  return nullptr;
}

// A known class inherits from itself here; an unknown one inherits from nothing.
bool LibraryModel::inheritsFrom(const std::string &className, const std::string &ancestor) const {
  std::vector<const ClassModel *> classesUp;
  chain(*this, className, classesUp);
  for (const ClassModel *c : classesUp)
    if (c->name == ancestor) return true;
  return false;
}

bool LibraryModel::mayBeImmediate(const std::string &className, bool classSide) const {
  if (classSide) return false;
  // The question is asked in reverse: is className on the path of SmallInteger or Character? An
  // unknown class answers true, the cautious choice.
  return inheritsFrom("SmallInteger", className) || inheritsFrom("Character", className) || !find(className);
}

bool LibraryModel::isGlobal(const std::string &name) const {
  return find(name) || std::find(globals.begin(), globals.end(), name) != globals.end();
}

} // namespace stc

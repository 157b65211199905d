// What the materializer's steps share: the kernel class names it makes
// instances of, the allocation and store helpers, and the build state.
//
// Invariants:
// - every object is allocated in old space (growing it when full) and every
//   reference is stored through the store check;
// - instance variables other than the engine's fixed ones (a class's
//   superclass, method dictionary and format; a compiled method's bytes and
//   owner) are found by name in the library's class layout, so a library
//   that leaves one out simply does not get it filled.
#pragma once
#include <string>

#include "engineConstants.h"
#include "materialize.h"
#include "model.h"

namespace mat {

using stc::classMethodDictSlot;
using stc::compiledCodeBytesSlot;
using stc::compiledCodeOwnerSlot;

// Kernel classes and variables by name; the library must use these names for
// the materializer to build their instances.
namespace kn {
constexpr const char *object = "Object";
constexpr const char *classClass = "Class";
constexpr const char *metaclass = "Metaclass";
constexpr const char *methodDictionary = "MethodDictionary";
constexpr const char *compiledMethod = "CompiledMethod";
constexpr const char *compiledBlock = "CompiledBlock";
constexpr const char *variableBinding = "VariableBinding";
constexpr const char *systemDictionary = "SystemDictionary";
constexpr const char *processorScheduler = "ProcessorScheduler";
constexpr const char *linkedList = "LinkedList";
constexpr const char *process = "Process";
constexpr const char *orderedCollection = "OrderedCollection";
constexpr const char *symbol = "Symbol";
constexpr const char *symbolTableVar = "SymbolTable";
constexpr const char *smalltalkGlobal = "Smalltalk";
constexpr const char *processorGlobal = "Processor";
}  // namespace kn

// Thrown when old space cannot supply an object (or, as a safety net, when
// a value the check let through cannot be represented after all); the entry
// points turn it into a problem.
struct BuildFailure {
  std::string what;
};

struct Build {
  const stc::LibraryModel &lib;
  const Options &options;
  Materialized &out;
};

// ---- allocation (matAlloc.cpp)

// A new instance of cls in old space: pointer classes get their named slots
// plus indexed slots, filled with nil; byte classes get indexed bytes, zeroed.
// extraFlags may add fImmutable. Throws BuildFailure.
ObjectHeader *newInstance(Oop cls, uint32_t indexed, uint32_t extraFlags = 0);
// A pointer object of exactly `slots` slots of class cls (classes whose
// format the materializer is still writing).
ObjectHeader *newPointers(Oop cls, uint32_t slots);
Oop newArray(uint32_t size);
Oop newBytes(Oop cls, const void *bytes, uint32_t size, uint32_t extraFlags = 0);
// Gives an old object exactly `slots` slots, keeping its identity and its
// first slots; new slots are nil. Throws BuildFailure.
void resizeSlots(Oop object, uint32_t slots);
// Stores with the store check.
void put(Oop holder, uint32_t slot, Oop value);
// The index of an instance variable of instances of the class (class side:
// of the class object), or -1.
int ivarIndex(const stc::LibraryModel &lib, const std::string &className, bool classSide, const std::string &var);
// Stores into the named variable when the layout has it.
void putNamed(const stc::LibraryModel &lib, Oop holder, const std::string &className, bool classSide,
              const std::string &var, Oop value);
uint32_t namedSlotsOf(const stc::LibraryModel &lib, const std::string &className, bool classSide);

// ---- symbols and strings (matSymbols.cpp)

// The one symbol of the text, made on first use. Throws BuildFailure.
Oop intern(Materialized &m, const std::u32string &text);
Oop intern(Materialized &m, const std::string &text);
// Takes an existing symbol object as the interned one for its text, so
// that symbols made before materialisation stay unique.
void adoptSymbol(Materialized &m, Oop symbol);
// A ByteString (or TwoByteString) holding the text.
Oop newString(const std::u32string &text);
Oop newString(const std::string &text);
// The kernel's symbol table (the symbol class's table variable), holding
// every interned symbol; nothing when the library has no such variable.
void buildSymbolTable(Build &b);

// ---- method dictionaries (matMethods.cpp)
// An empty method dictionary, or nil when the library has no such class.
Oop emptyMethodDictionary(Build &b);
// A variable binding of the key (a symbol) holding the value.
Oop newBinding(Build &b, Oop key, Oop value);

// ---- the steps (one file each)
void checkLibrary(Build &b);    // matCheck.cpp: problems only, allocates nothing
void buildClasses(Build &b);    // matClasses.cpp
void buildMethods(Build &b);    // matMethods.cpp
void buildSystem(Build &b);     // matSystem.cpp: globals, scheduler, registry

}  // namespace mat

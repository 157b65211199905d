// Materialising a compiled class library in the object memory: every class
// and metaclass, method dictionaries with compiled methods and blocks,
// interned symbols, shared variable bindings, the Smalltalk system
// dictionary, the scheduler and the registry's fixed slots, so that the
// object memory holds the library exactly as the engine reads it. Then,
// optionally, the startup process that the engine resumes first.
//
// The object memory is the one that bootObjectMemory made. Its stand-in
// kernel classes are kept and filled in (grown to the library's class
// layout), so every object that already refers to them (nil, true, false,
// the registry, the failure codes, the boot's symbols) stays consistent.
//
// Everything is allocated in old space, which never moves objects while no
// collector runs; the oops in Materialized therefore stay valid until the
// memory is released or a collection runs.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "mman/mmObject.h"
#include "model.h"

namespace mat {

struct Options {
  int priorities = 8;         // run lists of the scheduler (its slot count)
  bool verifyMethods = true;  // run the compiler's bytecode verifier on every method first
};

struct Counts {
  size_t classes = 0, methods = 0, blocks = 0, symbols = 0, bindings = 0;
};

// What materializeLibrary made. problems is empty on success; on a problem
// found while checking the model nothing has been allocated. notes tell
// what was decided without being wrong (a registry class the library does
// not define keeps its boot stand-in).
struct Materialized {
  std::vector<std::string> problems;
  std::vector<std::string> notes;
  Counts counts;
  std::map<std::string, Oop> classes;         // class name -> class (its metaclass is its class)
  std::map<std::u32string, Oop> symbols;      // text -> the one symbol of that text
  std::map<std::string, Oop> globals;         // global or class name -> its binding
  std::map<std::string, Oop> classVariables;  // "Owner.Name" -> its binding
  std::map<std::string, Oop> methods;         // "Class>>sel" or "Class class>>sel" -> compiled method
  Oop smalltalk = 0;                          // the system dictionary, or 0
  Oop scheduler = 0;                          // registry slot 3, or 0
  Oop symbolTable = 0;                        // the kernel's symbol table, or 0
  bool ok() const { return problems.empty(); }
};

Materialized materializeLibrary(const stc::LibraryModel &lib, const Options &options = Options());

// The process that runs first: a Process at the given priority whose
// suspended context is a MethodContext at its first bytecode, made the
// scheduler's active process. The context runs the class-side method (no
// arguments) with the class as receiver, or, when the library has the
// kernel's SystemDictionary>>startUp with the globals StartupClass and
// StartupSelector, that method with Smalltalk as receiver and the globals
// naming the program's method.
struct StartupSpec {
  std::string className;
  std::string selector = "start";
  int priority = 4;
};

// Answers the Process, or 0 with the reason appended to m.problems.
Oop createStartupProcess(Materialized &m, const StartupSpec &spec);

// "Foo>>bar" or "Foo class>>bar", the key of Materialized::methods.
std::string methodKey(const std::string &className, bool classSide, const std::string &selector);

// Narrow text as a symbol key.
std::u32string symbolKey(const std::string &text);

}  // namespace mat

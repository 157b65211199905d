// The compiler's output: method, class and library models.
//
// These are plain values, free of object-memory concepts. A later step (the
// image writer) allocates objects from them: a MethodModel becomes a
// CompiledMethod (or CompiledBlock) whose slot 0 is a byte object holding
// `bytes`, whose slot 1 is the owning class (a block: its home method), and
// whose indexed slots are `literals` in order; a ClassModel becomes a class
// and its metaclass with method dictionaries built from the two method lists.
//
// Invariants: `bytes` starts with the encoded `header` (and primitive
// marker) and ends exactly after the last instruction; every literal index
// that an instruction names is below literals.size(); a Block literal owns
// the model of the block it stands for.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tran/methodHeader.h"

namespace stc {

enum class LitKind : uint8_t {
  Nil,          // only inside literal arrays
  True,         // only inside literal arrays
  False,        // only inside literal arrays
  SmallInteger, // smallInt
  LargeInteger, // negative + bytes: magnitude, little-endian, no high zero byte
  Float,        // number: the 4-byte Float class
  Double,       // number: the 8-byte Double class
  Character,    // code
  String,       // text: ByteString, or TwoByteString when a code is above 255
  Symbol,       // text: ByteSymbol, or TwoByteSymbol when a code is above 255
  Array,        // elements
  ByteArray,    // bytes
  Binding,      // name (and owner for a class variable): the variable's binding object
  ClassObject,  // name (+ meta): the class itself; super sends push their method's class
  Block,        // block: a compiled block; with clean, a closure of it made once
};

struct MethodModel;

struct Literal {
  LitKind kind = LitKind::Nil;
  int32_t smallInt = 0;
  bool negative = false;
  bool meta = false;          // ClassObject: the metaclass of `name`
  uint32_t code = 0;          // Character
  double number = 0;          // Float, Double
  std::vector<uint8_t> bytes; // LargeInteger magnitude; ByteArray contents
  std::u32string text;        // String, Symbol
  std::string name;           // Binding, ClassObject
  std::string owner;          // Binding of a class variable: the class that defines it; empty for globals
  std::vector<Literal> elements;
  std::shared_ptr<MethodModel> block;
  // Block: a block that needs no context and copies nothing is made once,
  // as a closure of its compiled block with no outer context and no copied
  // values, and pushed as this literal.
  bool clean = false;

  // Whether a String or Symbol needs the two-byte class.
  bool isWide() const;
};

// Equal literals share a slot of the literal frame; blocks never do.
bool sameLiteral(const Literal &a, const Literal &b);

struct MethodModel {
  std::string selector;  // of the method; a block: of its home method
  std::string className; // the class whose method (or block's home method) this is
  bool classSide = false;
  std::string category;
  std::string file;
  int line = 0;
  MethodHeader header;
  std::vector<uint8_t> bytes; // the bytecode object: header, primitive marker, instructions
  std::vector<Literal> literals;
  std::string source; // methods only
};

enum class ClassKind : uint8_t {
  Fixed,     // named pointer slots only
  Pointers,  // named slots and indexed pointer slots
  Bytes,     // indexed bytes
  Words,     // indexed bytes read in 16- or 32-bit units by the class's own methods
  Weak,      // indexed weak pointer slots
  Ephemeron, // named slots, the first one the key of an ephemeron
};

struct ClassModel {
  std::string name;
  std::string superclass; // empty: nil
  ClassKind kind = ClassKind::Fixed;
  std::vector<std::string> instVars;      // declared here, not inherited
  std::vector<std::string> classVars;
  std::vector<std::string> classInstVars; // instance variables of the metaclass
  std::string package;
  std::string comment;
  std::string file;
  int line = 0;
  std::vector<MethodModel> methods;      // instance side
  std::vector<MethodModel> classMethods; // class side
};

struct LibraryModel {
  std::vector<ClassModel> classes;      // superclasses before subclasses
  std::vector<std::string> globals;     // global variables other than classes
  std::map<std::string, size_t> index;  // class name -> position in classes

  const ClassModel *find(const std::string &name) const;
  ClassModel *find(const std::string &name);
  // Instance variables of instances of the class (or, with classSide, of the
  // class object itself: those of Class followed by the class-instance
  // variables down the chain), inherited ones first.
  std::vector<std::string> allInstVars(const std::string &className, bool classSide) const;
  // The ClassFormat value of the class (or of its metaclass).
  uint32_t format(const std::string &className, bool classSide) const;
  // Whether the class, or one of its superclasses, defines the class variable.
  const ClassModel *classVarOwner(const std::string &className, const std::string &var) const;
  bool inheritsFrom(const std::string &className, const std::string &ancestor) const;
  // Whether instances of the class may be immediate (SmallIntegers,
  // Characters): true for those classes and their superclasses.
  bool mayBeImmediate(const std::string &className, bool classSide) const;
  bool isGlobal(const std::string &name) const;
};

// The kind of class that is the root of the class side: metaclass instance
// variables start with this class's.
constexpr const char *classSideRoot = "Class";

} // namespace stc

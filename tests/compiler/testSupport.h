// Shared helpers of the compiler tests: a small class library to compile
// methods in, and hex formatting of byte vectors.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler.h"
#include "library.h"

namespace stc {

inline std::string hex(const std::vector<uint8_t> &bytes) {
  std::string s;
  char buf[4];
  for (size_t i = 0; i < bytes.size(); i++) {
    std::snprintf(buf, sizeof buf, "%s%02x", i ? " " : "", bytes[i]);
    s += buf;
  }
  return s;
}

// Object; Foo {a b c} with class variable K; the immediate-instance chain
// (Magnitude, Number, Integer, SmallInteger, Character); Context and a
// subclass MyContext; the global Global.
inline const LibraryModel &testLibrary() {
  static LibraryModel lib = [] {
    const char *text =
        "nil subclass: #Object instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
        "Object subclass: #Behavior instanceVariableNames: 'superclass methodDict format' classVariableNames: '' package: 'T'!\n"
        "Behavior subclass: #Class instanceVariableNames: 'name' classVariableNames: '' package: 'T'!\n"
        "Object subclass: #Foo instanceVariableNames: 'a b c' classVariableNames: 'K' package: 'T'!\n"
        "Object subclass: #Magnitude instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
        "Magnitude subclass: #Character instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
        "Magnitude subclass: #Number instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
        "Number subclass: #Integer instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
        "Integer subclass: #SmallInteger instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
        "Object subclass: #Context instanceVariableNames: 'method pc sender receiver stackp stack' classVariableNames: '' package: 'T'!\n"
        "Context subclass: #MyContext instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
        "Smalltalk at: #Global put: nil!\n";
    LibraryBuild b = buildLibrary({{"test.st", text}});
    EXPECT_TRUE(b.errors.empty());
    return b.lib;
  }();
  return lib;
}

inline MethodModel compileIn(const std::string &className, const std::string &source, bool classSide = false) {
  MethodSource src;
  src.className = className;
  src.classSide = classSide;
  src.text = source;
  src.file = "test.st";
  src.line = 1;
  return compileMethod(testLibrary(), src);
}

} // namespace stc

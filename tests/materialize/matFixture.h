// Shared support of the materializer tests: a boot object memory per test,
// checked when the test ends (the heap verifier, and every object's size
// against its class's format); compiling libraries; and method lookup
// through the engine's dictionary search.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "bootMemory.h"
#include "diag.h"
#include "library.h"
#include "materialize.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmVerify.h"
#include "stack/lookup.h"

namespace mattest {

// Every live old-space object.
inline void forEachOldObject(const std::function<void(ObjectHeader *)> &fn) {
  saveOldSpace();
  for (OldSegment *s = oldSpaceSegs.first; s; s = s->next)
    for (uint32_t a = s->tableLowMark + headerBytes; a <= s->highestHeader; a += headerBytes)
      if (!isFiller(hdr(a))) fn(hdr(a));
}

// Objects whose body disagrees with their class's format: pointer classes
// need a pointer body with the named slots (exactly them when not
// indexable), byte classes a byte body. The boot's rt table and the
// oldRt's segments are the engine's own and are left out.
inline std::string layoutProblems() {
  std::string problems;
  Oop rtTable = sysOop(rtOopX);
  forEachOldObject([&](ObjectHeader *h) {
    if (!problems.empty() || oopOf(h) == rtTable) return;
    Oop cls = classOf(oopOf(h));
    if (cls == sysOop(byteArrayClassX) && hasPointers(h)) return;  // an oop-stack segment
    uint32_t f = classFormat(cls);
    uint32_t named = namedSlotsOfFormat(f);
    bool ok = formatIsPointers(f) ? hasPointers(h) && slotCount(h) >= named && (formatIsIndexable(f) || slotCount(h) == named)
                                  : !hasPointers(h);
    if (!ok) {
      std::ostringstream out;
      out << "object 0x" << std::hex << oopOf(h) << " of format 0x" << f << " has " << std::dec << slotCount(h)
          << (hasPointers(h) ? " slots" : " bytes");
      problems = out.str();
    }
  });
  return problems;
}

inline std::string heapProblems() {
  const char *p = verifyHeap();
  return p ? p : "";
}

inline std::string joined(const std::vector<std::string> &lines) {
  std::string s;
  for (const std::string &l : lines) s += l + "\n";
  return s;
}

// The source of the kernel class library.
inline std::vector<stc::SourceText> kernelSources() {
  std::vector<stc::SourceText> sources;
  for (const std::string &f : stc::sourceFilesIn(std::string(QUELMAR_SOURCE_DIR) + "/image/kernel")) {
    std::ifstream in(f, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    sources.push_back({f, text.str()});
  }
  return sources;
}

// The classes a library needs to be materialised at all, and no more.
constexpr const char *smallPrelude =
    "nil subclass: #Object instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
    "Object subclass: #Behavior instanceVariableNames: 'superclass methodDict format' classVariableNames: '' package: 'T'!\n"
    "Behavior subclass: #ClassDescription instanceVariableNames: 'instanceVariables organization' classVariableNames: '' package: 'T'!\n"
    "ClassDescription subclass: #Class instanceVariableNames: 'name classPool subclasses package' classVariableNames: '' package: 'T'!\n"
    "ClassDescription subclass: #Metaclass instanceVariableNames: 'thisClass' classVariableNames: '' package: 'T'!\n"
    "Object variableSubclass: #MethodDictionary instanceVariableNames: 'tally' classVariableNames: '' package: 'T'!\n"
    "Object variableSubclass: #CompiledCode instanceVariableNames: 'bytes owner' classVariableNames: '' package: 'T'!\n"
    "CompiledCode variableSubclass: #CompiledMethod instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
    "CompiledCode variableSubclass: #CompiledBlock instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
    "Object subclass: #VariableBinding instanceVariableNames: 'key value' classVariableNames: '' package: 'T'!\n";

inline stc::LibraryModel compileLibrary(std::vector<stc::SourceText> sources) {
  stc::LibraryBuild b = stc::buildLibrary(sources);
  std::string errors;
  for (const stc::Diagnostic &d : b.errors) errors += stc::formatDiagnostic(d) + "\n";
  EXPECT_EQ(errors, "");
  return b.lib;
}

inline stc::LibraryModel smallLibrary(const std::string &text) {
  return compileLibrary({{"prelude.st", smallPrelude}, {"test.st", text}});
}

inline std::string textOf(Oop o) {
  ObjectHeader *h = hdr(o);
  if (h->classWord == sysOop(twoByteSymbolClassX) || h->classWord == sysOop(twoByteStringClassX)) {
    std::string s;
    const uint16_t *u = (const uint16_t *)bytesOf(h);
    for (uint32_t i = 0; i < byteSize(h) / 2; i++) s += u[i] < 128 ? (char)u[i] : '?';
    return s;
  }
  return std::string((const char *)bytesOf(h), byteSize(h));
}

inline uint32_t hashOf(Oop o) { return isImmediate(o) ? (uint32_t)((int32_t)o >> 2) : hdr(o)->flags & fHashMask; }

// The indexed slots of a method dictionary.
inline Oop *pairsOf(Oop dict, uint32_t &count) {
  uint32_t named = namedSlotsOfFormat(classFormat(classOf(dict)));
  count = slotCount(hdr(dict)) - named;
  return slotsOf(hdr(dict)) + named;
}

// The method found for the selector in one dictionary, by the engine's
// own dictionary search.
inline Oop searchDictionary(Oop dict, Oop selector) { return searchMethodDictionary(dict, selector); }

inline Oop lookup(Oop cls, Oop selector) {
  for (Oop c = cls; c != nilOop(); c = slotsOf(hdr(c))[classSuperclassSlot])
    if (Oop m = searchDictionary(slotsOf(hdr(c))[1], selector)) return m;
  return 0;
}

inline Oop slot(Oop o, uint32_t i) { return slotsOf(hdr(o))[i]; }

// The literals of compiled code (after its named slots).
inline std::vector<Oop> literalsOf(Oop code) {
  uint32_t named = namedSlotsOfFormat(classFormat(classOf(code)));
  std::vector<Oop> v(slotsOf(hdr(code)) + named, slotsOf(hdr(code)) + slotCount(hdr(code)));
  return v;
}

inline std::vector<uint8_t> bytesOfObject(Oop o) {
  return std::vector<uint8_t>(bytesOf(hdr(o)), bytesOf(hdr(o)) + byteSize(hdr(o)));
}

class MaterializeTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bootObjectMemory()); }
  void TearDown() override {
    EXPECT_EQ(heapProblems(), "");
    EXPECT_EQ(layoutProblems(), "");
    releaseBootMemory();
  }
  mat::Materialized materialize(const stc::LibraryModel &lib, const mat::Options &options = mat::Options()) {
    mat::Materialized m = mat::materializeLibrary(lib, options);
    EXPECT_TRUE(m.ok()) << joined(m.problems);
    return m;
  }
};

}  // namespace mattest

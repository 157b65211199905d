// What the image builder puts into the registry's fixed slots: the special
// selectors (slot 17) in registry order, the selectors the engine sends, and
// the kernel classes it names. The image writer fills the registry from
// these tables; the compiler takes its special-selector bytecodes from the
// same list, so the two always agree.
#pragma once
#include <string>

namespace stc {

struct SpecialSelector {
  const char *selector;
  int numArgs;
};

// Index i of this table is special index i (element 2i of slot 17's Array is
// the selector, 2i+1 its argument count).
extern const SpecialSelector specialSelectors[];
extern const int specialSelectorCount;

// The special index of a selector, or -1.
int specialSelectorIndex(const std::string &selector);

struct RegistryEntry {
  int slot;
  const char *name; // a selector or a class (or global) name
};

// Registry slots that hold selectors the engine sends (doesNotUnderstand:,
// mustBeBoolean, the basic-access selectors, ...).
extern const RegistryEntry registrySelectors[];
extern const int registrySelectorCount;

// Registry slots that hold kernel classes, by class name.
extern const RegistryEntry registryClasses[];
extern const int registryClassCount;

// The class whose subclasses' methods read their instance variables through
// the engine's context accessors (the context classes share it).
constexpr const char *contextRootClass = "Context";

} // namespace stc

// Classes and metaclasses, class pools and global bindings.
//
// The boot memory's stand-in classes are kept: a library class of the same
// name (the registry's name for its slot, or the boot's own name for the
// classes it keeps in bootClasses) takes over the stand-in object, which is
// grown to the library's class layout and filled in. Identity is therefore
// preserved for everything that already refers to a kernel class (nil, true
// and false, the registry Array, the boot's symbols). Stand-ins that the
// library does not define stay as they are, reshaped to the library's class
// layout so that every class object is an instance of its metaclass's format.
//
// Invariants afterwards: every class's slots 0-2 are its superclass (or
// nil), its method dictionary and its format; a metaclass's superclass is
// the metaclass of its class's superclass, and the root's metaclass inherits
// from Class; every class object is an instance of its metaclass, and every
// metaclass an instance of Metaclass.
#include <utility>

#include "bootMemory.h"
#include "matBuild.h"
#include "mman/mmRegistry.h"
#include "registryData.h"

namespace mat {

namespace {

struct StandIn {
  std::string name;
  Oop cls;
};

// Every class the boot memory made, with the name the library knows it by.
std::vector<StandIn> standIns() {
  std::vector<StandIn> v;
  auto add = [&](const std::string &name, Oop cls) {
    if (!cls || cls == nilOop()) return;
    for (const StandIn &s : v)
      if (s.cls == cls) return;
    v.push_back({name, cls});
  };
  for (int i = 0; i < stc::registryClassCount; i++)
    add(stc::registryClasses[i].name, sysOop(stc::registryClasses[i].slot));
  const std::pair<Oop BootClasses::*, const char *> extras[] = {
      {&BootClasses::object, "Object"},         {&BootClasses::undefinedObject, "UndefinedObject"},
      {&BootClasses::boolean, "Boolean"},       {&BootClasses::trueClass, "True"},
      {&BootClasses::falseClass, "False"},      {&BootClasses::classClass, "Class"},
      {&BootClasses::metaclass, "Metaclass"},   {&BootClasses::ephemeron, "Ephemeron"},
      {&BootClasses::weakArray, "WeakArray"},   {&BootClasses::process, "Process"},
  };
  for (const auto &e : extras) add(e.second, bootClasses.*(e.first));
  return v;
}

// Clears what follows superclass, method dictionary and format; the format
// stays, so that instances of kernel classes can be made while the classes
// are being filled in.
void clearNamedSlots(Oop o) {
  for (uint32_t i = classFormatSlot + 1; i < slotCount(hdr(o)); i++) put(o, i, nilOop());
}

struct ClassBuilder {
  Build &b;
  const stc::LibraryModel &lib;
  std::vector<StandIn> kept;  // stand-ins that the library does not define

  Oop classNamed(const std::string &name) { return b.out.classes.at(name); }

  Oop symbolArray(const std::vector<std::string> &names) {
    Oop a = newArray((uint32_t)names.size());
    for (size_t i = 0; i < names.size(); i++) put(a, (uint32_t)i, intern(b.out, names[i]));
    return a;
  }

  // Objects first: stand-ins adopted and reshaped, the rest made.
  void makeObjects() {
    uint32_t metaSlots = namedSlotsOf(lib, kn::metaclass, false);
    std::vector<StandIn> boot = standIns();
    for (const StandIn &s : boot) {
      if (lib.find(s.name)) b.out.classes[s.name] = s.cls;
      else kept.push_back(s);
    }
    for (const stc::ClassModel &c : lib.classes) {
      uint32_t classSlots = namedSlotsOf(lib, c.name, true);
      auto it = b.out.classes.find(c.name);
      if (it != b.out.classes.end()) {
        resizeSlots(it->second, classSlots);
        resizeSlots(classOf(it->second), metaSlots);
        clearNamedSlots(it->second);
        clearNamedSlots(classOf(it->second));
        continue;
      }
      Oop meta = oopOf(newPointers(classNamed(kn::metaclass), metaSlots));
      b.out.classes[c.name] = oopOf(newPointers(meta, classSlots));
    }
    b.out.counts.classes = lib.classes.size();
  }

  // The slots the engine reads, before anything is made of the classes.
  void fillEngineSlots(const stc::ClassModel &c) {
    Oop cls = classNamed(c.name);
    Oop meta = classOf(cls);
    Oop super = c.superclass.empty() ? nilOop() : classNamed(c.superclass);
    put(cls, classSuperclassSlot, super);
    put(cls, classFormatSlot, smallIntegerOop((int32_t)lib.format(c.name, false)));
    put(meta, classSuperclassSlot, super == nilOop() ? classNamed(kn::classClass) : classOf(super));
    put(meta, classFormatSlot, smallIntegerOop((int32_t)lib.format(c.name, true)));
  }

  void fillClass(const stc::ClassModel &c) {
    Oop cls = classNamed(c.name);
    Oop meta = classOf(cls);
    auto named = [&](const char *var, Oop value) { putNamed(lib, cls, c.name, true, var, value); };
    named("name", intern(b.out, c.name));
    named("instanceVariables", symbolArray(c.instVars));
    if (!c.package.empty()) named("package", newString(c.package));
    std::vector<Oop> subs;
    for (const stc::ClassModel &s : lib.classes)
      if (s.superclass == c.name) subs.push_back(classNamed(s.name));
    Oop subclasses = newArray((uint32_t)subs.size());
    for (size_t i = 0; i < subs.size(); i++) put(subclasses, (uint32_t)i, subs[i]);
    named("subclasses", subclasses);

    putNamed(lib, meta, kn::metaclass, false, "instanceVariables", symbolArray(c.classInstVars));
    putNamed(lib, meta, kn::metaclass, false, "thisClass", cls);
  }

  // A stand-in the library does not define keeps its name, superclass and
  // format, in the library's class layout.
  void fillKept(const StandIn &s) {
    uint32_t classSlots = namedSlotsOf(lib, kn::classClass, false);
    uint32_t metaSlots = namedSlotsOf(lib, kn::metaclass, false);
    Oop cls = s.cls, meta = classOf(cls);
    Oop super = slotsOf(hdr(cls))[classSuperclassSlot];
    Oop format = slotsOf(hdr(cls))[classFormatSlot];
    resizeSlots(cls, classSlots);
    resizeSlots(meta, metaSlots);
    clearNamedSlots(cls);
    clearNamedSlots(meta);
    put(cls, classSuperclassSlot, super);
    put(cls, classMethodDictSlot, emptyMethodDictionary(b));
    put(cls, classFormatSlot, format);
    putNamed(lib, cls, kn::classClass, false, "name", intern(b.out, s.name));
    put(meta, classSuperclassSlot, super == nilOop() ? classNamed(kn::classClass) : classOf(super));
    put(meta, classMethodDictSlot, emptyMethodDictionary(b));
    put(meta, classFormatSlot, smallIntegerOop((int32_t)(cfPointers | classSlots)));
    putNamed(lib, meta, kn::metaclass, false, "thisClass", cls);
  }

  void bindings() {
    for (const stc::ClassModel &c : lib.classes) {
      if (c.classVars.empty()) continue;
      Oop pool = newArray((uint32_t)c.classVars.size());
      for (size_t i = 0; i < c.classVars.size(); i++) {
        Oop binding = newBinding(b, intern(b.out, c.classVars[i]), nilOop());
        put(pool, (uint32_t)i, binding);
        b.out.classVariables[c.name + "." + c.classVars[i]] = binding;
      }
      putNamed(lib, classNamed(c.name), c.name, true, "classPool", pool);
    }
    if (!lib.find(kn::variableBinding)) return;
    for (const stc::ClassModel &c : lib.classes)
      b.out.globals[c.name] = newBinding(b, intern(b.out, c.name), classNamed(c.name));
    for (const std::string &g : lib.globals) b.out.globals[g] = newBinding(b, intern(b.out, g), nilOop());
    b.out.counts.bindings = b.out.globals.size() + b.out.classVariables.size();
  }

  void run() {
    makeObjects();
    for (const stc::ClassModel &c : lib.classes) fillEngineSlots(c);
    for (const stc::ClassModel &c : lib.classes) fillClass(c);
    for (const StandIn &s : kept) fillKept(s);
    bindings();
  }
};

}  // namespace

void buildClasses(Build &b) {
  // The boot's symbols (selectors in the registry, class names) are the
  // interned ones for their texts.
  for (int i = 0; i < fixedSysOopSlots; i++) {
    Oop o = sysOop(i);
    if (isHeapOop(o) && o != nilOop() && hdr(o)->classWord == sysOop(byteSymbolClassX)) adoptSymbol(b.out, o);
  }
  for (const StandIn &s : standIns())
    if (slotCount(hdr(s.cls)) > (uint32_t)classNameSlot) adoptSymbol(b.out, slotsOf(hdr(s.cls))[classNameSlot]);
  ClassBuilder{b, b.lib, {}}.run();
}

}  // namespace mat

// The system objects: the registry's selectors, special selectors, failure
// codes and tombstone, the scheduler (the Processor global, registry slot
// 3) and the Smalltalk system dictionary.
//
// The scheduler is {runLists, activeProcess}: runLists an Array of one
// empty LinkedList per priority (priority p is slot p-1), no active process
// until createStartupProcess makes one. The system dictionary's 'bindings'
// is an Array of the global bindings, the same objects that methods refer
// to: one per class (holding the class) and one per other global.
#include "ext/exPrimUtil.h"
#include "matBuild.h"
#include "mman/mmRegistry.h"
#include "registryData.h"

namespace mat {

namespace {

// Entries that start-up keeps; a shorter Array is replaced there.
constexpr uint32_t minimumPrimErrorCodes = 27;

void setGlobal(Build &b, const std::string &name, Oop value) {
  auto it = b.out.globals.find(name);
  if (it == b.out.globals.end()) return;
  putNamed(b.lib, it->second, kn::variableBinding, false, "value", value);
}

void registry(Build &b) {
  for (int i = 0; i < stc::registrySelectorCount; i++)
    registerSysOop(intern(b.out, stc::registrySelectors[i].name), stc::registrySelectors[i].slot);
  Oop specials = newArray((uint32_t)stc::specialSelectorCount * 2);
  for (int i = 0; i < stc::specialSelectorCount; i++) {
    put(specials, (uint32_t)(2 * i), intern(b.out, stc::specialSelectors[i].selector));
    put(specials, (uint32_t)(2 * i + 1), smallIntegerOop(stc::specialSelectors[i].numArgs));
  }
  registerSysOop(specials, specialSelectorsX);
  for (int i = 0; i < stc::registryClassCount; i++) {
    auto it = b.out.classes.find(stc::registryClasses[i].name);
    if (it != b.out.classes.end()) registerSysOop(it->second, stc::registryClasses[i].slot);
  }
  updateSysOopRegistryPtrs(0);

  Oop codes = sysOop(primErrorCodesX);
  if (codes == nilOop() || !isHeapOop(codes) || slotCount(hdr(codes)) < minimumPrimErrorCodes) {
    codes = newArray(defaultPrimErrorCodes);
    for (int k = 0; k < defaultPrimErrorCodes; k++) put(codes, (uint32_t)k, smallIntegerOop(-(k + 1)));
    registerSysOop(codes, primErrorCodesX);
  }
  // Weak slots whose referents died get this object: one that nothing else is.
  if (sysOop(weakTombstoneOopX) == nilOop())
    registerSysOop(oopOf(newInstance(b.out.classes.at(kn::object), 0)), weakTombstoneOopX);
}

void scheduler(Build &b) {
  auto schedulerClass = b.out.classes.find(kn::processorScheduler);
  if (schedulerClass == b.out.classes.end()) return;
  Oop lists = newArray((uint32_t)b.options.priorities);
  for (int p = 0; p < b.options.priorities; p++)
    put(lists, (uint32_t)p, oopOf(newInstance(b.out.classes.at(kn::linkedList), 0)));
  Oop s = oopOf(newInstance(schedulerClass->second, 0));
  put(s, 0, lists);
  registerSysOop(s, schedulerOopX);
  b.out.scheduler = s;
  setGlobal(b, kn::processorGlobal, s);
}

void smalltalk(Build &b) {
  auto dictClass = b.out.classes.find(kn::systemDictionary);
  if (dictClass == b.out.classes.end() || !b.lib.isGlobal(kn::smalltalkGlobal)) return;
  std::vector<Oop> all;
  for (const stc::ClassModel &c : b.lib.classes) all.push_back(b.out.globals.at(c.name));
  for (const std::string &g : b.lib.globals) all.push_back(b.out.globals.at(g));
  Oop bindings = newArray((uint32_t)all.size());
  for (size_t i = 0; i < all.size(); i++) put(bindings, (uint32_t)i, all[i]);
  Oop dict = oopOf(newInstance(dictClass->second, 0));
  putNamed(b.lib, dict, kn::systemDictionary, false, "bindings", bindings);
  b.out.smalltalk = dict;
  setGlobal(b, kn::smalltalkGlobal, dict);
}

}  // namespace

void buildSystem(Build &b) {
  registry(b);
  scheduler(b);
  smalltalk(b);
}

}  // namespace mat

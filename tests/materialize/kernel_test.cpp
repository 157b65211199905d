// The whole kernel class library materialised in a boot object memory: the
// heap stays sound, the registry names the library's classes, every method
// is where the engine's lookup finds it with the header the compiler made,
// symbols are unique, bindings shared, the special selectors as the
// compiler numbered them, and a startup process is ready to run.
#include <set>

#include "engineConstants.h"
#include "matFixture.h"
#include "registryData.h"
#include "tran/methodHeader.h"

namespace mattest {
namespace {

// Compiled once, at the first call, and shared by the tests in this file, since compiling does not
// depend on the object memory. Each test then materialises the same model into a memory of its
// own. Startup is added to give the process test a program to start and the binding test a method
// that names a global.
const stc::LibraryModel &kernelWithStartup() {
  static stc::LibraryModel lib = [] {
    std::vector<stc::SourceText> sources = kernelSources();
    sources.push_back({"startup.st",
                       "Object subclass: #Startup instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
                       "!Startup class methodsFor: 'running'!\n"
                       "start\n\t| n |\n\tn := 3 + 4.\n\t^Smalltalk at: #Processor\n! !\n"});
    return compileLibrary(sources);
  }();
  return lib;
}

class Kernel : public MaterializeTest {
 protected:
  void SetUp() override {
    // The memory must be booted before materialize writes into it.
    MaterializeTest::SetUp();
    m = materialize(kernelWithStartup());
  }
  const stc::LibraryModel &lib = kernelWithStartup();
  mat::Materialized m;
  Oop cls(const std::string &name) { return m.classes.at(name); }
  Oop sym(const std::string &text) { return m.symbols.at(mat::symbolKey(text)); }
  // A binding is a key and a value, so slot 1 is what the name stands for.
  Oop bindingValue(Oop binding) { return slot(binding, 1); }
};

TEST_F(Kernel, TheRegistryNamesTheLibrarysClasses) {
  EXPECT_EQ(m.notes, std::vector<std::string>{});
  for (int i = 0; i < stc::registryClassCount; i++) {
    const char *name = stc::registryClasses[i].name;
    Oop c = sysOop(stc::registryClasses[i].slot);
    EXPECT_EQ(c, cls(name)) << name;
    EXPECT_EQ(textOf(slot(c, 5)), name);  // Class: superclass methodDict format instanceVariables organization name
    // The format in the heap must be the one the compiler worked out, since it fixes how many
    // named slots an instance has.
    EXPECT_EQ(classFormat(c), lib.format(name, false)) << name;
  }
  // Immediates have no header to read a class from, so the engine takes it from this table, which
  // must name the library's classes too.
  EXPECT_EQ(immediateTable[3], cls("SmallInteger"));
  EXPECT_EQ(immediateTable[1], cls("Character"));
  // nil, true and false exist from the boot on, before the library has any classes, and must end
  // up with the library's.
  EXPECT_EQ(classOf(nilOop()), cls("UndefinedObject"));
  EXPECT_EQ(classOf(trueOop()), cls("True"));
  EXPECT_EQ(classOf(falseOop()), cls("False"));
  EXPECT_EQ(classOf(sysOopRegistryOop), cls("Array"));
}

TEST_F(Kernel, ClassesAndMetaclassesFormTheirChains) {
  Oop metaclass = cls("Metaclass");
  for (const stc::ClassModel &c : lib.classes) {
    Oop k = cls(c.name), meta = classOf(k);
    // The root class has an empty superclass name in the model and nil in the heap, which is also
    // where lookup stops.
    Oop super = c.superclass.empty() ? nilOop() : cls(c.superclass);
    EXPECT_EQ(slot(k, classSuperclassSlot), super) << c.name;
    EXPECT_EQ(classFormat(k), lib.format(c.name, false)) << c.name;
    EXPECT_EQ(classOf(meta), metaclass) << c.name;
    // A metaclass inherits from the metaclass of the superclass. The root has none, so its
    // metaclass inherits from Class, and that lets every class answer the instance methods of
    // Class and Behavior.
    EXPECT_EQ(slot(meta, classSuperclassSlot), super == nilOop() ? cls("Class") : classOf(super)) << c.name;
    EXPECT_EQ(classFormat(meta), lib.format(c.name, true)) << c.name;
    EXPECT_EQ(slot(meta, 5), k) << c.name;  // Metaclass: ... thisClass
    Oop ivars = slot(k, 3);
    // Guards the loop below from reading past the array if the sizes differ.
    ASSERT_EQ(slotCount(hdr(ivars)), c.instVars.size()) << c.name;
    for (size_t i = 0; i < c.instVars.size(); i++) EXPECT_EQ(slot(ivars, (uint32_t)i), sym(c.instVars[i]));
  }
}

// Compares one piece of compiled code with its model and then calls itself for the blocks among
// the literals. The owner is the class for a method and the home method for a block. So a method
// passes itself down as owner, while a block passes on the owner it was given: for m with [[1]],
// both blocks must be owned by m. Each level adds " []" to where, to show the depth of a failure.
void expectSameCode(const stc::MethodModel &model, Oop code, Oop owner, const std::string &where) {
  EXPECT_EQ(bytesOfObject(slot(code, stc::compiledCodeBytesSlot)), model.bytes) << where;
  EXPECT_EQ(slot(code, stc::compiledCodeOwnerSlot), owner) << where;
  MethodHeader h;
  // The header is decoded from the bytes in the heap, as the engine would see it, and then
  // compared field by field with the compiler's.
  std::vector<uint8_t> bytes = bytesOfObject(slot(code, 0));
  ASSERT_TRUE(mhDecode(bytes.data(), bytes.size(), h)) << where;
  const MethodHeader &want = model.header;
  EXPECT_EQ(h.numArgs, want.numArgs) << where;
  EXPECT_EQ(h.numTemps, want.numTemps) << where;
  EXPECT_EQ(h.block, want.block) << where;
  EXPECT_EQ(h.contextAccess, want.contextAccess) << where;
  EXPECT_EQ(h.unwind, want.unwind) << where;
  EXPECT_EQ(h.handler, want.handler) << where;
  EXPECT_EQ(h.primitive, want.primitive) << where;
  EXPECT_EQ(h.primReturnPoint, want.primReturnPoint) << where;
  std::vector<Oop> lits = literalsOf(code);
  // A different count ends this call, since the loop pairs the two lists by index.
  ASSERT_EQ(lits.size(), model.literals.size()) << where;
  for (size_t i = 0; i < lits.size(); i++)
    if (model.literals[i].kind == stc::LitKind::Block) {
      // A block that copies something is held as the compiled block itself, because its closure
      // has to be made at run time. Only a clean one has a closure to unwrap first.
      Oop block = lits[i];
      if (model.literals[i].clean) {
        // Made once: a closure with no outer context and nothing copied.
        EXPECT_EQ(classOf(block), sysOop(blockClassX)) << where;
        EXPECT_EQ(slot(block, 1), nilOop()) << where;
        EXPECT_EQ(slot(block, 2), nilOop()) << where;
        block = slot(block, 0);
      }
      // A block's owner is its home method, also for a block in a block.
      expectSameCode(*model.literals[i].block, block, h.block ? owner : code, where + " []");
    }
}

TEST_F(Kernel, EveryMethodIsFoundWithTheHeaderTheCompilerMade) {
  size_t methods = 0;
  for (const stc::ClassModel &c : lib.classes)
    for (bool side : {false, true}) {
      // The class side of a class is the instance side of its metaclass, so the same checks serve
      // for both.
      Oop k = side ? classOf(cls(c.name)) : cls(c.name);
      const auto &list = side ? c.classMethods : c.methods;
      Oop dict = slot(k, 1);
      // Holds for classes without methods as well: they have a dictionary with a tally of 0, not
      // nil.
      EXPECT_EQ(classOf(dict), cls("MethodDictionary"));
      EXPECT_EQ(slot(dict, 0), smallIntegerOop((int32_t)list.size()));  // tally
      for (const stc::MethodModel &model : list) {
        std::string where = mat::methodKey(c.name, side, model.selector);
        // The search answers 0 when the selector is absent, which the next line rules out before
        // the method is read.
        Oop method = searchDictionary(dict, sym(model.selector));
        ASSERT_NE(method, 0u) << where;
        EXPECT_EQ(method, m.methods.at(where));
        // A lookup that starts at the class must stop at its own method, even where a superclass
        // defines the same selector.
        EXPECT_EQ(lookup(k, sym(model.selector)), method) << where;
        EXPECT_EQ(classOf(method), cls("CompiledMethod")) << where;
        expectSameCode(model, method, k, where);
        methods++;
      }
    }
  // Compares the number of methods visited with the materializer's own count, so neither may have
  // skipped a method or counted one twice.
  EXPECT_EQ(methods, m.counts.methods);
  // Counts the blocks in a method at every depth: one for each block literal plus those inside it,
  // so [[1]] gives 2. It is a std::function because a plain lambda could not call itself by name.
  std::function<size_t(const stc::MethodModel &)> blocks = [&](const stc::MethodModel &model) {
    size_t n = 0;
    for (const stc::Literal &l : model.literals)
      if (l.kind == stc::LitKind::Block) n += 1 + blocks(*l.block);
    return n;
  };
  size_t expected = 0;
  for (const stc::ClassModel &c : lib.classes)
    for (const auto *list : {&c.methods, &c.classMethods})
      for (const stc::MethodModel &model : *list) expected += blocks(model);
  EXPECT_EQ(m.counts.blocks, expected);
  // Without this the comparison would also hold if the model had no blocks at all.
  EXPECT_GT(expected, 0u);
}

TEST_F(Kernel, InheritedMethodsAreFoundThroughTheChain) {
  EXPECT_EQ(lookup(cls("Array"), sym("printString")), m.methods.at("Object>>printString"));
  // The chain of metaclasses runs up to Object class, goes on to Class and from there reaches
  // Behavior, where the method is an instance method.
  EXPECT_EQ(lookup(classOf(cls("Array")), sym("basicNew:")), m.methods.at("Behavior>>basicNew:"));
  // Here the search ends earlier, at a metaclass on the way up.
  EXPECT_EQ(lookup(classOf(cls("Array")), sym("new")), m.methods.at("ArrayedCollection class>>new"));
  // The symbol exists because a class has that name, but no method does, so the search runs to nil
  // and answers 0.
  EXPECT_EQ(lookup(cls("Array"), sym("Startup")), 0u);
}

TEST_F(Kernel, SymbolsAreUniqueAndInTheSymbolTable) {
  std::map<std::string, int> seen;
  std::set<Oop> all;
  // Walks the heap instead of m.symbols, so a duplicate symbol that the materializer failed to
  // record would still be found.
  forEachOldObject([&](ObjectHeader *h) {
    if (h->classWord == sysOop(byteSymbolClassX) || h->classWord == sysOop(twoByteSymbolClassX)) {
      seen[textOf(oopOf(h))]++;
      all.insert(oopOf(h));
      EXPECT_TRUE(isImmutableObj(h));
    }
  });
  for (const auto &s : seen) EXPECT_EQ(s.second, 1) << s.first;
  EXPECT_EQ(all.size(), m.symbols.size());
  // Symbol's SymbolTable: an OrderedCollection {array firstIndex lastIndex} of every symbol.
  Oop table = m.symbolTable;
  ASSERT_NE(table, 0u);
  EXPECT_EQ(classOf(table), cls("OrderedCollection"));
  EXPECT_EQ(bindingValue(m.classVariables.at("Symbol.SymbolTable")), table);
  // Both indexes count from 1 while slot counts from 0, hence i - 1 below: an index of 1 reads
  // slot 0. Only this range is read, since the array may be longer than the collection.
  int32_t first = smallIntegerValue(slot(table, 1)), last = smallIntegerValue(slot(table, 2));
  std::set<Oop> inTable;
  for (int32_t i = first; i <= last; i++) inTable.insert(slot(slot(table, 0), (uint32_t)(i - 1)));
  // Equal sets rule out both a symbol missing from the table and an entry that is not a symbol in
  // the heap.
  EXPECT_EQ(inTable, all);
  // The registry must hold the interned selector itself, because dictionary searches compare
  // selectors by identity.
  EXPECT_EQ(sym("doesNotUnderstand:"), sysOop(dnuSelectorX));
}

TEST_F(Kernel, BindingsAreSharedWithTheSystemDictionary) {
  // Every binding object in the heap is one of the globals or class variables.
  std::set<Oop> known;
  for (const auto &g : m.globals) known.insert(g.second);
  for (const auto &v : m.classVariables) known.insert(v.second);
  size_t bindings = 0;
  forEachOldObject([&](ObjectHeader *h) {
    if (h->classWord != cls("VariableBinding")) return;
    bindings++;
    EXPECT_TRUE(known.count(oopOf(h)));
  });
  // Every binding in the heap is known by the check above, so equal counts mean that each known
  // binding is in the heap and none was made twice.
  EXPECT_EQ(bindings, known.size());
  // Smalltalk's bindings are the same objects, keyed by the interned names.
  Oop smalltalk = bindingValue(m.globals.at("Smalltalk"));
  EXPECT_EQ(smalltalk, m.smalltalk);
  EXPECT_EQ(classOf(smalltalk), cls("SystemDictionary"));
  // Slot 0 of the dictionary is an array of bindings.
  Oop all = slot(smalltalk, 0);
  std::set<Oop> inDictionary;
  for (uint32_t i = 0; i < slotCount(hdr(all)); i++) {
    Oop b = slot(all, i);
    inDictionary.insert(b);
    // Looks each binding up by the text of its key; a key that is no global makes at() throw.
    EXPECT_EQ(m.globals.at(textOf(slot(b, 0))), b);
  }
  // The set drops repeats, so equal sizes mean that each global is listed.
  EXPECT_EQ(inDictionary.size(), m.globals.size());
  EXPECT_EQ(bindingValue(m.globals.at("Array")), cls("Array"));
  // A method that names a global holds that binding.
  std::vector<Oop> lits = literalsOf(m.methods.at("Startup class>>start"));
  EXPECT_NE(std::find(lits.begin(), lits.end(), m.globals.at("Smalltalk")), lits.end());
}

TEST_F(Kernel, TheRegistryHoldsTheSelectorsAndTablesFromTheRegistryData) {
  Oop specials = sysOop(specialSelectorsX);
  // The selectors and their argument counts lie in one flat array, selector first, so entry i
  // takes slots 2 * i and 2 * i + 1.
  ASSERT_EQ(slotCount(hdr(specials)), (uint32_t)stc::specialSelectorCount * 2);
  for (int i = 0; i < stc::specialSelectorCount; i++) {
    EXPECT_EQ(slot(specials, 2 * i), sym(stc::specialSelectors[i].selector));
    EXPECT_EQ(slot(specials, 2 * i + 1), smallIntegerOop(stc::specialSelectors[i].numArgs));
  }
  for (int i = 0; i < stc::registrySelectorCount; i++)
    EXPECT_EQ(sysOop(stc::registrySelectors[i].slot), sym(stc::registrySelectors[i].name));
  Oop codes = sysOop(primErrorCodesX);
  EXPECT_EQ(classOf(codes), cls("Array"));
  EXPECT_GE(slotCount(hdr(codes)), 27u);
  Oop tombstone = sysOop(weakTombstoneOopX);
  EXPECT_EQ(classOf(tombstone), cls("Object"));
  // The engine reaches the scheduler through the registry and Smalltalk code through Processor, so
  // both must lead to the same object.
  EXPECT_EQ(sysOop(schedulerOopX), m.scheduler);
  EXPECT_EQ(bindingValue(m.globals.at("Processor")), m.scheduler);
}

TEST_F(Kernel, TheStartupProcessIsTheActiveProcess) {
  // Starts the class-side method start of Startup at priority 4. On failure the result is 0 and
  // the reasons are in m.problems.
  Oop process = mat::createStartupProcess(m, {"Startup", "start", 4});
  ASSERT_NE(process, 0u) << joined(m.problems);
  Oop scheduler = sysOop(schedulerOopX);
  EXPECT_EQ(classOf(scheduler), cls("ProcessorScheduler"));
  Oop runLists = slot(scheduler, 0);
  EXPECT_EQ(slotCount(hdr(runLists)), 8u);
  for (uint32_t p = 0; p < 8; p++) {
    EXPECT_EQ(classOf(slot(runLists, p)), cls("LinkedList"));
    // Every list is empty, the one for priority 4 too: the new process is held as the active one
    // and must not wait in a list at the same time.
    EXPECT_EQ(slot(slot(runLists, p), 0), nilOop());
  }
  EXPECT_EQ(slot(scheduler, 1), process);
  EXPECT_EQ(classOf(process), cls("Process"));
  EXPECT_EQ(slot(process, 0), nilOop());  // nextLink
  EXPECT_EQ(slot(process, 2), smallIntegerOop(4));
  EXPECT_EQ(slot(process, 3), nilOop());  // myList: running
  // The process keeps the context in which it will start to run.
  Oop context = slot(process, 1);
  EXPECT_EQ(hdr(context)->classWord, sysOop(methodContextClassX));
  // The kernel's start-up method runs first, and performs the program's.
  EXPECT_EQ(slot(context, 0), m.methods.at("SystemDictionary>>startUp"));
  EXPECT_EQ(slot(context, 1), smallIntegerOop(1));
  EXPECT_EQ(slot(context, 2), nilOop());
  // The receiver is the system dictionary, which matches the class that defines startUp.
  EXPECT_EQ(slot(context, 3), m.smalltalk);
  EXPECT_EQ(slot(context, 4), smallIntegerOop(0));
  // The program's class and selector do not appear in the context; they are handed to startUp
  // through these two globals.
  EXPECT_EQ(bindingValue(m.globals.at("StartupClass")), cls("Startup"));
  EXPECT_EQ(bindingValue(m.globals.at("StartupSelector")), sym("start"));
  Oop stack = slot(context, 5);
  EXPECT_EQ(classOf(stack), cls("Array"));
  EXPECT_EQ(slotCount(hdr(stack)), 12u);
  EXPECT_EQ(slot(stack, 0), nilOop());
}

}  // namespace
}  // namespace mattest

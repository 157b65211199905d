// quelmar-tran-dump: translates a table of small methods compiled from
// Smalltalk and writes their code with the names of the addresses it holds,
// for the end-to-end test that decodes the bytes with GNU objdump and
// compares them with golden listings. Output, per method:
//   method <name> <code start> <hex code bytes>
//   data <offset> <length> ...          (words in the code that are not instructions)
//   pcmap <bytecode pc>:<native offset> ...
//   end
// followed by "sym <hex value> <name>" lines for every known address.
#include <cstdio>
#include <map>
#include <string>

#include "bootMemory.h"
#include "library.h"
#include "materialize.h"
#include "mman/mmKernel.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmIncGC.h"
#include "mman/mmRegistry.h"
#include "nativeRunner.h"
#include "stack/lookup.h"
#include "stack/send.h"
#include "tran/unaligned.h"
#include "stack/stackZone.h"
#include "tran/nPIC.h"
#include "plat/platform.h"
#include "stack/glue.h"
#include "stack/vmRequests.h"
#include "tran/nmZone.h"
#include "tran/primTable.h"
#include "tran/tInternal.h"
#include "tran/txPrims.h"
#include "tran/translator.h"

namespace {

// Prints the machine code made for a fixed set of Smalltalk methods, then for three inline caches
// and two generated routines, and last a table that gives names to addresses. main boots an object
// memory, compiles the prelude and both method tables as one source, and translates and dumps the
// methods one after another. dumpPICs then runs real sends, so that call sites get linked to the
// caches it prints. Along the way the steps add to one shared map through sym, and main prints it
// at the end. The code zone must be set up before the first translation, and a stack before the
// first send.
const char *const prelude =
    "nil subclass: #Object instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
    "Object subclass: #Behavior instanceVariableNames: 'superclass methodDict format' classVariableNames: '' package: 'T'!\n"
    "Behavior subclass: #ClassDescription instanceVariableNames: 'instanceVariables organization' classVariableNames: '' package: 'T'!\n"
    "ClassDescription subclass: #Class instanceVariableNames: 'name classPool subclasses package' classVariableNames: '' package: 'T'!\n"
    "ClassDescription subclass: #Metaclass instanceVariableNames: 'thisClass' classVariableNames: '' package: 'T'!\n"
    "Object variableSubclass: #MethodDictionary instanceVariableNames: 'tally' classVariableNames: '' package: 'T'!\n"
    "Object variableSubclass: #CompiledCode instanceVariableNames: 'bytes owner' classVariableNames: '' package: 'T'!\n"
    "CompiledCode variableSubclass: #CompiledMethod instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
    "CompiledCode variableSubclass: #CompiledBlock instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
    "Object subclass: #VariableBinding instanceVariableNames: 'key value' classVariableNames: '' package: 'T'!\n"
    "Object subclass: #T instanceVariableNames: 'a b c d e' classVariableNames: '' package: 'T'!\n"
    "T subclass: #U instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
    "Object subclass: #SmallInteger instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
    "T subclass: #V instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
    "Object variableSubclass: #Array instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
    "Object variableByteSubclass: #ByteString instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
    "Object variableByteSubclass: #ByteArray instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
    "!SmallInteger methodsFor: 'x'!\nb\n\t^3\n! !\n"
    "!Object methodsFor: 'x'!\nat: i\n\t<primitive: 60>\n\t^nil\n!\nat: i put: v\n\t<primitive: 61>\n\t^nil\n!\n"
    "size\n\t<primitive: 62>\n\t^0\n! !\n"
    "!ByteString methodsFor: 'x'!\nat: i\n\t<primitive: 63>\n\t^nil\n! !\n"
    "!Object methodsFor: 'x'!\ndoesNotUnderstand: aMessage\n\t^nil\n! !\n";

// Name, source.
const char *const methods[][2] = {
    {"ivarGetter", "b\n\t^b"},
    {"returnSelf", "yourself"},
    {"threeTemps", "threeTemps\n\t| p q r |\n\tp := 1.\n\tq := p.\n\tr := q.\n\t^r"},
    {"elevenTemps", "elevenTemps\n\t| t1 t2 t3 t4 t5 t6 t7 t8 t9 t10 t11 |\n\tt11 := 3.\n\t^t11"},
    {"addOne", "addOne: x\n\t^x + 1"},
    {"addThousand", "addThousand: x\n\t^x + 1000"},
    {"addVars", "add: x to: y\n\t^x + y"},
    {"folded", "folded\n\t^3 + 4"},
    {"lessBranch", "less: x than: y\n\tx < y ifTrue: [^1].\n\t^2"},
    {"lessBranchTrue", "notLess: x than: y\n\tx < y ifFalse: [^1].\n\t^2"},
    {"identity", "same: x as: y\n\tx == y ifTrue: [^1].\n\t^2"},
    {"constEq", "isThree: y\n\t^3 = y"},
    {"sends", "sends: x\n\t^(x foo: 1) bar: x baz: 2"},
    {"fourArgs", "f: p g: q h: r i: s\n\t^self f: s g: r h: q i: p"},
    {"superSend", "superA\n\t^super b"},
    {"storeConst", "storeConst\n\tc := 5.\n\tc := nil"},
    {"storeFar", "storeFar: v\n\te := v"},
    {"whileLoop", "countTo: n\n\t| i |\n\ti := 0.\n\t[i < n] whileTrue: [i := i + 1].\n\t^i"},
    {"toDo", "sum: n\n\t| s |\n\ts := 0.\n\t1 to: n do: [:i | s := s + i].\n\t^s"},
    {"copyingBlock", "adder: x\n\t^[:y | x + y]"},
    {"fullBlock", "find: coll\n\tcoll do: [:k | ^k].\n\t^0"},
    {"tempVector", "total: coll\n\t| t |\n\tt := 0.\n\tcoll do: [:k | t := t + k].\n\t^t"},
    {"context", "ctx\n\t^thisContext"},
    {"brace", "pair\n\t^{self. 3}"},
    {"primitive", "prim: x\n\t<primitive: 1 error: ec>\n\t^ec"},
    {"primSub", "primSub: x\n\t<primitive: 2>\n\t^nil"},
    {"primLess", "primLess: x\n\t<primitive: 3 error: ec>\n\t^ec"},
    {"primMul", "primMul: x\n\t<primitive: 9 error: ec>\n\t^ec"},
    {"primDiv", "primDiv: x\n\t<primitive: 10 error: ec>\n\t^ec"},
    {"primMod", "primMod: x\n\t<primitive: 11 error: ec>\n\t^ec"},
    {"primIntDiv", "primIntDiv: x\n\t<primitive: 12 error: ec>\n\t^ec"},
    {"primQuo", "primQuo: x\n\t<primitive: 13>\n\t^nil"},
    {"primXor", "primXor: x\n\t<primitive: 16 error: ec>\n\t^ec"},
    {"primShift", "primShift: x\n\t<primitive: 17 error: ec>\n\t^ec"},
    {"primHashStep", "primHashStep\n\t<primitive: 1747>\n\t^nil"},
    {"primAsFloat", "primAsFloat\n\t<primitive: 40 error: ec>\n\t^ec"},
    {"primFloatAdd", "primFloatAdd: x\n\t<primitive: 41 error: ec>\n\t^ec"},
    {"primFloatLess", "primFloatLess: x\n\t<primitive: 43 error: ec>\n\t^ec"},
    {"primFloatNotEqual", "primFloatNotEqual: x\n\t<primitive: 48 error: ec>\n\t^ec"},
    {"primDoubleMul", "primDoubleMul: x\n\t<primitive: 569 error: ec>\n\t^ec"},
    {"primValue", "primValue\n\t<primitive: 501 error: ec>\n\t^ec"},
    {"primPerform", "primPerform: s with: x\n\t<primitive: 512 error: ec>\n\t^ec"},
    {"primPoint", "primPoint: y\n\t<primitive: 18 error: ec>\n\t^ec"},
    {"primNew", "primNew\n\t<primitive: 70 error: ec>\n\t^ec"},
    {"primNewIndexed", "primNewIndexed: n\n\t<primitive: 71 error: ec>\n\t^ec"},
    {"primIdentityHash", "primIdentityHash\n\t<primitive: 75 error: ec>\n\t^ec"},
    {"primSame", "primSame: x\n\t<primitive: 110>\n\t^nil"},
    {"primClass", "primClass\n\t<primitive: 111>\n\t^nil"},
    {"primCharValue", "primCharValue\n\t<primitive: 410>\n\t^nil"},
    {"primChar", "primChar: n\n\t<primitive: 411>\n\t^nil"},
    {"primTagBits", "primTagBits\n\t<primitive: 820>\n\t^nil"},
    {"primMaxHash", "primMaxHash\n\t<primitive: 1065>\n\t^nil"},
    {"primAt", "primAt: i\n\t<primitive: 60 error: ec>\n\t^ec"},
    {"primAtPut", "primAt: i put: w\n\t<primitive: 61 error: ec>\n\t^ec"},
    {"primSize", "primSize\n\t<primitive: 62>\n\t^nil"},
    {"primCharAt", "primCharAt: i\n\t<primitive: 63 error: ec>\n\t^ec"},
    {"primCharAtPut", "primCharAt: i put: ch\n\t<primitive: 64 error: ec>\n\t^ec"},
    {"primNext", "primNext\n\t<primitive: 65 error: ec>\n\t^ec"},
    {"primNextPut", "primNextPut: ch\n\t<primitive: 66 error: ec>\n\t^ec"},
    {"primAtEnd", "primAtEnd\n\t<primitive: 67 error: ec>\n\t^ec"},
    {"primWideAt", "primWideAt: i\n\t<primitive: 412 error: ec>\n\t^ec"},
    {"primByteAtPut", "primByteAt: i put: v\n\t<primitive: 421 error: ec>\n\t^ec"},
    {"primU16At", "primU16At: i\n\t<primitive: 540>\n\t^nil"},
    {"primU32At", "primU32At: i\n\t<primitive: 544 error: ec>\n\t^ec"},
    {"primFloatAt", "primFloatAt: i\n\t<primitive: 548 error: ec>\n\t^ec"},
    {"primDoubleAtPut", "primDoubleAt: i put: v\n\t<primitive: 551 error: ec>\n\t^ec"},
    {"callB", "callB: x\n\t^x b"},
    {"callB2", "callB2: x\n\t^x b"},
    {"callZork", "callZork: x\n\t^x zork"},
    {"siteAt", "siteAt: x\n\t^x at: 2"},
    {"siteAtVar", "siteAt: x i: i\n\t^x at: i"},
    {"siteAtPut", "sitePut: x\n\t^x at: 1 put: nil"},
    {"siteAtPutVar", "sitePut: x i: i v: v\n\tx at: i put: v"},
    {"siteSize", "siteSize: x\n\t^x size"},
    {"siteTimes", "siteTimes: x\n\t^x * 3"},
    {"siteMod", "siteMod: x by: y\n\t^x \\\\ y"},
    {"siteEquals", "siteEquals: x to: y\n\t^x = y"},
    {"ivarSum", "ivarSum\n\t^b + c"},
    {"ivarDifference", "ivarMinus: x\n\t^x - e"},
    {"leafReturn", "leafCheck\n\tb == nil ifTrue: [^1].\n\t^c"},
};

// Methods of SmallInteger, whose receivers the class promises: their
// primitives' inline code does not test the receiver.
const char *const smallIntegerMethods[][2] = {
    {"promisedAdd", "promisedAdd: x\n\t<primitive: 1 error: ec>\n\t^ec"},
    {"promisedShift", "promisedShift: x\n\t<primitive: 17 error: ec>\n\t^ec"},
    {"promisedAsFloat", "promisedAsFloat\n\t<primitive: 40 error: ec>\n\t^ec"},
};

// The selector of a method's source: its keywords, or its first word.
std::string selectorOf(const std::string &src) {
  // Works on the first line of the source alone, so a colon in the body, as in an assignment or a
  // block argument, cannot be taken for a keyword. For "add: x to: y" the loop collects "add:" and
  // then "to:", which gives "add:to:".
  std::string selector;
  std::string header = src.substr(0, src.find('\n'));
  // Without a colon the header is a unary selector. When there is no blank either, find gives npos
  // and substr returns the whole line, as with "yourself".
  if (header.find(':') == std::string::npos) return header.substr(0, header.find(' '));
  for (size_t i = 0; i < header.size();) {
    size_t colon = header.find(':', i);
    if (colon == std::string::npos) break;
    size_t wordStart = header.rfind(' ', colon);
    // The blank found by rfind may be the one just before i, which ended the previous argument;
    // the keyword then starts at i itself. In "add: x to: y" the second round has i = 7 and finds
    // the blank at 6, so the word starts at 7.
    wordStart = wordStart == std::string::npos || wordStart < i ? i : wordStart + 1;
    selector += header.substr(wordStart, colon - wordStart + 1);
    // Skips the colon and the blank after it, so that the search finds the end of the argument
    // name. After "add:" with its colon at 3 the search starts at the x at 5, finds the blank at
    // 6, and the next keyword is sought from 7. The last argument has no blank behind it, which
    // ends the loop.
    size_t next = header.find(' ', colon + 2);
    i = next == std::string::npos ? header.size() : next + 1;
  }
  return selector;
}

// Keyed by value, so the final listing comes out in ascending order of address. Objects are
// entered under their address as a plain number, so an object must stay where it is between its
// naming and the output.
std::map<uint32_t, std::string> symbols;

void sym(uint32_t value, const std::string &name) {
  // The first name given to a value wins, which makes the order of the sym calls part of the
  // output. A literal that dump has named "lit" keeps that name even if main later offers a more
  // telling one.
  if (!symbols.count(value)) symbols[value] = name;
}

// Must be called right after the translation that made nm, because the end of the code comes from
// tLastCodeEnd, which describes the latest translation and not this n-method in particular.
void dump(const std::string &name, uint32_t nm, Oop method) {
  uint32_t start = nm + nmHeaderBytes;
  // Read before the second translation further down. For a method with a primitive the last 8
  // bytes are kept out of the listing.
  uint32_t end = tLastCodeEnd - (nmHasPrimitive(nmAt(nm)) ? 8 : 0);
  printf("method %s 0x%x ", name.c_str(), start);
  for (uint32_t a = start; a < end; a++) printf("%02x", *(const uint8_t *)(uintptr_t)a);
  // The offsets on the data line count from nm, header included, whereas the hex bytes start at nm
  // + nmHeaderBytes. Whoever reads the output has to subtract the header size to find a data word
  // among the bytes.
  printf("\ndata %u 2", nMethodAbortOffsetOffset);
  // The primitive's jump is followed by a word holding its own offset.
  for (uint32_t i = nMethodEntryNoCheck; i + 4 <= end - nm; i++)
    if (nmHasPrimitive(nmAt(nm)) && *(const uint8_t *)(uintptr_t)(nm + i - 2) == 0xEB &&
        codeU32(nm + i) == i) {
      // Two conditions identify the word: the two bytes before it start with 0xEB, the x86 short
      // jump, and its value equals its own offset. At i = 40, for example, the byte at 38 must be
      // 0xEB and the word at 40 must read 40. Testing the opcode alone could match an operand byte
      // of some other instruction. The first match ends the search.
      printf(" %u 4", i);
      break;
    }
  printf("\npcmap");
  int32_t *table = nullptr;
  // Translates the method a second time, now with a table to fill, since the first translation was
  // made without one. This copy serves for its pc table and is given up again below; the bytes
  // printed above are those of nm.
  uint32_t temp = nmTranslate(method, 0, &table);
  int32_t n = (int32_t)(tVInfo.end - tVInfo.firstByte);
  // The table is indexed from 0 but the printed bytecode pcs count from 1, so table[0] = 52 would
  // come out as "1:52". The bound includes k = n, one entry beyond the last bytecode. A zero entry
  // means that no native offset was recorded for that pc, and it is left out.
  for (int32_t k = 0; k <= n; k++)
    if (table[k]) printf(" %d:%d", k + 1, table[k]);
  nMethodDealloc(temp);
  printf("\nend\n");
  // Each dumped method enters its own start under the same name, so the listings show "nm" for a
  // reference to the method itself, wherever it was placed.
  sym(nm, "nm");
  Oop *lits = slotsOf(hdr(method));
  // Slots 0 and 1 of a compiled method are its bytes and its owner, as the prelude declares
  // CompiledCode; the literals follow from slot 2. Immediate literals, such as the 1000 of
  // addThousand, are not heap objects and get no name.
  for (uint32_t i = 2; i < slotCount(hdr(method)); i++) {
    Oop lit = lits[i];
    if (isHeapOop(lit) && classOf(lit) == sysOop(byteSymbolClassX))
      sym(lit, "#" + std::string((const char *)bytesOf(hdr(lit)), byteSize(hdr(lit))));
    else if (isHeapOop(lit)) sym(lit, "lit");
  }
}

// A PIC's code from offset 20 to its end; a closed PIC's MNU slot and the
// record of its own class's target are data words.
void dumpPIC(const std::string &name, uint32_t pic) {
  // A PIC records its own extent differently from a method: findNPICEnd works it out from the PIC
  // itself, so unlike dump this does not depend on what was translated last.
  uint32_t start = pic + nmHeaderBytes, end = findNPICEnd(pic);
  printf("method %s 0x%x ", name.c_str(), start);
  for (uint32_t a = start; a < end; a++) printf("%02x", *(const uint8_t *)(uintptr_t)a);
  // With flag 0x40 set there are no data words to report. Otherwise two words of 4 bytes are
  // listed, at offsets 32 and 56 from the start of the PIC, in the same form that dump uses. The
  // pcmap line stays empty but is printed, so that each entry has the same shape.
  printf("\ndata%s\npcmap\nend\n", (nmAt(pic)->flags & 0x40) ? "" : " 32 4 56 4");
  sym(pic, "nm");
}

// The target of the first send site of an n-method (a PIC once polymorphic).
uint32_t firstSiteTarget(uint32_t nm) {
  // Stays 0 when the n-method has no send site.
  uint32_t found = 0;
  forEachMapRecord(nm, [&](const PCMapRecord &r) {
    // Records with a negative sendType are not sends. The callback cannot stop the walk, so once a
    // target is found the remaining records are passed over, which keeps the first one.
    if (r.sendType < 0 || found) return;
    // The position is the address just after the call, and the 4 bytes before it hold the call's
    // relative operand. The sum is the address called; taking off the entry offset for this type
    // of send gives the start of the block. With position 0x5010, operand 0x100 and entry offset
    // 0x20 the call goes to 0x5110 and the result is 0x50f0.
    found = r.position + codeI32(r.position - 4) - sendTypeTable[r.sendType].entryOffset;
  });
  return found;
}

// Runs sends through real sites so that the engine builds a closed PIC (T, V
// and SmallInteger receivers of #b), an MNU PIC (#zork) and an open PIC (#b
// to an instance of a class in new space), and dumps them.
void dumpPICs(const mat::Materialized &lib) {
  // One page more than the 32 handed to initStacks, because rounding the start up to a page
  // boundary can lose up to a page less one byte.
  static uint8_t stackMemory[33 * stackPageBytes];
  initStacks((void *)(((uintptr_t)stackMemory + stackPageBytes - 1) & ~(uintptr_t)(stackPageBytes - 1)), 32);
  anyAck = anyReq;
  stackAtHead(stackAlloc(0));
  auto instance = [&](const char *name) {
    Oop c = lib.classes.at(name);
    uint32_t named = namedSlotsOfFormat(classFormat(c));
    return oopOf(allocInOldSpace(c, named, 4 * named, flagsPointers, nilOop(), 1));
  };
  auto sel = [&](const char *text) { return lib.symbols.at(mat::symbolKey(text)); };
  // The receiver is a fresh T, while arg is the object that the called method itself sends to. It
  // is therefore the class of arg that decides how the site inside gets linked. Answers the
  // n-method so that the caller can look at that site afterwards.
  auto send = [&](const char *selector, Oop arg) {
    uint32_t nm = lookupForSend(lib.classes.at("T"), sel(selector));
    runNative(nm + nMethodGlueEntry, instance("T"), {arg});
    return nm;
  };
  Oop t = lib.classes.at("T");
  // A copy of class T in new space. It is allocated without a fill, so the loop has to set every
  // slot before the next allocation. As the copy has the same superclass, method dictionary and
  // format, its instances understand #b as those of T do.
  ObjectHeader *young = allocInNewSpace(hdr(t)->classWord, 0, 4 * slotCount(hdr(t)), flagsPointers, noFill);
  for (uint32_t i = 0; i < slotCount(hdr(t)); i++) slotsOf(young)[i] = slotsOf(hdr(t))[i];
  // 20 bytes are the five slots of 4 bytes for T's variables a to e.
  ObjectHeader *youngInstance = allocInNewSpace(oopOf(young), 0, 20, flagsPointers, nilOop());
  send("callB:", instance("T"));
  send("callB:", instance("V"));
  // The target is read after the third receiver class has gone through the same site; reading it
  // earlier would give what the site was linked to at that stage.
  uint32_t closed = firstSiteTarget(send("callB:", smallIntegerOop(4)));
  send("callZork:", instance("T"));
  uint32_t mnu = firstSiteTarget(send("callZork:", instance("T")));
  // callB2: has the same body as callB: but a site of its own, which has not yet met V or
  // SmallInteger. Its history is a T and then the instance of the young class, and that is what
  // leads to an open PIC.
  send("callB2:", instance("T"));
  uint32_t open = firstSiteTarget(send("callB2:", oopOf(youngInstance)));
  dumpPIC("closedPIC", closed);
  dumpPIC("mnuPIC", mnu);
  dumpPIC("openPIC", open);
  // dump names the start of an n-method; here the address of the entry without a class check gets
  // a name of its own, for the two methods that #b can reach.
  uint32_t bNm = lookupForSend(t, sel("b")), intNm = lookupForSend(lib.classes.at("SmallInteger"), sel("b"));
  sym(bNm + nMethodEntryNoCheck, "T>>b.noCheck");
  sym(intNm + nMethodEntryNoCheck, "SmallInteger>>b.noCheck");
  sym(lib.classes.at("V"), "V");
  sym(lib.classes.at("Array"), "Array");
  sym(lib.classes.at("ByteString"), "ByteString");
  sym(lib.classes.at("ByteArray"), "ByteArray");
  sym(sel("b"), "#b");
  sym((uint32_t)(uintptr_t)mCache, "mCache");
  sym((uint32_t)(uintptr_t)immediateTable, "immediateTable");
  sym(glueAddress(rtMNUFromPIC), "rtMNUFromPIC");
  sym(glueAddress(rtExtendClosedPIC), "rtExtendClosedPIC");
  sym(glueAddress(rtOpenPICSendMiss), "rtOpenPICSendMiss");
}

}  // namespace

// Exits with 1 when the memory cannot be booted or the source does not compile or materialize, and
// with 2 when a method cannot be translated. Messages go to stderr, so stdout carries the listing
// alone.
int main() {
  SpaceSizes sizes;
  // Counted in words: 64 * 1024 words are 262144 bytes, which is why the size is multiplied by 4
  // wherever the zone is passed on.
  sizes.code = 64 * 1024;
  if (!bootObjectMemory(sizes)) return 1;
  pdSetMemExecPerm((void *)(uintptr_t)carvedCodeZone(), sizes.code * 4);
  initNMethods(carvedCodeZone(), sizes.code * 4);
  std::string source = prelude;
  // The source is in chunk format: a methodsFor: header, each method closed by a "!" line, and "!
  // !" to end the category. T's own #b comes from the first entry of the table, and dumpPICs
  // relies on it.
  source += "!T methodsFor: 'x'!\n";
  for (auto &m : methods) source += std::string(m[1]) + "\n!\n";
  source += "! !\n!SmallInteger methodsFor: 'x'!\n";
  for (auto &m : smallIntegerMethods) source += std::string(m[1]) + "\n!\n";
  source += "! !\n";
  stc::LibraryBuild b = stc::buildLibrary({{"dump.st", source}});
  for (const stc::Diagnostic &d : b.errors) fprintf(stderr, "%s\n", stc::formatDiagnostic(d).c_str());
  if (!b.errors.empty()) return 1;
  mat::Materialized lib = mat::materializeLibrary(b.lib);
  for (const std::string &p : lib.problems) fprintf(stderr, "%s\n", p.c_str());
  if (!lib.ok()) return 1;
  auto translateAndDump = [&](const char *name, const std::string &cls, const std::string &src) {
    std::string selector = selectorOf(src);
    Oop method = lib.methods.at(cls + ">>" + selector);
    uint32_t nm = nmTranslate(method, lib.symbols.at(mat::symbolKey(selector)), nullptr);
    // Values up to 4 are failure codes and not addresses, so they must be caught before dump reads
    // through nm.
    if (nm <= 4) return false;
    dump(name, nm, method);
    return true;
  };
  for (auto &m : methods)
    if (!translateAndDump(m[0], "T", m[1])) return 2;
  for (auto &m : smallIntegerMethods)
    if (!translateAndDump(m[0], "SmallInteger", m[1])) return 2;
  // Comes after the loops over the methods because its sends look up and run some of the same
  // methods, and the call sites inside them change as they get linked.
  dumpPICs(lib);
  // The two generated routines of the translated primitives: each ends
  // where the permanent block generated before it begins.
  for (int i = 2; i < rtSymbolCount; i++) {
    std::string name = nzoneRTSymbolTable[i].name;
    if (name != "NrtCreateArray" && name != "NrtMakeCopyingBlock1Value") continue;
    uint32_t start = nzoneRTSymbolTable[i].address, end = nzoneRTSymbolTable[i - 1].address;
    printf("method %s 0x%x ", name.c_str(), start);
    for (uint32_t a = start; a < end; a++) printf("%02x", *(const uint8_t *)(uintptr_t)a);
    printf("\ndata\npcmap\nend\n");
  }
  sym(CreateArray, "createArray");
  sym(MakeCopyingBlock1, "makeCopyingBlock1");
  Oop specials = sysOop(specialSelectorsX);
  // Steps by two because the selectors stand in the even slots; the slot after each one is passed
  // over. Selectors already named as literals of a dumped method have the same "#" form, so it
  // does not matter which call came first.
  for (uint32_t i = 0; i < slotCount(hdr(specials)); i += 2) {
    Oop s = slotsOf(hdr(specials))[i];
    sym(s, "#" + std::string((const char *)bytesOf(hdr(s)), byteSize(hdr(s))));
  }
  sym(nilOop(), "nil");
  sym(trueOop(), "true");
  sym(falseOop(), "false");
  sym(sysOop(arrayClassX), "Array");
  sym(sysOop(blockClassX), "BlockClosure");
  // Some entries name the address of a variable, for code that reads it at run time, and others,
  // such as oldNewSpaceBoundary below, name the current value, for code that holds it as a
  // constant. Mixing the two up would leave the operand without a name.
  sym((uint32_t)(uintptr_t)&stackLimit, "stackLimit");
  sym((uint32_t)(uintptr_t)&superForSend, "superForSend");
  sym(oldNewSpaceBoundary, "oldNewSpaceBoundary");
  sym(oldPermSpaceBoundary, "oldPermSpaceBoundary");
  sym((uint32_t)(uintptr_t)&currentIncGCState, "currentIncGCState");
  static const char *const sendNames[] = {
      "unlinkedSend0", "unlinkedSend1", "unlinkedSend2", "unlinkedSend3", "unlinkedSendMany",
      "unlinkedSendNoCheck0", "unlinkedSendNoCheck1", "unlinkedSendNoCheck2", "unlinkedSendNoCheck3",
      "unlinkedSendNoCheckMany", "unlinkedSendNonImmediate0", "unlinkedSendNonImmediate1",
      "unlinkedSendNonImmediate2", "unlinkedSendNonImmediate3", "unlinkedSendNonImmediateMany",
      "unlinkedSendSuper0", "unlinkedSendSuper1", "unlinkedSendSuper2", "unlinkedSendSuper3",
      "unlinkedSendSuperMany"};
  // The names run parallel to SendTable: four kinds of send, each for 0 to 3 arguments and for
  // many, 20 in all. Index 7 is thus unlinkedSendNoCheck2. A change to the order or the length of
  // SendTable needs the same change in this list.
  for (int i = 0; i < sendTableSize; i++) sym(glueAddress(SendTable[i]), sendNames[i]);
  for (int i = 0; i < 5; i++) sym(glueAddress(PrimGlueTable[i]), "rtPrimGlue" + std::to_string(i));
  sym(glueAddress(rtPICAbortSendMiss), "rtPICAbortSendMiss");
  sym(glueAddress(rtLoadThisContext), "rtLoadThisContext");
  sym(glueAddress(rtEndLoop), "rtEndLoop");
  sym(glueAddress(rtMethodReturn), "rtMethodReturn");
  sym(glueAddress(rtConsArray), "rtConsArray");
  sym(glueAddress(rtCreateArray), "rtCreateArray");
  sym(glueAddress(rtLoadContextInstVar), "rtLoadContextInstVar");
  sym(glueAddress(rtStoreContextInstVar), "rtStoreContextInstVar");
  sym(glueAddress(rtBadBytecode), "rtBadBytecode");
  sym(glueAddress(rtMakeFullBlock), "rtMakeFullBlock");
  sym(glueAddress(rtMakeFullCopyingBlock), "rtMakeFullCopyingBlock");
  sym(glueAddress(rtMakeCopyingBlock), "rtMakeCopyingBlock");
  sym(glueAddress(rtMakeCopyingBlock1), "rtMakeCopyingBlock1");
  sym(glueAddress(rtCarefulCallPrim), "rtCarefulCallPrim");
  sym(glueAddress(rtNotBoolean), "rtNotBoolean");
  // Each table ends with an entry whose number is 0. Primitives without a C fallback are skipped,
  // as they would otherwise give a name to address 0.
  for (TxPrimDescriptor *table : {txArithPrims, txControlPrims, txAllocPrims, txSubscriptPrims})
    for (TxPrimDescriptor *d = table; d->number; d++)
      if (d->cFallback) sym((uint32_t)(uintptr_t)d->cFallback, "cPrim" + std::to_string(d->number));
  sym((uint32_t)(uintptr_t)&eden.cur, "eden.cur");
  // eden.cur is named by its address but the limit by its value.
  sym(eden.limit, "edenLimit");
  sym((uint32_t)(uintptr_t)&sysOopRegistry, "&sysOopRegistry");
  for (int i = 0; i < 4; i++) sym((uint32_t)(uintptr_t)allVToNTables[i].buckets, "blockBuckets" + std::to_string(i));
  sym((uint32_t)(uintptr_t)&txFPUDoublePrecision, "fpuDoublePrecision");
  sym((uint32_t)(uintptr_t)&blockCacheWrites, "blockCacheWrites");
  sym(sysOop(floatClassX), "Float");
  sym(sysOop(doubleClassX), "Double");
  sym(sysOop(pointClassX), "Point");
  sym(sysOop(byteStringClassX), "ByteString");
  sym(sysOop(characterClassX), "Character");
  sym(sysOop(smallIntegerClassX), "SmallInteger");
  // Runs after the names of the C fallbacks, so an entry address that equals one of them keeps its
  // "cPrim" name.
  for (TxPrimDescriptor *table : {txArithPrims, txControlPrims, txAllocPrims, txSubscriptPrims})
    for (TxPrimDescriptor *d = table; d->number; d++)
      sym((uint32_t)(uintptr_t)getPrimEntry(d->number), "primEntry" + std::to_string(d->number));
  for (int k = 0; k < 3; k++) {
    sym(AbortSendTable[k], "abortSend" + std::to_string(k));
    sym(AbortPrimFailTable[k], "abortPrimFail" + std::to_string(k));
  }
  sym(AbortNoFrame, "abortNoFrame");
  for (int n = 0; n < 2; n++)
    for (int inBlock = 0; inBlock < 2; inBlock++)
      sym(MakeFullBlock[n][inBlock], "makeFullBlock" + std::to_string(n) + (inBlock ? "InBlock" : ""));
  sym(notBooleanRoutine, "notBoolean0");
  for (int i = 0; i < 5; i++) {
    sym(storeImmutableEntry[i], "storeImmutable" + std::to_string(i));
    sym(storeCheckEntry[i], "storeCheck" + std::to_string(i));
    sym(storeFirstEntry[i], "storeFirst" + std::to_string(i));
  }
  for (auto &[value, name] : symbols) printf("sym 0x%x %s\n", value, name.c_str());
  return 0;
}

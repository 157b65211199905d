// quelmar-dis-dump: code for the disassembler's differential test and the
// kernel code test.
//
//   quelmar-dis-dump blocks   translates every method and block of the kernel
//                             class library and writes each n-method's code,
//                             the glue and every generated run-time routine
//                             in the block format of quelmar-tran-dump
//                             ("method <name> <start> <hex>", "data ...",
//                             "pcmap", "end"). For the kernel code test,
//                             each n-method also gets "key <hex>" (a hash of
//                             what its translation depends on: bytecodes and
//                             literals, not addresses) and "names
//                             <name>=<oop> ..." (the method, its bytecodes,
//                             literals and primitive table entry; <oop> is
//                             "0x<header>,0x<body>,<body bytes>"); the end
//                             has "names" of the registry, the special
//                             selectors and the space bounds, and "range
//                             code|heap <lo> <hi>".
//   quelmar-dis-dump kernel-code
//                             the same, with a method for every translated
//                             primitive in a dozen classes.
//   quelmar-dis-dump decode   reads lines "<mode> <base> <hex> <offset>..."
//                             and decodes the bytes (placed at <base>) at each
//                             offset: "<offset> <length> <text>" per offset,
//                             then "done".
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "bootMemory.h"
#include "library.h"
#include "materialize.h"
#include "mman/mmKernel.h"
#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmDebugPrims.h"
#include "plat/platform.h"
#include "stack/glue.h"
#include "tran/dis386.h"
#include "tran/methodHeader.h"
#include "tran/nPIC.h"
#include "tran/unaligned.h"
#include "tran/nmZone.h"
#include "tran/primTable.h"
#include "tran/tInternal.h"
#include "tran/translator.h"
#include "tran/txPrims.h"

namespace {

void block(const std::string &name, uint32_t start, uint32_t end, const std::vector<std::pair<uint32_t, uint32_t>> &data,
           const std::string &extra = "") {
  printf("method %s 0x%x ", name.c_str(), start);
  for (uint32_t a = start; a < end; a++) printf("%02x", *(const uint8_t *)(uintptr_t)a);
  printf("\ndata");
  for (auto &[offset, length] : data) printf(" %u %u", offset, length);
  printf("\npcmap\n%send\n", extra.c_str());
}

// FNV-1a, 64 bits.
void hashBytes(uint64_t &h, const void *bytes, size_t n) {
  for (size_t i = 0; i < n; i++) h = (h ^ ((const uint8_t *)bytes)[i]) * 0x100000001b3ull;
}

// What the code of a method is made from, free of addresses: its slots one
// level deep (immediates, the bytes of byte objects such as the bytecodes,
// symbols and strings, and the same for the slots of literals such as
// associations and blocks).
void hashSlot(uint64_t &h, Oop o, int depth) {
  if (!isHeapOop(o)) {
    hashBytes(h, &o, 4);
    return;
  }
  const ObjectHeader *x = hdr(o);
  uint32_t size = byteSize(x);
  hashBytes(h, &size, 4);
  if (!hasPointers(x)) {
    hashBytes(h, bytesOf(x), size);
  } else if (depth > 0) {
    for (uint32_t i = 0; i < slotCount(x); i++) hashSlot(h, slotsOf(x)[i], depth - 1);
  }
}

std::string hex(uint32_t value) {
  char text[16];
  snprintf(text, sizeof text, "0x%x", value);
  return text;
}

// name=0x<header>,0x<body>,<body bytes>
std::string named(const char *name, Oop o) {
  char text[96];
  snprintf(text, sizeof text, " %s=0x%x,0x%x,%u", name, o, hdr(o)->dataPtr, byteSize(hdr(o)));
  return text;
}

std::string keyAndNames(Oop method) {
  uint64_t h = 0xcbf29ce484222325ull;
  hashSlot(h, method, 2);
  char text[64];
  snprintf(text, sizeof text, "key %016llx\nnames", (unsigned long long)h);
  std::string out = text + named("M", method);
  const ObjectHeader *x = hdr(method);
  for (uint32_t i = 0; i < slotCount(x); i++) {
    Oop o = slotsOf(x)[i];
    if (!isHeapOop(o)) continue;
    snprintf(text, sizeof text, "%s%u", i == 0 ? "BC" : "L", i);
    out += named(text, o);
  }
  // The primitive's table entry, which the prologue's failure path passes on.
  MethodHeader mh;
  const ObjectHeader *bc = hdr(slotsOf(x)[0]);
  if (mhDecode(bytesOf(bc), byteSize(bc), mh) && mh.primitive >= 0) {
    uint32_t entry = (uint32_t)(uintptr_t)getPrimEntry((uint32_t)mh.primitive);
    out += " P=" + hex(entry) + "," + hex(entry) + "," + std::to_string(sizeof(PrimEntry));
  }
  return out + "\n";
}

// The registry's fixed slots and the special selectors, and where the code
// zone and the object memory lie.
void globalNames(uint32_t codeZone, uint32_t codeBytes, const SpaceSizes &sizes) {
  std::string out = "names";
  for (int i = 0; i <= lastUsedFixedSlotX; i++)
    if (isHeapOop(sysOop(i))) out += named(("R" + std::to_string(i)).c_str(), sysOop(i));
  Oop specials = sysOop(specialSelectorsX);
  for (uint32_t i = 0; i < slotCount(hdr(specials)); i++)
    if (isHeapOop(slotsOf(hdr(specials))[i])) out += named(("S" + std::to_string(i)).c_str(), slotsOf(hdr(specials))[i]);
  // Space bounds that the store check and the allocators compare with.
  const std::pair<const char *, uint32_t> bounds[] = {{"newSpaceLowerBound", newSpaceLowerBound},
                                                      {"oldNewSpaceBoundary", oldNewSpaceBoundary},
                                                      {"oldPermSpaceBoundary", oldPermSpaceBoundary},
                                                      {"edenLimit", eden.limit}};
  for (auto &[name, at] : bounds) out += " " + std::string(name) + "=" + hex(at) + "," + hex(at) + ",0";
  printf("%s\nrange code 0x%x 0x%x\n", out.c_str(), codeZone, codeZone + codeBytes);
  printf("range heap 0x%x 0x%x\n", carvedBlock(), carvedBlock() + objectMemoryBytes(sizes));
}

// The data words inside an n-method's code: the abort offset field (blocks
// have one too) and, after a primitive's failure jump, the word holding its
// own offset.
void dumpNMethod(const std::string &name, uint32_t nm, Oop method) {
  uint32_t end = tLastCodeEnd - (nmHasPrimitive(nmAt(nm)) ? 8 : 0);
  std::vector<std::pair<uint32_t, uint32_t>> data;
  data.push_back({nMethodAbortOffsetOffset, 2});
  for (uint32_t i = nMethodEntryNoCheck; nmHasPrimitive(nmAt(nm)) && i + 4 <= end - nm; i++)
    if (*(const uint8_t *)(uintptr_t)(nm + i - 2) == 0xEB && codeU32(nm + i) == i) {
      data.push_back({i, 4});
      break;
    }
  block(name, nm + nmHeaderBytes, end, data, keyAndNames(method));
}

// Methods for every translated primitive in classes whose receivers the
// inline code may take unchecked, and in Object, which gets the checks; each
// both dropping and using the failure code. They are not in the kernel, so
// without them most primitive code would go unseen.
std::string primitiveMethods() {
  static const char *const owners[] = {"Object", "SmallInteger", "Float", "Double", "ByteArray", "ByteString",
                                       "Character", "Array", "ReadStream", "WriteStream", "BlockClosure",
                                       "Object class"};
  std::string text;
  for (const char *owner : owners) {
    text += std::string("!") + owner + " methodsFor: 'translated primitives'!\n";
    for (TxPrimDescriptor *table : {txArithPrims, txControlPrims, txAllocPrims, txSubscriptPrims})
      for (TxPrimDescriptor *d = table; d->number; d++)
        for (bool usesCode : {false, true}) {
          std::string pattern = std::string(usesCode ? "qmPrimCode" : "qmPrim") + std::to_string(d->number);
          for (uint32_t i = 0; i < txArgCount(d); i++) pattern += (i ? " w: a" : ": a") + std::to_string(i);
          text += pattern + "\n\t<primitive: " + std::to_string(d->number) + (usesCode ? " error: ec>\n\t^ec\n!\n" : ">\n\t^nil\n!\n");
        }
    text += " !\n";
  }
  return text;
}

int blocks(bool withPrimitives) {
  SpaceSizes sizes;
  sizes.code = 256 * 1024;
  if (!bootObjectMemory(sizes)) return 1;
  pdSetMemExecPerm((void *)(uintptr_t)carvedCodeZone(), sizes.code * 4);
  initNMethods(carvedCodeZone(), sizes.code * 4);
  std::vector<stc::SourceText> sources;
  for (const std::string &f : stc::sourceFilesIn(std::string(QUELMAR_SOURCE_DIR) + "/image/kernel")) {
    std::ifstream in(f, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    sources.push_back({f, text.str()});
  }
  if (withPrimitives) sources.push_back({"translated-primitives.st", primitiveMethods()});
  stc::LibraryBuild b = stc::buildLibrary(sources);
  for (const stc::Diagnostic &d : b.errors) fprintf(stderr, "%s\n", stc::formatDiagnostic(d).c_str());
  if (!b.errors.empty()) return 1;
  mat::Materialized lib = mat::materializeLibrary(b.lib);
  for (const std::string &p : lib.problems) fprintf(stderr, "%s\n", p.c_str());
  if (!lib.ok()) return 1;
  Oop blockClass = lib.classes.at("CompiledBlock");
  int count = 0;
  for (auto &[key, method] : lib.methods) {
    std::vector<std::pair<std::string, Oop>> work{{key, method}};
    while (!work.empty()) {
      auto [name, m] = work.back();
      work.pop_back();
      uint32_t nm = nmTranslate(m, 0, nullptr);
      if (nm <= 4) {
        fprintf(stderr, "%s: translation answered %u\n", name.c_str(), nm);
        return 2;
      }
      std::string label = name;
      for (char &c : label)
        if (c == ' ') c = '_';
      dumpNMethod(label, nm, m);
      nMethodDealloc(nm);
      count++;
      Oop *lits = slotsOf(hdr(m));
      for (uint32_t i = 2; i < slotCount(hdr(m)); i++)
        if (isHeapOop(lits[i]) && classOf(lits[i]) == blockClass)
          work.push_back({name + "[" + std::to_string(i) + "]", lits[i]});
    }
  }
  block("glue", minGluePC, maxGluePC, {});
  for (int i = 2; i < rtSymbolCount; i++) {
    // The closed PIC template's data words (the MNU slot, and the own
    // class's target before the cases) hold addresses, not code.
    std::vector<std::pair<uint32_t, uint32_t>> data;
    if (!strcmp(nzoneRTSymbolTable[i].name, "NrtClosedPICTemplate"))
      data = {{nPICMNUMethodOffset, 4}, {nPICFirstTargetOffset - 4, 4}};
    block(nzoneRTSymbolTable[i].name, nzoneRTSymbolTable[i].address, nzoneRTSymbolTable[i - 1].address, data);
  }
  globalNames(carvedCodeZone(), sizes.code * 4, sizes);
  fprintf(stderr, "%d n-methods\n", count);
  return 0;
}

uint32_t decodeStart, decodeBase;
char targetText[32];

// Targets are printed at the address the bytes stand for, not where they lie.
const char *virtualTarget(long target) {
  // 16-bit targets arrive cut to 16 bits (the bytes lie 64 KiB aligned).
  uint32_t offset = (uint32_t)target < 0x10000 ? (uint32_t)target : (uint32_t)target - decodeStart;
  snprintf(targetText, sizeof targetText, "_%lx", (unsigned long)(offset + decodeBase));
  return targetText;
}

int decode() {
  static std::vector<uint8_t> buffer;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    int mode;
    std::string base, hex;
    in >> mode >> base >> hex;
    // 64 KiB aligned, so that 16-bit targets keep their low bits, and padded
    // so that a decoder reading past the end stays inside.
    buffer.assign(hex.size() / 2 + 0x20000 + 64, 0x90);
    uint32_t start = ((uint32_t)(uintptr_t)buffer.data() + 0xffff) & ~0xffffu;
    for (size_t i = 0; i < hex.size() / 2; i++)
      ((uint8_t *)(uintptr_t)start)[i] = (uint8_t)std::stoul(hex.substr(2 * i, 2), nullptr, 16);
    decodeStart = start;
    decodeBase = (uint32_t)std::stoul(base, nullptr, 16);
    uint32_t offset;
    while (in >> offset) {
      char *text = nullptr;
      size_t size = 0;
      FILE *out = open_memstream(&text, &size);
      uint32_t next = dis80x86(start + offset, out, nullptr, virtualTarget, mode);
      fclose(out);
      printf("%u %u %s\n", offset, next - (start + offset), text);
      free(text);
    }
    printf("done\n");
    fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && !strcmp(argv[1], "blocks")) return blocks(false);
  if (argc == 2 && !strcmp(argv[1], "kernel-code")) return blocks(true);
  if (argc == 2 && !strcmp(argv[1], "decode")) return decode();
  fprintf(stderr, "usage: quelmar-dis-dump blocks|kernel-code|decode\n");
  return 1;
}

// Printers of n-methods and the code zone, the native-code listing, and the
// translator's fault report.
//
// The listing walks the code one instruction at a time through the
// disassembler (dis386.h); before each instruction stand the n-method's
// entry labels and the bytecode pcs that map to it, after it the map bytes
// recorded at its end. The two data words inside an n-method's code (the
// abort offset field, and the word after a primitive's failure jump that
// holds its own offset) are shown as data, never decoded.
#include "tran/nmPrint.h"

#include <cstring>
#include <string>
#include <vector>

#include "ext/exError.h"
#include "mman/mmRegistry.h"
#include "plat/platform.h"
#include "stack/dbCheck.h"
#include "tran/dis386.h"
#include "tran/nPIC.h"
#include "tran/nmZone.h"
#include "tran/pcMap.h"
#include "tran/tInternal.h"
#include "tran/translator.h"

namespace {

// The fatal report always names this path; the caller's own path and line go to the debug log.
const char *const reportedPath = "src/tran/tmain";

// Opens the log on first use and keeps it in debugLog for later calls.
FILE *debugStream() {
  if (!debugLog) debugLog = pdDebugLog(0);
  return debugLog;
}

// A free block has usedSize 0 and keeps its size in the word at 12, where a live n-method keeps
// its method. Walks over the zone need both cases to step from block to block.
uint32_t blockBytes(uint32_t a) { return nmAt(a)->usedSize ? nmAt(a)->usedSize : (uint32_t)zoneWord(a + 12); }

// Whether a is the start of a block of the zone (live or free).
bool isBlockStart(uint32_t a) {
  // Alignment and range are tested first, so that the walk only runs for an address that could be
  // a block.
  if ((a & 3) || a < nmZone.begin || a >= nmZone.top) return false;
  for (uint32_t b = nmZone.begin; b < nmZone.top;) {
    if (b == a) return true;
    uint32_t size = blockBytes(b);
    // A size below the minimum would stall the walk or lead it astray, so it ends the search. Once
    // b has passed a, a lies inside a block.
    if (size < minBlockBytes || b > a) return false;
    b += size;
  }
  return false;
}

// Calls fn with each in-use block in address order, PICs included, and skips free ones. An
// impossible size ends the walk silently.
template <typename Fn>
void forEachLiveBlock(Fn fn) {
  for (uint32_t b = nmZone.begin; b < nmZone.top;) {
    uint32_t size = blockBytes(b);
    if (size < minBlockBytes) return;
    if (nmAt(b)->usedSize) fn(b);
    b += size;
  }
}

// The listing's n-method, for the target namer.
uint32_t listedNM, listedEnd;
// One shared buffer: a name from targetName holds only until the next call that writes one.
char nameBuffer[64];

// Names a jump or call target for the disassembler. With the listed n-method at 0x5000 and
// relative labels on, 0x5032 becomes "nm@032"; a target outside it, or relative labels off, gives
// null.
const char *targetName(long target) {
  uint32_t t = (uint32_t)target;
  if (listedNM && t >= listedNM && t < listedEnd && (tDebug & tDebugRelativeLabels)) {
    snprintf(nameBuffer, sizeof nameBuffer, "nm@%03lx", (unsigned long)(t - listedNM));
    return nameBuffer;
  }
  return nullptr;
}

// The label of an address: "nm@..." inside the listed n-method with
// relative labels, else "_..." (into the given buffer).
const char *addressLabel(uint32_t a, char *buffer, size_t size) {
  if (listedNM && a >= listedNM && a < listedEnd && (tDebug & tDebugRelativeLabels))
    snprintf(buffer, size, "nm@%03lx", (unsigned long)(a - listedNM));
  else
    snprintf(buffer, size, "_%lx", (unsigned long)a);
  return buffer;
}

void printBytes(FILE *f, uint32_t from, uint32_t to) {
  for (uint32_t b = from; b < to; b++) fprintf(f, " %02lx", (unsigned long)*(const uint8_t *)(uintptr_t)b);
}

// Labels of an n-method's entry points at an offset.
std::vector<const char *> labelsAt(uint32_t nm, uint32_t offset) {
  std::vector<const char *> labels;
  const NMethod *m = nmAt(nm);
  // A PIC has its own layout behind the same header, so the n-method labels would mislead there.
  if (m->flags & nmfPIC) return labels;
  // A block's two entries may share one offset, so both labels can come out together.
  if (nmIsBlock(m)) {
    if (offset == nMethodBlockEntry) labels.push_back("entry");
    if (offset == nMethodBlockGlueEntry) labels.push_back("glue entry");
    return labels;
  }
  if (offset == nMethodGlueEntry) labels.push_back("glue entry");
  if (offset == nMethodAbortSendMissReturnOffset) labels.push_back("abort send miss return");
  if (offset == nMethodEntry) labels.push_back("entry");
  if (offset == nMethodEntryNonImmediate) labels.push_back("non-imm entry");
  if (offset == nMethodEntryNoCheck) labels.push_back("no-check entry");
  if (nmHasPrimitive(m)) {
    if (nm + offset == mapPrimitiveRestart(nm)) labels.push_back("prim restart");
    // The word just below the primitive map holds the return offset. All ones there means there is
    // none, so it is tested before the address is compared.
    if (zoneWord(getPrimMap(nm) - 4) != 0xFFFFFFFFu && nm + offset == mapPrimitiveReturn(nm))
      labels.push_back("prim return");
  }
  if (offset == nMethodCannotResumeEntry) labels.push_back("cannot-resume entry");
  if (offset == nMethodAbortOffsetOffset) labels.push_back("abort offset offset");
  if (nm + offset == nPCofFirstNonPrimitiveVPC(nm)) labels.push_back("abort return");
  return labels;
}

// The name of a generated run-time routine that starts at a, or null.
const char *routineName(uint32_t a) {
  if (a < minNZoneRTPC || a > maxNZonePC) return nullptr;
  // The search starts at entry 2, so the first two table entries never label an address.
  for (int i = 2; i < rtSymbolCount; i++)
    if (nzoneRTSymbolTable[i].address == a) return nzoneRTSymbolTable[i].name;
  return nullptr;
}

// The word after a primitive's failure jump (eb xx), which holds its own offset.
bool isOffsetWord(uint32_t nm, uint32_t a, uint32_t end) {
  // The lower bound keeps the two bytes read before a behind the header.
  if (!nm || !nmHasPrimitive(nmAt(nm)) || a + 4 > end || a < nm + nmHeaderBytes + 2) return false;
  // Both signs must agree: a short jump's opcode two bytes earlier, and a word equal to its own
  // offset. At nm + 0x60 the word must be 0x60, which ordinary code would hardly hold by chance.
  return *(const uint8_t *)(uintptr_t)(a - 2) == 0xEB && zoneWord(a) == a - nm;
}

void printDescription(char *out, size_t size, const NMethod *m) {
  std::string d = "in-use";
  // Only the bits under ageMask are the age; the rest of the byte is left out of the mark.
  uint8_t age = m->age & ageMask;
  d += age ? ", mark=" + std::to_string(age) : ", unmarked";
  if (m->flags & nmfBlock) d += ", block";
  if (m->flags & nmfRefersToNew) d += ", has new ref";
  if (m->flags & nmfPrimitive) d += ", has prim";
  if (m->flags & nmfUnwind) d += ", is unwind";
  if (m->flags & nmfHandler) d += ", is handle";
  if (m->flags & nmfUnlinked) d += ", UNLINKED";
  snprintf(out, size, "%s", d.c_str());
}

}  // namespace

extern "C" {

// ---- N-methods and the zone.

void printNMethod(uint32_t a, FILE *f) {
  // The header is read only after this check, so an arbitrary address gives a message on standard
  // output instead of a misread block.
  if (!isBlockStart(a)) {
    printf("0x%lx is not an nmethod\n", (unsigned long)a);
    return;
  }
  if (!f) f = debugStream();
  NMethod *m = nmAt(a);
  if (!m->usedSize) {
    fprintf(f, "nMethod 0x%lx: free (entry: 0x%lx)\n  size=0x%x\n", (unsigned long)a,
            (unsigned long)(a + nMethodEntry), (uint32_t)zoneWord(a + 12));
    return;
  }
  // A PIC uses the counts byte and the method word for other data, so it must leave before they
  // are printed as an n-method's.
  if (m->flags & nmfPIC) {
    printNPIC(a, f);
    return;
  }
  char description[160];
  printDescription(description, sizeof description, m);
  const char *bytes = "";
  int length = 0;
  // For a block, or a selector that is no byte object, length 0 makes the %.*s below print
  // nothing.
  if (!nmIsBlock(m) && !dbByteObject(m->selector, &bytes, &length)) length = 0;
  fprintf(f,
          "nMethod 0x%lx: %s (entry: 0x%lx)\n  %susedSize=0x%x link=0x%lx\n  numArgs=%d numTemps=%d frame=%d\n"
          "  vmethod=0x%lx selector=0x%lx (%.*s)\n",
          (unsigned long)a, description, (unsigned long)(a + nMethodEntry), nmHasTrailer(m) ? "(extended) " : "",
          m->usedSize, (unsigned long)m->link, (int)nmNumArgs(m), (int)nmNumTemps(m), (int)nmFrameSize(m),
          (unsigned long)m->method, (unsigned long)m->selector, length, bytes);
}

void printNM(uint32_t block) { printNMethod(block, debugStream()); }

void dbPrintNMethod(uint32_t block) { printNMethod(block, debugStream()); }

void printNMAtPC(uint32_t pc) {
  // The range test comes before nMethodForPC, and a zero begin means there is no zone to search.
  uint32_t nm = nmZone.begin && pc >= nmZone.begin && pc < nmZone.top ? nMethodForPC(pc) : 0;
  if (!nm) {
    printf("0x%lx is not an nmethod\n", (unsigned long)pc);
    return;
  }
  printNMethod(nm, debugStream());
}

void printNMZone(void) {
  // Here "free=" shows the zone's top, the end of its blocks, while "top=" shows the end of the
  // n-method list.
  printf("nMethodZone\n\tbottom=%lx free=%lx\n\tlist=%lx top=%lx holes=%lx\n", (unsigned long)nmZone.begin,
         (unsigned long)nmZone.top, (unsigned long)nmZone.listLow, (unsigned long)nmZone.listEnd,
         (unsigned long)nmZone.holes);
  for (uint32_t b = nmZone.begin; b < nmZone.top;) {
    uint32_t size = blockBytes(b);
    if (size < minBlockBytes) break;
    printNMethod(b, stdout);
    b += size;
  }
  printf("nMethod list:\n");
  int column = 0;
  // Four entries go on a line. Six entries give one full line and two more, which the test after
  // the loop closes with a newline.
  for (uint32_t l = nmZone.listLow; l < nmZone.listEnd; l += 4, column++)
    printf(column % 4 == 3 ? "%10lx\n" : "%10lx", (unsigned long)zoneWord(l));
  if (column % 4) printf("\n");
  fflush(stdout);
}

void printUnlinkedNMethods(void) {
  forEachLiveBlock([](uint32_t b) {
    const NMethod *m = nmAt(b);
    if (!(m->flags & nmfUnlinked)) return;
    const char *bytes;
    int length;
    // A block is listed as "?" without looking at its selector word.
    if (!(m->flags & nmfBlock) && dbByteObject(m->selector, &bytes, &length))
      printf("0x%x: %.*s\n", (unsigned)b, length, bytes);
    else
      printf("0x%x: ?\n", (unsigned)b);
  });
  fflush(stdout);
}

void printNMethodsForVMethod(Oop method) {
  forEachLiveBlock([method](uint32_t b) {
    if (nmAt(b)->method == method) printf("0x%x\n", (unsigned)b);
  });
  fflush(stdout);
}

// ---- The listing.

const char *regProc(long reg) {
  // Only registers 6 and 7 use this buffer, as rArg1 and rArg2; the other names are constants. The
  // numbers are the x86 register encodings, so 0 is EAX and 3 is EBX.
  static char name[8];
  if (!(tDebug & tDebugRoleNames)) return nullptr;
  switch (reg) {
    case 0: return "rTemp";
    case 3: return "rReceiver";
    case 2: return "rClass";
    case 1: return "rNumArgs";
    case 5: return "bFrame";
    case 4: return "bSP";
    case 6: case 7:
      snprintf(name, sizeof name, "rArg%d", (int)reg - 5);
      return name;
    default: return nullptr;
  }
}

void printSelectorIfExists(FILE *f, uint32_t nm, uint32_t pc) {
  if (!dbPlausibleNMethod(nm) || (nmAt(nm)->flags & nmfPIC)) return;
  bool isSite = false;
  // Only a pc the map records as a send's return address qualifies. Elsewhere the four bytes
  // before pc need not be a call displacement.
  forEachMapRecord(nm, [&](const PCMapRecord &r) {
    if (r.sendType >= 0 && r.position == pc) isSite = true;
  });
  if (!isSite) return;
  Oop selector = 0;
  // A near call's displacement counts from its return address: with pc 0x5040 and the word
  // 0xFFFFFFC0, the 32-bit sum wraps to 0x5000.
  uint32_t target = pc + zoneWord(pc - 4);
  uint32_t targetNM = target >= nmZone.begin && target < nmZone.top ? nMethodForPC(target) : 0;
  if (targetNM && nmAt(targetNM)->usedSize) {
    // A site linked to an n-method or a PIC takes the selector from the target's header.
    selector = nmAt(targetNM)->selector;
  } else if (dbPointersWithSlots(nmAt(nm)->method, 1) && *(const uint8_t *)(uintptr_t)(pc - 10) == 0xBA) {
    // Otherwise the target gives no selector, so it is read from the code: 0xBA is mov edx with a
    // 4-byte operand, five bytes long, directly before the 5-byte call. Its operand thus starts at
    // pc - 9.
    selector = zoneWord(pc - 9);
  }
  const char *bytes;
  int length;
  if (selector && dbByteObject(selector, &bytes, &length)) fprintf(f, " #%.*s", length, bytes);
}

void fprintNCode(FILE *f, uint32_t start, uint32_t end, uint32_t nm, const int32_t *table) {
  if (!f) f = pdDebugLog(1);
  // The listed n-method is shared with the label functions; the old values are put back at the
  // end.
  uint32_t savedNM = listedNM, savedEnd = listedEnd;
  listedNM = nm;
  listedEnd = nm ? nm + nmAt(nm)->usedSize : 0;
  // The length comes from tVInfo, so a table must belong to the method tVInfo still describes, and
  // entries 0 up to and including the length are read. Without a table, -1 keeps the loop below
  // from running.
  int32_t tableLength = table ? (int32_t)(tVInfo.end - tVInfo.firstByte) : -1;
  std::vector<PCMapRecord> records;
  // The map is read once into a list, which each instruction then searches. A PIC has no such map.
  if (nm && !(nmAt(nm)->flags & nmfPIC)) forEachMapRecord(nm, [&](const PCMapRecord &r) { records.push_back(r); });
  char label[64];
  for (uint32_t a = start; a < end;) {
    uint32_t offset = nm ? a - nm : 0;
    std::vector<int32_t> vpcs;
    // Zero entries are skipped, and the pc shown is the index plus one: table[4] equal to 0x40
    // prints vpc 5 at offset 0x40.
    for (int32_t k = 0; nm && k <= tableLength; k++)
      if (table[k] && (uint32_t)table[k] == offset) vpcs.push_back(k + 1);
    size_t nextVpc = 0;
    if (nm)
      for (const char *l : labelsAt(nm, offset)) {
        // Each label takes one waiting bytecode pc onto its line. With one label and two pcs, the
        // second pc gets a line of its own below.
        if (nextVpc < vpcs.size()) fprintf(f, "%s (vpc %d):\n", l, (int)vpcs[nextVpc++]);
        else fprintf(f, "%s:\n", l);
      }
    for (; nextVpc < vpcs.size(); nextVpc++) fprintf(f, "vpc %d:\n", (int)vpcs[nextVpc]);
    if (const char *name = routineName(a)) fprintf(f, "%s:\n", name);
    addressLabel(a, label, sizeof label);
    uint32_t next;
    // This 16-bit field counts from its own address, so the label shown is a + field. Decoding it
    // as an instruction would put the listing out of step with the code after it.
    if (nm && !(nmAt(nm)->flags & nmfPIC) && !nmIsBlock(nmAt(nm)) && offset == nMethodAbortOffsetOffset && a + 2 <= end) {
      uint16_t field;  // not 2-byte aligned
      memcpy(&field, (const void *)(uintptr_t)a, sizeof field);
      char target[64];
      fprintf(f, "%s:\t.word 0x%04x(%s)\t!", label, field, addressLabel(a + field, target, sizeof target));
      next = a + 2;
    } else if (isOffsetWord(nm, a, end)) {
      fprintf(f, "%s:\t.word 0x%04x(offset from nm)\t!", label, (uint32_t)zoneWord(a));
      next = a + 4;
    } else {
      fprintf(f, "%s:\t", label);
      next = dis80386(a, f, regProc, targetName);
      fputs("\t!", f);
    }
    // Stops an instruction decoded across the end from showing bytes that lie beyond the range.
    if (next > end) next = end;
    printBytes(f, a, next);
    bool first = true;
    // Records are matched against the end of the instruction, because a send is recorded at its
    // return address.
    for (const PCMapRecord &r : records)
      if (r.position == next && r.byte != pmEnd) {
        fputs(first ? "\tmap: " : " ", f);
        first = false;
        fprintPCMapByte(f, r.byte);
        if (r.sendType >= 0) printSelectorIfExists(f, nm, r.position);
      }
    fputc('\n', f);
    a = next;
  }
  fflush(f);
  listedNM = savedNM;
  listedEnd = savedEnd;
}

void printEntireNMethod(uint32_t nm, const int32_t *table, FILE *f, int roleNames, int relativeLabels) {
  if (!isBlockStart(nm) || !nmAt(nm)->usedSize) {
    printf("0x%lx is not an nmethod\n", (unsigned long)nm);
    return;
  }
  if (!f) f = pdDebugLog(0);
  uint32_t saved = tDebug;
  // The two listing flags are replaced for this call only. Both ways out below must restore
  // tDebug, since the translator's other output reads it too.
  tDebug = (tDebug & ~(tDebugRoleNames | tDebugRelativeLabels)) | (roleNames ? tDebugRoleNames : 0) |
           (relativeLabels ? tDebugRelativeLabels : 0);
  printNMethod(nm, f);
  const NMethod *m = nmAt(nm);
  if (m->flags & nmfPIC) {
    // A PIC's listing ends where findNPICEnd says its code does, and no PC map follows.
    fprintNCode(f, nm + nmHeaderBytes, findNPICEnd(nm), nm, nullptr);
    tDebug = saved;
    return;
  }
  uint32_t mapStart = findPCMapStart(pcMapFirstByte(nm));
  // With a primitive, two offset words stand just below the primitive map, so the code ends 8
  // bytes before it. Otherwise it runs up to the start of the PC map.
  uint32_t codeEnd = nmHasPrimitive(m) ? getPrimMap(nm) - 8 : mapStart;
  fprintNCode(f, nm + nmHeaderBytes, codeEnd, nm, table);
  if (nmHasPrimitive(m)) {
    uint32_t restart = zoneWord(codeEnd), back = zoneWord(codeEnd + 4);
    char label[64];
    // fprintNCode has put the old listed range back, so it is set again for addressLabel. A
    // restart offset of 0x84 then prints as nm@084 (0x000084).
    listedNM = nm;
    listedEnd = nm + m->usedSize;
    if (relativeLabels) {
      fprintf(f, "Restart: %s (0x%06x)\n", addressLabel(nm + restart, label, sizeof label), restart);
      fprintf(f, "Return:  %s (0x%06x)\n", addressLabel(nm + back, label, sizeof label), back);
    } else {
      fprintf(f, "Restart: 0x%06x\n", restart);
      fprintf(f, "Return:  0x%06x\n", back);
    }
    listedNM = listedEnd = 0;
  }
  fputs("PC map:\n", f);
  fprintPCMap(f, pcMapFirstByte(nm));
  fputc('\n', f);
  fflush(f);
  tDebug = saved;
}

// ---- The translator's fault report.

void tAbortReport(const char *message, const uint8_t *bytecode, uint32_t codeEnd, const char *sourcePath, int line) {
  FILE *f = pdDebugLog(1);
  fprintf(f, "\nTranslator problem %s %d: %s\n", sourcePath, line, message);
  // This pc is the plain distance from the first bytecode, so the first one is 0.
  if (bytecode && tVInfo.firstByte) fprintf(f, "   vPC = %d\n", (int)(bytecode - tVInfo.firstByte));
  Oop method = tVInfo.method;
  fprintf(f, "\n------ Translating 0x%lx", (unsigned long)method);
  uint32_t nm = startNMethod;
  Oop selector = tSelector;
  fprintf(f, "/0x%lx", (unsigned long)selector);
  const char *bytes;
  int length;
  if (selector && dbByteObject(selector, &bytes, &length)) fprintf(f, " (%.*s)", length, bytes);
  if (tForPCMapping) fputs(" [for PC mapping]", f);
  fprintf(f, " ------\nnumArgs=%d  numTemps=%d  frameSize=%d", tVInfo.numArgs, tVInfo.numTemps, tVInfo.frameSize);
  // Slot 0 of a compiled method holds its bytecodes. The method is checked before it is read, so a
  // bad one still gets a report, with 0 here.
  Oop code = dbPointersWithSlots(method, 1) ? slotsOf(hdr(method))[0] : 0;
  fprintf(f, "  bytes=0x%lx  ", (unsigned long)code);
  if (dbPointersWithSlots(method, 1)) {
    // Without a first literal the count is taken as 0, so a fault before the literals are set up
    // reads none.
    uint32_t literals = tVInfo.firstLiteral ? tVInfo.numLiterals : 0;
    fprintf(f, "\n%d literals:", (int)literals);
    for (uint32_t i = 0; i < literals; i++)
      fprintf(f, "%s0x%lx", i % 5 == 0 ? "\n  " : " ", (unsigned long)tVInfo.firstLiteral[i]);
  }
  if (code && dbByteObject(code, &bytes, &length)) {
    fprintf(f, "\n%d bytes:", length);
    for (int i = 0; i < length; i++) {
      unsigned b = (uint8_t)bytes[i];
      fprintf(f, "%s0x%s%x", i % 10 == 0 ? "\n  " : " ", b < 16 ? "0" : "", b);
    }
  }
  fputs("\n\n", f);
  // The code is listed only when the start is plausible and the end lies behind the header and
  // less than 1 MB on. Passing 0 as the n-method keeps fprintNCode from reading usedSize or a PC
  // map, which an unfinished translation may not have yet.
  if (codeEnd && dbPlausibleNMethod(nm) && codeEnd > nm + nmHeaderBytes && codeEnd - nm < 0x100000)
    fprintNCode(f, nm + nmHeaderBytes, codeEnd, 0, nullptr);
  // Flushed first, so that the dump is written out before the fatal report.
  fflush(f);
  reportFatalf(0x4400, reportedPath, 769, "in file %s, line %d", reportedPath, 769);
}

}  // extern "C"

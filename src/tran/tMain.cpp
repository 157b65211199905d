// The translator driver and the bytecode loop.
//
// nmTranslate decodes a compiled method's header, allocates a block with
// estimates for code and map, runs the bytecode loop (retrying in the same
// block when a short jump did not reach or an invalid bytecode was found,
// in a bigger block when an estimate proved too small), places the PC map
// and fills the header. In pc-mapping mode the same translation also fills a
// table from bytecode pcs to native offsets and the block is the caller's
// to free. The translation of one method is deterministic, so that a
// pc-mapping translation reproduces the layout of the live n-method.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ext/exError.h"
#include "ext/exOption.h"
#include "mman/mmAccess.h"
#include "mman/mmBecome.h"
#include "mman/mmRegistry.h"
#include "mman/mmScavenge.h"
#include "stack/frameHooks.h"
#include "stack/glue.h"
#include "stack/lookup.h"
#include "stack/send.h"
#include "tran/bytecodes.h"
#include "tran/methodCheck.h"
#include "tran/methodHeader.h"
#include "tran/nPIC.h"
#include "tran/nmPrims.h"
#include "tran/nmPrint.h"
#include "tran/nmZone.h"
#include "tran/primTable.h"
#include "tran/tInternal.h"

static const char reportedPath[] = "src/tran/tmain";

TVInfo tVInfo;
int32_t tsMaxIndex = 22;

uint32_t tDebug;
int32_t badBytecodePC = -1;
uint32_t startNMethod;
int enableFallThroughRecord = 1;
uint8_t *codeLimit;
uint8_t *deadCodeNative;
bool inDeadCode;
Oop tNil, tTrue, tFalse;
bool generatingRuntimeRoutines = true;
uint32_t tLastCodeEnd;
Oop tSelector;
bool tForPCMapping;

RTSymbol nzoneRTSymbolTable[21];
int rtSymbolCount;

namespace {

bool firstTimeFlag = true;
// Thrown out of an instruction's emitter that would pass the map area.
struct Overrun {};

constexpr uint32_t roundUp4(uint32_t n) { return (n + 3) & ~3u; }

void addRTSymbol(uint32_t address, const char *name, int n) {
  if (rtSymbolCount >= 20) reportFatal("OE_PROFILE nzone table overflow", 0x4400, reportedPath, 403);
  RTSymbol &s = nzoneRTSymbolTable[rtSymbolCount++];
  s.address = address;
  if (rtSymbolCount <= 2) {
    snprintf(s.name, sizeof s.name, "%s", name);
    return;
  }
  char *o = s.name, *limit = s.name + sizeof s.name - 12;
  o += snprintf(o, 4, "Nrt");
  bool upper = true;
  for (const char *p = name; *p && o < limit; p++) {
    if (*p == ' ') {
      upper = true;
      continue;
    }
    *o++ = upper ? (char)toupper((unsigned char)*p) : *p;
    upper = false;
  }
  *o = 0;
  if (n >= 0) snprintf(o, 12, "%d", n);
}

void (*generatorOne)(int);
int generatorArg;
void callGeneratorOne(void) { generatorOne(generatorArg); }

}  // namespace

[[noreturn]] void tFault(const char *message, const char *path, int line) {
  // The code emitted so far is listed when the emission pointer is inside the n-method.
  uint32_t end = (uint32_t)(uintptr_t)tp;
  tAbortReport(message, nullptr, end > startNMethod + nmHeaderBytes && end - startNMethod < 0x100000 ? end : 0, path,
               line);
}

void tNeedRoom(uint32_t bytes) {
  if (tp + bytes > codeLimit + codeLimitMargin) throw Overrun{};
}

uint32_t tGenerate(void (*emitter)(void), const char *name) {
  Emitter saved = tCode;
  uint32_t savedNM = startNMethod;
  constexpr uint32_t scratchBytes = 1600;  // the largest routine block: the block routines
  uint32_t scratch = nMethodAllocScratch(scratchBytes);
  genMapAlloc(nullptr, nullptr, nullptr, nullptr);
  tCode = makeEmitter((void *)(uintptr_t)scratch, scratchBytes);
  startNMethod = scratch - nmHeaderBytes;
  emitter();
  uint32_t length = roundUp4(here() - scratch);
  uint32_t block = (uint32_t)(uintptr_t)nMethodPermAlloc(length);
  if (!block) reportFatal("Could not provide space for a run-time routine", 0x4400, reportedPath, __LINE__);
  if (rtSymbolCount == 0) {
    // The profiler's counter areas lie above the first routine.
    profile_compaction_area = block + length;
    profile_other_area = (profile_compaction_area + (maxNZonePC - profile_compaction_area) / 2 + 3) & ~3u;
    addRTSymbol(profile_other_area, "OtherCode", -1);
    addRTSymbol(profile_compaction_area, "CompactedCode", -1);
  }
  tCode = makeEmitter((void *)(uintptr_t)block, length);
  startNMethod = block - nmHeaderBytes;
  emitter();
  cNopGenTo((uint8_t *)(uintptr_t)(block + length));
  rtFlushICache();
  tCode = saved;
  startNMethod = savedNM;
  addRTSymbol(block, name, generatorOne && emitter == callGeneratorOne ? generatorArg : -1);
  if (tDebug & 0x80) {
    printf("\n------ Translating %s ------\n", name);
    fprintNCode(nullptr, block, block + length, 0, nullptr);
  }
  return block;
}

uint32_t tGenerate1(void (*emitter)(int), int n, const char *name) {
  generatorOne = emitter;
  generatorArg = n;
  uint32_t block = tGenerate(callGeneratorOne, name);
  generatorOne = nullptr;
  return block;
}

int tSendReceiverPos = -1;

int32_t tMachineDepth(int below) {
  if (below <= stackEmpty || below >= stackSimSize) return -1;
  for (int j = stackEmpty + 1; j < below; j++)
    if (stackSim[j].type != dStack) return -1;
  return below + (tVInfo.numArgs > 2 ? tVInfo.numArgs - 2 : 0);
}

// The depth at a send's return: the positions below the receiver (the
// send's own pushed words are the callee's to pop).
int32_t sendReturnDepth() { return tMachineDepth(tSendReceiverPos); }

void emitSendSite(Oop selector, int type, const uint8_t *nextPc) {
  movRI(tCode, rEDX, selector);
  callAbs(tCode, glueAddress(SendTable[type]));
  if (tForPCMapping) genMapNextDepth(sendReturnDepth());
  genMapSend(selector, nextPc, here(), type);
  // The send returns here (and a context made meanwhile resumes here).
  tHoistInvalidate();
}

extern "C" {

int unpackVMethod(Oop method, TVInfo *info) {
  // A damaged method object is refused here, never read past its bounds.
  if (methodObjectProblem(method)) return 0;
  Oop bytes = slotsOf(hdr(method))[0];
  Oop cls = classOf(method);
  MethodHeader h;
  const uint8_t *b = bytesOf(hdr(bytes));
  uint32_t size = byteSize(hdr(bytes));
  if (!mhDecode(b, size, h)) return 0;
  uint32_t named = namedSlotsOfFormat(classFormat(cls));
  *info = TVInfo{};
  info->method = method;
  info->contextAccess = h.contextAccess;
  info->block = h.block;
  info->unwind = h.unwind;
  info->handler = h.handler;
  info->firstByte = b + (h.longForm ? 4 : 1);
  info->end = b + size;
  info->large = (uint32_t)(info->end - info->firstByte) > largeMethodBytes;
  info->frameSize = (uint8_t)h.frameSize;
  info->numArgs = (uint8_t)h.numArgs;
  info->numTemps = (uint8_t)h.numTemps;
  info->failureTemp = (uint8_t)h.failureTemp;
  info->firstLiteral = slotsOf(hdr(method)) + std::min(named, slotCount(hdr(method)));
  info->numLiterals = slotCount(hdr(method)) > named ? slotCount(hdr(method)) - named : 0;
  info->primitive = h.primitive;
  info->primReturnPoint = h.primReturnPoint;
  if (h.primitive >= 0) {
    const PrimEntry *e = getPrimEntry((uint32_t)h.primitive);
    if (e->kind != pkCVarArg && e->numArgs != h.numArgs) info->primitive = 0x10000;
  }
  // Every receiver has at least the owner's named slots (lookup runs a
  // method only on such receivers, methodRunsOn): an index beyond them is a
  // damaged method. Without a class as owner no receiver's layout is known,
  // and a block's receiver is its closure, whose slots the compiler reaches
  // through its own bytecodes, never through these: both get no slot.
  info->instVarLimit = 0;
  if (!h.block) {
    Oop owner = slotsOf(hdr(method))[1];
    // The same test as lookup's methodRunsOn: an object only shaped like a
    // class would name slots that no receiver was checked against.
    if (isClassLike(owner) && isClassObject(owner)) {
      info->instVarLimit = namedSlotsOfFormat(classFormat(owner));
      info->owner = owner;
    }
    info->receiverTag = owner == sysOop(smallIntegerClassX) ? 3 : owner == sysOop(characterClassX) ? 1 : 0;
  }
  return 1;
}

}  // extern "C"

const uint8_t *tFirstInstruction() {
  const uint8_t *pc = tVInfo.firstByte;
  if (tVInfo.primitive >= 0 && pc < tVInfo.end && *pc == mhPrimitiveMarker) pc += tVInfo.primReturnPoint ? 4 : 3;
  return pc;
}

namespace {

// ---- the bytecode loop ----

struct Loop {
  const uint8_t *pc;
  int top;
  BcWalk walk;                            // the prefixes pending
  const uint8_t *firstPrefix = nullptr;   // the first of them, named by a report
  const uint8_t *instruction = nullptr;
};

struct Invalid {};

// The deepest simulated-stack position of the pass (the prologue's
// temporaries and failure code included).
int deepestPosition;

Oop literal(uint32_t i) {
  if (i >= tVInfo.numLiterals) throw Invalid{};
  return tVInfo.firstLiteral[i];
}

// The temporaries an instruction may name: the arguments and temporaries
// of the header, and in a block the copied values its first instruction
// pushes. A higher index (a damaged bytecode) would read or write the
// frame's operand stack, or below the frame.
int tempLimit;

int temp(int i) {
  if (i < 0 || i >= tempLimit) throw Invalid{};
  return i;
}

void need(const Loop &L, int operands) {
  if (L.top - operands < stackEmpty || L.top + 4 >= stackSimSize) throw Invalid{};
}

void push(Loop &L, const Desc &d) {
  need(L, 0);
  stackSim[++L.top] = d;
}

void dropTopCode(Loop &L) {
  if (stackSim[L.top].type == dStack) addRI(tCode, rESP, 4);
}

void deadAfterTransfer(Loop &L) {
  optReset();
  L.top = stackEmpty;
  edxState = ecxState = stUnreachable;
  deadCodeNative = tp;
  inDeadCode = true;
}

// A non-immediate send (kind 10) is the compiler's word that the receiver
// is an object, and the n-method's non-immediate entry reads its class word
// without a tag test. The image can break the word: a literal damaged into a
// SmallInteger, a global that `{}` sends new to rebound to one, bytecodes
// made at run time. The kind is kept only for a receiver the translator sees
// to be an object, a constant one or self in a method whose class has no
// immediate instances and named slots; any other receiver is sent to with
// the tag test. The slots keep the word when the hierarchy changes later:
// an immediate class may come to inherit from a class without slots
// (whose methods then run on immediates, slower at their lean entries),
// never from one with slots (lookup refuses its methods, methodRunsOn).
int sendKind(int kind, const Loop &L, int n) {
  if (kind != 10) return kind;
  if (L.top - n <= stackEmpty) return 0;
  const Desc &r = stackSim[L.top - n];
  if (r.type == dConst) return isImmediate(r.value) ? 0 : 10;
  bool self = !framelessMethod && r.type == seSelf.type && r.value == seSelf.value;
  return self && tVInfo.owner && !tVInfo.receiverTag && tVInfo.instVarLimit > 0 && !mayReceiveImmediates(tVInfo.owner)
             ? 10
             : 0;
}

// A send passes the count its selector names: the callee (found by the
// selector, whose methods declare that count) builds its frame from that
// many words, so a site of another count (a damaged or image-made bytecode)
// would give it words that are no arguments.
void checkCount(Oop selector, int n) {
  int named = selectorArgCount(selector);
  if (named >= 0 && named != n) throw Invalid{};
}

void send(Loop &L, Oop selector, int n, int kind, const uint8_t *next) {
  need(L, n + 1);
  checkCount(selector, n);
  tSendReceiverPos = L.top - n;
  kind = sendKind(kind, L, n);
  bool getter = n == 0 && (kind == 0 || kind == 10) && tSiteAccessorApplies(stackSim[L.top]);
  const Desc receiver = stackSim[L.top - n];
  emitArgs(n, L.top);
  tSiteJoinSend();
  if (n > 3) emitLoadCount(rECX, (uint32_t)n);
  if (n == 0 && tSiteNew(selector, kind, next, receiver)) {
    // `self new` made at the site (tFresh.cpp), its send included
  } else if (n == 0 && (kind == 0 || kind == 10) && tSendNot(selector, kind, next, L.top)) {
    // answered in line, the send its slow path
  } else if (getter) {
    tSendWithGetter(selector, kind, next);
  } else if (!tBlockValueSite(selector, n, kind, next, receiver)) {
    emitSendSite(selector, kind + std::min(n, 4), next);
  }
  L.top -= n;
  edxState = ecxState = stUnknown;
}

void specialSend(Loop &L, uint32_t index, int kind, const uint8_t *next) {
  Oop specials = sysOop(specialSelectorsX);
  if (!isHeapOop(specials) || !hasPointers(hdr(specials)) || 2 * index + 1 >= slotCount(hdr(specials)))
    throw Invalid{};
  Oop selector = slotsOf(hdr(specials))[2 * index];
  // The image owns the table: an argument count that no send can have, or
  // another than its selector names (the callee takes that many), makes the
  // method untranslatable rather than a send that unbalances the stack.
  Oop count = slotsOf(hdr(specials))[2 * index + 1];
  if (!isSmallInteger(count) || smallIntegerValue(count) < 0 || smallIntegerValue(count) > 255) throw Invalid{};
  int n = smallIntegerValue(count);
  checkCount(selector, n);
  tSendReceiverPos = L.top - n;
  kind = sendKind(kind, L, n);
  if (n == 1 && L.top - 2 >= stackEmpty && tInlineSpecial((int)index, selector, kind, next, L.top)) {
    L.top -= 1;
    return;
  }
  if (tSiteSend((int)index, selector, n, kind, next, L.top)) {
    L.top -= n;
    return;
  }
  send(L, selector, n, kind, next);
}

void superSend(Loop &L, Oop selector, int n, const uint8_t *next) {
  need(L, n + 2);
  checkCount(selector, n);
  if (stackSim[L.top].type != dConst) throw Invalid{};
  // The lookup starts at this class's superclass: a literal damaged into
  // anything else would be read as a class.
  Oop cls = stackSim[L.top].value;
  if (!isClassLike(cls)) throw Invalid{};
  L.top--;
  tSendReceiverPos = L.top - n;
  emitArgs(n, L.top);
  if (n > 3) emitLoadCount(rECX, (uint32_t)n);
  movRI(tCode, rEAX, cls);
  genMapLit(cls, here(), -4);
  uint32_t afterClass = here();
  movAR(tCode, (uint32_t)(uintptr_t)&superForSend, rEAX);
  emitSendSite(selector, 15 + std::min(n, 4), next);
  superLookupClassLoadOffset = afterClass - here();
  L.top -= n;
  edxState = ecxState = stUnknown;
}

void popIntoTemp(Loop &L, int i, const uint8_t *next) {
  need(L, 1);
  Desc dest = tempDesc(temp(i));
  if (ecxState == -3 - i) ecxState = stUnknown;
  // A store that ends a loop's body: the back-edge may skip the head's test
  // (taken here only without pending prefixes, which the back-edge would
  // take: the walk goes on past it unchanged).
  if (next < tVInfo.end && bcGroupOf(*next) == BcGroup::JumpBack && actNext->pc != next && L.top - 1 == stackEmpty &&
      L.walk.prefixes == 0) {
    int size = bcFormSize(bcInfo(*next).form);
    if (next + size <= tVInfo.end) {
      const uint8_t *target = next + size + bcJumpDisplacement(*next, size > 1 ? next[1] : 0, 0);
      if (tStoreAndJumpBack(dest, next, target, L.top)) {
        deadAfterTransfer(L);
        L.pc = next + size;
        return;
      }
    }
  }
  bool fuse = i <= 11 && next < tVInfo.end && actNext->pc != next &&
              (*next == bcPushTemp + i || (*next == bcPushTempExt && next + 1 < tVInfo.end && next[1] == i));
  tStackFlush(L.top - 1, flushMutable);
  if (dest.type == dReg) {
    tStackLoad(stackSim[L.top], descReg(dest));
  } else if (isMemDesc(dest) && descBase(dest) == 5) {
    if (fuse) {
      tStackLoad(stackSim[L.top], rEBX);
      stackSim[L.top] = dreg(rEBX);
    }
    tStackStore(stackSim[L.top], rEBP, descDisp(dest));
  } else {
    tFault("Bad dest type for temp store", "src/tran/tloop", 1134);
  }
  if (fuse) {
    L.pc = next + (*next == bcPushTempExt ? 2 : 1);
    return;
  }
  L.top--;
}

void returnValue(Loop &L, const Desc &d) {
  tStackLoad(d, rEBX);
  tReturn();
  deadAfterTransfer(L);
}

// The highest slot at which the method reaches each temporary through its
// temp-slot instructions (scanTempSlots, before each translation): the
// holder's check covers them all, so that a body loaded once serves the
// later accesses through the same temporary.
constexpr int reachTemps = 256;
uint32_t tempSlotReach[reachTemps + 1];  // the last for temporaries beyond

void scanTempSlots() {
  std::fill(std::begin(tempSlotReach), std::end(tempSlotReach), 0u);
  BcWalk walk;
  BcUnit u;
  for (const uint8_t *pc = tFirstInstruction(); pc < tVInfo.end; pc = u.next) {
    if (!bcStep(walk, pc, tVInfo.end, u)) return;  // refused when the emitter gets there
    uint32_t t = 0, i = 0;
    if (bcTempSlot(u, t, i)) {
      uint32_t &reach = tempSlotReach[std::min(t, (uint32_t)reachTemps)];
      reach = std::max(reach, i);
    }
  }
}

// A temp-slot instruction's check (tCheckSlotHolder): its pc for the
// report and the highest slot the method reaches through the temporary t
// (none: the copied values' Array, slot i). A slot beyond what a size code
// below the extended one covers is refused.
SlotHolder slotHolder(const Loop &L, const uint8_t *pc, int t, uint32_t i) {
  uint32_t reach = t < 0 ? i : std::max(i, tempSlotReach[std::min((uint32_t)t, (uint32_t)reachTemps)]);
  if (framelessMethod || reach >= maxInlineSize / 4) throw Invalid{};
  const uint8_t *at = L.firstPrefix ? L.firstPrefix : pc;
  return SlotHolder{at, (uint32_t)(at - tVInfo.firstByte) + 1, reach};
}

void pushInstVar(Loop &L, uint32_t i) {
  if (i >= tVInfo.instVarLimit) throw Invalid{};
  if (tVInfo.contextAccess) {
    tStackFlush(L.top, flushRegisters);
    tStackLoad(seSelf, rEBX);
    emitLoadCount(rECX, 4 * i);
    emitCallOut(glueAddress(rtLoadContextInstVar));
    edxState = ecxState = stUnknown;
    push(L, dreg(rEBX));
    return;
  }
  tLoadInst();
  push(L, dmem(dMem, rEDX, (int32_t)(4 * i)));
}

void forwardJump(Loop &L, const uint8_t *target) {
  if (target >= tVInfo.end) throw Invalid{};
  tJmp(L.pc, target, L.top);
  deadAfterTransfer(L);
}

void conditionalJump(Loop &L, const uint8_t *target, bool ifTrue) {
  need(L, 1);
  if (target >= tVInfo.end) throw Invalid{};
  if (tBxp(L.pc, target, ifTrue, L.top)) deadAfterTransfer(L);
}

// Emits one instruction at L.pc; answers the pc of the next.
const uint8_t *emitInstruction(Loop &L) {
  const uint8_t *pc = L.pc;
  tSendReceiverPos = -1;
  BcUnit u;
  if (!bcStep(L.walk, pc, tVInfo.end, u)) throw Invalid{};
  const uint8_t *next = u.next;
  if (u.prefix) {
    if (L.walk.prefixes == 1) L.firstPrefix = pc;
    return next;
  }
  const uint8_t op = u.op;
  const uint32_t b = u.b, c = u.c, e1 = u.ext1, e2 = u.ext2;
  const int n = bcImplicit(op);  // the operand a one-byte group implies
  // Code that grows with a count the bytecode gives (values copied, array
  // elements, arguments): room for all of it first, so that a large count
  // (a damaged one) asks for a bigger block instead of running the emitter
  // past the block's end.
  uint32_t count = 0;
  switch (u.group) {
    case BcGroup::CopyValues: count = b; break;
    case BcGroup::NewArray: case BcGroup::ConsArray: count = b + (e1 << 8) + 1; break;
    case BcGroup::PushCopyingBlock: case BcGroup::PushFullCopyingBlock: count = c + (e2 << 8); break;
    case BcGroup::Send: case BcGroup::SendNoCheck: case BcGroup::SendNonImm: case BcGroup::SuperSend:
      count = b + (e2 << 8);
      break;
    default: break;
  }
  if (count > 8) tNeedRoom(64 + 8 * std::min(count, (uint32_t)stackSimSize));
  switch (u.group) {
    case BcGroup::PushInstVar: pushInstVar(L, (uint32_t)n); break;
    case BcGroup::PushTemp: push(L, tempDesc(temp(n))); break;
    case BcGroup::PushLiteral: push(L, dconst(literal(n))); break;
    case BcGroup::PushLiteralValue:
      push(L, dconst(literal(n)));
      specialSend(L, 25, 10, next);
      break;
    case BcGroup::Nop: break;
    case BcGroup::PushSelf: push(L, seSelf); break;
    case BcGroup::ReplaceWithSelf:
    case BcGroup::ReplaceWithTemp:
      need(L, 1);
      dropTopCode(L);
      stackSim[L.top] = op == bcReplaceWithSelf ? seSelf : tempDesc(temp(n));
      break;
    case BcGroup::PushNil: push(L, dconst(tNil)); break;
    case BcGroup::PushTrue: push(L, dconst(tTrue)); break;
    case BcGroup::PushFalse: push(L, dconst(tFalse)); break;
    case BcGroup::PushSmallConstant: push(L, dconst(smallIntegerOop(n))); break;
    case BcGroup::PopIntoTemp: popIntoTemp(L, n, next); return L.pc == pc ? next : L.pc;
    case BcGroup::PopIntoTempExt: popIntoTemp(L, (int)b, next); return L.pc == pc ? next : L.pc;
    case BcGroup::PushThisContext:
      tStackFlush(L.top, flushAll);
      emitCallOut(glueAddress(rtLoadThisContext));
      edxState = ecxState = stUnknown;
      push(L, dreg(rEBX));
      break;
    case BcGroup::PopIntoInstVar:
    case BcGroup::PopIntoInstVarExt: {
      need(L, 1);
      uint32_t i = op == bcPopIntoInstVarExt ? b + (e1 << 8) : (uint32_t)n;
      if (i >= tVInfo.instVarLimit) throw Invalid{};
      tStackFlush(L.top - 1, flushAll);
      if (storesClassLayout(i)) tStoreClassSlot(i, stackSim[L.top], next);
      else tStoreInst(seSelf, i, stackSim[L.top], next);
      L.top--;
      break;
    }
    case BcGroup::ReturnSelf: returnValue(L, seSelf); break;
    case BcGroup::ReturnNil: returnValue(L, dconst(tNil)); break;
    case BcGroup::ReturnTrue: returnValue(L, dconst(tTrue)); break;
    case BcGroup::ReturnFalse: returnValue(L, dconst(tFalse)); break;
    case BcGroup::ReturnTop: need(L, 1); returnValue(L, stackSim[L.top]); break;
    case BcGroup::Pop:
    case BcGroup::PopAlt:
      need(L, 1);
      dropTopCode(L);
      L.top--;
      break;
    case BcGroup::LoopHead: tLoopHead(pc, L.top); break;
    case BcGroup::Dup:
      need(L, 1);
      push(L, Desc{});
      L.top--;
      tDup(L.top);
      L.top++;
      break;
    case BcGroup::PopDup:
      need(L, 2);
      dropTopCode(L);
      L.top--;
      tDup(L.top);
      L.top++;
      break;
    case BcGroup::JumpShort: forwardJump(L, bcJumpTarget(u)); break;
    case BcGroup::Send0: send(L, literal(n), 0, 0, next); break;
    case BcGroup::Send1: send(L, literal(n), 1, 0, next); break;
    case BcGroup::Send2: send(L, literal(n), 2, 0, next); break;
    case BcGroup::SelfSend0:
      push(L, seSelf);
      send(L, literal(n), 0, 0, next);
      break;
    case BcGroup::SendSpecial: specialSend(L, n, 0, next); break;
    case BcGroup::JumpFalseShort: conditionalJump(L, bcJumpTarget(u), false); break;
    case BcGroup::Increment:
      push(L, dconst(smallIntegerOop(1)));
      specialSend(L, 0, 0, next);
      break;
    case BcGroup::CopyValues:
      // Only as a block's first instruction (as the compiler puts it): the
      // values become the temporaries after the header's, and the code
      // reads them from its closure, which only a block's receiver is.
      need(L, 0);
      if (!tVInfo.block || pc != tVInfo.firstByte || L.top != stackEmpty ||
          L.top + (int)b + 4 >= stackSimSize)
        throw Invalid{};
      tCopyValues(b, L.top, slotHolder(L, pc, -1, b ? b - 1 : 0));
      tempLimit += (int)b;
      break;
    case BcGroup::SendNoCheckShort: send(L, literal(b & 31), (int)(b >> 5), 5, next); break;
    case BcGroup::SendNonImmShort: send(L, literal(b & 31), (int)(b >> 5), 10, next); break;
    case BcGroup::SendSpecialNonImm: specialSend(L, b, 10, next); break;
    case BcGroup::PushFullBlock: need(L, 0); tFullBlock(literal(b + (e1 << 8)), L.top); break;
    case BcGroup::PushInstVarExt: pushInstVar(L, b + (e1 << 8)); break;
    case BcGroup::PushTempExt: push(L, tempDesc(temp((int)b))); break;
    case BcGroup::PushLiteralExt: push(L, dconst(literal(b + (e1 << 8)))); break;
    case BcGroup::PushLiteralValueExt:
      push(L, dconst(literal(b + (e1 << 8))));
      specialSend(L, 25, 10, next);
      break;
    case BcGroup::NewArray: need(L, 0); tCreateArray(b + (e1 << 8) + 1, L.top); break;
    case BcGroup::ConsArray: {
      uint32_t count = b + (e1 << 8) + 1;
      need(L, (int)count);
      tConsArray(count, L.top);
      break;
    }
    case BcGroup::PushCharacter: push(L, dconst(characterOop(b + (e1 << 8)))); break;
    case BcGroup::PushSmallInt: push(L, dconst(smallIntegerOop((int32_t)b))); break;
    case BcGroup::PushTempSlot:
    case BcGroup::PushTempSlotExt: {
      need(L, 0);
      uint32_t slotTemp = 0, i = 0;
      bcTempSlot(u, slotTemp, i);
      int t = temp((int)slotTemp);
      tLoadLocalIndirect(t, i, L.top, slotHolder(L, pc, t, i));
      L.top++;
      break;
    }
    case BcGroup::PopIntoTempSlot:
    case BcGroup::PopIntoTempSlotExt: {
      need(L, 1);
      uint32_t slotTemp = 0, i = 0;
      bcTempSlot(u, slotTemp, i);
      int t = temp((int)slotTemp);
      SlotHolder holder = slotHolder(L, pc, t, i);
      tStackFlush(L.top - 1, flushAll);
      tStoreLocalIndirect(t, i, stackSim[L.top], next, holder, L.top);
      L.top--;
      break;
    }
    case BcGroup::NonLocalReturn: {
      // Only a block returns from its home: a method's receiver is no
      // closure to find one through.
      if (!tVInfo.block) throw Invalid{};
      need(L, 1);
      tStackLoad(stackSim[L.top], rEBX);
      TxJumps slow;
      tDirectReturn(b + (e1 << 8), slow);
      if (slow.n) {
        slow.land();
        edxState = ecxState = stUnknown;
      }
      movRI(tCode, rESI, b + (e1 << 8));
      emitCallOut(glueAddress(rtMethodReturn));
      genMapOnly(next, here());
      // Reached only when the home could not be returned to and
      // cannotReturn: answered: the block answers that value.
      tReturn();
      deadAfterTransfer(L);
      break;
    }
    case BcGroup::SendSpecialNoCheck: specialSend(L, b, 5, next); break;
    case BcGroup::JumpBack:
      if (!tJmpBack(pc, bcJumpTarget(u), L.top)) throw Invalid{};
      deadAfterTransfer(L);
      break;
    case BcGroup::Jump: forwardJump(L, bcJumpTarget(u)); break;
    case BcGroup::JumpFalse: conditionalJump(L, bcJumpTarget(u), false); break;
    case BcGroup::JumpTrue: conditionalJump(L, bcJumpTarget(u), true); break;
    case BcGroup::SendSpecialExt: specialSend(L, b, 0, next); break;
    case BcGroup::SendShort: send(L, literal(b & 31), (int)(b >> 5), 0, next); break;
    case BcGroup::SuperSendShort: superSend(L, literal(b & 31), (int)(b >> 5), next); break;
    case BcGroup::SendNonImm: send(L, literal(c + (e1 << 8)), (int)(b + (e2 << 8)), 10, next); break;
    case BcGroup::SendNoCheck: send(L, literal(c + (e1 << 8)), (int)(b + (e2 << 8)), 5, next); break;
    case BcGroup::Send: send(L, literal(c + (e1 << 8)), (int)(b + (e2 << 8)), 0, next); break;
    case BcGroup::SuperSend: superSend(L, literal(c + (e1 << 8)), (int)(b + (e2 << 8)), next); break;
    case BcGroup::PushFullCopyingBlock: {
      uint32_t count = c + (e2 << 8);
      need(L, (int)count);
      tFullCopyingBlock(literal(b + (e1 << 8)), count, L.top);
      break;
    }
    case BcGroup::PushCopyingBlock: {
      uint32_t count = c + (e2 << 8);
      need(L, (int)count);
      tCopyingBlock(literal(b + (e1 << 8)), count, L.top);
      break;
    }
    case BcGroup::PushSmallIntExt: {
      // A prefix can move the value past what a SmallInteger holds (the
      // compiler makes a literal of such a number): it would wrap.
      int32_t v = bcSmallIntValue((uint8_t)b, (uint8_t)c, e1);
      if (!fitsSmallInteger(v)) throw Invalid{};
      push(L, dconst(smallIntegerOop(v)));
      break;
    }
    // Prefixes were taken above; the invalid codes and the primitive
    // marker's bytes were refused by the step.
    case BcGroup::Extend: case BcGroup::Extend2:
    case BcGroup::Invalid44: case BcGroup::Invalid65: case BcGroup::ReturnPointMarker: case BcGroup::Invalid85:
    case BcGroup::Invalid97: case BcGroup::Invalid202: case BcGroup::Invalid214: case BcGroup::Invalid221:
    case BcGroup::Invalid251: case BcGroup::PrimitiveMarker: case BcGroup::Invalid255:
      throw Invalid{};
  }
  return next;
}

// Patches an action's jump to land here; false when a short one does not
// reach.
bool patchToHere(const Action *a) {
  int32_t d = (int32_t)(tp - a->fixup);
  if (a->kind == akJump || a->kind == akCondJump || a->kind == akInlineExit || a->kind == akJumpWithValue) {
    memcpy(a->fixup - 4, &d, 4);
    return true;
  }
  if (d > 127) return false;
  a->fixup[-1] = (uint8_t)d;
  return true;
}

// Processes the actions that fire at pc; answers 1 when a short jump did not
// reach, 2 when the method runs on past its last instruction, 0 otherwise;
// sets finished at the end of the method.
int processActions(Loop &L, bool &finished) {
  // Whether the instruction before this pc runs on into it (the actions'
  // own jumps landing here one after another are not that). Code that no
  // path reaches runs on into nothing.
  auto runsOn = [] { return deadCodeNative != tp && !inDeadCode; };
  const bool codeFallsThrough = runsOn();
  while (actNext && actNext->pc == L.pc) {
    Action *a = popAction();
    if (a->kind == akEnd) {
      // Execution that reaches the end would run into the PC map.
      if (runsOn()) return 2;
      tFinishMethod();
      finished = true;
      return 0;
    }
    // A jump that no path reaches (a jump redirected past the code it
    // left, such as the second test of `(a and: [false]) ifTrue:`, makes
    // that code dead, translated from an empty stack) brings no state:
    // its displacement is patched and nothing else.
    if (a->dead) {
      if (!patchToHere(a)) return 1;
      freeAction(a);
      continue;
    }
    bool fallsThrough = runsOn();
    // Every path into a place brings the same stack depth. Damaged code may
    // not: the code after would read the frame's words as the other path
    // left them, and a frame deeper than its size has no context to go to.
    if (fallsThrough && a->kind != akInlineExitShort && a->kind != akInlineExit && L.top != a->depth) {
      freeAction(a);
      throw Invalid{};
    }
    // Nor does a jump land between a prefix and the instruction it extends:
    // the code there takes the extension on every path, but what the
    // translator reads at a jump's target for the jump alone (a return
    // answered at a comparison's exit) would not.
    if (a->kind != akInlineExitShort && a->kind != akInlineExit && (L.walk.ext1 || L.walk.ext2)) {
      freeAction(a);
      throw Invalid{};
    }
    switch (a->kind) {
      case akJump:
      case akJumpShort:
      case akCondJump:
      case akCondJumpShort:
        if (fallsThrough) tStackFlush(L.top, flushAll);
        [[fallthrough]];
      case akInlineExitShort:
      case akInlineExit:
        if (!patchToHere(a)) return 1;
        if (a->kind != akInlineExitShort && a->kind != akInlineExit) {
          L.top = a->depth;
          tStackClear(L.top);
        }
        break;
      case akJumpWithValue: {
        if (fallsThrough) {
          tStackFlush(L.top - 1, flushAll);
          tStackLoad(stackSim[L.top], rEBX);
        }
        patchToHere(a);  // a wide jump: always reaches
        L.top = a->depth;
        tStackClear(L.top - 1);
        stackSim[L.top] = dreg(rEBX);
        break;
      }
      default: tFault("Unknown action", "src/tran/tloop", 326);
    }
    if (!fallsThrough) {
      edxState = a->edx;
      ecxState = a->ecx;
    } else {
      if (edxState == stUnreachable) edxState = a->edx;
      else if (a->edx != edxState && a->edx != stUnreachable) edxState = stUnknown;
      if (ecxState == stUnreachable) ecxState = a->ecx;
      else if (a->ecx != ecxState && a->ecx != stUnreachable) ecxState = stUnknown;
    }
    // The record of the jump's path lands here. When the code before also
    // runs on into this place the record still speaks for its jump alone:
    // re-pointing moves that jump only, and the other paths run the code
    // it skips. A target reached only by jumps that carried no record has
    // none.
    if (a->opt.valid) {
      optRecord = a->opt;
      optRecord.pc = tp;
      optRecord.carried = true;
      if (codeFallsThrough && !enableFallThroughRecord) optRecord.desc.type = -1;
    } else if (!fallsThrough) {
      optReset();
    }
    deadCodeNative = nullptr;
    inDeadCode = false;
    freeAction(a);
  }
  return 0;
}

void emitBadBytecodeStub(void) {
  for (const uint8_t *p = tVInfo.firstByte; p <= tVInfo.end; p++) genMapOnly(p, here());
  emitLoadCount(rEBX, (uint32_t)badBytecodePC);
  emitCallOut(glueAddress(rtBadBytecode));
  tStackLoad(seSelf, rEBX);
  tReturn();
  tFinishMethod();
}

// How one pass over the method ended: translated (the code ends at
// codeEnd), a short jump that did not reach (retry with shorter short
// jumps), an invalid bytecode (retry as the stub that reports it), or code
// that ran into the map area (retry with more room).
enum class PassOutcome { translated, shortJumpTooFar, invalidBytecode, overrun };
struct PassResult {
  PassOutcome outcome;
  uint8_t *codeEnd;
};

// Code that runs into the map area ends the pass as an overrun and a bigger
// block is tried; only the block's end (workEnd) stops the emitter.
PassResult tMainLoop(uint32_t nm, uint8_t *mapArea, uint8_t *workEnd) {
  codeLimit = mapArea - codeLimitMargin;
  tCode = Emitter{(uint8_t *)(uintptr_t)nm, nullptr, workEnd};
  genMapInit(tVInfo.firstByte, nm);
  tp = (uint8_t *)(uintptr_t)(nm + nmHeaderBytes);
  Loop L;
  deadCodeNative = nullptr;
  inDeadCode = false;
  initTemps(tVInfo.firstByte, L.top);
  deepestPosition = L.top;
  tempLimit = (int)tVInfo.numArgs + (int)tVInfo.numTemps;
  edxState = ecxState = stUnknown;
  optReset();
  tChainReset();
  tSendJoin = nullptr;
  if (badBytecodePC >= 0) {
    emitBadBytecodeStub();
    return {PassOutcome::translated, tp};
  }
  L.pc = tVInfo.firstByte;
  if (tVInfo.primitive >= 0 && *L.pc == mhPrimitiveMarker) {
    // A block runs through its closure's value primitives. One of them as
    // the block's own primitive (which the compiler never gives a block)
    // ran the block again and again, before any frame or stack check: a
    // loop that no request could stop. The marker is refused in a block.
    if (tVInfo.block) {
      badBytecodePC = 1;
      return {PassOutcome::invalidBytecode, nullptr};
    }
    if (tp + 252 >= codeLimit) return {PassOutcome::overrun, nullptr};
    L.pc += tVInfo.primReturnPoint ? 4 : 3;
  }
  genMapOnly(L.pc, here());
  try {
    for (;;) {
      bool finished = false;
      int outcome = processActions(L, finished);
      if (outcome == 1) return {PassOutcome::shortJumpTooFar, nullptr};
      if (outcome == 2) {
        // Named after the last instruction, the one that runs on.
        if (L.instruction) L.pc = L.instruction;
        throw Invalid{};
      }
      if (finished) return {PassOutcome::translated, tp};
      if (L.pc >= tVInfo.end) throw Invalid{};  // ran off the end without a return
      // No path reaches a jump or return whose jumps all went past it.
      if (L.walk.prefixes == 0 && deadCodeNative == tp && tDeadJumpOrReturn(L.pc)) {
        L.pc += bcFormSize(bcInfo(*L.pc).form);
        continue;
      }
      if (L.walk.prefixes == 0) {
        L.instruction = L.pc;
        tChainBegin(L.pc, L.top);
      }
      deepestPosition = std::max(deepestPosition, L.top);
      const uint8_t *next = emitInstruction(L);
      deepestPosition = std::max(deepestPosition, L.top);
      // A jump (possibly redirected through a branch it lands on) whose
      // target is not an instruction of the method.
      if (tJumpPastEnd) throw Invalid{};
      if (L.walk.prefixes == 0) L.firstPrefix = nullptr;
      L.pc = next;
      tChainEnd(L.pc, L.top);
      if (tp >= codeLimit) return {PassOutcome::overrun, nullptr};
    }
  } catch (Overrun &) {
    return {PassOutcome::overrun, nullptr};
  } catch (Invalid &) {
    const uint8_t *bad = L.firstPrefix ? L.firstPrefix : L.pc;
    badBytecodePC = (int32_t)(bad - tVInfo.firstByte) + 1;
    return {PassOutcome::invalidBytecode, nullptr};
  }
}

// The block one attempt translates into: the code estimate, then the map
// area. A pc table, when one is asked for, lies outside the code zone (it
// is data, as large as the code estimate, and only read before the working
// copy is freed): n + 2 entries from bytecode pc to native pc, then as many
// for the report points, then as many for the stack depths at send returns.
struct Block {
  uint32_t code, map;
  int32_t *table;
  uint32_t tableEntries;
  uint32_t total() const { return roundUp4(code + map); }
};

// The table of the last translation that asked for one; valid until the next.
std::vector<int32_t> pcTableStore;

enum class Fit { fits, needsMoreCode, needsMoreMap };
struct Fitted {
  Fit outcome;
  uint8_t *codeEnd;  // when it fits
  uint32_t trailer;  // bytes of the extended counts after the map
};

// Translates the method into the block at nm. A short jump out of reach or
// an invalid bytecode translates again in the same block (with shorter
// reaches, or without the primitive); the outcome says whether the code and
// its map fit.
Fitted translateInBlock(uint32_t nm, const Block &block) {
  uint32_t total = block.total();
  int32_t *table = block.table;
  uint8_t *mapArea = (uint8_t *)(uintptr_t)(nm + total - block.map);
  PassResult result;
  for (;;) {
    if (table) std::fill(table, table + block.tableEntries, 0);
    nmAt(nm)->flags = 0;
    uint32_t perTable = block.tableEntries / 3;
    genMapAlloc(mapArea, mapArea + block.map, table, table ? table + perTable : nullptr);
    if (table) genMapDepths(table + 2 * perTable);
    result = tMainLoop(nm, mapArea, (uint8_t *)(uintptr_t)(nm + total));
    if (result.outcome == PassOutcome::shortJumpTooFar) {
      effectiveMaxVBytesJumpShort--;
      continue;
    }
    if (result.outcome == PassOutcome::invalidBytecode) {
      tVInfo.failureTemp = 255;
      tVInfo.primitive = -1;
      if (tVInfo.frameSize == 0) tVInfo.frameSize = 12;
      continue;
    }
    // The frame size bounds the frame's stack contents (the arguments the
    // caller pushed, the register arguments, temporaries and operands): a
    // context's stack Array has that many slots, and the stack check
    // reserves room for that many words. A header that says less (a method
    // of many arguments, whose pushed ones the compiler does not count, or
    // a damaged header) gets the frame its code needs, up to what the
    // n-method's counts can hold.
    if (result.outcome == PassOutcome::translated && tVInfo.frameSize) {
      int pushed = tVInfo.numArgs > 2 ? tVInfo.numArgs - 2 : 0;
      int needed = std::min(deepestPosition + 1 + pushed, 255);
      if (needed > std::max<int>(tVInfo.frameSize, mhStandardFrame)) {
        tVInfo.frameSize = (uint8_t)needed;
        continue;
      }
    }
    break;
  }
  if (result.outcome == PassOutcome::overrun) return {Fit::needsMoreCode, nullptr, 0};
  uint8_t *codeEnd = result.codeEnd;
  uint32_t trailer = nmPackCounts(tVInfo.numArgs, tVInfo.numTemps, tVInfo.frameSize) >> 4 == nmCountsExtended ? 3 : 0;
  if (!genMapClose(trailer)) return {Fit::needsMoreMap, nullptr, 0};
  if (codeEnd + trailer > mapArea) {
    if (codeEnd > (uint8_t *)(uintptr_t)(nm + total)) tFault("Overran working area", reportedPath, 217);
    return {Fit::needsMoreCode, nullptr, 0};
  }
  return {Fit::fits, codeEnd, trailer};
}

// Completes a translation that fits: the header fields and, with a pc
// table asked for, the table's end (the n-method stays a working copy);
// else the n-method shrinks to its code and map, which is copied after the
// code. Answers the n-method.
uint32_t placeNMethod(uint32_t nm, const Block &block, const Fitted &fitted, Oop method, Oop selector, uint32_t n,
                      int32_t **pcTableOut) {
  uint8_t *codeEnd = fitted.codeEnd;
  uint32_t trailer = fitted.trailer;
  NMethod *m = nmAt(nm);
  uint8_t *minEnd = (uint8_t *)(uintptr_t)(nm + nMethodEntryNoCheck + 2);
  if (codeEnd < minEnd) {
    while (tp < minEnd) nop(tCode);
    codeEnd = minEnd;
  }
  tLastCodeEnd = (uint32_t)(uintptr_t)codeEnd;
  uint32_t mapLength = genMapLength();
  m->counts = nmPackCounts(tVInfo.numArgs, tVInfo.numTemps, tVInfo.frameSize);
  uint8_t flags = (uint8_t)(m->flags | (tVInfo.block ? nmfBlock : 0) | (tVInfo.primitive >= 0 ? nmfPrimitive : 0) |
                            (tVInfo.unwind ? nmfUnwind : 0) | (tVInfo.handler ? nmfHandler : 0));
  if (isNewOop(method) || isNewOop(selector)) flags |= nmfRefersToNew;
  if (block.table) {
    int32_t *table = block.table;
    uint32_t entry = table[n] ? n + 1 : n;
    table[entry] = (int32_t)nMethodCannotResumeEntry;
    *pcTableOut = table;
    m->flags = flags;
    m->method = method;
    m->selector = 0;
    return nm;
  }
  uint32_t size = roundUp4((uint32_t)(codeEnd - (uint8_t *)(uintptr_t)nm) + mapLength + trailer);
  // The map was built at the block's end, in what shortening frees: a block
  // taken from a hole gets a free header there (makeFree), written over the
  // map before it was copied (its sites then read garbage, and the next
  // compaction relocated code through them). It moves first.
  genMapMove(codeEnd, mapLength);
  nMethodShorten(nm, size);
  uint8_t *end = (uint8_t *)(uintptr_t)(nm + m->usedSize);
  genMapPlace(codeEnd, end - trailer, mapLength);
  if (trailer) {
    end[-3] = tVInfo.frameSize;
    end[-2] = tVInfo.numTemps;
    end[-1] = tVInfo.numArgs;
  }
  m->flags = flags;
  m->method = method;
  m->selector = selector;
  rtFlushICache();
  return nm;
}
}  // namespace

extern "C" {

uint32_t nmTranslate(Oop method, Oop selector, int32_t **pcTableOut) {
  tNil = nilOop();
  tTrue = trueOop();
  tFalse = falseOop();
  if (firstTimeFlag) {
    firstTimeFlag = false;
    initTxAborts();
    initPICs();
    makeTranslatedPrimitives();
    initBxpNotBoolean();
    initStoreInst();
    // The entry offsets are known now.
    initSendTypeTable();
    generatingRuntimeRoutines = false;
  }
  if (!unpackVMethod(method, &tVInfo)) return lookupInvalidMethod;
  // Every send of the selector passes the arguments its name says; a method
  // declaring another count would build its frame from the wrong words.
  // A block's code (its header says so) runs only on a closure: sent to as a
  // method it read its receiver as one.
  if (selector && selector != tNil && tVInfo.block) return lookupInvalidMethod;
  if (selector && selector != tNil) {
    int expected = selectorArgCount(selector);
    if (expected >= 0 && expected != (int)tVInfo.numArgs) return lookupInvalidMethod;
  }
  tSelector = selector;
  tForPCMapping = pcTableOut != nullptr;
  badBytecodePC = -1;
  scanTempSlots();
  effectiveMaxVBytesJumpShort = 7;
  uint32_t n = (uint32_t)(tVInfo.end - tVInfo.firstByte);
  // The prologue's part (and a primitive's) and 12 bytes a bytecode byte.
  const uint32_t fixedPart = tVInfo.primitive > 0 ? 790 : 430, leastCode = fixedPart + n;
  Block block{12 * n + fixedPart, n + 10, nullptr, 0};
  if (pcTableOut) {
    pcTableStore.assign(3 * (n + 2), 0);
    block.table = pcTableStore.data();
    block.tableEntries = 3 * (n + 2);
  }
  const TVInfo original = tVInfo;
  // Blocks grow until the code and its map fit; each new attempt starts from
  // the method as it came. The estimate is a guess: where the zone
  // cannot give it, the room it has is tried, if more than the code that
  // overran and no less than the fixed part and a byte a bytecode byte
  // (the emitters that do not test for room, as the prologue's, rely on
  // the fixed part; the translator's tests pass with every method started
  // at that size).
  uint32_t overran = 0;
  for (;;) {
    uint32_t nm = nMethodAlloc(block.total());
    if (!nm) {
      uint32_t room = nMethodTopRoom();
      uint32_t code = room > roundUp4(block.map) ? room - roundUp4(block.map) : 0;
      if (code < leastCode || code <= overran + 16) return 2;
      block.code = code;
      nm = nMethodAlloc(block.total());
      if (!nm) return 2;
    }
    startNMethod = nm;
    Fitted fitted = translateInBlock(nm, block);
    if (fitted.outcome == Fit::fits) return placeNMethod(nm, block, fitted, method, selector, n, pcTableOut);
    nMethodDealloc(nm);
    if (fitted.outcome == Fit::needsMoreCode) {
      overran = block.code;
      block.code *= 2;
    } else {
      block.map *= 2;
    }
    tVInfo = original;
  }
}

}  // extern "C"

namespace {

// The bytecode pc of an offset in a method's prologue or at its primitive's
// restart or return point (-1 for none of them), or -1.
int32_t prologuePc(int32_t offset, int32_t first, bool primitive, bool returnByte, int32_t restart, int32_t ret) {
  if (offset == first) return primitive ? (returnByte ? 5 : 4) : 1;
  if (!primitive) return -1;
  if (ret > 0 && offset == ret) return 4;
  if (offset == restart) return 1;
  if (ret > 0 && offset == ret - (int32_t)nMethodPrimitiveJumpSize) return 1;
  return -1;
}

}  // namespace

extern "C" {

int32_t mapVToNPC(Oop method, int32_t pc) {
  int32_t *table = nullptr;
  mappedResumeDepth = -1;
  uint32_t nm = nmTranslate(method, 0, &table);
  if (nm <= maxLookupCode) {
    TVInfo info;
    if (!unpackVMethod(method, &info)) return 0;
    return pc == (int32_t)(info.end - info.firstByte) + 1 ? (int32_t)nMethodCannotResumeEntry : 0;
  }
  int32_t n = (int32_t)(tVInfo.end - tVInfo.firstByte);
  int32_t answer = -1;
  if (pc >= 1 && pc <= n + 1 && table[pc - 1]) {
    answer = table[pc - 1];
    mappedResumeDepth = table[2 * (n + 2) + pc - 1] - 1;
  }
  nMethodDealloc(nm);
  return answer;
}

int32_t mapNToVPC(Oop method, int32_t offset) {
  TVInfo info;
  if (!unpackVMethod(method, &info)) return 0;
  int32_t n = (int32_t)(info.end - info.firstByte);
  bool primitive = info.primitive >= 0;
  mappedResumeDepth = -1;
  // The translation that exists answers first, when its prologue knows the
  // offset.
  if (uint32_t nm = vToNMethod(method, 0)) {
    if (offset >= (int32_t)nmHeaderBytes && (uint32_t)offset < nmAt(nm)->usedSize) {
      bool hasPrimitive = primitive && nmHasPrimitive(nmAt(nm));
      uint32_t map = hasPrimitive ? getPrimMap(nm) : 0;
      int32_t answer = prologuePc(offset, (int32_t)(nPCofFirstNonPrimitiveVPC(nm) - nm), hasPrimitive,
                                  info.primReturnPoint, hasPrimitive ? (int32_t)zoneWord(map - 8) : -1,
                                  hasPrimitive ? (int32_t)zoneWord(map - 4) : -1);
      if (answer > 0) return std::min(answer, n + 1);
    }
  }
  int32_t *table = nullptr;
  uint32_t nm = nmTranslate(method, 0, &table);
  if (nm <= maxLookupCode) return offset == (int32_t)nMethodCannotResumeEntry ? n + 1 : 0;
  int32_t answer = -1;
  if (offset >= (int32_t)nmHeaderBytes && (uint32_t)offset < nmAt(nm)->usedSize) {
    // In pc-mapping mode pc 1 maps to the restart point and pc 4 to the
    // return point.
    int32_t restart = primitive ? table[0] : -1;
    int32_t ret = primitive && tVInfo.primReturnPoint && table[3] ? table[3] : -1;
    answer = prologuePc(offset, (int32_t)(nPCofFirstNonPrimitiveVPC(nm) - nm), primitive, tVInfo.primReturnPoint,
                        restart, ret);
    const int32_t *reports = table + n + 2;
    const int32_t *depths = table + 2 * (n + 2);
    for (int32_t k = 0; answer < 0 && k <= n + 1; k++)
      if (table[k] == offset) {
        answer = k + 1;
        mappedResumeDepth = depths[k] - 1;
      }
    for (int32_t k = 0; answer < 0 && k <= n + 1; k++)
      if (reports[k] == offset) answer = k + 1;
  }
  nMethodDealloc(nm);
  return std::min(answer, n + 1);
}

void initTranAfter(void) {
  if (qvtOptions & 0x400000) tsMaxIndex = -1;
  else if (qvtOptions & 0x100000) tsMaxIndex = 7;
  else tsMaxIndex = 22;
}

}  // extern "C"

namespace {

uint32_t hookVToNMethod(Oop method, int) { return vToNMethod(method, 0); }
void hookCompact(void) { compactNMethods(); }
void hookCompactAll(void) { compactAllNMethods(); }
uint32_t lookupTranslate(Oop method, Oop selector) { return nmTranslate(method, selector, nullptr); }
void lookupDealloc(uint32_t nm) { nMethodDealloc(nm); }
void dropFreedNewRefs(void) { nMethodSelectFromList(listNMethod); }

}  // namespace

extern "C" {

// Frames and lookup reach the translator and its zone only through these.
void installTranslatorHooks(void) {
  frameTranslatorHooks = {hookVToNMethod,       addNMethod,         hookCompact,        hookCompactAll,
                          mapVToNPC,            nmethFromPrimReturn, mapPrimitiveRestart, mapPrimitiveReturn,
                          nPCofFirstNonPrimitiveVPC};
  lookupTranslatorHooks = {lookupTranslate,    lookupDealloc, nMethodAddToList, dropFreedNewRefs,
                           invalidateNMethods, mapSendTypeAt, mapNToVPC,     invalidateInlinedSends,
                           tSiteInlineGetter};
}

// The primitive table is not touched: start-up registers the primitives
// after the zone exists, and tests register theirs before.
int initNMethods(uint32_t address, uint32_t bytes) {
  initNMethodAlloc(address, bytes);
  actionInit();
  sendTypeTable = nullptr;
  runtimeBase = (uint32_t)(uintptr_t)nMethodPermAlloc(0);
  nMethodPrimitiveJumpSize = 6;
  firstTimeFlag = true;
  generatingRuntimeRoutines = true;
  rtSymbolCount = 0;
  installTranslatorHooks();
  nmUpdateNewRefsHook = nmUpdateNewRefs;
  tranNoteEdenWarningThresholdChangedHook = tranNoteEdenWarningThresholdChanged;
  becomeHooks.markNMethodsAsNotReferringTo = markNMethodsAsNotReferringTo;
  becomeHooks.unlinkAndFreeUnmarkedNMethods = unlinkAndFreeUnmarkedNMethods;
  becomeHooks.objectsExchanged = invalidateGuardsOfExchanged;
  return 1;
}

void releaseNMethods(void) {
  releasePICs();
  resetTranslatedPrimitives();
  if (tranNoteEdenWarningThresholdChangedHook == tranNoteEdenWarningThresholdChanged)
    tranNoteEdenWarningThresholdChangedHook = nullptr;
  releaseNMethodAlloc();
  sendTypeTable = nullptr;
  firstTimeFlag = true;
  // Hooks that a test put in place of the translator's stay.
  if (frameTranslatorHooks.mapVToNPC == mapVToNPC) frameTranslatorHooks = noTranslatorHooks;
  if (lookupTranslatorHooks.translate == lookupTranslate) lookupTranslatorHooks = noLookupTranslatorHooks;
  if (nmUpdateNewRefsHook == nmUpdateNewRefs) nmUpdateNewRefsHook = nullptr;
  becomeHooks.markNMethodsAsNotReferringTo = noBecomeHooks.markNMethodsAsNotReferringTo;
  becomeHooks.unlinkAndFreeUnmarkedNMethods = noBecomeHooks.unlinkAndFreeUnmarkedNMethods;
  becomeHooks.objectsExchanged = noBecomeHooks.objectsExchanged;
}

}  // extern "C"

// Internal state and helpers of the translator, shared by its emitters.
//
// One translation at a time, on the engine thread: the state is global. The
// emission pointer `tp` moves forwards through the n-method being written;
// every emitter writes at tp and leaves tp after its code. tp is the pointer
// of the code emitter tCode, through which all code is written with
// tEmit.h's named instructions; the emitter's end is the limit that no
// instruction may pass.
//
// The operand stack is simulated: stackSim[j] describes position j (frame
// word [EBP-16-4j]); values stay lazy (constants, frame words, instance
// variables) until an instruction needs them in a register or on the
// machine stack. Invariant: the elements on the machine stack (type 6) are
// a prefix of the simulated stack, so ESP always matches the frame layout.
#pragma once
#include <cstdint>
#include <cstring>

#include "mman/mmObject.h"
#include "tran/bytecodes.h"
#include "tran/pcMap.h"
#include "tran/tEmit.h"
#include "tran/translator.h"
#include "tran/txPrims.h"

// Descriptor types.
enum : int32_t {
  dReg = 0,
  dConst = 5,
  dStack = 6,    // on the machine stack; value: its position
  dMem = 7,      // a word that may change: base register, displacement
  dMemFixed = 8, // a word that does not change while the method runs
  dAbs = 9,      // an absolute memory word
  dNMethod = 10, // the address of the n-method being emitted
  dFlags = 11,   // a Boolean in the condition flags; value: jcc opcode taken when true
};

struct Desc {
  int32_t type;
  uint32_t value;
};

inline Desc dreg(Reg r) { return Desc{dReg, (uint32_t)r}; }
inline Desc dconst(Oop o) { return Desc{dConst, o}; }
inline Desc dmem(int type, Reg base, int32_t disp) { return Desc{type, (uint32_t)base | ((uint32_t)(uint16_t)disp << 16)}; }
inline Reg descBase(const Desc &d) { return (Reg)(d.value & 0xFFFF); }
// The register of a register descriptor; whether a descriptor names register r.
inline Reg descReg(const Desc &d) { return (Reg)d.value; }
inline bool isRegDesc(const Desc &d, Reg r) { return d.type == dReg && descReg(d) == r; }
inline int32_t descDisp(const Desc &d) { return (int16_t)(d.value >> 16); }
inline bool isMemDesc(const Desc &d) { return d.type == dMem || d.type == dMemFixed; }
// A word of the frame (a temporary or an argument): loading it twice is
// loading the same value while nothing stores into it.
inline bool isFrameWord(const Desc &d) { return isMemDesc(d) && descBase(d) == rEBP; }

constexpr int stackSimSize = 257;
constexpr int16_t stUnknown = -1, stUnreachable = -2;

// ---- translation state ----
extern Emitter tCode;           // the code emitter: the n-method or routine being written
inline uint8_t *&tp = tCode.p;  // emission pointer
extern uint32_t startNMethod;   // the n-method being written
extern Desc stackSim[stackSimSize];
extern int stackEmpty;
extern int16_t edxState, ecxState;
extern Desc seSelf;
extern bool framelessMethod;
extern uint8_t *codeLimit;
extern const uint8_t *deadCodeStart;
extern uint8_t *deadCodeNative;
// Whether no path reaches the instructions being translated (after a
// transfer, until a jump from live code lands). A jump translated there
// carries no depth that any path has, so its action only gets its
// displacement where it lands.
extern bool inDeadCode;
extern uint32_t primReturnEntry;
extern bool primHasReturn;
extern int effectiveMaxVBytesJumpShort;
extern Oop tNil, tTrue, tFalse;
// The object a getter's or setter's push of a constant stands for (the
// bytecode as methodHeader.h's shape decoders record it).
inline Oop pushedConstant(int bytecode, int32_t smallInt) {
  return bytecode == bcPushSmallInt ? smallIntegerOop(smallInt)
       : bytecode == bcPushNil      ? tNil
       : bytecode == bcPushTrue     ? tTrue
                                    : tFalse;
}
extern bool generatingRuntimeRoutines;
extern Oop tSelector;       // the selector of the last translation (0: none)
extern bool tForPCMapping;  // the last translation produces a pc table

// Templates and generated routines.
extern uint32_t AbortSendTable[3], AbortPrimFailTable[3], AbortNoFrame;
extern uint32_t storeFirstEntry[5], storeSecondEntry[5], storeImmutableEntry[5], storeCheckEntry[5];
extern uint32_t notBooleanRoutine;
extern uint32_t bxpStandardSize;

// The depth, in a context's sp units, of the stack when the positions below
// `below` are on the machine stack (all spilled; the arguments pushed above
// the frame count too); -1 when the simulated stack does not show it. A
// resume point's pc mapping records it (genMapNextDepth), so that a context
// whose stack pointer the image set lower resumes with as many words.
int32_t tMachineDepth(int below);

// ---- emission ----
inline uint32_t here() { return (uint32_t)(uintptr_t)tp; }
inline bool fits8(int32_t v) { return v >= -128 && v <= 127; }

// A call (E8) to an address outside the n-method, recorded as a relative call.
void emitCallOut(uint32_t target);
void emitCallRel(uint32_t target);  // E8 without a map record
void emitJmpRel32(uint32_t target);
// Loads a small count into a register: xor r, r (+ mov r8, n) or mov r, imm32.
void emitLoadCount(Reg reg, uint32_t n);
void cNopGenTo(uint8_t *to);

// ---- operand stack (tStack.cpp) ----
Desc tempDesc(int i);
Desc spillDesc(int j);
void tStackLoad(const Desc &d, Reg reg);
void tStackLoadBase(const Desc &d, Reg reg);
void tStackCompare(const Desc &d, Reg reg);
void tStackStore(const Desc &d, Reg base, int32_t disp);
void tStackPush(int j);
// What tStackFlush moves to the machine stack: the elements up to the
// highest one the mode does not leave lazy (and every element below it, so
// that the machine stack stays a prefix of the simulated one).
enum StackFlush : int {
  flushRegisters = 1,  // leave constants, the n-method, flags and words of the frame and absolute words
  flushMutable = 2,    // leave constants, the n-method and fixed words of the frame
  flushAll = 3,
};
void tStackFlush(int top, StackFlush mode);
void tStackClear(int top);
void emitArgs(int numArgs, int top);
void tDup(int top);
void tLoadInst(void);
void tStoreInst(const Desc &object, uint32_t index, const Desc &value, const uint8_t *nextPc);
// A store into a class's superclass or format slot changes the layout that
// lookup checks its methods against (methodRunsOn): a method of a class
// whose instances may be classes makes such a store through
// rtStoreClassSlot, which refuses a format that the class's instances do
// not fit and flushes what was found and translated for the old layout
// when the receiver is a class. The frameless forms leave such methods to
// the framed code.
bool storesClassLayout(uint32_t slot);
void tStoreClassSlot(uint32_t slot, const Desc &value, const uint8_t *nextPc);
// A store of an instance variable (0-3) whose value the optimisation record
// proved a SmallInteger gets a copy without the store barrier for the
// record's path (enableIntegerStores; integerStores counts the copies), and
// a store into self leaves self's body in EDX on every way out
// (enableStoreKeepsBody).
extern int enableIntegerStores, enableStoreKeepsBody;
extern uint32_t integerStores;
// A temp-slot instruction reads or writes a slot of whatever its temporary
// holds: the compiler's temp vectors and a block's copied self, but a
// hand-made closure or bytecodes made at run time may put anything there.
// The holder is checked where its body is loaded (tCheckSlotHolder).
struct SlotHolder {
  const uint8_t *pc;  // the instruction, whose bad bytecode a failure reports
  uint32_t reportedPc;
  uint32_t reach;  // the highest slot the method reaches through the temporary
};
void tCheckSlotHolder(Reg holder, const SlotHolder &h, int top);
void tLoadLocalIndirect(int temp, uint32_t slot, int top, const SlotHolder &h);
void tStoreLocalIndirect(int temp, uint32_t slot, const Desc &value, const uint8_t *nextPc, const SlotHolder &h,
                         int top);
void tReturn(void);
// The return of a method with a frame as leave (C9) instead of mov esp, ebp;
// pop ebp.
extern int enableLeanReturn;
// Methods whose receivers are never immediates check the class alone.
extern int enableLeanEntry;
// A comparison of an argument with a constant as a method's first
// instruction compares the argument register the send passed it in (ESI,
// EDI), which the prologue stored into the frame, instead of loading the
// frame word; argsInRegsAt is where that holds (null: nowhere), and
// argumentRegisterCompares counts the comparisons. The trapped stack
// check's resumption (and a context resumed at the method's start) enter
// through a stub at the method's end that loads the registers.
extern int enableArgumentRegisters;
extern uint8_t *argsInRegsAt;
extern uint32_t argumentRegisterCompares;
// Whether d is an argument that its register still holds here; *r gets it.
bool tArgumentInRegister(const Desc &d, Reg *r);
// A comparison fused with its conditional jump whose fall-through only
// answers a constant, self or a temporary (`n < 2 ifTrue: [^1]`) returns in
// line on the fast path and jumps to the branch with one conditional jump,
// instead of jumping to the fall-through and the branch past the slow path
// (returnExits counts them).
extern int enableReturnExits;
extern uint32_t returnExits;
// The same where the branch only answers a value (`a < b or: [...]`, whose
// branch pushes true and returns), and where the value reaches its return
// through forward jumps (`pushFalse ; jump L ... L: returnTop`, the end of
// an and: inside an or:): branchReturnExits counts the branches.
extern int enableBranchReturnExits;
extern uint32_t branchReturnExits;
// A comparison whose Boolean is returned (`^a < b`, also through forward
// jumps) returns true and false at its exits instead of jumping past its
// slow path to the one return (booleanReturns counts them).
extern int enableBooleanReturns;
extern uint32_t booleanReturns;
// A sum or a compare whose receiver is on the stack and whose argument is in
// EBX pops the receiver into ESI and leaves the argument (the slow path
// swaps them back); the count is the tests' evidence that it happens.
extern int enableSwappedOperands;
// Full blocks of at most one copied value are made by generated routines (tBlocks.cpp).
extern int enableBlockRoutines;
// ^ in a block returns from a live home on the same page in translated code
// (tBlocks.cpp); directReturns counts the translated returns that got it.
extern int enableDirectReturn;
extern uint32_t directReturns;
// Sends of value, value: and value:value: cache the last block evaluated
// (tBlockValueSite); blockValueCaches counts the sites.
extern int enableBlockValueCache;
extern uint32_t blockValueCaches;
extern uint32_t swappedOperands;
void initStoreInst(void);

// ---- prologue (tPrologue.cpp) ----
void initTemps(const uint8_t *firstByte, int &top);
bool mayReceiveImmediates(Oop owner);
void tFinishMethod(void);
void initTxAborts(void);
uint32_t firstWordTemplate(bool frameless, bool hasPrimitive, uint32_t numArgs);

// ---- jumps and actions (tJump.cpp) ----
struct OptRecord;
struct Action;
// What a jump left for the place it lands on, handled when the translation
// reaches that place: the end of the method, or a jump's displacement to
// patch (4 bytes or 1) with the stack flushed and the jump's depth taken.
enum ActionKind : int {
  akEnd = 0,              // the method's end: only the fall-through may reach it
  akJump = 1,             // jmp rel32
  akJumpShort = 2,        // jmp rel8
  akInlineExitShort = 3,  // an inline operation's rel8 exit: patched, nothing flushed
  akJumpWithValue = 4,    // jmp rel32 that brings the top value in EAX
  akCondJump = 5,         // jcc rel32
  akInlineExit = 6,       // an inline operation's rel32 exit: patched, nothing flushed
  akCondJumpShort = 7,    // jcc rel8
};
extern Action *actNext;
void actionInit(void);
void actionReset(const uint8_t *end);
// opt: the optimisation record that holds on the path of this jump (its
// jump to re-point, the value it proved), or null.
void addAction(ActionKind kind, const uint8_t *target, int depth, uint8_t *fixup, const OptRecord *opt = nullptr);
Action *popAction(void);
void freeAction(Action *a);
int lookBranch(const uint8_t *pc, const uint8_t **target);
// Jumps through jumps (enableThroughJumps): a forward jump lands past the
// unconditional forward jumps at its target (no context stops at them), and
// a comparison whose Boolean an unconditional jump takes to a conditional
// jump (`[a and: [b < c]] whileTrue:`) branches on its flags there.
extern int enableThroughJumps;
// Comparisons that branched through a jump, and jumps that returned where
// they jumped (the tests' evidence).
extern uint32_t throughJumpBranches, returnsAtJumps;
// The first instruction after the unconditional forward jumps at target.
const uint8_t *tJumpEnd(const uint8_t *target);
// The same whatever enableThroughJumps says (for the returns copied at
// comparisons' exits, which have switches of their own).
const uint8_t *tPastJumps(const uint8_t *target);
// Whether the code at pc, past such jumps, returns the value on top.
bool tReturnsTopAt(const uint8_t *pc);
// The conditional jump that an unconditional jump at pc (which nothing
// else lands on) leads to, or null.
const uint8_t *tBranchThroughJump(const uint8_t *pc);
bool tCondJumpIsTrue(const uint8_t *pc);
const uint8_t *tCondJumpTarget(const uint8_t *pc);
const uint8_t *tCondJumpNext(const uint8_t *pc);
// A jump to a return returns where it jumps (enableReturnAtJump).
extern int enableReturnAtJump;
// Whether the instruction at pc, when no path reaches it, is left out: the
// jumps and returns that the two switches above leave without paths.
bool tDeadJumpOrReturn(const uint8_t *pc);
// Set when an action is added for a pc at or past the end of the bytecodes.
extern bool tJumpPastEnd;
void tJmp(const uint8_t *jumpPc, const uint8_t *target, int &top);
// The method's first instruction: past the primitive marker when it has one
// (for the passes that read the whole method before translating it).
const uint8_t *tFirstInstruction();
// Answers true when it emitted an unconditional jump (a constant decided it).
bool tBxp(const uint8_t *jumpPc, const uint8_t *target, bool ifTrue, int &top);
bool tJmpBack(const uint8_t *jumpPc, const uint8_t *target, int &top);
void tLoopHead(const uint8_t *pc, int &top);
// A loop whose head begins by loading a temporary into EBX and testing its
// tag: the back-edge of a path that stores a value proven a SmallInteger
// into that temporary enters the head past the test.
extern int enableLoopHeadSkip;
extern uint32_t loopHeadSkips;  // back-edges that skip (the tests' evidence)
// Subscripts hoisted out of loops (tJump.cpp's opening note): the slot of a
// site, the body's address and the indexable bytes of its receiver while
// the site's full path has found them; a size of 0 fails every index.
struct HoistSlot {
  uint32_t size, body;
};
constexpr int hoistSlotCount = 32;
extern HoistSlot hoistSlots[hoistSlotCount];
extern int enableHoistedSubscripts;
extern uint32_t hoistedSubscripts;  // sites given a hoisted path (the tests' evidence)
// The slot of the subscript send before nextPc in the innermost open loop,
// or -1.
int tHoistSlot(const uint8_t *nextPc);
// Whether an open loop has slots; code after a call in it clears them.
bool tHoistActive(void);
// The slots of the open loops (each clearing takes 10 bytes a slot).
int tHoistOpenSlots(void);
void tHoistInvalidate(void);
// Whether code emitted at at is the first of the innermost open loop's head.
bool tAtLoopHead(const uint8_t *at);
// The head's inline comparison of temp tested its tag: loaded at loadStart,
// tested up to the emission pointer.
void tLoopHeadTested(const Desc &temp, const uint8_t *loadStart);
// A store of the top value (EBX) into the temporary dest followed by the jump
// back at jumpPc: emits both, with a copy for the optimisation record's path
// that enters the head past its test; false when it does not apply.
bool tStoreAndJumpBack(const Desc &dest, const uint8_t *jumpPc, const uint8_t *target, int top);
void initBxpNotBoolean(void);

// ---- inlined arithmetic (tArith.cpp) ----
// Answers false to refuse; on success the receiver's element holds the result.
bool tInlineSpecial(int index, Oop selector, int kind, const uint8_t *nextPc, int top);

// ---- blocks and arrays (tBlocks.cpp) ----
void tCopyValues(uint32_t n, int &top, const SlotHolder &values);
void tCreateArray(uint32_t n, int &top);
void tConsArray(uint32_t n, int &top);
void tFullBlock(Oop block, int &top);
void tFullCopyingBlock(Oop block, uint32_t n, int &top);
void tCopyingBlock(Oop block, uint32_t n, int &top);

// ---- send sites that answer in line (tSite.cpp) ----
// Switches: lean instruction forms (constants, entries); subscripts at the
// send site; SmallInteger operations at the send site.
extern int enableLeanForms, enableSiteSubscripts, enableSiteIntegers;
// Double arithmetic and comparisons at the send site.
extern int enableSiteDoubles;
// Sites translated to answer in line (the tests' evidence that they run).
extern uint32_t siteSpecialisations;
// Operands that the optimisation record proved a SmallInteger in EBX (a
// loop's test of it): the record's path enters a subscript past its index's
// load and tag test, and a SmallInteger operation with a constant argument
// past its receiver's; the re-pointing goes by enableLIOpt as tLoadInst's
// does. The count is the tests' evidence.
extern int enableSiteKnownOperands;
extern uint32_t siteKnownOperands;
// A pointer store of at:put: on the site's first class (the last path, after
// the send) leaves its store check straight to the site's end, and the
// check's slow cases straight to the send, instead of through one jump to
// each. The count is the tests' evidence.
extern int enableDirectStoreExits;
extern uint32_t directStoreExits;
// A load that hoists nothing compares its offset with the header's size
// code and reads the size word only when the offset is not below it. The
// count is the tests' evidence.
extern int enableCodeBounds;
extern uint32_t codeBounds;
// A special send that the site answers itself for some receivers (the
// others send); false when it does not apply. On success the receiver's
// element holds the answer (EBX).
bool tSiteSend(int special, Oop selector, int numArgs, int kind, const uint8_t *nextPc, int top);
// Whether sends of the special selector answer Doubles in line (its Double
// method is the translated primitive); the room that path needs.
bool tSiteDoubleApplies(int special, Oop selector);
constexpr uint32_t siteDoubleRoom = 240;
// The pieces of the Double path that runs of Double arithmetic share: the
// x87 operation of + - * /; a new Double in eden with its header at EDI and
// its body's address in body, whole but for the body (no room: full; the
// class word recorded as a guard when asked); the primitive's failure on an
// infinite or NaN result, given the word that holds its exponent; and the
// test of a Double just stored from the x87 stack (EAX is lost): the
// primitive's failure on an infinity or NaN, and a zero or subnormal whose
// store rounded (the x87 underflow flag) fails too, for the C twin to round
// once (the 53-bit register result was rounded once already).
FpuOp tSiteFpuOp(int special);
void tSiteBoxDouble(Emitter &e, Reg body, Label &full, bool guardClass);
void tSiteInfNaNTest(Emitter &e, const Mem &highWord, Label &fail);
void tSiteStoredDoubleTest(Emitter &e, const Mem &highWord, Label &fail);
// The slow path of an inlined SmallInteger operation with EBX the receiver
// and ESI the argument: the Double path when it applies, then the ordinary
// send (of one argument), whose answer is in EBX after either.
void tSendWithDoubles(int special, Oop selector, int kind, const uint8_t *nextPc);
// Double expressions kept unboxed (tChain.cpp): before a run of Double
// arithmetic whose results feed each other, a fast path that boxes only the
// run's answer, then the run translated as usual as its slow path.
extern int enableSiteDoubleChains;
extern uint32_t doubleChains;  // runs given a fast path (the tests' evidence)
// A run that is the body of a counted loop takes the loop's next step
// itself (tChain.cpp): enableDoubleLoops, and how many did.
extern int enableDoubleLoops;
extern uint32_t doubleLoops;
void tChainReset(void);                          // at the start of each pass
void tChainBegin(const uint8_t *pc, int top);    // before the instruction at pc
void tChainEnd(const uint8_t *pc, int top);      // after the instruction before pc
void tChainSiteGuard(uint32_t classWordAddress); // a Double site's first guard
bool tChainActive(void);                         // inside a run's ordinary code
// A sum or difference with a SmallInteger constant whose answer is the one
// argument of the send that follows (`self fib: n - 1`): the send's receiver
// (a constant or a frame word) is pushed on the operation's slow path only,
// the fast path computes in ESI, and the slow path joins the send at its
// call (tSiteJoinSend, from the send). False when it does not apply.
extern int enableDeferredPush;
extern uint32_t deferredPushes;
bool tSiteDeferredPush(bool add, Oop selector, int kind, const uint8_t *nextPc, int top);
// The argument count of the instruction at pc when it is a send that the
// translator emits as an ordinary send site (not special, not super) and no
// jump lands on it; -1 otherwise.
int tPlainSendArgs(const uint8_t *pc);
// The deferred push's operation on a value that the record's path holds in
// a register, proven a SmallInteger: that path enters past the load and the
// tag test (deferredPushEntries counts them).
extern uint32_t deferredPushEntries;
void tSiteJoinSend(void);
extern uint8_t *tSendJoin;
// Getters answered in line: a send without arguments whose receiver may be
// a heap object gets a site that its first link to a getter arms
// (tSiteInlineGetter); unarmed it jumps straight to the send.
extern int enableSiteAccessors;
extern uint32_t accessorSitesArmed, accessorSitesDisarmed;
bool tSiteAccessorApplies(const Desc &receiver);
// The one instruction a closed PIC may run for its site's own class in place
// of the jump to the n-method (nPIC.cpp): the answer of a getter or constant
// method for receivers of cls, ending in ret, in at most `room` bytes at out;
// 0 when the method is none or its answer does not fit.
uint32_t tGetterAnswerCode(Oop method, Oop cls, uint8_t *out, uint32_t room);
void tSendWithGetter(Oop selector, int type, const uint8_t *nextPc);
// The lookup's hook at a site's first link: the site of caller whose return
// address is r, linked for instances of cls to the n-method target.
void tSiteInlineGetter(uint32_t caller, uint32_t r, Oop cls, uint32_t target);
// `not` answered in line for true and false while their methods answer
// their constants (guards of the selector), and before a conditional jump
// branching where the answer leads: true when the site was emitted (the
// receiver in EBX, as for the send).
extern int enableSiteNot;
extern uint32_t notSites;
bool tSendNot(Oop selector, int type, const uint8_t *nextPc, int top);
// A site that goes polymorphic (its first PIC): an armed getter site of
// caller whose return address is r jumps to its send again.
void tSiteGoesPolymorphic(uint32_t caller, uint32_t r);

// codeLimit lies this far below the map area: every instruction that may
// emit more asks for its room first (tNeedRoom).
constexpr int codeLimitMargin = 50;
// Named instructions (tEmit.h) at the emission pointer: an Emitter from tp
// up to the map area. tp follows when it ends; raw() runs code that still
// writes at tp in between.
struct TEmit {
  Emitter e;
  TEmit();
  ~TEmit() { tp = e.p; }
  TEmit(const TEmit &) = delete;
  TEmit &operator=(const TEmit &) = delete;
  template <typename F>
  void raw(F f) {
    tp = e.p;
    f();
    e.p = tp;
  }
};

// ---- driver (tMain.cpp) ----
// Ends the translation attempt as an overrun (a bigger block is tried)
// unless bytes more fit before the map area.
void tNeedRoom(uint32_t bytes);
// The named run-time routines of the permanent area (profiler zone map).
struct RTSymbol {
  uint32_t address;
  char name[48];
};
extern RTSymbol nzoneRTSymbolTable[21];
extern int rtSymbolCount;
void emitSendSite(Oop selector, int type, const uint8_t *nextPc);
uint32_t tGenerate(void (*emitter)(void), const char *name);
uint32_t tGenerate1(void (*emitter)(int), int n, const char *name);
[[noreturn]] void tFault(const char *message, const char *path, int line);

// ---- translated primitives (txPrims.cpp, txArith.cpp, txMem.cpp) ----
// The jump over the offset word that follows a primitive's call (the
// failure continuation the glue finds through nmethFromPrimReturn), and the
// primitive-return code when the method has that point.
void tPrimMarker(void);

// Forward jumps to one place, fixed when the place is reached.
struct TxJumps {
  uint8_t *after[32];
  bool wide[32];
  int n = 0;
  // A short jump: opcode 0xEB or 0x70 | cc.
  void add8(uint8_t opcode) {
    wide[n] = false;
    after[n++] = opcode == 0xEB ? jmpOpen(tCode, true) : jccOpen(tCode, (Cond)(opcode & 0x0F), true);
  }
  // A near conditional jump (0F 8x rel32).
  void add32(uint8_t cc) {
    wide[n] = true;
    after[n++] = jccOpen(tCode, (Cond)cc, false);
  }
  // A near unconditional jump (E9 rel32).
  void addJmp32() {
    wide[n] = true;
    after[n++] = jmpOpen(tCode, false);
  }
  void land();
  // Points every jump at target, which may lie behind (a short one within
  // reach).
  void landAt(const uint8_t *target);
};
// The fast path of ^ in a block (tBlocks.cpp), before the slow path's call
// of rtMethodReturn: the value in EBX; its exits to the slow path join slow.
void tDirectReturn(uint32_t levels, TxJumps &slow);
// The send of a block-value selector with n arguments in their registers,
// with the block-value cache ahead of it; false (nothing written) where it
// does not apply.
bool tBlockValueSite(Oop selector, int n, int kind, const uint8_t *nextPc, const Desc &receiver);
// Condition codes of the short jumps.
enum : uint8_t {
  jO = 0x70, jNO = 0x71, jB = 0x72, jAE = 0x73, jE = 0x74, jNE = 0x75, jBE = 0x76, jA = 0x77,
  jS = 0x78, jP = 0x7A, jL = 0x7C, jGE = 0x7D, jLE = 0x7E, jG = 0x7F, jShort = 0xEB,
};
// The failure exit: lands the jumps, then either drops into the method's
// frame build with a zero failure code (when the method ignores it and the
// primitive honours that) or calls the C twin.
void txFailExit(TxJumps &fails, TxPrimDescriptor *d, int ignoresFailureCode, bool honoursIgnore, bool resetFPU = false);
// A primitive's Boolean answer from the flags: a short jump on whenTrue to
// the true answer, then the false one (EBX := false; ret) and the true one.
// Code before may jump to either answer through the labels.
struct TxAnswers {
  Label falseAnswer, trueAnswer;
};
void txAnswerBoolean(Cond whenTrue, TxAnswers &answers);
inline void txAnswerBoolean(Cond whenTrue) {
  TxAnswers answers;
  txAnswerBoolean(whenTrue, answers);
}
// The receivers that inline primitive code reads without a test when the
// method's class promises them: SmallInteger's own methods get only
// SmallIntegers, Float's only Floats, a byte class's only byte objects, a
// metaclass's only classes, and so on. A method of any other class (the
// image may name the number anywhere) gets the test, which fails to the
// usual failure exit, so correct programs pay nothing.
enum class TxReceiver : uint8_t {
  smallInteger,  // a SmallInteger
  floatObject,   // an object of the Float class (always 4 bytes)
  doubleObject,  // an object of the Double class (always 8 bytes)
  byteObject,    // a heap object without pointers
  streamOf3,     // a pointer object of at least 3 slots (a read stream)
  streamOf4,     // a pointer object of at least 4 slots (a write stream)
  aClass,        // a class: class-shaped and an instance of a metaclass
  closure,       // an object of the BlockClosure class
};
bool txReceiverPromised(TxReceiver kind);
// Emits the test of EBX unless the method's class promises it; it uses EAX,
// ECX and EDX only, and sends every receiver that is none to fail.
void txCheckReceiver(TxReceiver kind, TxJumps &fail);
// Primitive 105's byte copy in line (txMem.cpp); off, the method calls the
// C twin as a C primitive. translatedByteCopies counts the methods.
extern int enableTranslatedByteCopy;
extern uint32_t translatedByteCopies;
// Inline eden allocation (txMem.cpp): header address in headerReg, ECX the
// body; failures (no room) join fails.
void tAllocConstant(uint32_t flags, uint32_t bodyBytes, Reg headerReg, TxJumps &fails);
uint8_t *tAllocFloat(TxPrimDescriptor *d, TxJumps &fails, bool isDouble, Reg headerReg, uint8_t *out);
// Whether the method is the translated primitive of that number (tSite.cpp):
// its code is then what a site's fast path does on success.
bool tIsTranslatedPrimitive(Oop method, uint32_t number);
// Fresh objects (tFresh.cpp): `self new` answered at the send site by an
// eden bump (after the receiver is in EBX; answers whether it emitted the
// site, its send included), and the frameless path of a setter for a young
// receiver (before the frame build).
extern int enableSiteNew, enableYoungSetters;
extern uint32_t siteNews, youngSetters;
bool tSiteNew(Oop selector, int kind, const uint8_t *nextPc, const Desc &receiver);
void tYoungSetter(void);
// A method that only compares an instance variable with a SmallInteger
// constant answers a SmallInteger variable's Boolean before its frame build
// (tArith.cpp; enableFramelessTests, framelessTests counts them), when
// heapReceivers says that no immediate reaches the method.
extern int enableFramelessTests;
extern uint32_t framelessTests;
void tFramelessTest(bool heapReceivers);
// Answers before the frame (tFrameless.cpp): a method whose whole body is
// the sum or difference of two operands (`^left + right`) answers it there
// when both are SmallIntegers and it does not overflow; one that begins by
// testing an instance variable against a constant with == or ~~ and
// returning (`left == nil ifTrue: [^1]`) returns there when the test holds.
// Anything else goes on into the frame build (framelessSums and
// leafReturns count the methods given such a path); the leaf's other way
// then jumps to its branch: tLeafReturn answers the branch's pc (null: no
// such path), and tLeafBranch adds the action of the jump emitted after
// the frame build (fixup), once the actions are reset.
extern int enableFramelessSums, enableLeafReturns;
extern uint32_t framelessSums, leafReturns;
void tFramelessSum(void);
// `v := v + x` answering self (mhSumStoreShape) stores a SmallInteger sum
// before the frame; `^self < x ifTrue: [self] ifFalse: [x]`
// (mhChoiceShape) answers two SmallIntegers before it.
extern int enableFramelessSumStores, enableFramelessChoices;
extern uint32_t framelessSumStores, framelessChoices;
void tFramelessSumStore(void);
void tFramelessChoice(void);
const uint8_t *tLeafReturn(void);
void tLeafBranch(const uint8_t *branch, uint8_t *fixup, int depth);
// A pointer object of a few slots, all nil, its header's class word left to
// the caller: the header address in ECX (EAX, EDI used); no room jumps to fail.
void tAllocSlots(uint32_t slots, Label &fail);

// The store barrier for a store of the value in register v into the object
// in register o, with the object's flags word in f
// (loaded here unless flagsLoaded) and bound a boundary register. Neither o, v
// nor f may be EAX, which the marking test uses. Inline form: the three
// slow exits (mark the value; enter the object in the old table; in the
// table) are added to slow, extra (when given) is emitted after the second,
// and the code falls through at its end. Routine form: the first two tests
// expect bound loaded with the new-space boundary; *entry gets the address after
// them, every skip returns and every slow exit goes to rtCheckStore.
void tStoreCheck(Reg o, Reg v, Reg f, bool flagsLoaded, Reg bound, TxJumps *slow, void (*extra)(void), bool routine,
                 uint32_t *entry);

// The optimisation record speaks for one path into the code being
// emitted: the path of one jump (fixup) that lands at pc. On that path EBX
// (or, after a comparison of an argument in its register, reg) holds the
// value that desc names and it is a SmallInteger, and EDX and ECX are as
// savedEdx and savedEcx say. An inlined addition or subtraction
// makes one for its overflow-free exit; a comparison fused with a
// conditional jump makes one for each of its two exits. When the code
// emitted at pc tests that value's tag (or loads EDX that the path already
// has), the jump is re-pointed past that code: only the record's own path
// skips it, every other path still runs it.
//
// Rules that keep this sound: the record holds only while nothing has been
// emitted since pc; it travels to a jump target only with an unconditional
// jump emitted right at pc (a path never skips a conditional test); at a
// target it is taken from the action that carried it (also where the code
// there can be reached by falling through: only the record's jump is ever
// re-pointed); a target reached only by jumps that carried none has no
// record.
struct OptRecord {
  uint8_t *pc = nullptr;  // where the record holds
  int16_t savedEdx = stUnknown, savedEcx = stUnknown;
  Desc desc{-1, 0};       // the value the record is about
  uint8_t *fixup = nullptr;  // after the jump to re-point
  bool wide = false;
  bool valid = false;
  bool carried = false;  // it came to this place with a jump
  Reg reg = rEBX;        // where the path holds the value (EBX, or an argument's register)
};
extern OptRecord optRecord;
// Re-pointings of records that came with a jump (the tests' evidence that
// the paths across jumps are exercised).
extern uint32_t optCarriedReFixes;

struct Action {
  Action *next;
  const uint8_t *pc;
  ActionKind kind;
  int depth;
  int16_t edx, ecx;
  uint8_t *fixup;
  OptRecord opt;  // valid when the jump carried the record
  bool dead;      // translated where no path reaches (inDeadCode)
};
// Options of the re-pointing, by caller (all on).
extern int enableASOpt, enableROpt, enableLIOpt;
// Whether a record that came with a jump keeps its value where the code
// before also runs on into the target (a fused comparison's fall-through
// exit, which the comparison's slow send reaches too).
extern int enableFallThroughRecord;
void optReset(void);
// Whether the record applies to an operation on the value d emitted here.
bool optApplies(const Desc &d);
// Whether the record applies to the value d here, held in r.
bool optAppliesIn(const Desc &d, Reg r);
// Re-points the record's jump to the current emission pointer when the
// caller's option is on ("tAddSub(c)", "tAddSub(q)", "tReln", "tLoadInst";
// any other name goes by tLoadInst's);
// answers whether the jump now lands here.
bool optReFix(const char *caller);
// The record to carry with an unconditional jump emitted at jumpStart: the
// current one when it holds there, else none.
OptRecord optAtJump(const uint8_t *jumpStart);

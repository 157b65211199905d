// Entering translated code from C and coming back (see nativeRunner.h).
#include "nativeRunner.h"

#include <csetjmp>

#include "ext/exExecMem.h"
#include "stack/glue.h"
#include "stack/stackZone.h"
#include "tran/tEmit.h"

namespace {

jmp_buf runnerExit;
Oop runnerResult;
}  // namespace

uint32_t runnerSpBefore, runnerSpAfter;

namespace {

// Reached through rtPrimGlue0 from the stub, on the C stack.
Oop exitToRunner(Oop result) {
  runnerResult = result;
  longjmp(runnerExit, 1);
}

// The stub: load the registers, push the receiver and arguments 1..n-2 for
// more than two arguments, call the target, hand EBX to C.
uint8_t *buildStub(uint32_t target, Oop receiver, const std::vector<Oop> &args) {
  static uint8_t *stub;
  if (!stub) stub = (uint8_t *)oeExecAlloc(256);
  Emitter e = makeEmitter(stub, 256);
  size_t n = args.size();
  movAR(e, (uint32_t)(uintptr_t)&runnerSpBefore, rESP);
  if (n > 2) {
    pushI(e, receiver);
    for (size_t k = 0; k + 2 < n; k++) pushI(e, args[k]);
  }
  movRI(e, rEBX, receiver);
  if (n >= 1) movRI(e, rESI, args[n >= 2 ? n - 2 : 0]);
  if (n >= 2) movRI(e, rEDI, args[n - 1]);
  callAbs(e, target);
  movAR(e, (uint32_t)(uintptr_t)&runnerSpAfter, rESP);
  emitExitToRunner(e);
  return stub;
}

[[noreturn]] __attribute__((noinline)) void enter(uint8_t *stub) {
  StackPage *page = currentStack;
  page->savedSp -= 8;
  stackWord(page->savedSp) = (uint32_t)(uintptr_t)stub;
  stackWord(page->savedSp + 4) = 0;
  inToNcode();
}

}  // namespace

void exitRunNative(Oop result) {
  runnerSpAfter = runnerSpBefore;
  runnerResult = result;
  longjmp(runnerExit, 1);
}

void emitExitToRunner(Emitter &e) {
  movRI(e, rEDX, (uint32_t)(uintptr_t)&exitToRunner);
  callAbs(e, glueAddress(rtPrimGlue0));
}

Oop runNative(uint32_t target, Oop receiver, const std::vector<Oop> &args) {
  uint8_t *stub = buildStub(target, receiver, args);
  // A run from inside C code that itself runs under the glue keeps the outer
  // C stack for the outer glue.
  uint32_t savedCStack = CStack, savedCFrame = CFrame;
  StackPage *entryPage = currentStack;
  uint32_t entrySp = entryPage->savedSp, entryFp = entryPage->savedFp;
  if (setjmp(runnerExit) == 0) {
    uint32_t returnSlot;
    markStack(&returnSlot);
    enter(stub);
  }
  // The stub's exit left a pending primitive state and the stub's words on
  // the page it ran on.
  currentStack->receiver = 0;
  entryPage->savedSp = entrySp;
  entryPage->savedFp = entryFp;
  CStack = savedCStack;
  CFrame = savedCFrame;
  return runnerResult;
}

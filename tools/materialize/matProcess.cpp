// The startup process: the process that the engine resumes first.
//
// Its suspended context is a stable MethodContext {method, pc 1 (the first
// bytecode; for a method with a primitive the restart point, which calls
// the primitive), sender nil, receiver the class, stack pointer counting the
// temporaries, stack Array of max(frame size, 12) slots holding them as nil}.
// The Process {nextLink nil, suspendedContext, priority, myList nil} is
// the scheduler's active process and in no run list, as a running process
// is; the engine takes the context out of it when it starts.
//
// When the library has the kernel's start-up method (SystemDictionary>>
// startUp) and its globals StartupClass and StartupSelector, the process
// runs that method with Smalltalk as receiver and the globals name the
// program's method, so that the kernel's start-up actions run before the
// program; otherwise it runs the program's method directly.
//
// A context resumes only in a method with a frame: the engine resumes a
// frameless method at its cannot-resume entry. The frame decision is the
// translator's (header frame size, else one for temporaries or context
// access, else frameless when every instruction before the first return is
// a plain push), and a method it would run frameless is refused here.
#include <algorithm>

#include "matBuild.h"
#include "mman/mmRegistry.h"
#include "tran/methodHeader.h"

namespace mat {

namespace {

constexpr int processSuspendedContextSlot = 1;
constexpr int processPrioritySlot = 2;
constexpr int schedulerRunListsSlot = 0;
constexpr int schedulerActiveProcessSlot = 1;
constexpr uint32_t bindingValueSlot = 1;  // an Association is {key, value}
constexpr const char *kernelStartClass = "SystemDictionary", *kernelStartSelector = "startUp";
constexpr const char *startupClassGlobal = "StartupClass", *startupSelectorGlobal = "StartupSelector";
enum ContextSlot { ctxMethod, ctxPc, ctxSender, ctxReceiver, ctxStackPointer, ctxStack };

int translatorFrameSize(const MethodHeader &h, const std::vector<uint8_t> &bytes) {
  if (h.frameSize) return h.frameSize;
  if (h.numTemps > 0) return std::max(mhStandardFrame, h.numTemps + 2);
  if (h.primitive >= 0) return mhStandardFrame;
  size_t start = (size_t)h.headerSize;
  return mhFramelessCandidate(bytes.data() + start, bytes.size() - start, h.numArgs) ? 0 : mhStandardFrame;
}

bool decodeMethod(Oop method, MethodHeader &h, std::vector<uint8_t> &bytes) {
  ObjectHeader *bytesObj = hdr(slotsOf(hdr(method))[compiledCodeBytesSlot]);
  bytes.assign(bytesOf(bytesObj), bytesOf(bytesObj) + byteSize(bytesObj));
  return mhDecode(bytes.data(), bytes.size(), h);
}

}  // namespace

Oop createStartupProcess(Materialized &m, const StartupSpec &spec) {
  std::string name = methodKey(spec.className, true, spec.selector);
  auto refuse = [&](const std::string &why) -> Oop {
    m.problems.push_back("startup method " + name + ": " + why);
    return 0;
  };
  if (!m.ok()) return refuse("the library was not materialised");
  auto method = m.methods.find(name);
  if (method == m.methods.end()) return refuse("no such method");
  auto processClass = m.classes.find(kn::process);
  if (processClass == m.classes.end()) return refuse(std::string("the library has no class ") + kn::process);
  if (!m.scheduler) return refuse("the library has no scheduler");
  Oop runLists = slotsOf(hdr(m.scheduler))[schedulerRunListsSlot];
  int priorities = (int)slotCount(hdr(runLists));
  if (spec.priority < 1 || spec.priority > priorities)
    return refuse("priority " + std::to_string(spec.priority) + " is outside 1.." + std::to_string(priorities));
  if (slotsOf(hdr(m.scheduler))[schedulerActiveProcessSlot] != nilOop())
    return refuse("the scheduler already has an active process");

  std::vector<uint8_t> bytes;
  MethodHeader h;
  if (!decodeMethod(method->second, h, bytes)) return refuse("its header does not decode");
  if (h.numArgs != 0) return refuse("it takes arguments");
  Oop receiver = m.classes.at(spec.className);
  auto kernelStart = m.methods.find(methodKey(kernelStartClass, false, kernelStartSelector));
  auto startClass = m.globals.find(startupClassGlobal), startSelector = m.globals.find(startupSelectorGlobal);
  if (kernelStart != m.methods.end() && m.smalltalk && startClass != m.globals.end() &&
      startSelector != m.globals.end()) {
    if (!decodeMethod(kernelStart->second, h, bytes) || h.numArgs != 0)
      return refuse("the kernel's " + methodKey(kernelStartClass, false, kernelStartSelector) + " is not a start method");
    method = kernelStart;
    receiver = m.smalltalk;
  }
  int frame = translatorFrameSize(h, bytes);
  if (frame == 0) return refuse("it runs without a frame, so a context cannot resume it");

  try {
    if (receiver == m.smalltalk) {
      put(startClass->second, bindingValueSlot, m.classes.at(spec.className));
      put(startSelector->second, bindingValueSlot, intern(m, spec.selector));
    }
    Oop stack = newArray((uint32_t)std::max(frame, mhStandardFrame));
    Oop context = oopOf(newInstance(sysOop(methodContextClassX), 0));
    put(context, ctxMethod, method->second);
    put(context, ctxPc, smallIntegerOop(1));
    put(context, ctxSender, nilOop());
    put(context, ctxReceiver, receiver);
    put(context, ctxStackPointer, smallIntegerOop(h.numTemps));
    put(context, ctxStack, stack);
    Oop process = oopOf(newInstance(processClass->second, 0));
    put(process, processSuspendedContextSlot, context);
    put(process, processPrioritySlot, smallIntegerOop(spec.priority));
    put(m.scheduler, schedulerActiveProcessSlot, process);
    return process;
  } catch (const BuildFailure &f) {
    return refuse(f.what);
  }
}

}  // namespace mat

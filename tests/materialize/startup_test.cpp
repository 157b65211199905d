// The startup process: which methods a context can start in, and what the
// process, its context and the scheduler hold afterwards.
#include "matFixture.h"
#include "tran/methodHeader.h"

namespace mattest {
namespace {

// Compiles a small class library, materializes it into memory, asks createStartupProcess for a
// process, and reads the raw slots of the result back. Most tests go through build, which adds
// Boot class methods to these class definitions and leaves the outcome in m; createStartupProcess
// then takes m with a class name, a selector and a priority. A refusal shows as a zero result and
// a line in m.problems, a success as a process stored in the scheduler. The order of the instance
// variables matters, because the tests address slots by number.
constexpr const char *processClasses =
    "Object subclass: #Link instanceVariableNames: 'nextLink' classVariableNames: '' package: 'T'!\n"
    "Object subclass: #LinkedList instanceVariableNames: 'firstLink lastLink' classVariableNames: '' package: 'T'!\n"
    "Link subclass: #Process instanceVariableNames: 'suspendedContext priority myList name' classVariableNames: '' package: 'T'!\n"
    "Object subclass: #ProcessorScheduler instanceVariableNames: 'runLists activeProcess' classVariableNames: '' package: 'T'!\n"
    "Smalltalk at: #Processor put: nil!\n"
    "Object subclass: #Boot instanceVariableNames: '' classVariableNames: '' package: 'T'!\n";

class Startup : public MaterializeTest {
 protected:
  mat::Materialized m;
  // The text ends up between the category header and its closing "! !", so a method source must
  // not bring its own final "!".
  void build(const std::string &methods) {
    m = materialize(smallLibrary(std::string(processClasses) + "!Boot class methodsFor: 'x'!\n" + methods + "! !\n"));
  }
  // runLists takes slot 0 of the scheduler, so slot 1 is activeProcess.
  Oop active() { return slot(sysOop(schedulerOopX), 1); }
};

TEST_F(Startup, MethodsAContextCanStartIn) {
  const struct {
    const char *source;
    const char *selector;
    int stackPointer;  // -1: refused
    const char *problem;
  } cases[] = {
      {"start\n\t^self foo\n", "start", 0, ""},
      {"start\n\t| a b |\n\ta := 1.\n\tb := a.\n\t^b\n", "start", 2, ""},
      {"start\n\t<primitive: 113>\n\t^nil\n", "start", 0, ""},
      {"start\n\t^42\n", "start", -1, "startup method Boot class>>start: it runs without a frame"},
      {"start: x\n\t^x foo\n", "start:", -1, "startup method Boot class>>start:: it takes arguments"},
      {"go\n\t^self foo\n", "start", -1, "startup method Boot class>>start: no such method"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.source);
    // Each row needs fresh memory: a scheduler that still held the previous row's process would
    // refuse the next one.
    TearDown();
    SetUp();
    build(c.source);
    Oop process = mat::createStartupProcess(m, {"Boot", c.selector, 3});
    if (c.stackPointer < 0) {
      EXPECT_EQ(process, 0u);
      EXPECT_NE(joined(m.problems).find(c.problem), std::string::npos) << joined(m.problems);
      // A refused start must leave the scheduler untouched.
      EXPECT_EQ(active(), nilOop());
      continue;
    }
    ASSERT_NE(process, 0u) << joined(m.problems);
    EXPECT_EQ(active(), process);
    // nextLink is inherited from Link and takes slot 0, which puts suspendedContext in slot 1 and
    // priority in slot 2.
    EXPECT_EQ(slot(process, 2), smallIntegerOop(3));
    Oop context = slot(process, 1);
    EXPECT_EQ(classOf(context), sysOop(methodContextClassX));
    EXPECT_EQ(slot(context, 0), m.methods.at(std::string("Boot class>>") + c.selector));
    EXPECT_EQ(slot(context, 1), smallIntegerOop(1));
    // The receiver is the class Boot itself, since the startup method is on the class side.
    EXPECT_EQ(slot(context, 3), m.classes.at("Boot"));
    // The stack pointer counts the temporaries: 2 for "| a b |", 0 without any.
    EXPECT_EQ(slot(context, 4), smallIntegerOop(c.stackPointer));
    Oop stack = slot(context, 5);
    ASSERT_EQ(slotCount(hdr(stack)), 12u);
    for (uint32_t i = 0; i < 12; i++) EXPECT_EQ(slot(stack, i), nilOop());
  }
}

// Twenty temporaries do not fit the 12 slots of a small stack, so the stack must follow the frame
// size.
TEST_F(Startup, ManyTemporariesGetALargerStack) {
  std::string temps, body;
  for (int i = 0; i < 20; i++) {
    temps += " t" + std::to_string(i);
    body += "\tt" + std::to_string(i) + " := " + std::to_string(i) + ".\n";
  }
  build("start\n\t|" + temps + " |\n" + body + "\t^t19\n");
  Oop process = mat::createStartupProcess(m, {"Boot", "start", 4});
  ASSERT_NE(process, 0u) << joined(m.problems);
  Oop context = slot(process, 1);
  EXPECT_EQ(slot(context, 4), smallIntegerOop(20));
  // The frame size the header gives, which the compiler sized for the temporaries.
  std::vector<uint8_t> bytes = bytesOfObject(slot(slot(context, 0), 0));
  MethodHeader h;
  ASSERT_TRUE(mhDecode(bytes.data(), bytes.size(), h));
  EXPECT_GE(h.frameSize, 22);
  EXPECT_EQ(slotCount(hdr(slot(context, 5))), (uint32_t)h.frameSize);
}

TEST_F(Startup, PrioritiesAndASecondProcess) {
  build("start\n\t^self foo\n");
  for (int bad : {0, 9}) {
    EXPECT_EQ(mat::createStartupProcess(m, {"Boot", "start", bad}), 0u);
    EXPECT_NE(joined(m.problems).find("priority " + std::to_string(bad) + " is outside 1..8"), std::string::npos);
    m.problems.clear();
  }
  // This also shows that the two refusals above left no active process behind.
  Oop first = mat::createStartupProcess(m, {"Boot", "start", 8});
  ASSERT_NE(first, 0u);
  // Priority 1 is in range, so the existing process is the one reason to refuse.
  EXPECT_EQ(mat::createStartupProcess(m, {"Boot", "start", 1}), 0u);
  EXPECT_NE(joined(m.problems).find("already has an active process"), std::string::npos);
  EXPECT_EQ(active(), first);
}

TEST_F(Startup, NoSchedulerNoProcess) {
  m = materialize(smallLibrary("Object subclass: #Boot instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
                               "!Boot class methodsFor: 'x'!\nstart\n\t^self foo\n! !\n"));
  EXPECT_EQ(sysOop(schedulerOopX), nilOop());
  EXPECT_EQ(mat::createStartupProcess(m, {"Boot", "start", 4}), 0u);
  EXPECT_NE(joined(m.problems).find("no class Process"), std::string::npos) << joined(m.problems);
}

}  // namespace
}  // namespace mattest

// The bytecode verifier: checks a compiled method (and its blocks) against
// the rules the translator relies on, by one forward pass over the
// instructions with an abstract operand-stack depth.
//
// All jumps but the loop's jump back go forward, so one pass in pc order
// sees every forward jump before its target: the depth a jump leaves is
// recorded for its target and compared with the depth of any other path
// that reaches it. A jump back must close the innermost open loop head and
// leave the depth the loop head had.
#include "verify.h"

#include <map>

#include "disasm.h"
#include "registryData.h"
#include "tran/bytecodes.h"

namespace stc {

namespace {

// Checks compiled bytecode by decoding each instruction once and following the stack depth it
// leaves, along with the literals, temporaries and jumps it names. Small lookup methods describe
// an instruction by its opcode group, and run applies them and then repeats the pass for each
// block literal with a new Verifier. All of them add to one shared list of messages, which
// verifyMethod returns; an empty list means no rule was broken. A decoding error or an unreachable
// instruction ends the pass for that method, while other findings let it go on.
int specialArgs(int index) { return index >= 0 && index < specialSelectorCount ? specialSelectors[index].numArgs : 0; }

// Built by aggregate initialisation, so the order of the fields matters to the places that create
// one. lib may be null, which turns off the instance variable check.
struct Verifier {
  const MethodModel &m;
  const LibraryModel *lib;
  std::vector<std::string> &problems;
  MethodHeader h;

  // A pc of 0 stands for the method as a whole; instruction pcs start at 1.
  void problem(int pc, const std::string &what) {
    problems.push_back(methodTitle(m) + (pc ? " pc " + std::to_string(pc) : "") + ": " + what);
  }

  // Stack effect of a valid instruction (pops as negative), and whether
  // control continues after it.
  int effect(const Instruction &in, bool &continues) const {
    // Conditional jumps pop the tested value and may fall through; returns and unconditional jumps
    // do not continue.
    continues = true;
    uint8_t op = in.opcode;
    switch (bcGroupOf(op)) {
    case BcGroup::ReturnSelf:
    case BcGroup::ReturnNil:
    case BcGroup::ReturnTrue:
    case BcGroup::ReturnFalse: continues = false; return 0;
    case BcGroup::ReturnTop:
    case BcGroup::NonLocalReturn: continues = false; return -1;
    case BcGroup::JumpShort:
    case BcGroup::Jump:
    case BcGroup::JumpBack: continues = false; return 0;
    case BcGroup::JumpFalseShort:
    case BcGroup::JumpFalse:
    case BcGroup::JumpTrue: return -1;
    case BcGroup::PopIntoTemp:
    case BcGroup::PopIntoTempExt:
    case BcGroup::PopIntoInstVar:
    case BcGroup::PopIntoInstVarExt:
    case BcGroup::PopIntoTempSlot:
    case BcGroup::PopIntoTempSlotExt:
    case BcGroup::Pop:
    case BcGroup::PopAlt: return -1;
    // The result takes the receiver's place, so a send changes the depth only by its arguments:
    // at:put: gives -2.
    case BcGroup::Send0: return 0;
    case BcGroup::Send1: return -1;
    case BcGroup::Send2: return -2;
    // The receiver is not on the stack, so the result is a net push.
    case BcGroup::SelfSend0: return 1;
    case BcGroup::SendSpecial: return -specialArgs(op - bcSendSpecial);
    case BcGroup::SendSpecialExt:
    case BcGroup::SendSpecialNonImm:
    case BcGroup::SendSpecialNoCheck: return -specialArgs(in.a);
    case BcGroup::SendShort:
    case BcGroup::SendNonImmShort:
    // The short forms pack the argument count above a five-bit literal index: 67 means 67 >> 5 = 2
    // arguments and literal 67 & 31 = 3.
    case BcGroup::SendNoCheckShort: return -(in.a >> 5);
    // One more than a normal send, for the class pushed on top of the arguments.
    case BcGroup::SuperSendShort: return -(in.a >> 5) - 1;
    case BcGroup::Send:
    case BcGroup::SendNonImm:
    case BcGroup::SendNoCheck: return -in.a;
    case BcGroup::SuperSend: return -in.a - 1;
    case BcGroup::CopyValues: return in.a;
    case BcGroup::PushFullCopyingBlock:
    // Takes in.b copied values and leaves the block: with three values the net effect is -2.
    case BcGroup::PushCopyingBlock: return 1 - in.b;
    case BcGroup::ConsArray: return -in.a;
    case BcGroup::Nop:
    case BcGroup::LoopHead:
    case BcGroup::ReplaceWithSelf:
    case BcGroup::ReplaceWithTemp:
    case BcGroup::PopDup:
    case BcGroup::Increment: return 0;
    // An opcode group missing from the cases above is counted as a push, so a new group with
    // another effect needs its own case.
    default: return 1; // the pushes
    }
  }

  // Elements an instruction needs on the stack before it runs.
  static int needs(const Instruction &in, int eff) {
    // The net effect hides what is popped and pushed back, so these groups state their need
    // separately. A two-argument send has effect -2 and needs 1 + 2 = 3 elements; a super send
    // with one argument also has -2 and needs 3, the class included.
    switch (bcGroupOf(in.opcode)) {
    case BcGroup::SelfSend0:
    case BcGroup::CopyValues: return 0;
    case BcGroup::Send0:
    case BcGroup::Send1:
    case BcGroup::Send2:
    case BcGroup::SendSpecial:
    case BcGroup::SendSpecialExt:
    case BcGroup::SendSpecialNonImm:
    case BcGroup::SendSpecialNoCheck:
    case BcGroup::SendShort:
    case BcGroup::SendNonImmShort:
    case BcGroup::SendNoCheckShort:
    case BcGroup::SuperSendShort:
    case BcGroup::Send:
    case BcGroup::SendNonImm:
    case BcGroup::SendNoCheck:
    case BcGroup::SuperSend:
    case BcGroup::Increment: return 1 - eff; // the receiver and the arguments
    case BcGroup::ReplaceWithSelf:
    case BcGroup::ReplaceWithTemp:
    case BcGroup::Dup: return 1;
    case BcGroup::PopDup: return 2;
    // The elements plus the one beneath them, which stays on the stack.
    case BcGroup::ConsArray: return in.a + 1;
    case BcGroup::PushFullCopyingBlock:
    case BcGroup::PushCopyingBlock: return in.b;
    default: return eff < 0 ? -eff : 0;
    }
  }

  int literalIndex(const Instruction &in) const {
    // Answers -1 for instructions that name no literal. The long sends keep the index in in.b,
    // because in.a is their argument count.
    switch (bcGroupOf(in.opcode)) {
    case BcGroup::PushLiteral:
    case BcGroup::PushLiteralValue:
    case BcGroup::Send0:
    case BcGroup::Send1:
    case BcGroup::Send2:
    case BcGroup::SelfSend0:
    case BcGroup::PushLiteralExt:
    case BcGroup::PushLiteralValueExt:
    case BcGroup::PushFullBlock:
    case BcGroup::PushFullCopyingBlock:
    case BcGroup::PushCopyingBlock: return in.a;
    case BcGroup::SendShort:
    case BcGroup::SuperSendShort:
    case BcGroup::SendNonImmShort:
    case BcGroup::SendNoCheckShort: return in.a & 31;
    case BcGroup::Send:
    case BcGroup::SuperSend:
    case BcGroup::SendNonImm:
    case BcGroup::SendNoCheck: return in.b;
    default: return -1;
    }
  }

  int tempIndex(const Instruction &in) const {
    switch (bcGroupOf(in.opcode)) {
    case BcGroup::PushTemp:
    case BcGroup::PopIntoTemp:
    case BcGroup::ReplaceWithTemp:
    case BcGroup::PushTempExt:
    case BcGroup::PopIntoTempExt:
    case BcGroup::PushTempSlotExt:
    case BcGroup::PopIntoTempSlotExt: return in.a;
    case BcGroup::PushTempSlot:
    // The temporary is in the bits above the low four: 33 names temporary 2.
    case BcGroup::PopIntoTempSlot: return in.a >> 4;
    default: return -1;
    }
  }

  int instVarIndex(const Instruction &in) const {
    switch (bcGroupOf(in.opcode)) {
    case BcGroup::PushInstVar:
    case BcGroup::PopIntoInstVar:
    case BcGroup::PushInstVarExt:
    case BcGroup::PopIntoInstVarExt: return in.a;
    default: return -1;
    }
  }

  void run() {
    if (!mhDecode(m.bytes.data(), m.bytes.size(), h)) {
      problem(0, "no method header");
      return;
    }
    // Reported pcs count from the byte after the one- or four-byte header, whereas decoding starts
    // at h.headerSize.
    size_t headerBytes = h.longForm ? 4 : 1;
    int depth = h.primitive >= 0 ? 1 : 0, maxDepth = depth, copied = 0;
    bool live = true;
    std::map<size_t, int> pending;            // forward jump target -> depth
    std::vector<std::pair<size_t, int>> loops; // open loop heads: offset, depth
    // The offset at which a super send may start: the end of a class push just decoded, or -1.
    int lastSuperClassPush = -1;
    size_t pos = static_cast<size_t>(h.headerSize);
    while (pos < m.bytes.size()) {
      Instruction in = decodeInstruction(m.bytes.data(), m.bytes.size(), pos);
      int pc = static_cast<int>(pos - headerBytes) + 1;
      if (!in.error.empty()) {
        problem(pc, in.error);
        return;
      }
      // When the previous instruction does not fall through, the depth comes from the jump alone;
      // otherwise both paths must agree. Done before anything else is checked, since the later
      // tests use this depth.
      auto target = pending.find(pos);
      if (target != pending.end()) {
        if (live && target->second != depth)
          problem(pc, "paths meet with depths " + std::to_string(depth) + " and " + std::to_string(target->second));
        depth = target->second;
        live = true;
        pending.erase(target);
      }
      // After a return or an unconditional jump, only a forward jump can make code live again.
      // With none landing here there is no depth to go on with, so the pass ends.
      if (!live) {
        problem(pc, "unreachable instruction");
        return;
      }
      BcGroup g = bcGroupOf(in.opcode);
      if (g == BcGroup::CopyValues) {
        if (!h.block || pos != static_cast<size_t>(h.headerSize)) problem(pc, "copied values must open a block");
        copied = in.a;
      }
      int lit = literalIndex(in);
      if (lit >= 0 && static_cast<size_t>(lit) >= m.literals.size()) problem(pc, "no literal " + std::to_string(lit));
      bool blockOp = g == BcGroup::PushFullBlock || g == BcGroup::PushFullCopyingBlock || g == BcGroup::PushCopyingBlock;
      if (blockOp && lit >= 0 && static_cast<size_t>(lit) < m.literals.size()) {
        const Literal &named = m.literals[static_cast<size_t>(lit)];
        if (named.kind != LitKind::Block) problem(pc, "block instruction names a literal that is not a block");
        else if (named.clean) problem(pc, "block instruction names a block made once");
      }
      int t = tempIndex(in);
      // With 1 argument, 2 temporaries and 1 copied value the valid indices are 0 to 3. The -1 of
      // instructions without a temporary never fails this test.
      if (t >= h.numArgs + h.numTemps + copied) problem(pc, "no temporary " + std::to_string(t));
      int iv = instVarIndex(in);
      // Left out inside blocks, where self is the closure and not an instance of the class.
      if (iv >= 0 && lib && !h.block && static_cast<size_t>(iv) >= lib->allInstVars(m.className, m.classSide).size())
        problem(pc, "no instance variable " + std::to_string(iv));
      if ((g == BcGroup::SuperSendShort || g == BcGroup::SuperSend) && lastSuperClassPush != static_cast<int>(pos))
        problem(pc, "a super send must follow the push of its class");
      // Cleared at every instruction, so the push counts only for the one directly after it.
      lastSuperClassPush = -1;
      if ((g == BcGroup::PushLiteral || g == BcGroup::PushLiteralExt) && lit >= 0 &&
          static_cast<size_t>(lit) < m.literals.size() && m.literals[static_cast<size_t>(lit)].kind == LitKind::ClassObject)
        lastSuperClassPush = static_cast<int>(pos + in.length);
      bool continues;
      int eff = effect(in, continues);
      if (depth < needs(in, eff)) problem(pc, "stack underflow");
      depth += eff;
      if (depth > maxDepth) maxDepth = depth;
      size_t next = pos + in.length;
      bool jump = g == BcGroup::JumpShort || g == BcGroup::JumpFalseShort || g == BcGroup::Jump ||
                  g == BcGroup::JumpFalse || g == BcGroup::JumpTrue || g == BcGroup::JumpBack;
      if (g == BcGroup::LoopHead) loops.push_back({pos, depth});
      if (jump) {
        // Displacements are relative to the following instruction.
        long to = static_cast<long>(next) + in.a;
        if (g == BcGroup::JumpBack) {
          if (loops.empty() || static_cast<long>(loops.back().first) != to)
            problem(pc, "a jump back must close the innermost open loop head");
          else if (loops.back().second != depth)
            problem(pc, "the jump back leaves another depth than its loop head");
          // Dropped even after a mismatch, so one bad jump back does not disturb the check of the
          // loops around it.
          if (!loops.empty()) loops.pop_back();
        } else if (to > static_cast<long>(m.bytes.size()) || to < static_cast<long>(next)) {
          problem(pc, "jump target outside the method");
        } else {
          // The first jump to a target fixes its depth, and later ones are compared with it. A
          // target equal to the method's size gets in here but is reported after the loop, since
          // no instruction starts there.
          auto [it, fresh] = pending.insert({static_cast<size_t>(to), depth});
          if (!fresh && it->second != depth) problem(pc, "jumps to one target with different depths");
        }
      }
      live = continues;
      pos = next;
    }
    // Also reports a method with no instructions, as live starts out true.
    if (live) problem(0, "the last instruction falls off the end");
    // Entries are erased when an instruction starts at their offset, so those left over point
    // inside an instruction or at the end.
    for (auto &entry : pending) problem(0, "a jump lands at " + std::to_string(entry.first) + ", not on an instruction");
    if (!loops.empty()) problem(0, "a loop head is never closed");
    // At most two arguments count towards the frame: 3 arguments, 2 temporaries and a maximum
    // depth of 4 need 5 + 2 + 2 + 4 + 1 = 14 words.
    int need = 5 + std::min(h.numArgs, 2) + h.numTemps + maxDepth + 1;
    if (h.frameSize != 0 && h.frameSize < need)
      problem(0, "frame of " + std::to_string(h.frameSize) + " words, needs " + std::to_string(need));
    // A frame size of 0 marks a frameless method, which may have at most one element on its stack
    // and no temporaries.
    if (h.frameSize == 0 && (h.numTemps > 0 || h.contextAccess || h.primitive >= 0 || h.unwind || h.handler || maxDepth > 1))
      problem(0, "frameless, but needs a frame");
    for (const Literal &l : m.literals)
      if (l.kind == LitKind::Block && l.block) {
        // A block has its own header, literals and depth, so nothing carries over from the
        // enclosing method except the library and the message list.
        Verifier v{*l.block, lib, problems, {}};
        v.run();
      }
  }
};

} // namespace

std::vector<std::string> verifyMethod(const MethodModel &m, const LibraryModel *lib) {
  std::vector<std::string> problems;
  Verifier v{m, lib, problems, {}};
  v.run();
  return problems;
}

} // namespace stc

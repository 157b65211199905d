// The translator against itself: random small methods (arithmetic at the
// SmallInteger boundaries, comparisons, conditionals, loops, blocks with
// non-local returns, sends to a few classes, stores into old and new
// objects; variables compared and used again on both branches) are
// compiled with the kernel and run under several translations: everything
// on (inlined special selectors, the optimisation record and the loops'
// back-edges that use it, translated primitives, the send sites that answer
// in line, the lean forms and returns),
// everything but the record, everything but the sites and the lean forms,
// neither translated primitives nor the record, no inlining at all (every
// operation a real send to the kernel's methods), and everything on once
// more with a scavenge at every allocation and the heap verified after
// each. The answers and the stored values must agree.
//
// The generator is typed so that every method runs without errors: integer
// expressions, Boolean conditions, bounded loops. A fixed seed makes every
// run the same; a failure names the method's source. The environment
// chooses other seeds and forms (QUELMAR_DIFF_*, below; scripts/fuzz.sh diff
// runs many, docs/robustness.md).
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ext/exStart.h"
#include "mman/mmAllocStress.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRegistry.h"
#include "tran/nPIC.h"
#include "tran/tInternal.h"
#include "tran/txPrims.h"
#include "tranFixture.h"

using namespace trantest;

namespace {

const int32_t boundaryValues[] = {0, 1, -1, 2, 3, 7, 127, 128, -128, 255, 256, 1000, -1000,
                                  536870911, 536870910, -536870912, -536870911, 268435456, -268435456};

class Generator {
 public:
  // wide: the forms below that CI's seed leaves out (min: and max:, blocks
  // kept in temps, detect:ifNone: and inject:into:, non-local returns from
  // collection blocks, Double tests in loops, getters and setters of a
  // made object, and a helper per method answering an and: / or: chain of
  // its arguments), so that the same seed makes other methods with it.
  // deep: more statements and deeper expressions as well.
  Generator(uint32_t seed, bool wide, bool deep) : rng(seed), wide(wide), deep(deep) {}

  int below(int n) { return (int)(rng() % (uint32_t)n); }

  std::string literal() {
    int32_t v = boundaryValues[below(sizeof boundaryValues / sizeof boundaryValues[0])];
    return v < 0 ? "(" + std::to_string(v) + ")" : std::to_string(v);
  }

  std::string atom() {
    if (inHelper) {
      switch (below(5)) {
        case 0: return "x";
        case 1: return "y";
        case 2: return "self geta";
        default: return literal();
      }
    }
    switch (below(9)) {
      case 7: return "self geta";
      case 8: return below(2) ? "(P new) k" : "(Q new) k";
      case 0: return "x";
      case 1: return "y";
      case 2: return "a";
      case 3: return "t1";
      case 4: return "(arr at: 1)";
      default: return literal();
    }
  }

  std::string intExpr(int depth) {
    if (depth <= 0) return atom();
    if (wide && !inHelper && below(4) == 0) return wideIntExpr(depth);
    if (inHelper) {
      // Of the arguments alone: a helper has no temps.
      switch (below(5)) {
        case 0: return "(" + intExpr(depth - 1) + " + " + intExpr(depth - 1) + ")";
        case 1: return "(" + intExpr(depth - 1) + " - " + intExpr(depth - 1) + ")";
        case 2: return "(" + intExpr(depth - 1) + (below(2) ? " bitAnd: " : " * ") + intExpr(depth - 1) + ")";
        case 3: return "((" + intExpr(depth - 1) + " asDouble * 0.5d) truncated)";
        default: return atom();
      }
    }
    switch (below(15)) {
      case 14: return "(" + doubleExpr(depth - 1) + " truncated)";
      case 10: return "(" + intExpr(depth - 1) + " * " + intExpr(depth - 1) + ")";
      case 11: return "(" + intExpr(depth - 1) + (below(2) ? " // " : " \\\\ ") + (below(2) ? "7" : "(" + intExpr(depth - 1) + " bitOr: 1)") + ")";
      case 12: return "(" + intExpr(depth - 1) + (below(2) ? " bitAnd: " : " bitOr: ") + intExpr(depth - 1) + ")";
      case 13: return below(2) ? "arr size" : "(arr at: 1 put: " + intExpr(depth - 1) + ")";
      case 0:
      case 1: return "(" + intExpr(depth - 1) + " + " + intExpr(depth - 1) + ")";
      case 2:
      case 3: return "(" + intExpr(depth - 1) + " - " + intExpr(depth - 1) + ")";
      case 4: return "(" + boolExpr(depth - 1) + " ifTrue: [" + intExpr(depth - 1) + "] ifFalse: [" + intExpr(depth - 1) + "])";
      case 5: return "(self h: " + intExpr(depth - 1) + ")";
      case 6: return "((" + std::string(below(2) ? "P" : "Q") + " new) f: " + intExpr(depth - 1) + ")";
      case 7: return "([:v | v + " + atom() + "] value: " + intExpr(depth - 1) + ")";
      case 8: return "((" + intExpr(depth - 1) + " + 1) + 2)";
      case 9: return reuse(depth - 1);
      default: return atom();
    }
  }

  // Double arithmetic on the integers (never a zero divisor, never an
  // infinity): the results come back through truncated and comparisons.
  std::string doubleExpr(int depth) {
    if (depth <= 0 || below(3) == 0) {
      static const char *const constants[] = {"1.5d", "0.1d", "-2.25d"};
      switch (below(5)) {
        case 0: return "(" + atom() + " asDouble)";
        case 1: return constants[below(3)];
        case 4: return inHelper ? "(y asDouble)" : "d";
        default: return "(" + intExpr(depth - 1) + " asDouble)";
      }
    }
    static const char *const ops[] = {" + ", " - ", " * "};
    if (below(4) == 0) return "(" + doubleExpr(depth - 1) + " / " + (below(2) ? "3.0d" : "-0.5d") + ")";
    return "(" + doubleExpr(depth - 1) + ops[below(3)] + doubleExpr(depth - 1) + ")";
  }

  // A variable compared and then used again on each branch: the
  // comparison's exits carry what they proved into the branches.
  std::string reuse(int depth) {
    static const char *const vars[] = {"x", "y", "a", "t1"};
    static const char *const ops[] = {"<", ">", "<=", ">="};
    std::string v = vars[below(4)];
    std::string test = "(" + v + " " + ops[below(4)] + " " + (below(3) ? literal() : atom()) + ")";
    std::string yes = "(" + v + " + " + literal() + ")", no = "(" + v + " - " + (below(2) ? literal() : intExpr(depth)) + ")";
    switch (below(3)) {
      case 0: return "(" + test + " ifTrue: [" + yes + "] ifFalse: [" + no + "])";
      case 1: return "(" + test + " ifFalse: [" + no + "] ifTrue: [" + yes + "])";
      default: return "(" + test + " ifTrue: [" + v + "] ifFalse: [(" + v + " + 1) + " + literal() + "])";
    }
  }

  // A block parameter's name that no enclosing block uses.
  std::string fresh(const char *base) { return base + std::to_string(++names); }

  std::string wideIntExpr(int depth) {
    switch (below(8)) {
      case 0: return "(" + intExpr(depth - 1) + (below(2) ? " min: " : " max: ") + intExpr(depth - 1) + ")";
      case 1: return "((" + intExpr(depth - 1) + " max: " + literal() + ") min: " + literal() + ")";
      case 2: return "(blk value: " + intExpr(depth - 1) + ")";
      case 3:
      {
        std::string k = fresh("k");
        return "(#(3 5 7) detect: [:" + k + " | " + k + (below(2) ? " >= " : " < ") + intExpr(depth - 1) +
               "] ifNone: [" + intExpr(depth - 1) + "])";
      }
      case 4: {
        std::string sum = fresh("s"), k = fresh("k");
        return "(#(1 2 3) inject: " + intExpr(depth - 1) + " into: [:" + sum + " :" + k + " | " + sum +
               (below(2) ? " + " : " - ") + k + "])";
      }
      case 5: return below(2) ? "r uu" : "(r bump: " + intExpr(depth - 1) + "; uu)";
      case 6: return "(" + boolExpr(depth - 1) + " ifTrue: [" + atom() + "] ifFalse: [" + literal() + "])";
      default:
      {
        std::string p = fresh("p"), q = fresh("q");
        return "([:" + p + " :" + q + " | " + p + " < " + q + " ifTrue: [^" + intExpr(depth - 1) + "]. " + q + " - " + p +
               "] value: " + intExpr(depth - 1) + " value: " + intExpr(depth - 1) + ")";
      }
    }
  }

  std::string boolExpr(int depth) {
    static const char *const ops[] = {"<", ">", "<=", ">=", "=", "~=", "=="};
    if (wide && !inHelper && below(5) == 0) {
      switch (below(4)) {
        case 0: return "(self q" + std::to_string(current) + ": " + intExpr(depth) + " y: " + intExpr(depth) + ")";
        case 1: return "(" + intExpr(depth) + " between: " + literal() + " and: " + literal() + ")";
        case 2: {
          std::string k = fresh("k");
          return "(#(1 2 3) anySatisfy: [:" + k + " | " + k + " * 1000 > " + intExpr(depth) + "])";
        }
        default: return "((" + doubleExpr(depth) + " max: d) " + (below(2) ? "< " : ">= ") + doubleExpr(depth) + ")";
      }
    }
    // and: / or: whose last comparison's Boolean a jump takes to the test.
    if (depth > 0 && below(5) == 0)
      return "(" + boolExpr(depth - 1) + (below(2) ? " and: [" : " or: [") + boolExpr(depth - 1) + "])";
    if (depth > 0 && below(8) == 0) return "(" + boolExpr(depth - 1) + " not)";
    if (below(6) == 0) return "(" + doubleExpr(depth) + " " + ops[below(4)] + " " + doubleExpr(depth) + ")";
    std::string l = intExpr(depth), r = intExpr(depth);
    if (below(4) == 0) r = literal();
    if (below(5) == 0) l = literal();
    return "(" + l + " " + ops[below(7)] + " " + r + ")";
  }

  std::string wideStatement(int depth) {
    switch (below(8)) {
      case 0:
        return "n := 0. [n < " + std::to_string(1 + below(4)) + (below(2) ? " and: [d < " : " and: [d >= ") +
               (below(2) ? "1.5d" : "(" + intExpr(depth) + " asDouble)") + "]] whileTrue: [d := d " +
               (below(2) ? "+ 0.75d" : "* -2.0d") + ". n := n + 1]";
      case 1:
      {
        std::string k = fresh("k");
        return "#(1 2 3) detect: [:" + k + " | " + k + " = " + std::to_string(1 + below(4)) + " ifTrue: [^" +
               intExpr(depth) + "]. false] ifNone: [a := " + intExpr(depth) + "]";
      }
      case 2: return "blk := [:v | v " + std::string(below(2) ? "* 2 + " : "- ") + atom() + "]. t1 := blk value: t1";
      case 3: return "r u: " + intExpr(depth) + " v: " + intExpr(depth);
      case 4: return "self seta: " + intExpr(depth) + ". t1 := t1 + self geta";
      case 5: return "t1 := (t1 max: " + literal() + ") min: " + intExpr(depth);
      case 6:
      {
        std::string k = fresh("k");
        return "#(1 2 3) reverseDo: [:" + k + " | " + boolExpr(depth - 1) + " ifTrue: [^{" + k + ". " +
               intExpr(depth - 1) + "}]]";
      }
      default: return "t1 := " + wideIntExpr(depth);
    }
  }

  // The helper q<k>: x y: of method k: an and: / or: chain (or its not)
  // of comparisons of the arguments, answered.
  std::string helper(int k) {
    inHelper = true;
    std::string body;
    switch (below(4)) {
      case 0: body = "^" + boolExpr(1) + " and: [" + boolExpr(1) + "]"; break;
      case 1: body = "^" + boolExpr(1) + " or: [" + boolExpr(1) + " and: [" + boolExpr(1) + "]]"; break;
      case 2: body = "x " + std::string(below(2) ? "<" : ">=") + " " + literal() + " ifTrue: [^" + boolExpr(1) + "].\n\t^(" + boolExpr(1) + ") not"; break;
      default: body = "^(" + boolExpr(1) + " or: [" + boolExpr(1) + "]) not"; break;
    }
    inHelper = false;
    return "q" + std::to_string(k) + ": x y: y\n\t" + body;
  }

  std::string statement(int depth) {
    if (wide && below(3) == 0) return wideStatement(depth);
    switch (below(11)) {
      case 8: return "a < " + literal() + " ifTrue: [a := a + 1] ifFalse: [a := a - " + literal() + "]";
      case 9:
        return "n := " + std::to_string(below(5) - 2) + ". [n >= " + std::to_string(below(4)) +
               "] whileFalse: [n := n + 1. t1 := n - t1]";
      case 10: return "t1 := " + reuse(depth);
      case 0: return "t1 := " + intExpr(depth);
      case 1: return "a := " + intExpr(depth);
      case 2: return "arr at: 1 put: " + intExpr(depth);
      case 3: return "old at: 2 put: " + intExpr(depth);
      case 4: return "1 to: " + std::to_string(below(5)) + " do: [:i | t1 := t1 + i + " + atom() + "]";
      case 5:
        if (below(2)) return "n := 0. [n < " + std::to_string(below(4)) + " and: [t1 <= " + literal() + "]] whileTrue: [n := n + 1. t1 := t1 + " + atom() + "]";
        return "n := 0. [n < " + std::to_string(below(4)) + "] whileTrue: [n := n + 1. t1 := t1 - " + atom() + "]";
      case 6: return "#(1 2 3) do: [:k | k = " + std::to_string(1 + below(4)) + " ifTrue: [^" + intExpr(depth) + "]]";
      default: return boolExpr(depth) + " ifTrue: [t1 := " + intExpr(depth) + "] ifFalse: [a := " + intExpr(depth) + "]";
    }
  }

  // A method m<k>: x y, its body statements then a final answer.
  // wide: its helper q<k> follows in the same text.
  std::string method(int k) {
    std::ostringstream s;
    current = k;
    std::string help = wide ? helper(k) + "!\n" : "";
    s << help << "m" << k << ": x y: y\n\t| t1 n arr d str" << (wide ? " blk r" : "")
      << " |\n\tt1 := 0.\n\td := x asDouble / 7.0d.\n\tarr := Array new: 3.\n\tarr at: 1 put: x.\n";
    if (wide) s << "\tblk := [:v | v + " << atom() << "].\n\tr := R u: y v: x.\n";
    int count = deep ? 2 + below(6) : 1 + below(4);
    for (int i = 0; i < count; i++) s << "\t" << statement(deep ? 3 : 2) << ".\n";
    // Subscripts whose index the loop's test proved a SmallInteger (no
    // random choice: the other statements stay as they were).
    s << "\t1 to: 3 do: [:i | arr at: i put: i. a := a - (arr at: i)].\n";
    // Loops that send nothing: their subscripts are hoisted.
    s << "\t1 to: 2 do: [:i | arr at: i put: 5].\n\t1 to: 3 do: [:i | a := a + (arr at: i)].\n";
    // A counted loop whose body is a run of Double arithmetic.
    s << "\tn := 0.\n\t[n < 3] whileTrue: [d := (d * 0.5d) - 0.25d. n := n + 1].\n\tt1 := t1 + d truncated.\n";
    // An object made and filled at once, and a setter of the receiver (young
    // or old, given a SmallInteger or a LargeInteger).
    s << "\tself seta: (R u: t1 v: a) sum.\n";
    // Byte copies into a new string: from another string, empty, and
    // within the string downwards and upwards (its ranges from x and y).
    s << "\tstr := 'abcdefgh' copy.\n\tn := x \\\\ 7 + 1.\n"
         "\tstr replaceFrom: n to: n + 1 with: 'pqrs' startingAt: y \\\\ 3 + 1.\n"
         "\tstr replaceFrom: n to: n - 1 with: 'pq' startingAt: 2.\n"
         "\tstr replaceFrom: 1 to: 8 - n with: str startingAt: n + 1.\n"
         "\tstr replaceFrom: n + 1 to: 8 with: str startingAt: 1.\n"
         "\tt1 := t1 + (str at: n) asInteger + (str at: 8) asInteger.\n";
    s << "\t^{" << intExpr(deep ? 4 : 3) << ". t1. a. arr at: 1. old at: 2}\n";
    return s.str();
  }

 private:
  std::mt19937 rng;
  bool wide, deep;
  bool inHelper = false;
  int current = 0;
  int names = 0;
};

// CI's seed and count; QUELMAR_DIFF_SEED and QUELMAR_DIFF_COUNT choose
// others (scripts/fuzz.sh diff runs a range of seeds).
constexpr int defaultMethodCount = 60;
constexpr uint32_t defaultSeed = 20261214;

long fromEnvironment(const char *name, long fallback) {
  const char *text = getenv(name);
  if (text == nullptr || *text == 0) return fallback;
  char *end;
  long v = strtol(text, &end, 10);
  return *end == 0 ? v : fallback;
}

uint32_t seed = (uint32_t)fromEnvironment("QUELMAR_DIFF_SEED", defaultSeed);
int methodCount = (int)std::max(1L, std::min(2000L, fromEnvironment("QUELMAR_DIFF_COUNT", defaultMethodCount)));
// QUELMAR_DIFF_WIDE=1: the generator's wider forms (not CI's); 2: deeper too.
long wideForms = fromEnvironment("QUELMAR_DIFF_WIDE", 0);

// QUELMAR_DIFF_FILE names a file of methods to run in place of the
// generated ones (m0, m1, ..., each ending in a line with ! alone), to
// minimise a method that disagreed.
std::vector<std::string> methodsFromFile(const char *path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::vector<std::string> out;
  std::string all = text.str(), end = "\n!\n";
  for (size_t at = 0; at < all.size();) {
    size_t next = all.find(end, at);
    std::string chunk = all.substr(at, next == std::string::npos ? std::string::npos : next - at);
    if (chunk.find_first_not_of(" \t\n") != std::string::npos) out.push_back(chunk);
    if (next == std::string::npos) break;
    at = next + end.size();
  }
  return out;
}

// Whether the run is CI's (its seed, count and forms), whose methods are
// known to reach every switch: other runs only compare the answers.
bool evidence = true;

std::vector<std::string> methodSources() {
  evidence = seed == defaultSeed && methodCount == defaultMethodCount && wideForms == 0 &&
             getenv("QUELMAR_DIFF_FILE") == nullptr;
  Generator g(seed, wideForms >= 1, wideForms >= 2);
  std::vector<std::string> out;
  if (const char *path = getenv("QUELMAR_DIFF_FILE")) {
    out = methodsFromFile(path);
    methodCount = (int)out.size();
    return out;
  }
  for (int k = 0; k < methodCount; k++) out.push_back(g.method(k));
  // Sums and differences with a constant as a send's one argument, with
  // self, a temp and a send's answer below them, overflowing at the edges.
  out.push_back("m" + std::to_string(methodCount) +
                ": x y: y\n\t| d |\n\td := self.\n\t^(self h: x - 1) + (d h: y + 536870911) + (self h: (self h: x + 3) - 2)");
  // Arguments compared first, in the registers they came in; answers at the
  // comparisons' exits; the branches' operations on the compared argument.
  out.push_back("m" + std::to_string(methodCount + 1) +
                ": x y: y\n\tx > 5 ifTrue: [^y].\n\t^(self h: x - 1) + (self h: y - 2)");
  out.push_back("m" + std::to_string(methodCount + 2) + ": x y: y\n\ty < 3 ifFalse: [^x].\n\t^self h: y + 536870911");
  out.push_back("m" + std::to_string(methodCount + 3) + ": x y: y\n\t^y <= 0 ifTrue: [self h: x] ifFalse: [y]");
  // Sums answered before the frame, overflowing at the edges and given a
  // Double; leaf returns taken and not.
  out.push_back("m" + std::to_string(methodCount + 4) +
                ": x y: y\n\t| r |\n\tr := R u: x v: y.\n\t^{r diff. r plus: y. r from: x. r add: x to: y. r inc. r below. "
                "r less: y. (R u: x asDouble v: y) sum truncated. r leaf. (R u: nil v: x) leaf. r other. (R u: x v: 7) other}");
  // Comparisons that return what they decide: Booleans returned at the
  // exits (also through jumps, and of Doubles), a branch that answers true
  // or false, a fall-through whose answer reaches its return through a jump.
  out.push_back("m" + std::to_string(methodCount + 5) +
                ": x y: y\n\t^{self is: x before: y. self is: y + 536870911 before: x. self dless: x than: y. "
                "self twice: x over: y}");
  // Instance variables compared with constants before the frame build:
  // SmallIntegers at the edges, and LargeIntegers that take the frame.
  out.push_back("m" + std::to_string(methodCount + 6) +
                ": x y: y\n\t| r |\n\ta := x.\n\tr := {self aBelow. self aZero. self aNotOne}.\n"
                "\ta := y + 536870911.\n\t^{r. self aBelow. self aZero. self aNotOne}");
  // One send site over eight classes (a closed PIC of them all), the cases
  // met in one order and then another.
  out.push_back("m" + std::to_string(methodCount + 7) +
                ": x y: y\n\t| s all |\n\tall := {P new. Q new. K1 new. K2 new. K3 new. K4 new. K5 new. K6 new}.\n"
                "\ts := x.\n\t1 to: 2 do: [:r | all do: [:e | s := s + e k]. all reversed do: [:e | s := s - (e k * y)]].\n\t^s");
  // Eight classes that answer constants of their own (a hashed PIC's table
  // of values), and seven that answer one inherited getter.
  out.push_back("m" + std::to_string(methodCount + 8) +
                ": x y: y\n\t| all r |\n\tall := {P new. Q new. K1 new. K2 new. K3 new. K4 new. K5 new. K6 new}.\n"
                "\tr := Array new: 16.\n\t1 to: 2 do: [:i | 1 to: 8 do: [:j |\n"
                "\t\tr at: i - 1 * 8 + j put: (all at: (i = 1 ifTrue: [j] ifFalse: [9 - j])) c]].\n\t^r");
  out.push_back("m" + std::to_string(methodCount + 9) +
                ": x y: y\n\t| all r |\n\tall := {G1 new g: x. G2 new g: y. G3 new g: 3. G4 new g: x. G5 new g: nil. "
                "G6 new g: y. G7 new g: x + y}.\n"
                "\tr := Array new: 14.\n\t1 to: 2 do: [:i | 1 to: 7 do: [:j |\n"
                "\t\tr at: i - 1 * 7 + j put: (all at: (i = 1 ifTrue: [j] ifFalse: [8 - j])) g]].\n\t^r");
  // Sums stored into instance variables before the frame (overflowing into
  // a LargeInteger that the frame's code stores), and min: and max:
  // answered before it (a Double takes the frame).
  out.push_back("m" + std::to_string(methodCount + 10) +
                ": x y: y\n\t| r |\n\tr := R u: x v: y.\n\tr bump: y; drop; grow.\n"
                "\t^{r uu. r vv. x min: y. y max: x. x min: x. (x max: y asDouble) truncated}");
  // New objects stored through setters into the receiver (old or young)
  // and into its Array (new or old), read back through getters after the
  // allocations that follow.
  out.push_back("m" + std::to_string(methodCount + 11) +
                ": x y: y\n\t| o r |\n\to := self getOld.\n\tself setOld: o copy.\n\tself getOld at: 2 put: x + 1.\n"
                "\tr := R u: x v: y.\n\to at: 3 put: r.\n\tr bump: y; drop.\n\tself seta: r.\n"
                "\t^{self geta uu. (o at: 3) vv. self getOld at: 2. o at: 2. self getOld == o}");
  // A block kept in a temp, a loop whose test compares Doubles, and
  // non-local returns from detect:ifNone:'s blocks and from do:'s.
  out.push_back("m" + std::to_string(methodCount + 12) +
                ": x y: y\n\t| blk d n found |\n\tblk := [:v | (v max: y) min: 1000].\n\td := (x \\\\ 1000) asDouble.\n"
                "\tn := 0.\n\t[n < 5 and: [d < 5000.0d]] whileTrue: [d := d * 2.0d + 1.5d. n := n + 1].\n"
                "\tfound := #(3 5 7) detect: [:k | (blk value: k) > (y \\\\ 8)] ifNone: [^{n. d truncated. blk value: x}].\n"
                "\t#(1 2 3) do: [:k | k = found ifTrue: [^{k. blk value: x + y. d truncated}]].\n"
                "\t^{found. n. (blk value: x) - (blk value: y)}");
  // A small block whose non-local return (its direct path some 85 bytes at
  // once) once ran past the room the block's estimate left.
  out.push_back("m" + std::to_string(methodCount + 13) +
                ": x y: y\n\t| blk |\n\tblk := [:v | v].\n"
                "\t^[:p :q | p < q ifTrue: [^blk value: (x + (Q new) k)]. q - p] value: 128 value: y");
  return out;
}

std::string library(const std::vector<std::string> &methods) {
  std::string s =
      "Object subclass: #D instanceVariableNames: 'a old' classVariableNames: '' package: 'T'!\n"
      "Object subclass: #P instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
      "Object subclass: #Q instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
      "!P methodsFor: 'x'!\nf: v\n\t^v + 1\n!\nk\n\t^7\n! !\n"
      "!Q methodsFor: 'x'!\nf: v\n\t^v - 536870911\n!\nk\n\t^-70000\n! !\n"
      "Object subclass: #K1 instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
      "K1 subclass: #K2 instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
      "Object subclass: #K3 instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
      "Object subclass: #K4 instanceVariableNames: 'w' classVariableNames: '' package: 'T'!\n"
      "K4 subclass: #K5 instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
      "Object subclass: #K6 instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
      "!K1 methodsFor: 'x'!\nk\n\t^11\n! !\n!K3 methodsFor: 'x'!\nk\n\t^-536870912\n! !\n"
      "!K4 methodsFor: 'x'!\nk\n\t^w ifNil: [w := 14]\n! !\n!K5 methodsFor: 'x'!\nk\n\t^super k + 1\n! !\n"
      "!K6 methodsFor: 'x'!\nk\n\t^536870911\n! !\n"
      "!P methodsFor: 'x'!\nc\n\t^1\n! !\n!Q methodsFor: 'x'!\nc\n\t^true\n! !\n"
      "!K1 methodsFor: 'x'!\nc\n\t^-536870912\n! !\n!K3 methodsFor: 'x'!\nc\n\t^nil\n! !\n"
      "!K4 methodsFor: 'x'!\nc\n\t^$a\n! !\n!K6 methodsFor: 'x'!\nc\n\t^536870911\n! !\n"
      "Object subclass: #G1 instanceVariableNames: 'f g' classVariableNames: '' package: 'T'!\n"
      "!G1 methodsFor: 'x'!\ng\n\t^g\n!\ng: v\n\tg := v\n! !\n"
      "G1 subclass: #G2 instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
      "G1 subclass: #G3 instanceVariableNames: 'h' classVariableNames: '' package: 'T'!\n"
      "G2 subclass: #G4 instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
      "G1 subclass: #G5 instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
      "G3 subclass: #G6 instanceVariableNames: 'i j' classVariableNames: '' package: 'T'!\n"
      "G1 subclass: #G7 instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
      "Object subclass: #R instanceVariableNames: 'u v' classVariableNames: '' package: 'T'!\n"
      "!R methodsFor: 'x'!\nu: x v: y\n\tu := x.\n\tv := y\n!\nsum\n\t^u + v\n!\n"
      "diff\n\t^v - u\n!\nplus: x\n\t^u + x\n!\nfrom: x\n\t^x - v\n!\nadd: x to: y\n\t^y + x\n!\n"
      "inc\n\t^u + 1\n!\nbelow\n\t^300 - v\n!\nless: x\n\t^-1000 + x\n!\n"
      "leaf\n\tu == nil ifTrue: [^3].\n\t^u + 1\n!\nother\n\tv ~~ 7 ifFalse: [^u].\n\t^v\n!\n"
      "bump: x\n\tu := u + x\n!\ndrop\n\tv := v - 3\n!\ngrow\n\tu := u + v\n!\nuu\n\t^u\n!\nvv\n\t^v\n! !\n"
      "!R class methodsFor: 'x'!\nu: x v: y\n\t^self new u: x v: y\n! !\n"
      "!D methodsFor: 'x'!\n"
      "geta\n\t^a\n!\ngetOld\n\t^old\n!\nsetOld: v\n\told := v\n!\n"
      "seta: v\n\ta := v\n!\n"
      "setUp: anArray\n\ta := 5.\n\told := anArray\n!\n"
      "h: v\n\t^v - 1\n!\n"
      "is: v before: w\n\t^v < w or: [v = w and: [(self h: v) < w]]\n!\n"
      "dless: v than: w\n\t^(v asDouble / 7.0d) < w asDouble\n!\n"
      "aBelow\n\t^a < 100\n!\naZero\n\t^a = 0\n!\naNotOne\n\t^a ~= 1\n!\n"
      "twice: v over: w\n\t^v >= w ifTrue: [self h: v] ifFalse: [v < 0 ifTrue: [w] ifFalse: [v]]\n!\n";
  // Each method is run through a caller: a non-local return needs a home
  // that has a sender. The caller answers an error that the method raised
  // (an invalid bytecode where a translation refused it, say) with its
  // text: unhandled, it would end the process, and this test has no other
  // to go on with, so the run would never end.
  for (size_t k = 0; k < methods.size(); k++)
    s += methods[k] + "!\nc" + std::to_string(k) + ": x y: y\n\t^[self m" + std::to_string(k) +
         ": x y: y] on: Error do: [:e | e return: {#raised. e messageText}]\n!\n";
  return s + "! !\n";
}

struct Mode {
  const char *name;
  int translatedPrims, record, maxIndex;
  int site;     // sends answered at the site (subscripts, SmallInteger and Double operations and runs of them, getters, new), young setters and the lean forms
  bool stress;  // a scavenge at every allocation, the heap verified after each
};
const Mode modes[] = {{"all on", 1, 1, 22, 1, false},
                      {"all on but the record", 1, 0, 22, 1, false},
                      {"all on but the sites", 1, 1, 22, 0, false},
                      {"no translated primitives, no record", 0, 0, 22, 1, false},
                      {"nothing inlined", 0, 0, -1, 0, false},
                      {"all on, scavenging at every allocation", 1, 1, 22, 1, true}};

class Differential : public TranslatorTest {
 protected:
  void SetUp() override {}
  void TearDown() override {}

  // A SmallInteger, large integer, Boolean, nil, Array or String as text.
  std::string describe(Oop o) {
    return describeValue(o, [](Oop x) {
      if (!isHeapOop(x) || hasPointers(hdr(x))) return std::string("<object>");
      return "'" + std::string((const char *)bytesOf(hdr(x)), byteSize(hdr(x))) + "'";
    });
  }

  std::vector<std::string> runAll(const Mode &mode, const std::vector<std::string> &methods) {
    int savedTP = enableTP, savedTFP = enableTFP;
    enableTP = enableTFP = mode.translatedPrims;
    TranslatorTest::SetUp();
    enableASOpt = enableROpt = enableLIOpt = mode.record;
    enableSiteSubscripts = enableSiteIntegers = enableSiteDoubles = enableSiteAccessors = enableLeanForms = mode.site;
    enableSiteDoubleChains = enableDoubleLoops = enableLeanReturn = enableLeanEntry = enableSwappedOperands = mode.site;
    enableDeferredPush = enableLeanPICCheck = enableArgumentRegisters = enableReturnExits = mode.site;
    enableBlockRoutines = enableDirectReturn = enableBlockValueCache = mode.site;
    enableThroughJumps = enableReturnAtJump = enableSiteNot = enableDirectStoreExits = mode.site;
    enableCodeBounds = mode.site;
    enableBranchReturnExits = enableBooleanReturns = enableFramelessTests = mode.site;
    enableSiteNew = enableYoungSetters = enableFramelessSums = enableLeafReturns = mode.site;
    enableHashedPICs = enablePICAnswers = mode.site;
    enableFramelessSumStores = enableFramelessChoices = enableStoreKeepsBody = mode.site;
    // Stores of what the record proved a SmallInteger.
    enableIntegerStores = mode.record;
    // The byte copy in line is a translated primitive's, off with the sites.
    enableTranslatedByteCopy = mode.site;
    // The loops' back-edges that skip the head's test use the record's paths.
    enableLoopHeadSkip = mode.record;
    enableFallThroughRecord = enableSiteKnownOperands = mode.record;
    // Hoisted subscripts take the index that the record proved.
    enableHoistedSubscripts = mode.record;
    uint32_t sitesBefore = siteSpecialisations, chainsBefore = doubleChains, skipsBefore = loopHeadSkips;
    uint32_t loopsBefore = doubleLoops;
    uint32_t swapsBefore = swappedOperands, deferredBefore = deferredPushes, entriesBefore = deferredPushEntries;
    uint32_t argumentsBefore = argumentRegisterCompares, exitsBefore = returnExits;
    uint32_t newsBefore = siteNews, settersBefore = youngSetters;
    uint32_t sumsBefore = framelessSums, leavesBefore = leafReturns;
    uint32_t knownBefore = siteKnownOperands, hoistedBefore = hoistedSubscripts;
    uint32_t throughBefore = throughJumpBranches, returnsBefore = returnsAtJumps, notBefore = notSites;
    uint32_t blockCachesBefore = blockValueCaches, storeExitsBefore = directStoreExits;
    uint32_t codeBoundsBefore = codeBounds;
    uint32_t byteCopiesBefore = translatedByteCopies;
    uint32_t branchReturnsBefore = branchReturnExits, booleanReturnsBefore = booleanReturns;
    uint32_t testsBefore = framelessTests;
    uint32_t sumStoresBefore = framelessSumStores, choicesBefore = framelessChoices, intStoresBefore = integerStores;
    loadOnKernel(library(methods));
    tsMaxIndex = mode.maxIndex;
    if (mode.stress) {
      EXPECT_TRUE(startAllocStress("0"));
    }
    std::vector<std::string> answers;
    uint32_t carriedBefore = optCarriedReFixes;
    const int32_t args[][2] = {{0, 0}, {3, -7}, {536870911, 1}, {-536870912, -1}, {268435456, 268435455}};
    for (size_t k = 0; k < methods.size(); k++) {
      for (const auto &xy : args) {
        // A receiver in new space holding an old Array, and one in old
        // space holding a new one: stores cross the spaces both ways.
        for (bool young : {false, true}) {
          Oop oldArray = oopOf(allocInOldSpace(sysOop(arrayClassX), 0, 12, flagsPointers, nilOop(), 1));
          Oop receiver;
          if (young) {
            receiver = oopOf(allocInNewSpace(cls("D"), 2, 8, flagsPointers, nilOop()));
            slotsOf(hdr(receiver))[1] = oldArray;
            slotsOf(hdr(receiver))[0] = smi(5);
          } else {
            receiver = instance("D");
            Oop newArray = oopOf(allocInNewSpace(sysOop(arrayClassX), 0, 12, flagsPointers, nilOop()));
            run("D", "setUp:", receiver, {newArray});
          }
          std::string selector = "c" + std::to_string(k) + ":y:";
          answers.push_back(describe(run("D", selector, receiver, {smi(xy[0]), smi(xy[1])})));
        }
      }
    }
    // Records that came with a jump were used (and only when asked for).
    if (mode.record) {
      if (evidence) {
        EXPECT_GT(optCarriedReFixes, carriedBefore);
      }
    } else {
      EXPECT_EQ(optCarriedReFixes, carriedBefore);
    }
    if (mode.stress) {
      EXPECT_GT(allocStressScavenges, 0u);
      stopAllocStress();
    }
    if (mode.record && mode.maxIndex >= 0) {
      if (evidence) {
        EXPECT_GT(loopHeadSkips, skipsBefore);
        EXPECT_GT(integerStores, intStoresBefore);
      }
    } else if (!mode.record) {
      EXPECT_EQ(loopHeadSkips, skipsBefore);
      EXPECT_EQ(siteKnownOperands, knownBefore);
      EXPECT_EQ(hoistedSubscripts, hoistedBefore);
      EXPECT_EQ(deferredPushEntries, entriesBefore);
      EXPECT_EQ(integerStores, intStoresBefore);
    }
    if (evidence && mode.record && mode.site && mode.maxIndex >= 0) {
      EXPECT_GT(siteKnownOperands, knownBefore);
      EXPECT_GT(hoistedSubscripts, hoistedBefore);
      EXPECT_GT(deferredPushEntries, entriesBefore);
    }
    // Sites were specialised (and only when asked for).
    if (mode.site && mode.maxIndex >= 0) {
      if (evidence) {
        EXPECT_GT(siteSpecialisations, sitesBefore);
        EXPECT_GT(swappedOperands, swapsBefore);
        EXPECT_GT(deferredPushes, deferredBefore);
        EXPECT_GT(argumentRegisterCompares, argumentsBefore);
        EXPECT_GT(returnExits, exitsBefore);
        EXPECT_GT(branchReturnExits, branchReturnsBefore);
        EXPECT_GT(booleanReturns, booleanReturnsBefore);
        EXPECT_GT(framelessTests, testsBefore);
        EXPECT_GT(framelessSumStores, sumStoresBefore);
        EXPECT_GT(framelessChoices, choicesBefore);
        EXPECT_GT(youngSetters, settersBefore);
        EXPECT_GT(framelessSums, sumsBefore);
        EXPECT_GT(leafReturns, leavesBefore);
        EXPECT_GT(throughJumpBranches, throughBefore);
        EXPECT_GT(returnsAtJumps, returnsBefore);
        EXPECT_GT(notSites, notBefore);
        // Runs of Double operations, the block-value caches' routines and new
        // at the site stand for translated primitives only.
        if (mode.translatedPrims) {
          EXPECT_GT(blockValueCaches, blockCachesBefore);
          EXPECT_GT(directStoreExits, storeExitsBefore);
          EXPECT_GT(codeBounds, codeBoundsBefore);
          EXPECT_GT(siteNews, newsBefore);
          EXPECT_GT(doubleChains, chainsBefore);
          EXPECT_GT(doubleLoops, loopsBefore);
          EXPECT_GT(translatedByteCopies, byteCopiesBefore);
        }
      }
    } else if (!mode.site) {
      EXPECT_EQ(siteSpecialisations, sitesBefore);
      EXPECT_EQ(swappedOperands, swapsBefore);
      EXPECT_EQ(deferredPushes, deferredBefore);
      EXPECT_EQ(argumentRegisterCompares, argumentsBefore);
      EXPECT_EQ(returnExits, exitsBefore);
      EXPECT_EQ(branchReturnExits, branchReturnsBefore);
      EXPECT_EQ(booleanReturns, booleanReturnsBefore);
      EXPECT_EQ(framelessTests, testsBefore);
      EXPECT_EQ(framelessSumStores, sumStoresBefore);
      EXPECT_EQ(framelessChoices, choicesBefore);
      EXPECT_EQ(throughJumpBranches, throughBefore);
      EXPECT_EQ(returnsAtJumps, returnsBefore);
      EXPECT_EQ(notSites, notBefore);
      EXPECT_EQ(blockValueCaches, blockCachesBefore);
      EXPECT_EQ(directStoreExits, storeExitsBefore);
      EXPECT_EQ(codeBounds, codeBoundsBefore);
      EXPECT_EQ(siteNews, newsBefore);
      EXPECT_EQ(youngSetters, settersBefore);
      EXPECT_EQ(framelessSums, sumsBefore);
      EXPECT_EQ(leafReturns, leavesBefore);
      EXPECT_EQ(doubleChains, chainsBefore);
      EXPECT_EQ(doubleLoops, loopsBefore);
      EXPECT_EQ(translatedByteCopies, byteCopiesBefore);
    }
    tsMaxIndex = 22;
    enableASOpt = enableROpt = enableLIOpt = 1;
    enableSiteSubscripts = enableSiteIntegers = enableSiteDoubles = enableSiteDoubleChains = enableLeanForms = 1;
    enableDoubleLoops = 1;
    enableLeanReturn = enableLoopHeadSkip = enableLeanEntry = enableSwappedOperands = enableDeferredPush = enableLeanPICCheck = 1;
    enableBlockRoutines = enableDirectReturn = enableBlockValueCache = enableSiteNew = enableYoungSetters = 1;
    enableFramelessSums = enableLeafReturns = 1;
    enableThroughJumps = enableReturnAtJump = enableSiteNot = enableArgumentRegisters = enableReturnExits = 1;
    enableBranchReturnExits = enableBooleanReturns = enableFramelessTests = 1;
    enableHashedPICs = enablePICAnswers = 1;
    enableDirectStoreExits = enableCodeBounds = 1;
    enableFramelessSumStores = enableFramelessChoices = enableStoreKeepsBody = enableIntegerStores = 1;
    enableFallThroughRecord = enableSiteKnownOperands = enableHoistedSubscripts = 1;
    enableTranslatedByteCopy = 1;
    enableSiteAccessors = 0;
    TranslatorTest::TearDown();
    enableTP = savedTP;
    enableTFP = savedTFP;
    return answers;
  }
};

TEST_F(Differential, RandomMethodsAnswerTheSameUnderEveryTranslation) {
  std::vector<std::string> methods = methodSources();
  // QUELMAR_DIFF_LIST=1 shows the methods first, and the answers at the end
  // (to minimise one).
  if (fromEnvironment("QUELMAR_DIFF_LIST", 0))
    for (const std::string &m : methods) printf("%s\n!\n", m.c_str());
  std::vector<std::vector<std::string>> answers;
  // QUELMAR_DIFF_MODE=k runs the methods under mode k alone (to minimise
  // one that fails there); nothing is compared.
  long only = fromEnvironment("QUELMAR_DIFF_MODE", -1);
  if (only >= 0 && only < (long)(sizeof modes / sizeof modes[0])) {
    answers.push_back(runAll(modes[only], methods));
    for (size_t i = 0; i < answers[0].size(); i++) printf("case %zu: %s\n", i, answers[0][i].c_str());
    return;
  }
  for (const Mode &m : modes) answers.push_back(runAll(m, methods));
  // The methods reach the interesting places: overflow into large
  // integers, and many different answers.
  std::set<std::string> distinct(answers[0].begin(), answers[0].end());
  if (evidence) {
    EXPECT_GT(distinct.size(), (size_t)methodCount);
    EXPECT_TRUE(std::any_of(answers[0].begin(), answers[0].end(),
                            [](const std::string &a) { return a.find("0x") != std::string::npos; }));
  }
  const size_t perMethod = answers[0].size() / methods.size();
  if (fromEnvironment("QUELMAR_DIFF_LIST", 0))
    for (size_t i = 0; i < answers[0].size(); i++)
      printf("m%zu case %zu: %s\n", i / perMethod, i % perMethod, answers[0][i].c_str());
  for (size_t mode = 1; mode < answers.size(); mode++) {
    ASSERT_EQ(answers[mode].size(), answers[0].size());
    for (size_t i = 0; i < answers[0].size(); i++)
      EXPECT_EQ(answers[mode][i], answers[0][i])
          << modes[mode].name << " differs from " << modes[0].name << ", case " << i % perMethod << " of:\n"
          << methods[i / perMethod];
  }
}

}  // namespace

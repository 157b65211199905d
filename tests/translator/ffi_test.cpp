// Calls into C from real Smalltalk on the kernel library: the kernel's
// CLibrary and CFunction load the test library (tests/ffi/qmtest.c) with
// the dynamic-loading primitives and call its functions through the direct
// call primitive with every argument and result kind; callbacks run blocks
// re-entrantly from C (also libc's qsort with a Smalltalk comparison), and
// the thunk primitives refuse bad arguments without leaking code memory; the
// C memory primitives are called from Smalltalk too. Every case is a
// Smalltalk expression whose printString is compared.
//
// Failure values are made visible: the error table holds 2-element Arrays
// {detail, kind}, so a failure prints as #(detail kind).
#include <csignal>
#include <sstream>

#include "ext/exCallC.h"
#include "ext/exError.h"
#include "ext/exSendMsg.h"
#include "mman/mmGlobalGC.h"
#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "stack/vmRequests.h"
#include "plat/unx86CallC.h"
#include "plat/unxSig.h"
#include "tranFixture.h"

using namespace trantest;

namespace {

// Rows are order-dependent. A row's position becomes its selector, case0, case1 and so on, and
// every row runs on one FfiTest instance. Rows also change state that later ones see:
// external:dispatch: and userFunction:is: overwrite literals of methods in FfiTest's method
// dictionary. So the row that calls ext:with: before the link selector is set must stay ahead of
// the first external:dispatch:, and the row calling uf:with: without its slot ahead of the first
// userFunction:is:. Insert a new row with that in mind.
struct Case {
  // Used only in the failure message; it takes no part in choosing the method, so duplicates would
  // do no harm.
  const char *name;
  // Pasted unchanged into method source, so self is the FfiTest instance and its lib variable is
  // in reach. Temporaries are recognised only when the text begins with a bar in its very first
  // column. An exclamation mark would end the chunk of the file-in format early, which is why such
  // a byte is written as 33 inside a byte array.
  const char *expression;  // Smalltalk, in a method of FfiTest
  // Compared byte for byte, so a String answer carries its own quotes, as in 'failed #(2 9)'.
  // Negative large integers are spelled as class, size and magnitude bytes: -536870912 + -1 is
  // -536870913, whose magnitude is hexadecimal 20000001, so byte 1 is 1 and byte 4 is 32. Likewise
  // twice -4294967296 has the magnitude 2 to the power 33, which needs five bytes with 2 in the
  // fifth.
  const char *expected;    // its printString
};

// `lib` is the test library; f:r:a: finds a function; try: answers a
// failure as 'failed ' followed by the failure value.
const Case cases[] = {
    // integers of every width and sign
    {"int8", "(self f: 'qm_neg_i8' r: #int8 a: #(#int8)) value: 5", "-5"},
    {"int8 wraps", "(self f: 'qm_neg_i8' r: #int8 a: #(#int8)) value: -128", "-128"},
    {"uint8", "(self f: 'qm_inc_u8' r: #uint8 a: #(#uint8)) value: 255", "0"},
    {"char as uint8", "(self f: 'qm_inc_u8' r: #uint8 a: #(#uint8)) value: $A", "66"},
    {"int16", "(self f: 'qm_neg_i16' r: #int16 a: #(#int16)) value: 300", "-300"},
    {"uint16", "(self f: 'qm_inc_u16' r: #uint16 a: #(#uint16)) value: 65534", "65535"},
    {"int32", "(self f: 'qm_add_i32' r: #int32 a: #(#int32 #int32)) value: 1000000 value: -3", "999997"},
    {"int32 beyond SmallInteger", "(self f: 'qm_add_i32' r: #int32 a: #(#int32 #int32)) value: 536870911 value: 1",
     "536870912"},
    // (negative large integers are checked by their bytes)
    {"int32 negative large",
     "| r | r := (self f: 'qm_add_i32' r: #int32 a: #(#int32 #int32)) value: -536870912 value: -1. {r class. r "
     "basicSize. r basicAt: 1. r basicAt: 4}",
     "#(LargeNegativeInteger 4 1 32)"},
    {"int32 from a large integer", "(self f: 'qm_add_i32' r: #int32 a: #(#int32 #int32)) value: 2147483647 value: 0",
     "2147483647"},
    {"uint32", "(self f: 'qm_inc_u32' r: #uint32 a: #(#uint32)) value: 4294967294", "4294967295"},
    {"int64", "(self f: 'qm_add_i64' r: #int64 a: #(#int64 #int64)) value: 4294967296 value: -1", "4294967295"},
    {"int64 negative",
     "| r | r := (self f: 'qm_add_i64' r: #int64 a: #(#int64 #int64)) value: -4294967296 value: -4294967296. {r "
     "class. r basicSize. r basicAt: 5}",
     "#(LargeNegativeInteger 5 2)"},
    {"int64 small negative", "(self f: 'qm_add_i64' r: #int64 a: #(#int64 #int64)) value: -5 value: -7", "-12"},
    {"uint64", "(self f: 'qm_shl_u64' r: #uint64 a: #(#uint64 #int32)) value: 1 value: 63",
     "9223372036854775808"},
    // floats and doubles
    {"float", "(self f: 'qm_mul_f' r: #float a: #(#float #float)) value: 1.5 value: 4", "6.0"},
    {"double", "((self f: 'qm_mul_d' r: #double a: #(#double #double)) value: 2.5 value: -2) + 10", "5.0"},
    {"every width in one call",
     "((self f: 'qm_mixed' r: #double a: #(#int8 #double #int64 #float #uint16)) callWith: {-1. 0.5. -100. 0.25. "
     "7}) + 1000",
     "906.75"},
    {"eight arguments",
     "(self f: 'qm_sum8' r: #int32 a: #(#int32 #int32 #int32 #int32 #int32 #int32 #int32 #int32)) callWith: #(1 2 3 "
     "4 5 6 7 8)",
     "204"},
    // Booleans, void
    {"bool", "(self f: 'qm_not' r: #bool a: #(#bool)) value: false", "true"},
    {"void", "(self f: 'qm_fill' r: #void a: #(#pointer #int32 #int32)) callWith: {ByteArray new: 4. 0. 0}", "nil"},
    // strings and pointers
    {"string argument", "(self f: 'qm_strlen' r: #int32 a: #(#string)) value: 'hello'", "5"},
    {"pointer result", "(self f: 'qm_greeting' r: #pointer a: #()) value stringValue", "'hello from C'"},
    {"bytes by reference",
     "| b | b := ByteArray new: 4. (self f: 'qm_fill' r: #void a: #(#pointer #int32 #int32)) callWith: {b. 3. 65}. "
     "{b at: 1. b at: 3. b at: 4}",
     "#(65 65 0)"},
    // structures by value and by reference
    {"struct by value", "(self f: 'qm_point_sum' r: #int32 a: #(#struct)) value: (self point: 3 y: 4)", "34"},
    {"struct between words",
     "(self f: 'qm_point_sum_after' r: #int32 a: #(#int32 #struct #int32)) callWith: {1. self point: 3 y: 4. 2}",
     "201034"},
    {"struct result",
     "| r | r := (self f: 'qm_point_make' r: #struct a: #(#int32 #int32)) callWith: #(7 -2) structSize: 8. {r "
     "longAt: 1. r longAt: 5}",
     "#(7 -2)"},
    {"12-byte struct result",
     "| r | r := (self f: 'qm_triple_make' r: #struct a: #(#int32)) callWith: #(5) structSize: 12. {r longAt: 1. r "
     "longAt: 5. r longAt: 9}",
     "#(5 10 15)"},
    {"struct by reference",
     "| p | p := self point: 3 y: 4. (self f: 'qm_point_scale' r: #void a: #(#pointer #int32)) callWith: {p bytes. "
     "3}. (self f: 'qm_point_sum_ref' r: #int32 a: #(#pointer)) value: p bytes",
     "102"},
    // failures: #(detail kind)
    {"errno", "self try: [(self f: 'qm_fail_with' r: #errno a: #(#int32)) value: 2]", "'failed #(2 9)'"},
    {"refused integer", "self try: [(self f: 'qm_add_i32' r: #int32 a: #(#int32 #int32)) value: 1 value: 'x']",
     "'failed #(2 3)'"},
    {"refused Boolean", "self try: [(self f: 'qm_not' r: #bool a: #(#bool)) value: 3]", "'failed #(1 3)'"},
    {"refused large integer", "self try: [(self f: 'qm_add_i32' r: #int32 a: #(#int32 #int32)) value: 4294967296 value: 0]",
     "'failed #(1 3)'"},
    {"argument kind void", "self try: [(self f: 'qm_inc_u32' r: #int32 a: #(#void)) value: 1]", "'failed #(1 3)'"},
    {"result kind 14", "self rawCall: 'qm_inc_u32' types: #[14 5] args: #(1) flags: 0", "#(nil 12)"},
    {"types do not match", "self rawCall: 'qm_inc_u32' types: #[5 5 5] args: #(1) flags: 0", "#(nil 3)"},
    {"threaded call without a process to wait", "self rawCall: 'qm_inc_u32' types: #[5 5] args: #(1) flags: 256", "#(nil 12)"},
    {"function not an address", "self try: [(CFunction new setName: 'x' address: -1 types: #[5]) value]",
     "'failed #(nil 13)'"},
    {"fault inside the callee", "self try: [(self f: 'qm_crash' r: #int32 a: #(#int32)) value: 0]",
     "'failed #(#(11 4294967295) 17)'"},
    {"calls go on after a fault", "(self f: 'qm_add_i32' r: #int32 a: #(#int32 #int32)) value: 1 value: 2", "3"},
    // callbacks
    {"callback", "self callback: 'qm_apply_i' block: [:a :b | a * b] r: #int32 a: #(#int32 #int32) with: #(3 4)",
     "13"},
    {"callback of doubles",
     "(self callback: 'qm_apply_d' block: [:x :k | x * k] r: #double a: #(#double #int8) with: #(1.5)) + 20", "11.0"},
    {"callback of 64 bits",
     "self callback: 'qm_apply_i64' block: [:x | x + 1] r: #int64 a: #(#int64) with: #(4294967297)", "4294967298"},
    {"callback answering a struct",
     "| r | r := self callback: 'qm_apply_point' block: [:v | self point: v y: v * 2] r: #struct a: #(#int32) with: "
     "#(21) size: 8. {r longAt: 1. r longAt: 5}",
     "#(21 42)"},
    {"callback calling C",
     "self callback: 'qm_apply_twice' block: [:v | (self f: 'qm_add_i32' r: #int32 a: #(#int32 #int32)) value: v "
     "value: 10] r: #int32 a: #(#int32) with: #(1)",
     "21"},
    {"nested callbacks",
     "self callback: 'qm_apply_twice' block: [:v | self callback: 'qm_apply_i' block: [:a :b | a + b] r: #int32 a: "
     "#(#int32 #int32) with: {v. 100}] r: #int32 a: #(#int32) with: #(1)",
     "203"},
    {"qsort", "self qsort: #(5 -3 9 0 -3 7)", "#(-3 -3 0 5 7 9)"},
    // memory
    // every kind after the Linux adjustment (11 and 19); a size of 0 fails
    {"kind sizes", "((0 to: 34) collect: [:k | self kindBits: k]) asArray",
     "#(8 8 16 16 32 32 32 32 32 64 #(nil 0) 16 32 32 #(nil 0) 32 #(nil 0) #(nil 0) #(nil 0) 32 32 32 32 #(nil 0) "
     "64 64 8 16 32 32 64 #(nil 0) 32 #(nil 0) #(nil 0))"},
    {"malloc, poke, peek, free",
     "| a r | a := self alloc: 16. self store: -7 at: a kind: 4. self store: 2.5 at: a + 8 kind: 9. r := {self load: "
     "4 at: a. self load: 5 at: a. self load: 9 at: a + 8. self load: 2 at: a}. self free: a. r",
     "#(-7 4294967289 2.5 -7)"},
    {"elements", "| a r | a := self alloc: 16. 0 to: 3 do: [:i | self at: a index: i kind: 2 put: i * 100 - 150]. r := "
                 "(0 to: 3) collect: [:i | self at: a index: i kind: 2]. self free: a. r asArray",
     "#(-150 -50 50 150)"},
    {"64-bit and Boolean loads", "| a r | a := self alloc: 8. self store: -2 at: a kind: 24. r := {self load: 24 at: "
                                 "a. self load: 30 at: a}. self store: 0 at: a kind: 24. r , {self load: 30 at: a}",
     "#(-2 true false)"},
    {"copies to and from C", "| a b | a := self alloc: 8. self copyTo: a from: #[1 2 3 4 5] count: 5 start: 1. b := "
                             "ByteArray new: 6. self copyFrom: a into: b count: 4 start: 2. self free: a. b",
     "ByteArray (0 1 2 3 4 0 )"},
    {"copy bounds", "{self try: [self copyFrom: 4 into: (ByteArray new: 4) count: 4 start: 2]. self try: [self "
                    "copyFrom: 4 into: (ByteArray new: 4) count: 1 start: 0]. self copyFrom: 4 into: (ByteArray new: "
                    "4) count: 0 start: 5}",
     "#('failed #(nil 6)' 'failed #(nil 6)' a FfiTest)"},
    {"load from address 0", "self try: [self load: 4 at: 0]", "'failed #(nil 3)'"},
    {"string from C", "| a | a := self alloc: 4. self copyTo: a from: #[104 105 0 33] count: 4 start: 1. {self "
                      "stringAt: a. self try: [self stringAt: 0]}",
     "#('hi' 'failed #(nil 3)')"},
    // methods that hold their function: the external call (395), user
    // functions (394, 375), the link selector (334)
    {"external call before the link selector is set", "self ext: 40 with: 2", "#(nil 24)"},
    {"external call", "self external: (self addressOf: 'qm_add_i32') dispatch: nil. self ext: 40 with: 2", "42"},
    {"external call dispatched by the receiver's class",
     "self external: nil dispatch: {{String. 0}. {FfiTest. self addressOf: 'qm_add_i32'}}. self ext: 1 with: 2", "3"},
    {"external call without a function sends the link selector",
     "self external: nil dispatch: {{String. 0}}. self ext: 1 with: 2", "#(#linked #(1 2))"},
    {"user function without its slot", "self uf: 40 with: 2", "#(nil 4)"},
    {"user function of 16 arguments", "self uf: 1 b: 2 c: 3 d: 4 e: 5 f: 6 g: 7 h: 8 i: 9 j: 10 k: 11 l: 12 m: 13 n: 14 "
                                      "o: 15 p: 16",
     "#(nil 12)"},
    {"user function", "self userFunction: #uf:with: is: (self addressOf: 'qm_oop_add'). self uf: 40 with: 2", "42"},
    {"user function without a function sends the link selector",
     "self userFunction: #uf:with: is: nil. self uf: 40 with: 2", "#(#linked #(40 2))"},
    {"user function that is no address", "{0. 'x'} collect: [:f | self userFunction: #uf:with: is: f. self uf: 40 with: 2]",
     "#(#(nil 13) #(nil 13))"},
    {"primitive call", "self userFunction: #pc:with:with: is: (self addressOf: 'qm_prim_call'). self pc: 1 with: 2 with: 3",
     "14"},
    // callback thunks (386, 388): refusals; a refused thunk leaves no
    // executable memory behind (the block freed first is handed out again)
    {"thunk refusals",
     "{self thunk: nil kind: 4 size: 4 kinds: #(4) sizes: #(4). self thunk: 0 kind: 4 size: 4 kinds: 3 sizes: #(4). "
     "self thunk: 0 kind: 4 size: 4 kinds: (Array new: 256 withAll: 4) sizes: (Array new: 256 withAll: 4). "
     "self freeThunk: 0. self freeThunk: nil}",
     "#(#(nil 3) #(nil 3) #(nil 3) #(nil 3) #(nil 3))"},
    {"255 argument sizes",
     "| t | t := self thunk: 0 kind: 4 size: 4 kinds: (Array new: 255 withAll: 4) sizes: (Array new: 255 withAll: "
     "4). self freeThunk: t. t isInteger",
     "true"},
    {"refused thunk kinds",
     "| a b r | a := self thunk: 0 kind: 4 size: 4 kinds: #(4) sizes: #(4). self freeThunk: a. r := (1 to: 5) "
     "collect: [:i | self thunk: 0 kind: 4 size: 4 kinds: #(18) sizes: #(4)]. b := self thunk: 0 kind: 4 size: 4 "
     "kinds: #(4) sizes: #(4). self freeThunk: b. {r first. a = b}",
     "#(#(nil 2) true)"},
    {"a thunk is freed once, by the address 386 answered",
     "| a r | a := self thunk: 0 kind: 4 size: 4 kinds: #(4) sizes: #(4). r := self freeThunk: a + 4. "
     "{r. self freeThunk: a. self freeThunk: a}",
     "#(#(nil 3) a FfiTest #(nil 3))"},
    // memory without zero fill (397), strings from C memory and byte objects (382, 384, 385)
    {"allocation without zero fill", "| a | a := self allocRaw: 16. self store: 77 at: a kind: 4. {a > 0. self load: 4 at: "
                                     "a} , {self free: a. self allocRaw: -1}",
     "#(true 77 a FfiTest #(nil 3))"},
    {"two-byte string from C", "| a | a := self alloc: 8. self copyTo: a from: #[104 0 105 0 0 0 33 0] count: 8 start: 1. "
                               "{(self string16At: a) size. self try: [self string16At: 0]}",
     "#(4 'failed #(nil 3)')"},
    {"strings from byte objects", "{self stringOf: #[104 105 0 33]. self stringOf: #[104 105]. (self string16Of: #[104 "
                                  "0 105 0 0 0 33 0]) size. (self string16Of: #[104 0 105]) size}",
     "#('hi' 'hi' 4 2)"},
    // fields by key in a descriptor table (480, 481, 484, 485) and the key search (486)
    {"field load and store", "| t b | t := #(#x 0 nil 4 nil #y 4 nil 4 nil). b := ByteArray new: 8. self field: #y of: "
                             "t at: b put: -5. {self field: #y of: t at: b. self field: #x of: t at: b. self try: [self "
                             "field: #z of: t at: b]}",
     "#(-5 0 'failed #(nil 3)')"},
    {"field of a composite", "| t c | t := #(#x 0 nil 4 nil #y 4 nil 4 nil). c := self point: 3 y: 4. self field: #x "
                             "of: t in: c put: 30. {self field: #x of: t in: c. self field: #y of: t in: c}",
     "#(30 4)"},
    {"key search with a stride", "| t | t := #(#a 1 2 3 4 #b 1 2 3 #b). {self find: #b in: t stride: 5. self find: #b "
                                 "in: t stride: 1. self find: #q in: t stride: 5. self find: #a in: t stride: 0}",
     "#(6 6 0 #(nil 3))"},
};

// Builds one file-in text in chunk format: the class, a linkCall:args: method on CompiledMethod
// that the link selector names, the helpers, and finally one generated method for each row of
// cases. The path lands inside a quoted Smalltalk literal in the open method, so it must not
// contain a single quote.
std::string library(const std::string &libraryPath) {
  std::ostringstream s;
  // The symbol arrays in ext:with:, uf:with: and pc:with:with: put symbols among the method's
  // literals, to be overwritten later with a function and its data. external:dispatch: looks for
  // #extFunction once and keeps the index in extIndex, because its first use replaces that symbol
  // and a second search would find nothing. It then fills eight literals in a row, so their order
  // must match. userFunction:is: searches each time and falls back to index 1, which holds only
  // while #ufFunction is the method's first literal.
  s << "Object subclass: #FfiTest instanceVariableNames: 'lib extIndex' classVariableNames: '' package: 'T'!\n"
       "!CompiledMethod methodsFor: 'linking'!\nlinkCall: r args: a\n\t^{#linked. a}\n! !\n"
       "!FfiTest methodsFor: 'support'!\n"
       "open\n\tlib := CLibrary open: '"
    << libraryPath
    << "'\n!\n"
       "f: name r: result a: kinds\n\t^lib function: name returns: result args: kinds\n!\n"
       "try: aBlock\n\t^aBlock on: CCallError do: [:e | 'failed ' , e code printString]\n!\n"
       "point: x y: y\n\t| b |\n\tb := CByteData new: 8.\n\tb unsignedLongAt: 1 put: x.\n\tb unsignedLongAt: 5 put: "
       "y.\n\t^CComposite bytes: b\n!\n"
       "rawCall: name types: types args: args flags: flags\n"
       "\t^self call: (lib function: name returns: #void args: #()) address flags: flags args: args types: types\n!\n"
       "call: fn flags: flags args: args types: types\n"
       "\t^self call: fn flags: flags args: args types: types extra: 0 size: 0 class: CPointer type: nil\n!\n"
       "call: fn flags: flags args: args types: types extra: x size: s class: c type: t\n"
       "\t<primitive: 337 error: ec>\n\t^ec\n!\n"
       "callback: name block: aBlock r: result a: kinds with: args\n"
       "\t^self callback: name block: aBlock r: result a: kinds with: args size: 0\n!\n"
       "callback: name block: aBlock r: result a: kinds with: args size: size\n"
       "\t| cb fn answer |\n"
       "\tcb := CCallback block: aBlock returns: result args: kinds.\n"
       "\tfn := self f: name r: result a: #(#pointer) , (kinds copyFrom: 1 to: args size).\n"
       "\tanswer := fn callWith: {cb} , args structSize: size.\n"
       "\tcb free.\n"
       "\t^answer\n!\n"
       "qsort: anArray\n"
       "\t| libc bytes cmp |\n"
       "\tlibc := CLibrary open: nil.\n"
       "\tbytes := ByteArray new: anArray size * 4.\n"
       "\tanArray doWithIndex: [:v :i | bytes longAt: i * 4 - 3 put: v].\n"
       "\tcmp := CCallback block: [:p :q | (CPointer longAt: p) - (CPointer longAt: q)] returns: #int32 args: "
       "#(#pointer #pointer).\n"
       "\t(libc function: 'qsort' returns: #void args: #(#pointer #uint32 #uint32 #pointer)) callWith: {bytes. "
       "anArray size. 4. cmp}.\n"
       "\tcmp free.\n"
       "\t^(1 to: anArray size) asArray collect: [:i | bytes longAt: i * 4 - 3]\n!\n"
       "kindBits: k\n\t<primitive: 396 error: ec>\n\t^ec\n!\n"
       "alloc: n\n\t^self alloc: n kind: 1\n!\n"
       "alloc: n kind: k\n\t<primitive: 393 error: ec>\n\t^ec\n!\n"
       "free: a\n\t^self free: a kind: 1\n!\n"
       "free: a kind: k\n\t<primitive: 392 error: ec>\n\t^ec\n!\n"
       "thunk: f kind: k size: s kinds: ks sizes: ss\n\t<primitive: 386 error: ec>\n\t^ec\n!\n"
       "freeThunk: t\n\t^self freeThunk: t flags: 0\n!\n"
       "freeThunk: t flags: f\n\t<primitive: 388 error: ec>\n\t^ec\n!\n"
       "load: k at: a\n\t^self load: a kind: 4 kind: k class: CPointer type: nil\n!\n"
       "load: a kind: ka kind: kb class: c type: t\n\t<primitive: 482 error: ec>\n\t^CCallError new code: ec; "
       "signal: 'load'\n!\n"
       "store: v at: a kind: k\n\t^self store: a kind: 4 kind: k value: v\n!\n"
       "store: a kind: ka kind: kb value: v\n\t<primitive: 483 error: ec>\n\t^CCallError new code: ec; signal: "
       "'store'\n!\n"
       "at: a index: i kind: k\n\t^self at: a index: i kind: 4 kind: k class: nil type: nil\n!\n"
       "at: a index: i kind: ka kind: kb class: c type: t\n\t<primitive: 490 error: ec>\n\t^ec\n!\n"
       "at: a index: i kind: k put: v\n\t^self at: a index: i kind: 4 kind: k value: v\n!\n"
       "at: a index: i kind: ka kind: kb value: v\n\t<primitive: 491 error: ec>\n\t^ec\n!\n"
       "copyFrom: a into: bytes count: n start: s\n\t^self copyFrom: a kind: 1 offset: 0 into: bytes count: n start: "
       "s\n!\n"
       "copyFrom: a kind: k offset: o into: bytes count: n start: s\n\t<primitive: 398 error: ec>\n\t^CCallError new "
       "code: ec; signal: 'copy'\n!\n"
       "copyTo: a from: bytes count: n start: s\n\t^self copyTo: a kind: 1 offset: 0 from: bytes count: n start: "
       "s\n!\n"
       "copyTo: a kind: k offset: o from: bytes count: n start: s\n\t<primitive: 399 error: ec>\n\t^CCallError new "
       "code: ec; signal: 'copy'\n!\n"
       "missingLibrary\n\t^[CLibrary open: '/nonexistent/libnothing.so'] on: CCallError do: [:e | e code]\n!\n"
       "missingSymbol\n\t^[lib function: 'qm_no_such_function' returns: #void args: #()] on: CCallError do: [:e | "
       "e code]\n!\n"
       "stringAt: a\n\t^self stringAt: a kind: 13\n!\n"
       "stringAt: a kind: k\n\t<primitive: 335 error: ec>\n\t^CCallError new code: ec; signal: 'string'\n!\n"
       "string16At: a\n\t^self string16At: a kind: 13\n!\n"
       "string16At: a kind: k\n\t<primitive: 382 error: ec>\n\t^CCallError new code: ec; signal: 'string'\n!\n"
       "stringOf: bytes\n\t^bytes stringFromC\n!\nstring16Of: bytes\n\t^bytes string16FromC\n!\n"
       "allocRaw: n\n\t^self allocRaw: n kind: 1\n!\n"
       "allocRaw: n kind: k\n\t<primitive: 397 error: ec>\n\t^ec\n!\n"
       "addressOf: name\n\t^(lib function: name returns: #void args: #()) address\n!\n"
       "ext: a with: b\n\t<primitive: 395 error: ec>\n\tec == 0 ifTrue: [^{#extFunction. #extFlags. #extTypes. "
       "#extExtra. #extSize. #extClass. #extType. #extDispatch}].\n\t^ec\n!\n"
       "external: fn dispatch: d\n\t| m |\n\tm := FfiTest methodDictionary at: #ext:with:.\n"
       "\textIndex isNil ifTrue: [extIndex := (1 to: m numLiterals) detect: [:k | (m literalAt: k) == #extFunction]].\n"
       "\tself link: #linkCall:args: unused: nil offset: extIndex + 1.\n"
       "\t{fn. 0. #[4 4 4]. 0. 0. nil. nil. d} doWithIndex: [:v :k | m basicAt: extIndex + k - 1 put: v]\n!\n"
       "link: sel unused: u offset: o\n\t<primitive: 334 error: ec>\n\t^ec\n!\n"
       "uf: a with: b\n\t<primitive: 394 error: ec>\n\tec == 0 ifTrue: [^{#ufFunction}].\n\t^ec\n!\n"
       "uf: a b: b c: c d: d e: e f: f g: g h: h i: i j: j k: k l: l m: m n: n o: o p: p\n\t<primitive: 394 error: "
       "ec>\n\t^ec\n!\n"
       "pc: a with: b with: c\n\t<primitive: 375 error: ec>\n\tec == 0 ifTrue: [^{#ufFunction}].\n\t^ec\n!\n"
       "userFunction: selector is: fn\n\t| m i |\n\tm := FfiTest methodDictionary at: selector.\n"
       "\ti := (1 to: m numLiterals) detect: [:k | (m literalAt: k) == #ufFunction] ifNone: [1].\n"
       "\tself value: i + 1 named: 'UserPrimitiveMethodInstVarOffset'.\n\tm basicAt: i put: fn\n!\n"
       "value: v named: n\n\t<primitive: 140 error: ec>\n\t^ec\n!\n"
       "field: key of: table at: base\n\t^table field: key at: base kind: 4\n!\n"
       "field: key of: table at: base put: v\n\t^table field: key at: base put: v kind: 4\n!\n"
       "field: key of: table in: c\n\t^table field: key in: c\n!\n"
       "field: key of: table in: c put: v\n\t^table field: key in: c put: v\n!\n"
       "find: key in: table stride: n\n\t^table find: key stride: n\n! !\n"
       "!Array methodsFor: 'fields'!\n"
       "field: key at: base kind: k\n\t<primitive: 480 error: ec>\n\t^CCallError new code: ec; signal: 'field'\n!\n"
       "field: key at: base put: v kind: k\n\t<primitive: 481 error: ec>\n\t^CCallError new code: ec; signal: 'field'\n!\n"
       "field: key in: c\n\t<primitive: 484 error: ec>\n\t^CCallError new code: ec; signal: 'field'\n!\n"
       "field: key in: c put: v\n\t<primitive: 485 error: ec>\n\t^CCallError new code: ec; signal: 'field'\n!\n"
       "find: key stride: n\n\t<primitive: 486 error: ec>\n\t^ec\n! !\n"
       "!ByteArray methodsFor: 'strings'!\n"
       "stringFromC\n\t<primitive: 384 error: ec>\n\t^ec\n!\nstring16FromC\n\t<primitive: 385 error: ec>\n\t^ec\n! !\n";
  // The generated methods call the helpers by name. A callback row relies on
  // callback:block:r:a:kinds being given all the block's kinds but only the arguments C takes:
  // qm_apply_d is declared with a pointer and a double because one value is passed, though its
  // block takes a double and an int8. The callback is freed after the call has returned, since C
  // can enter it until then.
  s << "!FfiTest methodsFor: 'cases'!\n";
  // This counter and the one in the test that runs the rows must start at 0 and advance once per
  // row; otherwise an answer would be compared with another row's expectation.
  int i = 0;
  for (const Case &c : cases) {
    // Temporaries of a case go before its statements, which run in a block.
    std::string e = c.expression, temps;
    // A bar further along, as in a block's argument list, belongs to the statements and must not
    // be taken for temporaries. For that reason only the first character is tested.
    if (e[0] == '|') {
      // Searching from 1 skips the opening bar and finds the closing one. For "| r | r := x" the
      // closing bar is at 4, so end is 5, temps becomes "| r |" and the statements start with the
      // blank after it. With no closing bar, find gives npos, adding 1 wraps to 0, and the text
      // stays whole with temps empty.
      size_t end = e.find('|', 1) + 1;
      temps = e.substr(0, end);
      // Must follow the copy into temps, because it drops that prefix from e.
      e = e.substr(end);
    }
    // The block lets a row hold several statements, of which the last gives the value. It also
    // settles precedence: printString is a unary message, so appended directly to a row ending in
    // "+ 1000" it would go to 1000 and not to the sum.
    s << "case" << i++ << "\n\t" << temps << "\n\t^[" << e << "] value printString\n!\n";
  }
  // The blank chunk closes the method category opened before the loop; without it the reader would
  // still be expecting methods.
  s << "! !\n";
  return s.str();
}

// Each test in this fixture gets its own SetUp, so the literals that one test patches into
// FfiTest's methods are compiled afresh for the next.
class CallOutTest : public TranslatorTest {
 protected:
  // The cases run without a collection of old space in between.
  uint32_t oldRegionWords() override { return 4 * 1024 * 1024; }
  // The base fixture comes first, then the Smalltalk source, then the engine parts the calls
  // depend on. No case may run before the end of this method, since the primitives and the failure
  // values must both be in place.
  void SetUp() override {
    TranslatorTest::SetUp();
    // QMTEST_LIBRARY is the path of the test library, supplied from outside this source. It is
    // only written into the text here; the library itself is opened when a test sends open.
    loadOnKernel(library(QMTEST_LIBRARY));
    initSignals();  // the fault path: the engine's fatal-signal handler
    anyAck = anyReq;
    initCPrimitives();
    initMessagePrimitives();
    initDynamicLoadPrimitives();
    // Has to be done before any failing primitive is tried: the expectations spell failures as
    // pairs such as #(nil 12), which exist only once this table is registered.
    installErrorObjects();
  }
  void TearDown() override {
    // A signal handler belongs to the whole process and outlives the fixture. Restoring the
    // default makes a later stray memory fault end the process in the usual way instead of
    // entering this engine's handler.
    signal(SIGSEGV, SIG_DFL);
    qvtErrorStatus = 0;  // the external call before its set-up reports a note
    TranslatorTest::TearDown();
  }
  // Entry k of the error table: {nil. k}, which a detail fills.
  void installErrorObjects() {
    // Valid indexes run from 0 to 36, the same bound as the loop below. The assertions here leave
    // only this method, so SetUp itself carries on after a failed allocation, with the test
    // already marked as failed.
    ObjectHeader *table = allocVSObj(sysOop(arrayClassX), 37);
    ASSERT_NE(table, nullptr);
    // The allocations in the loop can move objects, so the table is held through a registered
    // slot. From here on it is reached by sysOop(x); the raw pointer table must not be used again.
    int x = registerNewSysOop(oopOf(table));
    for (int k = 0; k < 37; k++) {
      // Needs no registration of its own, because it is stored in the table before the next
      // allocation.
      ObjectHeader *entry = allocVSObj(sysOop(arrayClassX), 2);
      ASSERT_NE(entry, nullptr);
      // Slot 1 is the second element in Smalltalk's counting. Entry 3 therefore prints as #(nil 3)
      // while it has no detail. A small integer is no heap reference, so a plain write is enough.
      slotsOf(entry)[1] = smi(k);
      // The header is looked up anew on each pass since the allocation above may have moved the
      // table. Being a reference between heap objects, the entry goes in through storeSlot and not
      // by a plain write.
      storeSlot(hdr(sysOop(x)), k, oopOf(entry), "test", __LINE__);
    }
    // Registered only when all entries are filled, and before the temporary slot is given up, so
    // the table is never without a registered reference.
    registerSysOop(sysOop(x), primErrorCodesX);
    freeSysOopSlot(x);
  }
  // Copies the bytes out, so the result stays valid when the object later moves. The length comes
  // from the object and not from a terminating zero, so embedded zero bytes are kept. The class is
  // not checked: any byte object is taken as text.
  std::string text(Oop s) {
    // The heap test must come first, because an immediate value has no header to read. The marker
    // text equals no row's expectation, so a wrong kind of answer shows up as an ordinary
    // mismatch.
    if (!isHeapOop(s) || hasPointers(hdr(s))) return "<not a string>";
    return std::string((const char *)bytesOf(hdr(s)), byteSize(hdr(s)));
  }
};

// Runs every row in table order on one receiver. Mismatches are collected and do not stop the
// loop, so a row after a failed one may fail merely because the state it builds on was not set up.
TEST_F(CallOutTest, KindsConversionsCallbacksAndMemoryFromSmalltalk) {
  Oop receiver = instance("FfiTest");
  // Running Smalltalk can move the receiver, so it is fetched again through sysOop(x) for each run
  // and never kept as a raw Oop.
  int x = registerNewSysOop(receiver);
  // Sets the lib variable that f:r:a: sends to; without it every function lookup in the rows would
  // go to nil.
  run("FfiTest", "open", sysOop(x));
  int i = 0;
  for (const Case &c : cases) {
    std::string selector = "case" + std::to_string(i++);
    Oop answer = run("FfiTest", selector, sysOop(x));
    // The answer is turned into a std::string at once, before the next run can move it, so it
    // needs no registered slot.
    EXPECT_EQ(text(answer), c.expected) << c.name << ": " << c.expression;
  }
  // Checked once after all rows, which include a fault inside the callee, callbacks nested in
  // callbacks and refused calls; each of these has to leave the call state as it found it.
  EXPECT_EQ(calloutResult, 0u) << "no call is left in progress";
}

// A library that cannot be loaded fails with entry 0 carrying the loader's
// message; an unknown symbol too.
TEST_F(CallOutTest, LoaderErrorsCarryTheLoadersMessage) {
  Oop receiver = instance("FfiTest");
  int x = registerNewSysOop(receiver);
  // Only missingSymbol needs this, as it asks lib for a function; missingLibrary opens a library
  // of its own.
  run("FfiTest", "open", sysOop(x));
  for (const char *selector : {"missingLibrary", "missingSymbol"}) {
    Oop code = run("FfiTest", selector, sysOop(x));
    // An assertion and not an expectation, because the next lines index both slots. The terms are
    // ordered so that the header is read only for a heap object and the slot count only for one
    // made of pointers.
    ASSERT_TRUE(isHeapOop(code) && hasPointers(hdr(code)) && slotCount(hdr(code)) == 2) << selector;
    EXPECT_EQ(slotsOf(hdr(code))[1], smi(0)) << selector;
    std::string message = text(slotsOf(hdr(code))[0]);
    // Looks just for the name that was asked for, since the rest of the wording is the loader's
    // own. Wrapping one side in std::string makes the comparison go by text; two plain character
    // pointers would be compared by address.
    EXPECT_NE(message.find(selector == std::string("missingLibrary") ? "libnothing" : "qm_no_such_function"),
              std::string::npos)
        << message;
  }
}

}  // namespace

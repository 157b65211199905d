"""The C type kinds, call-out, C memory, dynamic-loading and thunk
primitives called by number on the real engine, on an image the builder
makes, with the test library (tests/ffi/qmtest.c) and libc as the C side.

Every primitive is reached through a probe method of Object that names it
(`p482: a b: b c: c d: d e: e`) and answers its result, or {#fail. ec} when
it fails. The program installs a failure table whose entry k is {nil. k},
so a failure prints as #(#fail #(detail k)): the detail that a primitive
attaches (an argument index, an OS error, a loader message) shows.

Each row is a label, a Smalltalk expression (run in a method of the checks'
class) and the printString it must answer. Rows that once crashed the engine
(a huge extra byte count or structure result, an instance of an Array
shaped like a class, a field read past a byte object) are here with the
rest: a crash ends the run and fails every row after it."""
import os
import unittest

from imagefile import primitive_probes, program_image
from qm import EngineTestCase, run

NUMBERS = {
    0: [384, 385, 387],
    1: [330, 331, 336, 396, 401, 1064],
    2: [332, 335, 382, 388, 392, 393, 397, 484, 486],
    3: [334, 480, 485],
    4: [481, 483],
    5: [386, 482, 491],
    6: [398, 399, 490],
    8: [337],
}


PROGRAM = r"""
Object subclass: #CChecks
	instanceVariableNames: ''
	classVariableNames: 'Lib Program Slots'
	package: 'CChecks'!

!Object methodsFor: 'probes'!
%(probes)s
! !

!CompiledMethod methodsFor: 'linking'!
linkCall: r args: a
	^{#linked. a}
! !

!CChecks class methodsFor: 'external methods'!
ext1: a
	<primitive: 395 error: ec>
	ec == 0 ifTrue: [^{#extFunction. #extFlags. #extTypes. #extExtra. #extSize. #extClass. #extType. #extDispatch}].
	^{#fail. ec}
!
ext3: a b: b c: c
	<primitive: 395 error: ec>
	ec == 0 ifTrue: [^{#extFunction. #extFlags. #extTypes. #extExtra. #extSize. #extClass. #extType. #extDispatch}].
	^{#fail. ec}
!
ext8: a b: b c: c d: d e: e f: f g: g h: h
	<primitive: 395 error: ec>
	ec == 0 ifTrue: [^{#extFunction. #extFlags. #extTypes. #extExtra. #extSize. #extClass. #extType. #extDispatch}].
	^{#fail. ec}
!
external: selector function: fn types: t
	"The method's slots from its first marker on describe the call."
	| m i |
	m := self class methodDictionary at: selector.
	Slots isNil ifTrue: [Slots := Dictionary new].
	(Slots includesKey: selector) ifFalse: [
		Slots at: selector put: ((1 to: m numLiterals) detect: [:k | (m literalAt: k) == #extFunction])].
	i := Slots at: selector.
	nil p334: #linkCall:args: b: nil c: i + 1.
	{fn. 0. t. 64. 0. CPointer. nil. nil} doWithIndex: [:v :k | m basicAt: i + k - 1 put: v]
! !

!CChecks class methodsFor: 'helpers'!
fn: aName
	^nil p332: aName b: Lib
!
call: fName types: t args: a
	^self call: fName types: t args: a flags: 0 extra: 64 size: 0 class: CPointer
!
call: fName types: t args: a flags: f extra: x size: s class: c
	^nil p337: (self fn: fName) b: f c: a d: t e: x f: s g: c h: #ref
!
mem: bytes
	"C memory holding the bytes."
	| a |
	a := nil p393: (bytes size max: 1) b: 1.
	nil p399: a b: 1 c: 0 d: bytes e: bytes size f: 1.
	^a
!
load: k at: a
	^nil p482: a b: 13 c: k d: CPointer e: #ref
!
store: v at: a kind: k
	^nil p483: a b: 13 c: k d: v
!
stored: v kind: k
	"v stored as kind k into fresh C memory and loaded back."
	| a r |
	a := self mem: (ByteArray new: 8).
	r := self store: v at: a kind: k.
	r == nil ifTrue: [r := self load: k at: a].
	nil p392: a b: 1.
	^r
!
loaded: k from: bytes
	| a r |
	a := self mem: bytes.
	r := self int: (self load: k at: a).
	nil p392: a b: 1.
	^r
!
int: x
	x class == SmallInteger ifTrue: [^{#small. x}].
	(x isKindOf: Integer) ifFalse: [^x].
	^{x class. x basicSize. x}
!
large: bytes class: cls
	"A Large integer holding exactly these bytes, normalised or not."
	| n |
	n := cls basicNew: bytes size.
	1 to: bytes size do: [:i | n basicAt: i put: (bytes at: i)].
	^n
!
frozen: anObject
	anObject p1064: true.
	^anObject
!
fakeClass
	"An Array whose third slot reads like a class format of two named slots."
	^{nil. nil. 16r4002}
!
datum: bytes
	| d |
	d := CDatum new.
	d instVarAt: 1 put: bytes.
	^d
!
types: kinds
	| b |
	b := ByteArray new: kinds size.
	1 to: kinds size do: [:i | b at: i put: (kinds at: i)].
	^b
!
text: t includes: s
	1 to: t size - s size + 1 do: [:i | (t copyFrom: i to: i + s size - 1) = s ifTrue: [^true]].
	^false
!
check: label do: aBlock
	| answer |
	answer := [aBlock value] on: Error do: [:e | e return: 'error ' , e messageText].
	Transcript show: label , '=' , answer printString; cr
! !

!CChecks class methodsFor: 'running'!
start
	| codes |
	codes := Array new: 37.
	1 to: 37 do: [:k | codes at: k put: {nil. k - 1}].
	nil p401: codes.
	Program := nil p330: nil.
	Lib := (CLibrary open: '%(library)s') handle.
%(cases)s
	Transcript show: 'end'; cr.
	Smalltalk quit
! !
"""


def fail(entry, detail="nil"):
    return "#(#fail #(%s %d))" % (detail, entry)


F3, F0, F6 = fail(3), fail(0), fail(6)

# C type kinds and the integer conversions every call path shares.
KINDS = [
    ("signed64 2^29", "self loaded: 24 from: #[0 0 0 32 0 0 0 0]", "#(LargePositiveInteger 4 536870912)"),
    ("signed64 -2^29", "self loaded: 24 from: #[0 0 0 224 255 255 255 255]", "#(#small -536870912)"),
    ("signed64 -2^29-1", "self loaded: 24 from: #[255 255 255 223 255 255 255 255]",
     "#(LargeNegativeInteger 4 -536870913)"),
    ("signed64 extremes", "{self loaded: 24 from: #[255 255 255 255 255 255 255 127]. self loaded: 24 from: #[0 0 0 0 0 0 0 128]}",
     "#(#(LargePositiveInteger 8 9223372036854775807) #(LargeNegativeInteger 8 -9223372036854775808))"),
    ("unsigned64 2^32", "self loaded: 25 from: #[0 0 0 0 1 0 0 0]", "#(LargePositiveInteger 5 4294967296)"),
    ("unsigned32", "{self loaded: 5 from: #[255 255 255 255]. self loaded: 4 from: #[255 255 255 255]. "
     "self loaded: 0 from: #[200]. self loaded: 3 from: #[1 128]}",
     "#(#(LargePositiveInteger 4 4294967295) #(#small -1) #(#small -56) #(#small 32769))"),
    # width 4 takes a Large integer of exactly 4 bytes, width 8 one of at most 8
    ("store width 4", "{self stored: 4294967296 kind: 4. self stored: 1.5 kind: 4. self stored: 2147483648 kind: 5. "
     "self stored: -2147483648 kind: 4. self stored: $a kind: 1. self stored: 300 kind: 1}",
     "#(%s %s 2147483648 -2147483648 97 44)" % (F3, F3)),
    ("store width 8", "{self stored: 1099511627783 kind: 24. self stored: 18446744073709551616 kind: 25. "
     "self stored: -9223372036854775808 kind: 24. self stored: 18446744073709551615 kind: 25. self stored: $a kind: 25}",
     "#(1099511627783 %s -9223372036854775808 18446744073709551615 97)" % F3),
    ("store short Large integers", "{self stored: (self large: #[1 2 3] class: LargePositiveInteger) kind: 24. "
     "self stored: (self large: #[1 2 3] class: LargeNegativeInteger) kind: 25. "
     "self stored: (self large: #[] class: LargePositiveInteger) kind: 24. "
     "self stored: (self large: #[1 2 3] class: LargePositiveInteger) kind: 4}",
     "#(197121 18446744073709354495 0 %s)" % F3),
    ("kind bits", "#(9 11 10 14 13 26 30 35 -1 nil 34) collect: [:k | nil p396: k]",
     "#(64 16 %s %s 32 8 64 %s %s %s %s)" % (F0, F0, F0, F0, F0, F0)),
    ("Boolean argument", "{self call: 'qm_not' types: #[4 26] args: {true}. self call: 'qm_not' types: #[4 26] args: {false}. "
     "self call: 'qm_not' types: #[4 26] args: #(3). self call: 'qm_not' types: #[4 28] args: {nil}}",
     "#(0 1 %s %s)" % (fail(3, 1), fail(3, 1))),
    ("Boolean 64 loads", "{self loaded: 30 from: #[0 0 0 0 0 0 0 0]. self loaded: 30 from: #[0 0 0 0 0 0 0 1]. "
     "self loaded: 27 from: #[0 1]. self loaded: 26 from: #[0 1]}", "#(false true true false)"),
]

# The direct call (337) and what it hands to the platform's call.
CALLS = [
    ("call", "self call: 'qm_add_i32' types: #[4 4 4] args: #(40 2)", "42"),
    ("types one short", "self call: 'qm_add_i32' types: #[4 4 4 4 4] args: #(1 2 3 4 5)", F3),
    ("bad call arguments", "{nil p337: (self fn: 'qm_inc_u32') b: 0 c: (OrderedCollection new add: 1; yourself) d: #[5 5] e: 0 f: 0 g: CPointer h: nil. "
     "nil p337: (self fn: 'qm_inc_u32') b: 0 c: #(1) d: 'ab' e: 0 f: 0 g: CPointer h: nil. "
     "nil p337: (self fn: 'qm_inc_u32') b: nil c: #(1) d: #[5 5] e: 0 f: 0 g: CPointer h: nil. "
     "nil p337: (self fn: 'qm_inc_u32') b: 0 c: #(1) d: #[5 5] e: nil f: 0 g: CPointer h: nil. "
     "nil p337: (self fn: 'qm_inc_u32') b: 0 c: #(1) d: #[5 5] e: 0 f: 1.5 g: CPointer h: nil}",
     "#(%s %s %s %s %s)" % (F3, F3, F3, F3, F3)),
    ("function not an address", "{nil p337: -1 b: 0 c: #() d: #[5] e: 0 f: 0 g: CPointer h: nil. "
     "nil p337: 'qm_inc_u32' b: 0 c: #() d: #[5] e: 0 f: 0 g: CPointer h: nil}", "#(%s %s)" % (fail(13), fail(13))),
    ("void result", "| b | b := ByteArray new: 4. {self call: 'qm_fill' types: #[18 13 4 4] args: {b. 3. 65}. b asArray}",
     "#(nil #(65 65 65 0))"),
    # a refused result kind fails after the arguments, but before them in a threaded call
    ("result kind 14", "{self call: 'qm_inc_u32' types: #[14 5] args: #(1). self call: 'qm_inc_u32' types: #[14 26] args: #(3). "
     "self call: 'qm_inc_u32' types: #[14 26] args: #(3) flags: 256 extra: 0 size: 0 class: CPointer}",
     "#(%s %s %s)" % (fail(12), fail(3, 1), fail(12))),
    ("refused argument kinds", "#(18 14 23 31 34 35) collect: [:k | self call: 'qm_inc_u32' types: (self types: {5. k}) args: #(1)]",
     "#(%s)" % " ".join([fail(3, 1)] * 6)),
    ("second argument refused", "self call: 'qm_add_i32' types: #[4 4 4] args: {1. 'x'}", fail(3, 2)),
    ("huge extra byte count", "self call: 'qm_add_i32' types: #[4 4 4] args: #(40 2) flags: 0 extra: 536870911 size: 0 class: CPointer",
     "42"),
    ("structure result", "| r | r := self call: 'qm_point_make' types: #[17 4 4] args: #(3 -4) flags: 0 extra: 0 size: 8 class: CComposite. "
     "{r class. r bytes class. r bytes size. r bytes longAt: 1. r bytes longAt: 5}", "#(CComposite CByteData 8 3 -4)"),
    ("huge structure result", "self call: 'qm_point_make' types: #[17 4 4] args: #(3 4) flags: 0 extra: 0 size: 16000000 class: CComposite",
     fail(12)),
    ("too many arguments", "self call: 'qm_inc_u32' types: (ByteArray new: 20001) args: (Array new: 20000)", fail(12)),
    # the result holder is an instance of the result class: a class with two named slots
    ("result class", "{(self call: 'qm_greeting' types: #[13] args: #()) class. "
     "self call: 'qm_greeting' types: #[13] args: #() flags: 0 extra: 0 size: 0 class: self fakeClass. "
     "self call: 'qm_greeting' types: #[13] args: #() flags: 0 extra: 0 size: 0 class: nil. "
     "self call: 'qm_greeting' types: #[13] args: #() flags: 0 extra: 0 size: 0 class: Object. "
     "self call: 'qm_greeting' types: #[13] args: #() flags: 0 extra: 0 size: 0 class: SmallInteger. "
     "self call: 'qm_point_make' types: #[17 4 4] args: #(3 4) flags: 0 extra: 0 size: 8 class: self fakeClass}",
     "#(CPointer %s %s %s %s %s)" % (F3, F3, F3, F3, F3)),
    ("result kinds", "{self call: 'qm_neg_i8' types: #[0 0] args: #(5). self call: 'qm_inc_u8' types: #[1 1] args: #(255). "
     "(self call: 'qm_mul_d' types: #[9 9 9] args: #(1.5 3)) class. self call: 'qm_mul_f' types: #[8 8 8] args: #(1.5 4). "
     "self call: 'qm_bool64' types: #[30 30] args: {false}. self call: 'qm_shl_u64' types: #[25 25 4] args: #(1 40)}",
     "#(-5 0 Double 6.0 true 1099511627776)"),
    # bytes passed by address: not those of an immutable object; strings as terminated copies
    ("immutable bytes", "self call: 'qm_fill' types: #[18 13 4 4] args: {self frozen: (ByteArray new: 4). 4. 65}",
     fail(23, 1)),
    ("immutable raw bytes", "self call: 'qm_fill' types: #[18 4 19 4] args: {4. self frozen: (ByteArray new: 4). 65}",
     fail(23, 2)),
    ("strings", "{'abc' copy. 'abcd' copy. ''. self frozen: 'abcd' copy. 'hello world' asSymbol} collect: [:s | "
     "self call: 'qm_strlen' types: #[4 13] args: {s}]", "#(3 4 0 4 11)"),
    ("raw bytes and nil", "{self call: 'qm_fill' types: #[18 19 4 4] args: #(3 0 0). self call: 'qm_fill' types: #[18 19 4 4] args: #(nil 0 0). "
     "self call: 'qm_fill' types: #[18 13 4 4] args: #(nil 0 0)}", "#(%s nil nil)" % fail(3, 1)),
    ("errno", "self call: 'qm_fail_with' types: #[32 4] args: #(2)", fail(9, 2)),
]

# C memory: allocation, copies, typed loads and stores, elements, fields, strings.
MEMORY = [
    ("alloc", "{nil p393: 0 b: 1. nil p393: -1 b: 1. nil p393: nil b: 1. nil p393: 4 b: 35. nil p397: 0 b: 1. "
     "nil p397: -5 b: 1. nil p393: 4 b: -1}", "#(0 %s %s %s 0 %s %s)" % (F3, F3, F3, F3, F3)),
    ("zeroed", "| a r | a := nil p393: 16 b: 1. r := {self load: 24 at: a. self load: 24 at: a + 8}. {7 p392: a b: 1. r}",
     "#(7 #(0 0))"),
    ("free", "{7 p392: 0 b: 1. 7 p392: -1 b: 1. 7 p392: 0 b: 35. 7 p392: nil b: 1}", "#(7 %s %s %s)" % (F3, F3, F3)),
    ("copies", "| a b r | a := nil p393: 8 b: 1. b := ByteArray new: 6. "
     "r := {7 p399: a b: 1 c: 0 d: #[1 2 3 4 5] e: 5 f: 1. 7 p398: a b: 1 c: 1 d: b e: 4 f: 2. b asArray}. nil p392: a b: 1. r",
     "#(7 7 #(0 2 3 4 5 0))"),
    ("copy refusals", "| a b r | a := nil p393: 8 b: 1. b := ByteArray new: 6. "
     "r := {7 p398: a b: 1 c: 0 d: b e: 1 f: 0. 7 p398: a b: 1 c: 0 d: b e: -1 f: 1. 7 p398: a b: 1 c: 0 d: b e: 5 f: 3. "
     "7 p398: a b: 1 c: 0 d: #(1 2 3) e: 1 f: 1. 7 p398: a b: 1 c: nil d: b e: 1 f: 1. 7 p398: a b: 35 c: 0 d: b e: 1 f: 1. "
     "7 p398: nil b: 1 c: 0 d: b e: 1 f: 1. 7 p398: 0 b: 1 c: 0 d: b e: 1 f: 1. 7 p399: 0 b: 1 c: 0 d: b e: 1 f: 1. "
     "7 p399: a b: 1 c: 0 d: b e: 7 f: 1. 7 p398: a b: 1 c: 0 d: b e: 0 f: 7. 7 p398: 0 b: 1 c: 0 d: b e: 0 f: 1}. "
     "nil p392: a b: 1. r", "#(%s 7 7)" % " ".join([F6] * 10)),
    ("load refusals", "| a r | a := self mem: #[1 2 3 4 5 6 7 8]. "
     "r := {self load: 4 at: 0. nil p482: a b: 35 c: 4 d: nil e: nil. self load: 31 at: a. self load: 17 at: a. "
     "self load: 11 at: a. self load: 10 at: a. nil p482: a b: 13 c: 13 d: nil e: nil. "
     "nil p482: a b: 13 c: 13 d: self fakeClass e: nil. nil p482: a b: 13 c: 13 d: Object e: nil. nil p482: -4 b: 13 c: 4 d: nil e: nil}. "
     "nil p392: a b: 1. r", "#(%s)" % " ".join([F3] * 10)),
    ("pointer load", "| a p | a := self mem: #[210 4 0 0]. p := self load: 13 at: a. nil p392: a b: 1. {p class. p address. p instVarAt: 2}",
     "#(CPointer 1234 #ref)"),
    ("floats", "{self stored: 2.5 kind: 9. self stored: 3 kind: 8. (self stored: 0.5 kind: 8) class. self stored: 1.5 kind: 9. "
     "self stored: 'x' kind: 9}", "#(2.5 3.0 Float 1.5 %s)" % F3),
    ("address stores read as integers", "| a r | a := self mem: #[1 1 1 1]. "
     "r := {self store: nil at: a kind: 13. self load: 5 at: a. self store: (CPointer address: 99) at: a kind: 13. self load: 5 at: a. "
     "self store: 3 at: a kind: 26. self store: 3 at: 0 kind: 4. self store: 3 at: a kind: 17}. nil p392: a b: 1. r",
     "#(nil 0 nil 99 %s %s %s)" % (F3, F3, F3)),
    ("elements", "| a r | a := nil p393: 8 b: 1. "
     "r := {nil p491: a + 4 b: -1 c: 13 d: 4 e: 77. self load: 4 at: a. nil p490: a b: 1 c: 13 d: 2 e: nil f: nil. "
     "nil p490: a b: 0 c: 13 d: 17 e: nil f: nil. nil p490: a b: nil c: 13 d: 4 e: nil f: nil. nil p490: a b: 1.5 c: 13 d: 4 e: nil f: nil. "
     "nil p490: 0 b: 0 c: 13 d: 4 e: nil f: nil. nil p491: 0 b: 0 c: 13 d: 4 e: 1. nil p490: a b: 0 c: 35 d: 4 e: nil f: nil}. "
     "nil p392: a b: 1. r", "#(nil 77 0 %s %s %s %s %s %s)" % (F3, F3, F3, F3, F3, F3)),
    # fields by key: a base that is an object's bytes holds the whole field
    ("fields in a byte object", "| t b | t := #(#x 0 nil 4 nil #y 4 nil 24 nil #z -4 nil 4 nil #w 8 nil 1 nil). b := ByteArray new: 8. "
     "{t p481: #x b: b c: 5 d: 13. t p480: #x b: b c: 13. t p480: #y b: b c: 13. t p481: #y b: b c: 1 d: 13. "
     "t p480: #z b: b c: 13. t p480: #w b: b c: 13. t p480: #y b: (ByteArray new: 12) c: 13. t p480: #q b: b c: 13. "
     "t p480: #x b: nil c: 13. t p480: #x b: 0 c: 13. t p480: #x b: b c: 35. b asArray}",
     "#(#(#x 0 nil 4 nil #y 4 nil 24 nil #z -4 nil 4 nil #w 8 nil 1 nil) 5 %s %s %s %s 0 %s %s %s %s #(5 0 0 0 0 0 0 0))"
     % (F3, F3, F3, F3, F3, F3, F3, F3)),
    ("fields in a datum", "| t d |  t := #(#x 0 nil 4 nil #y 4 nil 4 nil). d := self datum: (CByteData new: 4). "
     "{t p481: #x b: d c: 7 d: 13. t p480: #x b: d c: 13. t p480: #y b: d c: 13. t p481: #y b: d c: 7 d: 13. "
     "t p481: #x b: (self datum: (self frozen: (CByteData new: 4))) c: 7 d: 13. t p481: #x b: (self frozen: (ByteArray new: 4)) c: 7 d: 13. "
     "t p480: #x b: (self frozen: #[1 0 0 0] copy) c: 13. t p480: #x b: (self datum: 3) c: 13}",
     "#(#(#x 0 nil 4 nil #y 4 nil 4 nil) 7 %s %s %s %s 1 %s)" % (F3, F3, fail(23), fail(23), F3)),
    ("fields in a string", "| t | t := #(#x 0 nil 4 nil #y 4 nil 4 nil). {t p480: #x b: 'abcd' copy c: 13. t p480: #y b: 'abcd' copy c: 13}",
     "#(1684234849 %s)" % F3),
    ("fields in a composite", "| t c | t := #(#x 0 nil 4 nil #y 4 nil 4 nil #z 8 nil 4 nil). c := CComposite bytes: (CByteData new: 8). "
     "{t p485: #y b: c c: -9. t p484: #y b: c. t p484: #z b: c. t p485: #x b: (CComposite bytes: (self frozen: (CByteData new: 8))) c: 1. "
     "t p484: #x b: 3}", "#(#(#x 0 nil 4 nil #y 4 nil 4 nil #z 8 nil 4 nil) -9 %s %s %s)" % (F3, fail(23), F3)),
    ("key search", "| t | t := Array new: 10. t at: 1 put: #k; at: 6 put: #k; at: 3 put: #m. "
     "{t p486: #k b: 5. (t copy at: 1 put: nil; yourself) p486: #k b: 5. t p486: #m b: 5. t p486: #m b: 1. t p486: #k b: 0. "
     "t p486: #k b: nil. t p486: #k b: -1}", "#(1 6 0 3 %s %s %s)" % (F3, F3, F3)),
    ("strings from C", "| a r | a := self mem: #[104 0 105 0 0 0 33 0]. "
     "r := {nil p335: a b: 13. (nil p382: a b: 13) size. nil p335: a b: 12. nil p335: 0 b: 13. nil p382: nil b: 13. "
     "#[104 105 0 33] p384. (#[104 0 105 0 0 0] p385) size. #(1 2) p384. 3 p385}. nil p392: a b: 1. r",
     "#('h' 4 %s %s %s 'hi' 4 %s %s)" % (F3, F3, F3, fail(4), fail(4))),
]

# Libraries, symbols and callback thunks (the Linux platform's part).
PLATFORM = [
    ("program itself", "| f | f := nil p332: 'oeGetErrorCode' b: Program. {Program > 0. f > 0. (nil p332: 'strlen' b: Program) > 0}",
     "#(true true true)"),
    ("symbol refusals", "{nil p332: 'strlen' b: nil. nil p332: 'strlen' b: 0. nil p332: 3 b: Program. nil p332: 'strlen' b: 12345. "
     "nil p332: (String new: 2000 withAll: $a) b: Program}",
     "#(%s %s %s %s %s)" % (fail(3, 2), fail(3, 2), fail(3, 1), fail(3, 2), fail(3, 1))),
    ("loader messages", "| r s | r := nil p332: 'qm_no_such_function' b: Lib. s := nil p330: '/nonexistent/libnothing.so'. "
     "{r last last. (self text: r last first includes: 'qm_no_such_function'). s last last. (self text: s last first includes: 'libnothing')}",
     "#(0 true 0 true)"),
    ("unload refusals", "{7 p331: 0. 7 p331: nil. 7 p331: 12345. nil p330: 3}",
     "#(%s %s %s %s)" % (fail(3, 1), fail(3, 1), fail(3, 1), fail(3, 1))),
    ("thunk result kinds", "| t | t := nil p386: 0 b: 17 c: 8 d: #(4) e: #(4). "
     "{t isInteger. nil p388: t b: 0. nil p386: 0 b: 35 c: 4 d: #(4) e: #(4). nil p386: 0 b: 273 c: 4 d: #(4) e: #(4). "
     "nil p386: 0 b: 4 c: 4 d: #(23) e: #(4)}", "#(true nil %s %s %s)" % (fail(2), fail(2), fail(2))),
    # what C passes lies on its stack: sizes whose total wraps are refused
    ("thunk sizes", "{nil p386: 0 b: 4 c: 4 d: (Array new: 9 withAll: 17) e: (Array new: 9 withAll: 536870911). "
     "nil p386: 0 b: 17 c: 100000 d: #(4) e: #(4)}", "#(%s %s)" % (fail(2), fail(2))),
    ("thunk argument refusals", "| t | t := nil p386: 0 b: 4 c: 4 d: (Array new: 255 withAll: 4) e: (Array new: 255 withAll: 4). "
     "{nil p388: t b: 0. nil p386: 0 b: 4 c: 4 d: (Array new: 256 withAll: 4) e: (Array new: 256 withAll: 4). "
     "nil p386: 0 b: 4 c: 4 d: #(4) e: #(4 4). nil p386: 0 b: 4 c: 4 d: #[4] e: #(4). nil p386: 0 b: 4 c: 4 d: #(4) e: nil. "
     "nil p386: nil b: 4 c: 4 d: #(4) e: #(4). nil p386: 0 b: 4.0 c: 4 d: #(4) e: #(4). nil p386: 0 b: 4 c: 4 d: #(#a) e: #(4). "
     "nil p386: 0 b: 4 c: 4 d: #(4) e: #(-1)}",
     "#(nil %s %s %s %s %s %s %s %s)" % (F3, F3, F3, F3, F3, F3, fail(2), fail(2))),
    # a refused thunk gives its memory back: the next one of that size takes
    # the place of the one freed before; a thunk is freed once
    ("thunk frees", "| t u | t := nil p386: $a b: 4 c: 4 d: #(4) e: #(4). "
     "{nil p388: t b: 0. nil p386: 0 b: 4 c: 4 d: #(18) e: #(4). (u := nil p386: (2 raisedTo: 31) b: 4 c: 4 d: #(4) e: #(4)) = t. "
     "nil p388: u b: nil. nil p388: u b: 0. nil p388: u b: 0. nil p388: 0 b: 0. nil p387}",
     "#(nil %s true %s nil %s %s nil)" % (fail(2), F3, F3, F3)),
]

# External methods (395): the last two arguments of a send lie in registers,
# the others on the stack; a method without its function sends the link
# selector with the arguments in source order.
EXTERNAL = [
    ("external call of three", "| b | b := ByteArray new: 4. self external: #ext3:b:c: function: (self fn: 'qm_fill') types: #[18 13 4 4]. "
     "{self ext3: b b: 2 c: 66. b asArray}", "#(nil #(66 66 0 0))"),
    ("external call of eight", "self external: #ext8:b:c:d:e:f:g:h: function: (self fn: 'qm_sum8') types: #[4 4 4 4 4 4 4 4 4]. "
     "self ext8: 1 b: 2 c: 3 d: 4 e: 5 f: 6 g: 7 h: 8", "204"),
    ("external call of one", "self external: #ext1: function: (self fn: 'qm_inc_u32') types: #[5 5]. self ext1: 41", "42"),
    ("unlinked external calls", "self external: #ext1: function: nil types: #[5 5]. "
     "self external: #ext3:b:c: function: nil types: #[5 5 5 5]. self external: #ext8:b:c:d:e:f:g:h: function: nil types: #[]. "
     "{self ext1: 7. self ext3: 1 b: 2 c: 3. 10 + (self ext8: 1 b: 2 c: 3 d: 4 e: 5 f: 6 g: 7 h: 8) size}",
     "#(#(#linked #(7)) #(#linked #(1 2 3)) 12)"),
    ("external call described wrongly", "self external: #ext3:b:c: function: (self fn: 'qm_fill') types: #[18 13 4]. "
     "self ext3: nil b: 0 c: 0", fail(4)),
]

GROUPS = [KINDS, CALLS, MEMORY, PLATFORM, EXTERNAL]


def cases():
    lines = []
    for rows in GROUPS:
        for label, expression, _ in rows:
            temps = ""
            if expression.startswith("|"):
                end = expression.index("|", 1) + 1
                temps, expression = expression[:end], expression[end:]
            lines.append("\tself check: '%s' do: [%s %s]." % (label, temps, expression))
    return "\n".join(lines)


class CPrimitives(EngineTestCase):
    def test_c_primitives(self):
        library = os.environ.get("QUELMAR_QMTEST")
        if not library:
            self.skipTest("QUELMAR_QMTEST is not set")
        text = PROGRAM % {"probes": primitive_probes("p", NUMBERS), "cases": cases(), "library": library}
        directory = self.tmp.name
        image = program_image(directory, text, "CChecks")
        status, out, err = run(["-noherald", image], cwd=directory, timeout=300)
        answers = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
        expected = {label: answer for rows in GROUPS for label, _, answer in rows}
        self.assertEqual(answers, expected, out + err)
        self.assertEqual((status, out.splitlines()[-1:]), (0, ["end"]), out + err)


if __name__ == "__main__":
    unittest.main()

"""The object, enumeration, subscript, string, bulk-copy, hash, byte-order
and scanning primitives in the real engine, on an image the builder makes.

Every primitive is reached through a probe method of Object that names it
(`e60: a`, `e105: a b: b c: c d: d`) and answers its result, or
#(#fail code) when it fails: the failure values are the kernel's
SmallIntegers, -(k + 1) for entry k (entry 0 is -1, entry 3 -4, entry 5 -6,
entry 6 -7, entry 23 -24). The program runs three times: as it comes (the
translator answers subscripts, hashes and a few others in line, and its
send sites answer at:, at:put: and size of the kernel's classes), with no
translated primitives (-o 0x10: every probe is the C primitive), and with
no special selectors inlined (-o 0x400000). The answers must be the same
each time and as expected; where an answer is computed (hashes, byte
orders, copies within one object, orderings, decompositions, scans) the
expectation is computed here in Python."""
import random
import struct
import unicodedata
import unittest

from imagefile import FAILED_CHECK, primitive_probes, program_image
from qm import EngineTestCase, run

NUMBERS = {
    0: [111, 75, 1075, 1061, 1060, 1065, 1063, 77, 78, 197, 530, 531, 62, 65, 67, 410, 534, 1750, 1751, 1752, 1753,
        1700, 1702, 1747],
    1: [110, 109, 211, 175, 1062, 176, 1064, 535, 536, 163, 198, 402, 403, 404, 408, 60, 73, 162, 63, 342, 412, 420,
        423, 540, 542, 544, 546, 548, 550, 552, 554, 66, 425, 411, 1710, 223, 417, 432, 1701],
    2: [210, 209, 177, 440, 61, 74, 160, 173, 64, 343, 413, 421, 424, 541, 543, 545, 547, 549, 551, 553, 555, 426,
        1711],
    3: [161, 174, 1712, 344, 345, 418, 419],
    4: [105, 559, 450, 422, 414],
    5: [558, 956],
    6: [972],
}


PROGRAM = r"""
Object subclass: #ElementChecks
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'ElementChecks'!

Object subclass: #Three
	instanceVariableNames: 'a b c'
	classVariableNames: ''
	package: 'ElementChecks'!

Object subclass: #OtherThree
	instanceVariableNames: 'a b c'
	classVariableNames: ''
	package: 'ElementChecks'!

Object subclass: #Four
	instanceVariableNames: 'a b c d'
	classVariableNames: ''
	package: 'ElementChecks'!

Object variableSubclass: #TwoPlus
	instanceVariableNames: 'a b'
	classVariableNames: ''
	package: 'ElementChecks'!

Object subclass: #Counted
	instanceVariableNames: 'tag'
	classVariableNames: ''
	package: 'ElementChecks'!

Object subclass: #Listed
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'ElementChecks'!

Object variableSubclass: #Table
	instanceVariableNames: 'locked'
	classVariableNames: ''
	package: 'ElementChecks'!

Object subclass: #Scanner
	instanceVariableNames: 'x last widths'
	classVariableNames: ''
	package: 'ElementChecks'!

Array variableSubclass: #WidthTables
	instanceVariableNames: 'note'
	classVariableNames: ''
	package: 'ElementChecks'!

Object variableSubclass: #OldBox
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'ElementChecks'!

Object variableSubclass: #CharData
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'ElementChecks'!

!Object methodsFor: 'probes'!
%(probes)s
! !

%(failed)s

!Scanner methodsFor: 'accessing'!
x: anInteger widths: anArray
	x := anInteger.
	last := nil.
	widths := anArray
!
state
	^{x. last}
! !

!CharData class methodsFor: 'making'!
make
	"Slots 0-9 of the character data: the base tables are Arrays of a page
	 slot for each block of 256 codes of the whole range."
	| d |
	d := self new: 10.
	#(1 3 4 6) do: [:i | d at: i put: (Array new: 4352)].
	d at: 5 put: Array new.
	^d
! !

!CharData methodsFor: 'tables'!
page: slot code: code bytes: n
	| table page |
	table := self at: slot + 1.
	page := table at: code // 256 + 1.
	page isNil ifTrue: [
		page := n = 0 ifTrue: [Array new: 256] ifFalse: [ByteArray new: n].
		table at: code // 256 + 1 put: page].
	^page
!
property: code put: entry
	(self page: 2 code: code bytes: 512) e541: code \\ 256 * 2 + 1 b: entry
!
kind: code put: k
	(self page: 3 code: code bytes: 512) e541: code \\ 256 * 2 + 1 b: k
!
weight: code put: w
	(self page: 5 code: code bytes: 1024) e545: code \\ 256 * 4 + 1 b: w
!
decomposition: code put: codes
	(self page: 0 code: code bytes: 0) at: code \\ 256 + 1 put: (ElementChecks text: codes)
!
contractions: pairs
	"pairs: {first Character. {contraction strings}}, each list a body of pairs."
	| list |
	list := Array new: pairs size * 2.
	pairs doWithIndex: [:p :i | | strings |
		strings := Array new: (p at: 2) size * 2.
		(p at: 2) doWithIndex: [:s :k | strings at: k * 2 - 1 put: s].
		list at: i * 2 - 1 put: (p at: 1); at: i * 2 put: strings].
	self at: 5 put: list
! !

!ElementChecks class methodsFor: 'helpers'!
bytes: codes
	| b |
	b := ByteArray new: codes size.
	1 to: codes size do: [:i | b at: i put: (codes at: i)].
	^b
!
narrow: codes
	| s |
	s := String new: codes size.
	1 to: codes size do: [:i | s at: i put: (Character value: (codes at: i))].
	^s
!
chars: codes
	^codes collect: [:c | Character value: c]
!
text: codes
	"A ByteString when every code is below 256, else a TwoByteString."
	^(codes allSatisfy: [:c | c < 256]) ifTrue: [self narrow: codes] ifFalse: [self wide: codes]
!
wide: codes
	| s |
	s := TwoByteString new: codes size.
	1 to: codes size do: [:i | s at: i put: (Character value: (codes at: i))].
	^s
!
codes: anObject
	"The elements of a string, a byte object or an Array as integers."
	| a |
	a := Array new: anObject basicSize.
	1 to: a size do: [:i | | e | e := anObject basicAt: i. a at: i put: (e isCharacter ifTrue: [e asInteger] ifFalse: [e])].
	^a
!
units: anObject
	^((1 to: anObject basicSize // 2) collect: [:i | anObject e423: i]) asArray
!
frozen: anObject
	anObject e1064: true.
	^anObject
!
list: aCollection
	^aCollection asArray
!
makeHolders
	"Two Arrays that hold an object no one else holds."
	| target |
	target := Object new.
	^{Array with: target. Array with: target}
!
instancesOf: aClass
	| all x |
	all := OrderedCollection new.
	x := aClass e77.
	[x failed] whileFalse: [all add: x. x := x e78].
	^all
!
referrersOf: holders
	| all x |
	all := OrderedCollection new.
	x := holders first first e197.
	[x failed] whileFalse: [all add: x. x := holders first first e198: x].
	^all
!
scanner: x
	| widths |
	widths := Array new: 256.
	1 to: 256 do: [:i | widths at: i put: i - 1 \\ 10].
	^Scanner new x: x widths: widths
!
stopMap: stops
	| map |
	map := ByteArray new: 512.
	0 to: 255 do: [:c | map e541: c * 2 + 1 b: ((stops includes: c) ifTrue: [16rFFFF] ifFalse: [c])].
	^map
!
check: label do: aBlock
	| answer |
	answer := [aBlock value] on: Error do: [:e | e return: 'error ' , e messageText].
	Transcript show: label , '=' , answer printString; cr
! !

!ElementChecks class methodsFor: 'running'!
start
%(cases)s
	Transcript show: 'end'; cr.
	Smalltalk quit
! !
"""

# ---- Object primitives.
OBJECTS = r"""
	self check: 'identity' do: [| s | s := 'ab' copy. {3 e110: 3. s e110: s copy. s e110: s. 3 e109: 4. s e109: s.
		nil e210: 3 b: 3. nil e209: 3 b: 3. nil e210: s b: s copy}].
	self check: 'class' do: [{3 e111. $a e111. nil e211: 'x' copy. nil e211: #x. (TwoPlus new: 2) e111. thisContext e111.
		[:x | x e111] value: 3. nil e211: thisContext}].
	self check: 'hashOfImmediates' do: [{3 e75. $a e1075. nil e175: 3. 7 e1061. $A e1061. 3 e1060. $a e1060}].
	self check: 'hashOfObjects' do: [| o h | o := Object new. {o e1060. o e1061. (h := o e75) = (o e1075). h = (nil e175: o).
		o e1060. (o e1061) = h. h between: 1 and: 16383}].
	self check: 'setHash' do: [| o h | o := Object new. {o e1062: 100. o e75. o e1061. (h := o e1062: 16384) between: 1 and: 16383.
		o e75 = h. o e1062: -1. o e1062: 16r7FFF. o e1062: nil. 3 e1062: 5. nil e1065}].
	self check: 'immutableImmediates' do: [{3 e1063. nil e176: $a. 3 e1064: true. $a e1064: false. nil e177: 3 b: true.
		nil e177: 3 b: false}].
	self check: 'immutableObjects' do: [| o | o := Three new. {o e1063. o e1064: true. o e1063. nil e176: o. o e1064: true.
		o e1064: nil. o e1064: false. nil e177: o b: true. o e1063. nil e177: o b: 3. nil e177: o b: false. o e1063}].
	self check: 'immutableContext' do: [| s done p c | s := Semaphore new. done := Semaphore new.
		p := [s wait. done signal] fork. Processor yield. c := p suspendedContext.
		{c e1064: true. c e1063. nil e177: c b: false. c e1063. [s signal. done wait. #resumed] value}].
	self check: 'adopt' do: [| t u frozen b p | t := Three new. u := Three new. frozen := self frozen: Three new.
		b := ByteArray new: 3. p := Three new.
		{Four e536: t. (TwoPlus e536: t) == TwoPlus. t class. t size. OtherThree e536: u. u class. OtherThree e536: frozen.
		frozen class. Three e536: (ByteArray new: 12). Three e536: 3. ByteString e536: b. b class. ByteArray e536: p.
		Array e536: t. t class. t size}].
	self check: 'changeClass' do: [| t frozen b | t := Three new. frozen := self frozen: Three new. b := self bytes: #(120 121).
		{(t e535: OtherThree new) == t. t class. 3 e535: Three new. Three new e535: 3. Three new e535: Four new.
		Four new e535: Three new. Three new e535: (ByteArray new: 12). b e535: 'xy' copy. b class. b e535: Three new.
		frozen e535: OtherThree new. frozen class. thisContext e535: Three new. Three new e535: thisContext.
		(Three new e535: (TwoPlus new: 7)) class. ((TwoPlus new: 1) e535: (TwoPlus new: 5)) size. Three new e535: (Array new: 3).
		(TwoPlus new: 0) e535: (Three new)}].
"""

# ---- Enumeration primitives.
ENUMERATION = r"""
	self check: 'noInstance' do: [Listed e77].
	self check: 'instances' do: [| keep found first young | keep := (1 to: 3) collect: [:i | Counted new].
		found := self instancesOf: Counted.
		first := Counted e77.
		young := Counted new.
		{found size. keep allSatisfy: [:c | found includes: c]. young e78 == first. 3 e78. nil e163: 3. 3 e531}].
	self check: 'objects' do: [| first | first := nil e530. {first failed. (first e531) == (nil e163: first). (first e531) failed}].
	self check: 'referrers' do: [| holders found | holders := self makeHolders. found := self referrersOf: holders.
		{found includes: holders first. found includes: (holders at: 2). found allSatisfy: [:o | o class ~~ Array or: [o includes: holders first first]].
		holders first first e198: 3}].
	self check: 'allInstances' do: [| keep all weak | keep := (1 to: 3) collect: [:i | Listed new].
		all := Listed e402: false. weak := Listed e402: true.
		{all size. all class. weak size. weak class. keep allSatisfy: [:o | all includes: o]. Listed e402: nil. Listed e402: 3}].
	self check: 'allReferrers' do: [| target weak strong eph all strongly | target := Object new.
		weak := WeakArray new: 1. weak at: 1 put: target. strong := Array with: target.
		eph := Ephemeron new key: target value: 3.
		all := target e403: false. strongly := target e408: false.
		{all includes: weak. all includes: strong. all includes: eph. strongly includes: weak. strongly includes: strong.
		strongly includes: eph. all anySatisfy: [:o | (o isKindOf: Context) and: [o receiver == target]].
		(target e403: true) class. target e403: nil. target e408: 7}].
	self check: 'allObjects' do: [| all | all := nil e404: false. {all size > 1000. all class. (nil e404: true) class. nil e404: 0}].
	self check: 'instancesOfAny' do: [| keep all | keep := {Counted new. Listed new. Three new}.
		all := nil e440: {Counted. Three} b: false.
		{all includes: keep first. all includes: (keep at: 2). all includes: (keep at: 3). (all detect: [:o | o class == Listed] ifNone: [nil]) isNil.
		(nil e440: {Counted} b: true) class. nil e440: (OrderedCollection new add: Counted; yourself) b: false. nil e440: (WidthTables new: 1) b: false.
		nil e440: {Counted} b: nil}].
"""

# ---- Subscript primitives.
SUBSCRIPTS = r"""
	self check: 'slotsAfterNamed' do: [| t | t := TwoPlus new: 3. t instVarAt: 1 put: #a; instVarAt: 2 put: #b.
		t at: 1 put: 10; at: 2 put: 20; at: 3 put: 30.
		{t e60: 1. t e60: 3. t e60: 4. t e60: 0. t e60: -1. t e60: nil. t e60: 536870911. 3 e60: 1. nil e160: t b: 3.
		t e61: 3 b: #z. t e61: 4 b: 1. t e61: 0 b: 1. (self frozen: t copy) e61: 1 b: 2. t e62. nil e162: t}].
	self check: 'sizes' do: [{Three new e62. (TwoPlus new: 0) e62. (ByteArray new: 5) e62. 3 e62. (TwoByteString new: 2) e62.
		nil e162: Three new. nil e162: 'abc'}].
	self check: 'bytesAt' do: [| b | b := self bytes: #(1 2 3). {b e60: 3. b e60: 4. b e61: 4 b: 300. b e61: 1 b: 300. b e61: 1 b: -1.
		b e61: 1 b: $a. b e61: 1 b: 255. (self frozen: b copy) e61: 1 b: 2. (self frozen: b copy) e61: 9 b: 300.
		nil e161: b b: 2 c: 7. self codes: b}].
	self check: 'namedSlots' do: [| t | t := TwoPlus new: 1. t instVarAt: 1 put: #a.
		{t e73: 1. t e73: 2. t e73: 3. t e73: 0. t e73: nil. t e74: 2 b: #q. t e73: 2. nil e173: t b: 1. nil e174: t b: 1 c: #r.
		t e73: 1. (self frozen: t copy) e74: 1 b: 3. (self frozen: t copy) e74: 3 b: 3. 'abc' e73: 1. 3 e73: 1}].
	self check: 'characters' do: [| s | s := 'abc' copy. {s e63: 2. s e63: 4. s e63: 0. s e64: 1 b: $z. s e64: 1 b: (Character value: 256).
		s e64: 4 b: $a. s e64: 1 b: 65. (self frozen: s copy) e64: 1 b: $q. s copy.
		(self bytes: #(200 65)) e342: 1. (self bytes: #(200 65)) e342: 2. s e343: 1 b: (Character value: 128).
		s e343: 2 b: $y. s. 3 e63: 1. #(1 2) e63: 1}].
	self check: 'units' do: [| w odd | w := self wide: #(16r41 16r3042 16rFFFF). odd := self bytes: #(65 0 66).
		{w e412: 2. w e412: 4. w e423: 3. w e413: 1 b: (Character value: 16r10000). w e413: 1 b: (Character value: 16r263A).
		w e424: 2 b: 65536. w e424: 2 b: 7. self units: w. odd e412: 1. odd e412: 2. odd e423: 2. odd e413: 2 b: $q.
		odd e424: 2 b: 1. self codes: odd. (self bytes: #(1 2 3 4)) e423: 2. (self bytes: #(1 2 3 4)) e420: 4}].
	self check: 'integerBytes' do: [| b | b := self bytes: #(0 128 255). {b e420: 1. b e420: 3. b e420: 4. b e421: 2 b: 7.
		b e421: 2 b: 256. b e421: 4 b: 256. b e421: 2 b: $a. (self frozen: b copy) e421: 1 b: 1. self codes: b}].
	self check: 'streams' do: [| r w |
		r := ReadStream on: 'ab' copy. w := WriteStream on: (String new: 2).
		{r e65. r e65. r e65. r e67. r e66: $z. w e66: $x. w e66: (Character value: 300). w e66: $y. w e66: $z. w e67.
		(ReadStream on: #(1 2)) e65. (ReadStream on: 'ab') e67. (self frozen: (WriteStream on: (String new: 2))) e66: $a.
		(WriteStream on: (self frozen: (String new: 2))) e66: $a. (ReadStream on: 'ab') instVarAt: 2 put: nil; e65.
		w contents}].
	self check: 'tables' do: [| t page bad locked | t := Table new: 2. page := ByteArray new: 512. bad := ByteArray new: 510.
		locked := Table new: 1. locked instVarAt: 1 put: true. locked at: 1 put: (ByteArray new: 512).
		t instVarAt: 1 put: false.
		{t e425: 1. t e426: 1 b: 7. t at: 1 put: page; e426: 1 b: 7. t e425: 1. t e426: 256 b: 65535. t e425: 256.
		t e425: 257. t e426: 257 b: 1. t e425: 513. t e426: 513 b: 1. t e425: 0. t e425: nil. t e426: 1 b: 65536.
		t e426: 1 b: -1. t at: 2 put: bad; e425: 257. t e426: 257 b: 1. locked e426: 1 b: 1. locked e426: nil b: nil.
		locked e425: 1. (self frozen: page) == page. t e426: 2 b: 9. t e425: 2. 3 e425: 1}].
	self check: 'conversions' do: [{$a e410. 7 e410. -7 e410. (nil e411: 97) == $a. (nil e411: 70000) asInteger. nil e411: -1.
		nil e411: $a. (nil e411: 536870911) asInteger. 3 e534. (Character value: 65) e410. Object new e410 class}].
	self check: 'immediateClasses' do: [| o refused | o := Object new. refused := [:block | [block value] on: Error do: [:e | #refused]].
		"No heap object becomes an instance of SmallInteger or Character: their methods take the receiver for an immediate."
		{refused value: [SmallInteger basicNew]. refused value: [SmallInteger new]. refused value: [Character basicNew].
		SmallInteger e536: o. Character e536: o. o class. (nil e411: 65) e410}].
"""

# Subscripts sent as at:, at:put: and size, which send sites answer in line
# for Array, ByteString and ByteArray (a constant or variable index, a
# constant or variable value, in a loop whose index is known to be a
# SmallInteger), and which the kernel's methods answer otherwise.
SITES = r"""
	self check: 'sites' do: [| results objects k v |
		results := OrderedCollection new.
		objects := {Array new: 3. 'abc' copy. ByteArray new: 3. self frozen: #(1 2 3) copy. self frozen: 'xyz' copy.
			String new: 2100 withAll: $.. Array new: 600. TwoPlus new: 2. self wide: #(97 98 99). #sym. (1 to: 3)}.
		objects do: [:x | | r | r := OrderedCollection new. results add: r.
			r add: ([x at: 1] on: Error do: [:e | #err]); add: ([x at: 3] on: Error do: [:e | #err]).
			r add: ([x at: 1 put: 7] on: Error do: [:e | #err]); add: ([x at: 2 put: $q] on: Error do: [:e | #err]).
			r add: ([x at: 3 put: 300] on: Error do: [:e | #err]); add: ([x at: 3 put: #s] on: Error do: [:e | #err]).
			k := 0. v := 0.
			[k <= (x size + 1)] whileTrue: [
				r add: ([(x at: k) isNil ifTrue: [#nil] ifFalse: [x at: k]] on: Error do: [:e | #err]).
				k := k + (k < 4 ifTrue: [1] ifFalse: [x size - 3 max: 1])].
			1 to: x size do: [:i | v := [x at: i put: (x at: i)] on: Error do: [:e | #err]].
			r add: v; add: x size].
		(results collect: [:r | r asArray]) asArray]."""

# Typed access: a body of 16 bytes read at every index, and stores read back.
TYPED_BYTES = [0x01, 0x80, 0xFF, 0x7F, 0x00, 0x00, 0xC0, 0x3F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x3F]
TYPED_READS = [(540, "<H", 2), (542, "<h", 2), (544, "<I", 4), (546, "<i", 4), (552, "<Q", 8), (554, "<q", 8)]
TYPED_STORES = [(541, "<H", 2, [0, 65535, 65536, -1, 0x1234]), (543, "<h", 2, [-32768, 32767, 32768, -32769, -2]),
                (545, "<I", 4, [0, 2 ** 32 - 1, 2 ** 32, -1, 2 ** 30]), (547, "<i", 4, [-2 ** 31, 2 ** 31 - 1, 2 ** 31, -5]),
                (553, "<Q", 8, [2 ** 64 - 1, 2 ** 64, -1, 2 ** 40 + 7]),
                (555, "<q", 8, [-2 ** 63, 2 ** 63 - 1, 2 ** 63, -3])]


def smalltalk_bytes(data):
    return "(self bytes: #(%s))" % " ".join(str(b) for b in data)


def typed_cases():
    lines, expected = [], {}
    reads = []
    for number, fmt, width in TYPED_READS:
        for i in range(0, 18 - width):
            reads.append("%s e%d: %d" % (smalltalk_bytes(TYPED_BYTES), number, i))
    lines.append("\tself check: 'typedReads' do: [{%s}]." % ". ".join(reads))
    values = []
    for number, fmt, width in TYPED_READS:
        for i in range(0, 18 - width):
            values.append(str(struct.unpack_from(fmt, bytes(TYPED_BYTES), i - 1)[0]) if 1 <= i <= 17 - width
                          else "#(#fail -7)")
    expected["typedReads"] = "#(%s)" % " ".join(values)
    for number, fmt, width, stores in TYPED_STORES:
        label = "typedStores%d" % number
        items, answers = [], []
        for v in stores:
            items.append("| b | b := ByteArray new: 10. {b e%d: 2 b: %d. self codes: b}" % (number, v))
            try:
                data = bytearray(10)
                struct.pack_into(fmt, data, 1, v)
                answers.append("#(%d #(%s))" % (v, " ".join(str(x) for x in data)))
            except struct.error:
                answers.append("#(#(#fail -4) #(%s))" % " ".join("0" for _ in range(10)))
        items.append("(ByteArray new: %d) e%d: 2 b: 1" % (width, number))
        answers.append("#(#fail -7)")
        items.append("(ByteArray new: %d) e%d: 0 b: 1" % (width, number))
        answers.append("#(#fail -7)")
        items.append("(ByteArray new: %d) e%d: nil b: 1" % (width, number))
        answers.append("#(#fail -4)")
        items.append("(self frozen: (ByteArray new: %d)) e%d: 1 b: 1" % (width, number))
        answers.append("#(#fail -24)")
        lines.append("\tself check: '%s' do: [{%s}]." % (label, ". ".join("[%s] value" % x for x in items)))
        expected[label] = "#(%s)" % " ".join(answers)
    return "\n".join(lines), expected


FLOATS = r"""
	self check: 'floats' do: [| b nan d f |
		b := ByteArray new: 8. b e545: 1 b: 16r40490FDB. d := ByteArray new: 8. d e553: 1 b: 16r4005BF0A8B145769.
		nan := ByteArray new: 8. nan e553: 1 b: 16r7FF8000000000000. nan e545: 1 b: 16r7FC00000.
		{(b e548: 1) class. (b e548: 1) e1063. ((b e548: 1) e544: 1) = 16r40490FDB. b e548: 6. b e548: 0.
		(d e550: 1) class. (d e550: 1) e1063. (d e550: 1) e552: 1. d e550: 2. nan e550: 1. nan e548: 1.
		(ByteArray new: 4) e549: 1 b: 3; e544: 1. (ByteArray new: 4) e549: 1 b: 2.5d. (ByteArray new: 4) e549: 1 b: $a.
		(ByteArray new: 4) e549: 2 b: 3. (self frozen: (ByteArray new: 4)) e549: 1 b: 2.5d.
		(ByteArray new: 8) e551: 1 b: 3; e552: 1. (ByteArray new: 8) e551: 1 b: (f := b e548: 1); e552: 1.
		(ByteArray new: 8) e551: 1 b: 2.5d; e552: 1. (ByteArray new: 8) e551: 1 b: nil. (ByteArray new: 9) e551: 3 b: 1.
		(ByteArray new: 4) e541: 3 b: 16rABCD; e544: 1. (ByteArray new: 4) e541: 4 b: 1. (Array new: 2) e548: 1}].
"""

EXPECTED_FIXED = {
    "identity": "#(true false true true false true false false)",
    "class": "#(SmallInteger Character ByteString ByteSymbol TwoPlus BlockContext SmallInteger BlockContext)",
    "hashOfImmediates": "#(#(#fail -6) #(#fail -6) #(#fail -6) 7 65 true true)",
    "hashOfObjects": "#(false #(#fail -6) true true true true true)",
    "setHash": "#(100 100 100 true true 16383 16383 #(#fail -4) #(#fail -6) 16383)",
    "immutableImmediates": "#(true true true #(#fail -6) true #(#fail -6))",
    "immutableObjects": "#(false false true true true #(#fail -4) true false true #(#fail -4) true false)",
    "immutableContext": "#(false true true false #resumed)",
    "adopt": "#(#(#fail -4) true TwoPlus 1 OtherThree OtherThree #(#fail -24) Three #(#fail -4) #(#fail -4) ByteString "
             "ByteString #(#fail -4) Array Array 3)",
    "changeClass": "#(true OtherThree #(#fail -6) #(#fail -4) #(#fail -4) #(#fail -4) #(#fail -4) 'xy' ByteString "
                   "#(#fail -4) #(#fail -24) Three #(#fail -6) #(#fail -4) TwoPlus 1 #(nil nil nil) #(#fail -4))",
    "noInstance": "#(#fail -1)",
    "instances": "#(3 true true #(#fail -6) #(#fail -4) #(#fail -6))",
    "objects": "#(false true false)",
    "referrers": "#(true true true #(#fail -4))",
    "allInstances": "#(3 Array 3 WeakArray true #(#fail -4) #(#fail -4))",
    "allReferrers": "#(true true true false true false false WeakArray #(#fail -4) #(#fail -4))",
    "allObjects": "#(true Array WeakArray #(#fail -4))",
    "instancesOfAny": "#(true false true true WeakArray #(#fail -4) #(#fail -4) #(#fail -4))",
    "slotsAfterNamed": "#(10 30 #(#fail -7) #(#fail -7) #(#fail -7) #(#fail -4) #(#fail -7) #(#fail -6) 30 #z #(#fail -7) "
                       "#(#fail -7) #(#fail -24) 3 3)",
    "sizes": "#(#(#fail -6) 0 5 #(#fail -6) 4 #(#fail -6) 3)",
    "bytesAt": "#(3 #(#fail -7) #(#fail -7) #(#fail -4) #(#fail -4) #(#fail -4) 255 #(#fail -24) #(#fail -7) 7 #(255 7 3))",
    "namedSlots": "#(#a nil #(#fail -7) #(#fail -7) #(#fail -4) #q #q #a #r #r #(#fail -24) #(#fail -7) #(#fail -7) "
                  "#(#fail -6))",
    "characters": "#($b #(#fail -7) #(#fail -7) $z #(#fail -4) #(#fail -7) #(#fail -4) #(#fail -24) 'zbc' #(#fail -1) $A "
                  "#(#fail -4) $y 'zyc' #(#fail -6) #(#fail -6))",
    "units": "#((Character value: 12354) #(#fail -7) 65535 #(#fail -4) (Character value: 9786) #(#fail -4) 7 "
             "#(9786 7 65535) $A #(#fail -7) #(#fail -7) #(#fail -7) #(#fail -7) #(65 0 66) 1027 4)",
    "integerBytes": "#(0 255 #(#fail -7) 7 #(#fail -4) #(#fail -7) #(#fail -4) #(#fail -24) #(0 7 255))",
    "streams": "#($a $b #(#fail -7) true #(#fail -7) $x #(#fail -4) $y #(#fail -7) true #(#fail -1) false #(#fail -24) "
               "#(#fail -24) #(#fail -5) 'xy')",
    "tables": "#(0 #(#fail nil) 7 7 65535 65535 0 #(#fail nil) #(#fail -7) #(#fail -7) #(#fail -7) "
              "#(#fail -4) #(#fail -4) #(#fail -4) #(#fail -5) #(#fail -5) #(#fail nil) #(#fail nil) 0 true #(#fail -24) 0 "
              "#(#fail -6))",
    "conversions": "#(97 7 -7 true 70000 #(#fail -4) #(#fail -4) 536870911 false 65 SmallInteger)",
    "immediateClasses": "#(#refused #refused #refused #(#fail -6) #(#fail -6) Object 65)",
    "sites": "#(#(nil nil 7 $q 300 #s #err 7 $q #s #err #s 3) #($a $c #err $q #err #err #err $a $q $c #err $c 3) "
             "#(0 0 7 #err #err #err #err 7 0 0 #err 0 3) #(1 3 #err #err #err #err #err 1 2 3 #err #err 3) "
             "#($x $z #err #err #err #err #err $x $y $z #err #err 3) #($. $. #err $q #err #err #err $. $q $. $. #err $. 2100) "
             "#(nil nil 7 $q 300 #s #err 7 $q #s #nil #err nil 600) #(nil #err 7 $q #err #err #err 7 $q #err $q 2) "
             "#($a $c #err $q #err #err #err $a $q $c #err $c 3) #($s $m #err #err #err #err #err $s $y $m #err #err 3) "
             "#(1 3 #err #err #err #err #err 1 2 3 #err #err 3))",
}


def float_bits(fmt, value):
    return struct.unpack("<" + fmt.upper().replace("F", "I").replace("D", "Q"), struct.pack("<" + fmt, value))[0]


def floats_expected():
    single_pi = struct.unpack("<f", struct.pack("<I", 0x40490FDB))[0]
    return ("#(Float true true #(#fail -7) #(#fail -7) Double true %d #(#fail -7) #(#fail -1) #(#fail -1) %d #(#fail -4) "
            "#(#fail -4) #(#fail -7) #(#fail -24) %d %d %d #(#fail -4) #(#fail -7) %d #(#fail -7) #(#fail -6))"
            % (0x4005BF0A8B145769, float_bits("f", 3.0), float_bits("d", 3.0), float_bits("d", single_pi),
               float_bits("d", 2.5), 0xABCD << 16))


def st_codes(codes):
    return "#(%s)" % " ".join(str(c) for c in codes)


def st_string(text):
    return "'%s'" % text.replace("'", "''")


def st_answer(value):
    """The printString of an answer: a failure, an integer, nil, a string."""
    if value is None:
        return "nil"
    if isinstance(value, tuple):
        return "#(#fail %d)" % value[1]
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, list):
        return "#(%s)" % " ".join(st_answer(v) for v in value)
    return st_string(value)


def FAIL(code):
    return "fail", code


# ---- String primitives: the two-byte range copy, and decomposition,
# quick check and primary collation driven by character data built from
# Python's own Unicode database.

def copy_range(target, start, stop, source, rep, fail, units=False):
    """A range copy as through a buffer (Python lists): the answer and the
    target afterwards. The byte and slot copies need rep - 1 + max(count, 1)
    elements in the source, even for an empty range; the unit copy (414)
    rep - 1 + count, and a stop of at least 1."""
    count = stop - start + 1
    need = rep - 1 + (count if units else max(count, 1))
    if rep < 1 or start < 1 or count < 0 or len(source) < need or stop > len(target) or (units and stop < 1):
        return fail, target
    return "receiver", target[:start - 1] + source[rep - 1:rep - 1 + count] + target[stop:]


def unit_copy_cases():
    base = list(range(1, 9))
    items, answers = [], []
    for start, stop, rep in [(2, 8, 1), (1, 7, 2), (3, 5, 4), (2, 1, 9), (5, 4, 1), (1, 8, 1), (8, 8, 1), (1, 0, 1)]:
        result, after = copy_range(base, start, stop, base, rep, FAIL(-4), units=True)
        items.append("| x | x := self wide: %s. {(x e414: %d b: %d c: x d: %d) == x. self units: x}"
                     % (st_codes(base), start, stop, rep))
        answers.append("#(%s %s)" % ("true" if result == "receiver" else "false", st_codes(after)))
    return items, answers


UNIT_COPY = r"""
	self check: 'unitCopy' do: [| w r frozen | w := self wide: #(1 2 3 4 5 6). r := self wide: #(100 200 300).
		frozen := self frozen: (self wide: #(7 8)).
		{w e414: 1 b: 0 c: r d: 1. (w e414: 3 b: 2 c: r d: 1) == w. (frozen e414: 2 b: 1 c: r d: 1) == frozen.
		frozen e414: 1 b: 1 c: r d: 1. w e414: 1 b: 2 c: 'ab' copy d: 1. w e414: 1 b: 2 c: 3 d: 1. 3 e414: 1 b: 2 c: r d: 1.
		w e414: 6 b: 7 c: r d: 1. w e414: 1 b: 2 c: r d: 3. w e414: 0 b: 1 c: r d: 1. w e414: 1 b: 1 c: r d: nil.
		w e414: 1 b: 1 c: r d: 0. w e414: 3 b: 1 c: r d: 1. (w e414: 7 b: 6 c: r d: 4) == w. (w e414: 2 b: 3 c: r d: 2) == w.
		self units: w}].
"""
UNIT_COPY_EXPECTED = ("#(#(#fail -4) true true #(#fail -24) #(#fail -4) #(#fail -4) #(#fail -4) #(#fail -4) #(#fail -4) "
                      "#(#fail -4) #(#fail -4) #(#fail -4) #(#fail -4) true true #(1 200 300 4 5 6))")


HANGUL_FIRST, HANGUL_LAST = 0xAC00, 0xD7A3
DECOMPOSED = [
    [0x63, 0x61, 0x66, 0xE9], [0xC5, 0x6E, 0x67, 0x73, 0x74, 0x72, 0xF6, 0x6D], [0xAC00, 0xAC01, 0xD7A3, 0x61],
    [0x61, 0x301, 0x316, 0x62], [0x61, 0x301, 0x300, 0x302], [0x1E69], [0x1E0B, 0x323], [0xFB01, 0x41], [0xBD],
    [0x1C4, 0x61], [0x301, 0x316, 0x61], [0x4E00, 0x3042], [], [0x61] + [0x301] * 29,
]


def decomposition_of(code):
    """(level, codes) of a character's decomposition in the database, or None."""
    d = unicodedata.decomposition(chr(code))
    if not d:
        return None
    parts = d.split()
    level = 0
    if parts[0].startswith("<"):
        level, parts = 1, parts[1:]
    return level, [int(x, 16) for x in parts]


def property_entry(code):
    if HANGUL_FIRST <= code <= HANGUL_LAST:
        return 2 << 14
    entry = unicodedata.combining(chr(code))
    d = decomposition_of(code)
    if d:
        # Canonical decompositions are kind 01, compatibility ones kind 11
        # at level 1: both go through the table.
        entry |= (1 << 14) if d[0] == 0 else (3 << 14) | (1 << 8)
    return entry


def closure(strings):
    seen, todo = set(), [c for s in strings for c in s]
    while todo:
        c = todo.pop()
        if c in seen:
            continue
        seen.add(c)
        d = decomposition_of(c)
        if d and not HANGUL_FIRST <= c <= HANGUL_LAST:
            todo.extend(d[1])
    return sorted(seen)


def char_data_statements(extra=()):
    """Statements that fill the CharData d for every character the strings
    use (and what they decompose into)."""
    lines = []
    for c in closure(DECOMPOSED + [list(x) for x in extra]):
        entry = property_entry(c)
        if entry or c > 0x7F:
            lines.append("d property: %d put: %d." % (c, entry))
        d = decomposition_of(c)
        if d and not HANGUL_FIRST <= c <= HANGUL_LAST:
            lines.append("d decomposition: %d put: %s." % (c, st_codes(d[1])))
    return "\n\t\t".join(lines)


COLLATION_WEIGHTS = dict([(c, 100 + c - 0x61) for c in range(0x61, 0x7B)] + [(c, 100 + c - 0x41) for c in range(0x41, 0x5B)]
                         + [(0x2D, 0), (0x301, 0)])
COLLATION_KINDS = dict([(c, 1) for c in COLLATION_WEIGHTS] + [(0x63, 5), (0x71, 8)])
CONTRACTIONS = {0x63: ["ch", "cz"]}
COLLATED = [("abc", "abc"), ("abc", "abd"), ("b", "abc"), ("ab", "abc"), ("abc", "ab"), ("abc", "ABC"), ("a-b", "ab-c"),
            ("a-bc", "abc-"), ("cha", "d"), ("cza", "d"), ("ca", "cb"), ("c", "d"), ("c\u0301", "d"), ("aq", "ab"),
            ("bq", "ab"), ("Ab", "aC"), ("-", "a"), ("", "-")]


def collate(a, b):
    """The primary comparison: the next non-zero weight of each string until
    they differ; None when it fails (a tie, or a character it leaves to the
    image)."""
    def weights(s):
        for i, ch in enumerate(s):
            x = ord(ch)
            kind = COLLATION_KINDS.get(x)
            if kind not in (1, 5):
                yield None
                return
            if kind == 5 and i + 1 < len(s):
                n = s[i + 1]
                if unicodedata.combining(n) or any(len(t) > 1 and t[1] == n for t in CONTRACTIONS.get(x, [])):
                    yield None
                    return
            if COLLATION_WEIGHTS.get(x, 0):
                yield COLLATION_WEIGHTS[x]

    ia, ib = weights(a), weights(b)
    while True:
        wa, wb = next(ia, 0), next(ib, 0)
        if wa is None or wb is None:
            return None
        if wa != wb:
            return -1 if wa < wb else 1
        if not wa:
            return None


def unicode_cases():
    lines = ["\tself check: 'unicode' do: [| d results |", "\t\td := CharData make.", "\t\t" + char_data_statements() + ""]
    checks, answers = [], []
    for codes in DECOMPOSED:
        text = "".join(chr(c) for c in codes)
        for level, form in ((0, "NFD"), (1, "NFKD")):
            checks.append("self units: (d e1711: (self text: %s) b: %d)" % (st_codes(codes), level))
            units = [ord(c) for c in unicodedata.normalize(form, text)]
            answers.append(st_codes(units))
        quick = all(not (property_entry(c) & 0xC0FF) for c in codes)
        checks.append("d e1710: (self text: %s)" % st_codes(codes))
        answers.append("true" if quick else "false")
    # The level as a Character; the argument kinds; a run of 31 units.
    checks += ["self units: (d e1711: (self wide: #(16rFB01)) b: (Character value: 1))",
               "(d e1711: 'abc' b: 0) class", "d e1711: 3 b: 0", "d e1711: 'a' b: nil", "d e1711: (self bytes: #(97)) b: 0",
               "d e1711: (self wide: #(97) , (Array new: 30 withAll: 769)) b: 0", "d e1710: 3", "d e1710: #(97)",
               "(CharData new: 2) e1710: 'a'", "(CharData new: 10) e1711: 'a' b: 0", "nil e1710: 'a'"]
    answers += [st_codes([0x66, 0x69]), "TwoByteString", "#(#fail -4)", "#(#fail -4)", "#(#fail -4)", "#(#fail -1)",
                "#(#fail -4)", "#(#fail -4)", "#(#fail -4)", "#(#fail -4)", "#(#fail -4)"]
    lines.append("\t\tresults := OrderedCollection new.")
    for c in checks:
        lines.append("\t\tresults add: ([%s] on: Error do: [:e | e return: #error])." % c)
    # A character marked for the table with nothing there: entry 12.
    lines.append("\t\td property: 16r2000 put: 16r4000. results add: (d e1711: (self wide: #(16r2000)) b: 0).")
    answers.append("#(#fail -13)")
    lines.append("\t\tresults asArray]." )
    expected = "#(%s)" % " ".join(answers)

    coll = ["\tself check: 'collation' do: [| d results |", "\t\td := CharData make.",
            "\t\t" + char_data_statements([[0xE9]])]
    for c, w in sorted(COLLATION_WEIGHTS.items()):
        coll.append("\t\td kind: %d put: %d; weight: %d put: %d." % (c, COLLATION_KINDS[c], c, w))
    for c, k in sorted(COLLATION_KINDS.items()):
        if c not in COLLATION_WEIGHTS:
            coll.append("\t\td kind: %d put: %d." % (c, k))
    coll.append("\t\td contractions: {%s}." % ". ".join("{Character value: %d. {%s}}" % (c, ". ".join(st_string(t) for t in ts))
                                                        for c, ts in CONTRACTIONS.items()))
    coll.append("\t\tresults := OrderedCollection new.")
    canswers = []
    for a, b in COLLATED:
        coll.append("\t\tresults add: (d e1712: (self text: %s) b: (self text: %s) c: #nonIgnorable)."
                    % (st_codes([ord(c) for c in a]), st_codes([ord(c) for c in b])))
        r = 0 if a == b else collate(a, b)
        canswers.append("#(#fail -1)" if r is None else str(r))
    coll.append("\t\tresults add: (d e1712: 'abc' b: (self wide: #(97 98 100)) c: #nonIgnorable); add: (d e1712: 'abc' b: 'abc' copy c: nil);"
                " add: (d e1712: 'a' b: 'b' c: #shifted); add: (d e1712: 'a' b: 'b' c: 'nonIgnorable');"
                " add: (d e1712: 3 b: 'b' c: #nonIgnorable); add: (d e1712: 'a' b: (self bytes: #(98)) c: #nonIgnorable);"
                " add: (CharData make e1712: 'a' b: 'b' c: #nonIgnorable); add: (d e1712: (self wide: #(16r4E00)) b: 'a' c: #nonIgnorable).")
    canswers += ["-1", "0", "#(#fail -4)", "#(#fail -4)", "#(#fail -4)", "#(#fail -4)", "#(#fail -1)", "#(#fail -1)"]
    # Both contraction lists missing.
    coll.append("\t\td at: 5 put: nil. results add: (d e1712: 'a' b: 'b' c: #nonIgnorable).")
    canswers.append("#(#fail -4)")
    coll.append("\t\tresults asArray].")
    return "\n".join(lines + coll), {"unicode": expected, "collation": "#(%s)" % " ".join(canswers)}


# ---- Bulk copy, search and compare.

def byte_copy_cases():
    rnd = random.Random(105)
    text = "abcdefghij"
    items, answers = [], []
    for k in range(40):
        start = rnd.randint(0, 11)
        stop = rnd.randint(start - 2, 10)
        rep = rnd.randint(0, 9)
        within = k % 2 == 0
        source = text if within else "KLMNOPQ"
        result, after = copy_range(list(text), start, stop, list(source), rep, FAIL(-1))
        items.append("| r | r := %s copy. {r e105: %d b: %d c: %s d: %d. r}"
                     % (st_string(text), start, stop, "r" if within else st_string(source) + " copy", rep))
        answers.append("#(%s %s)" % (st_string("".join(after)) if result == "receiver" else st_answer(result),
                                      st_string("".join(after))))
    return items, answers


def translate_copy(target, start, stop, source, rep, table, same):
    """558: forwards, or backwards when the source lies below an overlapping
    target in the same object; the bytes before an untranslatable one stay."""
    count = stop - start + 1
    target = list(target)
    source = target if same else list(source)
    if rep < 1 or start < 1 or count < 0 or len(source) < rep - 1 + max(count, 1) or stop > len(target):
        return FAIL(-1), target
    backwards = same and rep < start and rep - 1 + count >= start - 1
    order = range(count - 1, -1, -1) if backwards else range(count)
    for i in order:
        t = table[source[rep - 1 + i]]
        if t >= 256:
            return FAIL(-1), target
        target[start - 1 + i] = t
    return "receiver", target


BULK = r"""
	self check: 'byteCopies' do: [{(self frozen: 'abc' copy) e105: 2 b: 1 c: 'xyz' d: 1. 'abc' copy e105: 2 b: 1 c: 'xy' d: 3.
		'abc' copy e105: 2 b: 1 c: 'xy' d: 2. 'abc' copy e105: 1 b: 2 c: (self bytes: #(65 66)) d: 1.
		'abc' copy e559: 1 b: 2 c: (self bytes: #(65 66)) d: 1. 'abc' copy e559: 1 b: 2 c: #(1 2) d: 1.
		(self frozen: 'abc' copy) e105: 1 b: 1 c: 'x' d: 1. (self frozen: 'abc' copy) e559: 1 b: 1 c: 'x' d: 1.
		#(1 2) copy e105: 1 b: 1 c: #(3) d: 1. 3 e105: 1 b: 1 c: 'x' d: 1. 'abc' copy e105: 1 b: 1 c: 3 d: 1.
		'abc' copy e105: 1 b: nil c: 'x' d: 1. self codes: ((self bytes: #(1 2 3)) e105: 1 b: 2 c: (self bytes: #(9 8)) d: 1).
		#abc e559: 1 b: 1 c: 'x' d: 1}].
	self check: 'translatedCopies' do: [| up fail r s |
		up := ByteArray new: 512. 0 to: 255 do: [:c | up e541: c * 2 + 1 b: ((c between: 97 and: 122) ifTrue: [c - 32] ifFalse: [c])].
		fail := ByteArray new: 512. 0 to: 255 do: [:c | fail e541: c * 2 + 1 b: (c = 65 ifTrue: [300] ifFalse: [c])].
		r := 'xxxxx' copy. s := 'abcAefgh' copy.
		{'hello' copy e558: 1 b: 5 c: 'world' d: 1 e: up. r e558: 1 b: 5 c: 'abAcd' d: 1 e: fail. r.
		s e558: 2 b: 8 c: s d: 1 e: fail. s. 'abcdefgh' copy e558: 2 b: 8 c: 'abcdefgh' d: 1 e: up.
		'ab' copy e558: 1 b: 2 c: 'cd' d: 1 e: (ByteArray new: 510). 'ab' copy e558: 1 b: 2 c: 'cd' d: 1 e: (Array new: 128).
		(self frozen: 'ab' copy) e558: 1 b: 2 c: 'cd' d: 1 e: up. (self frozen: 'ab' copy) e558: 2 b: 1 c: 'cd' d: 1 e: up.
		'ab' copy e558: 1 b: 2 c: (self bytes: #(99 100)) d: 1 e: up}].
	self check: 'slotCopies' do: [| a b t u |
		a := #(1 2 3 4 5) copy. b := #(1 2 3 4 5) copy.
		t := TwoPlus new: 3. t instVarAt: 1 put: #a; at: 1 put: 1; at: 2 put: 2; at: 3 put: 3.
		u := TwoPlus new: 2. u instVarAt: 1 put: #b; at: 1 put: 7; at: 2 put: 8.
		{a e450: 2 b: 5 c: a d: 1. b e450: 1 b: 4 c: b d: 2. (t e450: 2 b: 3 c: u d: 1) == t. self codes: t. t e73: 1.
		(self bytes: #(1 2)) e450: 1 b: 1 c: (self bytes: #(1 2)) d: 1. 3 e450: 1 b: 1 c: #(1) d: 1. t e450: 1 b: 1 c: #(1) d: 1.
		a e450: 5 b: 6 c: b d: 1. a e450: 1 b: 1 c: b d: 0. a e450: 1 b: 2 c: b d: 5. a e450: 0 b: 1 c: b d: 1.
		a e450: 3 b: 1 c: b d: 1. a e450: 1 b: nil c: b d: 1. (self frozen: #(1 2) copy) e450: 1 b: 1 c: #(3) d: 1.
		(self frozen: #(1 2) copy) e450: 2 b: 1 c: #(3) d: 1. a e450: 1 b: 0 c: #() d: 1}].
	self check: 'slotCopyIntoOld' do: [| box source scavenges |
		box := OldBox new: 300. OldBox e77. source := OldBox new: 300.
		1 to: 300 do: [:i | source at: i put: i printString , '?'].
		box e450: 1 b: 300 c: source d: 1. source := nil.
		scavenges := MemoryStatistics current scavenges.
		1 to: 3000 do: [:i | Array new: 1000].
		{MemoryStatistics current scavenges > scavenges. (1 to: 300) allSatisfy: [:i | (box at: i) = (i printString , '?')]}].
	self check: 'replaceFirst' do: [| a frozen t |
		a := #(1 2 3 2 1) copy. frozen := self frozen: #(1 2 3) copy.
		t := TwoPlus new: 2. t instVarAt: 1 put: 5.
		{a e422: 2 b: 9 c: 5 d: 2. a copy. a e422: 1 b: 7 c: 1 d: 5. a copy. a e422: 8 b: 1 c: 1 d: 5. a e422: 2 b: 2 c: 1 d: 5.
		frozen e422: 2 b: 2 c: 1 d: 3. frozen e422: 2 b: 4 c: 1 d: 3. frozen e422: 5 b: 4 c: 1 d: 3. a e422: 1 b: 1 c: 0 d: 2.
		a e422: 1 b: 1 c: 1 d: 6. a e422: 1 b: 1 c: nil d: 2. #() e422: 1 b: 2 c: 1 d: 0. #() e422: 1 b: 2 c: 1 d: 1.
		'abc' e422: 1 b: 2 c: 1 d: 1. t e422: 5 b: 6 c: 1 d: 2. t e73: 1}].
	self check: 'characterSearches' do: [| s w | s := 'hello world'. w := self wide: #(16r41 16r3042 16r41 16rFFFF).
		{s e418: $o b: 1 c: 11. s e419: $o b: 11 c: 1. s e418: $z b: 1 c: 11. s e418: $o b: 6 c: 11. s e419: $o b: 7 c: 1.
		s e418: (Character value: 200) b: 1 c: 11. s e418: (Character value: 127) b: 1 c: 11. s e418: $o b: 1 c: 12.
		s e418: $o b: 0 c: 11. s e419: $o b: 12 c: 1. s e419: $o b: 11 c: 0. s e418: $o b: 5 c: 4. s e419: $o b: 4 c: 5.
		s e418: 111 b: 1 c: 11. s e418: $o b: nil c: 11. s e418: $d b: 11 c: 11. s e419: $h b: 1 c: 1.
		w e344: (Character value: 16r3042) b: 1 c: 4. w e345: $A b: 4 c: 1. w e344: (Character value: 16r10000) b: 99 c: -5.
		w e344: $A b: 1 c: 5. w e345: $A b: 5 c: 1. w e344: (Character value: 16rFFFF) b: 1 c: 4. w e345: $A b: 1 c: 0.
		(self bytes: #(1 200 3)) e418: (Character value: 3) b: 1 c: 3. 3 e418: $a b: 1 c: 1. #($a) e418: $a b: 1 c: 1}].
	self check: 'byteEquality' do: [{'abc' e223: 'abc' copy. 'abc' e223: 'abd'. 'abc' e223: 'abcd'. 'abc' e223: #abc.
		'' e223: '' copy. 3 e223: 3. 'abc' e223: 3. (self bytes: #(1 2)) e223: (self bytes: #(1 2)). #(1 2) e223: #(1 2) copy.
		(self wide: #(1 2)) e223: (self wide: #(1 3)). (String new: 3000) e223: (String new: 3000)}].
"""

BULK_EXPECTED = {
    "byteCopies": "#('abc' #(#fail -1) 'abc' #(#fail -1) 'ABc' #(#fail -1) #(#fail -1) #(#fail -1) #(#fail -1) "
                  "#(#fail -1) #(#fail -1) #(#fail -1) #(9 8 3) #(#fail -1))",
    "slotCopies": "#(#(1 1 2 3 4) #(2 3 4 5 5) true #(1 7 8) #a #(#fail -6) #(#fail -6) #(#fail -4) #(#fail -7) "
                  "#(#fail -7) #(#fail -7) #(#fail -7) #(#fail -7) #(#fail -4) #(#fail -24) #(1 2) #(#fail -7))",
    "slotCopyIntoOld": "#(true true)",
    "replaceFirst": "#(4 #(1 2 3 9 1) 1 #(7 2 3 9 1) 0 2 2 #(#fail -24) 0 #(#fail -7) #(#fail -7) #(#fail -4) 0 "
                    "#(#fail -7) #(#fail -6) 0 5)",
    "characterSearches": "#(5 8 nil 8 5 #(#fail -4) nil #(#fail -7) #(#fail -7) #(#fail -7) #(#fail -7) nil nil #(#fail -4) "
                         "#(#fail -4) 11 1 2 3 nil #(#fail -7) #(#fail -7) 4 #(#fail -7) 3 #(#fail -6) #(#fail -6))",
    "byteEquality": "#(true false false #(#fail -4) true #(#fail -6) #(#fail -4) true true false true)",
}


def translated_copy_expected():
    up = [c - 32 if 97 <= c <= 122 else c for c in range(256)]
    fail = [300 if c == 65 else c for c in range(256)]
    as_text = lambda codes: st_string("".join(chr(c) for c in codes))
    out = []
    _, hello = translate_copy(b"hello", 1, 5, b"world", 1, up, False)
    out.append(as_text(hello))
    result, r = translate_copy(b"xxxxx", 1, 5, b"abAcd", 1, fail, False)
    out += [st_answer(result), as_text(r)]
    result, s = translate_copy(b"abcAefgh", 2, 8, None, 1, fail, True)
    out += [st_answer(result), as_text(s)]
    _, t = translate_copy(b"abcdefgh", 2, 8, b"abcdefgh", 1, up, False)
    out.append(as_text(t))
    out += ["#(#fail -1)", "#(#fail -1)", "#(#fail -1)", "'ab'", "'CD'"]
    return "#(%s)" % " ".join(out)


def ordering_cases():
    rnd = random.Random(417)
    items, answers = [], []
    for k in range(36):
        kind = k % 3
        alphabet = [0x61, 0x62, 0xFF] if kind != 1 else [0x61, 0x3042, 0xFFFF]
        a = [rnd.choice(alphabet) for _ in range(rnd.randint(0, 4))]
        b = [rnd.choice(alphabet) for _ in range(rnd.randint(0, 4))]
        if k % 5 == 0:
            b = list(a)
        make = ["self narrow: ", "self wide: ", "self chars: "][kind]
        items.append("(%s%s) e417: (%s%s)" % (make, st_codes(a), make, st_codes(b)))
        answers.append(str((a > b) - (a < b)))
    items += ["'a' e417: (self wide: #(97))", "(self bytes: #(1)) e417: (self bytes: #(1))", "3 e417: 'a'",
              "#(1 2) e417: (self chars: #(97 98))", "(self chars: #(97)) e417: #(1)", "{$a. nil} e417: {$b. nil}",
              "'abc' e417: 3", "#abc e417: 'abd'", "'abd' e417: #abc", "((WidthTables new: 2) at: 1 put: $a; at: 2 put: $b; yourself) e417: (self chars: #(97 98))"]
    answers += ["#(#fail -4)", "#(#fail -5)", "#(#fail -5)", "#(#fail -5)", "#(#fail -4)", "-1", "#(#fail -4)", "-1", "1", "0"]
    return "\tself check: 'ordering' do: [{%s}]." % ". ".join(items), "#(%s)" % " ".join(answers)


SYMBOLS = r"""
	self check: 'symbolLookup' do: [| wideSymbol bucket | wideSymbol := (self wide: #(16r3042 16r3044)) asSymbol.
		bucket := {#alpha. #beta. 'gamma'. #gamma. 3. nil. wideSymbol. #''}.
		{bucket e432: 'beta'. bucket e432: #beta. bucket e432: (self wide: #(103 97 109 109 97)). bucket e432: 'delta'.
		(bucket e432: (self wide: #(16r3042 16r3044))) == wideSymbol. bucket e432: 3. bucket e432: #(1). 3 e432: 'a'.
		bucket e432: (self wide: (Array new: 129 withAll: 97)). bucket e432: (self wide: (Array new: 128 withAll: 97)).
		bucket e432: (self wide: (Array new: 200 withAll: 16r3042)). bucket e432: ''. wideSymbol class.
		(OrderedCollection new: 3) e432: 'a'}].
"""
SYMBOLS_EXPECTED = "#(#beta #beta #gamma nil true #(#fail -4) #(#fail -4) #(#fail -6) #(#fail -4) nil nil #'' TwoByteSymbol nil)"


# ---- Byte order, hashes and scanning.

def hash_of(units):
    h = len(units)
    for u in units:
        h = (h + u) * 1664525 & 0xFFFFFFFF
    return h & 0x0FFFFFFF


def reverse_units(data, unit):
    data = list(data)
    for u in range(0, len(data) - unit + 1, unit):
        data[u:u + unit] = data[u:u + unit][::-1]
    return data


HASHED_TEXTS = ["", "a", "hello world", "The quick brown fox jumps over the lazy dog", "\u00ff\u00fe"]


def bytes_cases():
    data = list(range(1, 21))
    lines, expected = [], {}
    items, answers = [], []
    for n, unit in ((1750, 2), (1751, 4), (1752, 8), (1753, 16)):
        items.append("(%s e%d) == nil ifFalse: [nil]" % (smalltalk_bytes(data), n))
        items.append("| b | b := %s. b e%d. self codes: b" % (smalltalk_bytes(data), n))
        answers += ["nil", st_codes(reverse_units(data, unit))]
    items += ["| b | b := self bytes: #(1 2 3 4 5 6). b e1751. self codes: b", "(self frozen: (self bytes: #(1 2 3 4))) e1751",
              "| b | b := self frozen: (self bytes: #(1 2 3)). (b e1751) == b", "| b | b := self frozen: (ByteArray new: 15). (b e1753) == b",
              "#(1 2) copy e1750", "3 e1752", "| s | s := 'abcd' copy. s e1750. s"]
    answers += ["#(4 3 2 1 5 6)", "#(#fail -24)", "true", "true", "#(#fail -5)", "#(#fail -5)", "'badc'"]
    lines.append("\tself check: 'byteOrder' do: [{%s}]." % ". ".join("[%s] value" % i for i in items))
    expected["byteOrder"] = "#(%s)" % " ".join(answers)

    items, answers = [], []
    for t in HASHED_TEXTS:
        codes = [ord(c) for c in t]
        items.append("(self narrow: %s) e1700" % st_codes(codes))
        answers.append(str(hash_of(codes)))
    big = [(i * 7 + 3) % 256 for i in range(3000)]
    items.append("| b | b := ByteArray new: 3000. 1 to: 3000 do: [:i | b at: i put: (i - 1 * 7 + 3) \\\\ 256]. b e1700")
    answers.append(str(hash_of(big)))
    mapping = [(b * 37 + 11) & 0xFFFF for b in range(256)]
    for t in HASHED_TEXTS[:4]:
        codes = [ord(c) for c in t]
        items.append("(self narrow: %s) e1701: map" % st_codes(codes))
        answers.append(str(hash_of([mapping[c] for c in codes])))
    items += ["'abc' e1701: (ByteArray new: 510)", "'abc' e1701: (Array new: 128)", "'abc' e1701: 3", "#(1) e1700"]
    answers += ["#(#fail -4)", "#(#fail -4)", "#(#fail -4)", "#(#fail -5)"]
    for codes in ([], [0x3042, 0x41, 0xFFFF], [1, 2, 3, 4, 5]):
        items.append("(self wide: %s) e1702" % st_codes(codes))
        answers.append(str(hash_of(codes)))
    items += ["(self bytes: #(1 2 3)) e1702", "(self bytes: #(1 0 2 0)) e1702"]
    answers += ["#(#fail -4)", str(hash_of([1, 2]))]
    for v in (0, 1, -1, 7, 12345, -98765, 2 ** 29 - 1, -2 ** 29):
        items.append("%d e1747" % v)
        answers.append(str((v * 1664525) & 0x0FFFFFFF))
    items.append("$a e1747")
    answers.append(str((97 * 1664525) & 0x0FFFFFFF))
    lines.append("\tself check: 'hashes' do: [| map | map := ByteArray new: 512. 0 to: 255 do: [:b | map e541: b * 2 + 1 b: (b * 37 + 11) \\\\ 65536].\n\t\t{%s}]."
                 % ". ".join("[%s] value" % i for i in items))
    expected["hashes"] = "#(%s)" % " ".join(answers)
    return "\n".join(lines), expected


def scan(x, start, stop, source, right, stops, width):
    """956 and 972: (answer, x, last index)."""
    for i in range(start, stop + 1):
        c = source[i - 1]
        if c in stops:
            return c, x, i
        w = width(c)
        if x + w > right:
            return -2, x, i
        x += w
    return -1, x, stop


SCANS = [(1, 0, 1000), (1, 11, 1000), (1, 5, 1000), (1, 11, 120), (7, 11, 1000), (7, 11, 110), (3, 3, 100)]


def scanning_cases():
    source = [ord(c) for c in "hello world"]
    items, answers = [], []
    for start, stop, right in SCANS:
        items.append("| s | s := self scanner: 100. {s e956: %d b: %d c: 'hello world' d: %d e: map. s state}" % (start, stop, right))
        answer, x, last = scan(100, start, stop, source, right, {32}, lambda c: c % 10)
        answers.append("#(%d #(%d %d))" % (answer, x, last))
    for start, stop, right in SCANS:
        items.append("| s | s := self scanner: 100. {s e972: %d b: %d c: 'hello world' d: %d e: tableMap f: tables. s state}"
                     % (start, stop, right))
        answer, x, last = scan(100, start, stop, source, right, {32}, lambda c: 1005 if c == 108 else c % 10)
        answers.append("#(%d #(%d %d))" % (answer, x, last))
    failures = [("0 b: 5 c: 'hello' d: 50 e: map", -7), ("1 b: 6 c: 'hello' d: 50 e: map", -7),
                ("1 b: -1 c: 'hello' d: 50 e: map", -7), ("1 b: 5 c: 'hello' d: 0 e: map", -4),
                ("nil b: 5 c: 'hello' d: 50 e: map", -4), ("1 b: 5 c: #(1 2 3 4 5) d: 50 e: map", -4),
                ("1 b: 5 c: 'hello' d: 50 e: (ByteArray new: 510)", -4), ("1 b: 5 c: 'hello' d: 50 e: #()", -4)]
    for args, code in failures:
        items.append("| s | s := self scanner: 100. {s e956: %s. s state}" % args)
        answers.append("#(#(#fail %d) #(100 nil))" % code)
        items.append("| s | s := self scanner: 100. {s e972: %s f: tables. s state}" % args)
        answers.append("#(#(#fail -1) #(100 nil))")
    items += ["| s | s := self scanner: nil. s e956: 1 b: 5 c: 'hello' d: 50 e: map",
              "| s | s := self scanner: 100. s instVarAt: 3 put: (Array new: 255). s e956: 1 b: 5 c: 'hello' d: 50 e: map",
              "| s | s := self scanner: 100. (s instVarAt: 3) at: 105 put: nil. {s e956: 1 b: 5 c: 'hello' d: 50 e: map. s state}",
              "| s | s := self frozen: (self scanner: 100). {s e956: 1 b: 5 c: 'hello' d: 50 e: map. s state}",
              "| s | s := self frozen: (self scanner: 100). {s e972: 1 b: 5 c: 'hello' d: 50 e: map f: tables. s state}",
              "| s | s := self scanner: 100. s e972: 1 b: 5 c: 'hello' d: 50 e: tableMap f: (WidthTables new: 0)",
              "| s | s := self scanner: 100. s e972: 1 b: 5 c: 'hello' d: 50 e: map f: (OrderedCollection new)",
              "3 e956: 1 b: 5 c: 'hello' d: 50 e: map", "(Array new: 2) e956: 1 b: 5 c: 'hello' d: 50 e: map"]
    answers += ["#(#fail -5)", "#(#fail -5)", "#(#(#fail -5) #(100 nil))", "#(#(#fail -24) #(100 nil))",
                "#(#(#fail -1) #(100 nil))", "#(#fail -1)", "#(#fail -1)", "#(#fail -5)", "#(#fail -5)"]
    text = ("\tself check: 'scanning' do: [| map tableMap tables more |\n"
            "\t\tmap := self stopMap: #(32). tableMap := self stopMap: #(32). tableMap e541: 108 * 2 + 1 b: 16r0105.\n"
            "\t\tmore := Array new: 256. 1 to: 256 do: [:i | more at: i put: 999 + i].\n"
            "\t\ttables := WidthTables new: 2. tables at: 1 put: (self scanner: 0) state last; at: 2 put: more.\n"
            "\t\ttables at: 1 put: ((self scanner: 0) instVarAt: 3).\n"
            "\t\t{%s}].") % ". ".join("[%s] value" % i for i in items)
    return text, {"scanning": "#(%s)" % " ".join(answers)}


def program():
    typed, _ = typed_cases()
    unicode_text, _ = unicode_cases()
    copy_items, _ = unit_copy_cases()
    byte_items, _ = byte_copy_cases()
    ordering, _ = ordering_cases()
    byte_text, _ = bytes_cases()
    scan_text, _ = scanning_cases()
    cases = (OBJECTS + ENUMERATION + SUBSCRIPTS + SITES + "\n" + typed + "\n" + FLOATS + UNIT_COPY
             + "\tself check: 'unitCopiesWithin' do: [{%s}].\n" % ". ".join("[%s] value" % i for i in copy_items)
             + unicode_text + "\n" + BULK
             + "\tself check: 'byteCopiesAgainstABuffer' do: [{%s}].\n" % ". ".join("[%s] value" % i for i in byte_items)
             + ordering + "\n" + SYMBOLS + byte_text + "\n" + scan_text + "\n")
    return PROGRAM % {"probes": primitive_probes("e", NUMBERS), "cases": cases, "failed": FAILED_CHECK}


def expected():
    _, typed = typed_cases()
    answers = dict(EXPECTED_FIXED)
    answers.update(typed)
    answers.update(BULK_EXPECTED)
    answers["floats"] = floats_expected()
    answers["unitCopy"] = UNIT_COPY_EXPECTED
    answers["unitCopiesWithin"] = "#(%s)" % " ".join(unit_copy_cases()[1])
    answers.update(unicode_cases()[1])
    answers["byteCopiesAgainstABuffer"] = "#(%s)" % " ".join(byte_copy_cases()[1])
    answers["translatedCopies"] = translated_copy_expected()
    answers["ordering"] = ordering_cases()[1]
    answers["symbolLookup"] = SYMBOLS_EXPECTED
    answers.update(bytes_cases()[1])
    answers.update(scanning_cases()[1])
    return answers


MODES = [[], ["-o", "0x10"], ["-o", "0x400000"]]


class ElementPrimitives(EngineTestCase):
    def run_program(self, text):
        outputs = []
        directory = self.tmp.name
        image = program_image(directory, text, "ElementChecks")
        for mode in MODES:
            status, out, err = run(mode + ["-noherald", image], cwd=directory, timeout=300)
            self.assertEqual((status, out.splitlines()[-1:]), (0, ["end"]), " ".join(mode) + "\n" + out + err)
            outputs.append(dict(line.split("=", 1) for line in out.splitlines() if "=" in line))
        for mode, answers in zip(MODES[1:], outputs[1:]):
            self.assertEqual(answers, outputs[0], " ".join(mode))
        return outputs[0]

    def test_element_primitives(self):
        self.assertEqual(self.run_program(program()), expected())


if __name__ == "__main__":
    unittest.main()

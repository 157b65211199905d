"""Primitives given receivers and arguments they were not made for: each
fails cleanly (or answers what it answers for any object) and the engine
runs on. The cases are the classes of crash that the primitive fuzzer
(tests/fuzz/fuzzprims.py) found; each runs in a method of Object naming the
number, so that translated primitives run in their tested form and their C
twins see what the image passed."""
import os
import unittest

from imagefile import program_image
from qm import EngineTestCase, run
from xserver import Xvfb

# Probe methods: selector pattern -> primitive number. Each answers #failed
# when its primitive fails.
PROBES = {
    "p%d": [138, 406, 51, 52, 53, 571, 575, 576, 588, 609, 67, 70, 501, 410, 40, 589],
    "p%d: a": [536, 21, 23, 29, 30, 33, 37, 38, 1, 9, 11, 14, 17, 41, 43, 50, 561, 563, 570, 502, 71, 420, 423, 544,
               550, 331, 330, 108, 72],
    "p%d: a b: b": [64, 413, 421, 424, 551, 503, 332, 172],
}

CASES = r"""
	"A global collection with a receiver of slots: the receiver comes back, alive."
	self check: 'gc138' do: [| a | a := Array new: 3. a p138 == a and: [a size = 3]].
	self check: 'gc406' do: [| a | a := 3 @ 4. a p406 == a and: [a x = 3]].
	self check: 'gcAfter' do: [(Array new: 100) size].
	"Large integer primitives with a receiver that is no LargeInteger."
	self check: 'large21' do: [0 p21: $a].
	self check: 'large23' do: [nil p23: 3].
	self check: 'large29' do: ['abc' p29: 0].
	self check: 'large37' do: [3 p37: 0].
	self check: 'large38' do: [0 p38: 5].
	"A LargeInteger that breaks the invariants: zero magnitude, a zero top byte."
	self check: 'zeroDivisor' do: [(1 bitShift: 40) p30: (LargePositiveInteger new: 4)].
	self check: 'zeroDivisor33' do: [(1 bitShift: 40) p33: (LargePositiveInteger new: 8)].
	self check: 'unnormalised' do: [(LargePositiveInteger new: 6) p21: 1].
	self check: 'largeStillWorks' do: [(1 bitShift: 40) p21: 1].
	"No bytes at all: the value 0, as the kernel makes it."
	self check: 'zeroAdd' do: [(LargePositiveInteger new: 0) p21: 5].
	self check: 'zeroGcd' do: [(LargePositiveInteger new: 0) p38: (1 bitShift: 40)].
	self check: 'zeroQuotient' do: [(LargePositiveInteger new: 0) p33: (1 bitShift: 40)].
	"Float and Double primitives with nil and other receivers."
	self check: 'float51' do: [nil p51].
	self check: 'float52' do: [3 p52].
	self check: 'float53' do: ['abcd' p53].
	self check: 'double571' do: [nil p571].
	self check: 'double575' do: [#(1 2) p575].
	self check: 'double576' do: [2.5 p576].
	self check: 'double588' do: [(ByteArray new: 8) p588].
	self check: 'double609' do: [$a p609].
	self check: 'floatStillWorks' do: [1.5 p51].
	"Sizes a Float or Double cannot have."
	self check: 'floatNew3' do: [Float p71: 3].
	self check: 'doubleNew4' do: [Double p71: 4].
	self check: 'floatNew4' do: [(Float p71: 4) size].
	self check: 'adoptFloat' do: [Float p536: (ByteArray new: 2)].
	self check: 'newFromFloat' do: [Float fromFloatOrInteger: 3].
	self check: 'newFromNonClass' do: [3 fromFloatOrInteger: 3].
	"Translated arithmetic outside SmallInteger, Float and Double."
	self check: 'add' do: ['abc' copy p1: -1].
	self check: 'multiply' do: ['abc' copy p9: 2].
	self check: 'modulo' do: [#abc p11: 2].
	self check: 'and' do: [(Array new: 2) p14: 1].
	self check: 'shift' do: [nil p17: 1].
	self check: 'addStillWorks' do: [3 p1: 4].
	self check: 'floatAdd' do: ['abcd' copy p41: 1].
	self check: 'floatLess' do: [nil p43: 1.5].
	self check: 'floatDivide' do: [3 p50: 1.5].
	self check: 'floatAddStillWorks' do: [1.5 p41: 1].
	self check: 'doubleAdd' do: [(ByteArray new: 8) p561: 1].
	self check: 'doubleLess' do: [$a p563: 2.5d].
	self check: 'doubleDivide' do: [nil p570: 2].
	self check: 'doubleStillWorks' do: [2.5d p561: 1].
	self check: 'asFloat' do: ['abc' p40].
	self check: 'asDouble' do: [nil p589].
	"Subscripts of byte objects with an immediate or a pointer receiver."
	self check: 'byteAtPut' do: [$a p64: -1 b: (ByteArray new: 4)].
	self check: 'unitAtPut' do: [$a p413: 1 b: $b].
	self check: 'bytePut421' do: [| a | a := Array new: 4. (a p421: 1 b: 7) -> a].
	self check: 'byteAt420' do: [3 p420: 1].
	self check: 'unitAt423' do: [nil p423: 1].
	self check: 'unitPut424' do: [#(1 2) copy p424: 1 b: 5].
	self check: 'typedAt544' do: [$a p544: 1].
	self check: 'doubleAt550' do: [(Array new: 4) p550: 1].
	self check: 'doubleAtPut551' do: [true p551: 1 b: 2.5d].
	self check: 'byteStillWorks' do: [| b | b := ByteArray new: 4. b p421: 2 b: 9. b p420: 2].
	self check: 'atEnd' do: [$a p67].
	self check: 'atEndShort' do: [(Array new: 2) p67].
	"Allocation from objects that are no class, or whose format refuses."
	self check: 'newSemaphore' do: [Semaphore new p70].
	self check: 'newProcess' do: [[nil] newProcess p70].
	self check: 'newMethod' do: [(Object compiledMethodAt: #yourself) p71: 3].
	self check: 'newInteger' do: [$a p70].
	self check: 'newClassShaped' do: [{nil. nil. 0} p70].
	self check: 'newIndexed' do: [Array p70].
	self check: 'newStillWorks' do: [(Array p71: 3) size].
	self check: 'newClassStillWorks' do: [(Object p70) class].
	"A class of bytes whose format was given named slots while it had no
	 instance, under a class whose methods read them: none is made, so no
	 inherited method reads references out of a body of bytes."
	self check: 'bytesNamed' do: [Bytes instVarAt: 1 put: Slots; instVarAt: 3 put: Bytes format + 4. Bytes format].
	self check: 'bytesNamedNew' do: [Bytes p71: 20].
	self check: 'bytesNamedAdopt' do: [Bytes p536: (ByteArray new: 20)].
	self check: 'bytesNamedNewFrom' do: [Bytes fromFloatOrInteger: 3].
	self check: 'bytesNamedKernel' do: [(Bytes new: 20) c].
	"Block evaluation of what is no block."
	self check: 'value' do: [$a p501].
	self check: 'value1' do: [#(1 2 3) p502: 1].
	self check: 'value2' do: [nil p503: 1 b: 2].
	self check: 'valueStillWorks' do: [[:x | x + 1] p502: 1].
	"Identity as integer: any object."
	self check: 'asOop' do: [(Object new p410) isKindOf: SmallInteger].
	self check: 'asOopChar' do: [$a p410].
	self check: 'asOopInt' do: [7 p410].
	"Library handles that no load answered."
	self check: 'unload' do: [nil p331: 16r12345678].
	self check: 'lookup' do: [nil p332: 'printf' b: 16r12345678].
	self check: 'unloadTwice' do: [| h | h := nil p330: nil.
		{(nil p332: 'printf' b: h) isInteger. nil p331: h. nil p331: h. nil p332: 'printf' b: h}].
	"Become of nil, true and false, which the engine takes for its own
	 constants: refused, and nil still fills new bodies through a global
	 collection. Other objects are still replaced, by nil too."
	self check: 'replaceNil' do: [{nil p108: (String new: 3000 withAll: $x). Object new p138 class. (Array new: 2) first}].
	self check: 'replaceTrue' do: [true p108: 'x' copy].
	self check: 'replaceFalse' do: [false p108: Object new].
	self check: 'exchangeNil' do: [nil p72: 'abc' copy].
	self check: 'exchangeWithFalse' do: [Object new p72: false].
	self check: 'exchangeArguments' do: [3 p172: 'abc' copy b: true].
	self check: 'replaceStillWorks' do: [| a holder | a := 'old' copy. holder := {a. a}. a p108: 'new' copy. holder].
	self check: 'replaceByNil' do: [| a holder | a := Object new. holder := {a. 3}. a p108: nil. holder].
	"Become of what the engine holds in its registry, into a shape it cannot
	 use there: refused before anything changes (-5 the receiver, -4 the
	 argument), and the engine runs on."
	self check: 'registryRefused' do: [{Processor e108: (Array new: 5). Processor e72: Processor class basicNew.
		(Array new: 5) e72: Processor. Processor activeProcess e72: (Array new: 5).
		Array e108: 3. Array e72: ByteString. ByteString e108: Array. Array e108: OrderedCollection.
		Point e108: Object. BlockClosure e72: (Array new: 3). Float e108: Array. Semaphore e72: Object.
		SmallInteger e108: Object. Object e72: SmallInteger. Character e108: $a.
		#doesNotUnderstand: e108: 'abc' copy. #doesNotUnderstand: e108: #foo:bar:. #mustBeBoolean e108: 3.
		nil e172: Array b: ByteArray. nil e172: SmallInteger b: Semaphore new.
		Array e72: (Array copy instVarAt: 1 put: Array; yourself)}].
	self check: 'registryStillUsable' do: [{(Array new: 2) class == Array. 3 + 4. (3 @ 4) x. 2.5 class == Float.
		[3 foo] on: MessageNotUnderstood do: [:e | e return: e message selector]}].
	"A registry class exchanged with a reshaped copy of the same kind: its
	 instances run on, and new ones, the engine's too, take the new shape.
	 A copy that names more slots than live instances have is refused (the
	 instances would take its format); once none is left it is taken."
	self check: 'reshapeArray' do: [| old copy | old := #(1 2 3). copy := Array copy.
		Array p72: copy. {(Array new: 3) class == Array. old class == Array. old size. (old collect: [:x | x + 1]) class == Array}].
	self check: 'reshapeSemaphore' do: [| old copy | old := Semaphore new. copy := Semaphore copy. copy instVarAt: 3 put: 16r4004.
		{Semaphore e72: copy. [old signal] fork == nil. old wait == old. Semaphore instSize. old class == Semaphore}].
	self check: 'reshapeMessage' do: [| copy | copy := Message copy. copy instVarAt: 3 put: 16r4004.
		Smalltalk garbageCollect. Message p72: copy.
		[3 foo: 4] on: MessageNotUnderstood do: [:e | e return: {e message arguments. e message instVarAt: 4}]].
	"Forwarded one way, a registry class would leave its instances on the old
	 class: refused even for a copy; exchanged, the copy stands in for it."
	self check: 'forwardRegistryClass' do: [{SmallInteger e108: SmallInteger copy. Array e108: Array copy. (Array new: 2) class == Array}].
	self check: 'exchangeSmallInteger' do: [| copy | copy := SmallInteger copy. SmallInteger p72: copy. {3 + 4. 3 printString. 3 class == SmallInteger}].
	"A closed accessor keeps no descriptor: the next file opened gets the
	 number, and must not be read or closed through the old accessor."
	self check: 'closedAccessor' do: [| a b buffer |
		(Filename named: 'one') contents: 'first'.
		(Filename named: 'two') contents: 'second'.
		a := (Filename named: 'one') readAccessor.
		a close.
		b := (Filename named: 'two') readAccessor.
		buffer := String new: 6.
		{[a readInto: buffer startingAt: 1 count: 6] on: FileError do: [:e | e return: #refused].
		[a close] on: FileError do: [:e | e return: #refused].
		b upToEnd}].
"""

PROGRAM = """
Object subclass: #PrimChecks
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'PrimChecks'!

Object subclass: #Slots
	instanceVariableNames: 'a b c d'
	classVariableNames: ''
	package: 'PrimChecks'!

Object variableByteSubclass: #Bytes
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'PrimChecks'!

!Slots methodsFor: 'access'!
c
	^c
! !

!Object methodsFor: 'probes'!
%(probes)s
! !

!Object methodsFor: 'probes'!
e72: a
	<primitive: 72 error: ec>
	^ec
!
e108: a
	<primitive: 108 error: ec>
	^ec
!
e172: a b: b
	<primitive: 172 error: ec>
	^ec
!
fromFloatOrInteger: x
	<primitive: 560>
	^#failed
! !

!PrimChecks class methodsFor: 'running'!
check: label do: aBlock
	| answer |
	answer := [aBlock value] on: Error do: [:e | e return: 'error ' , e messageText].
	Transcript show: label , '=' , answer printString; cr
!
start
%(cases)s
	Transcript show: 'end'; cr.
	Smalltalk quit
! !
"""

EXPECTED = {
    "gc138": "true", "gc406": "true", "gcAfter": "100",
    "large21": "#failed", "large23": "#failed", "large29": "#failed", "large37": "#failed", "large38": "#failed",
    "zeroDivisor": "#failed", "zeroDivisor33": "#failed", "unnormalised": "#failed",
    "largeStillWorks": "1099511627777", "zeroAdd": "5", "zeroGcd": "#failed", "zeroQuotient": "0",
    "float51": "#failed", "float52": "#failed", "float53": "#failed", "double571": "#failed",
    "double575": "#failed", "double576": "#failed", "double588": "#failed", "double609": "#failed",
    "floatStillWorks": "1",
    "floatNew3": "#failed", "doubleNew4": "#failed", "floatNew4": "4", "adoptFloat": "#failed",
    "newFromFloat": "#failed", "newFromNonClass": "#failed",
    "add": "#failed", "multiply": "#failed", "modulo": "#failed", "and": "#failed", "shift": "#failed",
    "addStillWorks": "7",
    "floatAdd": "#failed", "floatLess": "#failed", "floatDivide": "#failed", "floatAddStillWorks": "2.5",
    "doubleAdd": "#failed", "doubleLess": "#failed", "doubleDivide": "#failed", "doubleStillWorks": "3.5",
    "asFloat": "#failed", "asDouble": "#failed",
    "byteAtPut": "#failed", "unitAtPut": "#failed", "bytePut421": "#failed->#(nil nil nil nil)",
    "byteAt420": "#failed", "unitAt423": "#failed", "unitPut424": "#failed", "typedAt544": "#failed",
    "doubleAt550": "#failed", "doubleAtPut551": "#failed", "byteStillWorks": "9",
    "atEnd": "#failed", "atEndShort": "#failed",
    "newSemaphore": "#failed", "newProcess": "#failed", "newMethod": "#failed", "newInteger": "#failed",
    "newClassShaped": "#failed", "newIndexed": "#failed", "newStillWorks": "3", "newClassStillWorks": "Object",
    "bytesNamed": "4100", "bytesNamedNew": "#failed", "bytesNamedAdopt": "#failed", "bytesNamedNewFrom": "#failed",
    "bytesNamedKernel": "'error a primitive has failed: -6'",
    "value": "#failed", "value1": "#failed", "value2": "#failed", "valueStillWorks": "2",
    "asOop": "true", "asOopChar": "97", "asOopInt": "7",
    "unload": "#failed", "lookup": "#failed", "unloadTwice": "#(true nil #failed #failed)",
    "closedAccessor": "#(#refused #refused 'second')",
    "replaceNil": "#(#failed Object nil)", "replaceTrue": "#failed", "replaceFalse": "#failed",
    "exchangeNil": "#failed", "exchangeWithFalse": "#failed", "exchangeArguments": "#failed",
    "replaceStillWorks": "#('new' 'new')", "replaceByNil": "#(nil 3)",
    "registryRefused": "#(-5 -5 -4 -5 -5 -5 -5 -5 -5 -5 -5 -5 -5 -4 -5 -5 -5 -5 -4 -4 -5)",
    "registryStillUsable": "#(true 7 3 true #foo)",
    "reshapeArray": "#(true true 3 true)", "reshapeSemaphore": "#(-4 false true 3 true)", "reshapeMessage": "#(#(4) nil)",
    "forwardRegistryClass": "#(-5 -5 true)", "exchangeSmallInteger": "#(7 '3' true)",
}


def probes():
    methods = []
    for pattern, numbers in PROBES.items():
        for n in numbers:
            methods.append("%s\n\t<primitive: %d>\n\t^#failed\n!" % (pattern % n, n))
    return "\n".join(methods)


# Stale handles beside an X display. An accessor (a copy kept past its
# file's close) whose number the X connection took next: the descriptor
# primitives refuse the engine's own connection, which stays usable. A copy
# of a freed cursor's handle: refused, so that no request names the freed
# cursor (the server would answer with errors).
STALE_ON_A_DISPLAY = """
Object subclass: #StaleOnADisplay
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'PrimChecks'!

!StaleOnADisplay class methodsFor: 'running'!
start
	| a stale display refused socket windows bits cursor copy |
	(Filename named: 'one') contents: 'x'.
	a := (Filename named: 'one') readAccessor.
	stale := a shallowCopy.
	a close.
	display := GraphicsDisplay open: nil.
	socket := Socket on: stale descriptor name: 'x'.
	refused := [:block | [block value] on: Error do: [:e | e return: #refused]].
	Transcript show: 'taken=' , (Filename named: '/proc/self/fd/' , stale descriptor printString) exists printString; cr.
	Transcript show: 'answers=' , {refused value: [stale nextPutAll: 'junk'].
		refused value: [stale readInto: (String new: 4) startingAt: 1 count: 4].
		refused value: [stale waitUntilReady: false].
		refused value: [socket shutdownWriting].
		refused value: [stale close]} printString; cr.
	display sync.
	Transcript show: 'screen=' , (display bounds size) printString; cr.
	windows := Display open.
	windows newWindowAt: 10 @ 10 extent: 20 @ 20.
	bits := ImageBits width: 8 height: 8 depth: 1 bits: (ByteArray new: 32).
	cursor := windows cursorFrom: bits mask: bits hotSpot: 0 @ 0 foreground: (ByteArray new: 12) background: (ByteArray new: 12).
	copy := Cursor new setDisplay: windows handle: (cursor instVarAt: 2) copy.
	cursor free.
	Transcript show: 'cursor=' , {refused value: [copy beCurrent]. refused value: [copy free]} printString; cr.
	windows stackingOrder.
	Smalltalk quit
! !
"""


# A become whose receiver translated code names (a literal) makes every
# frame a context; each resumes at its native pc once the pc maps back to a
# bytecode, and the mapping translates the method again beside its code.
# With the code zone full (a small zone, many methods run), that translation
# found no room and the sender could not go on ("this context cannot be
# resumed", the primitive fuzzer's 108 after many calls); room is made as
# for any other translation. Its own run: the zone is an engine option.
FILLERS = 300
FULL_ZONE = """
Object subclass: #FullZone
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'PrimChecks'!

!Object methodsFor: 'probes'!
p108: a
	<primitive: 108>
	^#failed
! !

!FullZone class methodsFor: 'fillers'!
%(fillers)s
! !

!FullZone class methodsFor: 'running'!
literal
	^'abc'
!
fill
	| sum |
	sum := 0.
	1 to: %(count)d do: [:i | sum := sum + (self perform: ('f' , i printString , ':') asSymbol with: i)].
	^sum
!
run
	| total |
	total := 0.
	1 to: 5 do: [:k |
		total := total + self fill.
		self literal p108: 'x' copy.
%(statements)s].
	^total
!
start
	Transcript show: 'total=' , self run printString; cr.
	Transcript show: 'literal=' , self literal; cr.
	Smalltalk quit
! !
"""


def full_zone_program():
    fillers = "\n".join("f%d: x\n\t| a |\n\ta := Array new: 4.\n\ta at: 1 put: x + %d; at: 2 put: x printString; "
                        "at: 3 put: (x max: %d); at: 4 put: (a at: 1) + (a at: 3).\n\t^(a at: 4) + (a at: 2) size\n!"
                        % (i, i, i) for i in range(1, FILLERS + 1))
    statements = "\n".join("\t\ttotal := total + (k * %d) + (k max: %d)." % (j, j) for j in range(30))
    return FULL_ZONE % {"fillers": fillers, "count": FILLERS, "statements": statements}


def full_zone_total():
    fill = sum(3 * i + len(str(i)) for i in range(1, FILLERS + 1))
    return sum(fill + sum(k * j + max(k, j) for j in range(30)) for k in range(1, 6))


class PrimitiveChecks(EngineTestCase):
    def test_unexpected_receivers_and_arguments_fail_cleanly(self):
        directory = self.tmp.name
        image = program_image(directory, PROGRAM % {"probes": probes(), "cases": CASES}, "PrimChecks")
        status, out, err = run(["-noherald", image], cwd=directory)
        answers = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
        self.assertEqual((status, out.splitlines()[-1:]), (0, ["end"]), out + err)
        self.assertEqual(answers, EXPECTED)

    def test_a_become_resumes_its_senders_with_the_code_zone_full(self):
        directory = self.tmp.name
        image = program_image(directory, full_zone_program(), "FullZone")
        status, out, err = run(["-m5", "100000", "-noherald", image], cwd=directory, timeout=300)
        self.assertEqual((status, out.splitlines()), (0, ["total=%d" % full_zone_total(), "literal=x"]), out + err)

    def test_stale_handles_on_a_display(self):
        directory = self.tmp.name
        with Xvfb() as server:
            image = program_image(directory, STALE_ON_A_DISPLAY, "StaleOnADisplay")
            status, out, err = run(["-noherald", image], cwd=directory, env=dict(os.environ, DISPLAY=server.display))
        self.assertEqual((status, out.splitlines()), (0, ["taken=true", "answers=#(#refused #refused #refused #refused #refused)",
                                                          "screen=4", "cursor=#(#refused #refused)"]), out + err)


if __name__ == "__main__":
    unittest.main()

"""The context primitives and the resumption of contexts the image changed,
in the real engine, on an image the builder makes.

Each primitive is reached through a probe method of Object that names it
(`c527: a`) and answers its result, or #(#fail code) when it fails: the
failure values are the kernel's SmallIntegers, -(k + 1) for entry k (entry
3 is -4, entry 4 -5, entry 5 -6, entry 6 -7, entry 10 -11, entry 23 -24).

The second half stores nonsense into the method, pc, stack pointer and
sender slots of contexts (the running one, its sender, a block's, a
suspended process's) and then resumes or returns into them: each must end
in an answer or an Error the image can handle, never in a signal or a Fatal
report. A context that cannot run reports 'this context cannot be resumed';
where nothing is left to handle that (a process whose context is no
context, a sender that is none), the process ends with the kernel's report
and the program goes on."""
import tempfile
import unittest

from imagefile import primitive_probes, program_image
from qm import run

PROBES = {1: [524, 525, 527, 800, 803, 807, 808, 809], 2: [528, 801, 804, 806], 0: [802]}


PROGRAM = r"""
Object subclass: #Probe
	instanceVariableNames: 'x'
	classVariableNames: ''
	package: 'Probe'!

Object variableSubclass: #TwoPlus
	instanceVariableNames: 'a b'
	classVariableNames: ''
	package: 'Probe'!

!Object methodsFor: 'probes'!
%(probes)s
! !

!Probe methodsFor: 'contexts'!
args: a with: b
	| t |
	t := #t.
	^{thisContext c527: 1. thisContext c527: 2. thisContext c527: 3. thisContext c527: 0. thisContext c527: nil.
	thisContext c527: 40}
!
storeTemp
	| t |
	t := 1.
	thisContext c528: 1 b: 5.
	^{t. thisContext c528: 40 b: 1}
!
returned
	^thisContext
!
returnedWithStack: a
	thisContext instVarAt: 6.
	^thisContext
!
chain: n
	"n stable contexts made by hand, each the sender of the one before."
	| all |
	all := (1 to: n) collect: [:i | MethodContext new].
	1 to: n - 1 do: [:i | (all at: i) instVarAt: 3 put: (all at: i + 1)].
	^all
!
own: i put: v
	| t |
	t := #t.
	thisContext instVarAt: i put: v.
	^{#survived. t}
!
own804: i put: v
	thisContext c804: i b: v.
	^#survived
!
sender: i put: v
	| t |
	t := #t.
	self set: i to: v.
	^{#returned. t}
!
set: i to: v
	thisContext sender instVarAt: i put: v.
	^7
!
pending: i put: v
	"The sender's stack holds self, #a, #b and #c above its arguments when
	 its stack pointer is changed."
	^(self w: #a x: #b y: #c z: (self set: i to: v)) , self churn
!
w: a x: b y: c z: d
	^{a. b. c. d}
!
restart: pc
	"Its own pc set at a statement, where the stack holds its argument and
	 temporaries: 1 calls the primitive again, 4 is the primitive's return
	 point, 5 the first instruction, which takes the failure code."
	<primitive: 537 error: ec>
	| t |
	t := #t.
	x := (x ifNil: [0]) + 1.
	x = 1 ifTrue: [thisContext instVarAt: 2 put: pc].
	^{ec. t. x}
!
churn
	1 to: 20000 do: [:k | Array new: 10].
	^#(1)
!
homeSenderReturn
	"A block's return from a home whose sender is no context."
	thisContext instVarAt: 3 put: 'abc'.
	[:k | ^k] value: 3.
	^#fellThrough
!
blockOwn: i put: v
	^[:k | thisContext instVarAt: i put: v. k] value: 5
!
blockSender: i put: v
	^[:k | self set: i to: v. k] value: 5
!
waiting: i put: v
	"A waiting process's context changed, then the process woken."
	| s p r |
	s := Semaphore new.
	p := [r := s wait. r := #woke] newProcess.
	p resume.
	Processor yield.
	p suspendedContext instVarAt: i put: v.
	s signal.
	Processor yield.
	^{r. p isTerminated}
! !

!Probe class methodsFor: 'running'!
check: label do: aBlock
	| answer |
	answer := [aBlock value] on: Error do: [:e | e return: 'error ' , e messageText].
	Transcript show: label , '=' , answer printString; cr
!
alone: label do: aBlock
	"aBlock in a process of its own, until that process ends."
	| p |
	p := aBlock newProcess.
	p resume.
	[p isTerminated] whileFalse: [Processor yield].
	Transcript show: label , ' ended'; cr
!
stableContext
	"The context of a process waiting on a Semaphore: a heap context."
	| p |
	p := [Semaphore new wait] newProcess.
	p resume.
	Processor yield.
	^p suspendedContext
!
start
%(cases)s
	Transcript show: 'end'; cr.
	Smalltalk quit
! !
"""

# ---- The primitives.
PRIMITIVES = r"""
	self check: 'nativePc' do: [| n | n := thisContext c524: 1.
		{n < 0. thisContext c525: n. thisContext c524: 0. thisContext c524: nil. thisContext c525: 5. thisContext c525: nil.
		3 c524: 1. (MethodContext new instVarAt: 1 put: 3; yourself) c524: 1. MethodContext new c525: -20}].
	self check: 'stackOfLive' do: [Probe new args: #a with: #b].
	self check: 'stackOfStable' do: [| c | c := self stableContext.
		{c c527: 0. c c527: nil. (c c527: 1) isNil. c c528: 1000 b: 1. (c instVarAt: 6 put: 3; yourself) c527: 1. c c528: 1 b: 2.
		3 c527: 1. 'abc' c528: 1 b: 2}].
	self check: 'stackOfReturned' do: [| c d | c := Probe new returned. d := Probe new returnedWithStack: #arg.
		{c c527: 1. c c527: 5. c c528: 1 b: #x. d c527: 1. d c528: 1 b: #y. d c527: 1. d sender}].
	self check: 'storeIntoLive' do: [Probe new storeTemp].
	self check: 'indexedSlots' do: [| t | t := TwoPlus new: 2. t instVarAt: 1 put: #a.
		{t c800: 1. t c801: 2 b: #z. t c800: 2. t c800: 3. t c800: 0. t c800: nil. t c801: nil b: 1. t c802.
		(Array new: 0) c802. Object new c802. 3 c802. 3 c800: 1. 'abcd' c800: 1. 'abcd' c802. thisContext c802. thisContext c800: 1}].
	self check: 'namedSlots' do: [| t frozen | t := TwoPlus new: 1. frozen := TwoPlus new: 0. frozen beImmutable.
		{t c804: 2 b: #b. t instVarAt: 2. t c803: 2. t c803: 3. t c803: 0. t c803: nil. t c804: 3 b: 1. t c804: nil b: 1.
		frozen c804: 1 b: 2. 3 c803: 1. 3 c804: 1 b: 1. (thisContext c803: 4) class == BlockClosure. (thisContext c803: 3) == thisContext sender}].
	self check: 'classFormat' do: [{Array c804: 3 b: 0. Array new: 2}].
	self check: 'senderSearch' do: [| s o | s := thisContext sender. o := Object new.
		{(thisContext c806: o b: s) == s. thisContext c806: o b: 3. 3 c806: s b: s.
		thisContext c807: thisContext. thisContext c807: s. thisContext c807: o. thisContext c807: 3. s c807: thisContext}].
	self check: 'unwindSearch' do: [| found | found := [thisContext c808: nil] ensure: [].
		{found method selector. thisContext c808: 3. thisContext c808: thisContext sender. self stableContext c808: nil}].
	self check: 'terminateTo' do: [| c d frozen | c := Probe new chain: 3. d := MethodContext new.
		frozen := MethodContext new. frozen beImmutable.
		{(c first c809: d) == c first. c first sender == d. (c at: 2) sender == (c at: 3).
		(c first c809: (c at: 2)) == c first. c first c809: 3. frozen c809: nil.
		((c at: 2) c809: nil) == (c at: 2). (c at: 2) sender}].
	self check: 'terminateToNil' do: [| c | c := Probe new chain: 3.
		{(c first c809: c last) == c first. c first sender == c last. (c at: 2) sender. (c at: 2) pc < 0. c last sender}].
	self check: 'chainEndsAtNoContext' do: [| c s | c := Probe new chain: 2. s := 'abcdefghijkl' copy.
		(c at: 2) instVarAt: 3 put: s.
		{(c first c809: nil) == c first. (c at: 2) sender. s. c first c807: s}].
"""

# ---- Contexts changed, then resumed or returned into.
RESUMING = r"""
	#(nil 3 'abc') do: [:v |
		self check: 'ownMethod' do: [Probe new own: 1 put: v].
		self check: 'senderMethod' do: [Probe new sender: 1 put: v]].
	self check: 'ownMethod804' do: [Probe new own804: 1 put: Object new].
	self check: 'blockMethod' do: [Probe new blockOwn: 1 put: nil].
	self check: 'blockSenderMethod' do: [Probe new blockSender: 1 put: nil].
	self check: 'blockClassKept' do: [| c | [[:k | c := thisContext. c instVarAt: 1 put: nil. k] value: 5]
		on: Error do: [:e | e return: nil]. {c class. c method}].
	#(nil -5 536870911 'abc') do: [:v |
		self check: 'ownPc' do: [Probe new own: 2 put: v].
		self check: 'senderPc' do: [Probe new sender: 2 put: v]].
	#(nil -1 0 536870911 'abc') do: [:v |
		self check: 'ownSp' do: [Probe new own: 5 put: v].
		self check: 'senderSp' do: [Probe new sender: 5 put: v]].
	self check: 'senderStack' do: [Probe new sender: 6 put: 'abcdefghijklmnopqrstuvwxyz'].
	#(6 5 3 2 7 9) do: [:v |
		self check: 'pendingSp' do: [Probe new pending: 5 put: v]].
	#(1 4 5) do: [:pc |
		self check: 'prologuePc' do: [Probe new restart: pc]].
	self check: 'waitingMethod' do: [Probe new waiting: 1 put: nil].
	self check: 'waitingSp' do: [Probe new waiting: 5 put: -3].
	#(3 'abc') do: [:v |
		self alone: 'ownSender' do: [Probe new own: 3 put: v].
		self alone: 'senderSender' do: [Probe new sender: 3 put: v]].
	self alone: 'waitingSender' do: [Transcript show: 'waitingSender=' , (Probe new waiting: 3 put: Object new) printString; cr].
	"A process whose context is no context: resume refuses it; queued
	 before its context was changed, the switch drops it."
	self alone: 'processContext' do: [| p q |
		p := [3] newProcess. p instVarAt: 2 put: 'abc'.
		Transcript show: 'processContext ' , ([p resume. #resumed] on: Error do: [:e | #refused]); cr.
		q := [3] newProcess. q resume. q instVarAt: 2 put: 'abc'. Processor yield.
		Transcript show: 'processContext goes on'; cr].
	self alone: 'blockHomeSender' do: [Probe new homeSenderReturn].
"""

CANNOT = "'error this context cannot be resumed'"
REPORT = "Error: this context cannot be resumed"


class ContextPrimitives(unittest.TestCase):
    maxDiff = None
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.results = {}
        for name, cases in (("primitives", PRIMITIVES), ("resuming", RESUMING)):
            text = PROGRAM % {"probes": primitive_probes("c", PROBES), "cases": cases}
            image = program_image(cls.tmp.name, text, "Probe", name=name + ".im")
            cls.results[name] = run(["-noherald", image], cwd=cls.tmp.name, timeout=300)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def lines(self, name):
        status, out, err = self.results[name]
        self.assertEqual(status, 0, err)
        lines = out.splitlines()
        self.assertEqual(lines[-1:], ["end"], err)
        return lines, err

    def test_primitives(self):
        lines, err = self.lines("primitives")
        self.assertEqual(lines[:-1], [
            # 524 and 525 map both ways; a context of no method maps nothing.
            "nativePc=#(true 1 #(#fail -4) #(#fail -4) #(#fail -4) #(#fail -4) #(#fail -5) #(#fail -1) #(#fail -1))",
            # Arguments, then the temporary; 0 and beyond the frame fail 6,
            # no SmallInteger 3.
            "stackOfLive=#(#a #b #t #(#fail -7) #(#fail -4) #(#fail -7))",
            # A stable receiver's stack Array, and one that is no Array (4).
            "stackOfStable=#(#(#fail -7) #(#fail -4) false #(#fail -7) #(#fail -5) #(#fail -5) #(#fail -5) #(#fail -5))",
            # A returned context answers nil the first time (it is found
            # dead, and stable from then on: its stack Array answers, or
            # fails 4 when it has none), and stores into its stack Array.
            "stackOfReturned=#(nil #(#fail -5) #(#fail -5) nil #y #y nil)",
            "storeIntoLive=#(5 #(#fail -7))",
            "indexedSlots=#(nil #z #z #(#fail -7) #(#fail -7) #(#fail -4) #(#fail -4) 2 0 #(#fail -6) #(#fail -6) "
            "#(#fail -7) #(#fail -7) 0 #(#fail -6) #(#fail -7))",
            "namedSlots=#(#b #b #b #(#fail -7) #(#fail -7) #(#fail -4) #(#fail -7) #(#fail -4) #(#fail -24) #(#fail -7) "
            "#(#fail -7) true true)",
            # A class's format is refused as by instVarAt:put:.
            "classFormat=#(#(#fail -4) #(nil nil))",
            "senderSearch=#(true #(#fail -11) #(#fail -5) true true false false false)",
            "unwindSearch=#(#ensure: #(#fail -4) nil nil)",
            # A new sender off the chain discards nothing; one on it
            # discards the contexts between.
            "terminateTo=#(true true true true #(#fail -4) #(#fail -24) true nil)",
            "terminateToNil=#(true true nil true nil)",
            # The chain ends at what is no context: its body is left alone.
            "chainEndsAtNoContext=#(true nil 'abcdefghijkl' false)",
        ])

    def test_resuming_changed_contexts(self):
        lines, err = self.lines("resuming")
        survived, returned = "#(#survived #t)", "#(#returned #t)"
        self.assertEqual(lines[:-1], [
            "ownMethod=" + CANNOT, "senderMethod=" + CANNOT,
            "ownMethod=" + CANNOT, "senderMethod=" + CANNOT,
            "ownMethod=" + CANNOT, "senderMethod=" + CANNOT,
            "ownMethod804=" + CANNOT, "blockMethod=" + CANNOT, "blockSenderMethod=" + CANNOT,
            "blockClassKept=#(BlockContext nil)",
        ] + ["ownPc=" + CANNOT, "senderPc=" + CANNOT] * 4 + [
            # A stack pointer below the arguments and temporaries leaves
            # them nil, never what the page held before.
            "ownSp=#(#survived nil)", "senderSp=#(#returned nil)",
            "ownSp=#(#survived nil)", "senderSp=#(#returned nil)",
            "ownSp=#(#survived nil)", "senderSp=#(#returned nil)",
            "ownSp=" + survived, "senderSp=" + returned,
            "ownSp=#(#survived nil)", "senderSp=#(#returned nil)",
            # A stack that is no Array brings no elements.
            "senderStack=#(#returned nil)",
            # A stack pointer between the temporaries and the operands that
            # the code at the pc expects: the missing operands are nil (the
            # send's receiver too), never words of the frame.
            "pendingSp=#(#a #b #c 7 1)", "pendingSp=#(#a #b nil 7 1)", "pendingSp=#(nil nil nil 7 1)",
            "pendingSp='error nil doesNotUnderstand: #w:x:y:z:'",
            # One above them: the extra words are dropped, never taken for
            # the send's receiver and arguments.
            "pendingSp=#(#a #b #c 7 1)", "pendingSp=#(#a #b #c 7 1)",
            # At a statement the stack holds only the argument and
            # temporaries: the word above them that the code after the
            # primitive call takes (the failure code, the answer) is nil.
            "prologuePc=#(-4 #t 2)", "prologuePc=nil", "prologuePc=#(nil #t 2)",
            # The woken process reports and ends; its waiter goes on.
            "waitingMethod=#(nil true)", "waitingSp=#(#woke true)",
            "ownSender ended", "senderSender ended", "ownSender ended", "senderSender ended",
            "waitingSender=#(nil true)", "waitingSender ended",
            "processContext refused", "processContext goes on", "processContext ended",
            "blockHomeSender ended",
        ])
        # Each context that is none reported it as the process ended (a
        # process whose context is none is refused or dropped instead).
        self.assertGreaterEqual(err.count(REPORT), 6, err)
        # The report's chain of senders ends at a sender that is none.
        self.assertNotIn("An error was raised while reporting", err)
        # A block's return to a home whose sender is none cannot return.
        self.assertIn("Error: a block cannot return", err)
        self.assertNotIn("Fatal", err)


PREEMPTED = r"""
Object subclass: #Work
	instanceVariableNames: ''
	classVariableNames: 'Changed Flip'
	package: 'Probe'!

!Work methodsFor: 'loops'!
sumTo: n
	| i s |
	i := 0. s := 0.
	[i < n] whileTrue: [s := s + i. i := i + 1].
	^s
!
nested: n
	| s |
	s := 0.
	1 to: n do: [:i | 1 to: 10 do: [:j | s := s + (i * j) - (j + 1)]].
	^s
!
overflowing: n
	| s k |
	s := 536870000. k := 0.
	1 to: n do: [:i | s := s + 7. s > 536870911 ifTrue: [s := s - 1073741824. k := k + 1]].
	^{s. k}
!
early: n
	| s |
	s := 0.
	1 to: n do: [:i | s := s + i. (s > 100000 and: [i \\ 7 = 3]) ifTrue: [^{i. s}]].
	^s
!
countDown: n
	| i s |
	i := n. s := 0.
	[i > 0] whileTrue: [s := s + (i bitAnd: 3). i := i - 1].
	[i < 100] whileTrue: [i := i + 3].
	^{i. s}
!
cmps: n
	| s |
	s := 0.
	1 to: n do: [:i | i < 500 ifTrue: [s := s + 1]. i >= 800 ifTrue: [s := s + 2]. i = 900 ifTrue: [s := s + 1000]].
	^s
!
withSends: n
	| s |
	s := 0.
	1 to: n do: [:i | s := s + (self twice: i) + (i - 1)].
	^s
!
twice: i
	^i + i
!
blocky: n
	| s b |
	s := 0.
	b := [:k | k > (n - 3) ifTrue: [^{#nlr. k. s}]. s := s + k].
	1 to: n do: [:i | b value: i. s := s + ([:x | x + 1] value: i)].
	^s
!
handled: n
	| s |
	s := 0.
	1 to: n do: [:i | s := s + ([i \\ 100 = 99 ifTrue: [Error signal: 'x']. i] on: Error do: [:e | e return: 1])].
	^s
!
ensured: n
	| s |
	s := 0.
	1 to: n do: [:i | [s := s + i] ensure: [s := s - 1]].
	^s
!
check: x
	^x < 5 ifTrue: [#small] ifFalse: [#big]
!
check: x with: y
	^y < 5 ifTrue: [#small] ifFalse: [#big]
!
bigs: n
	| big |
	big := 0.
	1 to: n do: [:i |
		(self check: 3) == #big ifTrue: [big := big + 1].
		(self check: 3 with: 3) == #big ifTrue: [big := big + 1]].
	^big
! !

!Work class methodsFor: 'running'!
all: n
	| w |
	w := Work new.
	^{w sumTo: n * 10. w nested: n. w overflowing: n * 5. w early: n * 10. w countDown: n * 10.
	w cmps: n. w withSends: n * 3. w blocky: n. w handled: n. w ensured: n}
!
perturb: aProcess
	"Each context of the process: its pc or its stack read and written
	 back; the argument of a check, which it compares in the register it
	 came in, changed."
	| ctx |
	ctx := aProcess suspendedContext.
	[ctx notNil] whileTrue: [
		(ctx method isKindOf: CompiledCode) ifTrue: [
			((ctx method isKindOf: CompiledMethod) and: [#(#check: #check:with:) includes: ctx method selector])
				ifTrue: [
					(ctx tempAt: ctx method numArgs) = 100 ifFalse: [
						ctx tempAt: ctx method numArgs put: 100.
						Changed := Changed + 1]]
				ifFalse: [
					Flip := Flip not.
					Flip
						ifTrue: [ctx instVarAt: 2 put: (ctx instVarAt: 2)]
						ifFalse: [1 to: ctx stackPtr do: [:k | ctx tempAt: k put: (ctx tempAt: k)]]]].
		ctx := ctx sender]
!
start
	| plain p result n |
	n := 3000.
	plain := self all: n.
	Changed := 0.
	Flip := false.
	p := [result := {self all: n. Work new bigs: n * 20}] forkAt: Processor activePriority - 1.
	[result isNil] whileTrue: [
		(Delay forMilliseconds: 1) wait.
		result isNil ifTrue: [self perturb: p]].
	Transcript show: plain printString; cr.
	Transcript show: (result first = plain) printString; cr.
	Transcript show: (result last = Changed) printString; cr.
	Smalltalk quit
! !
"""


class PreemptedLoops(unittest.TestCase):
    """A process preempted in loops (at their back-edges' polls, in
    prologues, after sends) has its contexts' pcs and stacks read and
    written back by another process, so that each resumes through both pc
    maps: every answer is the one the undisturbed run gives."""

    def test_contexts_written_back_resume_with_the_same_answers(self):
        with tempfile.TemporaryDirectory() as tmp:
            image = program_image(tmp, PREEMPTED, "Work")
            status, out, err = run(["-noherald", image], cwd=tmp, timeout=600)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out.splitlines(), [
            "#(449985000 247387500 #(-536766824 1) #(451 101926) #(102 45000) 5901 121504500 "
            "#(#nlr 2998 8988003) 4455060 4498500)",
            "true", "true"])


if __name__ == "__main__":
    unittest.main()

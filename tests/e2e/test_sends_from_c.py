"""Sends from C and the image's hold on them: primitive 381 returns only into
a C frame that still waits for its send, whatever message object the image
hands it (a stale copy of one whose send has returned, a forged C-stack
record, a record whose send was abandoned), restores only a priority the
scheduler has and resumes the sender it suspended, whatever the image wrote
into the message object's sender slot; primitive 380 refuses a message class too small for the
engine's slots and keeps the one registered before; a selector given as a C
string reaches the image as a string, not a Symbol; UPReturn called by a
call-out's C function ends that call-out with its answer (also after the
function's own send from C, and after a user primitive's send was
abandoned); a call-out whose send is abandoned, or that ends by UPReturn,
leaves no call in progress behind, and sends work afterwards. A run method
that returns without 381 leaves its send waiting for ever: at most 1024
sends wait at once, the next ones answer the fail value (their C frames
would use up the C stack). The sends go
through the user primitives of tests/ffi/qmuprim.c."""
import os
import tempfile
import unittest

from imagefile import program_image
from qm import run

PROGRAM = r"""
CMessageHeader subclass: #KeepingSend
	instanceVariableNames: 'receiver cStack inOut sender spare1 calloutResult spare2 spare3 priority answer succeeded'
	classVariableNames: 'Kept Forged'
	package: 'Test'!

CMessageHeader subclass: #TinySend
	instanceVariableNames: 'receiver cStack'
	classVariableNames: ''
	package: 'Test'!

Object subclass: #SendProgram
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Test'!

!KeepingSend class methodsFor: 'set-up'!
register: aSelector
	<primitive: 380 error: ec>
	^ec
!
kept
	^Kept
!
forging: anObject
	"The sender the next sends write into their message objects (nil: none)."
	Forged := anObject
! !

!TinySend class methodsFor: 'set-up'!
register: aSelector
	<primitive: 380 error: ec>
	^ec
! !

!KeepingSend methodsFor: 'running'!
runFromC
	"Keeps a copy of itself, which outlives the send."
	Kept := self shallowCopy.
	[answer := receiver perform: selector asSymbol withArguments: arguments.
	succeeded := true] on: Error do: [:e | nil].
	Forged isNil ifFalse: [sender := Forged].
	^self returnToC
!
returnToC
	<primitive: 381 error: ec>
	^ec
!
cStack
	^cStack
!
selectorIsSymbol
	^selector isSymbol
!
priority: anInteger
	priority := anInteger
!
record: aByteArray succeeded: aBoolean
	cStack := aByteArray.
	succeeded := aBoolean
! !

!SendProgram class methodsFor: 'primitives'!
sendTo: anObject
	<primitive: 10012 error: ec>
	^ec
!
abandonTo: anObject
	<primitive: 10017 error: ec>
	^ec
!
qmuTwice: n
	^n * 2
!
qmuError
	^self error: 'the send from C fails'
! !

!SendProgram class methodsFor: 'running'!
show: label value: v
	Transcript show: label; show: ' '; print: v; cr
!
start
	| lib record m p depth |
	lib := CLibrary open: '%(library)s'.
	(lib function: 'qmu_register' returns: #int32 args: #()) value.
	self show: 'send' value: (self sendTo: self).
	self show: 'tiny' value: (TinySend register: #runFromC).
	self show: 'send-after-tiny' value: (self sendTo: self).
	self show: 'unknown-run-selector' value: ((KeepingSend register: #noSuchRun) == KeepingSend).
	self show: 'send-not-run' value: (self sendTo: self).
	self show: 'after-send-not-run' value: 3 + 4.
	self show: 'keeping' value: (KeepingSend register: #runFromC) == KeepingSend.
	self show: 'send-keeping' value: (self sendTo: self).
	self show: 'forged-senders' value: ({3. Array with: 3. Array with: thisContext} collect: [:f |
		KeepingSend forging: f.
		self sendTo: self]).
	KeepingSend forging: nil.
	self show: 'selector-is-symbol' value: KeepingSend kept selectorIsSymbol.
	self show: 'stale' value: KeepingSend kept returnToC.
	self show: 'stale-abandoned' value: (KeepingSend kept record: KeepingSend kept cStack succeeded: nil; returnToC).
	record := ByteArray new: 24 withAll: 255.
	self show: 'forged' value: (KeepingSend new record: record succeeded: false; returnToC).
	self show: 'forged-abandoned' value: (KeepingSend new record: record succeeded: nil; returnToC).
	p := Processor activeProcess priority.
	m := KeepingSend new priority: 100000; yourself.
	self show: 'forged-priority' value: m returnToC == m.
	Processor yield.
	self show: 'priority-kept' value: Processor activeProcess priority = p.
	self show: 'return-from-call-out' value: (lib function: 'qmu_return_five' returns: #int32 args: #()) value.
	self show: 'return-after-send' value: (lib function: 'qmu_send_then_return_six' returns: #int32 args: #()) value.
	self show: 'abandon' value: (self abandonTo: self) == self.
	self show: 'return-after-abandon' value: (lib function: 'qmu_return_five' returns: #int32 args: #()) value.
	self show: 'after-abandon' value: KeepingSend kept returnToC.
	depth := lib function: 'qmu_call_depth' returns: #int32 args: #().
	self show: 'calls-in-progress' value: depth value.
	(lib function: 'qmu_abandon_in_call_out' returns: #int32 args: #()) value.
	self show: 'calls-after-abandoned-call-out' value: depth value.
	self show: 'send-after-abandoned-call-out' value: (lib function: 'qmu_send_then_return_six' returns: #int32 args: #()) value.
	self show: 'calls-after-return' value: depth value.
	CMessageSend primSetRunSelector: #runFromC.
	self show: 'send-last' value: (self sendTo: self).
	CMessageSend primSetRunSelector: #yourself.
	self show: 'runs-without-381' value: ((1 to: 20000) inject: 0 into: [:a :i | (self sendTo: self) == self ifTrue: [a + 1] ifFalse: [a]]).
	CMessageSend primSetRunSelector: #runFromC.
	self show: 'send-with-1024-waiting' value: (self sendTo: self).
	Transcript show: 'done'; cr.
	Smalltalk quit
! !
"""

# Entry 4 (the receiver) of the default failure table is -5.
EXPECTED = [
    "send 42005",
    "tiny -5",
    "send-after-tiny 42005",
    "unknown-run-selector true",
    "send-not-run -995",
    "after-send-not-run 7",
    "keeping true",
    "send-keeping 42005",
    "forged-senders #(42005 42005 42005)",
    "selector-is-symbol false",
    "stale -5",
    "stale-abandoned -5",
    "forged -5",
    "forged-abandoned -5",
    "forged-priority true",
    "priority-kept true",
    "return-from-call-out 5",
    "return-after-send 6",
    "abandon true",
    "return-after-abandon 5",
    "after-abandon -5",
    "calls-in-progress 1",
    "calls-after-abandoned-call-out 1",
    "send-after-abandoned-call-out 6",
    "calls-after-return 1",
    "send-last 42005",
    "runs-without-381 1024",
    "send-with-1024-waiting -995",
    "done",
]


class SendsFromC(unittest.TestCase):
    def test_the_image_returns_only_into_waiting_c_frames(self):
        library = os.environ.get("QUELMAR_QMUPRIM")
        if not library:
            self.skipTest("QUELMAR_QMUPRIM is not set")
        with tempfile.TemporaryDirectory() as tmp:
            image = program_image(tmp, PROGRAM.replace("%(library)s", library), "SendProgram", "sends.im")
            code, out, err = run(["-noherald", image], cwd=tmp, timeout=300)
            self.assertEqual((code, out.splitlines()), (0, EXPECTED), out + err)


if __name__ == "__main__":
    unittest.main()

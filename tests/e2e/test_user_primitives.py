"""User primitives from a C library: an image loads tests/ffi/qmuprim.c's
library, calls its registration function through a call-out, and then
calls the primitives it registered from 10001 up (fixed arguments 0 to 5,
answers by UPReturn (also of null) and by returning, failures with UP codes
through the method's failure code, the error handler, a send back into
Smalltalk with a C-string selector, element access, bulk copies and
allocation, the oe functions' error codes, abandoned sends, sends from a
poll handler while no process runs, the handle check that stays on for
UPreturnHandle). The engine binary exports every oe and UP function."""
import os
import subprocess
import tempfile
import unittest

from imagefile import program_image
from qm import run

PROGRAM = r"""
Object subclass: #UPrimProgram
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Test'!

!UPrimProgram class methodsFor: 'primitives'!
add: a to: b
	<primitive: 10001 error: ec>
	^ec
!
sum: anArray
	<primitive: 10002 error: ec>
	^ec
!
byteOf: anObject at: index
	<primitive: 10003 error: ec>
	^ec
!
bytes: n
	<primitive: 10004 error: ec>
	^ec
!
doubleFloats: anArray
	<primitive: 10005 error: ec>
	^ec
!
three: a with: b with: c
	<primitive: 10006 error: ec>
	^ec
!
weigh: a with: b with: c with: d with: e
	<primitive: 10007 error: ec>
	^ec
!
checked: anObject
	<primitive: 10008 error: ec>
	^ec
!
lastError
	<primitive: 10009 error: ec>
	^ec
!
failWith: code
	<primitive: 10010 error: ec>
	^ec
!
zero
	<primitive: 10011 error: ec>
	^ec
!
sendTo: anObject
	<primitive: 10012 error: ec>
	^ec
!
oeOn: anArray empty: anEmpty
	<primitive: 10013 error: ec>
	^ec
!
qmuTwice: n
	^n * 2
!
qmuSeven
	^7
!

sends: anObject
	<primitive: 10014 error: ec>
	^ec
!
idleStart: anObject
	<primitive: 10015 error: ec>
	^ec
!
idleResult
	<primitive: 10016 error: ec>
	^ec
!
abandonTo: anObject
	<primitive: 10017 error: ec>
	^ec
!
abandonedReturns
	<primitive: 10018 error: ec>
	^ec
!
copyTail: aByteArray
	<primitive: 10019 error: ec>
	^ec
!
returnNull
	<primitive: 10020 error: ec>
	^ec
!
unsafeStackHandle
	<primitive: 10021 error: ec>
	^ec
!
qmuError
	^self error: 'the send from C fails'
!
qmuIdle: n
	^Processor activeProcess == CCallback idleProcess ifTrue: [n * 2] ifFalse: [0]
! !

!UPrimProgram class methodsFor: 'running'!
show: label value: v
	Transcript show: label; show: ' '; print: v; cr
!
start
	| lib fs r |
	lib := CLibrary open: '%(library)s'.
	self show: 'register' value: (lib function: 'qmu_register' returns: #int32 args: #()) value.
	self show: 'add' value: (self add: 40 to: 2).
	self show: 'add-range' value: (self add: 536870911 to: 1).
	self show: 'add-class' value: (self add: 'x' to: 1).
	self show: 'sum' value: (self sum: #(1 2 3 4)).
	self show: 'sum-class' value: (self sum: #(1 $a)).
	self show: 'byte' value: (self byteOf: #[10 20 30] at: 3).
	self show: 'byte-beyond' value: (self byteOf: #[10 20 30] at: 4).
	self show: 'byte-zero' value: (self byteOf: #[10 20 30] at: 0).
	self show: 'byte-pointer' value: (self byteOf: #(1 2) at: 1).
	self show: 'bytes' value: (self bytes: 5).
	self show: 'bytes-negative' value: (self bytes: -1).
	fs := Array with: 1.5 asFloat with: 2.25 asFloat.
	self show: 'floats' value: (self doubleFloats: fs).
	self show: 'floats-after' value: fs.
	self show: 'three' value: (self three: 1 with: 2 with: 3).
	self show: 'weigh' value: (self weigh: 1 with: 1 with: 1 with: 1 with: 1).
	self show: 'checked' value: (self checked: 7).
	self show: 'checked-bad' value: (self checked: nil).
	self show: 'handler' value: self lastError.
	self show: 'fail' value: (self failWith: -10).
	self show: 'zero' value: self zero.
	self show: 'send' value: (self sendTo: self).
	self show: 'oe' value: (self oeOn: (Array new: 3) empty: #()).
	self show: 'sends' value: (self sends: self).
	self show: 'abandon' value: (self abandonTo: self) == self.
	r := 0.
	300 timesRepeat: [(self abandonTo: self) == self ifTrue: [r := r + 1]].
	Smalltalk garbageCollect.
	self show: 'abandon-many' value: r.
	self show: 'abandon-returns' value: self abandonedReturns.
	self show: 'send-after-abandon' value: (self sendTo: self).
	self show: 'copy-tail' value: (self copyTail: #[0 1 2 3 4 5 6 7 8 9]).
	self show: 'return-null' value: self returnNull.
	(Smalltalk arguments includes: 'idle') ifTrue: [
		CCallback startIdleSends.
		self idleStart: self.
		[(r := self idleResult) isNil] whileTrue: [(Delay forMilliseconds: 5) wait].
		self show: 'idle' value: r].
	"Last: the handle checks stay off for the rest of the run."
	self show: 'unsafe-stack-handle' value: self unsafeStackHandle.
	Transcript show: 'done'; cr.
	Smalltalk quit
! !
"""

EXPECTED = [
    "register 4",
    "add 42",
    "add-range -1",
    "add-class -4",
    "sum 10",
    "sum-class -4",
    "byte 30",
    "byte-beyond -7",
    "byte-zero -1",
    "byte-pointer -4",
    "bytes ByteArray (5 7 7 7 7 )",
    "bytes-negative -1",
    "floats 2",
    "floats-after #(3.0 4.5)",
    "three 123",
    "weigh 15",
    "checked 7",
    "checked-bad -4",
    "handler -4",
    "fail -10",
    "zero -1",
    "send 42005",
    "oe #(1 1 1 1 4 1 2 1 0 2 21 1)",
    "sends #(-1 83 10 1 999 12 7 1 1)",
    "abandon true",
    "abandon-many 300",
    "abandon-returns 0",
    "send-after-abandon 42005",
    "copy-tail 3079",
    "return-null nil",
    "unsafe-stack-handle -3",
    "done",
]

# A poll handler's send while the engine is idle: two sends ran in the
# idle-send process (none refused, none failed), answer 42, in/out word 4.
IDLE = "idle #(2 0 0 42 4)"

EXPORTED = """oeGetErrorCode oeStartLongComputation oeFinishLongComputation oeInstallPollHandler oePostInterrupt
oeAddPrimitive oeAllocRegistrySlot oeRegisteredHandleAt oeRegisteredHandleAtPut oeSignalSemaphore oeNil oeTrue
oeFalse oeSmallIntegerClass oeCharacterClass oeFloatClass oePointClass oeArrayClass oeSemaphoreClass
oeByteStringClass oeLargePositiveIntegerClass oeLargeNegativeIntegerClass oeByteArrayClass oeTwoByteStringClass
oeTwoByteSymbolClass oeDoubleClass oeOEToCbool oeOEToCint oeOEToCchar oeOEToCfloat oeOEToCdouble oeCtoOEbool
oeCtoOEint oeCtoOEchar oeCtoOEfloat oeCtoOEdouble oeIsCharacter oeIsInteger oeIsImmediate oeCouldBeOop oeIsBoolean
oeIsFloat oeIsDouble oeIsByteLike oeIsByteArray oeIsString oeIsKindOf oeIsArrayOfFloat oeIsArrayOfInteger oeClass
oeClassType oeOopDataPtr oeInstVarSize oeIndexVarSize oeBasicAt oeBasicAtPut oeInstVarAt oeInstVarAtPut oeByteAt
oeByteAtPut oeFloatAt oeDoubleAt oeIntegerAt oeFloatAtPut oeIntegerAtPut oeAllocFsObject oeAllocVsObject
oeAllocVsObjectInFixedSpace oeAllocByteArray oeAllocString oeAllocArray oeCopyCtoOEintArray oeCopyOEtoCintArray
oeCopyCtoOEfloatArray oeCopyOEtoCfloatArray oeCopyCtoOEbytes oeCopyOEtoCbytes oeCopyCtoOEstring oeCopyOEtoCstring
oeSendMessage0 oeSendMessage1 oeSendMessage2 oeSendMessage3 oeSendMessageMany oeCSendMessage0 oeCSendMessage1
oeCSendMessage2 oeCSendMessage3 oeCSendMessageMany oeInstallDelegateForSendMessageMany
oeReleaseDelegateForSendMessageMany oeActivateDelegateForSendMessageMany oeDeactivateDelegateForSendMessageMany
oeIsDelegateActivatedForSendMessageMany oeRegisterSymbolAndHandle oeExecAlloc oeExecFree oeFail
oeConflateInitAlloc oeConflateInitHeapObj
UPaddPrimitive UnsafeUPaddPrimitive UPinstallErrorHandler UPinstallPollHandler UPpostInterrupt UPstartLongPrimitive
UPfinishLongPrimitive UPReturn UPreturnTrue UPreturnFalse UPreturnNil UPreturnHandle UPFailPrimitive UPfail
initUserPrimitives UPisImmediate UPisInteger UPisCharacter UPisBoolean UPisByteLike UPisFloat UPisDouble
UPisByteArray UPisString UPisArrayOfFloat UPisArrayOfInteger UPisKindOf UPclass UPclassType UPinstVarSize
UPindexVarSize UPmustBeInteger UPmustBeCharacter UPmustBeBoolean UPmustBeByteLike UPmustBeFloat UPmustBeString
UPmustBeByteArray UPmustBeArrayOfFloat UPmustBeArrayOfInteger UPnil UPCtoSTint UPCtoSTbool UPCtoSTchar
UPCtoSTfloat UPCtoSTdouble UPSTtoCint UPSTtoCbool UPSTtoCchar UPSTtoCfloat UPSTtoCdouble UPbyteAt UPbyteAtPut
UPinstVarAt UPinstVarAtPut UPbasicAt UPbasicAtPut UPintegerAt UPintegerAtPut UPfloatAt UPdoubleAt UPfloatAtPut
UPcopyCtoSTbytes UPcopySTtoCbytes UPcopyCtoSTstring UPcopySTtoCstring UPcopyCtoSTintArray UPcopySTtoCintArray
UPcopyCtoSTfloatArray UPcopySTtoCfloatArray UPallocArray UPallocByteArray UPallocString UPallocVsObject
UPallocFsObject UPallocRegistrySlot UPregisteredHandleAt UPregisteredHandleAtPut UPsignalSemaphore
UPSendMessage0 UPSendMessage1 UPSendMessage2 UPSendMessage3 UPSendMessageMany UPCSendMessage0 UPCSendMessage1
UPCSendMessage2 UPCSendMessage3 UPCSendMessageMany UPRegisterSymbolAndHandle UPHandleForSymbol UPInitLinkRegistry
CrtUPrimGlue0 CrtUPrimGlue1 CrtUPrimGlue2 CrtUPrimGlue3 CrtUPrimGlueMany""".split()


# The only process waits for a Semaphore that a C thread of the loaded
# library has signalled 2 s later (its interrupt's poll handler signals it):
# the engine waits for it instead of ending for want of a wake source.
LATER = r"""
Object subclass: #LaterProgram
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Test'!

!LaterProgram class methodsFor: 'running'!
signal: aSemaphore later: useOe
	<primitive: 10022 error: ec>
	^ec
!
start
	| lib semaphore |
	lib := CLibrary open: '%(library)s'.
	(lib function: 'qmu_register' returns: #int32 args: #()) value.
	#(false true) do: [:useOe |
		semaphore := Semaphore new.
		self signal: semaphore later: useOe.
		semaphore wait.
		Transcript show: 'woken through '; show: (useOe ifTrue: ['oePostInterrupt'] ifFalse: ['UPpostInterrupt']); cr].
	Smalltalk quit
! !
"""


# Every row of tests/ffi/qmapi.c's table: the program prints the rows that
# did not come to their expected answer or failure code.
ROWS = r"""
Object subclass: #ApiProgram
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Test'!

!ApiProgram class methodsFor: 'rows'!
row: i with: fixture
	<primitive: 10100 error: ec>
	^Array with: ec
!
check: i answer: anObject
	<primitive: 10101 error: ec>
	^ec
!
rowName: i
	<primitive: 10102 error: ec>
	^ec
!
rowCount
	<primitive: 10103 error: ec>
	^ec
!
qmaSeven
	^7
!
qmaNeg: n
	^n negated
!
qmaAdd: a to: b
	^a + b
!
qmaAdd: a to: b to: c
	^a + b + c
!
fixture
	^{#[1 2 3 4 5 6 7 8 9 10] copy. 'hello' copy. #(10 20 30) copy. {1.5 asFloat. 2.5 asFloat}. {0.25 asDouble}.
		3 @ 4. Semaphore new. 0.5 asFloat. 0.25 asDouble. self. #qmaAdd:to:. #qmaAdd:to:to:. #qmaSeven. #qmaNeg:.
		#(). {1. $a}. 2 raisedTo: 40. (2 raisedTo: 40) negated. TwoByteString new: 2. #(10 20)}
!
start
	| lib fixture count wrong |
	lib := CLibrary open: '%(library)s'.
	Transcript show: 'registered '; print: (lib function: 'qma_register' returns: #int32 args: #()) value; cr.
	fixture := self fixture.
	count := self rowCount.
	wrong := 0.
	1 to: count do: [:i | | r |
		r := self row: i with: fixture.
		(self check: i answer: r) == true ifFalse: [
			wrong := wrong + 1.
			Transcript show: (self rowName: i); show: ' came to '; print: r; cr]].
	Transcript show: 'rows '; print: count; show: ', wrong '; print: wrong; cr.
	Smalltalk quit
! !
"""


class UserPrimitives(unittest.TestCase):
    def run_with_library(self, variable, program, start_class):
        """Runs program (its %(library)s the library that the environment
        variable names); answers (status, output, errors)."""
        library = os.environ.get(variable)
        if not library:
            self.skipTest(variable + " is not set")
        with tempfile.TemporaryDirectory() as tmp:
            image = program_image(tmp, program.replace("%(library)s", library), start_class, "program.im")
            return run(["-noherald", image], cwd=tmp, timeout=600)

    def test_a_thread_of_a_loaded_library_can_wake_the_only_process(self):
        self.assertEqual(self.run_with_library("QUELMAR_QMUPRIM", LATER, "LaterProgram"),
                         (0, "woken through UPpostInterrupt\nwoken through oePostInterrupt\n", ""))

    def test_every_exported_function_row_by_row(self):
        code, out, err = self.run_with_library("QUELMAR_QMAPI", ROWS, "ApiProgram")
        self.assertEqual((code, out.splitlines()), (0, ["registered 4", "rows 165, wrong 0"]), out + err)

    def test_the_engine_exports_every_oe_and_up_function(self):
        engine = os.environ.get("QUELMAR_ENGINE")
        if not engine:
            self.skipTest("QUELMAR_ENGINE is not set")
        out = subprocess.run(["nm", "-D", "--defined-only", engine], capture_output=True, text=True, check=True).stdout
        names = {line.split()[-1] for line in out.splitlines() if line.split()}
        self.assertEqual([n for n in EXPORTED if n not in names], [])

    def test_an_image_registers_and_calls_user_primitives(self):
        library = os.environ.get("QUELMAR_QMUPRIM")
        if not library:
            self.skipTest("QUELMAR_QMUPRIM is not set")
        with tempfile.TemporaryDirectory() as tmp:
            image = program_image(tmp, PROGRAM.replace("%(library)s", library), "UPrimProgram", "uprim.im")
            # Sends from C while no process runs need an engine that goes
            # idle: under the stress mode a collection step is always ready
            # to run, so only the plain run makes them.
            for env, args, expected in (({}, ["idle"], EXPECTED[:-2] + [IDLE] + EXPECTED[-2:]),
                                        ({"QUELMAR_ALLOC_STRESS": "0"}, [], EXPECTED)):
                with self.subTest(env=env):
                    code, out, err = run(["-noherald", image] + args, cwd=tmp, env=env, timeout=600)
                    self.assertEqual(code, 0, out + err)
                    self.assertEqual(out.splitlines(), expected)


if __name__ == "__main__":
    unittest.main()

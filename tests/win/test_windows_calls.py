"""The Windows C calls: the guarded call, callback thunks, the Win32 threads
of the threaded interface and COM, checked in the cross-built program's code
with objdump, and (where wine can run it) end to end against the test DLL
built with the program (tests/win/qmwintest.c)."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from test_windows_program import CONSOLE_EXE, EXE, OBJDUMP, headers
import winexec  # noqa: E402

DLL = os.path.join(os.path.dirname(EXE), "qmwintest.dll")
SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def symbols(path):
    """The program's symbols as {name: address}."""
    text = subprocess.run([OBJDUMP, "-t", path], check=True, capture_output=True, text=True).stdout
    found = {}
    for line in text.splitlines():
        m = re.search(r"\(sec\s+1\).*0x([0-9a-f]+) (\S+)$", line)
        if m:
            found[m.group(2)] = int(m.group(1), 16)
    return found


def disassembly(path, name):
    """The instructions of one function, as objdump prints them."""
    text = subprocess.run([OBJDUMP, "-d", "-M", "intel", path], check=True, capture_output=True,
                          text=True).stdout
    start = text.index("<%s>:\n" % name)
    end = text.find("\n\n", start)
    return text[start:end]


class GuardedCall(unittest.TestCase):
    """The call is made under an exception registration of its own."""

    def test_registration_is_linked_around_the_call(self):
        code = disassembly(CONSOLE_EXE, "_callCGuarded")
        handler = symbols(CONSOLE_EXE)["_ntCallGuardHandler"]
        image_base = int(re.search(r"ImageBase\s+([0-9a-f]+)", headers(CONSOLE_EXE)).group(1), 16)
        text_base = image_base + 0x1000
        lines = [l.split("\t")[-1].strip() for l in code.splitlines()[1:]]
        push_handler = "push   0x%x" % (text_base + handler)
        self.assertIn(push_handler, lines)
        link = lines.index("mov    DWORD PTR fs:0x0,esp")
        self.assertEqual(lines[link - 1], "push   DWORD PTR fs:0x0")
        call = next(i for i, l in enumerate(lines) if l.startswith("call"))
        self.assertGreater(call, link)
        # The last error is read before any other code can change it.
        self.assertIn("mov    eax,fs:0x34", lines[call:call + 5])
        # The registration is unlinked before returning.
        self.assertIn("mov    fs:0x0,eax", lines[call:])

    def test_recovery_unlinks_the_registration(self):
        code = disassembly(CONSOLE_EXE, "_callCGuardRecovery")
        self.assertIn("mov    fs:0x0,eax", code)

    def test_no_thread_library_beyond_the_system(self):
        imports = {l.split(":", 1)[1].strip().lower()
                   for l in headers(CONSOLE_EXE).splitlines() if "DLL Name:" in l}
        self.assertFalse({d for d in imports if "pthread" in d or "gcc" in d}, imports)
        for name in ("_thapiStartThread", "_comMethodEntry", "_comMethodEntryC", "_initCOMPrimitives",
                     "_pdThunkCreate", "_callbackThunkEntry", "_NBAPIInnerCall"):
            self.assertIn(name, symbols(CONSOLE_EXE), name)


@unittest.skipIf(not os.path.exists(DLL), "the test DLL was not built")
class TestDll(unittest.TestCase):
    def test_exports_and_imports(self):
        text = headers(DLL)
        self.assertRegex(text, r"Magic\s+010b\s+\(PE32\)")
        for name in ("qm_add_i32_std@8", "qm_crash", "qm_apply_on_thread", "qm_com_call", "qm_rgb_make"):
            self.assertIn(name, text)
        imports = {l.split(":", 1)[1].strip().lower() for l in text.splitlines() if "DLL Name:" in l}
        self.assertTrue(imports <= {"kernel32.dll", "msvcrt.dll", "user32.dll"}, imports)


PROGRAM = r"""
Object subclass: #ComProxy
	instanceVariableNames: 'pointer'
	classVariableNames: ''
	package: 'Test'!

Object subclass: #Doubler
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Test'!

Object subclass: #CallProgram
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Test'!

!ComProxy methodsFor: 'accessing'!
pointer: anInteger
	pointer := anInteger
! !

!Doubler methodsFor: 'COM'!
double: this with: a
	"A COM method's arguments, the interface pointer first, are the send's."
	^a * 2
!
half: this with: a
	^a / 2
!
triple: this with: a
	"A 12-byte structure, answered through the caller's hidden pointer."
	^CallProgram triple: a
! !

!CCallback class methodsFor: 'test'!
stdBlock: aBlock args: n
	^self stdBlock: aBlock kind: 4 size: 4 args: n
!
stdBlock: aBlock kind: resultKind size: resultSize args: n
	"A stdcall callback taking n 32-bit integers."
	| kinds callback |
	kinds := (1 to: n) collect: [:i | 4].
	callback := self new setAddress: (self primThunk: 4 kind: resultKind size: resultSize kinds: kinds asArray sizes: kinds asArray) block: aBlock kinds: kinds asArray.
	Registry isNil ifTrue: [Registry := OrderedCollection new].
	Registry add: callback.
	^callback
! !

!CallProgram class methodsFor: 'running'!
show: label value: v
	Transcript show: label; show: ' '; print: v; cr
!
code: aBlock
	^aBlock on: CCallError do: [:e | e code]
!
point: x with: y
	| b |
	b := ByteArray new: 8.
	b longAt: 1 put: x; longAt: 5 put: y.
	^CComposite bytes: b
!
triple: a
	| b |
	b := ByteArray new: 12.
	b longAt: 1 put: a; longAt: 5 put: 2 * a; longAt: 9 put: 3 * a.
	^CComposite bytes: b
!
tripleAt: p after: aBlock
	"aBlock calls one of the DLL's callers of a function answering a 12-byte
	structure at p, which answers the bytes the callee left on the stack and
	puts what the callee answered in EAX (p itself) at p + 12."
	| left |
	left := aBlock value: p.
	^{left. CPointer longAt: p. CPointer longAt: p + 4. CPointer longAt: p + 8. ((CPointer longAt: p + 12) bitAnd: 16rFFFFFFFF) = p}
!
kindBits: k
	<primitive: 396 error: ec>
	^nil
!
load: address kind: a kind: b class: c type: t
	<primitive: 482 error: ec>
	^ec
!
store: address kind: a kind: b value: v
	<primitive: 483 error: ec>
	^ec
!
interfaceSlot: index
	<primitive: 339 error: ec>
	^ec
!
com: proxy slot: slot flags: flags args: args types: types extra: extra size: size class: resultClass type: referentType
	<primitive: 389 error: ec>
	^CCallError signal: 'COM call failed' code: ec
!
vtable: descriptors
	<primitive: 487 error: ec>
	^ec
!
release: vtable
	<primitive: 488 error: ec>
	^ec
!
table: anArray
	<primitive: 489 error: ec>
	^ec
!
errorClass: code
	<primitive: 696 error: ec>
	^ec
!
errorName: code
	<primitive: 697 error: ec>
	^ec
!
load: aName
	<primitive: 330 error: ec>
	^ec
!
free: aHandle
	<primitive: 331 error: ec>
	^ec
!
find: aName in: aHandle
	<primitive: 332 error: ec>
	^ec
!
start
	| lib f cb cb2 r values cmp done table vtable object ole out malloc proxy block mem |
	lib := CLibrary open: '%(dll)s'.
	self show: 'made-up handle' value: (self code: [lib primLookup: 'qm_add_i32' handle: lib handle + 4096]).
	self show: 'add' value: ((lib function: 'qm_add_i32' returns: #int32 args: #(#int32 #int32)) callWith: #(40 2)).
	f := lib function: 'qm_add_i32_std@8' returns: #int32 args: #(#int32 #int32).
	self show: 'add std' value: ((1 to: 3) inject: 0 into: [:a :i | a + (f callWith: {i. 10})]).
	self show: 'i64 std' value: ((lib function: 'qm_add_i64_std@16' returns: #int64 args: #(#int64 #int64)) callWith: {1 bitShift: 40. 2}).
	self show: 'mixed' value: ((lib function: 'qm_mixed' returns: #double args: #(#int8 #double #int64 #float #uint16)) callWith: {-3. 0.5. 1 bitShift: 33. 0.25. 7}).
	self show: 'double std' value: ((lib function: 'qm_mul_d_std@16' returns: #double args: #(#double #double)) callWith: #(1.5 4)).
	r := (lib function: 'qm_point_make' returns: #struct args: #(#int32 #int32)) callWith: #(3 4) structSize: 8.
	self show: 'point' value: {r longAt: 1. r longAt: 5}.
	r := (lib function: 'qm_point_make_std@8' returns: #struct args: #(#int32 #int32)) callWith: #(5 6) structSize: 8.
	self show: 'point std' value: {r longAt: 1. r longAt: 5}.
	r := (lib function: 'qm_triple_make' returns: #struct args: #(#int32)) callWith: #(5) structSize: 12.
	self show: 'triple' value: {r longAt: 1. r longAt: 5. r longAt: 9}.
	r := (lib function: 'qm_rgb_make' returns: #struct args: #(#int32)) callWith: #(7) structSize: 3.
	self show: 'rgb' value: r bytes asArray.
	self show: 'by value' value: ((lib function: 'qm_point_sum' returns: #int32 args: #(#struct)) callWith: {self point: 3 with: 4}).
	self show: 'by value std' value: ((lib function: 'qm_point_sum_after_std@16' returns: #int32 args: #(#int32 #struct #int32)) callWith: {1. self point: 2 with: 3. 4}).
	self show: 'by pointer' value: ((lib function: 'qm_point_sum_ref' returns: #int32 args: #(#pointer)) callWith: {(self point: 3 with: 4) bytes}).
	self show: 'fault' value: (self code: [(lib function: 'qm_crash' returns: #int32 args: #(#int32)) callWith: #(5)]).
	f := lib function: 'qm_last_error' returns: #uint32 args: #(#uint32).
	f setName: 'qm_last_error' address: f address types: #[33 5].
	self show: 'last error' value: (self code: [f callWith: #(5)]).
	self show: 'errno' value: (self code: [(lib function: 'qm_fail_errno' returns: #errno args: #(#int32)) callWith: #(7)]).
	cb := CCallback block: [:a :b | a * b] returns: #int32 args: #(#int32 #int32).
	self show: 'callback' value: ((lib function: 'qm_apply' returns: #int32 args: #(#pointer #int32 #int32)) callWith: {cb address. 6. 7}).
	cb2 := CCallback block: [:a :b | 1 + ((lib function: 'qm_apply' returns: #int32 args: #(#pointer #int32 #int32)) callWith: {cb address. a. b})] returns: #int32 args: #(#int32 #int32).
	self show: 'nested' value: ((lib function: 'qm_apply' returns: #int32 args: #(#pointer #int32 #int32)) callWith: {cb2 address. 6. 7}).
	cb := CCallback stdBlock: [:a :b | a * 10 + b] args: 2.
	self show: 'callback std' value: ((lib function: 'qm_apply_std' returns: #int32 args: #(#pointer #int32 #int32)) callWith: {cb address. 6. 7}).
	cb := CCallback block: [:x | x * 2] returns: #double args: #(#double).
	self show: 'callback double' value: ((lib function: 'qm_apply_d' returns: #double args: #(#pointer #double)) callWith: {cb address. 1.25}).
	malloc := (CLibrary open: 'msvcrt.dll') function: 'malloc' returns: #pointer args: #(#uint32).
	mem := (malloc callWith: #(16)) address.
	cb := CCallback stdBlock: [:k | self triple: k] kind: 17 size: 12 args: 1.
	self show: 'callback std triple' value: (self tripleAt: mem after: [:at | (lib function: 'qm_std_triple_left' returns: #int32 args: #(#pointer #int32 #pointer #pointer)) callWith: {cb address. 4. at. at + 12}]).
	cb := CCallback block: [:k | self point: k with: k + 1] returns: #struct args: #(#int32).
	self show: 'callback point' value: ((lib function: 'qm_apply_point' returns: #int32 args: #(#pointer #int32)) callWith: {cb address. 3}).
	values := ByteArray new: 20.
	#(5 -1 9 3 0) doWithIndex: [:v :i | values longAt: i * 4 - 3 put: v].
	cmp := CCallback block: [:p :q | (CPointer longAt: p) - (CPointer longAt: q)] returns: #int32 args: #(#pointer #pointer).
	(lib function: 'qm_sort' returns: #void args: #(#pointer #int32 #pointer)) callWith: {values. 5. cmp address}.
	self show: 'qsort' value: ((1 to: 5) collect: [:i | values longAt: i * 4 - 3]) asArray.
	cb := CCallback block: [:a :b | a - b] returns: #int32 args: #(#int32 #int32).
	self show: 'from a thread' value: ((lib function: 'qm_apply_on_thread' returns: #int32 args: #(#pointer #int32 #int32)) threadedCallWith: {cb address. 50. 8}).
	done := Semaphore new.
	[r := (lib function: 'qm_wait_event' returns: #int32 args: #(#string #int32)) threadedCallWith: #('qmwinevent' 9). done signal] fork.
	Processor yield.
	Transcript show: 'another process runs during the call'; cr.
	(lib function: 'qm_set_event' returns: #int32 args: #(#string)) callWith: #('qmwinevent').
	done wait.
	self show: 'waited' value: r.
	f := lib function: 'qm_add_i32' returns: #int32 args: #(#int32 #int32).
	self show: 'threaded object result' value: (self code: [f primCall: f address flags: 16r100 args: #(1 2) types: #[15 4 4] extra: 64 size: 0 class: CPointer type: nil]).
	f := lib function: 'qm_crash' returns: #int32 args: #(#int32).
	self show: 'threaded fault' value: (self code: [f primCall: f address flags: 16r100 args: #(5) types: #[4 4] extra: 64 size: 0 class: CPointer type: nil]).
	self show: 'threaded structures' value: (#(#('qm_triple_make' 12) #('qm_point_make' 8) #('qm_rgb_make' 3)) collect: [:each |
		f := lib function: (each at: 1) returns: #struct args: #(#int32 #int32).
		(f primCall: f address flags: 16r100 args: #(7 9) types: #[17 4 4] extra: 64 size: (each at: 2) class: CComposite type: nil) bytes asArray]).
	table := {#double:with:. 1. Doubler new. 1. CPointer. 1. nil. 1. #half:with:. 1. #triple:with:. 1}.
	self show: 'table' value: (self table: table) == self.
	self show: 'interface slot' value: (self interfaceSlot: 0) == self.
	vtable := self vtable: {{1. 16r22. 2. #[4 13 4]. 5. 7}. {9. 16r22. 2. #[9 13 9]. 5. 7}. {11. 16r22. 2. #[17 13 4]. 5. 7. 12. 5. 7}}.
	self show: 'refused kind' value: (self vtable: {{1. 16r22. 2. #[4 13 23]. 5. 7}}).
	object := (lib function: 'qm_com_object' returns: #pointer args: #(#pointer #int32)) callWith: {vtable. 3}.
	self show: 'com from C' value: ((lib function: 'qm_com_call' returns: #int32 args: #(#pointer #int32 #int32)) callWith: {object address. 0. 21}).
	self show: 'com double' value: ((lib function: 'qm_com_call_d' returns: #double args: #(#pointer #int32 #double)) callWith: {object address. 1. 3.0}).
	self show: 'com triple' value: (self tripleAt: mem after: [:at | (lib function: 'qm_com_triple_left' returns: #int32 args: #(#pointer #int32 #int32 #pointer #pointer)) callWith: {object address. 2. 5. at. at + 12}]).
	self show: 'com other thread' value: ((lib function: 'qm_com_call_on_thread' returns: #uint32 args: #(#pointer #int32 #int32)) threadedCallWith: {object address. 0. 21}).
	self show: 'release' value: (self release: vtable) == self.
	self show: 'selector slot' value: (table at: 1).
	self show: 'release again' value: (self release: vtable).
	ole := CLibrary open: 'ole32.dll'.
	out := ByteArray new: 4.
	self show: 'CoGetMalloc' value: ((ole function: 'CoGetMalloc' returns: #int32 args: #(#uint32 #pointer)) callWith: {1. out}).
	proxy := ComProxy new pointer: (out unsignedLongAt: 1).
	block := self com: proxy slot: 3 flags: 0 args: #(64) types: #[13 13 5] extra: 0 size: 0 class: CPointer type: nil.
	self show: 'IMalloc size' value: (self com: proxy slot: 6 flags: 0 args: {block address} types: #[5 13 13] extra: 0 size: 0 class: nil type: nil).
	self com: proxy slot: 5 flags: 0 args: {block address} types: #[18 13 13] extra: 0 size: 0 class: nil type: nil.
	self show: 'short types' value: (self code: [self com: proxy slot: 6 flags: 0 args: #(1) types: #[5 13] extra: 0 size: 0 class: nil type: nil]).
	self show: 'holder of a number' value: (self code: [self com: proxy slot: 6 flags: 0 args: #() types: #[13 13] extra: 0 size: 0 class: 3 type: nil]).
	self show: 'too many arguments' value: (self code: [self com: proxy slot: 6 flags: 0 args: (Array new: 3000000) types: (ByteArray new: 3000002) extra: 0 size: 0 class: nil type: nil]).
	self show: 'error classes' value: ({10035. 1. -2. 19. nil} collect: [:c | self errorClass: c]).
	self show: 'error names' value: ({10035. 19. 1.5} collect: [:c | self errorName: c]).
	r := self load: nil.
	self show: 'own module' value: {r isInteger. (self free: r) == self. self free: r. self free: 0}.
	self show: 'lookup refusals' value: {self find: (String new: 261 withAll: $a) in: lib handle. self find: 'qm_add_i32' in: 'x'}.
	self show: 'ordinals' value: {(self find: 1 in: lib handle) isInteger. self find: 65537 in: lib handle. self find: 0 in: lib handle. self find: -1 in: lib handle}.
	self show: 'kind bits' value: ((0 to: 34) collect: [:k | self kindBits: k]) asArray.
	self show: 'floats at an unmapped address' value: {self store: 4 kind: 8 kind: 8 value: 1.5. self store: 4 kind: 9 kind: 9 value: 1.5. self load: 4 kind: 8 kind: 8 class: nil type: nil. self load: 4 kind: 9 kind: 9 class: nil type: nil}.
	Transcript show: 'done'; cr.
	Smalltalk quit
! !
"""

EXPECTED = [
    "made-up handle -4",
    "add 42",
    "add std 36",
    "i64 std 1099511627778",
    "mixed 8589934596.75",
    "double std 6.0",
    "point #(3 4)",
    "point std #(5 6)",
    "triple #(5 10 15)",
    "rgb #(7 8 9)",
    "by value 34",
    "by value std 401023",
    "by pointer 34",
    "fault -18",
    "last error an OSFailure(5: ERROR_ACCESS_DENIED)",
    "errno an OSFailure(-7: ERROR_UNDOCUMENTED)",
    "callback 42",
    "nested 43",
    "callback std 143",
    "callback double 3.0",
    # Nothing left on the caller's stack, the structure written, its address answered.
    "callback std triple #(0 4 8 12 true)",
    "callback point 34",
    "qsort #(-1 0 3 5 9)",
    "from a thread 42",
    "another process runs during the call",
    "waited 9",
    # On a worker: an object result is refused before a thread is taken
    # (entry 12), a fault fails the call (entry 17), structures of 12 and 3
    # bytes come back through the hidden pointer, one of 8 in EDX:EAX.
    "threaded object result -13",
    "threaded fault -18",
    "threaded structures #(#(7 0 0 0 14 0 0 0 21 0 0 0) #(7 0 0 0 9 0 0 0) #(7 8 9))",
    "table true",
    "interface slot true",
    "refused kind -4",
    "com from C 42",
    "com double 1.5",
    "com triple #(0 5 10 15 true)",
    "com other thread %d" % 0x8001010E,
    "release true",
    "selector slot nil",
    "release again -4",
    "CoGetMalloc 0",
    "IMalloc size 64",
    "short types -4",
    "holder of a number -4",
    "too many arguments -13",
    "error classes #('EWOULDBLOCK' 'EINVAL' 'allocfail' -1 -4)",
    "error names #('WSAEWOULDBLOCK' 'ERROR_UNDOCUMENTED' -4)",
    # The engine's own module, freed once; the second free is refused.
    "own module #(true true -4 -4)",
    "lookup refusals #(-4 -4)",
    # An ordinal is 16 bits, from 1: 65537 is not ordinal 1.
    "ordinals #(true -4 -4 -4)",
    # Windows also sizes the result-code kinds 31 and 33
    "kind bits #(8 8 16 16 32 32 32 32 32 64 nil 16 32 32 nil 32 nil nil nil 32 32 32 32 nil 64 64 8 16 32 32 64 32 32 "
    "32 nil)",
    # Floats go through the checked copies: nothing is stored or read there.
    "floats at an unmapped address #(-4 -4 -4 -4)",
    "done",
]


def build_program_image(directory):
    """The program's image, made by the Linux build's image builder."""
    sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
    from imagefile import build_image
    with open(os.path.join(directory, "program.st"), "w") as f:
        f.write(PROGRAM.replace("%(dll)s", "qmwintest.dll"))
    image = os.path.join(directory, "calls.im")
    build_image("kernel %s\nsource program.st\nstart CallProgram\n" % os.path.join(SOURCE, "image", "kernel"), image)
    return image


class ProgramImage(unittest.TestCase):
    def test_the_program_compiles_into_an_image(self):
        with tempfile.TemporaryDirectory() as tmp:
            self.assertTrue(os.path.getsize(build_program_image(tmp)) > 0)


class CallsUnderWine(unittest.TestCase):
    """The program above against the test DLL, in the console program."""

    def setUp(self):
        winexec.require(self)

    def test_calls_callbacks_threads_and_com(self):
        with tempfile.TemporaryDirectory() as tmp:
            shutil.copy(DLL, tmp)
            build_program_image(tmp)
            done = winexec.run(CONSOLE_EXE, "-noherald", "calls.im", cwd=tmp)
            self.assertEqual(done.stdout.splitlines(), EXPECTED, done.stdout + done.stderr)
            self.assertEqual(done.returncode, 0)


# How a program that loaded a library ends: a library alone keeps nothing
# alive (an unhandled error, or a wait that nothing can end, ends it); a
# callback that a thread of the library may still make does, while the
# foreign-callback process waits; freeing the callback ends the program.
END_HEADER = """Object subclass: #EndProgram
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Test'!

!EndProgram class methodsFor: 'running'!
start
	| lib done got cb |
	lib := CLibrary open: 'qmwintest.dll'.
"""

END_CASES = [
    ("\tnil foo", 1, "", "MessageNotUnderstood: nil doesNotUnderstand: #foo"),
    ("\tSemaphore new wait", 1, "",
     "No process can run any more: the last one waits for a signal that nothing can send."),
    ("""	done := Semaphore new.
	cb := CCallback block: [:a :b | got := a + b. done signal. 0] returns: #int32 args: #(#int32 #int32).
	CCallback startForeignCallbacks.
	(lib function: 'qm_call_later' returns: #int32 args: #(#pointer #int32 #int32 #int32)) callWith: {cb address. 300. 3. 4}.
	done wait.
	Transcript print: got; cr.
	cb free""", 0, "7", ""),
]


class ProgramEndUnderWine(unittest.TestCase):
    def setUp(self):
        winexec.require(self)

    def test_a_loaded_library_keeps_the_program_only_while_its_threads_can_call_back(self):
        sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
        from imagefile import build_image
        with tempfile.TemporaryDirectory() as tmp:
            shutil.copy(DLL, tmp)
            for i, (body, status, out, err) in enumerate(END_CASES):
                with self.subTest(program=body):
                    with open(os.path.join(tmp, "end.st"), "w") as f:
                        f.write(END_HEADER + body + "\n! !\n")
                    image = "end%d.im" % i
                    build_image("kernel %s\nsource end.st\nstart EndProgram\n"
                                % os.path.join(SOURCE, "image", "kernel"), os.path.join(tmp, image))
                    done = winexec.run(CONSOLE_EXE, "-noherald", image, cwd=tmp, timeout=300)
                    lines = done.stderr.splitlines()
                    self.assertEqual((done.returncode, done.stdout.strip(), lines[0] if lines else ""),
                                     (status, out, err), done.stdout + done.stderr)


# The program exports no printf, so the function looked up in it is nil
# here, where it is a CFunction on Linux: a one-way become of it (a String
# for every reference) must be refused, and the engine's nil still fill new
# bodies through a global collection after it.
MISSING_FUNCTION = """
Object subclass: #MissingFunction
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Test'!

!Object methodsFor: 'probes'!
p108: a
	<primitive: 108>
	^#failed
!
p138
	<primitive: 138>
	^#failed
! !

!MissingFunction class methodsFor: 'running'!
start
	| library function text |
	library := CLibrary new setPath: 'the program' handle: (CLibrary primOpen: nil).
	function := [library function: 'printf' returns: #int32 args: #(#pointer)] on: Error do: [:e | e return: nil].
	Transcript show: 'function ' , function printString; cr.
	text := String new: 3000 withAll: $x.
	Transcript show: 'become ' , (function p108: text) printString; cr.
	Object new p138.
	Transcript show: 'after ' , {(Array new: 2) first. nil isNil. text size} printString; cr.
	Smalltalk quit
! !
"""


class MissingFunctionUnderWine(unittest.TestCase):
    def setUp(self):
        winexec.require(self)

    def test_a_become_of_the_missing_function_leaves_nil_alone(self):
        sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
        from imagefile import program_image
        with tempfile.TemporaryDirectory() as tmp:
            program_image(tmp, MISSING_FUNCTION, "MissingFunction")
            done = winexec.run(CONSOLE_EXE, "-noherald", "program.im", cwd=tmp, timeout=300)
            self.assertEqual((done.returncode, done.stdout.splitlines()),
                             (0, ["function nil", "become #failed", "after #(nil true 3000)"]), done.stdout + done.stderr)


if __name__ == "__main__":
    unittest.main()

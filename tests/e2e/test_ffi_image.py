"""A small image built from the kernel library calls into C: its Smalltalk
program loads the test library (its path given by the test), calls
functions with integers, doubles, strings and structures, passes a
Smalltalk block as a C callback, and prints the results."""
import os
import tempfile
import unittest

from imagefile import program_image
from qm import run

PROGRAM = r"""
Object subclass: #FfiProgram
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Test'!

!FfiProgram class methodsFor: 'running'!
start
	| lib add mul len greet apply cb r |
	lib := CLibrary open: '%(library)s'.
	add := lib function: 'qm_add_i32' returns: #int32 args: #(#int32 #int32).
	Transcript show: 'add '; print: (add value: 40 value: 2); cr.
	mul := lib function: 'qm_mul_d' returns: #double args: #(#double #double).
	Transcript show: 'mul '; print: (mul value: 1.5 value: 3); cr.
	len := lib function: 'qm_strlen' returns: #int32 args: #(#string).
	Transcript show: 'len '; print: (len value: 'quelmar'); cr.
	greet := lib function: 'qm_greeting' returns: #pointer args: #().
	Transcript show: 'greet '; show: greet value stringValue; cr.
	r := (lib function: 'qm_point_make' returns: #struct args: #(#int32 #int32)) callWith: #(3 4) structSize: 8.
	Transcript show: 'point '; print: (r longAt: 1); show: ' '; print: (r longAt: 5); cr.
	cb := CCallback block: [:a :b | a * 100 + b] returns: #int32 args: #(#int32 #int32).
	apply := lib function: 'qm_apply_i' returns: #int32 args: #(#pointer #int32 #int32).
	Transcript show: 'callback '; print: (apply callWith: {cb. 7. 5}); cr.
	cb free.
	[(lib function: 'qm_crash' returns: #int32 args: #(#int32)) value: 0]
		on: CCallError
		do: [:e | Transcript show: 'fault '; print: e code; cr].
	Transcript show: 'done'; cr.
	Smalltalk quit
! !
"""


class FfiImage(unittest.TestCase):
    def test_calls_into_a_c_library_and_back(self):
        library = os.environ.get("QUELMAR_QMTEST")
        if not library:
            self.skipTest("QUELMAR_QMTEST is not set")
        with tempfile.TemporaryDirectory() as tmp:
            image = program_image(tmp, PROGRAM % {"library": library}, "FfiProgram", "ffi.im")

            code, out, err = run(["-noherald", image], cwd=tmp)

            self.assertEqual(code, 0, out + err)
            self.assertEqual(out.splitlines(), [
                "add 42",
                "mul 4.5",
                "len 7",
                "greet hello from C",
                "point 3 4",
                "callback 706",
                "fault -18",
                "done",
            ])

    def test_a_callback_that_frees_its_own_thunk(self):
        # The callback frees its thunk and makes one with a structure result
        # of the same size, which the freed memory would hold; its answer is
        # still converted as the int32 it was made for (a composite is no
        # int32: all ones), on the engine thread and on a thread of the
        # library. Converted by the new thunk, the structure's bytes went to
        # the address that C's first argument held.
        library = os.environ.get("QUELMAR_QMTEST")
        if not library:
            self.skipTest("QUELMAR_QMTEST is not set")
        program = r"""
Object subclass: #FreeingProgram
	instanceVariableNames: ''
	classVariableNames: 'Made'
	package: 'Test'!

!FreeingProgram class methodsFor: 'running'!
start
	| lib cb |
	lib := CLibrary open: '%(library)s'.
	Made := OrderedCollection new.
	cb := CCallback block: [:a :b |
		cb free.
		Made add: (CCallback block: [:x :y | nil] returns: #struct args: #(#int32 #int32)).
		CComposite bytes: (ByteArray new: 8 withAll: 9)] returns: #int32 args: #(#int32 #int32).
	Transcript show: 'engine thread '; print: ((lib function: 'qm_apply_i' returns: #int32 args: #(#pointer #int32 #int32)) callWith: {cb. 7. 5}); cr.
	cb := CCallback block: [:a |
		cb free.
		Made add: (CCallback block: [:x | nil] returns: #struct args: #(#int32)).
		CComposite bytes: (ByteArray new: 8 withAll: 9)] returns: #int32 args: #(#int32).
	Transcript show: 'other thread '; print: ((lib function: 'qm_thread_callbacks' returns: #int64 args: #(#pointer #int32 #int32)) threadedCallWith: {cb. 1. 1}); cr.
	Smalltalk quit
! !
"""
        with tempfile.TemporaryDirectory() as tmp:
            image = program_image(tmp, program % {"library": library}, "FreeingProgram", "freeing.im")
            code, out, err = run(["-noherald", image], cwd=tmp)
            self.assertEqual((code, out, err), (0, "engine thread 0\nother thread -1\n", ""))


if __name__ == "__main__":
    unittest.main()

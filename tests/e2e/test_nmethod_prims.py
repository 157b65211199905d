"""The n-method primitives in a running image: the translation options and
the inlining switch discard all translated code from a real process (every
stack becomes contexts, their pcs mapped, and the process resumes in new
translations), with translated primitives on and off."""
import os
import subprocess
import tempfile
import unittest

from qm import BUILD, SOURCE, run

PROGRAM = r'''
Object subclass: #Main
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Main'!

!Main class methodsFor: 'primitives'!
options: n
	<primitive: 1009 error: ec>
	^{#failed. ec}
!
inlineAll: b
	<primitive: 537 error: ec>
	^{#failed. ec}
!
layout
	<primitive: 1003 error: ec>
	^{#failed. ec}
! !

!Main class methodsFor: 'running'!
work
	"Sends, blocks, arithmetic and a float: code that each setting translates anew."
	| s |
	s := 0.
	1 to: 10 do: [:i | s := s + (i * 2 // 2)].
	^s + (#(1 2 3) inject: 0 into: [:a :b | a + b]) + ((3 perform: #+ with: 4) - 7)
!
check: aBoolean code: n
	aBoolean ifFalse: [Smalltalk quit: n]
!
start
	"Quits with the number of the first check that fails, or 0."
	| initial |
	initial := self options: nil.
	self check: (initial = 27) | (initial = 24) | (initial = 11) code: 1.
	self check: self work = 61 code: 2.
	self check: (self options: 31) = 31 code: 3.
	self check: self work = 61 code: 4.
	self check: (self options: 8) = 8 code: 5.
	self check: self work = 61 code: 6.
	self check: (self inlineAll: nil) = false code: 7.
	self check: (self inlineAll: true) = false code: 8.
	self check: (self inlineAll: nil) = true code: 9.
	self check: (self inlineAll: true) = true code: 10.
	self check: self work = 61 code: 11.
	self check: ((self options: 32) at: 1) = #failed code: 12.
	self check: ((self inlineAll: 3) at: 1) = #failed code: 13.
	self check: (self options: initial) = initial code: 14.
	self check: self work = 61 code: 15.
	self check: self layout size = 26 code: 16.
	Smalltalk quit: 0
! !
'''


class NMethodPrimitivesInARunningImage(unittest.TestCase):
    def test_settings_discard_the_code_of_a_running_process(self):
        if not BUILD:
            raise unittest.SkipTest("QUELMAR_BUILD is not set (run through ctest)")
        with tempfile.TemporaryDirectory() as d:
            source = os.path.join(d, "main.st")
            with open(source, "w") as f:
                f.write(PROGRAM)
            desc = os.path.join(d, "test.desc")
            with open(desc, "w") as f:
                f.write("kernel %s\nsource %s\nstart Main\n" % (os.path.join(SOURCE, "image", "kernel"), source))
            image = os.path.join(d, "test.im")
            done = subprocess.run([os.path.join(BUILD, "quelmar-build-run"), desc, image],
                                  capture_output=True, text=True, timeout=120)
            self.assertEqual(done.returncode, 0, done.stderr + done.stdout)
            for options in ([], ["-o", "0x10"], ["-o", "0x100000"]):
                with self.subTest(options=options):
                    self.assertEqual(run(options + [image]), (0, "", ""))


if __name__ == "__main__":
    unittest.main()

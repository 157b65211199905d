"""How a command-line program ends: an unhandled error is reported with its
chain of senders and ends the engine with status 1 once no other process
can run; a program that handles its errors keeps control; the engine ends
by itself when no process can ever run again instead of waiting for ever."""
import os
import subprocess
import tempfile
import unittest

from imagefile import program_image
from qm import RUN, run

HEADER = """Object subclass: #Program
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Test'!

!Program class methodsFor: 'running'!
"""


def run_program(methods, timeout=60, stdout=None, prefix="", cwd=None):
    """Builds an image whose first process runs Program class>>start (plus
    the other methods given, after the source prefix) and runs it in cwd;
    answers (status, stdout, stderr), or (status, stderr) when stdout is a
    file to write to."""
    with tempfile.TemporaryDirectory() as tmp:
        image = program_image(tmp, prefix + HEADER + methods + "\n! !\n", "Program", "program.im")
        if stdout is None:
            return run(["-noherald", image], timeout=timeout, cwd=cwd)
        done = subprocess.run([RUN, "-noherald", image], stdin=subprocess.DEVNULL, stdout=stdout,
                              stderr=subprocess.PIPE, timeout=timeout)
        return done.returncode, done.stderr.decode("latin-1")


class ProgramEnd(unittest.TestCase):
    def test_unhandled_error_reports_the_senders_and_ends_with_status_1(self):
        code, out, err = run_program("""start
	Transcript show: 'before'; cr.
	self helper.
	Transcript show: 'after'; cr
!
helper
	#(1 2) do: [:i | i = 2 ifTrue: [^nil foo: i]]""")
        self.assertEqual((code, out), (1, "before\n"))
        self.assertEqual(err, "MessageNotUnderstood: nil doesNotUnderstand: #foo:\n"
                              "    UndefinedObject(Object)>>doesNotUnderstand:\n"
                              "    [] in Program class>>helper\n"
                              "    Array(SequenceableCollection)>>do:\n"
                              "    Program class>>helper\n"
                              "    Program class>>start\n"
                              "    SystemDictionary>>startUp\n")

    def test_unhandled_error_runs_unwind_blocks_and_other_processes_go_on(self):
        code, out, err = run_program("""start
	| done |
	done := Semaphore new.
	[[1 / 0] ensure: [Transcript show: 'cleaned up'; cr. done signal]] fork.
	done wait.
	Transcript show: 'main goes on'; cr.
	Smalltalk quit: 3""")
        self.assertEqual((code, out), (3, "cleaned up\nmain goes on\n"))
        self.assertTrue(err.startswith("ZeroDivide: division by zero\n"), err)

    def test_an_unwind_block_that_fails_while_the_process_ends_is_reported_too(self):
        code, out, err = run_program("""start
	| done |
	done := Semaphore new.
	[[1 / 0] ensure: [done signal. nil foo]] fork.
	done wait.
	Transcript show: 'main goes on'; cr.
	Smalltalk quit: 3""")
        self.assertEqual((code, out), (3, "main goes on\n"), err[:400])
        self.assertTrue(err.startswith("ZeroDivide: division by zero\n"), err)
        self.assertIn("\nMessageNotUnderstood: nil doesNotUnderstand: #foo\n", err)
        self.assertNotIn("ending", err)

    def test_an_error_while_reporting_an_error_still_ends_the_program(self):
        # Every report fails (the description of the error raised while
        # reporting raises again): the process ends with status 1 instead
        # of reporting the report's own errors for ever.
        with tempfile.TemporaryDirectory() as tmp:
            image = program_image(tmp, "Error subclass: #BadError\n\tinstanceVariableNames: ''\n"
                                  "\tclassVariableNames: ''\n\tpackage: 'Test'!\n\n"
                                  "!BadError methodsFor: 'printing'!\ndescription\n\t^nil foo\n! !\n\n"
                                  "!MessageNotUnderstood methodsFor: 'printing'!\ndescription\n\t^nil bar\n! !\n\n"
                                  + HEADER + "start\n\tTranscript show: 'before'; cr.\n\tBadError new signal.\n"
                                  "\tTranscript show: 'after'; cr\n! !\n", "Program")
            code, out, err = run(["-noherald", image], timeout=120)
        self.assertEqual((code, out), (1, "before\n"), err[:400])
        self.assertEqual(err, "An error was raised while reporting an unhandled error.\n")

    def test_an_error_while_ending_the_process_ends_the_program(self):
        # The process's termination itself fails (Process made a class
        # without slots: its methods are refused as reading slots its
        # instances no longer have): ending it again would fail again, for
        # ever, so the program ends after the eighth report.
        code, out, err = run_program("start\n\tTranscript show: 'before'; cr.\n"
                                     "\tProcess instVarAt: 3 put: Object format.\n\tnil foo.\n"
                                     "\tTranscript show: 'after'; cr", timeout=120)
        self.assertEqual((code, out), (1, "before\n"), err[:400])
        self.assertTrue(err.startswith("MessageNotUnderstood: nil doesNotUnderstand: #foo\n"), err[:400])
        self.assertTrue(err.endswith("\nAn error was raised while ending the process.\n"), err[-400:])

    def test_an_error_without_the_scheduler_in_processor_ends_the_program(self):
        # The report began by telling Processor the exit status: with
        # anything else there that raised again, for ever and silently
        # (a damaged image's global association gave the same). Both an
        # error and the process's plain end, which reports the failed
        # termination.
        for ending in ("nil foo", "nil yourself"):
            with self.subTest(ending=ending):
                code, out, err = run_program("start\n\tTranscript show: 'before'; cr.\n"
                                             "\tSmalltalk at: #Processor put: -1.\n\t%s" % ending, timeout=120)
                self.assertEqual((code, out), (1, "before\n"), err[:400])
                self.assertEqual(err, "An error was raised while Processor holds no scheduler.\n")

    def test_a_program_with_its_own_handler_keeps_control(self):
        code, out, err = run_program("""start
	| r |
	r := [nil foo] on: MessageNotUnderstood do: [:e | e return: e message selector].
	Transcript print: r; cr.
	r := [Error signal: 'x'. 1] on: Error do: [:e | 2].
	Transcript print: r; cr""")
        self.assertEqual((code, out, err), (0, "#foo\n2\n", ""))

    def test_a_handler_class_that_fails_to_answer_handles_passes_the_error_outwards(self):
        # A Symbol given for the class: asking it handles: raises, and the
        # search for that error asked the same handler again, deeper each
        # time, for ever (silently, minutes before any limit).
        cases = [
            # no handler outside: the error of the asking is reported
            ("start\n\t[nil foo] on: #ZeroDivide do: [:e | 0].\n\tTranscript show: 'after'; cr", 1, "",
             "MessageNotUnderstood: #ZeroDivide doesNotUnderstand: #handles:\n"),
            # a handler outside takes it; so does one of a set that a Symbol spoils
            ("start\n\tTranscript show: ([[nil foo] on: #ZeroDivide do: [:e | 0]]\n"
             "\t\ton: MessageNotUnderstood do: [:e | e messageText]); cr.\n"
             "\tTranscript show: ([[1 / 0] on: (ExceptionSet new add: #Warning; add: ZeroDivide; yourself)\n"
             "\t\tdo: [:e | 0]] on: Error do: [:e | e messageText]); cr", 0,
             "#ZeroDivide doesNotUnderstand: #handles:\n#Warning doesNotUnderstand: #handles:\n", ""),
        ]
        for program, status, out, err in cases:
            with self.subTest(program=program):
                code, got_out, got_err = run_program(program, timeout=120)
                self.assertEqual((code, got_out), (status, out), got_err[:400])
                self.assertTrue(got_err.startswith(err), got_err[:400])

    def test_ends_when_no_process_can_run_again(self):
        cases = [
            # the first method returns: the program is over
            ("start\n\tTranscript show: 'ran'; cr", 0, "ran\n", ""),
            # a non-local return from a block of the first method
            ("start\n\t#(1 2) do: [:i | ^i]", 0, "", ""),
            # a Delay keeps it alive until it has fired
            ("start\n\t(Delay forMilliseconds: 30) wait.\n\tTranscript show: 'woke'; cr", 0, "woke\n", ""),
            # the only process waits for a signal nothing can send
            ("start\n\tSemaphore new wait", 1, "",
             "No process can run any more: the last one waits for a signal that nothing can send.\n"),
        ]
        for program, status, out, err in cases:
            with self.subTest(program=program):
                self.assertEqual(run_program(program), (status, out, err))

    def test_a_block_return_that_cannot_reach_its_home_is_an_error_not_the_end(self):
        # The block's return names nine levels of closures where it has one
        # (a damaged operand), so the engine finds no home and sends
        # cannotReturn:. Its home by the closures is live on the chain with
        # a sender: that is no return from the bottom of the process, and
        # ending the process there ended the program quietly with status 0.
        code, out, err = run_program("""start
	| m block bytes at answer |
	m := Program class compiledMethodAt: #detect:.
	block := ((1 to: m numLiterals) collect: [:i | m basicAt: i]) detect: [:l | l isKindOf: CompiledBlock].
	bytes := (block instVarAt: 1) copy.
	at := bytes indexOf: 222.
	(bytes at: at + 1) = 1 ifFalse: [^Transcript show: 'no return of one level: ' , bytes printString; cr].
	bytes at: at + 1 put: 9.
	block instVarAt: 1 put: bytes.
	m flushCache.
	answer := [self detect: 2] on: Error do: [:e | e messageText].
	Transcript show: answer; cr; show: 'after'; cr
!
detect: x
	#(1 2 3) do: [:e | e = x ifTrue: [^e]].
	^nil""")
        self.assertEqual((code, out, err),
                         (0, "a block cannot return: its home cannot be reached from it\nafter\n", ""))

    def test_threads_of_a_loaded_library_keep_it_only_while_they_can_call_back(self):
        # A library alone keeps nothing alive; a callback that a thread of it
        # may still make does, while the foreign-callback process waits for
        # it; freeing the callback ends the program.
        library = os.environ.get("QUELMAR_QMTEST")
        if not library:
            self.skipTest("QUELMAR_QMTEST is not set")
        opened = "start\n\t| lib done got cb |\n\tlib := CLibrary open: '%s'.\n" % library
        later = opened + """	done := Semaphore new.
	cb := CCallback block: [:v | got := v. done signal. v] returns: #int32 args: #(#int32).
	CCallback startForeignCallbacks.
	(lib function: 'qm_call_later' returns: #int32 args: #(#pointer #int32 #int32)) callWith: {cb address. 300. 7}.
	done wait.
	Transcript print: got; cr.
	cb free"""
        cases = [
            (opened + "\tnil foo", 1, "", "MessageNotUnderstood: nil doesNotUnderstand: #foo\n"),
            (opened + "\tSemaphore new wait", 1, "",
             "No process can run any more: the last one waits for a signal that nothing can send.\n"),
            (later, 0, "7\n", ""),
        ]
        for program, status, out, err in cases:
            with self.subTest(program=program):
                code, got_out, got_err = run_program(program, timeout=120)
                self.assertEqual((code, got_out, got_err.split("    ")[0]), (status, out, err))

    def test_quit_with_a_status_ends_with_its_low_byte_or_nine_and_loses_no_output(self):
        # 118 answers its receiver for immediates and nil without breaking
        # into a debugger; 117 fails for anything but a SmallInteger. Output
        # written without a newline is still there after the quit.
        for status, code in ((0, 0), (256, 9), (300, 44), (-1, 255)):
            with self.subTest(status=status):
                got = run_program("""start
	Transcript show: (self quitWith: nil) printString; show: ' '.
	Transcript show: (self check: 3) printString; show: (self check: $a) printString;
		show: (self check: nil) printString; show: ' no newline'.
	self quitWith: %d
!
quitWith: status
	<primitive: 117 error: ec>
	^ec
!
check: anObject
	<primitive: 118>
	^#failed""" % status)
                self.assertEqual(got, (code, "-4 ProgramProgramProgram no newline", ""))

    def test_a_full_standard_output_ends_the_program(self):
        with open("/dev/full", "w") as full:
            code, err = run_program("start\n\tTranscript show: 'lost'; cr", stdout=full)
        self.assertEqual(code, 1)
        self.assertEqual(err.splitlines()[:2], ["FileError: cannot write stdout: No space left on device",
                                                "    IOAccessor>>fail:code:"])


if __name__ == "__main__":
    unittest.main()

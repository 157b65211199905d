"""What a program's author reads when something goes wrong: an unhandled error
names the receiver and the expected argument, its senders show the
receiver's class with the implementing class, a halt reports and goes on,
and a file that cannot be opened says why."""
import os
import tempfile
import unittest

from test_program_end import run_program

THING = """Object subclass: #Thing
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Test'!

"""


class Reports(unittest.TestCase):
    def test_unhandled_errors_name_the_receiver_and_what_was_expected(self):
        # Each program's standard error begins with these lines; the first
        # sender line is the program's own method unless given.
        cases = [
            ("nil foo", ["MessageNotUnderstood: nil doesNotUnderstand: #foo",
                         "    UndefinedObject(Object)>>doesNotUnderstand:", "    Program class>>start"]),
            ("3 between: 1", ["MessageNotUnderstood: 3 doesNotUnderstand: #between:",
                              "    SmallInteger(Object)>>doesNotUnderstand:"]),
            ("#(1 2) at: 5", ["Error: index 5 out of bounds 1 to 2", "    Array(Object)>>error:",
                              "    Array(SequenceableCollection)>>indexError:code:", "    Array(Object)>>at:",
                              "    Program class>>start"]),
            ("Object new at: 1", ["Error: an Object has no indexed slots"]),
            ("(ByteArray new: 2) at: 1 put: 300", ["Error: ByteArray (0 0 ) cannot hold 300"]),
            ("#(1 2) at: #x", ["Error: an index must be an Integer, not #x"]),
            ("Transcript show: 42", ["Error: show: expects a String, not 42"]),
            ("Transcript nextPut: 'x'", ["Error: nextPut: expects a Character, not 'x'"]),
            ("'abc' , 3", ["Error: , expects a sequenceable collection, not 3",
                           "    ByteString(Object)>>error:",
                           "    ByteString(Object)>>wrongArgument:to:expected:",
                           "    ByteString(ArrayedCollection)>>,", "    Program class>>start"]),
            ("(WriteStream on: String new) nextPutAll: 7", ["Error: nextPutAll: expects a collection, not 7"]),
            ("Array new: -1", ["Error: new: expects a size (an Integer from 0), not -1"]),
            ("Smalltalk at: 'Transcript'", ["Error: at: expects a Symbol, not 'Transcript'"]),
            ("Delay forSeconds: 'one'", ["Error: forSeconds: expects a Number, not 'one'"]),
            ("3 ifTrue: [4]", ["Error: a Boolean was expected, not 3"]),
            ("[:x | x] value", ["Error: this block takes 1 argument, not 0"]),
            ("Error signal: 42", ["Error: 42", "    Program class>>start"]),
            ("[:x :y | x] value: 1", ["Error: this block takes 2 arguments, not 1"]),
            ("3 perform: #between:and: with: 1", ["Error: #between:and: takes 2 arguments, not 1"]),
            ("3 perform: #abs withArguments: 7", ["Error: perform:withArguments: expects an Array, not 7"]),
            ("3 perform: #abs withArguments: #() inSuperclass: String",
             ["Error: perform:withArguments:inSuperclass: expects a class of the receiver, not String"]),
            ("Thing new frobnicate", ["MessageNotUnderstood: a Thing doesNotUnderstand: #frobnicate",
                                      "    Thing(Object)>>doesNotUnderstand:", "    Program class>>start"]),
            ("Thing new inBlock", ["MessageNotUnderstood: 5 doesNotUnderstand: #frob",
                                   "    SmallInteger(Object)>>doesNotUnderstand:",
                                   "    [] in Thing>>inBlock", "    Array(SequenceableCollection)>>do:",
                                   "    Thing>>inBlock", "    Program class>>start"]),
            ("Thing new printString", ["MessageNotUnderstood: a Thing doesNotUnderstand: #unknown"]),
        ]
        thing = THING + ("!Thing methodsFor: 'test'!\ninBlock\n\t#(5) do: [:i | i frob]\n!\n"
                         "printOn: aStream\n\tself unknown\n! !\n\n")
        for statement, lines in cases:
            with self.subTest(statement=statement):
                code, out, err = run_program("start\n\t" + statement + ".\n\tTranscript show: 'not here'",
                                             prefix=thing)
                self.assertEqual((code, out), (1, ""), err)
                self.assertEqual(err.splitlines()[:len(lines)], lines)

    def test_halt_reports_the_senders_and_carries_on(self):
        code, out, err = run_program("start\n\tself helper.\n\tTranscript show: 'after'; cr\n!\n"
                                     "helper\n\tObject new halt")
        self.assertEqual((code, out), (0, "after\n"), err)
        self.assertEqual(err, "Halt: halt\n    Object>>halt\n    Program class>>helper\n"
                              "    Program class>>start\n    SystemDictionary>>startUp\n")
        code, out, err = run_program("start\n\t[3 halt] on: Halt do: [:e | Transcript show: 'caught'; cr]")
        self.assertEqual((code, out, err), (0, "caught\n", ""))

    def test_a_file_that_cannot_be_opened_reports_the_systems_reason(self):
        with tempfile.TemporaryDirectory() as tmp:
            os.mkdir(os.path.join(tmp, "adir"))
            cases = [
                ("(Filename named: 'missing.txt') contents",
                 "FileError: cannot open missing.txt: No such file or directory"),
                ("(Filename named: 'adir') contents: 'x'", "FileError: cannot open adir: Is a directory"),
                ("(Filename named: 'adir') contents", "FileError: cannot read adir: Is a directory"),
                ("[(Filename named: 'nothere') delete] on: FileError do: [:e | "
                 "Transcript show: e code errorNumber printString; cr. nil foo]",
                 "2\n"),
            ]
            for statement, first in cases:
                with self.subTest(statement=statement):
                    code, out, err = run_program("start\n\t" + statement, cwd=tmp)
                    self.assertEqual(code, 1)
                    if first.endswith("\n"):
                        self.assertEqual(out, first)
                    else:
                        self.assertEqual(err.splitlines()[0], first, err)


if __name__ == "__main__":
    unittest.main()

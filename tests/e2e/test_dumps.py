"""The diagnostic dump in the report file, from real runs of the engine: on
exit with -xq (several processes: one waiting on a Semaphore, one deep in a
recursion across stack pages, one in a block inside ensure:), from primitive
1004, and before the fatal report of a bad bytecode; the report file under
KV_LOG_DIR, appended, and nothing at all when it cannot be opened. Also the
native-code listing of primitive 1005."""
import os
import re
import subprocess
import tempfile
import unittest

from qm import BUILD, HERALD, SOURCE, run

PROGRAM = r'''
Object subclass: #Main
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Main'!

!Main class methodsFor: 'primitives'!
dump: heading
	<primitive: 1004 error: ec>
	^{#failed. ec}
!
listing: aMethod
	<primitive: 1005 error: ec>
	^{#failed. ec}
! !

!Main class methodsFor: 'running'!
recurse: n on: s
	n = 0 ifTrue: [s wait. ^0].
	^(self recurse: n - 1 on: s) + 1
!
guarded: s
	^[s wait] ensure: [nil]
!
bad
	^nil
!
check: aBoolean code: n
	aBoolean ifFalse: [Smalltalk quit: n]
!
processes
	"Three processes that wait, then quit (the engine dumps on exit)."
	| a b c |
	a := Semaphore new. b := Semaphore new. c := Semaphore new.
	[a wait] fork.
	[self recurse: 300 on: b] fork.
	[self guarded: c] fork.
	Processor yield.
	Smalltalk quit: 0
!
dumps
	| listing |
	self check: (self dump: 'checkpoint one') == self code: 1.
	self check: (self dump: nil) == self code: 2.
	self check: ((self dump: 3) at: 1) = #failed code: 3.
	self check: ((self dump: #(1 2)) at: 1) = #failed code: 4.
	listing := self listing: (self class compiledMethodAt: #recurse:on:).
	self check: listing isString code: 5.
	Transcript show: listing.
	self check: ((self listing: 3) at: 1) = #failed code: 6.
	Smalltalk quit: 0
!
badBytecode
	self bad.
	Smalltalk quit: 3
!
capture
	^thisContext
!
senderLoop
	"Two dead contexts that are each other's sender, suspended in a
	process of their own, and the current chain made to end in them."
	| a b p |
	a := self capture.
	b := self capture.
	a instVarAt: 3 put: b.
	b instVarAt: 3 put: a.
	p := Process new.
	p instVarAt: 2 put: a.
	p instVarAt: 3 put: 4.
	thisContext instVarAt: 3 put: a.
	self check: (self dump: 'looped') == self code: 1.
	Smalltalk quit: 0
! !
'''


class Dumps(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not BUILD:
            raise unittest.SkipTest("QUELMAR_BUILD is not set (run through ctest)")
        cls.dir = tempfile.TemporaryDirectory()
        d = cls.dir.name
        source = os.path.join(d, "main.st")
        with open(source, "w") as f:
            f.write(PROGRAM)
        kernel = os.path.join(SOURCE, "image", "kernel")
        cls.images = {}
        for name, extra in (("processes", ""), ("dumps", ""),
                            ("badBytecode", "patch Main class>>bad 1 97\nunregister 38\n"),
                            ("senderLoop", "")):
            desc = os.path.join(d, name + ".desc")
            with open(desc, "w") as f:
                f.write("kernel %s\nsource %s\nstart Main %s\n%s" % (kernel, source, name, extra))
            image = os.path.join(d, name + ".im")
            done = subprocess.run([os.path.join(BUILD, "quelmar-build-run"), desc, image],
                                  capture_output=True, text=True, timeout=120)
            if done.returncode != 0:
                raise AssertionError(done.stderr + done.stdout)
            cls.images[name] = image

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def read(self, path):
        with open(path, encoding="latin-1") as f:
            return f.read()

    def check_identification(self, text):
        lines = text.split("\n")
        self.assertEqual(lines[0], HERALD)
        self.assertRegex(lines[1], r"^VM version: 172 platform: 40 release: 76\.12 flags: 0$")
        self.assertRegex(lines[2], r"^\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}$")

    def check_summaries(self, text):
        at = -1
        for heading in ("\nOldSpace:\n", "\nFixedSpace:\n", "\nLargeSpace:\n", "\nRemember table:\n",
                        "\nOld remember table:\n", "\nMemory manager:\n"):
            found = text.find(heading, at + 1)
            self.assertGreater(found, at, heading)
            at = found
        self.assertIn("Scavenges: ", text[at:])

    def test_exit_dump_shows_every_process_with_its_frames(self):
        with tempfile.TemporaryDirectory() as cwd:
            self.assertEqual(run(["-xq", self.images["processes"]], cwd=cwd), (0, "", ""))
            text = self.read(os.path.join(cwd, "stack.txt"))
        self.check_identification(text)
        self.assertIn("\n\nDump on vmExit:\n", text)
        processes = re.findall(r"\nprocess 0x[0-9a-f]+( \(activeProcess\))? priority: 4\n", text)
        self.assertEqual(len(processes), 4, text[:3000])
        self.assertEqual(processes.count(" (activeProcess)"), 1)
        sections = re.split(r"\nprocess 0x", text)[1:]
        # The waiters on a Semaphore: Semaphore>>wait as their newest frame
        # (the kernel's memory policy waits too, at the highest priority).
        waits = [s for s in sections
                 if re.search(r"NumArgs 0  NumTemps 0\twait\n", s) and " priority: 4\n" in s.split("\n")[0] + "\n"]
        self.assertEqual(len(waits), 3)
        for s in waits:
            self.assertIn('"a(n) Semaphore"', s)
        # The recursion: all 301 frames, on several stack pages, down to its bottom.
        deep = [s for s in sections if "recurse:on:" in s]
        self.assertEqual(len(deep), 1)
        frames = re.findall(r">Frame at 0x([0-9a-f]+) is NonRoot and \w+\n NumArgs 2  NumTemps 0\trecurse:on:\n",
                            deep[0])
        self.assertEqual(len(frames), 301)
        self.assertGreaterEqual(len({int(fp, 16) >> 12 for fp in frames}), 3)
        self.assertIn('"a Class (Main)"', deep[0])
        # The block inside ensure:, its ensure: frame and the method that sent it.
        guarded = [s for s in sections if "\tguarded:\n" in s]
        self.assertEqual(len(guarded), 1)
        self.assertLess(guarded[0].index("\tensure:\n"), guarded[0].index("\tguarded:\n"))
        self.check_summaries(text)

    def test_report_file_is_appended_and_follows_kv_log_dir(self):
        with tempfile.TemporaryDirectory() as cwd, tempfile.TemporaryDirectory() as logs:
            for _ in range(2):
                self.assertEqual(run(["-xq", self.images["processes"]], cwd=cwd, env={"KV_LOG_DIR": logs})[0], 0)
            self.assertEqual(os.listdir(cwd), [])
            text = self.read(os.path.join(logs, "stack.txt"))
            self.assertEqual(text.count("Dump on vmExit:\n"), 2)
            self.assertEqual(text.count(HERALD + "\nVM version: "), 2)

    def test_unopenable_report_file_writes_nothing_and_exits_normally(self):
        with tempfile.TemporaryDirectory() as cwd:
            missing = os.path.join(cwd, "no", "such", "dir")
            self.assertEqual(run(["-xq", self.images["processes"]], cwd=cwd, env={"KV_LOG_DIR": missing}),
                             (0, "", ""))
            self.assertEqual(os.listdir(cwd), [])

    def test_bad_bytecode_dumps_before_its_fatal_report(self):
        with tempfile.TemporaryDirectory() as cwd:
            status, out, err = run([self.images["badBytecode"]], cwd=cwd)
            self.assertEqual(status, 9)
            self.assertTrue(out.endswith("Fatal error: Bad bytecode (no badBytecodeAt: selector)\n\n"), out)
            text = self.read(os.path.join(cwd, "stack.txt"))
        self.check_identification(text)
        self.assertIn("\n\nbadBytecodeAt: 1\n", text)
        # Brief frames: the method with the bad bytecode above its sender.
        self.assertRegex(text, r"\nframe 0x[0-9a-f]{8} a Class \(Main\) bad\n"
                               r"frame 0x[0-9a-f]{8} a Class \(Main\) badBytecode\n"
                               r"frame 0x[0-9a-f]{8} a\(n\) SystemDictionary SystemDictionary>>startUp\n")
        self.check_summaries(text)

    def test_a_sender_chain_that_loops_is_printed_once_round(self):
        with tempfile.TemporaryDirectory() as cwd:
            self.assertEqual(run(["-xq", self.images["senderLoop"]], cwd=cwd, timeout=60), (0, "", ""))
            text = self.read(os.path.join(cwd, "stack.txt"))
        current, exit_dump = text.split(HERALD + "\nVM version: ")[1:]
        self.assertIn("\n\nlooped\n\n", current)
        self.assertIn("Dump on vmExit:\n", exit_dump)
        # The current chain (brief) and the process that holds the loop
        # each end at the loop, with the two contexts printed at most twice.
        for dump, count in ((current, 1), (exit_dump, 2)):
            self.assertEqual(len(re.findall(r"\(the sender chain loops back to 0x[0-9a-f]{8}\)\n", dump)), count)
            self.assertLessEqual(dump.count("Main class>>capture\n"), 4 * count, dump[:3000])
            self.check_summaries(dump)

    def test_primitives_1004_and_1005_from_smalltalk(self):
        with tempfile.TemporaryDirectory() as cwd:
            status, out, err = run([self.images["dumps"]], cwd=cwd)
            self.assertEqual((status, err), (0, ""), out[-2000:])
            text = self.read(os.path.join(cwd, "stack.txt"))
        # Two dumps of the current stack, brief: the first with its heading.
        self.assertEqual(text.count(HERALD + "\nVM version: "), 2)
        first, second = text.split(HERALD + "\nVM version: ")[1:]
        self.assertIn("\n\ncheckpoint one\n\nStack at 0x", first)
        self.assertRegex(second, r"^[^\n]*\n[^\n]*\n\nStack at 0x")
        for dump in (first, second):
            # The primitive runs without a frame of its own.
            self.assertRegex(dump, r"\n-{58}\n\nframe 0x[0-9a-f]{8} a Class \(Main\) dumps\n"
                                   r"frame 0x[0-9a-f]{8} a\(n\) SystemDictionary SystemDictionary>>startUp\n\n")
            self.check_summaries(dump)
        # The listing: the header, labelled entries, instructions and the map.
        self.assertRegex(out, r"nMethod 0x[0-9a-f]+: in-use")
        for label in ("glue entry", "entry", "non-imm entry", "no-check entry", "cannot-resume entry",
                      "abort send miss return", "abort offset offset", "abort return"):
            self.assertRegex(out, r"\n%s( \(vpc \d+\))?:\n" % label)
        self.assertRegex(out, r"\nnm@01b:\t\.word 0x[0-9a-f]{4}\(nm@[0-9a-f]{3}\)\t! [0-9a-f]{2} [0-9a-f]{2}\n")
        self.assertRegex(out, r"\tmap: 0x[0-9a-f]+: send\(\d+\) #recurse:on:\n")
        self.assertIn("\nPC map:\n", out)
        self.assertRegex(out, r"\nnm@[0-9a-f]{3}:\tcall [^\t]+\t! e8( [0-9a-f]{2}){4}\n")
        self.assertRegex(out, r"\tmov \$0x[0-9a-f]+,rClass\t! ba( [0-9a-f]{2}){4}\n")
        self.assertIn("vpc ", out)


if __name__ == "__main__":
    unittest.main()

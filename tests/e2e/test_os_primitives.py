"""The child-process and descriptor primitives in the real engine, on an
image the builder makes: which program a name starts, what a child gets as
its standard descriptors and signal dispositions, and the readable count of
an open file.

Each primitive is reached through a probe method of Object that names it
(`o684: a b: b c: c d: d`) and answers its result, or #(#fail kind detail)
when it fails: the program installs failure values that carry their kind
(entry k) and the detail the engine clones into them (the error number,
the argument index). Children run with their output and error output on
one pipe, and are collected through the child-status Semaphore and
primitive 682: a row is {output. {exit code. signal}}. Nothing waits for a
time: every wait is for a descriptor or for a child's end."""
import os
import signal
import stat
import subprocess
import unittest

from imagefile import failure_kinds, primitive_probes, program_image
from qm import RUN, EngineTestCase

ENOENT, EACCES = 2, 13

PROGRAM = r"""
Object subclass: #OsChecks
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'OsChecks'!

""" + failure_kinds("OsChecks") + """
!Object methodsFor: 'probes'!
""" + primitive_probes("o", {4: [684], 0: [682, 669], 1: [662, 141], 2: [668]}, "ec answer") + r""" !

!OsChecks class methodsFor: 'helpers'!
run: program arguments: args
	"Starts program with its output and error output on one pipe and no
	 input: {its output. {exit code. signal}}, or the failure."
	^self run: program arguments: args standard: #(nil #out #out)
!
run: program arguments: args standard: three
	"The same with the standard descriptors given: #out stands for the
	 pipe's write end."
	^self run: program arguments: args standard: three output: IOAccessor pipe
!
run: program arguments: args standard: three output: out
	| pid text |
	pid := nil o684: program b: args c: nil d: (three collect: [:d | d == #out ifTrue: [out at: 2] ifFalse: [d]]).
	(out at: 2) close.
	pid isInteger ifFalse: [(out at: 1) close. ^pid].
	text := (out at: 1) upToEndWaiting.
	(out at: 1) close.
	^{text. self endOf: pid}
!
endOf: pid
	"The child's {exit code. signal}, once it has ended."
	| status |
	[(status := nil o682) first == #fail] whileTrue: [AsyncIO childStatus wait].
	status first = pid ifFalse: [^{#another. status}].
	^{status at: 2. status at: 3}
!
check: label do: aBlock
	| answer |
	answer := [aBlock value] on: Error do: [:e | e return: 'error ' , e messageText].
	Transcript show: label , '=' , answer printString; cr
! !

!OsChecks class methodsFor: 'running'!
start
	AsyncIO ensureReady.
	self installFailures.
%(cases)s
	Transcript show: 'end'; cr.
	Smalltalk quit
! !
"""

# ---- Which program a name starts (the executable search of 684).
LOOKUP = r"""
	self check: 'onPath' do: [self run: 'tool' arguments: #('a')].
	self check: 'absoluteDirectory' do: [self run: (Smalltalk arguments at: 1) , '/bin1/tool' arguments: #()].
	self check: 'empty' do: [self run: '' arguments: #()].
	self check: 'here' do: [self run: './here.sh' arguments: #('b')].
	self check: 'above' do: [self run: '../work/here.sh' arguments: #()].
	self check: 'hereNotExecutable' do: [self run: './plain.sh' arguments: #()].
	self check: 'hereMissing' do: [self run: './tool' arguments: #()].
	self check: 'cannotExecute' do: [self run: './garbage' arguments: #()].
"""

LOOKUP_EXPECTED = {
    # The directory bin1/tool comes first on PATH; the program in bin2 runs.
    "onPath": "#('bin2 tool a\n' #(0 0))",
    "absoluteDirectory": "#(#fail 3 1)",
    "empty": "#(#fail 3 1)",
    # Names from here run the files here, not a namesake on PATH.
    "here": "#('here b\n' #(0 0))",
    "above": "#('here\n' #(0 0))",
    "hereNotExecutable": "#(#fail 3 1)",
    "hereMissing": "#(#fail 3 1)",
    # A found file the system cannot run: the child ends with 256 - ENOEXEC.
    "cannotExecute": "#('qvt -- couldn''t execve in vfork: Exec format error\n' #(248 0))",
}

# ---- What a child gets from the engine.
DISPOSITIONS = r"""
	self check: 'ignored' do: [self run: '/bin/sh' arguments: #('-c' 'grep SigIgn /proc/$$/status')].
"""

# The engine started with standard input closed: the next descriptor the
# image opens takes 0, and a device the child opens for a nil standard
# descriptor may land on 0 too, before the given ones are put in place.
CLOSED_INPUT = r"""
	self check: 'closedInput' do: [| f p out taken r |
		f := (Filename named: 'taken') writeAccessor.
		p := IOAccessor pipe.
		out := IOAccessor pipe.
		taken := f descriptor.
		f close.
		r := self run: '/bin/sh' arguments: #('-c' 'for n in 0 1 2; do echo $(readlink /proc/$$/fd/$n) >&2; done')
			standard: {p at: 1. nil. #out} output: out.
		p do: [:each | each close].
		{taken. r}].
"""

# ---- The readable count of a file: its size less the position, past the
# SmallIntegers and past 2 GB (sparse files), and 0 past the end.
READABLE = r"""
	self check: 'readable' do: [| io row |
		row := OrderedCollection new.
		#('small' 'big' 'huge') do: [:each |
			io := (Filename named: each) readAccessor.
			row add: io o669; add: (io o662: 3); add: io o669.
			io close].
		io := (Filename named: 'small') readAccessor.
		row add: (io o662: 100); add: io o669.
		io close.
		row asArray].
	self check: 'readablePipe' do: [| p |
		p := IOAccessor pipe.
		(p at: 2) nextPutAll: 'abc'.
		{(p at: 1) o669. p do: [:each | each close]} first].
"""

MIB = 1 << 20
BIG = 600 * MIB   # past the SmallIntegers (2^29 - 1)
HUGE = 5 << 30    # past the system's int count


# ---- Waits whose Array the image broke. The Array of waiting Semaphores is
# reachable through the registry: a registration whose holder the image
# replaced (by an immediate, a byte object, an empty Array, or a second-level
# Array by 3) is neither signalled nor taken; a new registration fails with
# entry 24, as before there was any Array. Each case mends what it broke.
BROKEN_WAITS = r"""
	#(3 'text' #empty #second) with: #('brokenSmall' 'brokenBytes' 'brokenEmpty' 'brokenSecond') do: [:how :label |
		self check: label do: [| registry ends s k top saved answers |
		registry := nil o141: 'sysOopRegistry'.
		ends := IOAccessor pipe.
		s := Semaphore new.
		answers := OrderedCollection new.
		answers add: ((ends at: 1) o668: s b: false).
		k := (1 to: registry size) detect: [:i | | a | a := registry at: i.
			a class == Array and: [(a includes: s) or: [a anySatisfy: [:b | b class == Array and: [b includes: s]]]]].
		top := registry at: k.
		saved := top copy.
		how == #second
			ifTrue: [1 to: top size do: [:i | (top at: i) class == Array ifTrue: [top at: i put: 3]]]
			ifFalse: [registry at: k put: (how == #empty ifTrue: [Array new] ifFalse: [how])].
		(ends at: 2) nextPutAllWaiting: 'x'.
		answers add: ((ends at: 1) o668: nil b: false).
		answers add: ((ends at: 1) o668: Semaphore new b: false).
		answers add: (s instVarAt: 3).
		registry at: k put: top.
		top replaceFrom: 1 to: top size with: saved startingAt: 1.
		(ends at: 1) close. (ends at: 2) close.
		answers asArray]].
"""


class OsPrimitives(EngineTestCase):
    def setUp(self):
        super().setUp()
        self.work = os.path.join(self.tmp.name, "work")
        os.mkdir(self.work)

    def image(self, cases):
        return program_image(self.tmp.name, PROGRAM % {"cases": cases}, "OsChecks", "os.im")

    def run_engine(self, image, args=(), env=None, preexec_fn=None, wrapper=()):
        full_env = dict(os.environ)
        full_env.update(env or {})
        done = subprocess.run(list(wrapper) + [RUN, "-noherald", image] + list(args), cwd=self.work, env=full_env,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=120, preexec_fn=preexec_fn)
        out, err = done.stdout.decode("latin-1"), done.stderr.decode("latin-1")
        self.assertEqual((done.returncode, out.splitlines()[-1:]), (0, ["end"]), out + err)
        answers = {}
        label = None
        for line in out.splitlines()[:-1]:
            if "=" in line and line.split("=", 1)[0].isidentifier():
                label, answer = line.split("=", 1)
                answers[label] = answer
            else:
                answers[label] += "\n" + line  # a printed String that holds a line feed
        return answers

    def script(self, path, text, mode=0o755):
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)

    def test_which_program_a_name_starts(self):
        root = self.tmp.name
        for d in ("bin1", "bin1/tool", "bin2"):
            os.mkdir(os.path.join(root, d))
        self.script(os.path.join(root, "bin2", "tool"), '#!/bin/sh\necho bin2 tool "$@"\n')
        self.script(os.path.join(self.work, "here.sh"), '#!/bin/sh\necho here "$@"\n')
        self.script(os.path.join(self.work, "plain.sh"), '#!/bin/sh\necho plain\n', 0o644)
        self.script(os.path.join(self.work, "garbage"), "\x01\x02\x03\x04garbage")
        search = "%s/bin1:%s/bin2:%s" % (root, root, os.environ.get("PATH", "/usr/bin:/bin"))
        answers = self.run_engine(self.image(LOOKUP), [root], env={"PATH": search})
        self.assertEqual(answers, LOOKUP_EXPECTED)

    def ignored_of(self, answer):
        """The child's ignored signals from its status line."""
        self.assertTrue(answer.endswith(" #(0 0))"), answer)
        name, value = answer.split("'")[1].strip().split(":")
        self.assertEqual(name, "SigIgn")
        return int(value.strip(), 16)

    def test_a_child_gets_the_signal_dispositions_the_engine_found(self):
        image = self.image(DISPOSITIONS)
        # The signals the engine ignores for itself (hang-ups, terminal
        # stops, limits); the engine starts with them as given here, and
        # only they are compared (a harness may have others ignored).
        own = [signal.SIGHUP, signal.SIGTTIN, signal.SIGTTOU, signal.SIGXCPU, signal.SIGXFSZ]
        bits = sum(1 << (s - 1) for s in own)

        def starting(ignored):
            def preexec():
                for s in own:
                    signal.signal(s, signal.SIG_IGN if s in ignored else signal.SIG_DFL)
            return preexec

        for ignored in ([], [signal.SIGHUP]):
            answers = self.run_engine(image, preexec_fn=starting(ignored))
            self.assertEqual(self.ignored_of(answers["ignored"]) & bits, sum(1 << (s - 1) for s in ignored), ignored)

    def test_a_child_of_an_engine_without_standard_input(self):
        image = self.image(CLOSED_INPUT)
        answers = self.run_engine(image, wrapper=["/bin/sh", "-c", 'exec "$@" <&-', "sh"])
        self.assertTrue(answers["closedInput"].startswith("#(0 #("), answers)  # the file took descriptor 0
        lines = answers["closedInput"].split("'")[1].splitlines()
        self.assertEqual(len(lines), 3, answers)
        # Input and error output are the given pipes; output, left nil, is
        # /dev/null.
        self.assertEqual([lines[0][:5], lines[1], lines[2][:5]], ["pipe:", "/dev/null", "pipe:"], answers)
        self.assertNotEqual(lines[0], lines[2])
        self.assertTrue(answers["closedInput"].endswith(" #(0 0)))"), answers)

    def test_readable_count_of_open_files(self):
        for name, size in (("small", 10), ("big", BIG), ("huge", HUGE)):
            with open(os.path.join(self.work, name), "wb") as f:
                f.truncate(size)
        answers = self.run_engine(self.image(READABLE))
        self.assertEqual(answers, {
            "readable": "#(10 3 7 %d 3 %d %d 3 %d 100 0)" % (BIG, BIG - 3, HUGE, HUGE - 3),
            "readablePipe": "3",
        })

    def test_waits_whose_array_the_image_broke(self):
        answers = self.run_engine(self.image(BROKEN_WAITS))
        broken = "#(false true #(#fail 24 nil) 0)"
        # With few descriptors the Array is flat and has no second level to
        # break: the last registration then finds the pipe ready.
        second = answers.pop("brokenSecond")
        self.assertIn(second, (broken, "#(false true true 0)"), answers)
        self.assertEqual(answers, {"brokenSmall": broken, "brokenBytes": broken, "brokenEmpty": broken})

if __name__ == "__main__":
    unittest.main()

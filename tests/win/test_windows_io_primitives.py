"""The descriptor, file, directory and socket primitives of the Windows
build, called by number from an image under wine and compared with a table.

Each primitive is reached through a probe method of Object named after it
(`w660: a b: b c: c`) that answers its result, or #(#fail code) when it
fails. A row shows its value as it prints, a failure as "entry K" (the
kernel's failure values are -(K + 1)) or "os N" (an OSFailure carrying the
system's error number). Rows whose label is None set things up and show
nothing. The program runs in a fresh directory of its own, once per table.

Not repeated here: what test_windows_console (dates, the read-only
attribute, locks, the read primitive's range, closed handles, the
environment and the platform description), test_windows_program (locale,
volumes and raw strings) and test_windows_sockets (name services,
readiness, datagrams, three watcher groups) check already."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from imagefile import primitive_probes, program_image  # noqa: E402
from test_windows_program import CONSOLE_EXE  # noqa: E402
import winexec  # noqa: E402

ARITY = {
    0: [651, 665, 666, 669, 611, 612, 1601, 1602, 1604, 1606, 1609, 1690, 671, 632, 678],
    1: [662, 664, 740, 1603, 1620, 698, 672, 673],
    2: [1610, 668, 631],
    3: [660, 661, 679, 686, 630],
}


PROGRAM = r"""
Object subclass: #IOProbe
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'IOProbe'!

ByteArray variableByteSubclass: #LooseAddress
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'IOProbe'!

!Object methodsFor: 'probes'!
%(probes)s
! !

!IOProbe class methodsFor: 'running'!
shown: v
	"A failure as its entry or its system error, anything else as it prints."
	| code |
	((v isKindOf: Array) and: [v size = 2 and: [v first == #fail]]) ifFalse: [^v printString].
	code := v last.
	(code isKindOf: OSFailure) ifTrue: [^'os ' , code errorNumber printString].
	code isInteger ifTrue: [^'entry ' , (code negated - 1) printString].
	^'failed with ' , code printString
!
row: label value: v
	Transcript show: label; show: ' -> '; show: (self shown: v); cr
!
accessor: aName mode: mode creation: creation
	| h |
	h := (Filename named: aName) w1610: mode b: creation.
	^(h isKindOf: Array) ifTrue: [h] ifFalse: [IOAccessor on: h name: aName]
!
loopback
	"An IPv4 address of the loopback interface, port 0."
	| a |
	a := SocketAddress new: 16.
	a at: 1 put: 2; at: 5 put: 127; at: 8 put: 1.
	^a
!
start
	| f g io io2 buffer h s t |
%(rows)s
	Smalltalk quit
! !
"""


def program(rows):
    lines = []
    for label, expression in rows:
        if label is None:
            lines.append("\t%s." % expression)
        else:
            lines.append("\tself row: '%s' value: (%s)." % (label.replace("'", "''"), expression))
    return PROGRAM % {"probes": primitive_probes("w", ARITY), "rows": "\n".join(lines)}


# (label, expression, expected); label None: a statement, nothing shown.
FILE_ROWS = [
    (None, "(Filename named: 'data.txt') contents: 'hello'", None),
    ("open: mode out of range", "(Filename named: 'data.txt') w1610: 5 b: 0", "entry 3"),
    ("open: disposition not an integer", "(Filename named: 'data.txt') w1610: 0 b: nil", "entry 3"),
    ("open: a name that is no String", "(Filename named: #'data.txt') w1610: 0 b: 0", "entry 4"),
    ("open: a missing file", "(Filename named: 'missing.txt') w1610: 0 b: 0", "os 2"),
    ("open: create-new over a file", "(Filename named: 'data.txt') w1610: 2 b: 4", "os 80"),
    # Reads into a literal or any other immutable object are refused; the
    # object keeps its bytes.
    (None, "io := self accessor: 'data.txt' mode: 0 creation: 0", None),
    (None, "(buffer := 'xxxx' copy) beImmutable", None),
    ("read into an immutable buffer", "{io w660: buffer b: 1 c: 4. buffer}", "#(#(#fail -24) 'xxxx')"),
    ("read (679) into an immutable buffer", "io w679: buffer b: 1 c: 4", "entry 23"),
    ("read into a pointer object", "io w660: (Array new: 4) b: 1 c: 4", "entry 3"),
    ("write on a read-only descriptor", "io w661: 'ab' b: 1 c: 2", "os 5"),
    ("flush of a read-only descriptor", "(io w665) == io", "true"),
    # Positions: nil is the end; any 64-bit value reaches the system, which
    # refuses those past 2^63 - 1; a negative or longer one is no position.
    ("position at the end", "io w662: nil", "5"),
    ("position 2", "io w662: 2", "2"),
    ("position 2^63", "io w662: (2 raisedTo: 63)", "os 131"),
    ("position -1", "io w662: -1", "entry 3"),
    ("position 2^64", "io w662: (2 raisedTo: 64)", "entry 3"),
    ("position 'x'", "io w662: 'x'", "entry 3"),
    (None, "io close", None),
    # Append mode writes at the end wherever the pointer is.
    (None, "io := self accessor: 'data.txt' mode: 4 creation: 0", None),
    (None, "io w662: 0", None),
    ("append after moving to 0", "{io w661: 'XY' b: 1 c: 2. io w666}", "#(2 7)"),
    ("truncate to 3", "{(io w664: 3) == io. io w666}", "#(true 3)"),
    ("truncate to -1", "io w664: -1", "entry 3"),
    ("truncate to 2^63", "io w664: (2 raisedTo: 63)", "entry 3"),
    (None, "s := io instVarAt: 2", None),
    ("close", "(io w651) == io", "true"),
    ("close again", "io w651", "entry 4"),
    # A copy of the closed handle, or a forged one, names nothing.
    (None, "io2 := IOAccessor on: s copy name: 'copy'", None),
    ("copy of a closed handle: size", "io2 w666", "entry 4"),
    ("copy of a closed handle: position", "io2 w662: 0", "entry 3"),
    ("an integer for a handle", "(IOAccessor on: 3 name: 'three') w665", "entry 4"),
    ("standard handles", "{(0 w740: 0) class. (0 w740: 2) class}", "#(ByteArray ByteArray)"),
    ("standard handle 3", "0 w740: 3", "entry 3"),
    ("flush of standard input", "(IOAccessor on: (0 w740: 0) name: 'in') w665 class", "IOAccessor"),
    # The file system.
    ("size", "(Filename named: 'data.txt') w1606", "3"),
    ("size of a missing file", "(Filename named: 'missing.txt') w1606", "os 2"),
    ("exists", "{(Filename named: 'data.txt') w1609. (Filename named: 'missing.txt') w1609}", "#(true false)"),
    ("make a directory", "((Filename named: 'sub') w1604) class", "Filename"),
    ("make it again", "(Filename named: 'sub') w1604", "os 183"),
    ("is a directory", "{(Filename named: 'sub') w1602. (Filename named: 'data.txt') w1602}", "#(true false)"),
    ("is a missing name a directory", "(Filename named: 'missing') w1602", "os 2"),
    ("rename to a String", "{(Filename named: 'data.txt') w1603: 'moved.txt'. (Filename named: 'data.txt') w1609}",
     "#(#(#fail -4) true)"),
    ("rename to a Filename of a Symbol", "(Filename named: 'data.txt') w1603: (Filename named: #moved)", "entry 3"),
    ("rename into the directory",
     "{((Filename named: 'data.txt') w1603: (Filename named: 'sub\\moved.txt')) class. (Filename named: 'sub') w1690}",
     "#(Filename #('moved.txt'))"),
    ("list the directory with a trailing backslash", "(Filename named: 'sub\\') w1690", "#('moved.txt')"),
    (None, "t := (Filename named: '.') w1690", None),
    ("list the current directory: no dot entries", "{t includes: 'sub'. t includes: '.'. t includes: '..'}",
     "#(true false false)"),
    ("list the drive's current directory", "((Filename named: 'C:') w1690) class", "Array"),
    # An empty name is no directory: the system finds nothing by it.
    ("list an empty name", "(Filename named: '') w1690", "os 3"),
    ("list a missing directory", "(Filename named: 'none') w1690", "os 2"),
    ("list a drive that is not there", "(Filename named: 'Q:') w1690", "os 19"),
    ("delete a directory that holds a file", "(Filename named: 'sub') w1601", "os 145"),
    ("delete the file, then the directory",
     "{((Filename named: 'sub\\moved.txt') w1601) class. ((Filename named: 'sub') w1601) class. (Filename named: 'sub') w1609}",
     "#(Filename Filename false)"),
    ("delete a missing file", "(Filename named: 'missing.txt') w1601", "os 2"),
    # Names hold at most 260 UTF-16 units.
    ("a name of 260 characters", "(Filename named: (String new: 260 withAll: $a)) w1609", "false"),
    ("a name of 261 characters", "(Filename named: (String new: 261 withAll: $a)) w1609", "entry 4"),
    ("rename to a name of 261 characters",
     "(Filename named: 'program.st') w1603: (Filename named: (String new: 261 withAll: $a))", "entry 3"),
    ("file system of a relative name", "(0 w1620: 'x') isString", "true"),
    ("file system of a path on a missing drive", "0 w1620: 'Q:\\x'", "entry 3"),
    ("file system of a number", "0 w1620: 3", "entry 3"),
]

# The socket-address class is what accept and the name primitives make
# addresses of: anything but a class of indexed bytes is refused, and until
# one is registered those primitives fail instead of making a byte body of
# a class that cannot hold one.
SOCKET_ROWS = [
    ("register a number", "0 w698: {3}", "entry 3"),
    ("register Float", "0 w698: {Float}", "entry 3"),
    ("register a pointer class", "0 w698: {Array}", "entry 3"),
    ("register two classes", "0 w698: {SocketAddress. SocketAddress}", "entry 3"),
    ("open: family nil", "0 w686: nil b: 1 c: 0", "entry 3"),
    ("open: protocol 'x'", "0 w686: 2 b: 1 c: 'x'", "entry 3"),
    ("register SocketAddress", "0 w698: {SocketAddress}", "0"),
    (None, "s := Socket on: (0 w686: 2 b: 1 c: 0) name: 'tcp'", None),
    ("bind to an Array", "s w672: #(2 0 0 0)", "entry 3"),
    ("bind to the loopback", "(s w672: self loopback) == s", "true"),
    ("own address", "{s w632 class. s w632 size. (s w632) at: 5}", "#(SocketAddress 16 127)"),
    # A registered class whose instances stopped being bytes is no longer used.
    (None, "0 w698: {LooseAddress}", None),
    (None, "LooseAddress instVarAt: 3 put: (Array instVarAt: 3)", None),
    ("own address once the class holds pointers", "s w632", "entry 5"),
    (None, "0 w698: {SocketAddress}", None),
    ("listen with a negative backlog", "s w673: -1", "entry 3"),
    ("listen", "(s w673: 4) == s", "true"),
    ("accept with none waiting", "s w671", "os 10035"),
    ("readable bytes", "s w669", "0"),
    ("option: a String value", "s w630: 65535 b: 4 c: 'abcd'", "entry 3"),
    ("option: an integer value", "{(s w630: 65535 b: 4 c: 1) == s. (s w631: 65535 b: 4) asArray}",
     "#(true #(1 0 0 0))"),
    ("interest with a flag that is no Boolean", "s w668: nil b: 3", "entry 3"),
    ("interest with a Semaphore that is none", "s w668: 3 b: false", "entry 3"),
    ("the handle", "s w612 isInteger", "true"),
    (None, "f := self accessor: 'plain.txt' mode: 2 creation: 3", None),
    ("accept on a file", "f w671", "entry 3"),
    ("close a file as a socket", "f w678", "entry 4"),
    ("close a socket as a file", "s w651", "entry 4"),
    ("close", "(s w678) == s", "true"),
    ("close again", "s w678", "entry 4"),
    ("read a closed socket", "s w660: (String new: 4) b: 1 c: 4", "entry 3"),
]


class WindowsIOPrimitives(unittest.TestCase):
    def setUp(self):
        winexec.require(self)

    def check(self, rows):
        with tempfile.TemporaryDirectory() as tmp:
            program_image(tmp, program([(label, expression) for label, expression, _ in rows]), "IOProbe")
            done = winexec.run(CONSOLE_EXE, "-noherald", "program.im", cwd=tmp)
        expected = ["%s -> %s" % (label, answer) for label, _, answer in rows if label is not None]
        self.assertEqual(done.stdout.splitlines(), expected, done.stdout + done.stderr)
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_files_and_descriptors(self):
        self.check(FILE_ROWS)

    def test_sockets(self):
        self.check(SOCKET_ROWS)


if __name__ == "__main__":
    unittest.main()

"""The window-system module is bound on demand by the first reserved GUI
primitive, or at start-up with -gui; then it opens displays on a real X
server (a private Xvfb)."""
import os
import shutil
import subprocess
import tempfile
import unittest

from imagefile import program_image
from qm import run
from xserver import Xvfb

# Methods both programs use: printing a labelled value, the command line
# and the name of the bound window system.
HELPERS = r"""show: label value: anObject
	Transcript show: label; show: ': '; print: anObject; cr
!
commandLine
	<primitive: 691>
	^#()
!
platformName
	<primitive: 949>
	^'failed'
"""

PROGRAM = r"""
Object subclass: #GuiProgram
	instanceVariableNames: 'handle'
	classVariableNames: ''
	package: 'Test'!

!GuiProgram methodsFor: 'primitives'!
handle: anObject
	handle := anObject
!
bell
	<primitive: 705 error: ec>
	^ec
!
moveMouse: aPoint
	<primitive: 912 error: ec>
	^ec
! !

!GuiProgram class methodsFor: 'running'!
start
	| args display |
	args := self commandLine.
	self show: 'name before' value: self platformName.
	self show: '709' value: self unimplemented.
	self show: '709 again' value: self unimplemented.
	self show: '915' value: self rawEventSize.
	self show: '912 no handle' value: (self new moveMouse: 3 @ 4).
	self show: '912 forged handle' value: ((self new handle: #[1 2 3 4]; yourself) moveMouse: 3 @ 4).
	self show: '960 long name' value: (self open: (String new: 300 withAll: $x)).
	self show: '960 symbol' value: (self open: 42).
	(args last at: 1) = $: ifTrue: [
		display := self new handle: (self open: args last); yourself.
		self show: 'name after' value: self platformName.
		self show: '705' value: display bell == display.
		self show: '912 float' value: (display moveMouse: 3.5 @ 4).
		self show: '912 not a point' value: (display moveMouse: #(3 4)).
		self show: '912' value: (display moveMouse: 17 @ 23) == display].
	Smalltalk quit
!
""" + HELPERS + r"""!
unimplemented
	<primitive: 709 error: ec>
	^ec
!
rawEventSize
	<primitive: 915 error: ec>
	^ec
!
open: aName
	<primitive: 960 error: ec>
	^ec
! !
"""

# Failure values are the default PrimitiveErrorCodes entries: kind k is -(k + 1).
WITHOUT_SERVER = [
    "name before: 'nil'",
    "709: -1",
    "709 again: -1",
    "915: 96",
    "912 no handle: -5",
    "912 forged handle: -5",
    "960 long name: -4",
    "960 symbol: -4",
]


class GuiBinding(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.image = program_image(self.tmp.name, PROGRAM, "GuiProgram", "gui.im")

    def tearDown(self):
        self.tmp.cleanup()

    def test_bound_on_demand_without_a_server(self):
        code, out, err = run(["-noherald", self.image], cwd=self.tmp.name, env={"DISPLAY": ":99999"})
        self.assertEqual((code, err), (0, ""), out)
        self.assertEqual(out.splitlines(), WITHOUT_SERVER)

    def test_bound_at_start_up(self):
        # No number is reserved then: one the module lacks has no primitive.
        code, out, err = run(["-noherald", "-gui", self.image], cwd=self.tmp.name, env={"DISPLAY": ":99999"})
        self.assertEqual((code, err), (0, ""), out)
        self.assertEqual(out.splitlines(), [line.replace("-1", "nil") for line in WITHOUT_SERVER])

    def test_no_server_is_fatal(self):
        code, out, err = run(["-noherald", self.image, ":99999"], cwd=self.tmp.name)
        self.assertNotEqual(code, 0)
        self.assertIn("Unable to connect to X11 server.", out + err)

    def test_display_primitives_on_a_real_server(self):
        with Xvfb() as server:
            code, out, err = run(["-noherald", "-gui", self.image, server.display], cwd=self.tmp.name)
            self.assertEqual((code, err), (0, ""), out)
            self.assertEqual(out.splitlines(), [line.replace("-1", "nil") for line in WITHOUT_SERVER] + [
                "name after: 'X11'",
                "705: true",
                "912 float: -4",
                "912 not a point: -4",
                "912: true",
            ])
            if shutil.which("xdotool"):
                where = subprocess.run(["xdotool", "getmouselocation"], env=dict(os.environ, DISPLAY=server.display),
                                       capture_output=True, text=True, timeout=30).stdout
                self.assertTrue(where.startswith("x:17 y:23 "), where)

    def test_first_primitive_succeeds_on_demand(self):
        # Opening the display is the first GUI primitive: it binds the module
        # and its answer must reach the caller with the caller's stack intact.
        program_image(self.tmp.name, OPEN_FIRST, "OpenFirst", "gui.im")
        with Xvfb() as server:
            code, out, err = run(["-noherald", self.image, server.display], cwd=self.tmp.name)
            self.assertEqual((code, err), (0, ""), out)
            self.assertEqual(out.splitlines(), [
                "before: 7",
                "display: GraphicsDisplay",
                "handle: ByteArray",
                "after: 8",
                "depth: true",
                "name: 'X11'",
            ])


# The first GUI primitive is 960, inside an expression with values pushed
# around it.
OPEN_FIRST = r"""
Object subclass: #OpenFirst
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Test'!

!OpenFirst class methodsFor: 'running'!
start
	| all display |
	all := self triple: 7 with: (GraphicsDisplay open: self commandLine last) with: 8.
	display := all at: 2.
	self show: 'before' value: all first.
	self show: 'display' value: display class.
	self show: 'handle' value: display handle class.
	self show: 'after' value: all last.
	self show: 'depth' value: (display depthAndBitsPerPixel isKindOf: Array).
	self show: 'name' value: self platformName.
	Smalltalk quit
!
triple: a with: b with: c
	^(Array new: 3) at: 1 put: a; at: 2 put: b; at: 3 put: c; yourself
!
""" + HELPERS + r"""! !
"""


if __name__ == "__main__":
    unittest.main()

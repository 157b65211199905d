"""The display and window primitives given receivers and arguments they
were not made for, on a private Xvfb: before any display is open (forged
handles, immediates, objects of every shape) and with one open (destroyed
windows, pixmaps where windows belong, windows where displays belong, out
of range sizes and kinds, strings with NULs). Each answers what the table
says, the engine neither crashes nor hangs, and X protocol errors caused by
the image's values are reported without ending the engine.

Every primitive is reached through a probe method of Object that names it
(`x906: a b: b c: c d: d e: e f: f`) and answers {#fail. ec} when it fails;
the program prints `label=answer` lines, answer being the failure value
(entry k of the kernel's PrimitiveErrorCodes is -(k + 1)) or what the
primitive answered (`ok` for the receiver itself, the class name for other
objects)."""
import os
import unittest

from imagefile import primitive_probes, program_image
from qm import EngineTestCase, run
from xserver import Xvfb

NUMBERS = {
    0: [705, 940, 942, 944, 948, 953, 954, 955, 962, 963, 971, 950],
    1: [960, 910, 912, 951, 959, 900],
    2: [911, 943, 952, 1110],
    4: [907],
    6: [906],
}

PROGRAM = r"""
Object subclass: #XChecks
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'XChecks'!

Object subclass: #Disp
	instanceVariableNames: 'handle'
	classVariableNames: ''
	package: 'XChecks'!

Object subclass: #Win
	instanceVariableNames: 'handle b c'
	classVariableNames: ''
	package: 'XChecks'!

Object subclass: #Two
	instanceVariableNames: 'handle b'
	classVariableNames: ''
	package: 'XChecks'!

Point subclass: #SubPoint
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'XChecks'!

!Object methodsFor: 'probes'!
%(probes)s
! !

!Disp class methodsFor: 'making'!
on: anObject
	^self new setHandle: anObject
! !

!Disp methodsFor: 'accessing'!
setHandle: anObject
	handle := anObject
!
handle
	^handle
! !

!Win class methodsFor: 'making'!
on: anObject
	^self new setHandle: anObject
! !

!Win methodsFor: 'accessing'!
setHandle: anObject
	handle := anObject
!
handle
	^handle
! !

!Two class methodsFor: 'making'!
on: anObject
	^self new setHandle: anObject
! !

!Two methodsFor: 'accessing'!
setHandle: anObject
	handle := anObject
! !

!XChecks class methodsFor: 'running'!
answerOf: result for: receiver
	(result class == Array and: [result size = 2 and: [result first == #fail]]) ifTrue: [^result last printString].
	result == receiver ifTrue: [^'ok'].
	^result class name
!
check: label on: receiver do: aBlock
	| answer |
	answer := [self answerOf: (aBlock value: receiver) for: receiver] on: Error do: [:e | e return: 'error'].
	Transcript show: label , '=' , answer; cr
!
everyPrimitive: label on: r
	self check: label , '.705' on: r do: [:x | x x705].
	self check: label , '.910' on: r do: [:x | x x910: nil].
	self check: label , '.911' on: r do: [:x | x x911: 'abc' b: nil].
	self check: label , '.912' on: r do: [:x | x x912: 1 @ 1].
	self check: label , '.906' on: r do: [:x | x x906: 10 @ 10 b: 50 @ 50 c: nil d: nil e: 2 f: nil].
	self check: label , '.907' on: r do: [:x | x x907: 10 b: 10 c: 100 d: 100].
	self check: label , '.940' on: r do: [:x | x x940].
	self check: label , '.942' on: r do: [:x | x x942].
	self check: label , '.943' on: r do: [:x | x x943: 10 @ 10 b: 50 @ 50].
	self check: label , '.944' on: r do: [:x | x x944].
	self check: label , '.948' on: r do: [:x | x x948].
	self check: label , '.951' on: r do: [:x | x x951: r].
	self check: label , '.952' on: r do: [:x | x x952: 'a' b: 'b'].
	self check: label , '.953' on: r do: [:x | x x953].
	self check: label , '.954' on: r do: [:x | x x954].
	self check: label , '.955' on: r do: [:x | x x955].
	self check: label , '.959' on: r do: [:x | x x959: 0].
	self check: label , '.962' on: r do: [:x | x x962].
	self check: label , '.963' on: r do: [:x | x x963].
	self check: label , '.1110' on: r do: [:x | x x1110: r b: r]
!
withoutDisplay
	| zeros forged |
	zeros := ByteArray new: 28.
	forged := ByteArray new: 28.
	forged at: 1 put: 1; at: 9 put: 16r78; at: 10 put: 16r56; at: 11 put: 16r34; at: 12 put: 16r12.
	{'nil' -> nil. 'small' -> 3. 'char' -> $a. 'string' -> 'abcd'. 'array' -> #(1 2).
	 'dispNil' -> (Disp on: nil). 'dispSmall' -> (Disp on: 7). 'dispShort' -> (Disp on: #[1 2]).
	 'dispForged' -> (Disp on: #[16r78 16r56 16r34 16r12]). 'dispString' -> (Disp on: 'abcd').
	 'dispPointers' -> (Disp on: (Array new: 4)). 'winZeros' -> (Win on: zeros). 'winForged' -> (Win on: forged).
	 'winShort' -> (Win on: (ByteArray new: 27)). 'twoSlots' -> (Two on: forged).
	 'indexed' -> (Array with: forged with: nil)}
		do: [:each | self everyPrimitive: each key on: each value]
!
withDisplay
	| d w p m pix freed gone other stale |
	self check: 'open.nul' on: nil do: [:x | x x960: ('%(display)s' , (String with: (Character value: 0)) , 'x')].
	self check: 'open.long' on: nil do: [:x | x x960: (String new: 300 withAll: $x)].
	self check: 'open.bytes' on: nil do: [:x | x x960: #[58 48]].
	self check: 'open.small' on: nil do: [:x | x x960: 42].
	d := Disp on: (nil x960: nil).
	w := Win on: (d x906: 10 @ 10 b: 50 @ 50 c: nil d: nil e: 2 f: nil).
	p := Win on: (d x906: 10 @ 10 b: 50 @ 50 c: nil d: nil e: 0 f: nil).
	m := Win on: (d x906: 10 @ 10 b: 50 @ 50 c: nil d: nil e: 6 f: nil).
	gone := Win on: (d x906: 10 @ 10 b: 50 @ 50 c: nil d: nil e: 2 f: nil).
	stale := Win on: gone handle copy.
	self check: 'destroy' on: gone do: [:x | x x940].
	pix := Win on: (d x900: 16 @ 16).
	freed := Win on: (d x900: 16 @ 16).
	self check: 'free' on: freed do: [:x | x x971].
	other := Win on: (w handle copy at: 17 put: 1; yourself).
	self check: 'bell' on: d do: [:x | x x705].
	self check: 'sel.string' on: d do: [:x | x x910: 'x'].
	self check: 'sel.float' on: d do: [:x | x x910: 1.5].
	self check: 'sel.huge' on: d do: [:x | x x910: 536870911].
	self check: 'sel.negative' on: d do: [:x | x x910: -1].
	self check: 'set.bytes' on: d do: [:x | x x911: #[1 2 3] b: nil].
	self check: 'set.which' on: d do: [:x | x x911: 'a' b: 'x'].
	self check: 'set.nul' on: d do: [:x | x x911: ('a' , (String with: (Character value: 0)) , 'b') b: 1].
	self check: 'set.huge' on: d do: [:x | x x911: 'a' b: -536870912].
	self check: 'mouse.float' on: d do: [:x | x x912: 3 @ 4.5].
	self check: 'mouse.sub' on: d do: [:x | x x912: (SubPoint new setX: 3 y: 4)].
	self check: 'mouse.nil' on: d do: [:x | x x912: nil].
	self check: 'mouse.huge' on: d do: [:x | x x912: 536870911 @ -536870912].
	self check: 'create.kind8' on: d do: [:x | x x906: 10 @ 10 b: 50 @ 50 c: nil d: nil e: 8 f: nil].
	self check: 'create.kindNeg' on: d do: [:x | x x906: 10 @ 10 b: 50 @ 50 c: nil d: nil e: -1 f: nil].
	self check: 'create.kindHigh' on: d do: [:x | x x906: 10 @ 10 b: 50 @ 50 c: nil d: nil e: 16rFFFF f: nil].
	self check: 'create.kindFloat' on: d do: [:x | x x906: 10 @ 10 b: 50 @ 50 c: nil d: nil e: 2.0 f: nil].
	self check: 'create.origin' on: d do: [:x | x x906: 10 b: 50 @ 50 c: nil d: nil e: 2 f: nil].
	self check: 'create.zero' on: d do: [:x | x x906: 10 @ 10 b: 0 @ 50 c: nil d: nil e: 2 f: nil].
	self check: 'create.huge' on: d do: [:x | x x906: 10 @ 10 b: 100000 @ 50 c: nil d: nil e: 2 f: nil].
	self check: 'create.far' on: d do: [:x | x x906: 536870911 @ 10 b: 50 @ 50 c: nil d: nil e: 2 f: nil].
	self check: 'create.inverted' on: d do: [:x | x x906: 10 @ 10 b: 50 @ 50 c: 60 @ 60 d: 40 @ 40 e: 2 f: nil].
	self check: 'create.minFloat' on: d do: [:x | x x906: 10 @ 10 b: 50 @ 50 c: 1.5 @ 2 d: nil e: 2 f: nil].
	self check: 'create.parentGone' on: d do: [:x | x x906: 10 @ 10 b: 50 @ 50 c: nil d: nil e: 1 f: stale].
	self check: 'create.parentPixmap' on: d do: [:x | x x906: 10 @ 10 b: 50 @ 50 c: nil d: nil e: 1 f: pix].
	self check: 'create.parentSmall' on: d do: [:x | x x906: 10 @ 10 b: 50 @ 50 c: nil d: nil e: 1 f: 3].
	self check: 'create.onWindow' on: w do: [:x | x x906: 10 @ 10 b: 50 @ 50 c: nil d: nil e: 2 f: nil].
	self check: 'create.parent' on: d do: [:x | x x906: 10 @ 10 b: 50 @ 50 c: nil d: nil e: 1 f: w].
	self check: 'limits.halfNil' on: w do: [:x | x x907: nil b: 10 c: nil d: nil].
	self check: 'limits.negative' on: w do: [:x | x x907: -1 b: -1 c: nil d: nil].
	self check: 'limits.float' on: w do: [:x | x x907: nil b: nil c: 1.5 d: 3].
	self check: 'limits.popup' on: p do: [:x | x x907: nil b: nil c: 400 d: 300].
	self check: 'limits.menu' on: m do: [:x | x x907: nil b: nil c: 400 d: 300].
	self check: 'limits.max' on: w do: [:x | x x907: nil b: nil c: 400 d: 300].
	self check: 'limits.huge' on: w do: [:x | x x907: 1 b: 1 c: 536870911 d: 536870911].
	self check: 'move.zero' on: w do: [:x | x x943: 10 @ 10 b: 0 @ 5].
	self check: 'move.small' on: w do: [:x | x x943: 3 b: 50 @ 50].
	self check: 'move.huge' on: w do: [:x | x x943: 536870911 @ -536870912 b: 536870911 @ 536870911].
	self check: 'move.back' on: w do: [:x | x x943: 10 @ 10 b: 50 @ 50].
	self check: 'icon.pixmap' on: w do: [:x | x x951: pix].
	self check: 'icon.freed' on: w do: [:x | x x951: freed].
	self check: 'icon.window' on: w do: [:x | x x951: w].
	self check: 'icon.nil' on: w do: [:x | x x951: nil].
	self check: 'icon.mask' on: w do: [:x | x x1110: pix b: pix].
	self check: 'icon.maskNil' on: w do: [:x | x x1110: pix b: nil].
	self check: 'labels.nul' on: w do: [:x | x x952: (String with: $a with: (Character value: 0)) b: (String new: 3)].
	self check: 'labels.small' on: w do: [:x | x x952: 'a' b: 3].
	self check: 'labels.bytes' on: w do: [:x | x x952: #[1 2] b: 'b'].
	self check: 'background.negative' on: w do: [:x | x x959: -1].
	self check: 'background.string' on: w do: [:x | x x959: 'x'].
	self check: 'background.huge' on: w do: [:x | x x959: 536870911].
	self check: 'stack.window' on: w do: [:x | x x955].
	{'stale' -> stale. 'pixmap' -> pix. 'freed' -> freed. 'otherKind' -> other. 'display' -> d}
		do: [:each | self everyPrimitive: each key on: each value].
	Transcript show: 'geometry=' , ((w x942) copyFrom: 3 to: 6) printString; cr.
	Transcript show: 'stack=' , (d x955) size printString; cr.
	self check: 'sync' on: d do: [:x | x x950]
!
start
	self withoutDisplay.
	self withDisplay.
	Transcript show: 'end'; cr.
	Smalltalk quit
! !
"""


# What each primitive answers for a receiver it cannot use: entry 4 (bad
# receiver) for the selection, pointer and iconify primitives, entry 0 for
# the others.
RECEIVER_FAILURES = {705: "-1", 910: "-5", 911: "-5", 912: "-5", 906: "-1", 907: "-1", 940: "-1", 942: "-1",
                     943: "-1", 944: "-1", 948: "-1", 951: "-1", 952: "-1", 953: "-1", 954: "-1", 955: "-1",
                     959: "-1", 962: "-5", 963: "-1", 1110: "-1"}
UNUSABLE_RECEIVERS = ["nil", "small", "char", "string", "array", "dispNil", "dispSmall", "dispShort", "dispForged",
                      "dispString", "dispPointers", "winZeros", "winForged", "winShort", "twoSlots", "indexed",
                      "stale", "pixmap", "freed", "otherKind"]
DISPLAY_RECEIVER = dict(RECEIVER_FAILURES)
DISPLAY_RECEIVER.update({705: "ok", 910: "ByteString", 911: "ok", 912: "ok", 906: "ByteArray", 955: "Array"})
ARGUMENTS = {
    # 960: names refused before anything is opened.
    "open.nul": "-4", "open.long": "-4", "open.bytes": "-4", "open.small": "-4",
    "destroy": "ok", "free": "ok", "bell": "ok",
    "sel.string": "-4", "sel.float": "-4", "sel.huge": "UndefinedObject", "sel.negative": "UndefinedObject",
    "set.bytes": "-4", "set.which": "-4", "set.nul": "ok", "set.huge": "ok",
    "mouse.float": "-4", "mouse.sub": "-4", "mouse.nil": "-4", "mouse.huge": "ok",
    "create.kind8": "-1", "create.kindNeg": "-1", "create.kindHigh": "-1", "create.kindFloat": "-1",
    "create.origin": "-1", "create.zero": "-1", "create.huge": "-1", "create.far": "-1", "create.inverted": "-1",
    "create.minFloat": "-1", "create.parentGone": "-1", "create.parentPixmap": "-1", "create.parentSmall": "-1",
    "create.onWindow": "-1", "create.parent": "ByteArray",
    "limits.halfNil": "-1", "limits.negative": "-1", "limits.float": "-1", "limits.popup": "-1",
    "limits.menu": "-1", "limits.max": "ok", "limits.huge": "ok",
    "move.zero": "-1", "move.small": "-1", "move.huge": "ok", "move.back": "ok",
    "icon.pixmap": "ok", "icon.freed": "-1", "icon.window": "-1", "icon.nil": "-1", "icon.mask": "ok",
    "icon.maskNil": "-1",
    "labels.nul": "ok", "labels.small": "-1", "labels.bytes": "-1",
    "background.negative": "-1", "background.string": "-1", "background.huge": "ok",
    "stack.window": "-1",
    # The window as moved back (unmapped: true), and w, p, m, the child
    # of w and the window the display row made.
    "geometry": "#(50 50 24 true)", "stack": "5", "sync": "ok",
}


def expected():
    answers = dict(ARGUMENTS)
    for receiver in UNUSABLE_RECEIVERS:
        answers.update(("%s.%d" % (receiver, n), code) for n, code in RECEIVER_FAILURES.items())
    answers.update(("display.%d" % n, code) for n, code in DISPLAY_RECEIVER.items())
    return answers


class X11PrimitiveChecks(EngineTestCase):
    def test_wrong_receivers_and_arguments_fail_cleanly(self):
        directory = self.tmp.name
        with Xvfb() as server:
            probes = primitive_probes("x", NUMBERS)
            image = program_image(directory, PROGRAM % {"probes": probes, "display": server.display}, "XChecks")
            env = dict(os.environ, DISPLAY=server.display)
            env.pop("XMODIFIERS", None)
            status, out, err = run(["-noherald", image], cwd=directory, env=env, timeout=300)
        lines = out.splitlines()
        answers = dict(line.split("=", 1) for line in lines if "=" in line and not line.startswith("\t"))
        self.assertEqual((status, lines[-1:]), (0, ["end"]), out + err)
        self.assertEqual(answers, expected())


if __name__ == "__main__":
    unittest.main()

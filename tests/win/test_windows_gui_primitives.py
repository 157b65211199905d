"""The window, pixmap and handle-registry primitives of the Windows GUI
program, called by number from an image under wine on the shared Xvfb and
compared with a table.

Each primitive is reached through a probe method of Object named after it
(`g906: a b: b c: c d: d e: e f: f`) that answers its result, or
#(#fail code) when it fails. A row shows its value as it prints, a failure
as "entry K" (and "detail D" when the failure carries one). Rows whose label
is None set things up and show nothing. Every row runs in one program, so a
primitive that took the engine down shows as the rows after it missing.

Not repeated here: the drawing, pixel-read ranges and capture of
test_windows_graphics, the fonts, input method and clipboard text of
test_windows_interaction, the cursors of test_windows_text."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from imagefile import primitive_probes, program_image  # noqa: E402
from test_windows_program import CONSOLE_EXE  # noqa: E402
import winexec  # noqa: E402

ARITY = {
    0: [940, 941, 942, 944, 948, 953, 954, 955, 962, 963, 971, 776, 905],
    1: [900, 908, 951, 959],
    2: [916, 943, 952, 1110, 1111],
    4: [907],
    6: [906, 1100, 1102, 1103],
}


PROGRAM = r"""
Object subclass: #GuiProbe
	instanceVariableNames: 'handle width height'
	classVariableNames: ''
	package: 'GuiProbe'!

!GuiProbe class methodsFor: 'instance creation'!
on: aHandle
	^self new handle: aHandle
! !

!GuiProbe methodsFor: 'accessing'!
handle
	^handle
!
handle: anObject
	handle := anObject
!
id
	"The handle's registry id (its first word)."
	^(1 to: 4) inject: 0 into: [:sum :i | sum + ((handle at: i) bitShift: 8 * (i - 1))]
! !

!Object methodsFor: 'probes'!
%(probes)s
! !

!GuiProbe class methodsFor: 'running'!
shown: v
	"A failure as its entry (and detail), anything else as it prints."
	| code |
	((v isKindOf: Array) and: [v size = 2 and: [v first == #fail]]) ifFalse: [^v printString].
	code := v last.
	code isInteger ifTrue: [^'entry ' , (code negated - 1) printString].
	((code isKindOf: Array) and: [code size = 2]) ifFalse: [^'failed with ' , code printString].
	code first isNil ifTrue: [^'entry ' , (code last negated - 1) printString].
	^'entry ' , (code last negated - 1) printString , ' detail ' , code first printString
!
row: label value: v
	Transcript show: label; show: ' -> '; show: (self shown: v); cr
!
window: origin extent: extent type: type
	"A new window object, or the failure."
	| w answer |
	w := self on: (ByteArray new: 28).
	answer := w g906: origin b: extent c: nil d: nil e: type f: nil.
	(answer isKindOf: ByteArray) ifFalse: [^answer].
	^w handle: answer
!
pixmap: extent
	| p answer |
	p := self new.
	answer := p g900: extent.
	(answer isKindOf: ByteArray) ifFalse: [^answer].
	^p handle: answer
!
primSetErrorCodes: anArray
	<primitive: 401 error: ec>
	^self error: 'cannot set the error codes'
!
clientSize: w
	| g |
	g := w g942.
	^{g at: 3. g at: 4}
!
registryHolding: aPixmap
	"The engine's handle table: the ByteArray holding the pixmap's bitmap
	handle with the bitmap kind, at the start of one of its 12-byte entries."
	| native |
	native := aPixmap handle copyFrom: 5 to: 8.
	ByteArray allInstances do: [:b |
		(b size >= 1536 and: [b size \\ 12 = 0]) ifTrue: [
			1 to: b size by: 12 do: [:i |
				((b copyFrom: i to: i + 3) = native and: [(b copyFrom: i + 4 to: i + 7) = #[0 0 1 0]])
					ifTrue: [^b]]]].
	^nil
!
start
	| w v pm mask buffer widths answer pixmaps table display |
	"Failures carry their detail: {detail. code}."
	self primSetErrorCodes: ((1 to: 37) collect: [:k | Array with: nil with: k negated]) asArray.
%(rows)s
	Transcript show: 'end'; cr.
	Smalltalk quit
! !
"""


def program(rows):
    lines = []
    for label, expression, _ in rows:
        if label is None:
            lines.append("\t[%s] on: Error do: [:e | e return: (self row: 'set-up' value: #error)]." % expression)
        else:
            lines.append("\tself row: '%s' value: ([%s] on: Error do: [:e | e return: #error])."
                         % (label.replace("'", "''"), expression))
    return PROGRAM % {"probes": primitive_probes("g", ARITY), "rows": "\n".join(lines)}


NO_LIMITS = "c: nil d: nil e: 2 f: nil"

# (label, expression, expected); label None: a statement, nothing shown.
ROWS = [
    # Window creation: arguments, then the receiver's handle slot.
    ("create: origin not a Point", "(GuiProbe on: (ByteArray new: 28)) g906: 3 b: 200@100 " + NO_LIMITS,
     "entry 3 detail 1"),
    ("create: extent of Floats", "(GuiProbe on: (ByteArray new: 28)) g906: 10@20 b: 2.5@100 " + NO_LIMITS,
     "entry 3 detail 2"),
    ("create: a minimum that is no Point",
     "(GuiProbe on: (ByteArray new: 28)) g906: 10@20 b: 200@100 c: 5 d: nil e: 2 f: nil", "entry 3 detail 3"),
    ("create: a maximum of Floats",
     "(GuiProbe on: (ByteArray new: 28)) g906: 10@20 b: 200@100 c: nil d: 1.5@2 e: 2 f: nil", "entry 3 detail 4"),
    ("create: type nil",
     "(GuiProbe on: (ByteArray new: 28)) g906: 10@20 b: 200@100 c: nil d: nil e: nil f: nil", "entry 3 detail 5"),
    ("create: handle slot of pointers", "(GuiProbe on: (Array new: 7)) g906: 10@20 b: 200@100 " + NO_LIMITS,
     "entry 0"),
    ("create: an immediate receiver", "3 g906: 10@20 b: 200@100 " + NO_LIMITS, "entry 0"),
    (None, "w := GuiProbe window: 10@20 extent: 200@100 type: 2", None),
    ("create", "w handle size", "28"),
    ("handle (941)", "w g941 isInteger", "true"),
    ("show (944)", "(w g944) == w", "true"),
    ("geometry (942)", "{(w g942) size. (w g942) at: 6. ((w g942) at: 7) class}", "#(7 false Float)"),
    ("client size", "GuiProbe clientSize: w", "#(200 100)"),
    # Moving and resizing: client coordinates, the frame is added.
    ("move and resize (943)", "(w g943: 30@40 b: 150@80) == w", "true"),
    ("client size after 943", "GuiProbe clientSize: w", "#(150 80)"),
    ("943: extent not a Point", "w g943: 30@40 b: 150", "entry 3 detail 2"),
    ("943: origin of Floats", "w g943: 1.5@40 b: 150@80", "entry 3 detail 1"),
    # Track sizes: SmallIntegers or nil, a pair both or neither.
    ("size limits (907)", "(w g907: 50 b: 40 c: nil d: nil) == w", "true"),
    ("907: half a pair", "w g907: 50 b: nil c: nil d: nil", "entry 3 detail 2"),
    ("907: half the maximum", "w g907: nil b: nil c: nil d: 300", "entry 3 detail 4"),
    ("907: a String", "w g907: 'x' b: 1 c: nil d: nil", "entry 3 detail 1"),
    ("907: a Float maximum", "w g907: nil b: nil c: 1.5 d: 2", "entry 3 detail 3"),
    ("label (952)", "(w g952: 'Probe' b: 'icon') == w", "true"),
    ("952: label no String", "w g952: 42 b: 'icon'", "entry 3 detail 1"),
    ("952: icon label of pointers", "w g952: 'Probe' b: #(1 2)", "entry 3 detail 2"),
    ("background (959)", "(w g959: 16rFF00) == w", "true"),
    ("959: negative colour", "(w g959: -16rFF) == w", "true"),
    ("959: nil colour", "w g959: nil", "entry 3 detail 1"),
    ("raise (953)", "(w g953) == w", "true"),
    ("lower (954)", "(w g954) == w", "true"),
    ("stacking order (955) holds the window", "(3 g955) includes: w id", "true"),
    ("window at (1111): x nil", "3 g1111: nil b: 2", "entry 3 detail 1"),
    ("window at: y a Float", "3 g1111: 2 b: 2.5", "entry 3 detail 2"),
    ("window at a point off every screen", "3 g1111: -100000 b: -100000", "nil"),
    # Icons: from a registered bitmap, with or without a mask.
    (None, "pm := GuiProbe pixmap: 16@16", None),
    (None, "mask := GuiProbe pixmap: 16@16", None),
    ("icon (951) of a non-pixmap", "w g951: 3", "entry 0"),
    ("icon (951) on a non-window", "3 g951: pm", "entry 0"),
    ("icon (951)", "(w g951: pm) == w", "true"),
    ("icon again replaces it", "(w g951: pm) == w", "true"),
    ("icon and mask (1110) on a non-window", "3 g1110: pm b: mask", "entry 4"),
    ("1110: pixmap no pixmap", "w g1110: 3 b: mask", "entry 3 detail 1"),
    ("1110: mask no pixmap", "w g1110: pm b: 'mask'", "entry 3 detail 2"),
    ("icon and mask (1110)", "(w g1110: pm b: mask) == w", "true"),
    ("minimize (962)", "(w g962) == w", "true"),
    ("restore (963)", "(w g963) == w", "true"),
    ("hide (948)", "(w g948) == w", "true"),
    # Destroyed, forged and foreign handles name no window.
    ("destroy (940)", "(w g940) == w", "true"),
    ("941 after destroy", "w g941", "entry 0"),
    ("942 after destroy", "w g942", "entry 0"),
    ("943 after destroy", "w g943: 30@40 b: 150@80", "entry 0"),
    ("907 after destroy", "w g907: 50 b: 40 c: nil d: nil", "entry 0"),
    ("destroy again", "w g940", "entry 0"),
    ("a handle of zeros", "(GuiProbe on: (ByteArray new: 28)) g941", "entry 0"),
    ("a pixmap's handle as a window", "pm g944", "entry 0"),
    ("a short handle", "(GuiProbe on: (ByteArray new: 27)) g944", "entry 0"),
    ("a forged window handle",
     "(GuiProbe on: ((ByteArray new: 28) at: 5 put: 16r34; at: 6 put: 16r12; yourself)) g944", "entry 0"),
    ("an icon for a destroyed window", "w g951: pm", "entry 0"),
    # Pixel reads and character widths never write into an immutable object.
    (None, "(buffer := ByteArray new: 1024 withAll: 7) beImmutable", None),
    ("read a pixmap into an immutable buffer", "pm g1100: 0 b: 0 c: 2 d: 2 e: buffer f: 1", "entry 23"),
    ("read a part into an immutable buffer", "pm g1100: 1 b: 1 c: 2 d: 2 e: buffer f: 1", "entry 23"),
    (None, "w := GuiProbe window: 10@20 extent: 40@30 type: 2", None),
    (None, "w g944", None),
    ("read a window into an immutable buffer", "w g1102: 0 b: 0 c: 2 d: 2 e: buffer f: 1", "entry 23"),
    ("read the screen into an immutable buffer", "3 g1103: 0 b: 0 c: 2 d: 2 e: buffer f: 1", "entry 23"),
    ("the immutable buffer keeps its bytes", "(buffer asArray reject: [:b | b = 7]) size", "0"),
    ("read a window into a buffer", "(w g1102: 0 b: 0 c: 2 d: 2 e: (ByteArray new: 64) f: 1) first", "#()"),
    ("read a pixmap into a buffer", "pm g1100: 0 b: 0 c: 2 d: 2 e: (ByteArray new: 64) f: 1", "#(#() nil)"),
    (None, "(widths := Array new: 3) beImmutable", None),
    (None, "answer := (GuiProbe on: (ByteArray new: 12)) g908: 'Arial~-12~400~0~0~0~ansi~4'", None),
    ("widths into an immutable Array (916)", "(GuiProbe on: answer first) g916: 65 b: widths", "entry 23"),
    ("the immutable Array keeps its slots", "widths", "#(nil nil nil)"),
    ("widths into an Array",
     "widths := Array new: 3. (GuiProbe on: answer first) g916: 65 b: widths. "
     "(widths select: [:e | e isInteger and: [e > 0]]) size", "3"),
    # Clipboard pictures: a copy goes to the clipboard and comes back as a
    # new pixmap; text replaces it.
    (None, "pm := GuiProbe pixmap: 5@3", None),
    ("put a picture (776) of a non-pixmap", "3 g776", "entry 4"),
    ("put a picture (776) of a window", "w g776", "entry 4"),
    ("put a picture (776)", "(pm g776) == pm", "true"),
    ("take the picture (905)", "answer := 3 g905. {answer size. answer at: 2. answer at: 3. (answer at: 1) size}",
     "#(3 5 3 28)"),
    ("the taken picture frees", "((GuiProbe on: (answer at: 1)) g971) class", "GuiProbe"),
    (None, "display := Display open", None),
    (None, "display clipboardText: 'text'", None),
    ("take a picture from a clipboard of text", "3 g905", "entry 0"),
    ("free a pixmap (971)", "((GuiProbe pixmap: 2@2) g971) class", "GuiProbe"),
    ("free a pixmap twice", "v := GuiProbe pixmap: 2@2. v g971. v g971", "entry 0"),
    ("900: extent 0", "GuiProbe pixmap: 0@5", "entry 3"),
    ("900: extent nil", "GuiProbe pixmap: nil", "entry 3"),
    # The registry grows past its first 128 entries; ids stay distinct.
    (None, "pixmaps := (1 to: 130) collect: [:i | GuiProbe pixmap: 1@1]", None),
    ("130 pixmaps, distinct ids", "(pixmaps inject: Set new into: [:ids :p | ids add: p id; yourself]) size", "130"),
    ("every pixmap frees", "(pixmaps select: [:p | p g971 == p]) size", "130"),
    # The image can reach the engine's table and exchange it with any
    # object: the registry then knows none of its handles, and registers
    # again in a table of its own.
    (None, "pm := GuiProbe pixmap: 2@2", None),
    (None, "table := GuiProbe registryHolding: pm", None),
    ("the table is found", "table notNil", "true"),
    (None, "table become: (ByteArray new: 4)", None),
    ("a pixmap of the exchanged table", "pm g971", "entry 0"),
    ("a window of the exchanged table", "w g941", "entry 0"),
    ("a pixmap after the exchange", "(v := GuiProbe pixmap: 3@3) handle size", "28"),
    ("it frees", "(v g971) == v", "true"),
    ("a window after the exchange", "(w := GuiProbe window: 10@20 extent: 40@30 type: 2) g941 isInteger", "true"),
]


class GuiPrimitivesUnderWine(unittest.TestCase):
    def test_window_pixmap_and_registry_primitives(self):
        screen = winexec.shared(self)
        with tempfile.TemporaryDirectory() as directory:
            image = program_image(directory, program(ROWS), "GuiProbe")
            done = screen.run(CONSOLE_EXE, "-noherald", os.path.basename(image), cwd=directory, timeout=900)
        shown = dict(line.split(" -> ", 1) for line in done.stdout.splitlines() if " -> " in line)
        self.assertNotIn("set-up", shown, "a set-up statement failed")
        for label, _, expected in ROWS:
            if label is not None:
                with self.subTest(label):
                    self.assertEqual(shown.get(label), expected)
        self.assertIn("end", done.stdout.splitlines(), done.stdout + done.stderr)
        self.assertEqual(done.returncode, 0, done.stderr)


if __name__ == "__main__":
    unittest.main()

"""Bit-block transfer (933 copies from a bitmap or from nothing, 934 tiles a
32 by 32 pattern) in the real engine, on an image the builder makes.

Each case builds a destination ByteArray d, calls the primitive through a
probe and answers {#ok or the failure value. d's bytes afterwards}; a
failure value is -(k + 1) for entry k (entry 0 is -1, entry 23 -24). The
bytes a successful call leaves are computed here, pixel by pixel (pixel x of
a row is bit 7 - x mod 8 of byte x div 8), from the bytes before the call:
source and destination may be the same body, read under two rasters."""
import unittest

from imagefile import program_image
from qm import EngineTestCase, run

PROGRAM = r"""
Object subclass: #BltChecks
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'BltChecks'!

!Object methodsFor: 'probes'!
p933: a b: b c: c d: d e: e f: f g: g h: h i: i j: j k: k l: l
	<primitive: 933 error: ec>
	^ec
!
p934: a b: b c: c d: d e: e f: f g: g h: h i: i j: j k: k l: l
	<primitive: 934 error: ec>
	^ec
!
p1064: a
	<primitive: 1064 error: ec>
	^ec
! !

!BltChecks class methodsFor: 'helpers'!
bytes: codes
	| b |
	b := ByteArray new: codes size.
	1 to: codes size do: [:i | b at: i put: (codes at: i)].
	^b
!
frozen: codes
	| b |
	b := self bytes: codes.
	b p1064: true.
	^b
!
blt: n on: d with: a
	| r |
	r := n = 933
		ifTrue: [d p933: (a at: 1) b: (a at: 2) c: (a at: 3) d: (a at: 4) e: (a at: 5) f: (a at: 6) g: (a at: 7) h: (a at: 8) i: (a at: 9) j: (a at: 10) k: (a at: 11) l: (a at: 12)]
		ifFalse: [d p934: (a at: 1) b: (a at: 2) c: (a at: 3) d: (a at: 4) e: (a at: 5) f: (a at: 6) g: (a at: 7) h: (a at: 8) i: (a at: 9) j: (a at: 10) k: (a at: 11) l: (a at: 12)].
	^{r == d ifTrue: [#ok] ifFalse: [r].
	  d class == ByteArray ifTrue: [self codes: d] ifFalse: [nil]}
!
codes: b
	| a |
	a := Array new: b size.
	1 to: b size do: [:i | a at: i put: (b at: i)].
	^a
!
check: label do: aBlock
	| answer |
	answer := [aBlock value] on: Error do: [:e | e return: 'error ' , e messageText].
	Transcript show: label , '=' , answer printString; cr
! !

!BltChecks class methodsFor: 'running'!
start
%(cases)s
	Transcript show: 'end'; cr.
	Smalltalk quit
! !
"""


def data(n, seed):
    return [(i * 37 + seed * 101 + 5) & 255 for i in range(n)]


def pixel(body, raster, x, y):
    return (body[y * 4 * raster + x // 8] >> (7 - x % 8)) & 1


def blt(dst, dr, dx, dy, src, sr, sx, sy, w, h, rule, pattern=False):
    """The bytes after combining; src None is a source of all ones, "d" the
    destination's own body. Every source pixel is read before any is written."""
    out = list(dst)
    body = dst if src == "d" else src
    for j in range(h):
        for i in range(w):
            if body is None:
                s = 1
            elif pattern:
                s = pixel(body, 1, (sx + i) % 32, (sy + j) % 32)
            else:
                s = pixel(body, sr, sx + i, sy + j)
            x, y = dx + i, dy + j
            d = pixel(dst, dr, x, y)
            v = (rule >> (3 - 2 * s - d)) & 1
            k = y * 4 * dr + x // 8
            out[k] = (out[k] & ~(0x80 >> (x % 8))) | (v << (7 - x % 8))
    return out


def st_list(values):
    return "#(%s)" % " ".join(str(v) for v in values)


def answer(result, body):
    return "#(%s %s)" % (result, "nil" if body is None else st_list(body))


class Cases:
    def __init__(self):
        self.items, self.answers = [], []

    def add(self, prim, dst, args, result, body):
        """dst: Smalltalk for the destination; args: the twelve arguments as
        Smalltalk (d names the destination)."""
        self.items.append("[| d | d := %s. self blt: %d on: d with: {%s}] value" % (dst, prim, ". ".join(args)))
        self.answers.append(answer(result, body))

    def ok(self, prim, dst_codes, args, pattern=False):
        """A call that succeeds; args are numbers except the source (index 4):
        None, "d", or a list of codes."""
        src = args[4]
        text = [str(a) for a in args]
        text[4] = "nil" if src is None else "d" if src == "d" else "(self bytes: %s)" % st_list(src)
        dr, _, dx, dy, _, sr, _, sx, sy, w, h, rule = args
        want = blt(dst_codes, dr, dx, dy, src, sr, sx, sy, w, h, rule, pattern)
        self.add(prim, "self bytes: %s" % st_list(dst_codes), text, "#ok", want)

    def fails(self, prim, dst, args, code, body):
        self.add(prim, dst, [str(a) for a in args], code, body)

    def statements(self, label):
        return "".join("\tself check: '%s %d' do: [%s].\n" % (label, n, item) for n, item in enumerate(self.items))

    def expected(self, label):
        return {"%s %d" % (label, n): a for n, a in enumerate(self.answers)}


def copy_cases():
    c = Cases()
    d16, s16 = data(16, 1), data(16, 2)
    one = [0x80, 0, 0, 0]
    c.ok(933, [0, 0, 0, 0], [1, 32, 5, 0, one, 1, 32, 0, 0, 1, 1, 3])
    for rule in range(16):
        h = 2 if rule % 2 else 1
        c.ok(933, d16, [2, 64, 3, 0, s16, 2, 64, 17, 2 - h, 45, h, rule])
        c.ok(933, d16, [2, 60, 30, 1, None, 1, 1, 0, 0, 30, 1, rule])
    # Within one body: one row down, one pixel right, up and left, and under
    # two rasters (rows of one word read as rows of two, and back).
    for args in ([1, 32, 0, 1, "d", 1, 32, 0, 0, 32, 3, 3], [2, 64, 1, 0, "d", 2, 64, 0, 0, 63, 2, 3],
                 [2, 64, 0, 0, "d", 2, 64, 9, 1, 50, 1, 6], [2, 64, 32, 0, "d", 1, 32, 0, 0, 32, 2, 3],
                 [1, 32, 0, 1, "d", 2, 64, 0, 0, 32, 1, 3], [1, 32, 3, 0, "d", 2, 64, 33, 0, 29, 2, 12],
                 [2, 64, 5, 0, "d", 1, 32, 0, 1, 27, 2, 7]):
        c.ok(933, d16, args)
    # An empty rectangle answers before any bound is looked at.
    c.ok(933, d16, [2, 1000, -7, 99, "d", 0, 0, -1, -1, 0, 5, 99])
    c.ok(933, d16, [2, 64, 0, 0, None, 1, 1, 0, 0, 5, 0, 3])
    return c


def pattern_cases():
    c = Cases()
    tile, d48 = data(128, 3), data(48, 4)
    for sx, sy, rule in ((40, 0, 3), (0, -1, 3), (-37, 70, 6), (536870911, -536870912, 7), (5, 31, 10), (0, 0, 0)):
        c.ok(934, d48, [3, 96, 13, 1, tile, 1, 32, sx, sy, 70, 3, rule], pattern=True)
    # A 32-word bitmap tiled with itself one row down shows its rows as they were.
    c.ok(934, tile, [1, 32, 0, 1, "d", 1, 32, 0, 0, 32, 31, 3], pattern=True)
    return c


def failure_cases():
    c = Cases()
    d16 = data(16, 5)
    dst = "self bytes: %s" % st_list(d16)
    src = "(self bytes: %s)" % st_list(data(16, 6))
    good = ["2", "64", "0", "0", src, "2", "64", "0", "0", "32", "2", "3"]
    big = str(2 ** 40)
    bad = {
        0: ["0", "-1", "536870911", "1.5", "nil", big],
        1: ["0", "-5", "65", "$a"],
        2: ["-1", "33", "-536870912", big],
        3: ["-1", "1", "536870911"],
        4: ["#(1 2 3)", "3", "$a"],
        5: ["0", "-1", "3", "536870911"],
        6: ["0", "65", "31"],
        7: ["-1", "33", "536870911"],
        8: ["-1", "1"],
        9: ["65", "536870911"],
        10: ["3", "536870911"],
        11: ["-1", "16", "536870911", "nil"],
    }
    for index, values in bad.items():
        for value in values:
            args = list(good)
            args[index] = value
            c.fails(933, dst, args, -1, d16)
    # A source body too small for one row; receivers that are not bitmaps.
    c.fails(933, dst, good[:4] + ["(self bytes: #(1 2 3 4))"] + good[5:], -1, d16)
    for receiver in ("#(1 2 3 4)", "3", "nil", "$a"):
        c.fails(933, receiver, good, -1, None)
    # Immutable receivers fail with entry 23 only when the bounds hold.
    frozen = "self frozen: %s" % st_list(d16)
    c.fails(933, frozen, good, -24, d16)
    c.fails(933, frozen, good[:3] + ["1"] + good[4:], -1, d16)
    # The pattern: exactly one word of raster, 32 pixels, 32 words.
    tile = "(self bytes: %s)" % st_list(data(128, 7))
    pgood = ["2", "64", "0", "0", tile, "1", "32", "0", "0", "64", "2", "3"]
    for index, value in ((5, "2"), (6, "31"), (4, "(ByteArray new: 124)"), (4, "(ByteArray new: 132)"), (4, "nil"),
                         (4, "#(1 2)"), (4, "3"), (11, "16"), (9, "65"), (0, "0"), (7, "1.5")):
        args = list(pgood)
        args[index] = value
        c.fails(934, dst, args, -1, d16)
    c.fails(934, frozen, pgood, -24, d16)
    return c


AREAS = [("copies", copy_cases), ("patterns", pattern_cases), ("failures", failure_cases)]


class BitBltPrimitives(EngineTestCase):
    def test_bitblt_primitives(self):
        areas = [(label, make()) for label, make in AREAS]
        text = PROGRAM % {"cases": "".join(c.statements(label) for label, c in areas)}
        directory = self.tmp.name
        image = program_image(directory, text, "BltChecks")
        status, out, err = run(["-noherald", image], cwd=directory, timeout=300)
        self.assertEqual((status, out.splitlines()[-1:]), (0, ["end"]), out + err)
        answers = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
        for label, c in areas:
            for case, want in c.expected(label).items():
                with self.subTest(case=case, source=c.items[int(case.split()[1])]):
                    self.assertEqual(answers.get(case), want)


if __name__ == "__main__":
    unittest.main()

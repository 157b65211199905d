"""Drawing, pixel reading, images, palette and text of the X11 module, on a
private Xvfb at depths 8, 16 and 24: the engine draws on pixmaps and reads
them back; the test reads the same pixmaps with the system's Xlib, draws
references with it, and checks both against a model of each shape."""
import ctypes
import os
import re
import subprocess
import tempfile
import unittest

from imagefile import build_image
from qm import RUN, SOURCE
from xserver import Xvfb
import xreader

HERE = os.path.dirname(os.path.abspath(__file__))

# What the program reports at every depth (failure values are {detail. code},
# code -(kind + 1)).
EXPECTED = {
    "994": "#()", "995": "#()", "995 clipped": "#()",
    "fixed": "#(11 2)", "974": "18000@6", "916": "#(6 6 6)", "916 past the font": "#(0 0)",
    "957 past 32767": "#(nil -20)", "978": "true", "978 none": "#(nil -11)", "908 none": "#(nil -11)",
    "980": "true", "980 again": "#(nil -5)", "957 released font": "#(9 -5)",
    "state of 13 slots": "#(nil -5)", "state with nil drawable": "#(1 -5)",
    "line width 70000": "#(6 -5)", "cap 0": "#(7 -5)", "cap 4": "#(7 -5)", "join 2": "a GraphicsContext",
    "clip x": "#(2 -5)", "paint negative": "#(10 -5)", "paint large": "a GraphicsContext",
    "paint 5 bytes": "#(10 -5)", "translation": "#(11 -5)", "pattern phase": "#(13 -5)",
    "extent 70000": "#(2 -4)", "origin out of range": "#(1 -4)", "float origin": "#(1 -4)",
    "arc start 600": "#(nil -4)", "arc start nil": "#(3 -4)", "arc sweep float": "a GraphicsContext",
    "polyline empty": "#(nil -4)", "polyline one point": "a GraphicsContext", "polyline of numbers": "#(nil -4)",
    "900 extent 0@10": "#(nil -4)", "900 float extent": "#(nil -4)",
    "1100 at the edge": "#(#() nil)", "1102": "#(#() nil)", "1100 past the edge": "#(nil -1)",
    "1100 short buffer": "#(nil -1)", "993 12 bits": "#(1 -4)", "993 short bits": "#(1 -4)",
    "998 foreground": "#(2 -4)", "957 table of 510": "#(nil -4)", "957 start 0": "#(nil -4)",
    "971": "#(nil -1)", "1120": "nil", "1120 bad role": "#(nil -4)",
}


def ints(text, separator=None):
    """The integers of "#(1 2)" or of "1 2 "."""
    return [int(v) for v in text.strip("#()").split(separator) if v.strip()]


def run_drawing(image, display, cwd):
    """Runs the drawing program until it reports ready; answers its report
    as a dict and the process, which waits for its standard input to close."""
    if not RUN:
        raise unittest.SkipTest("QUELMAR_RUN is not set (run through ctest)")
    process = subprocess.Popen([RUN, "-gui", "-noherald", image, display], cwd=cwd, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    report, lines = {}, []
    for raw in process.stdout:
        line = raw.decode("latin-1").rstrip("\n")
        lines.append(line)
        if line == "ready":
            return report, process
        if ": " in line:
            key, value = line.split(": ", 1)
            report[key] = value
    process.wait(60)
    raise AssertionError("the program ended early (%s): %s\n%s" % (
        process.returncode, "\n".join(lines), process.stderr.read().decode("latin-1")))


class Graphics(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.image = os.path.join(cls.tmp.name, "gfx.im")
        build_image("kernel %s\nsource %s\nstart GfxTest\n" % (
            os.path.join(SOURCE, "image", "kernel"), os.path.join(HERE, "gfx", "drawing.st")), cls.image)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def at_depth(self, depth):
        with Xvfb("320x200x%d" % depth) as server:
            report, process = run_drawing(self.image, server.display, self.tmp.name)
            try:
                x = xreader.Connection(server.display)
                try:
                    self.check(depth, report, x)
                finally:
                    x.close()
            finally:
                _, err = process.communicate(timeout=60)
            self.assertEqual((process.returncode, err), (0, b""))

    def check(self, depth, report, x):
        depth_bits = ints(report["1104"])
        self.assertEqual(depth_bits[0], depth)
        bpp = depth_bits[1]
        mask = (1 << depth) - 1
        c1, c2, c3 = 0x5A5A5A & mask, 0xC3C3C3 & mask, 0x3C963C & mask
        self.assertEqual(report["1105"], "#(1 1)")
        self.assertEqual(report["947"], "#(#(0 0 320 200))")
        self.assertEqual(report["1111"], "nil")
        self.assertEqual(report["release"], "6")
        if depth == 8:
            # 256 cells, those the display does not hold nil; the screen shows
            # the display's colormap, so 1103 reads the same cells.
            held = re.match(r"#\(0 256 (\d+) #\(0\.0 0\.0 0\.0\) ", report["996"])
            self.assertTrue(held and 2 < int(held.group(1)) < 256, report["996"])
            self.assertTrue(report["1103"].startswith("#(#() #(0 256 %s " % held.group(1)), report["1103"])
        else:
            channels = {16: "#(1 #(11 31 5 63 0 31))", 24: "#(1 #(16 255 8 255 0 255))"}[depth]
            self.assertEqual(report["996"], channels)
            self.assertEqual(report["1103"], "#(#() nil)")

        # The engine's canonical bytes and the server's own reading agree.
        shapes = int(report["shapes"])
        engine = xreader.canonical_pixels(bytes(ints(report["shapes bits"], " ")), 64, 48, bpp)
        server = x.read(shapes, 64, 48)
        self.assertEqual(engine, server)
        self.assertEqual(report["1102 same bits"], "true")
        self.check_shapes(server, c1, c2, c3, depth, x)
        self.check_copies(x.read(int(report["copy"]), 20, 20), server, c1)
        self.check_text(x.read(int(report["text"]), 80, 16), c1, depth, x)
        self.assertEqual(report["image"], "true")
        self.assertEqual(report["bitmap"], "true")
        for key, value in EXPECTED.items():
            self.assertEqual(report[key], value, key)

    def check_shapes(self, p, c1, c2, c3, depth, x):
        def area(x0, y0, w, h):
            return [row[x0:x0 + w] for row in p[y0:y0 + h]]
        self.assertEqual(area(5, 6, 10, 7), [[c1] * 10] * 7)
        self.assertEqual([p[6][4], p[6][15], p[5][5], p[13][5]], [0] * 4)
        self.assertEqual(p[40], [c2] * 64)
        outline = [[c2 if y in (2, 7) or x in (20, 30) else 0 for x in range(20, 31)] for y in range(2, 8)]
        self.assertEqual(area(20, 2, 11, 6), outline)
        self.assertEqual(area(50, 2, 1, 10), [[0]] * 10)
        self.assertEqual(area(32, 33, 4, 4), [[0, 0, 0, 0], [0, c2, c2, 0], [0, c2, c2, 0], [0, 0, 0, 0]])
        clipped = [[c2 if 44 <= x < 48 and 20 <= y < 24 else 0 for x in range(42, 50)] for y in range(18, 26)]
        self.assertEqual(area(42, 18, 8, 8), clipped)
        # Arcs in degrees clockwise become X's 64ths counter-clockwise.
        def arcs(xlib, dpy, pixmap, gc):
            xlib.XSetForeground(dpy, gc, c3)
            xlib.XFillArc(dpy, pixmap, gc, 2, 20, 16, 16, -30 * 64, -120 * 64)
            xlib.XDrawArc(dpy, pixmap, gc, 20, 20, 12, 10, 0, -360 * 64)
            # A rectangle outline of extent 0@0: whatever the server makes of it.
            xlib.XSetForeground(dpy, gc, c2)
            xlib.XDrawRectangle(dpy, pixmap, gc, 40, 2, 0, 0)
        reference = x.reference(64, 48, depth, arcs)
        self.assertEqual(area(39, 1, 3, 3), [row[39:42] for row in reference[1:4]])
        self.assertEqual(area(0, 18, 34, 14), [row[0:34] for row in reference[18:32]])
        self.assertNotEqual(area(0, 18, 34, 14), [[0] * 34] * 14)
        self.assertEqual([p[31][54], p[35][50], p[35][58]], [c3, 0, 0])
        mask_rows = [0b10100101, 0b11110000, 0b00001111, 0b10000001]
        masked = [[c2 if mask_rows[j] & (0x80 >> i) else 0 for i in range(8)] for j in range(4)]
        self.assertEqual(area(30, 42, 8, 4), masked)
        # A 1-bit pixmap as the paint: an opaque stipple of pixels 1 and 0.
        self.assertEqual(area(56, 42, 8, 4), [[1 if mask_rows[j] & (0x80 >> i) else 0 for i in range(8)]
                                              for j in range(4)])

    def check_copies(self, copy, shapes, c1):
        mask_rows = [0b10100101, 0b11110000, 0b00001111, 0b10000001]
        want = [[0] * 20 for _ in range(20)]
        for y in range(3, 13):
            for x in range(2, 12):
                want[y][x] = shapes[y + 1][x + 1]
        for j in range(4):
            for i in range(6):
                if mask_rows[j] & (0x80 >> i):
                    want[15 + j][14 + i] = shapes[6 + j][5 + i]
                # Cut to the clip (x 17..19), the mask still meets the same source.
                if 3 <= i < 6 and mask_rows[j] & (0x80 >> i):
                    want[j][14 + i] = shapes[6 + j][5 + i]
        self.assertEqual(copy, want)
        self.assertIn(c1, copy[15])

    def check_text(self, text, c1, depth, x):
        def draw(xlib, dpy, pixmap, gc):
            font = xlib.XLoadQueryFont(dpy, b"fixed")
            fid = ctypes.cast(font, ctypes.POINTER(ctypes.c_ulong))[1]  # XFontStruct: ext_data, fid
            xlib.XSetFont(dpy, gc, fid)
            xlib.XSetForeground(dpy, gc, c1)
            xlib.XDrawString(dpy, pixmap, gc, 1, 12, b"Quelmar 42", 10)
        self.assertEqual(text, x.reference(80, 16, depth, draw))
        self.assertTrue(any(c1 in row for row in text))


def test_at(depth):
    return lambda self: self.at_depth(depth)


for d in (8, 16, 24):
    setattr(Graphics, "test_depth_%d" % d, test_at(d))

if __name__ == "__main__":
    unittest.main()

"""The drawing example (image/examples/shapes.st) on a 24-bit Xvfb: its
picture is compared with the checked-in reference, allowing a few pixels to
differ slightly (font and arc rasterisation of other X servers)."""
import os
import subprocess
import tempfile
import unittest

from imagefile import build_image
from qm import RUN, SOURCE
from xserver import Xvfb

HERE = os.path.dirname(os.path.abspath(__file__))


def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    magic, width, height, depth, pixels = data.split(maxsplit=4)
    return (magic, int(width), int(height), int(depth)), pixels


class Example(unittest.TestCase):
    def test_shapes_picture(self):
        if not RUN:
            raise unittest.SkipTest("QUELMAR_RUN is not set (run through ctest)")
        with tempfile.TemporaryDirectory() as tmp, Xvfb("320x200x24") as server:
            image = os.path.join(tmp, "shapes.im")
            build_image("kernel %s\nsource %s\nstart ShapesExample\n" % (
                os.path.join(SOURCE, "image", "kernel"), os.path.join(SOURCE, "image", "examples", "shapes.st")), image)
            picture = os.path.join(tmp, "shapes.ppm")
            done = subprocess.run([RUN, "-gui", "-noherald", image, server.display, picture], cwd=tmp,
                                  capture_output=True, timeout=120)
            self.assertEqual((done.returncode, done.stdout, done.stderr), (0, b"", b""))
            header, pixels = read_ppm(picture)
            want_header, want = read_ppm(os.path.join(HERE, "golden", "x11-shapes.ppm"))
            self.assertEqual(header, want_header)
            self.assertEqual(len(pixels), len(want))
            differing = sum(1 for i in range(0, len(want), 3)
                            if max(abs(pixels[i + c] - want[i + c]) for c in range(3)) > 8)
            self.assertLessEqual(differing, len(want) // 3 // 100, "%d pixels differ" % differing)
            # Not blank: the reference has many colours.
            self.assertGreater(len({pixels[i:i + 3] for i in range(0, len(pixels), 3)}), 20)


if __name__ == "__main__":
    unittest.main()

"""Drag animation on Xvfb: drags that end at once report the snapped and
clamped pointer, bad arguments fail before anything is grabbed, and a drag
that xdotool drives ends where the button is released (the server is left
ungrabbed through the engine's test setting, so that xdotool can act)."""
import os
import shutil
import subprocess
import tempfile
import unittest

from imagefile import build_image
from qm import RUN, SOURCE
from xserver import Xvfb

HERE = os.path.dirname(os.path.abspath(__file__))


class Drag(unittest.TestCase):
    def setUp(self):
        if not RUN:
            raise unittest.SkipTest("QUELMAR_RUN is not set (run through ctest)")
        if not shutil.which("xdotool"):
            raise unittest.SkipTest("xdotool is not installed (scripts/setup.sh installs it)")
        self.tmp = tempfile.TemporaryDirectory()
        self.image = os.path.join(self.tmp.name, "drag.im")
        build_image("kernel %s\nsource %s\nstart DragTest\n" % (
            os.path.join(SOURCE, "image", "kernel"), os.path.join(HERE, "gfx", "drag.st")), self.image)

    def tearDown(self):
        self.tmp.cleanup()

    def test_drags(self):
        with Xvfb() as server:
            env = dict(os.environ, DISPLAY=server.display)

            def xdotool(*args):
                subprocess.run(["xdotool"] + list(args), env=env, check=True, timeout=30)

            xdotool("mousemove", "57", "33")
            process = subprocess.Popen([RUN, "-gui", "-noherald", self.image, server.display], cwd=self.tmp.name,
                                       env=dict(env, QUELMAR_DRAG_NO_SERVER_GRAB="1"), stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            lines = []
            for raw in process.stdout:
                lines.append(raw.decode().rstrip("\n"))
                if lines[-1] == "press":
                    break
            # The button is down before the drag starts; whether the release
            # comes before or after the grab, the drag ends at the release.
            xdotool("mousedown", "1")
            process.stdin.close()
            xdotool("mousemove", "118", "77")
            xdotool("mouseup", "1")
            out, err = process.stdout.read(), process.stderr.read()
            process.wait(60)
            process.stdout.close()
            process.stderr.close()
            lines += out.decode().splitlines()
            self.assertEqual((process.returncode, err), (0, b""), lines)
            self.assertEqual(lines, [
                # Grid 10 through 3 across, 10 through 0 down; no button: it ends at once.
                "935 at once: #(53@30 57@33)",
                "935 bad step: -1",
                "935 bad shape: -1",
                "936 too narrow: -1",
                # The corner: anchor plus the larger of size and minimum; the pointer is put there.
                "936 at once: #(150@140 150@140)",
                "press",
                "935 driven: #(123@77 118@77)",
            ])


if __name__ == "__main__":
    unittest.main()

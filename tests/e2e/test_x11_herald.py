"""The herald splash window, from herald.so libraries built by the tests:
found on $PATH, centred, titled with the herald's first line, painted with
the palette's colours, removed when the system is ready; and the messages of
a library that does not fit."""
import os
import shutil
import subprocess
import tempfile
import unittest

from imagefile import build_image
from qm import RUN, SOURCE
from xserver import RawClient, Xvfb
import xreader

HERE = os.path.dirname(os.path.abspath(__file__))
HERALDS = os.environ.get("QUELMAR_HERALDS")
TITLE = "Splash test image"


class Herald(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not RUN or not HERALDS:
            raise unittest.SkipTest("QUELMAR_RUN or QUELMAR_HERALDS is not set (run through ctest)")
        cls.tmp = tempfile.TemporaryDirectory()
        cls.image = os.path.join(cls.tmp.name, "herald.im")
        build_image("kernel %s\nsource %s\nstart HeraldTest\nherald %s\n" % (
            os.path.join(SOURCE, "image", "kernel"), os.path.join(HERE, "gfx", "herald.st"), TITLE), cls.image)
        cls.quiet = os.path.join(cls.tmp.name, "quiet.im")
        build_image("kernel %s\nsource %s\nstart QuietHeraldTest\nherald %s\n" % (
            os.path.join(SOURCE, "image", "kernel"), os.path.join(HERE, "gfx", "heraldquiet.st"), TITLE), cls.quiet)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def start(self, variant, display, extra_env=None, image=None):
        env = dict(os.environ, PATH=os.path.join(HERALDS, variant) + os.pathsep + os.environ.get("PATH", ""),
                   DISPLAY=display)
        env.update(extra_env or {})
        return subprocess.Popen([RUN, "-gui", image or self.image, display], cwd=self.tmp.name, env=env,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def test_splash_shown_and_removed(self):
        with Xvfb() as server:
            process = self.start("good", server.display)
            first = process.stdout.readline().decode()
            if not first.startswith("splash: "):
                process.kill()
                self.fail(first + process.communicate(timeout=60)[1].decode())
            window = int(first.split()[1])
            info = subprocess.run(["xwininfo", "-id", str(window)], env=dict(os.environ, DISPLAY=server.display),
                                  capture_output=True, text=True, timeout=30).stdout
            self.assertIn('"%s"' % TITLE, info)
            self.assertIn("Absolute upper-left X:  300", info)
            self.assertIn("Absolute upper-left Y:  230", info)
            self.assertIn("Width: 40", info)
            self.assertIn("Height: 20", info)
            x = xreader.Connection(server.display)
            try:
                pixels = x.read(window, 40, 20)
            finally:
                x.close()
            stripes = [0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF]
            self.assertEqual(pixels, [[stripes[i // 10] for i in range(40)]] * 20)
            out, err = process.communicate(timeout=60)
            self.assertEqual((process.returncode, err, out), (0, b"", b"after: nil\n"))

    def test_libraries_that_do_not_fit(self):
        cases = [("nomono", "no splash_mono_bits in herald.so; "), ("baddepth",
                 "bad splash depth 8 ~= 4 or oversize palette 4 > 16 or line pad 32 ~= 32\n"),
                 ("short", "splash data in herald.so too short for a picture of 400x400 with 4 colours\n"),
                 ("huge", "couldn't malloc splash bits: ")]
        with Xvfb() as server:
            for variant, message in cases:
                process = self.start(variant, server.display)
                first = process.stdout.readline().decode()
                out, err = process.communicate(timeout=60)
                self.assertEqual(process.returncode, 0, variant)
                self.assertEqual((first, out), ("splash: nil\n", b"after: nil\n"), variant)
                self.assertTrue(err.decode().startswith(message), (variant, err))

    def test_a_splash_taken_away_by_another_client_does_not_end_the_engine(self):
        # Its window destroyed, or its whole connection killed (as a window
        # manager closes a client that has no protocols): the image runs on.
        for tool in ("xdotool", "xkill"):
            if not shutil.which(tool):
                self.skipTest(tool + " is not installed (scripts/setup.sh installs it)")

        def destroy(display, window):
            client = RawClient(display)
            try:
                client.uncover(window)
            finally:
                client.close()

        def kill(display, window):
            subprocess.run(["xkill", "-id", str(window)], env=dict(os.environ, DISPLAY=display),
                           capture_output=True, timeout=30, check=True)

        for how in (destroy, kill):
            with self.subTest(how=how.__name__), Xvfb() as server:
                process = self.start("good", server.display, image=self.quiet)
                first = process.stdout.readline()
                found = subprocess.run(["xdotool", "search", "--name", TITLE], capture_output=True, text=True,
                                       env=dict(os.environ, DISPLAY=server.display), timeout=30).stdout.split()
                if found:
                    how(server.display, int(found[0]))
                out, err = process.communicate(b"", timeout=60)
                self.assertEqual(len(found), 1, err)
                self.assertEqual((process.returncode, first + out, err), (0, b"waiting\nready\n", b""))

    def test_no_display_no_splash(self):
        with Xvfb() as server:
            env = dict(os.environ, PATH=os.path.join(HERALDS, "good") + os.pathsep + os.environ.get("PATH", ""))
            env.pop("DISPLAY", None)
            # The program opens the server by name; the splash looks at $DISPLAY only.
            program = subprocess.run([RUN, "-gui", self.image, server.display], cwd=self.tmp.name, env=env, input=b"",
                                     capture_output=True, timeout=60)
            self.assertEqual((program.returncode, program.stderr, program.stdout),
                             (0, b"", b"splash: nil\nafter: nil\n"))


if __name__ == "__main__":
    unittest.main()

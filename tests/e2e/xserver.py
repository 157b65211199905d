"""A private Xvfb server for one test: it picks a free display itself
(-displayfd) and is stopped by its pid."""
import os
import shutil
import subprocess
import unittest


class Xvfb:
    def __init__(self, screen="640x480x24"):
        if not shutil.which("Xvfb"):
            raise unittest.SkipTest("Xvfb is not installed (scripts/setup.sh installs it)")
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-noreset", "-screen", "0", screen],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            number += chunk
        os.close(read_end)
        if not number.strip():
            self.stop()
            raise RuntimeError("Xvfb did not report a display")
        self.display = ":" + number.decode().strip()

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(30)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

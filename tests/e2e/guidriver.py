"""Runs the window-system driver program (guidriver.st) on a private X
server and talks to it line by line."""
import fcntl
import os
import queue
import subprocess
import threading
import unittest

from imagefile import build_image
from qm import RUN, SOURCE

HERE = os.path.dirname(os.path.abspath(__file__))


def driver_image(directory):
    image = os.path.join(directory, "driver.im")
    build_image("kernel %s\nsource %s\nstart GuiDriver\n" % (os.path.join(SOURCE, "image", "kernel"),
                                                               os.path.join(HERE, "guidriver.st")), image)
    return image


class Driver:
    """The engine running the driver; commands answer their lines (events
    are collected apart)."""

    def __init__(self, image, display, env=None, args=(), herald=False):
        if not RUN:
            raise unittest.SkipTest("QUELMAR_RUN is not set (run through ctest)")
        full_env = dict(os.environ)
        full_env.update(env or {})
        # The engine reads its commands without blocking, so that its other
        # process goes on printing events while it waits for the next one.
        read_end, write_end = os.pipe()
        fcntl.fcntl(read_end, fcntl.F_SETFL, fcntl.fcntl(read_end, fcntl.F_GETFL) | os.O_NONBLOCK)
        self.process = subprocess.Popen([RUN] + ([] if herald else ["-noherald"]) + list(args) + [image, display],
                                        env=full_env,
                                        stdin=read_end, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        os.close(read_end)
        self.commands = os.fdopen(write_end, "wb")
        self.lines = queue.Queue()
        self.events = []
        self.output = []
        threading.Thread(target=self._read, daemon=True).start()
        self.expect("ready")

    def _read(self):
        for raw in self.process.stdout:
            self.lines.put(raw.decode("latin-1").rstrip("\n"))
        self.lines.put(None)

    # Generous limits: they only bound a failing run, and a loaded machine
    # running the engine under an emulator can take minutes for a big command.
    def next_line(self, timeout=180):
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("no line from the engine in %d s:\n%s" % (timeout, "\n".join(self.output[-40:])))
        if line is None:
            raise AssertionError("the engine ended:\n" + "\n".join(self.output))
        self.output.append(line)
        return line

    def expect(self, wanted):
        while True:
            line = self.next_line()
            if line.startswith("event "):
                self.events.append(line)
            elif line == wanted:
                return
            else:
                raise AssertionError("expected %r, got %r\n%s" % (wanted, line, "\n".join(self.output)))

    def command(self, text):
        """Sends one command; answers its result lines."""
        self.send(text)
        return self.answer()

    def send(self, text):
        """Sends one command without waiting for it (see answer)."""
        self.commands.write((text + "\n").encode())
        self.commands.flush()

    def answer(self):
        """The result lines of the command sent last."""
        answer = []
        while True:
            line = self.next_line()
            if line.startswith("event "):
                self.events.append(line)
            elif line == "done":
                return answer
            else:
                answer.append(line)

    def wait_event(self, predicate, timeout=180):
        """Answers the first event (as a list of words) that satisfies the
        predicate; the events before it are dropped, those after it kept."""
        while self.events:
            words = self.events.pop(0).split()[1:]
            if predicate(words):
                return words
        while True:
            line = self.next_line(timeout)
            if line.startswith("event "):
                words = line.split()[1:]
                if predicate(words):
                    return words

    def quit(self):
        self.commands.close()
        code = self.process.wait(300)
        while True:
            try:
                line = self.lines.get(timeout=30)
            except queue.Empty:
                break
            if line is None:
                break
            self.output.append(line)
        return code

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(30)

"""Runs the real engine binary for end-to-end tests."""
import fcntl
import os
import pty
import shlex
import subprocess
import tempfile
import termios
import unittest

RUN = os.environ.get("QUELMAR_RUN")
BUILD = os.environ.get("QUELMAR_BUILD")
SOURCE = os.environ.get("QUELMAR_SOURCE")


class EngineTestCase(unittest.TestCase):
    """A test of the engine binary: skipped outside ctest; self.tmp is a
    directory removed after each test."""
    maxDiff = None

    def setUp(self):
        if not RUN:
            raise unittest.SkipTest("QUELMAR_RUN is not set (run through ctest)")
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)


def run(args, env=None, cwd=None, timeout=60, stdin=subprocess.DEVNULL, command=None):
    """Runs quelmar with args (through command, the launcher's words, when
    given); answers (exit status, stdout, stderr) as text."""
    if not RUN:
        raise unittest.SkipTest("QUELMAR_RUN is not set (run through ctest)")
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    done = subprocess.run((command or [RUN]) + list(args), env=full_env, cwd=cwd, timeout=timeout,
                          stdin=stdin, capture_output=True)
    return done.returncode, done.stdout.decode("latin-1"), done.stderr.decode("latin-1")


def command_with_preload(library):
    """The engine's command line with library preloaded into the engine
    itself: into the emulated program when the launcher runs it under qemu
    (beside what the launcher preloads already), else through the
    environment. Answers (argv, extra environment)."""
    with open(RUN) as f:
        line = [l for l in f.read().splitlines() if l.startswith("exec ")][-1]
    words = shlex.split(line)[1:-1]  # drop exec and "$@"
    if "qemu" not in " ".join(words):
        return [RUN], {"LD_PRELOAD": library}
    for i, word in enumerate(words):
        if word.startswith("LD_PRELOAD="):
            words[i] = word + ":" + library
            return words, {}
    return words[:1] + ["-E", "LD_PRELOAD=" + library] + words[1:], {}


def command_without_fixup():
    """The engine's command line under the i386 emulator without the
    preloaded fix-up library that gives each thread a descriptor of its own
    (cmake/Emulator.cmake), so that the engine meets the emulator's shared
    thread descriptors itself; None where the launcher does not emulate."""
    with open(RUN) as f:
        line = [l for l in f.read().splitlines() if l.startswith("exec ")][-1]
    words = shlex.split(line)[1:-1]  # drop exec and "$@"
    if "qemu" not in " ".join(words):
        return None
    kept = []
    for word in words:
        if kept and kept[-1] == "-E" and word.startswith("LD_PRELOAD="):
            libraries = [l for l in word[len("LD_PRELOAD="):].split(":") if "winqemufix" not in l]
            if libraries:
                kept.append("LD_PRELOAD=" + ":".join(libraries))
            else:
                kept.pop()
            continue
        kept.append(word)
    return kept


HERALD = "quelmar object engine 1.0 (x86-32 Linux)"

USAGE = ("usage: quelmar -className -gui -guilib guilib.so -ieeefp -l policy -m1 bytes -m2 bytes -m3 bytes "
         "-m4 bytes -m5 bytes -m6 bytes -m7 bytes -noherald -v -xq -? imagefile.im\n\n"
         "usage: quelmar [engine options] -=imagefile.im [image options]\n\n")


def run_on_terminal(args, timeout=60):
    """Runs quelmar with a pseudo-terminal as its controlling terminal (the
    herald goes to /dev/tty); answers (exit status, all terminal output)."""
    if not RUN:
        raise unittest.SkipTest("QUELMAR_RUN is not set (run through ctest)")
    master, slave = pty.openpty()

    def take_terminal():
        os.setsid()
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

    child = subprocess.Popen([RUN] + list(args), stdin=slave, stdout=slave, stderr=slave,
                             preexec_fn=take_terminal)
    os.close(slave)
    output = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:  # the terminal closes when the last holder exits
            break
        if not chunk:
            break
        output += chunk
    os.close(master)
    return child.wait(timeout=timeout), output.decode("latin-1")

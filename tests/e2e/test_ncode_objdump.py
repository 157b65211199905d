"""The emitter's bytes against GNU objdump: every instruction of the
hand-written n-methods and abort routines, decoded by objdump on its own,
must read as the emitter's listing says."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

BUILD = os.environ.get("QUELMAR_BUILD")


def normalize(text):
    text = re.sub(r"\s+", " ", text.strip())
    return re.sub(r" ?, ?", ",", text)


def blocks(output):
    """(start address, bytes, [(offset, text)]) per block of the dump."""
    result, current = [], None
    for line in output.splitlines():
        if line.startswith("block "):
            _, start, data = line.split(" ", 2)
            current = (int(start, 16), bytes.fromhex(data), [])
        elif line == "end":
            result.append(current)
            current = None
        elif current is not None:
            offset, text = line.split(" ", 1)
            current[2].append((int(offset), text))
    return result


class EmitterAgainstObjdump(unittest.TestCase):
    def setUp(self):
        if not BUILD:
            raise unittest.SkipTest("QUELMAR_BUILD is not set (run through ctest)")
        if not shutil.which("objdump"):
            raise unittest.SkipTest("objdump is not installed")

    def decode(self, path, start, begin, end):
        done = subprocess.run(
            ["objdump", "-D", "-b", "binary", "-m", "i386", "-M", "intel", "--insn-width=16", "--adjust-vma=%#x" % start,
             "--start-address=%#x" % (start + begin), "--stop-address=%#x" % (start + end), path],
            capture_output=True, check=True, text=True)
        for line in done.stdout.splitlines():
            m = re.match(r"\s*([0-9a-f]+):\t([0-9a-f ]+)\t(.*)$", line)
            if m and int(m.group(1), 16) == start + begin:
                return normalize(m.group(3)), m.group(2).split()
        return None, []

    def test_every_instruction_decodes_as_listed(self):
        done = subprocess.run([os.path.join(BUILD, "quelmar-ncode-dump-run")], capture_output=True, text=True,
                              timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        found = blocks(done.stdout)
        self.assertGreaterEqual(len(found), 5)
        checked = 0
        with tempfile.TemporaryDirectory() as d:
            for start, data, listing in found:
                path = os.path.join(d, "code.bin")
                with open(path, "wb") as f:
                    f.write(data)
                for i, (offset, text) in enumerate(listing):
                    if text in ("(data)", "(end)"):
                        continue
                    end = listing[i + 1][0]
                    decoded, raw = self.decode(path, start, offset, end)
                    with self.subTest(block=hex(start), offset=offset, listed=text):
                        self.assertEqual(decoded, normalize(text))
                        self.assertEqual(len(raw), end - offset, "the instruction's length")
                    checked += 1
        self.assertGreater(checked, 100)


if __name__ == "__main__":
    unittest.main()

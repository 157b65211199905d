"""The translator's code for a table of small methods, decoded by GNU objdump
and compared with golden listings; and every bytecode pc of the PC maps lands
on an instruction boundary of that decoding.

Addresses are replaced by names (the n-method, glue entries, generated
routines, literals) so that the listings do not depend on where things lie.
Set QUELMAR_UPDATE_GOLDEN=1 to rewrite the golden file after a reviewed
change of the translator."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

BUILD = os.environ.get("QUELMAR_BUILD")
GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden", "translator.txt")


def parse(output):
    methods, symbols = [], {}
    current = None
    for line in output.splitlines():
        if line.startswith("method "):
            _, name, start, data = (line.split(" ", 3) + [""])[:4]
            current = {"name": name, "start": int(start, 16), "bytes": bytes.fromhex(data), "pcmap": {}, "data": []}
        elif line.startswith("data") and current is not None:
            words = [int(w) for w in line.split()[1:]]
            current["data"] = list(zip(words[0::2], words[1::2]))
        elif line.startswith("pcmap") and current is not None:
            for item in line.split()[1:]:
                pc, offset = item.split(":")
                current["pcmap"][int(pc)] = int(offset)
        elif line == "end":
            methods.append(current)
            current = None
        elif line.startswith("sym "):
            _, value, name = line.split(" ", 2)
            symbols[int(value, 16)] = name
    return methods, symbols


def disassemble(path, start, size, data):
    """Decodes the code around the data words (offsets from the n-method)."""
    nm = start - 20
    segments, at = [], 20
    for offset, length in sorted(data):
        segments.append((at, offset))
        segments.append((offset, -length))
        at = offset + length
    segments.append((at, 20 + size))
    lines = []
    for begin, end in segments:
        if end < 0:
            lines.append((nm + begin, ".data %d" % -end))
            continue
        if begin >= end:
            continue
        done = subprocess.run(["objdump", "-D", "-b", "binary", "-m", "i386", "-M", "intel", "--insn-width=16",
                               "--adjust-vma=%#x" % start, "--start-address=%#x" % (nm + begin),
                               "--stop-address=%#x" % (nm + end), path], capture_output=True, check=True, text=True)
        for line in done.stdout.splitlines():
            m = re.match(r"\s*([0-9a-f]+):\t([0-9a-f ]+)\t(.*)$", line)
            if m:
                lines.append((int(m.group(1), 16), re.sub(r"\s+", " ", m.group(3).strip())))
    return lines


def normalize(text, nm, size, symbols):
    def name(match):
        value = int(match.group(0), 16)
        if nm <= value < nm + size:
            return "nm+%#x" % (value - nm)
        return symbols.get(value, match.group(0))
    text = re.sub(r"0x[0-9a-f]{6,8}\b", name, text)
    return re.sub(r" <[^>]*>", "", text)


class TranslatorAgainstObjdump(unittest.TestCase):
    def setUp(self):
        if not BUILD:
            raise unittest.SkipTest("QUELMAR_BUILD is not set (run through ctest)")
        if not shutil.which("objdump"):
            raise unittest.SkipTest("objdump is not installed")
        done = subprocess.run([os.path.join(BUILD, "quelmar-tran-dump-run")], capture_output=True, text=True,
                              timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.methods, self.symbols = parse(done.stdout)
        self.assertGreaterEqual(len(self.methods), 20)

    def listings(self):
        result = {}
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "code.bin")
            for m in self.methods:
                with open(path, "wb") as f:
                    f.write(m["bytes"])
                nm = m["start"] - 20
                size = 20 + len(m["bytes"])
                lines = disassemble(path, m["start"], len(m["bytes"]), m["data"])
                result[m["name"]] = (lines, ["%03x %s" % (a - nm, normalize(t, nm, size, self.symbols))
                                             for a, t in lines])
        return result

    def test_code_matches_the_golden_listings(self):
        listings = self.listings()
        text = "".join("== %s\n%s\n" % (m["name"], "\n".join(listings[m["name"]][1])) for m in self.methods)
        if os.environ.get("QUELMAR_UPDATE_GOLDEN"):
            with open(GOLDEN, "w") as f:
                f.write(text)
        with open(GOLDEN) as f:
            golden = f.read()
        expected = dict(re.findall(r"== (\S+)\n(.*?)(?=\n== |\Z)", golden, re.S))
        for m in self.methods:
            with self.subTest(method=m["name"]):
                self.assertEqual("\n".join(listings[m["name"]][1]), expected.get(m["name"], "").strip("\n"))

    def test_every_mapped_pc_starts_an_instruction(self):
        listings = self.listings()
        for m in self.methods:
            nm = m["start"] - 20
            starts = {a - nm for a, _ in listings[m["name"]][0]}
            for pc, offset in m["pcmap"].items():
                with self.subTest(method=m["name"], pc=pc):
                    self.assertTrue(offset == 20 or offset in starts or offset == 20 + len(m["bytes"]),
                                    "pc %d maps to %#x" % (pc, offset))


if __name__ == "__main__":
    unittest.main()

"""The translated code of the kernel class library against a reference, so
that a change meant to keep the translator's output (a rewrite of how it
emits instructions) is seen to keep it byte for byte.

quelmar-dis-dump translates every method and block of the kernel, and a
method for every translated primitive in a dozen receiver classes. Each
n-method is decoded with GNU objdump and written as one line per
instruction: its offset, its bytes with every address field replaced by a
name, and objdump's text with the same names. Addresses are named by what
they point at: a place in the n-method itself ("nm+off"), a generated
routine, a symbol of the binary (from nm), the method, its bytecodes and
literals ("L3", "L3.body+8"), a registry slot ("R7") or a special selector
("S4"). What remains depends only on the translator and the method.

The generated run-time routines are listed and compared the same way.

The reference (golden/kernel-code.txt) holds, per n-method, its name, a key
(a hash of the bytecodes and literals the code is made from) and a digest of
its lines. A method whose key is not in the reference (one added or edited
in the kernel since) is not compared. The full listing of every run is
written to $QUELMAR_BUILD/kernel-code.txt, so two runs can be diffed.

When the translator's output is meant to change, rewrite the reference:
    QUELMAR_UPDATE_GOLDEN=1 QUELMAR_BUILD=build python3 -m unittest \\
        discover -s tests/e2e -p test_kernel_code.py"""
import bisect
import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import unittest

BUILD = os.environ.get("QUELMAR_BUILD")
GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden", "kernel-code.txt")
HEADER = 20  # n-method header bytes before the code
NUMBER = re.compile(r"\b(?:0x)?[0-9a-f]{5,8}\b")


def parse(output):
    methods, names, ranges = [], {}, {}
    current = None
    for line in output.splitlines():
        if line.startswith("method "):
            _, name, start, data = (line.split(" ", 3) + [""])[:4]
            current = {"name": name, "start": int(start, 16), "bytes": bytes.fromhex(data.strip()), "data": [],
                       "key": None, "names": {}}
        elif line.startswith("data") and current is not None:
            words = [int(w) for w in line.split()[1:]]
            current["data"] = list(zip(words[0::2], words[1::2]))
        elif line.startswith("key ") and current is not None:
            current["key"] = line.split()[1]
        elif line.startswith("names"):
            pairs = {}
            for word in line.split()[1:]:
                n, v = word.split("=")
                oop, body, size = v.split(",")
                pairs[n] = (int(oop, 16), int(body, 16), int(size))
            (current["names"] if current is not None else names).update(pairs)
        elif line.startswith("range "):
            _, what, lo, hi = line.split()
            ranges[what] = (int(lo, 16), int(hi, 16))
        elif line == "end" and current is not None:
            methods.append(current)
            current = None
    return methods, names, ranges


def binary_symbols(path):
    """(address, size, name) of the binary's defined symbols, by address;
    size None for code and for symbols without one (labels of the glue)."""
    symbols = []
    out = subprocess.run(["nm", "-n", "-S", "--defined-only", path], capture_output=True, text=True,
                         check=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 4:
            code = parts[2] in "tTwW"
            symbols.append((int(parts[0], 16), None if code else int(parts[1], 16), parts[3]))
        elif len(parts) == 3:
            symbols.append((int(parts[0], 16), None, parts[2]))
    return symbols


def objdump_all(blocks):
    """(offset, length, text) per instruction of every block, with one objdump
    run: the blocks lie one after the other (data words as nops), each at its
    own address."""
    image, places = bytearray(), []
    for b in blocks:
        image += b"\x90" * (-len(image) % 16 + 16)
        code = bytearray(b["bytes"])
        for o, n in b["data"]:
            code[o - HEADER:o - HEADER + n] = b"\x90" * n
        places.append(len(image))
        image += code
    image += b"\x90" * 16
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "code.bin")
        with open(path, "wb") as f:
            f.write(image)
        out = subprocess.run(["objdump", "-D", "-b", "binary", "-m", "i386", "-M", "intel", "--insn-width=16",
                              "--adjust-vma=0", path], capture_output=True, check=True, text=True).stdout
    found = {}
    for line in out.splitlines():
        m = re.match(r"\s*([0-9a-f]+):\t([0-9a-f ]+)\t(.*)$", line)
        if m:
            found[int(m.group(1), 16)] = (len(m.group(2).split()), re.sub(r"\s+", " ", m.group(3).strip()))
    result = []
    for b, place in zip(blocks, places):
        skip = [(o - HEADER, o - HEADER + n) for o, n in b["data"]]
        insns, at = [], 0
        while at < len(b["bytes"]):
            end = next((e for s, e in skip if s == at), None)
            if end is not None:
                insns.append((at, end - at, ".data"))
                at = end
                continue
            length, text = found[place + at]
            insns.append((at, length, text))
            at += length
        result.append(insns)
    return result, places


class Namer:
    def __init__(self, symbols, names, ranges, routines):
        self.symbols = {}
        self.objects = []
        for address, size, name in symbols:
            self.symbols.setdefault(address, name)
            if size:
                self.objects.append((address, size, name))
        self.starts = [a for a, _, _ in self.objects]
        self.names = sorted((v, n) for n, v in names.items())
        self.ranges = ranges
        self.routines = sorted(routines)

    def name(self, value, method):
        """The name of an address, or None for a plain number."""
        nm, size, own = method["start"] - HEADER, HEADER + len(method["bytes"]), method["names"]
        if nm <= value < nm + size:
            return "nm+%#x" % (value - nm)
        for table in (sorted((v, n) for n, v in own.items()), self.names):
            for (oop, body, bytes_), n in table:
                if oop <= value < oop + 12:
                    return n + ("+%d" % (value - oop) if value != oop else "")
                if body <= value <= body + bytes_:
                    return "%s.body+%d" % (n, value - body)
        lo, hi = self.ranges.get("code", (0, 0))
        if lo <= value < hi:
            i = bisect.bisect_right([a for a, _ in self.routines], value) - 1
            if i >= 0:
                a, n = self.routines[i]
                return n + ("+%#x" % (value - a) if value != a else "")
            return "code+%#x" % (value - lo)  # tables at the zone's start
        lo, hi = self.ranges.get("heap", (0, 0))
        if lo <= value < hi:
            return "heap"
        # A symbol of the binary: its address, or a place inside a data
        # object. Other numbers among the binary's addresses are constants
        # (header flags words) and stay numbers.
        if value in self.symbols:
            return self.symbols[value]
        i = bisect.bisect_right(self.starts, value) - 1
        if i >= 0 and value < self.objects[i][0] + self.objects[i][1]:
            return "%s+%#x" % (self.objects[i][2], value - self.objects[i][0])
        return None


def relative_branch(raw):
    """The width of the displacement of a relative jump or call, else 0."""
    if raw[0] in (0xE8, 0xE9) or (raw[0] == 0x0F and 0x80 <= raw[1] <= 0x8F):
        return 4
    if raw[0] == 0xEB or 0x70 <= raw[0] <= 0x7F or 0xE0 <= raw[0] <= 0xE3:
        return 1
    return 0


def listing(method, insns, namer):
    """One line per instruction: offset, bytes with address fields named, text."""
    code = method["bytes"]
    lines = []
    for at, length, text in insns:
        raw = code[at:at + length]
        if text == ".data":
            # A data word may be an address (a PIC's own target): named, so
            # that the digest does not depend on where the zone lies.
            n = namer.name(int.from_bytes(raw, "little"), method) if length == 4 else None
            lines.append("%03x %s .data" % (at + HEADER, "{" + n + "}" if n else raw.hex()))
            continue
        hexed = raw.hex()
        width = relative_branch(raw)
        if width:
            # The target, from the bytes (objdump's text has the image's places).
            target = (method["start"] + at + length + int.from_bytes(raw[-width:], "little", signed=True)) & 0xffffffff
            n = namer.name(target, method) or "%#x" % target
            if width == 4:
                hexed = hexed[:-8] + "{" + n + "}"
            lines.append("%03x %s %s %s" % (at + HEADER, hexed, text.split()[0], n))
            continue
        fields = {}

        def rename(match):
            value = int(match.group(0), 16)
            n = namer.name(value, method)
            if n is None:
                return match.group(0)
            fields[value] = n
            return n
        text = NUMBER.sub(rename, re.sub(r" <[^>]*>", "", text))
        for value, n in fields.items():
            hexed = hexed.replace(value.to_bytes(4, "little").hex(), "{" + n + "}")
        lines.append("%03x %s %s" % (at + HEADER, hexed, text))
    return lines


class KernelCodeAgainstReference(unittest.TestCase):
    def setUp(self):
        if not BUILD:
            raise unittest.SkipTest("QUELMAR_BUILD is not set (run through ctest)")
        if not shutil.which("objdump") or not shutil.which("nm"):
            raise unittest.SkipTest("objdump or nm is not installed")

    def test_translated_kernel_code_matches_the_reference(self):
        done = subprocess.run([os.path.join(BUILD, "quelmar-dis-dump-run"), "kernel-code"], capture_output=True, text=True,
                              timeout=600)
        self.assertEqual(done.returncode, 0, done.stderr)
        blocks, names, ranges = parse(done.stdout)
        # The generated run-time routines are compared too, under a fixed key.
        routines = [b for b in blocks if not b["key"] and b["name"] != "glue"]
        for b in routines:
            b["key"] = "routine"
        methods = [b for b in blocks if b["key"]]
        routines = [(b["start"], b["name"]) for b in routines]
        self.assertGreater(len(methods), 500)
        namer = Namer(binary_symbols(os.path.join(BUILD, "quelmar-dis-dump")), names, ranges, routines)
        insns, _ = objdump_all(methods)
        text, digests = [], {}
        for m, ins in zip(methods, insns):
            lines = listing(m, ins, namer)
            text.append("== %s %s\n%s\n" % (m["name"], m["key"], "\n".join(lines)))
            digests[(m["name"], m["key"])] = hashlib.sha1("\n".join(lines).encode()).hexdigest()[:16]
        with open(os.path.join(BUILD, "kernel-code.txt"), "w") as f:
            f.writelines(text)
        if os.environ.get("QUELMAR_UPDATE_GOLDEN"):
            with open(GOLDEN, "w") as f:
                f.write("".join("%s %s %s\n" % (n, k, d) for (n, k), d in sorted(digests.items())))
        with open(GOLDEN) as f:
            reference = dict(((n, k), d) for n, k, d in (line.split() for line in f if line.strip()))
        compared = [key for key in digests if key in reference]
        differ = sorted(n for n, k in compared if digests[(n, k)] != reference[(n, k)])
        self.assertEqual(differ, [], "translated code differs from the reference (listing: %s/kernel-code.txt)"
                         % BUILD)
        # A kernel edited beyond recognition leaves too little to compare:
        # rewrite the reference then.
        self.assertGreater(len(compared), len(reference) // 2,
                           "most methods are not in the reference: rewrite it (see the note at the top)")


if __name__ == "__main__":
    unittest.main()

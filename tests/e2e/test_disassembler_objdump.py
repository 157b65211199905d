"""The engine's disassembler against GNU objdump, instruction by instruction.

Every instruction of every n-method that the translation of the kernel class
library produces (methods and their blocks), of the glue, of the generated
run-time routines, of the translator test table and its PICs, and a table of
hand-picked encodings, is decoded by objdump and by the engine's decoder at
the same address. Both texts are normalised for the spelling differences
that the engine's decoder makes on purpose (its number format, its
mnemonics, its operand text) and must then agree, and so must the lengths.

The few allowed differences are listed in ALLOWED below: forms the engine's
decoder prints as ".byte" (or as a separate "rep" instruction), and the x87
register forms, which it prints with a single ST(i) operand."""
import os
import random
import re
import shutil
import subprocess
import tempfile
import unittest

BUILD = os.environ.get("QUELMAR_BUILD")

# Opcodes (first byte after prefixes, or "0f xx") whose objdump decoding may
# differ, and why.
ALLOWED = {
    "rep": "the repeat prefixes f2 and f3 print as an instruction of their own",
    "0f": "0f forms other than the listed ones print as .byte 0x0f,xx",
    "byte": "one-byte opcodes without a template print as .byte",
    "x87reg": "x87 register forms print one ST(i) operand (objdump also names %st)",
    "wait": "wait (9b) is an instruction of its own; objdump joins it to the x87 instruction after it",
}

# Mnemonic spellings of objdump (AT&T) mapped to the engine decoder's.
MNEMONICS = {
    "je": "jz", "jne": "jnz", "jp": "jpe", "jnp": "jpo", "cwtl": "cbw", "cltd": "cwd", "cwtd": "cwd",
    "movzbl": "movzb", "movzbw": "movzb", "movzwl": "movz", "movsbl": "movsb", "movsbw": "movsb",
    "movswl": "movs", "lret": "retf", "lcall": "call", "ljmp": "jmp", "xlatb": "xlat",
    "fldl": "fldd", "fstl": "fstd", "fstpl": "fstpd", "faddl": "faddd", "fmull": "fmuld", "fsubl": "fsubd",
    "fsubrl": "fsubrd", "fdivl": "fdivd", "fdivrl": "fdivrd", "fcoml": "fcomd", "fcompl": "fcompd",
    "fiaddl": "faddh", "fimull": "fmulh", "fisubl": "fsubh", "fidivl": "fdivh", "fildl": "fldh",
    "fistl": "fsth", "fistpl": "fstph", "fldt": "fldx", "fstpt": "fstpx", "fiadds": "faddi",
    "fimuls": "fmuli", "fisubs": "fsubi", "fidivs": "fdivi", "filds": "fldi", "fists": "fsti",
    "fistps": "fstpi", "fildll": "fldl", "fistpll": "fstpl", "fbld": "fldb", "fbstp": "fstpb",
    "fnstsw": "fstsw", "fnstcw": "fstcw", "fnstenv": "fstenv", "fnsave": "fsave", "fnclex": "fclex",
    "fninit": "finit", "pushal": "pusha", "popal": "popa", "pushfl": "pushf", "popfl": "popf",
    "fyl2x": "fy2lx", "fwait": "wait", "enterl": "enter", "enterw": "enter",
}
SHIFTS = {"rol", "ror", "rcl", "rcr", "shl", "shr", "sar", "sal", "rolb", "rorb", "rclb", "rcrb", "shlb",
          "shrb", "sarb", "roll", "rorl", "shll", "shrl", "sarl"}
VMA = 0x10000000
NUMBER = re.compile(r"-?0x[0-9a-f]+|-?\d+|_[0-9a-f]+")


def parse_blocks(output):
    blocks = []
    current = None
    for line in output.splitlines():
        if line.startswith("method "):
            _, name, start, data = (line.split(" ", 3) + [""])[:4]
            current = {"name": name, "start": int(start, 16), "bytes": bytes.fromhex(data.strip()), "data": []}
        elif line.startswith("data") and current is not None:
            words = [int(w) for w in line.split()[1:]]
            current["data"] = list(zip(words[0::2], words[1::2]))
        elif line == "end" and current is not None:
            blocks.append(current)
            current = None
    return blocks


def objdump(path, machine, start, begin, end):
    """(offset, length, text) of every instruction objdump finds in [begin, end)."""
    done = subprocess.run(["objdump", "-D", "-b", "binary", "-m", machine, "--insn-width=16",
                           "--adjust-vma=%#x" % start, "--start-address=%#x" % (start + begin),
                           "--stop-address=%#x" % (start + end), path], capture_output=True, check=True, text=True)
    found = []
    for line in done.stdout.splitlines():
        m = re.match(r"\s*([0-9a-f]+):\t([0-9a-f ]+)\t(.*)$", line)
        if m:
            found.append((int(m.group(1), 16) - start, len(m.group(2).split()), m.group(3)))
    return found


def tokens(text):
    """(mnemonic, operand text with numbers as '#', numbers)."""
    text = re.sub(r"\s+<[^>]*>", "", text)
    text = re.sub(r"\s*#.*$", "", text).strip()
    parts = text.split(None, 1)
    mnemonic, operands = (parts + [""])[:2]
    operands = re.sub(r"\s+", "", operands)
    operands = re.sub(r"%([cdefgs]s):", r"\1:", operands)   # segment overrides
    operands = re.sub(r"(^|,)cl,", r"\1%cl,", operands)
    operands = operands.replace("ST(", "%st(")
    operands = operands.replace("(,%eiz,1)", "").replace(",%eiz,1)", ")")  # a SIB without index
    operands = re.sub(r"(?<![\w$])(0x0|0)\(", "(", operands)  # a zero displacement
    if mnemonic in ("enter", "lcall", "ljmp", "call", "jmp") and not operands.startswith("*"):
        operands = operands.replace("$", "").replace(":", ",")  # far pointers, enter's two numbers
    if mnemonic in SHIFTS:
        operands = re.sub(r"^\$(0x1|1),", "", operands)
    if mnemonic.startswith("xchg") or mnemonic.startswith("test"):
        halves = operands.split(",")
        if len(halves) == 2 and "(" not in operands and "$" not in operands:
            operands = ",".join(sorted(halves))
    numbers = [int(n[1:], 16) if n.startswith("_") else int(n, 0) for n in NUMBER.findall(operands)]
    return mnemonic, NUMBER.sub("#", operands), numbers


def same_number(a, b):
    for width in (8, 16, 32):
        m = 1 << width
        if a % m == b % m and -(m >> 1) <= a < m and -(m >> 1) <= b < m:
            return True
    return False


def same_mnemonic(ours, theirs):
    theirs = MNEMONICS.get(theirs, theirs)
    if ours == theirs:
        return True
    for suffix in ("b", "w", "l"):
        if ours + suffix == theirs or theirs + suffix == ours or MNEMONICS.get(theirs[:-1]) == ours:
            return True
    return False


def agree(ours, theirs):
    om, oo, on = tokens(ours)
    tm, to, tn = tokens(theirs)
    if not same_mnemonic(om, tm):
        return False
    # String instructions: objdump spells out the implicit operands.
    if om in ("movs", "movsb", "cmps", "cmpsb", "stos", "stosb", "lods", "lodsb", "scas", "scasb") and not oo:
        return True
    return oo == to and len(on) == len(tn) and all(same_number(a, b) for a, b in zip(on, tn))


def allowed(data, offset, text):
    """The reason an instruction may decode differently, or None."""
    i = offset
    while data[i] in (0x26, 0x2e, 0x36, 0x3e, 0x64, 0x65, 0x66, 0x67):
        i += 1
    op = data[i]
    if op in (0xf2, 0xf3):
        return "rep"
    if op == 0x9b and text == "wait":
        return "wait"
    if op == 0x0f and text.startswith(".byte 0x0f,"):
        return "0f"
    if text.startswith(".byte ") and not text.startswith(".byte 0x0f,"):
        return "byte"
    if 0xd8 <= op <= 0xdf and data[i + 1] >= 0xc0:
        return "x87reg"
    return None


def x87(data, offset):
    i = offset
    while data[i] in (0x26, 0x2e, 0x36, 0x3e, 0x64, 0x65, 0x66, 0x67):
        i += 1
    return 0xd8 <= data[i] <= 0xdf


class Decoder:
    def __init__(self):
        self.process = subprocess.Popen([os.path.join(BUILD, "quelmar-dis-dump-run"), "decode"], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)

    def decode(self, mode, base, data, offsets):
        self.process.stdin.write("%d %x %s %s\n" % (mode, base, data.hex(), " ".join(map(str, offsets))))
        self.process.stdin.flush()
        result = {}
        while True:
            line = self.process.stdout.readline()
            if not line or line.strip() == "done":
                break
            offset, length, text = (line.rstrip("\n").split(" ", 2) + [""])[:3]
            result[int(offset)] = (int(length), text)
        return result

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=60)


# Hand-picked encodings: (mode, hex bytes, the engine decoder's text or None
# for "as objdump says"). Every ModRM and SIB form, 16-bit addressing,
# prefixes, immediates of each size, the x87 and 0f forms, undecodable bytes.
HAND_PICKED = [
    (32, "0fbae601", "bt $1,%esi"),
    (32, "8b5c18fd", "mov -3(%eax,%ebx,1),%ebx"),
    (32, "8d1c9d03000000", "lea 3(,%ebx,4),%ebx"),
    (32, "3c05", "cmpb $5,%al"),
    (32, "6689c8", "mov %cx,%ax"),
    (32, "2e8b00", "mov cs:(%eax),%eax"),
    (32, "cc", ".byte 0xcc"),
    (32, "0f0b", ".byte 0x0f,0xb"),
    (32, "8b00", None), (32, "8b4010", None), (32, "8b80f0ffffff", None), (32, "8b0578563412", None),
    (32, "8b0424", None), (32, "8b4424f8", None), (32, "8b842400010000", None), (32, "8b04b0", None),
    (32, "8b04f5ffffff7f", None), (32, "8b4c4a02", None), (32, "8b0c8d00000000", None), (32, "8b0425efbeadde", None),
    (32, "8b6d00", None), (32, "8b45fc", None), (32, "89e5", None), (32, "88c4", None), (32, "8a27", None),
    (32, "0104ab", None), (32, "2bc1", None), (32, "3d00100000", None), (32, "2580ffffff", None), (32, "1c80", None),
    (32, "81c390010000", None), (32, "83e803", None), (32, "83c0fd", None), (32, "80384f", None), (32, "8038ff", None),
    (32, "f6c302", None), (32, "f7c300000080", None), (32, "f7d8", None), (32, "f7e1", None), (32, "fe08", None),
    (32, "ff4004", None), (32, "ffd0", "call * %eax"), (32, "ff2485e0ffffff", None), (32, "ff30", None),
    (32, "c1e002", None), (32, "d1f8", None), (32, "d3e0", "shl cl,%eax"), (32, "c0e803", None), (32, "d0e0", None),
    (32, "b8ffffffff", "mov $-1,%eax"), (32, "b0ff", "movb $-1,%al"), (32, "6a80", None), (32, "6800000100", None),
    (32, "c70000000000", None), (32, "c6400405", None), (32, "a178563412", None), (32, "a378563412", None),
    (32, "5053565755", None), (32, "91", None), (32, "87d9", None), (32, "86e0", None), (32, "85c0", None),
    (32, "84c3", None), (32, "0fafc2", None), (32, "0fb6c0", None), (32, "0fb7c0", None), (32, "0fbec0", None),
    (32, "0fbf4302", None), (32, "0fa0", None), (32, "0fa9", None), (32, "0fa2", None), (32, "0f8400010000", None),
    (32, "0f8cf6ffffff", None), (32, "7405", None), (32, "eb00", None), (32, "e800000000", None), (32, "e9fbffffff", None),
    (32, "e2fe", None), (32, "c20800", "ret $8"), (32, "c3", None), (32, "c9", None), (32, "c8100001", None),
    (32, "9c9d9e9f", None), (32, "98", None), (32, "99", None), (32, "f8f9fcfdf5", None), (32, "27", None),
    (32, "1e1f", None), (32, "8cd8", None), (32, "8ed8", None), (32, "8f00", None), (32, "646789a03412", None),
    (32, "67890e3412", None), (32, "678b4710", None), (32, "6683c001", None), (32, "66b80100", None),
    (32, "36a178563412", None), (32, "f3", "repe"), (32, "f2", "rep(ne)"), (32, "f4", ".byte 0xf4"), (32, "0f31", ".byte 0x0f,0x31"),
    (32, "d905e0ffffff", None), (32, "dd00", None), (32, "dd18", None), (32, "dc0c24", None), (32, "d84004", None),
    (32, "da00", None), (32, "db00", None), (32, "db28", None), (32, "df28", None), (32, "de00", None), (32, "df00", None),
    (32, "d97c24fc", None), (32, "d96c24fc", None), (32, "dd7c24fc", None), (32, "d9e0", "fchs"), (32, "d9e8", "fld1"),
    (32, "d9fa", "fsqrt"), (32, "dfe0", "fstsw ax"), (32, "ded9", "fcompp"), (32, "dbe3", "finit"),
    (32, "d9c1", "fld ST(1)"), (32, "dec1", "fadd~p ST(1)"), (32, "ddd8", "fstp ST(0)"),
    (16, "8b00", "mov (%bx,%si),%ax"), (16, "8b4102", None), (16, "8b4efe", None), (16, "8b0e3412", None),
    (16, "8b8600ff", None), (16, "8b07", None), (16, "8b5600", None), (16, "b83412", None), (16, "e80000", None),
    (16, "ebfe", None), (16, "668b00", ".byte 0x66"), (16, "0f05", ".byte 0xf"), (16, "9a78563412", None),
    (16, "eafe0000f0", None), (16, "26c7060000ffff", None), (16, "c20400", None),
]


class DisassemblerAgainstObjdump(unittest.TestCase):
    def setUp(self):
        if not BUILD:
            raise unittest.SkipTest("QUELMAR_BUILD is not set (run through ctest)")
        if not shutil.which("objdump"):
            raise unittest.SkipTest("objdump is not installed")
        self.decoder = Decoder()
        self.addCleanup(self.decoder.close)

    def run_tool(self, name, *args):
        done = subprocess.run([os.path.join(BUILD, name)] + list(args), capture_output=True, text=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout

    def compare_blocks(self, blocks):
        """Decodes all blocks with one objdump run: they are laid out one after
        the other in a file (data words replaced by nops), and each is decoded
        at the address it has there."""
        image, places = bytearray(), []
        for b in blocks:
            image += b"\x90" * (-len(image) % 16 + 16)
            data = bytearray(b["bytes"])
            for o, n in b["data"]:
                data[o - 20:o - 20 + n] = b"\x90" * n
            places.append(len(image))
            image += data
        image += b"\x90" * 16
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "code.bin")
            with open(path, "wb") as f:
                f.write(image)
            found = {o: (n, t) for o, n, t in objdump(path, "i386", VMA, 0, len(image))}
        checked, reasons = 0, {}
        for b, place in zip(blocks, places):
            data = b["bytes"]
            skip = [(o - 20, o - 20 + n) for o, n in b["data"]]
            theirs = [(o, found[place + o][0], found[place + o][1]) for o in range(len(data)) if place + o in found]
            theirs = [(o, n, t) for o, n, t in theirs
                      if o + n <= len(data) and not any(o < e and o + n > s for s, e in skip)]
            ours = self.decoder.decode(1, VMA + place, data, [o for o, _, _ in theirs])
            for offset, length, text in theirs:
                our_length, our_text = ours[offset]
                # A form that may decode differently but agrees is checked like any other.
                reason = allowed(data, offset, our_text)
                if reason and not (agree(our_text, text) and our_length == length):
                    reasons[reason] = reasons.get(reason, 0) + 1
                    continue
                with self.subTest(block=b["name"], offset=offset, objdump=text, ours=our_text):
                    self.assertTrue(agree(our_text, text))
                    self.assertEqual(our_length, length)
                checked += 1
        return checked, reasons

    def test_kernel_glue_and_generated_routines(self):
        blocks = parse_blocks(self.run_tool("quelmar-dis-dump-run", "blocks"))
        self.assertGreater(len(blocks), 500)
        self.assertTrue(any(b["name"] == "glue" for b in blocks))
        checked, reasons = self.compare_blocks(blocks)
        self.assertGreater(checked, 20000)
        self.assertLess(sum(reasons.values()), checked // 100, reasons)

    def test_translator_table_and_pics(self):
        blocks = parse_blocks(self.run_tool("quelmar-tran-dump-run"))
        self.assertTrue({"closedPIC", "mnuPIC", "openPIC"} <= {b["name"] for b in blocks})
        checked, _ = self.compare_blocks(blocks)
        self.assertGreater(checked, 1000)

    def test_a_run_of_prefixes_is_not_read_without_end(self):
        # No instruction is longer than 15 bytes: the first prefix stands alone.
        self.assertEqual(self.decoder.decode(1, 0, bytes.fromhex("66" * 20 + "90"), [0, 6]),
                         {0: (1, ".byte 0x66"), 6: (15, "nop")})

    def test_random_bytes(self):
        # Every byte sequence decodes: at every offset of random bytes (fixed
        # seed) the engine's decoder answers a length of 1 to 15 bytes, and
        # where it reads the instruction that objdump finds there, its
        # length too. The last 16 bytes are left out (cut off there).
        rng = random.Random(20261218)
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "code.bin")
            for mode in (32, 16):
                data = bytes(rng.randrange(256) for _ in range(6000))
                with open(path, "wb") as f:
                    f.write(data)
                theirs = [t for t in objdump(path, "i386" if mode == 32 else "i8086", 0, 0, len(data))
                          if t[0] + t[1] <= len(data) - 16]
                ours = self.decoder.decode(1 if mode == 32 else 0, 0, data, list(range(len(data) - 16)))
                self.assertEqual(len(ours), len(data) - 16)
                # The x87 forms that the decoder's tables leave out print nothing.
                self.assertTrue(all(1 <= n <= 15 and (text or x87(data, o)) for o, (n, text) in ours.items()))
                checked = 0
                for offset, length, text in theirs:
                    our_length, our_text = ours[offset]
                    # Spellings of forms the tables name on purpose (sh6??, 6s?,
                    # the x87 integer forms, prefixes of string instructions)
                    # differ; an instruction read alike must have its length.
                    if text.startswith("(bad)") or not our_text or not agree(our_text, text):
                        continue
                    with self.subTest(mode=mode, bytes=data[offset:offset + length].hex(), objdump=text, ours=our_text):
                        self.assertEqual(our_length, length)
                    checked += 1
                self.assertGreater(checked, 500)

    def test_hand_picked_encodings(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "code.bin")
            for mode, hexbytes, expected in HAND_PICKED:
                data = bytes.fromhex(hexbytes)
                with open(path, "wb") as f:
                    f.write(data)
                theirs = objdump(path, "i386" if mode == 32 else "i8086", 0, 0, len(data))
                ours = self.decoder.decode(1 if mode == 32 else 0, 0, data, [o for o, _, _ in theirs] or [0])
                for offset, length, text in theirs:
                    our_length, our_text = ours[offset]
                    with self.subTest(mode=mode, bytes=hexbytes, offset=offset, objdump=text, ours=our_text):
                        if expected is not None and offset == 0:
                            self.assertEqual(our_text, expected)
                            if allowed(data, offset, our_text):
                                continue
                        self.assertIsNone(allowed(data, offset, our_text), "an allowed difference with no expected text")
                        self.assertTrue(agree(our_text, text))
                        self.assertEqual(our_length, length)


if __name__ == "__main__":
    unittest.main()

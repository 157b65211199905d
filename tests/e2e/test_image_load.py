"""Loading real image files made by the image builder with the real engine."""
import os
import struct
import tempfile
import unittest

from imagefile import HEADER_SIZE, build_image, gzip_body, header_word, program_image, swap_image, with_byte, with_word
from qm import BUILD, run, run_on_terminal

DESCRIPTION = """
space perm 20000
space old 30000
herald Load Test Image
object old array 5 4
object past array 4 3
object past bytes 3 10
object perm array 3 5
object perm string 2 7
object old string 3 2100
object large bytes 2 5000
object fixed bytes 3 100
object old twobyte 2 5
object old double 2 0
garbage 6 40
"""

NO_PERM = """
space old 30000
object old array 6 4
object past array 2 2
object large bytes 1 4000
object fixed bytes 2 50
"""

# A built image's one process sends #quit to nil, which ends the engine with
# status 0 and nothing on standard output (the herald goes to the terminal).
RAN_STATUS = 0

# Offsets of the header words that give the body's lengths, in file order.
PERM_DATA, PERM_TABLE, PAST, LARGE_DATA = 0x0bc, 0x0c4, 0x054, 0x05c
OLD_DATA, OLD_TABLE = 0x06c, 0x074


class ImageLoading(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        cls.path = os.path.join(cls.dir, "test.im")
        build_image(DESCRIPTION, cls.path)
        with open(cls.path, "rb") as f:
            cls.data = f.read()
        cls.no_perm = os.path.join(cls.dir, "noperm.im")
        build_image(NO_PERM, cls.no_perm)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def image(self, data, name="variant.im"):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def offset_of(self, word):
        """The file offset where the piece whose length is at word starts."""
        order = [PERM_DATA, PERM_TABLE, PAST, LARGE_DATA, 0x064, 0x0d4, 0x0dc, OLD_DATA]
        offset = HEADER_SIZE
        for w in order:
            if w == word:
                return offset
            offset += header_word(self.data, w)
        raise KeyError(word)

    def with_pointers(self, size_code):
        """The image with the pointers flag set on its first object of that size code."""
        data = bytearray(self.data)
        for at in range(len(data) - header_word(self.data, OLD_TABLE), len(data), 12):
            data_ptr, cls, flags = struct.unpack_from("<III", data, at)
            if cls and (flags >> 16) & 0x7FF == size_code:
                struct.pack_into("<I", data, at + 8, flags | 0x80000000)
                return bytes(data)
        raise AssertionError("no object of size code %d" % size_code)

    def test_builder_images_load_and_run(self):
        swapped = os.path.join(self.dir, "swapped.im")
        swap_image(self.path, swapped)
        cases = [
            ("raw", self.path, []),
            ("gzip", self.image(gzip_body(self.data), "gzip.im"), []),
            ("other byte order", swapped, []),
            ("other sizes", self.path, ["-m1", "500000", "-m2", "80000", "-m3", "300000", "-m7", "260000",
                                        "-m5", "800000", "-m6", "2000000"]),
            ("smallest option sizes are raised to what the image holds", self.path,
             ["-m1", "20000", "-m2", "5000", "-m3", "4", "-m4", "100000", "-m5", "100000", "-m7", "4"]),
            ("normal", self.path, ["-l", "normal"]),
            ("demote", self.path, ["-l", "demote"]),
            ("promote", self.no_perm, ["-l", "promote"]),
            ("demote, no perm space", self.no_perm, ["-l", "demote"]),
        ]
        for what, path, options in cases:
            with self.subTest(what):
                code, out, err = run(options + [path])
                self.assertEqual((code, out), (RAN_STATUS, ""))
                self.assertEqual(err, "")

    def test_herald_of_the_built_image(self):
        code, out = run_on_terminal([self.path])
        self.assertEqual(code, RAN_STATUS)
        self.assertEqual(out, "Load Test Image\r\n")
        code, out = run_on_terminal(["-noherald", self.path])
        self.assertEqual((code, out), (RAN_STATUS, ""))

    def test_refused_and_broken_images(self):
        perm_start = self.offset_of(PERM_DATA)
        past_start = self.offset_of(PAST)
        old_start = self.offset_of(OLD_DATA)
        gz = gzip_body(self.data)
        corrupt_gzip = gz[:HEADER_SIZE + 200] + bytes(b ^ 0x5A for b in gz[HEADER_SIZE + 200:HEADER_SIZE + 400]) + \
            gz[HEADER_SIZE + 400:]
        short = r"src/mman/mmLoad:\d+\nError\.\nUnable to read the image file\. File may be truncated\.\n"
        caches = (r"src/mman/mmLoad:\d+\nError\.\nUnable to read the image file\. File may be truncated\.\n"
                  r"src/mman/mmLoad:\d+\nError: Can't initialize VM caches\nInsufficient memory to allocate heap\.\n"
                  r"src/mman/mmLoad:\d+\nFatal error\.\nInsufficient memory to allocate heap\.\n$")
        perm = (r"Error: Can't initialize PermSpace\nUnable to read the image file\. File may be truncated\.\n"
                r"src/mman/mmLoad:\d+\nFatal error\.\nInsufficient memory to allocate heap\.\n$")
        old = r"Error: Can't initialize OldSpace\nUnable to read the image file\."
        bad_oop = r"Fatal error: Bad oop contained in image\nCan't load image\.\n$"
        layout = r"Fatal error: The image header describes an impossible memory layout\nCan't load image\.\n$"
        cases = [
            ("short file", self.data[:300], [], 1, r"Error\.\nUnable to read the image file"),
            ("64-bit image", with_byte(self.data, 0x28, 10), [], 3, r"The VM is 32-bit but the image is 64-bit\."),
            ("bad sub-type", with_byte(self.data, 0x29, 5), [], 3, r"features that the VM does not support"),
            ("unknown body format", with_byte(self.data, 0x2b, 2), [], 2, r"unrecognized image format"),
            ("bad -l policy", self.data, ["-l", "upward"], 7, r"Fatal error: invalid load policy\n"),
            ("promote with perm space", self.data, ["-l", "promote"], 9,
             r"src/mman/mmLoad:\d+\nFatal error: Unable to promote objects from OldSpace to PermSpace\n"),
            ("body cut in perm data", self.data[:perm_start + 8], [], 4, perm),
            ("body cut in past space", self.data[:past_start + 4], [], 4, caches),
            ("body cut in old data", self.data[:old_start + 100], [], 4, old),
            ("body cut at its last byte", self.data[:-1], [], 4, old),
            ("gzip body cut short", gz[:HEADER_SIZE + 300], [], 4, caches),
            ("gzip body not gzip", self.data[:HEADER_SIZE] and with_byte(self.data, 0x2b, 1), [], 4, perm),
            ("corrupt gzip data", corrupt_gzip, [], 4, r"Insufficient memory to allocate heap"),
            ("length not whole words", with_word(self.data, OLD_DATA, header_word(self.data, OLD_DATA) + 2), [], 2,
             layout),
            ("length past the address space", with_word(self.data, OLD_TABLE, 0xFFFFFF00), [], 2, layout),
            ("length past the file", with_word(self.data, OLD_TABLE, header_word(self.data, OLD_TABLE) + 1200000),
             [], 4, old),
            ("registry oop nowhere", with_word(self.data, 0x07c, header_word(self.data, 0x07c) + 4), [], 2, bad_oop),
            ("past space saved over old data", with_word(self.data, 0x050, header_word(self.data, 0x068)), [], 2, layout),
            ("perm table saved inside old space", with_word(self.data, 0x0c0, header_word(self.data, 0x070)), [], 2,
             layout),
            ("old table saved over perm space", with_word(self.data, 0x070, header_word(self.data, 0x0c0)), [], 2,
             bad_oop),
            ("large data saved over old data", with_word(self.data, 0x058, header_word(self.data, 0x068)), [], 2,
             bad_oop),
            ("byte-order flag cleared", with_byte(self.data, 0x2c, 0), [], 2, layout),
            ("pointers in a large body", self.with_pointers(2017), [], 2, r"has pointers in its large body"),
            ("pointers in a fixed body", self.with_pointers(2018), [], 2, r"has pointers in its fixed body"),
        ]
        for what, data, options, status, pattern in cases:
            with self.subTest(what):
                code, out, err = run(options + [self.image(data)])
                self.assertEqual(code, status, out)
                self.assertRegex(out, pattern)
                self.assertNotIn("resuming its active process", out)
                self.assertEqual(err, "")



class ImageWithoutScheduler(unittest.TestCase):
    """An image saved with its scheduler's registry slot nil has no process
    to resume: start-up ends with a report instead of reading one."""

    def test_is_refused_with_a_report(self):
        program = "Object subclass: #Main\n\tinstanceVariableNames: ''\n\tclassVariableNames: ''\n" \
                  "\tpackage: 'Main'!\n\n!Main class methodsFor: 'running'!\nstart\n\tSmalltalk quit: 0\n! !\n"
        with tempfile.TemporaryDirectory() as directory:
            image = program_image(directory, program, "Main", prefix="unregister 3\n")
            status, out, err = run(["-noherald", image], cwd=directory)
        self.assertEqual((status, err), (9, ""))
        self.assertTrue(out.endswith("\nFatal error: Image has no processes ready to be activated.\n\n"), out)


class DefaultImage(unittest.TestCase):
    """The image the build makes from the kernel library and image/main.st."""

    def test_the_default_image_runs(self):
        path = os.path.join(BUILD, "default.im")
        self.assertTrue(os.path.exists(path), "the build makes default.im")
        # image/main.st sums 1 to 10 with the kernel's collections and blocks,
        # prints the sum on standard output and quits.
        self.assertEqual(run([path]), (0, "55\n", ""))


if __name__ == "__main__":
    unittest.main()

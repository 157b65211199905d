"""The engine's checks of an image file's header, run on real files."""
import os
import re
import tempfile
import unittest

from imagefile import header
from qm import HERALD, USAGE, run


class ImageHeaderChecks(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def image(self, data, name="test.im"):
        path = os.path.join(self.dir.name, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_refused_headers(self):
        position = r"src/mman/mmImage:\d+\n"
        cases = [
            ("short file", b"\0" * 511, [], 1,
             re.escape(HERALD) + "\n" + position + r"Error\.\nUnable to read the image file\. File may be truncated\.\n$"),
            ("empty file", b"", [], 1, r"Error\.\nUnable to read"),
            ("64-bit image", header(type_=10, herald=b"big herald"), [], 3,
             "^" + re.escape(HERALD) + r"\nError: The VM is 32-bit but the image is 64-bit\.\n"
             r"Your image file is not compatible with the virtual machine\.\n$"),
            ("unknown type", header(type_=8), [], 3,
             r"Error: The image may depend on features that the VM does not support\n"),
            ("bad sub-type", header(sub_type=5), [], 3,
             r"Error: The image may depend on features that the VM does not support\n"),
            ("unknown body format", header(body_format=2), [], 2,
             position + r"Fatal error: unrecognized image format\nCan't load image\.\n$"),
            ("bad load policy", header(), ["-l", "sideways"], 7,
             r"Fatal error: invalid load policy\n\n" + re.escape(USAGE) + "$"),
            ("policy needs the whole word", header(), ["-lnorm"], 7, r"invalid load policy"),
        ]
        for what, data, options, status, pattern in cases:
            with self.subTest(what):
                code, out, err = run(options + [self.image(data)])
                self.assertEqual(code, status, out)
                self.assertRegex(out, pattern)
                self.assertEqual(err, "")

    def test_herald_of_the_image_heads_reports(self):
        path = self.image(header(sub_type=7, herald=b"Image Herald 7"))
        code, out, _ = run([path])
        self.assertEqual(code, 3)
        self.assertTrue(out.startswith("Image Herald 7\nError: The image may"), out)

    def test_type_check_can_be_skipped(self):
        for data in (header(type_=8), header(sub_type=9)):
            code, out, _ = run(["-o", "0x40000", self.image(data)])
            self.assertNotIn("not support", out)
            self.assertEqual(code, 2)  # the header passes; loading the body comes next

    def test_version_report_reads_the_header(self):
        path = self.image(header(signature=bytes([1, 2, 3, 4]), thumbprint=bytes([172, 40, 76, 0xB3]),
                                 herald=b"Image Herald"))
        code, out, _ = run(["-v", path])
        self.assertEqual(code, 0)
        self.assertEqual(out.splitlines()[0], "Image Herald")
        self.assertIn("\tVI   version: 1 minor: 2 release: 3 variant: 4\n", out)
        self.assertIn("\tFrom version: 172 platform: 40 release: 76.12 flags: 3\n", out)

    def test_version_report_with_a_refused_header_is_silent(self):
        code, out, _ = run(["-v", self.image(header(type_=10))])
        self.assertEqual(code, 0)
        self.assertNotIn("Error", out)


if __name__ == "__main__":
    unittest.main()

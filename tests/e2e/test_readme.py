"""The README's example, run as a user would: primes.st and primes.desc taken
from README.md as they stand and written where it puts them (the repository
root, mirrored in a scratch directory by links to the build and the image
sources), then its commands run as written, each checked against the output
its comment promises."""
import os
import re
import subprocess
import tempfile
import unittest

from qm import BUILD, SOURCE


def indented_block_after(lines, marker):
    """The 4-space indented block that follows the first line containing
    marker, without its indentation."""
    start = next(i for i, line in enumerate(lines) if marker in line) + 1
    block = []
    for line in lines[start:]:
        if line.strip() and not line.startswith("    "):
            break
        if block or line.strip():
            block.append(line[4:])
    while block and not block[-1].strip():
        block.pop()
    return block


class Readme(unittest.TestCase):
    def test_the_primes_example_works_as_written(self):
        if not BUILD or not SOURCE:
            raise unittest.SkipTest("QUELMAR_BUILD and QUELMAR_SOURCE are not set (run through ctest)")
        with open(os.path.join(SOURCE, "README.md")) as f:
            lines = f.read().splitlines()
        program = indented_block_after(lines, "`primes.st`:")
        description = indented_block_after(lines, "`primes.desc`")
        commands = indented_block_after(lines, "Build the image and run it")
        text = "\n".join(lines)
        compile_only = re.search(r"`(build/quelmar-stc-run [^`]*)`", text).group(1)
        self.assertIn("Primes", program[0])
        self.assertTrue(commands, "no commands found")
        with tempfile.TemporaryDirectory() as root:
            os.symlink(BUILD, os.path.join(root, "build"))
            os.symlink(os.path.join(SOURCE, "image"), os.path.join(root, "image"))
            for name, block in (("primes.st", program), ("primes.desc", description)):
                with open(os.path.join(root, name), "w") as f:
                    f.write("\n".join(block) + "\n")
            for command in commands + [compile_only]:
                with self.subTest(command=command):
                    line, _, promise = command.partition("#")
                    done = subprocess.run(line, shell=True, cwd=root, stdin=subprocess.DEVNULL,
                                          capture_output=True, timeout=300)
                    out, err = done.stdout.decode(), done.stderr.decode()
                    self.assertEqual((done.returncode, err), (0, ""), out)
                    if promise.strip():
                        self.assertEqual(out, promise.strip() + "\n")


if __name__ == "__main__":
    unittest.main()

"""Writes image headers for end-to-end tests of the loader's checks."""
import struct

HEADER_SIZE = 512


def header(type_=9, sub_type=4, policy=0, body_format=0, flags=1, herald_flags=0,
           signature=b"\0\0\0\0", thumbprint=b"\0\0\0\0", herald=b"", words=None):
    """A 512-byte header; words maps offsets to 32-bit values (little-endian)."""
    data = bytearray(HEADER_SIZE)
    data[0x028:0x02e] = bytes([type_, sub_type, policy, body_format, flags, herald_flags])
    data[0x044:0x048] = signature
    data[0x048:0x04c] = thumbprint
    data[0x136:0x136 + len(herald)] = herald
    for offset, value in (words or {}).items():
        struct.pack_into("<I", data, offset, value)
    return bytes(data)


# Description lines that give an image the engine's own space sizes (factor
# 10000) instead of the builder's larger defaults, for tests whose figures
# were set for them.
ENGINE_SPACE_SIZES = ("factor eden 10000\nfactor survivor 10000\n"
                      "factor large 10000\nfactor headroom 10000\n")


def build_image(description, path):
    """Makes an image file with the project's image builder from description text."""
    import os
    import subprocess
    import unittest
    builder = os.environ.get("QUELMAR_BUILD_RUN")
    if not builder:
        raise unittest.SkipTest("QUELMAR_BUILD_RUN is not set (run through ctest)")
    text = path + ".txt"
    with open(text, "w") as f:
        f.write(description)
    done = subprocess.run([builder, text, path], capture_output=True, timeout=120)
    if done.returncode != 0:
        raise AssertionError("quelmar-build failed: " + done.stderr.decode("latin-1"))


def swap_image(source, target):
    """Writes source turned into the other byte order to target."""
    import os
    import subprocess
    import unittest
    tool = os.environ.get("QUELMAR_SWAP_RUN")
    if not tool:
        raise unittest.SkipTest("QUELMAR_SWAP_RUN is not set (run through ctest)")
    done = subprocess.run([tool, source, target], capture_output=True, timeout=120)
    if done.returncode != 0:
        raise AssertionError("quelmar-swap failed: " + done.stderr.decode("latin-1"))


def gzip_body(data):
    """The image with body format 1: the header raw, the body one gzip member (gzip -n)."""
    import subprocess
    head = bytearray(data[:HEADER_SIZE])
    head[0x02b] = 1
    done = subprocess.run(["gzip", "-n", "-c"], input=data[HEADER_SIZE:], capture_output=True, check=True)
    return bytes(head) + done.stdout


def header_word(data, offset):
    return struct.unpack_from("<I", data, offset)[0]


def with_word(data, offset, value):
    data = bytearray(data)
    struct.pack_into("<I", data, offset, value)
    return bytes(data)


def with_byte(data, offset, value):
    data = bytearray(data)
    data[offset] = value
    return bytes(data)


def primitive_probes(prefix, table, failure="{#fail. ec}"):
    """Methods that call primitives by number, for a program's probe category:
    table maps an argument count to the numbers taking that many; the method
    for n is prefix followed by n (`p60: a b: b`) and answers failure (by
    default {#fail. ec}) when the primitive fails."""
    methods = []
    for count, numbers in table.items():
        keywords = "".join(": a" if i == 0 else " %s: %s" % ("abcdefghij"[i], "abcdefghij"[i])
                           for i in range(count))
        for n in numbers:
            methods.append("%s%d%s\n\t<primitive: %d error: ec>\n\t^%s\n!" % (prefix, n, keywords, n, failure))
    return "\n".join(methods)


# `Object>>failed` for a program's checks: whether an answer is the default
# failure of a probe made by primitive_probes ({#fail. ec}).
FAILED_CHECK = """!Object methodsFor: 'checks'!
failed
\t^self class == Array and: [self size = 2 and: [self first == #fail]]
! !"""


def failure_kinds(package):
    """The class Failed in package, and `Object>>installFailures`, which puts
    one Failed per failure kind into the primitive failure table: then a
    probe made by primitive_probes(prefix, table, "ec answer") answers
    {#fail. kind. detail} when its primitive fails."""
    return """
Object subclass: #Failed
\tinstanceVariableNames: 'detail kind'
\tclassVariableNames: ''
\tpackage: '%s'!

!Failed methodsFor: 'accessing'!
kind: k
\tkind := k
!
answer
\t^{#fail. kind. detail}
! !

!Object methodsFor: 'failure kinds'!
installFailures
\t| codes |
\tcodes := nil failureTable.
\t1 to: codes size do: [:i | codes at: i put: (Failed new kind: i - 1)].
\tnil failureTable: codes
!
failureTable
\t<primitive: 400>
\t^nil
!
failureTable: anArray
\t<primitive: 401>
\t^nil
! !
""" % package


def program_image(directory, text, start, name="program.im", prefix=""):
    """Writes text as program.st in directory and builds name there: the kernel
    library, that source, and start as the class whose start method runs
    (prefix: description lines to put first). Answers the image's path."""
    import os
    source = os.environ.get("QUELMAR_SOURCE", "")
    with open(os.path.join(directory, "program.st"), "w") as f:
        f.write(text)
    image = os.path.join(directory, name)
    build_image("%skernel %s\nsource program.st\nstart %s\n" % (prefix, os.path.join(source, "image", "kernel"), start),
                image)
    return image

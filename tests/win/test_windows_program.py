"""The cross-built Windows program: its format, imports and exports, and
under wine its command line, its reports and the default image."""
import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from imagefile import build_image  # noqa: E402
import winexec  # noqa: E402

EXE = os.environ.get("QUELMAR_WIN_EXE", "")
EMBEDDED_EXE = os.environ.get("QUELMAR_WIN_EMBEDDED_EXE", "")
EMBEDDED_IMAGE = os.environ.get("QUELMAR_WIN_EMBEDDED_IMAGE", "")
CONSOLE_EXE = os.path.join(os.path.dirname(EXE), "quelmar-console.exe")
DEFAULT_IMAGE = EMBEDDED_IMAGE  # the default image, which prints 55
OBJDUMP = os.environ.get("QUELMAR_WIN_OBJDUMP", "i686-w64-mingw32-objdump")
# The DLLs the Windows engine may import; anything else (a MinGW runtime DLL
# in particular) would not be found on a user's machine.
ALLOWED_DLLS = {
    "kernel32.dll", "user32.dll", "gdi32.dll", "advapi32.dll", "shell32.dll",
    "comdlg32.dll", "winmm.dll", "ws2_32.dll", "mpr.dll", "usp10.dll",
    "imm32.dll", "ole32.dll", "oleaut32.dll", "msvcrt.dll",
}


def headers(exe=None):
    return subprocess.run([OBJDUMP, "-p", exe or EXE], check=True, capture_output=True, text=True).stdout


def resources(exe):
    """The program's resources as {(type, id): bytes}, read from the file
    through the resource directory that objdump prints."""
    text = headers(exe)
    sections = subprocess.run([OBJDUMP, "-h", exe], check=True, capture_output=True, text=True).stdout
    base = int(re.search(r"ImageBase\s+([0-9a-f]+)", text).group(1), 16)
    rsrc = re.search(r"\.rsrc\s+([0-9a-f]+)\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)", sections)
    size, vma, offset = (int(g, 16) for g in rsrc.groups())
    with open(exe, "rb") as f:
        f.seek(offset)
        data = f.read(size)
    found, kind, ident = {}, None, None
    for line in text[text.index("Resource Directory section"):].splitlines():
        entry = re.search(r"^[0-9a-f]+(\s+)Entry: ID: 0x([0-9a-f]+)", line)
        if entry:
            depth = len(entry.group(1))  # type, id and language entries are nested deeper
            if depth <= 3:
                kind = int(entry.group(2), 16)
            elif depth <= 5:
                ident = int(entry.group(2), 16)
        leaf = re.search(r"Leaf: Addr: 0x([0-9a-f]+), Size: 0x([0-9a-f]+)", line)
        if leaf:
            rva = int(leaf.group(1), 16) - (base if int(leaf.group(1), 16) >= base else 0)
            start = rva - (vma - base)
            found[(kind, ident)] = data[start:start + int(leaf.group(2), 16)]
    return found


def string_table(found):
    """String resources by id: block n holds ids 16(n-1) .. 16(n-1)+15."""
    strings = {}
    for (kind, block), data in found.items():
        if kind != 6:
            continue
        at = 0
        for i in range(16):
            length = int.from_bytes(data[at:at + 2], "little")
            text = data[at + 2:at + 2 + 2 * length].decode("utf-16-le")
            at += 2 + 2 * length
            if length:
                strings[16 * (block - 1) + i] = text
    return strings


class WindowsProgram(unittest.TestCase):
    def test_is_a_pe32_i386_gui_program(self):
        text = headers()
        self.assertIn("file format pei-i386", text)
        self.assertRegex(text, r"Magic\s+010b\s+\(PE32\)")
        self.assertIn("(Windows GUI)", text)

    def test_loads_at_its_fixed_base(self):
        # No address randomisation: every run sees the engine at one place.
        for exe in (EXE, CONSOLE_EXE):
            text = headers(exe)
            self.assertRegex(text, r"ImageBase\s+00400000")
            flags = text[text.index("DllCharacteristics"):].split("SizeOfStackReserve")[0]
            self.assertNotIn("DYNAMIC_BASE", flags)

    def test_imports_only_system_dlls(self):
        dlls = {line.split(":", 1)[1].strip().lower()
                for line in headers().splitlines() if "DLL Name:" in line}
        self.assertIn("kernel32.dll", dlls)
        self.assertLessEqual(dlls, ALLOWED_DLLS)

    def test_exports_the_host_entries(self):
        text = headers()
        for name in ("dllCMain", "dllWMain", "anyRequests", "oePostInterrupt", "oeNil", "UPpostInterrupt",
                     "UPaddPrimitive", "UPisInteger"):
            self.assertRegex(text, r"\]\s+%s\b" % name)

    def test_shipped_program_carries_only_its_manifest(self):
        found = resources(EXE)
        self.assertEqual({kind for kind, _ in found}, {24})
        self.assertIn(b"requestedExecutionLevel", found[(24, 1)])

    @unittest.skipIf(not EMBEDDED_EXE, "no program with an embedded image was built")
    def test_embedded_image_and_string_table(self):
        found = resources(EMBEDDED_EXE)
        with open(EMBEDDED_IMAGE, "rb") as f:
            self.assertEqual(found[(332, 332)], f.read())
        self.assertEqual(string_table(found), {1: "-m1", 2: "64k", 3: "-noherald", 325: "embedded"})

    def test_the_engine_is_linked_in(self):
        # The translator, the object memory and the glue are all there, the
        # glue with the names C expects.
        symbols = subprocess.run([OBJDUMP, "-t", EXE], check=True, capture_output=True, text=True).stdout
        for name in ("_markStack", "_rtPrimGlueMany", "_callCArea", "_startSupervisor", "_scavengeNewSpace",
                     "_waitForWakeup", "_findOSErrorRow", "_registerWindowClasses", "_suspendPollThread",
                     "_copyPlatformStringToWide"):
            self.assertTrue(re.search(r"\s%s$" % name, symbols, re.M), name)

    def test_start_up_and_volume_calls_are_imported(self):
        # The window classes, the virtual screen, the drives and volumes.
        text = headers()
        for name in ("RegisterClassExW", "EnumDisplayMonitors", "GetVolumeInformationW", "WNetGetConnectionW",
                     "GetLocaleInfoW", "GetFullPathNameW"):
            self.assertRegex(text, r"\b%s\b" % name)


# Primitives 346, 471, 472 and 1620-1622 from an image; after 472 a name
# made of UTF-16 bytes reaches the system as it is, and the current
# directory comes back as UTF-16 bytes (twice as long as before).
VOLUME_PROGRAM = r"""
Object subclass: #VolumeProgram
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Test'!

!VolumeProgram class methodsFor: 'primitives'!
locale
	<primitive: 346 error: ec>
	^nil
!
language
	<primitive: 471 error: ec>
	^nil
!
rawMode
	<primitive: 472 error: ec>
	^nil
!
fileSystemOf: aPath
	<primitive: 1620 error: ec>
	^nil
!
drives
	<primitive: 1621 error: ec>
	^nil
!
volumeOf: aPath
	<primitive: 1622 error: ec>
	^nil
!
wide: aString
	| s |
	s := String new: aString size * 2.
	1 to: aString size do: [:i |
		s at: i * 2 - 1 put: (aString at: i).
		s at: i * 2 put: (Character value: 0)].
	^s
! !

!VolumeProgram class methodsFor: 'running'!
start
	| locale info here |
	locale := self locale.
	Transcript show: 'locale '; show: (locale at: 1); show: ' '; show: (locale at: 2); cr.
	Transcript show: 'language '; show: self language; cr.
	Transcript show: 'drive C '; print: (self drives anySatisfy: [:d | d = 'C:\']); cr.
	Transcript show: 'file system '; print: (self fileSystemOf: 'C:') size > 0; cr.
	info := self volumeOf: 'C:\windows'.
	Transcript show: 'volume '; print: info size; show: ' '; print: (info at: 3); show: ' '; print: (info at: 4) isNil not; cr.
	Transcript show: 'refused '; print: (self fileSystemOf: 3) isNil; show: ' '; print: (self volumeOf: #(1)) isNil; cr.
	here := Filename currentDirectoryPath.
	Transcript show: 'raw '; print: self rawMode; cr.
	Transcript show: 'wide name '; print: (Filename named: (self wide: 'C:\windows')) isDirectory; cr.
	Transcript show: 'raw directory '; print: Filename currentDirectoryPath = (self wide: here); cr.
	Smalltalk quit
! !
"""


class UnderWine(unittest.TestCase):
    """The programs themselves; the console form reports on standard output."""

    def setUp(self):
        winexec.require(self)

    def run_engine(self, *args, exe=None, cwd=None):
        return winexec.run(exe or CONSOLE_EXE, *args, cwd=cwd)

    def test_split_command_line_of_64_arguments_is_refused(self):
        self.assertEqual(self.run_engine(*(["x"] * 64), exe=EXE).returncode, 2)

    def test_help_and_bad_options(self):
        done = self.run_engine("-?")
        self.assertEqual(done.returncode, 0)
        self.assertIn("-nosound\tsuppress playing of herald sound", done.stdout)
        for option, text in (("-Sound", "No such option 'S'"), ("/WALLTIME", "No such option 'W'"),
                             ("-logo", "Missing argument to -logo")):
            done = self.run_engine(option)
            self.assertEqual(done.returncode, 7, option)
            self.assertIn(text, done.stdout)
            self.assertIn("usage:", done.stdout)

    # Images are named relative to the working directory: a Linux absolute
    # path begins with "/", which the Windows program reads as an option.
    def test_default_image_prints_55(self):
        done = self.run_engine("-noherald", os.path.basename(DEFAULT_IMAGE), cwd=os.path.dirname(DEFAULT_IMAGE))
        self.assertEqual(done.stdout.split(), ["55"], done.stdout + done.stderr)
        self.assertEqual(done.returncode, 0)

    def test_version_report_names_windows(self):
        # Without an image the herald is the engine's own, naming the platform.
        done = self.run_engine("-v")
        self.assertEqual(done.returncode, 0)
        self.assertIn("(x86-32 Windows)", done.stdout)
        self.assertIn("VM   version: 172 platform: 47 release: 76.12 flags: 0", done.stdout)

    def test_locale_volumes_and_raw_string_mode(self):
        with tempfile.TemporaryDirectory() as tmp:
            source = os.path.join(tmp, "program.st")
            with open(source, "w") as f:
                f.write(VOLUME_PROGRAM)
            image = os.path.join(tmp, "volumes.im")
            build_image("kernel %s\nsource program.st\nstart VolumeProgram\n"
                        % os.path.join(os.environ["QUELMAR_SOURCE"], "image", "kernel"), image)
            done = self.run_engine("volumes.im", cwd=tmp)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        lines = done.stdout.splitlines()
        self.assertRegex(lines[0], r"^locale [a-z]+_[A-Z]+ windows-\d+$")
        self.assertRegex(lines[1], r"^language [A-Z]{3}$")
        self.assertEqual(lines[2:], [
            "drive C true",
            "file system true",
            "volume 9 260 true",
            "refused true true",
            "raw true",
            "wide name true",
            "raw directory true",
        ])

    def test_embedded_image_ignores_the_command_line(self):
        done = self.run_engine("-v", "no-such.im", exe=EMBEDDED_EXE, cwd=os.path.dirname(EMBEDDED_EXE))
        self.assertEqual(done.stdout.split(), ["55"])


if __name__ == "__main__":
    unittest.main()

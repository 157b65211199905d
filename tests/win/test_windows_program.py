"""The cross-built Windows program: its format, imports and exports, and
(where wine can run it) its first command-line answers."""
import os
import shutil
import subprocess
import unittest

EXE = os.environ.get("QUELMAR_WIN_EXE", "")
OBJDUMP = os.environ.get("QUELMAR_WIN_OBJDUMP", "i686-w64-mingw32-objdump")
# The DLLs the Windows engine may import; anything else (a MinGW runtime DLL
# in particular) would not be found on a user's machine.
ALLOWED_DLLS = {
    "kernel32.dll", "user32.dll", "gdi32.dll", "advapi32.dll", "shell32.dll",
    "comdlg32.dll", "winmm.dll", "ws2_32.dll", "mpr.dll", "usp10.dll",
    "imm32.dll", "ole32.dll", "oleaut32.dll", "msvcrt.dll",
}


def headers():
    return subprocess.run([OBJDUMP, "-p", EXE], check=True, capture_output=True, text=True).stdout


class WindowsProgram(unittest.TestCase):
    def test_is_a_pe32_i386_gui_program(self):
        text = headers()
        self.assertIn("file format pei-i386", text)
        self.assertRegex(text, r"Magic\s+010b\s+\(PE32\)")
        self.assertIn("(Windows GUI)", text)

    def test_imports_only_system_dlls(self):
        dlls = {line.split(":", 1)[1].strip().lower()
                for line in headers().splitlines() if "DLL Name:" in line}
        self.assertIn("kernel32.dll", dlls)
        self.assertLessEqual(dlls, ALLOWED_DLLS)

    def test_exports_the_host_entries(self):
        text = headers()
        for name in ("dllCMain", "dllWMain"):
            self.assertRegex(text, r"\]\s+%s\b" % name)


def wine_unusable():
    if not shutil.which("wine"):
        return "wine is not installed"
    if os.environ.get("QUELMAR_EMULATOR_IN_USE"):
        return "this kernel cannot start 32-bit programs natively, so wine cannot run here"
    return ""


@unittest.skipIf(wine_unusable(), "Windows program not run: " + (wine_unusable() or ""))
class UnderWine(unittest.TestCase):
    def run_engine(self, *args):
        env = dict(os.environ, WINEDEBUG="-all",
                   WINEPREFIX=os.path.join(os.path.dirname(EXE), "wineprefix"),
                   WINEDLLOVERRIDES="mscoree,mshtml=")
        return subprocess.run(["wine", EXE, *args], capture_output=True, text=True, env=env, timeout=120)

    def test_split_command_line_of_64_arguments_is_refused(self):
        self.assertEqual(self.run_engine(*(["x"] * 64)).returncode, 2)


if __name__ == "__main__":
    unittest.main()

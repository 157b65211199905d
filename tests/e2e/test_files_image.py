"""A small image built from the kernel library works with real files: its
Smalltalk program writes, reads, appends, renames and deletes files, lists
directories, reads standard input and prints to standard output and
standard error."""
import os
import subprocess
import tempfile
import threading
import time
import unittest

from imagefile import program_image
from qm import RUN, run

PROGRAM = r"""
Object subclass: #FilesProgram
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Test'!

!FilesProgram class methodsFor: 'running'!
start
	| f here names io |
	here := Filename currentDirectory.
	Transcript show: 'cwd '; show: here path; cr.
	f := Filename named: 'notes.txt'.
	f contents: 'first line
'.
	f appendContents: 'second line
'.
	Transcript show: 'read '; print: f contents; cr.
	Transcript show: 'size '; print: f fileSize; show: ' exists '; print: f exists; cr.
	io := f readAccessor.
	io position: 6.
	Transcript show: 'tail '; print: io upToEnd; cr.
	io close.
	(Filename named: 'out') makeDirectory.
	(Filename named: 'notes.txt') renameTo: 'out/renamed.txt'.
	((Filename named: 'out') / 'gone.txt') contents: 'x'; delete.
	Transcript show: 'moved '; print: f exists; show: ' '; print: ((Filename named: 'out') / 'renamed.txt') exists; cr.
	names := (Filename named: 'many') directoryContents.
	Transcript show: 'many '; print: names size; cr.
	(Filename named: 'out') directoryContents do: [:n | Transcript show: 'entry '; show: n; cr].
	Transcript show: 'isDirectory '; print: (Filename named: 'out') isDirectory; cr.
	[(Filename named: 'missing.txt') contents]
		on: FileError
		do: [:e | Transcript show: 'caught '; show: e messageText; cr].
	Stdio err show: 'to standard error'; cr.
	[nil unknownMessage] fork.
	Processor yield.
	Transcript show: 'done '; print: 1000000 * 1000000; cr.
	Smalltalk quit
! !
"""


class FilesImage(unittest.TestCase):
    def test_files_directories_and_standard_streams(self):
        with tempfile.TemporaryDirectory() as tmp:
            image = program_image(tmp, PROGRAM, "FilesProgram", "files.im")
            work = os.path.join(tmp, "work")
            os.makedirs(os.path.join(work, "many"))
            # More entries than one read of the system returns.
            for i in range(700):
                open(os.path.join(work, "many", "a-file-with-a-name-of-some-length-%04d" % i), "w").close()

            code, out, err = run(["-noherald", image], cwd=work)

            self.assertEqual(code, 0, out + err)
            real = os.path.realpath(work)
            self.assertEqual(out.splitlines(), [
                "cwd " + real,
                "read 'first line",
                "second line",
                "'",
                "size 23 exists true",
                "tail 'line",
                "second line",
                "'",
                "moved false true",
                "many 700",
                "entry renamed.txt",
                "isDirectory true",
                "caught cannot open missing.txt: No such file or directory",
                "done 1000000000000",
            ])
            self.assertEqual(err, "to standard error\nMessageNotUnderstood: nil doesNotUnderstand: #unknownMessage\n"
                                  "    UndefinedObject(Object)>>doesNotUnderstand:\n"
                                  "    [] in FilesProgram class>>start\n"
                                  "    [] in BlockClosure>>newProcess\n")
            self.assertEqual(sorted(os.listdir(work)), ["many", "out"])
            self.assertEqual(os.listdir(os.path.join(work, "out")), ["renamed.txt"])
            with open(os.path.join(work, "out", "renamed.txt")) as f:
                self.assertEqual(f.read(), "first line\nsecond line\n")
            self.assertEqual(os.stat(os.path.join(work, "out", "renamed.txt")).st_mode & 0o777, 0o666 & ~current_umask())

    def test_standard_input_is_read_whole_and_split_into_lines(self):
        program = ("Object subclass: #Lines\n\tinstanceVariableNames: ''\n\tclassVariableNames: ''\n"
                   "\tpackage: 'Test'!\n\n!Lines class methodsFor: 'running'!\nstart\n"
                   "\t| lines |\n\tlines := Stdio in upToEnd lines.\n"
                   "\tTranscript print: lines size; show: ' '; show: lines first; show: ' '; show: lines last;\n"
                   "\t\tshow: ' '; print: (lines inject: 0 into: [:sum :line | sum + line size]); cr.\n"
                   "\tSmalltalk quit\n! !\n")
        # More than a pipe holds, in two writes apart in time (the reader
        # meets a short read and waits for more), with line feeds and
        # carriage return-line feed pairs.
        if not RUN:
            raise unittest.SkipTest("QUELMAR_RUN is not set (run through ctest)")
        text = "".join("line %d%s" % (i, "\r\n" if i % 3 == 0 else "\n") for i in range(1, 20001))
        with tempfile.TemporaryDirectory() as tmp:
            image = program_image(tmp, program, "Lines", "lines.im")
            read_end, write_end = os.pipe()
            engine = subprocess.Popen([RUN, "-noherald", image], stdin=read_end, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE)
            os.close(read_end)

            def feed():
                with os.fdopen(write_end, "wb") as pipe:
                    pipe.write(text[:1000].encode())
                    pipe.flush()
                    time.sleep(0.5)
                    pipe.write(text[1000:].encode())

            writer = threading.Thread(target=feed)
            writer.start()
            out, err = engine.communicate(timeout=120)
            writer.join()
        total = sum(len("line %d" % i) for i in range(1, 20001))
        self.assertEqual((engine.returncode, out.decode(), err.decode()),
                         (0, "20000 line 1 line 20000 %d\n" % total, ""))


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


if __name__ == "__main__":
    unittest.main()

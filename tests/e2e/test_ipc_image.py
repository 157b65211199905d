"""A small image built from the kernel library runs host programs in child
processes through pipes and talks to a TCP peer on the loopback that this
test starts: its Smalltalk program prints what they answered."""
import socket
import tempfile
import threading
import unittest

from imagefile import program_image
from qm import run

PROGRAM = r"""
Object subclass: #IpcProgram
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Test'!

!IpcProgram class methodsFor: 'running'!
start
	| args result socket reply buffer n address |
	args := self commandLine.
	result := ChildProcess run: '/bin/echo' arguments: #('hello' 'from' 'echo').
	Transcript show: 'echo said: '; show: (result at: 2); show: 'exit '; print: (result at: 1) exitCode; cr.
	[(result at: 1) kill: 15] on: Error do: [:e | Transcript show: e messageText; cr].
	result := ChildProcess run: '/bin/echo' arguments: #().
	Transcript show: 'no arguments: '; print: (result at: 2) size; show: ' byte, exit '; print: (result at: 1) exitCode; cr.
	self failuresCloseTheirPipes.
	result := ChildProcess
		run: 'sh'
		arguments: #('-c' 'read line; echo "sh read $line"; echo to-stderr >&2; exit 3')
		input: 'a line
'.
	Transcript show: (result at: 2); show: 'exit '; print: (result at: 1) exitCode; cr.
	address := SocketAddress host: 'localhost' port: (args at: args size - 1).
	Transcript show: 'peer '; print: address; cr.
	socket := Socket newTCP.
	socket connectTo: address.
	socket nextPutAllWaiting: 'hello server
'.
	socket shutdownWriting.
	reply := socket upToEndWaiting.
	socket close.
	Transcript show: 'server said: '; show: reply.
	[Socket newTCP connectTo: (SocketAddress host: '127.0.0.1' port: args last)]
		on: SocketError
		do: [:e | Transcript show: 'refused: '; show: e messageText; cr].
	Smalltalk quit
!
commandLine
	<primitive: 691>
	^#()
!
failuresCloseTheirPipes
	"The lowest free descriptors are given first: a pipe end left open by
	 a failed run moves the next pipe's descriptors up."
	| pipe first |
	pipe := IOAccessor pipe.
	first := (pipe at: 1) descriptor.
	pipe do: [:each | each close].
	[ChildProcess run: '/no/such/program' arguments: #()] on: Error do: [:e | Transcript show: e messageText; cr].
	[ChildProcess run: '/bin/echo' arguments: #(3)] on: Error do: [:e | Transcript show: e messageText; cr].
	pipe := IOAccessor pipe.
	Transcript show: 'descriptors moved: '; print: (pipe at: 1) descriptor - first; cr.
	pipe do: [:each | each close]
! !
"""


class Peer:
    """A TCP server on the loopback that answers one line upper-cased, once."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(60)
        self.port = self.listener.getsockname()[1]
        self.received = None
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(60)
            data = b""
            while True:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                data += chunk
            self.received = data
            conn.sendall(data.upper())

    def close(self):
        self.listener.close()
        self.thread.join(10)


def closed_port():
    """A loopback port on which nothing listens."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class IpcImage(unittest.TestCase):
    def test_child_processes_and_a_tcp_peer(self):
        with tempfile.TemporaryDirectory() as tmp:
            image = program_image(tmp, PROGRAM, "IpcProgram", "ipc.im")
            peer = Peer()
            try:
                code, out, err = run(["-noherald", image, str(peer.port), str(closed_port())], cwd=tmp)
            finally:
                peer.close()

            self.assertEqual(code, 0, out + err)
            self.assertEqual(peer.received, b"hello server\n")
            self.assertEqual(out.splitlines(), [
                "echo said: hello from echo",
                "exit 0",
                "cannot signal /bin/echo: it has ended",
                "no arguments: 1 byte, exit 0",
                "cannot start /no/such/program",
                "cannot start /bin/echo",
                "descriptors moved: 0",
                "sh read a line",
                "to-stderr",
                "exit 3",
                "peer a SocketAddress(127.0.0.1:%d)" % peer.port,
                "server said: HELLO SERVER",
                "refused: cannot connect",
            ])
            self.assertEqual(err, "")


if __name__ == "__main__":
    unittest.main()

"""The Windows program's sockets, under wine: an image built from the kernel
library resolves names and runs a TCP echo over the loopback with more
sockets than one watcher thread serves (141: a listener, 70 clients and the
70 connections it accepts, so three watcher groups), each exchange waiting
on Semaphores that the watcher threads' wake-ups signal. Where wine cannot
run, the test is skipped with one line saying why."""
import os
import subprocess
import sys
import tempfile
import unittest

from test_windows_program import CONSOLE_EXE, headers
import winexec  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from imagefile import program_image  # noqa: E402

CLIENTS = 70

# The program runs on both systems (the last argument names the system),
# so that its own logic can be checked where the Windows program cannot run.
PROGRAM = r"""
Object subclass: #NetProgram
	instanceVariableNames: ''
	classVariableNames: 'Windows'
	package: 'Test'!

!NetProgram class methodsFor: 'running'!
start
	| args count results address host service listener port clients echoed |
	args := self commandLine.
	Windows := args last = 'win'.
	count := %(clients)d.
	Windows ifTrue: [self primInit: {SocketAddress}] ifFalse: [AsyncIO ensureReady].
	results := self primAddressInfoHost: 'localhost' service: '7' hints: {0. 2. 1. 0. nil. nil. nil}.
	address := (results at: 1) at: 7.
	Transcript show: 'localhost '; print: address; cr.
	Transcript show: 'by name '.
	(self primHostByName: 'localhost') do: [:b | Transcript print: b] separatedBy: [Transcript show: '.'].
	Transcript cr.
	host := ByteArray new: 64.
	service := ByteArray new: 32.
	address nameInfoHost: host service: service flags: self numericHost + self numericService.
	Transcript show: 'name info '; show: (self cString: host); show: ' '; show: (self cString: service); cr.
	service := ByteArray new: 32.
	address nameInfoHost: nil service: service flags: self numericService.
	Transcript show: 'service only '; show: (self cString: service); cr.
	Transcript show: 'own name known '; print: self primOwnHostName isEmpty not; cr.
	listener := self newSocket.
	listener primBind: (self loopbackPort: 0).
	listener primListen: 200.
	port := self portOf: listener primOwnAddress.
	[count timesRepeat: [self serve: (self accept: listener)]] fork.
	clients := (1 to: count) collect: [:i | self connectTo: port].
	echoed := 0.
	clients doWithIndex: [:c :i | | message reply |
		message := 'hello from client ' , i printString.
		c nextPutAllWaiting: message.
		c primShutdown: 1.
		reply := c upToEndWaiting.
		reply = message ifTrue: [echoed := echoed + 1].
		self close: c].
	Transcript show: 'echoed '; print: echoed; show: ' of '; print: count; cr.
	self close: listener.
	Smalltalk quit
!
serve: aSocket
	"Echoes what the peer sends until it ends its stream."
	[| buffer n |
	buffer := String new: 256.
	[(n := aSocket readWaitingInto: buffer startingAt: 1 count: buffer size) > 0]
		whileTrue: [aSocket nextPutAllWaiting: (buffer copyFrom: 1 to: n)].
	self close: aSocket] fork
!
accept: listener
	| pair |
	[(pair := listener primAccept) isNil] whileTrue: [listener waitUntilReady: false].
	^Socket on: (pair at: 1) name: 'accepted'
!
connectTo: port
	| s error |
	s := self newSocket.
	(s primConnectTo: (self loopbackPort: port)) isNil ifFalse: [^s].
	s waitUntilReady: true.
	error := s primOption: self socketLevel name: self socketError.
	(error allSatisfy: [:b | b = 0]) ifFalse: [^self error: 'cannot connect'].
	^s
!
newSocket
	^Socket on: (self primDomain: 2 type: 1 protocol: 0) name: 'tcp'
!
close: aSocket
	Windows ifTrue: [aSocket primCloseSocket] ifFalse: [aSocket close]
!
loopbackPort: port
	| a |
	a := SocketAddress new: 16.
	a at: 1 put: 2; at: 3 put: port // 256; at: 4 put: port \\ 256; at: 5 put: 127; at: 8 put: 1.
	^a
!
portOf: anAddress
	^(anAddress at: 3) * 256 + (anAddress at: 4)
!
cString: aByteArray
	| out |
	out := WriteStream on: (String new: 16).
	aByteArray do: [:b | b = 0 ifTrue: [^out contents]. out nextPut: (Character value: b)].
	^out contents
!
socketLevel
	^Windows ifTrue: [16rFFFF] ifFalse: [1]
!
socketError
	^Windows ifTrue: [16r1007] ifFalse: [4]
!
numericHost
	^Windows ifTrue: [2] ifFalse: [1]
!
numericService
	^Windows ifTrue: [8] ifFalse: [2]
!
commandLine
	<primitive: 691>
	^#()
!
primInit: anArray
	<primitive: 698 error: ec>
	^self error: 'the engine refused the socket-address class'
!
primDomain: domain type: type protocol: protocol
	<primitive: 686 error: ec>
	^self error: 'cannot make a socket'
!
primAddressInfoHost: host service: service hints: hints
	<primitive: 1644 error: ec>
	^self error: 'cannot resolve ' , host
!
primHostByName: aString
	<primitive: 640 error: ec>
	^self error: 'cannot look up ' , aString
!
primOwnHostName
	<primitive: 649 error: ec>
	^self error: 'no host name'
! !

!SocketAddress methodsFor: 'names'!
nameInfoHost: hostBuffer service: serviceBuffer flags: flags
	<primitive: 1645 error: ec>
	^self error: 'no name information'
! !

!Socket methodsFor: 'server side'!
primBind: anAddress
	<primitive: 672 error: ec>
	^self error: 'cannot bind'
!
primListen: backlog
	<primitive: 673 error: ec>
	^self error: 'cannot listen'
!
primAccept
	<primitive: 671>
	^nil
!
primOwnAddress
	<primitive: 632 error: ec>
	^self error: 'no own address'
!
primCloseSocket
	<primitive: 678 error: ec>
	^self error: 'cannot close'
! !
""" % {"clients": CLIENTS}

EXPECTED = [
    "localhost a SocketAddress(127.0.0.1:7)",
    "by name 127.0.0.1",
    "name info 127.0.0.1 7",
    "service only 7",
    "own name known true",
    "echoed %d of %d" % (CLIENTS, CLIENTS),
]


def build_program(tmp):
    return program_image(tmp, PROGRAM, "NetProgram", "net.im")


class SocketImports(unittest.TestCase):
    def test_winsock_entries_come_from_ws2_32(self):
        """The watcher threads' waits and the resolver are bound to the
        system's Winsock DLL by name, as the loader will look them up."""
        text = headers()
        dll = text.split("DLL Name: WS2_32.dll", 1)[1].split("DLL Name:", 1)[0]
        for name in ("WSAStartup", "WSAEventSelect", "WSAWaitForMultipleEvents", "WSAEnumNetworkEvents",
                     "WSAIoctl", "getaddrinfo", "getnameinfo", "closesocket"):
            self.assertRegex(dll, r"\b%s\b" % name)


class SocketsUnderWine(unittest.TestCase):
    def setUp(self):
        winexec.require(self)

    def test_names_and_a_tcp_echo_over_three_watcher_groups(self):
        with tempfile.TemporaryDirectory() as tmp:
            image = build_program(tmp)
            done = winexec.run(CONSOLE_EXE, "-noherald", os.path.basename(image), "win", cwd=tmp)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            self.assertEqual(done.stdout.splitlines()[:len(EXPECTED)], EXPECTED, done.stdout)


if __name__ == "__main__":
    unittest.main()

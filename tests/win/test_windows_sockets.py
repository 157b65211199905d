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


# The rows of the socket primitives that the echo does not reach: the name
# services and their refusals, readiness registered after the data came
# (answered at once, and again until a read), a peer's close that keeps a
# socket readable, interest in a file, a short IPv6 address, the peer's
# address and the out-of-band mark, and a datagram over the loopback whose
# sender's address is zeroed beyond its length. The program ends through an
# unhandled error with a listening socket open, which keeps it no longer.
EDGES = r"""
Object subclass: #SocketEdges
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Test'!

!Socket methodsFor: 'test'!
bindTo: anAddress
	<primitive: 672 error: ec>
	^ec
!
listen: backlog
	<primitive: 673 error: ec>
	^ec
!
accept
	<primitive: 671>
	^nil
!
ownAddress
	<primitive: 632 error: ec>
	^ec
!
atMark
	<primitive: 634 error: ec>
	^ec
!
closeSocket
	<primitive: 678 error: ec>
	^ec
!
receiveFrom: anAddress into: buffer start: start count: count flags: flags
	<primitive: 675 error: ec>
	^ec
!
sendTo: anAddress from: buffer start: start count: count flags: flags
	<primitive: 676 error: ec>
	^ec
! !

!SocketEdges class methodsFor: 'running'!
init: anArray
	<primitive: 698 error: ec>
	^ec
!
protocolNamed: aString
	<primitive: 642 error: ec>
	^ec
!
protocolName: anInteger
	<primitive: 647 error: ec>
	^ec
!
serviceNamed: aString
	<primitive: 643 error: ec>
	^ec
!
serviceName: aByteArray
	<primitive: 648 error: ec>
	^ec
!
hostName: aByteArray
	<primitive: 645 error: ec>
	^ec
!
show: label value: v
	Transcript show: label; show: ' '; print: v; cr
!
loopback: port
	| a |
	a := SocketAddress new: 16.
	a at: 1 put: 2; at: 3 put: port // 256; at: 4 put: port \\ 256; at: 5 put: 127; at: 8 put: 1.
	^a
!
portOf: aSocket
	| a |
	a := aSocket ownAddress.
	^(a at: 3) * 256 + (a at: 4)
!
socket: type
	^Socket on: (Socket primDomain: 2 type: type protocol: 0) name: 'test'
!
until: aBlock
	"Polls aBlock every 10 ms, for a minute at most; answers its last value."
	3000 timesRepeat: [aBlock value ifTrue: [^true]. (Delay forMilliseconds: 20) wait].
	^false
!
start
	| listener client server pair s buffer io short udp1 udp2 from n |
	self init: {SocketAddress}.
	self show: 'protocols' value: {self protocolNamed: 'tcp'. self protocolName: 6}.
	self show: 'service' value: {(self serviceNamed: 'echo') asArray. self serviceName: #[0 7 0 0]}.
	self show: 'host name' value: {(self hostName: #[127 0 0 1]) isString. self hostName: #[127 0 0]. self serviceName: #[0 7]}.
	listener := self socket: 1.
	listener bindTo: (self loopback: 0).
	listener listen: 4.
	client := self socket: 1.
	(client primConnectTo: (self loopback: (self portOf: listener))) isNil ifTrue: [client waitUntilReady: true].
	self until: [(pair := listener accept) notNil].
	server := Socket on: (pair at: 1) name: 'accepted'.
	self show: 'peer' value: {(pair at: 2) class. (pair at: 2) at: 5. client primPeer class}.
	client nextPutAllWaiting: 'abc'.
	self until: [server primWaitFor: nil forWrite: false].
	s := Semaphore new.
	self show: 'ready after data' value: {server primWaitFor: s forWrite: false. s instVarAt: 3. server primWaitFor: nil forWrite: false}.
	buffer := String new: 8.
	n := server readInto: buffer startingAt: 1 count: 8.
	self show: 'read' value: {buffer copyFrom: 1 to: n. server primWaitFor: nil forWrite: false}.
	self show: 'at mark' value: server atMark.
	client closeSocket.
	self show: 'peer closed' value: {self until: [server primWaitFor: nil forWrite: false]. server primWaitFor: nil forWrite: false. server readInto: buffer startingAt: 1 count: 8}.
	server closeSocket.
	listener closeSocket.
	io := (Filename named: 'plain.txt') writeAccessor.
	self show: 'file interest' value: (io primWaitFor: Semaphore new forWrite: false).
	io close.
	short := SocketAddress new: 27.
	short at: 1 put: 23.
	udp1 := self socket: 2.
	self show: 'short IPv6' value: (udp1 bindTo: short).
	udp1 bindTo: (self loopback: 0).
	udp2 := self socket: 2.
	udp2 bindTo: (self loopback: 0).
	n := udp2 sendTo: (self loopback: (self portOf: udp1)) from: 'ping' start: 1 count: 4 flags: 0.
	self until: [udp1 primWaitFor: nil forWrite: false].
	from := SocketAddress new: 20 withAll: 255.
	buffer := String new: 8.
	self show: 'datagram' value: {n. udp1 receiveFrom: from into: buffer start: 1 count: 8 flags: 0. buffer copyFrom: 1 to: 4. from at: 5. from at: 17}.
	udp1 closeSocket.
	udp2 closeSocket.
	"An open socket that nothing waits for keeps no program alive."
	listener := self socket: 1.
	listener bindTo: (self loopback: 0).
	listener listen: 4.
	nil foo
! !
"""

EDGES_EXPECTED = [
    "protocols #(6 'tcp')",
    "service #(#(0 7) 'echo')",
    "host name #(true -4 -4)",
    "peer #(SocketAddress 127 SocketAddress)",
    "ready after data #(true 1 true)",
    "read #('abc' false)",
    # Winsock answers true while no urgent data is waiting
    "at mark true",
    "peer closed #(true true 0)",
    "file interest false",
    "short IPv6 -4",
    "datagram #(4 4 'ping' 127 0)",
]


class SocketEdgesUnderWine(unittest.TestCase):
    def setUp(self):
        winexec.require(self)

    def test_name_services_readiness_and_datagrams(self):
        with tempfile.TemporaryDirectory() as tmp:
            image = program_image(tmp, EDGES, "SocketEdges", "edges.im")
            done = winexec.run(CONSOLE_EXE, "-noherald", os.path.basename(image), cwd=tmp)
            self.assertEqual(done.stdout.splitlines(), EDGES_EXPECTED, done.stdout + done.stderr)
            self.assertEqual((done.returncode, done.stderr.splitlines()[:1]),
                             (1, ["MessageNotUnderstood: nil doesNotUnderstand: #foo"]), done.stderr)


if __name__ == "__main__":
    unittest.main()

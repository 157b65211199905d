"""The socket and resolver primitives called by number on the real engine,
with real peers over the loopback: TCP and UDP on IPv4 (and IPv6 where the
machine has it), Unix-domain stream pairs and datagrams on a path. Every
wait is on a Semaphore that the engine signals when the descriptor is ready
(primitive 668), so no case depends on timing.

The program installs a table of failure values of its own (primitive 401):
entry k is the Array {nil. k}, and a failure with a detail answers a copy
{detail. k}, so that every failure prints as its entry and detail. The
resolver is asked only what the local files answer (localhost, numeric
addresses, the services and protocols files): nothing leaves the machine.
"""
import os
import socket
import struct
import unittest

from imagefile import FAILED_CHECK, primitive_probes, program_image
from qm import EngineTestCase, run

ARITY = {
    0: [671, 632, 633, 634, 649],
    1: [698, 672, 674, 673, 677, 640, 641, 642, 643, 645, 646, 647, 648, 401],
    2: [631],
    3: [686, 657, 630, 1644, 1645, 660, 661],
    5: [675, 676],
}


PROGRAM = r"""
Object subclass: #SocketChecks
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'SocketChecks'!

!Object methodsFor: 'probes'!
%(probes)s
! !

%(failed)s

!SocketChecks class methodsFor: 'helpers'!
show: x
	"A failure as its entry and detail; an address as its class and size;
	anything else as it is."
	| ec |
	x failed ifTrue: [
		ec := x at: 2.
		(ec class == Array and: [ec size = 2]) ifFalse: [^'fail ' , ec printString].
		^'fail ' , (ec at: 2) printString , ' ' , (ec at: 1) printString].
	(x isKindOf: SocketAddress) ifTrue: [^'address ' , x size printString].
	(x isKindOf: Socket) ifTrue: [^'socket'].
	^x
!
address: bytes
	^(SocketAddress new: bytes size) replaceFrom: 1 to: bytes size with: bytes startingAt: 1; yourself
!
frozen: anObject
	anObject beImmutable.
	^anObject
!
bytes: codes
	| b |
	b := ByteArray new: codes size.
	1 to: codes size do: [:i | b at: i put: (codes at: i)].
	^b
!
codes: aByteObject
	| a |
	a := Array new: aByteObject size.
	1 to: a size do: [:i | a at: i put: (aByteObject basicAt: i)].
	^a
!
same: a as: b
	^a size = b size and: [(1 to: a size) allSatisfy: [:i | (a basicAt: i) = (b basicAt: i)]]
!
cString: aByteArray
	| n |
	n := (1 to: aByteArray size) detect: [:i | (aByteArray at: i) = 0] ifNone: [aByteArray size + 1].
	^(1 to: n - 1) inject: '' into: [:s :i | s , (String with: (Character value: (aByteArray at: i)))]
!
v4: quad port: port
	^self bytes: {2. 0. port // 256. port \\ 256} , quad , #(0 0 0 0 0 0 0 0)
!
v6loopbackPort: port
	^self bytes: {10. 0. port // 256. port \\ 256. 0. 0. 0. 0} , (Array new: 15 withAll: 0) , #(1 0 0 0 0)
!
unixPath: aString
	^self bytes: #(1 0) , ((1 to: aString size) collect: [:i | (aString at: i) asInteger]) , #(0)
!
socket: domain type: type
	| fd |
	fd := nil p686: domain b: type c: 0.
	fd failed ifTrue: [^self error: 'socket ' , (self show: fd)].
	^Socket on: fd name: 'test'
!
bound: domain type: type to: address
	| s r |
	s := self socket: domain type: type.
	r := s p672: address.
	r failed ifTrue: [^self error: 'bind ' , (self show: r)].
	^s
!
accept: listener
	| pair |
	[(pair := listener p671) failed] whileTrue: [
		(self show: pair) = 'fail 9 11' ifFalse: [^self error: 'accept ' , (self show: pair)].
		listener waitUntilReady: false].
	^pair
!
stream: domain at: address
	"A listener, a client connected to it and the accepted socket, with
	what each step answered."
	| listener own client connecting pair server |
	listener := self bound: domain type: 1 to: address.
	own := listener p632.
	listener p673: 5.
	client := self socket: domain type: 1.
	connecting := client p674: own.
	connecting failed ifTrue: [client waitUntilReady: true].
	pair := self accept: listener.
	server := Socket on: (pair at: 1) name: 'accepted'.
	listener close.
	^{client. server. own. connecting. pair}
!
exchange: domain at: address
	| parts client server own connecting pair buffer answers |
	parts := self stream: domain at: address.
	client := parts at: 1. server := parts at: 2. own := parts at: 3. connecting := parts at: 4. pair := parts at: 5.
	buffer := String new: 16.
	client nextPutAllWaiting: 'hello'.
	answers := {
		connecting == client or: [(self show: connecting) = 'fail 9 115'].
		self show: own.
		(own at: 3) * 256 + (own at: 4) > 0.
		pair size.
		self show: (pair at: 2).
		self same: (pair at: 2) as: client p632.
		self same: client p633 as: own.
		self same: server p633 as: client p632.
		server readWaitingInto: buffer startingAt: 1 count: 16.
		buffer copyFrom: 1 to: 5.
		server p634.
		(client p677: 1) == client.
		server readWaitingInto: buffer startingAt: 1 count: 16}.
	client close. server close.
	^answers
!
datagram: domain at: address size: addressSize
	"Two bound datagram sockets: one sends part of a buffer, the other
	receives into the middle of one and learns the sender's address in a
	128-byte object that was all 255."
	| a b aOwn bOwn from buffer sent got |
	a := self bound: domain type: 2 to: address.
	b := self bound: domain type: 2 to: address.
	aOwn := a p632. bOwn := b p632.
	sent := a p676: bOwn b: '..ping..' c: 3 d: 4 e: 0.
	b waitUntilReady: false.
	from := ByteArray new: 128 withAll: 255.
	buffer := String new: 10 withAll: $-.
	got := b p675: from b: buffer c: 2 d: 8 e: 0.
	^{sent. got. buffer. aOwn size = addressSize. self same: (from copyFrom: 1 to: addressSize) as: aOwn.
		(from copyFrom: addressSize + 1 to: 128) allSatisfy: [:x | x = 0].
		self show: (b p675: from b: buffer c: 1 d: 10 e: 0)}
!
check: label do: aBlock
	| answer |
	answer := [aBlock value] on: Error do: [:e | e return: 'error ' , e messageText].
	Transcript show: label , '=' , answer printString; cr
! !

!SocketChecks class methodsFor: 'running'!
start
	| codes |
	codes := Array new: 30.
	1 to: 30 do: [:i | codes at: i put: (Array with: nil with: i - 1)].
	self check: 'errorTable' do: [(nil p401: codes) == nil].
	self check: 'beforeTheAddressClass' do: [{self show: (nil p686: 2 b: 1 c: 0). self show: (nil p657: 1 b: 1 c: 0).
		self show: (nil p1644: '127.0.0.1' b: nil c: nil)}].
	AsyncIO ensureReady.
%(cases)s
	Transcript show: 'end'; cr.
	Smalltalk quit
! !
"""

CASES = r"""
	self check: 'addressClass' do: [{nil p698: {3}. nil p698: {Array}. nil p698: {Float}. nil p698: {SmallInteger}.
		nil p698: {SocketAddress. 1}. nil p698: SocketAddress. nil p698: (ByteArray new: 1).
		((nil p1644: '127.0.0.1' b: nil c: nil) first at: 7) class == SocketAddress} collect: [:x | self show: x]].
	self check: 'creation' do: [{nil p686: nil b: 1 c: 0. nil p686: 2 b: nil c: 0. nil p686: 2 b: 1 c: nil.
		nil p686: 9999 b: 1 c: 0. nil p657: 2 b: 2 c: 0} collect: [:x | self show: x]].
	self check: 'tcp4' do: [self exchange: 2 at: (self v4: #(127 0 0 1) port: 0)].
	self check: 'udp4' do: [self datagram: 2 at: (self v4: #(127 0 0 1) port: 0) size: 16].
	self check: 'unixPair' do: [| pair a b buffer |
		pair := nil p657: 1 b: 1 c: 0.
		a := Socket on: (pair at: 1) name: 'a'. b := Socket on: (pair at: 2) name: 'b'.
		buffer := String new: 8.
		{pair size. a nextPutAllWaiting: 'pair'. b readWaitingInto: buffer startingAt: 1 count: 8. buffer copyFrom: 1 to: 4}].
	self check: 'unixDatagrams' do: [| aAddress bAddress a b from buffer length |
		aAddress := self unixPath: Path , '/a'. bAddress := self unixPath: Path , '/b'.
		a := self bound: 1 type: 2 to: aAddress. b := self bound: 1 type: 2 to: bAddress.
		from := ByteArray new: 128 withAll: 255. buffer := String new: 4.
		length := aAddress size.
		{a p676: bAddress b: 'unix' c: 1 d: 4 e: 0. [b waitUntilReady: false. b p675: from b: buffer c: 1 d: 4 e: 0] value. buffer.
			self same: (from copyFrom: 1 to: length) as: aAddress.
			(from copyFrom: length + 1 to: 128) allSatisfy: [:x | x = 0]}].
	self check: 'refusals' do: [| s noDescriptor |
		s := self socket: 2 type: 1.
		noDescriptor := Socket new.
		{noDescriptor p672: (self v4: #(127 0 0 1) port: 0). noDescriptor p633. noDescriptor p634. noDescriptor p632.
		s p672: (self bytes: #(10 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0)). s p672: {2}. s p674: {2}. s p673: nil. s p677: nil.
		s p677: 2. s p630: 1 b: 2 c: 'x'. s p631: nil b: 2. s p631: 1 b: 9999. s p671.
		s p676: (self v4: #(127 0 0 1) port: 9) b: (ByteArray new: 6) c: 0 d: 1 e: 0.
		s p676: (self v4: #(127 0 0 1) port: 9) b: (ByteArray new: 6) c: 2 d: 6 e: 0.
		s p676: (self v4: #(127 0 0 1) port: 9) b: (ByteArray new: 6) c: 1 d: -1 e: 0.
		s p676: (self v4: #(127 0 0 1) port: 9) b: #(1) c: 1 d: 1 e: 0.
		s p676: (self v4: #(127 0 0 1) port: 9) b: (ByteArray new: 6) c: 1 d: 1 e: nil.
		s p675: (ByteArray new: 16) b: (self frozen: (ByteArray new: 6)) c: 1 d: 1 e: 0.
		s p675: (self bytes: #(10 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0)) b: (ByteArray new: 6) c: 1 d: 1 e: 0}
			collect: [:x | self show: x]].
	self check: 'systemRefusals' do: [| s | s := self socket: 2 type: 1.
		{s p630: 1 b: 2 c: nil. s p672: (self v6loopbackPort: 0)} collect: [:x | (self show: x) copyFrom: 1 to: 6]].
	self check: 'options' do: [| s | s := self socket: 2 type: 1.
		{s p630: 1 b: 2 c: 1. self codes: (s p631: 1 b: 2). s p630: 6 b: 1 c: (self bytes: #(1 0 0 0)).
		self codes: (s p631: 6 b: 1)} collect: [:x | x isArray ifTrue: [x] ifFalse: [self show: x]]].
	self check: 'lookups' do: [{self codes: (nil p640: 'localhost'). nil p642: 'tcp'. nil p647: 17.
		self codes: (nil p643: 'http'). nil p648: (self bytes: #(0 80)). nil p645: (self bytes: #(127 0 0 1)).
		nil p649 = Host} collect: [:x | self show: x]].
	self check: 'lookupRefusals' do: [{nil p642: 'no-such-protocol'. nil p643: 'no-such-service'. nil p647: 9999.
		nil p648: (self bytes: #(255 240)). nil p641: 'no-such-network'. nil p640: (String new: 256 withAll: $a).
		nil p640: 3. nil p645: '1234'. nil p648: (self bytes: #(80)). nil p646: (self bytes: #(1 2)). nil p647: nil}
			collect: [:x | self show: x]].
	self check: 'addressInfo' do: [| all one |
		all := nil p1644: '127.0.0.1' b: nil c: nil.
		one := nil p1644: 'localhost' b: 'http' c: {2. 2. 1. nil. nil. nil. nil}.
		{all size > 0. all allSatisfy: [:r | r size = 7 and: [(r at: 2) = 2 and: [(r at: 7) class == SocketAddress
			and: [(r at: 7) size = (r at: 5)]]]].
		one size. (one at: 1) at: 3. (one at: 1) at: 6. self codes: ((one at: 1) at: 7)}].
	self check: 'addressInfoRefusals' do: [{nil p1644: 'no-such-host' b: nil c: {4. nil. nil. nil. nil. nil. nil}.
		nil p1644: '127.0.0.1' b: 'no-such-service' c: nil. nil p1644: nil b: nil c: nil.
		nil p1644: (String new: 256 withAll: $a) b: nil c: nil. nil p1644: 1 b: nil c: nil. nil p1644: nil b: 80 c: nil.
		nil p1644: nil b: '80' c: (Array new: 6). nil p1644: nil b: '80' c: {'x'. nil. nil. nil. nil. nil. nil}}
			collect: [:x | self show: x]].
	self check: 'nameInfo' do: [| address host service numeric |
		address := self address: (self v4: #(127 0 0 1) port: 80).
		host := ByteArray new: 64. service := ByteArray new: 32.
		numeric := ByteArray new: 8 withAll: 255.
		{(address p1645: host b: service c: nil) == address. self cString: host. self cString: service.
		address p1645: nil b: numeric c: 2. self cString: numeric} collect: [:x | self show: x]].
	self check: 'nameInfoRefusals' do: [| address |
		address := self address: (self v4: #(127 0 0 1) port: 80).
		{(self v4: #(127 0 0 1) port: 80) p1645: nil b: nil c: nil. address p1645: 'host' b: nil c: nil.
		address p1645: nil b: {} c: nil. address p1645: nil b: nil c: '0'.
		address p1645: (self frozen: (ByteArray new: 64)) b: nil c: nil. address p1645: (ByteArray new: 3) b: nil c: 1}
			collect: [:x | self show: x]].
	self check: 'localNameInfo' do: [| address service |
		"A local address read by the resolver up to its path's fixed
		length: only the object's own bytes reach the answer."
		address := SocketAddress new: 112.
		address at: 1 put: 1.
		3 to: 112 do: [:i | address at: i put: 97].
		service := ByteArray new: 300 withAll: 255.
		{self show: (address p1645: nil b: service c: nil). (self cString: service) size.
		(self cString: service) = (String new: 110 withAll: $a)}].
"""

IPV6_CASES = r"""
	self check: 'tcp6' do: [self exchange: 10 at: (self v6loopbackPort: 0)].
	self check: 'udp6' do: [self datagram: 10 at: (self v6loopbackPort: 0) size: 28].
"""

def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def st_string(text):
    return "'%s'" % text.replace("'", "''")


def exchange_expected(address_size):
    return ("#(true 'address %d' true 2 'address %d' true true true 5 'hello' false true 0)"
            % (address_size, address_size))


def expected(ipv6, host_name):
    # errno values of Linux i386: EINVAL 22, EAFNOSUPPORT 97, ENOTCONN 107,
    # ENOPROTOOPT 92, EOPNOTSUPP 95, EAGAIN 11; resolver codes EAI_NONAME -2,
    # EAI_SERVICE -8, EAI_OVERFLOW -12.
    answers = {
        "errorTable": "true",
        "beforeTheAddressClass": "#('fail 5 -6' 'fail 5 -6' 'fail 5 -6')",
        "addressClass": "#(%s true)" % " ".join(["'fail 3 nil'"] * 7),
        "creation": "#('fail 3 1' 'fail 3 2' 'fail 3 3' 'fail 9 97' 'fail 9 95')",
        "tcp4": exchange_expected(16),
        "udp4": "#(4 4 '-ping-----' true true true 'fail 9 11')",
        "unixPair": "#(2 'pair' 4 'pair')",
        "unixDatagrams": "#(4 4 'unix' true true)",
        "refusals": "#(%s)" % " ".join("'%s'" % x for x in [
            "fail 3 nil", "fail 4 nil", "fail 4 nil", "fail 3 nil",
            "fail 3 1", "fail 3 1", "fail 3 1", "fail 3 1", "fail 3 1",
            "fail 9 107", "fail 3 3", "fail 3 1", "fail 9 92", "fail 9 22",
            "fail 3 2", "fail 3 2", "fail 3 2", "fail 3 2", "fail 3 5", "fail 23 nil", "fail 3 1"]),
        "systemRefusals": "#('fail 9' 'fail 9')",
        "options": "#('socket' #(1 0 0 0) 'socket' #(1 0 0 0))",
        "lookups": "#(#(127 0 0 1) 6 'udp' #(0 80) 'http' 'localhost' true)",
        "lookupRefusals": "#(%s)" % " ".join("'%s'" % x for x in [
            "fail 10 nil", "fail 10 nil", "fail 10 nil", "fail 10 nil", "fail 10 nil",
            "fail 3 1", "fail 3 1", "fail 3 1", "fail 3 1", "fail 3 1", "fail 3 1"]),
        "addressInfo": "#(true true 1 1 'localhost' #(2 0 0 80 127 0 0 1 0 0 0 0 0 0 0 0))",
        "addressInfoRefusals": "#(%s)" % " ".join("'%s'" % x for x in [
            "fail 22 -2", "fail 22 -8", "fail 22 -2", "fail 3 1", "fail 3 1", "fail 3 2", "fail 3 3", "fail 3 3"]),
        "nameInfo": "#(true 'localhost' 'http' 'address 16' '80')",
        "nameInfoRefusals": "#(%s)" % " ".join("'%s'" % x for x in [
            "fail 4 nil", "fail 3 1", "fail 3 2", "fail 3 3", "fail 23 nil", "fail 22 -12"]),
        "localNameInfo": "#('address 112' 110 true)",
    }
    if ipv6:
        answers["tcp6"] = exchange_expected(28)
        answers["udp6"] = "#(4 4 '-ping-----' true true true 'fail 9 11')"
    return answers


class SocketPrimitives(EngineTestCase):
    def test_socket_primitives(self):
        ipv6 = has_ipv6_loopback()
        directory = self.tmp.name
        cases = CASES + (IPV6_CASES if ipv6 else "")
        text = PROGRAM % {"probes": primitive_probes("p", ARITY), "cases": cases, "failed": FAILED_CHECK}
        text = text.replace("Path , ", st_string(directory) + " , ").replace("nil p649 = Host",
                                                                          "nil p649 = " + st_string(socket.gethostname()))
        image = program_image(directory, text, "SocketChecks")
        status, out, err = run(["-noherald", image], cwd=directory, timeout=300)
        self.assertEqual((status, out.splitlines()[-1:]), (0, ["end"]), out + err)
        answers = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
        self.assertEqual(answers, expected(ipv6, socket.gethostname()))


if __name__ == "__main__":
    unittest.main()

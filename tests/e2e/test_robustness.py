"""Damaged images, odd image files, odd standard output and hostile option
values: each ends in a clear report or a normal run, never a signal or a hang."""
import os
import signal
import struct
import subprocess
import tempfile
import unittest

from imagefile import HEADER_SIZE, build_image, gzip_body, header, program_image, with_word
from qm import BUILD, RUN, run

SIMPLE = """
space old 30000
object old array 5 4
object old bytes 3 10
"""


class OldObjects:
    """The objects of an image's first saved old segment, read and changed in
    the file: headers {dataPtr, class, flags} and pointer slots."""

    def __init__(self, data):
        self.data = bytearray(data)
        word = self.word_at
        before = sum(word(o) for o in (0xbc, 0xc4, 0x54, 0x5c, 0x64, 0xd4, 0xdc))
        self.data_file = HEADER_SIZE + before
        extra, old_bytes = word(0x78), word(0x6c)
        self.table_file = self.data_file + old_bytes + ((extra + 1) * 16 if extra else 0)
        if extra:
            record = self.data_file + old_bytes
            self.data_start, self.table_start, table_bytes = word(record), word(record + 8), word(record + 12)
        else:
            self.data_start, self.table_start, table_bytes = word(0x68), word(0x70), word(0x74)
        self.oops = [self.table_start + 12 * i for i in range(table_bytes // 12)]
        self.registry = word(0x7c)

    def word_at(self, offset):
        return struct.unpack_from("<I", self.data, offset)[0]

    def set_word_at(self, offset, value):
        struct.pack_into("<I", self.data, offset, value & 0xFFFFFFFF)

    def header(self, oop):
        return struct.unpack_from("<III", self.data, self.table_file + (oop - self.table_start))

    def set_header(self, oop, field, value):
        self.set_word_at(self.table_file + (oop - self.table_start) + 4 * field, value)

    def slot_offset(self, oop, i):
        return self.data_file + (self.header(oop)[0] - self.data_start) + 4 * i

    def slot(self, oop, i):
        return self.word_at(self.slot_offset(oop, i))

    def set_slot(self, oop, i, value):
        self.set_word_at(self.slot_offset(oop, i), value)

    def size(self, oop):
        return (self.header(oop)[2] >> 16) & 0x7FF

    def pointers(self, oop):
        return self.header(oop)[1] != 0 and self.header(oop)[2] & 0x80000000 and 0 < self.size(oop) < 2016

    def bytes(self):
        return bytes(self.data)


class DamagedImages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        cls.path = os.path.join(cls.dir, "simple.im")
        build_image(SIMPLE, cls.path)
        with open(cls.path, "rb") as f:
            cls.data = f.read()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def image(self, data):
        path = os.path.join(self.dir, "damaged.im")
        with open(path, "wb") as f:
            f.write(data)
        return path

    def damage(self, change):
        image = OldObjects(self.data)
        change(image)
        return image.bytes()

    def test_the_parsed_image_runs_as_built(self):
        code, _, _ = run([self.image(self.damage(lambda image: None))])
        self.assertEqual(code, 0)

    def test_damage_is_reported_before_anything_runs(self):
        def slot_to_nowhere(image):
            oop = next(o for o in image.oops if image.pointers(o) and image.slot(o, 0) & 3 == 0)
            image.set_slot(oop, 0, image.data_start + 4)

        def class_to_nowhere(image):
            image.set_header(image.oops[3], 1, image.table_start + 4)

        def shared_body(image):
            sized = [o for o in image.oops
                     if image.header(o)[1] and 0 < image.size(o) < 2016 and not image.pointers(o)]
            first = sized[0]
            second = next(o for o in sized[1:] if image.size(o) == image.size(first))
            image.set_header(second, 0, image.header(first)[0])

        def class_of_registry(image):
            return image.header(image.registry)[1]

        def fewer_slots_than_its_class_names(image):
            # A class made an instance of Metaclass, which names the
            # slots of a metaclass: more than a class has.
            cls = class_of_registry(image)
            image.set_header(cls, 1, image.header(image.header(cls)[1])[1])

        def class_slots_left_unnamed(image):
            # A metaclass's format naming no slots: at:put: would reach the
            # superclass, methods and format of its class.
            meta = image.header(class_of_registry(image))[1]
            image.set_slot(meta, 2, (0x4000 << 2) | 3)

        def circular_superclass(image):
            cls = class_of_registry(image)
            image.set_slot(cls, 0, cls)

        def special_selector_count(image):
            image.set_slot(image.slot(image.registry, 17), 1, 0xFFFFFFFB)  # SmallInteger -2

        def special_selector_arity(image):
            # #+ with 9: a count a send can have, but not one its selector names.
            image.set_slot(image.slot(image.registry, 17), 1, 0x27)

        def special_selector_no_symbol(image):
            # size, the 19th, made SmallInteger 0: no method is ever found.
            image.set_slot(image.slot(image.registry, 17), 36, 3)

        def special_selector_not_interned(image):
            # The table itself as its own first selector: an object, but no Symbol.
            specials = image.slot(image.registry, 17)
            image.set_slot(specials, 0, specials)

        def sent_selector_count(image):
            # mustBeBoolean (sent with none) becomes doesNotUnderstand: (one).
            image.set_slot(image.registry, 16, image.slot(image.registry, 14))

        def methods(image):
            """(dictionary, value slot) of every method in a method dictionary."""
            nil = image.slot(image.registry, 0)
            classes = sorted({image.header(o)[1] for o in image.oops if image.header(o)[1]} & set(image.oops))
            for cls in classes:
                dictionary = image.slot(cls, 1) if image.pointers(cls) and image.size(cls) >= 12 else nil
                if dictionary == nil or dictionary not in image.oops or not image.pointers(dictionary):
                    continue
                named = (image.slot(image.header(dictionary)[1], 2) >> 2) & 0xFFF
                for i in range(named + 1, image.size(dictionary) // 4, 2):
                    if image.slot(dictionary, i) != nil:
                        yield dictionary, i

        def dictionary_value(image):
            dictionary, i = next(methods(image))
            image.set_slot(dictionary, i, 0xFFFFFFFF)

        def argument_count(image):
            # The long header form: 9 arguments, whatever the selector names.
            for dictionary, i in methods(image):
                bytecodes = image.slot(image.slot(dictionary, i), 0)
                if bytecodes in image.oops and 4 <= image.size(bytecodes) < 2016:
                    image.set_word_at(image.slot_offset(bytecodes, 0), 0x00000980)
                    return
            raise AssertionError("no method with four bytes of bytecodes")

        def shorter_body(image):
            # Its last words then belong to nothing, and compaction would
            # read them as the start of a chunk.
            oop = next(o for o in image.oops
                       if image.header(o)[1] and 8 < image.size(o) < 2016 and not image.pointers(o))
            image.set_header(oop, 2, (image.header(oop)[2] & ~0x07FF0000) | (4 << 16))

        def first_free_slot(image):
            image.set_word_at(0x080, 10)

        def heap_small_integer(image):
            # SmallInteger's methods would read it as a tagged value.
            oop = next(o for o in image.oops if image.pointers(o) and o != image.registry)
            image.set_header(oop, 1, image.slot(image.registry, 7))

        cases = [
            ("a slot naming no object", slot_to_nowhere, r"slot 0 holds 0x[0-9a-f]+, which is no object"),
            ("a class naming no object", class_to_nowhere, r"has class 0x[0-9a-f]+, which is no object"),
            ("two objects sharing a body", shared_body, r"has its body 0x[0-9a-f]+ inside another"),
            ("an object of fewer slots than its class names", fewer_slots_than_its_class_names,
             r"object 0x[0-9a-f]+ has 4 slots, fewer than the 5 its class 0x[0-9a-f]+ names"),
            ("a class whose class names none of its slots", class_slots_left_unnamed,
             r"class 0x[0-9a-f]+ is an instance of 0x[0-9a-f]+, whose format names 0 slots"),
            ("a circular superclass chain", circular_superclass, r"superclass chain of class 0x[0-9a-f]+ is circular"),
            ("a special selector's argument count", special_selector_count, r"argument count 0xfffffffb"),
            ("a special selector's count its selector does not name", special_selector_arity,
             r"special selector 1 has the argument count 9 for a selector of 1"),
            ("a special selector that is no object", special_selector_no_symbol,
             r"special selector 19 is 0x3, which is no Symbol"),
            ("a special selector that is an object but no Symbol", special_selector_not_interned,
             r"special selector 1 is 0x[0-9a-f]+, which is no Symbol"),
            ("a selector the engine sends with another count", sent_selector_count,
             r"registry slot 16 holds a selector of 1 arguments, which the engine sends with 0"),
            ("a method that is no object", dictionary_value, r"the method is no object"),
            ("a method declaring more arguments than its selector", argument_count,
             r"declares 9 arguments for a selector of \d"),
            ("a body shorter than the data it takes", shorter_body,
             r"old data word 0x[0-9a-f]+ belongs to no object and no free chunk"),
            ("a first free registry slot among the fixed ones", first_free_slot,
             r"first free slot 10 lies among its fixed slots"),
            ("a heap object of SmallInteger's class", heap_small_integer,
             r"objects have 0x[0-9a-f]+ as their class, whose instances are immediates"),
        ]
        for what, change, pattern in cases:
            with self.subTest(what):
                code, out, err = run([self.image(self.damage(change))])
                self.assertEqual(code, 2, out + err)
                self.assertRegex(out, r"Fatal error: The image is damaged: .*" + pattern + r"\nCan't load image\.\n$")

    def test_a_compressed_body_is_checked_against_its_gzip_trailer(self):
        # A damaged deflate stream can still inflate, into other data: only
        # the trailer's CRC and length tell.
        data = gzip_body(self.data)
        code, out, err = run([self.image(data)])
        self.assertEqual(code, 0, out + err)
        flipped = lambda at: data[:at] + bytes([data[at] ^ 0x10]) + data[at + 1:]
        cases = [("the CRC", flipped(len(data) - 8)), ("the length", flipped(len(data) - 2)),
                 ("a cut trailer", data[:-3])]
        for what, damaged in cases:
            with self.subTest(what):
                code, out, err = run([self.image(damaged)])
                self.assertEqual(code, 2, out + err)
                self.assertRegex(out, r"The image is damaged: the compressed body does not match its gzip trailer\n"
                                      r"Can't load image\.\n$")


# Methods changed after they were compiled, as a damaged image or a program
# that writes into its methods leaves them: the compiler sent to a literal as
# to an object (an Array, a global's binding) that is now a SmallInteger or a
# Character; a send of no argument now names a selector of one; a super
# send's class is no class (its superclass was read from 3: a crash).
CHANGED_LITERALS = """
Object subclass: #Changed
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Changed'!

Smalltalk at: #ChangedGlobal put: 5!

!Changed methodsFor: 'cases'!
size0
	^#(1 2 3) size
!
at1
	^#(1 2 3) at: 1
!
with1
	^#(1 2 3) copyWith: 4
!
global
	^ChangedGlobal
!
cascade
	^#(1 2 3) yourself; size
!
count
	^self yourself
!
superSend
	^super yourself
!
with: anObject
	^anObject
! !

!Changed class methodsFor: 'running'!
run: selector with: anImmediate
	| m answer |
	m := self compiledMethodAt: selector.
	1 to: m numLiterals do: [:i | (m basicAt: i) isSymbol ifFalse: [m basicAt: i put: anImmediate]].
	m flushCache.
	answer := [self new perform: selector] on: Error do: [:e | e return: e class name].
	Transcript show: selector , '=' , answer printString; cr
!
run: selector sending: aSymbol
	"The method's send of #yourself, no argument, now names a selector of one."
	| m answer |
	m := self compiledMethodAt: selector.
	1 to: m numLiterals do: [:i | (m basicAt: i) == #yourself ifTrue: [m basicAt: i put: aSymbol]].
	m flushCache.
	answer := [self new perform: selector] on: Error do: [:e | e return: e class name].
	Transcript show: selector , '=' , answer printString; cr
!
start
	self run: #size0 with: 3.
	self run: #at1 with: $a.
	self run: #with1 with: 3.
	self run: #global with: 3.
	self run: #cascade with: $a.
	self run: #count sending: #with:.
	self run: #superSend with: 3.
	self run: #superSend with: {1}.
	Transcript show: 'end'; cr.
	Smalltalk quit
! !
"""

# Methods that would read a slot the receiver does not have, each case a run
# (command line): stored in the dictionary of a class that does not inherit
# from their owner (a SmallInteger's slots), inherited by a class with fewer
# slots or by SmallInteger once a superclass changed, and by the instances
# of a class whose format lost the slots. Lookup refuses them, also after a
# method's own store into a class's superclass or format slot: a framed
# store, the frameless sum store, a setter on a class made at run time (a
# young receiver), each after a send had been linked for the old layout;
# and after a class was exchanged with one of fewer slots (become). A
# block's code stored as a method is refused too: it read its receiver as
# a closure (a flipped header bit made a method such code: a crash).
FOREIGN_METHOD = """
Object subclass: #Foreign
	instanceVariableNames: 'a b'
	classVariableNames: ''
	package: 'Foreign'!

Object subclass: #Fewer
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Foreign'!

Foreign subclass: #Narrowed
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Foreign'!

SmallInteger subclass: #IntegerLike
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Foreign'!

!IntegerLike methodsFor: 'cases'!
plusOne
	^super + 1
! !

!Foreign methodsFor: 'cases'!
second
	^b
! !

!Behavior methodsFor: 'layout'!
superclassOf: aClass
	superclass := aClass superclass
!
formatOf: aClass
	format := aClass format
!
twoSlotsFewer
	format := format - 2
!
format: aFormat
	format := aFormat
! !

!Foreign class methodsFor: 'running'!
dictionary
	| old new |
	old := SmallInteger methodDictionary.
	new := MethodDictionary new: old basicSize + 2.
	1 to: old basicSize do: [:i | new basicAt: i put: (old basicAt: i)].
	new basicAt: old basicSize + 1 put: #second.
	new basicAt: old basicSize + 2 put: (self compiledMethodAt: #second).
	new instVarAt: 1 put: old size + 1.
	SmallInteger instVarAt: 2 put: new.
	(self compiledMethodAt: #second) flushCache.
	Transcript show: 3 second printString; cr
!
superclass
	Fewer instVarAt: 1 put: Foreign.
	Transcript show: Fewer new second printString; cr
!
immediateSuperclass
	Foreign instVarAt: 1 put: Integer.
	SmallInteger instVarAt: 1 put: Foreign.
	Transcript show: 3 second printString; cr
!
format
	Transcript show: (Narrowed new instVarAt: 2 put: 8; second) printString; cr.
	Narrowed instVarAt: 3 put: Fewer format.
	Transcript show: Narrowed new second printString; cr
!
storedSuperclass
	self shows: Narrowed after: [Narrowed superclassOf: Fewer]
!
storedFormat
	self shows: Narrowed after: [Narrowed formatOf: Fewer]
!
storedSum
	self shows: Narrowed after: [Narrowed twoSlotsFewer]
!
exchanged
	self shows: Narrowed after: [Narrowed become: Fewer]
!
blockCode
	"A block's code (one that returns from its home) as Foreign>>third."
	| old new |
	old := Foreign methodDictionary.
	new := MethodDictionary new: old basicSize + 2.
	1 to: old basicSize do: [:i | new basicAt: i put: (old basicAt: i)].
	new basicAt: old basicSize + 1 put: #third.
	new basicAt: old basicSize + 2 put: ((self class compiledMethodAt: #returner) basicAt: 1).
	new instVarAt: 1 put: old size + 1.
	Foreign instVarAt: 2 put: new.
	Transcript show: Foreign new third printString; cr
!
returner
	^[^3]
!
integerSubclass
	"A heap instance of a subclass of SmallInteger: SmallInteger's methods
	 take their receiver for an integer."
	Transcript show: (IntegerLike new + 1) printString; cr
!
integerSuperSend
	Transcript show: IntegerLike new plusOne printString; cr
!
storedYoung
	| young |
	young := Narrowed copy.
	self shows: young after: [young format: Fewer format]
!
shows: aClass after: aBlock
	"The same send site before and after the change."
	Transcript show: (self secondOfNew: aClass) printString; cr.
	aBlock value.
	Transcript show: (self secondOfNew: aClass) printString; cr
!
secondOfNew: aClass
	^aClass new second
!
start
	Transcript show: (Foreign new instVarAt: 2 put: 7; second) printString; cr.
	self perform: Smalltalk commandLine last asSymbol.
	Smalltalk quit
! !
"""

# A class's format may not name more slots than its instances have: lookup
# admits a method by the receiver's class's format and the method then reads
# slots without a bound (an instance of a class without slots, its format
# grown to two and its superclass made Foreign, read Foreign's second slot
# past its body: a crash). Refused for instVarAt:put:, for a Behavior
# method's own store (the image is sent attemptToAssign:withIndex:) and for
# an exchange of classes (an instance keeps its class word, so it takes the
# other class's format), and so is an exchange of a class that has instances
# with an object that is no class, a metaclass format that would leave a
# class's own slots to at:put:, and a format that is no SmallInteger for a
# class with instances; each leaves the class as it was. Allowed where the
# instances have the slots, where there are none, once the last one was
# collected, and when slots go (even from instances shaped like a class,
# a SmallInteger third: only classes keep their first three). A class the
# engine holds keeps the kind it makes and reads (SmallInteger no slots,
# Array pointers), as a class exchanged for it must.
GROWN_LAYOUT = """
Object subclass: #Foreign
	instanceVariableNames: 'a b'
	classVariableNames: ''
	package: 'Grown'!

Object subclass: #Fewer
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Grown'!

Object subclass: #Unused
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Grown'!

Object subclass: #Collected
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Grown'!

Object subclass: #Two
	instanceVariableNames: 'x y'
	classVariableNames: ''
	package: 'Grown'!

Object subclass: #Three
	instanceVariableNames: 'p q r'
	classVariableNames: ''
	package: 'Grown'!

!Foreign methodsFor: 'cases'!
second
	^b
! !

!Behavior methodsFor: 'layout'!
formatOf: aClass
	format := aClass format
! !

!Foreign class methodsFor: 'running'!
show: label do: aBlock
	| answer |
	answer := [aBlock value. #done] on: Error do: [:e | e return: e messageText].
	Transcript show: label , ': ' , answer; cr
!
grow: aClass
	aClass instVarAt: 3 put: Foreign format; instVarAt: 1 put: Foreign.
	^aClass new second
!
start
	| kept two three |
	kept := Fewer new.
	self show: 'primitive' do: [self grow: Fewer. kept second].
	self show: 'stored' do: [Fewer formatOf: Foreign. kept second].
	self show: 'exchanged' do: [Fewer become: Foreign copy. kept second].
	self show: 'exchangedWithArray' do: [Fewer become: {Object. nil. Foreign format}. kept second].
	self show: 'metaclass' do: [Fewer class instVarAt: 3 put: Array format. Fewer basicAt: 3 put: Foreign format].
	self show: 'noFormat' do: [Fewer instVarAt: 3 put: nil].
	Transcript show: Fewer instSize printString , ' ' , Fewer superclass name , ' ' , kept class name; cr.
	self show: 'unused' do: [self grow: Unused].
	self show: 'storedUnused' do: [Collected formatOf: Foreign].
	Collected instVarAt: 3 put: Fewer format.
	Collected new.
	Smalltalk garbageCollect.
	self show: 'collected' do: [self grow: Collected].
	two := Two new instVarAt: 2 put: 5; yourself.
	Two instVarAt: 3 put: Fewer format.
	self show: 'regrown' do: [Two instVarAt: 3 put: Foreign format. two instVarAt: 2].
	Transcript show: (two instVarAt: 2) printString; cr.
	three := Three new instVarAt: 3 put: 7; yourself.
	self show: 'shrunk' do: [Three instVarAt: 3 put: Fewer format. three instVarAt: 3].
	self show: 'bad index' do: [kept instVarAt: 1 put: 3].
	self show: 'smallInteger' do: [SmallInteger instVarAt: 3 put: Point format].
	self show: 'arrayBytes' do: [Array instVarAt: 3 put: ByteArray format].
	self show: 'storedArray' do: [Array formatOf: ByteString].
	self show: 'arrayKept' do: [Array instVarAt: 3 put: Array format. {1. 2} printString].
	Smalltalk quit
! !
"""

GROWN_LAYOUT_ANSWERS = [
    "primitive: Fewer cannot hold 16386 in slot 3", "stored: Fewer cannot hold 16386 in slot 3",
    "exchanged: a primitive has failed: -4", "exchangedWithArray: a primitive has failed: -4",
    "metaclass: Fewer class cannot hold 20480 in slot 3", "noFormat: Fewer cannot hold nil in slot 3",
    "0 Object Fewer", "unused: done", "storedUnused: done", "collected: done", "regrown: done", "5",
    "shrunk: instance variable 3 out of bounds 1 to 0", "bad index: instance variable 1 out of bounds 1 to 0",
    "smallInteger: SmallInteger cannot hold 16386 in slot 3", "arrayBytes: Array cannot hold 4096 in slot 3",
    "storedArray: Array cannot hold 4096 in slot 3", "arrayKept: done"]

# Methods and blocks whose slots no class vouches for: a method whose owner is
# no class (nil, an Array shaped like one), closures made by hand whose
# copied self or copied values are not what their code reads (an object of
# fewer slots, an immediate, a byte object, a short Array). Each reports its
# bad bytecode. A class without slots whose methods sent to self as to an
# object, inherited by SmallInteger afterwards, runs on an immediate.
FOREIGN_LAYOUTS = """
Object subclass: #Layouts
	instanceVariableNames: 'a b c'
	classVariableNames: ''
	package: 'Layouts'!

Object subclass: #NoSlots
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Layouts'!

Object subclass: #Plain
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Layouts'!

!Layouts methodsFor: 'cases'!
third
	^c
!
reader
	^[c]
!
adder: x
	^[x + c]
! !

!Plain methodsFor: 'cases'!
twice
	^{self once. self once}
!
once
	^#once
! !

!Layouts class methodsFor: 'running'!
install: selector owner: anObject in: aClass
	"A copy of the method with anObject as its owner, in aClass's dictionary."
	| old new m |
	m := (self compiledMethodAt: selector) copy.
	m instVarAt: 2 put: anObject.
	old := aClass methodDictionary.
	new := MethodDictionary new: old basicSize + 2.
	1 to: old basicSize do: [:i | new basicAt: i put: (old basicAt: i)].
	new basicAt: old basicSize + 1 put: selector.
	new basicAt: old basicSize + 2 put: m.
	new instVarAt: 1 put: old size + 1.
	aClass instVarAt: 2 put: new.
	m flushCache
!
show: label do: aBlock
	| answer |
	answer := [aBlock value] on: Error do: [:e | e return: e class name].
	Transcript show: label , '=' , answer printString; cr
!
forge: aBlock copying: anObject
	"A closure of aBlock's code with anObject as what it copied."
	^BlockClosure new
		instVarAt: 1 put: (aBlock instVarAt: 1);
		instVarAt: 3 put: anObject;
		yourself
!
start
	| full |
	full := self new instVarAt: 3 put: 4; yourself.
	self install: #third owner: nil in: NoSlots.
	self show: 'ownerless' do: [NoSlots new third].
	self install: #third owner: {Object. nil. Layouts format} in: Plain.
	self show: 'classShaped' do: [Plain new third].
	self show: 'block' do: [(self forge: full reader copying: full) value].
	self show: 'fewerCopied' do: [(self forge: full reader copying: Object new) value].
	self show: 'immediateCopied' do: [(self forge: full reader copying: 3) value].
	self show: 'bytesCopied' do: [(self forge: full reader copying: 'abcdefghijklmnop') value].
	self show: 'values' do: [(self forge: (full adder: 1) copying: 3) value].
	self show: 'shortValues' do: [(self forge: (full adder: 1) copying: {1}) value].
	self show: 'heapSelf' do: [Plain new twice].
	Plain instVarAt: 1 put: Integer.
	SmallInteger instVarAt: 1 put: Plain.
	self show: 'immediateSelf' do: [3 twice].
	SmallInteger instVarAt: 1 put: Integer.
	Transcript show: 'end'; cr.
	Smalltalk quit
! !
"""

# A receiver stored into a context whose method reads slots: the running
# method's own context and a sender's; one of the same layout runs on.
CONTEXT_RECEIVERS = """
Object subclass: #Receivers
	instanceVariableNames: 'a b'
	classVariableNames: ''
	package: 'Receivers'!

!Receivers methodsFor: 'cases'!
own
	b := 5.
	thisContext instVarAt: 4 put: 3.
	^b
!
sender
	b := 6.
	self changeSender.
	^b
!
changeSender
	thisContext sender instVarAt: 4 put: $a
!
alike
	b := 7.
	self changeSenderTo: (Receivers new instVarAt: 2 put: 8; yourself).
	^b
!
changeSenderTo: anObject
	thisContext sender instVarAt: 4 put: anObject
! !

!Receivers class methodsFor: 'running'!
check: label do: aBlock
	| answer |
	answer := [aBlock value] on: Error do: [:e | e return: e messageText].
	Transcript show: label , '=' , answer printString; cr
!
start
	self check: 'own' do: [Receivers new own].
	self check: 'sender' do: [Receivers new sender].
	self check: 'alike' do: [Receivers new alike].
	Transcript show: 'end'; cr.
	Smalltalk quit
! !
"""


# Bytecodes that name a temporary the frame does not have, as a damaged
# image or a program that writes into its methods leaves them: each made the
# code of one: (one argument, no temporaries) in turn. The first is sound.
# Before, the push read a word of the frame's operand stack or below it (a
# garbage SmallInteger, or a crash when 68 words down was sent to), the
# stores wrote there, and copied values were read from a receiver that is
# no closure; so was the home of a block's return in a method (a crash).
# Then a nested block's return from closures made by hand whose outer
# context is no context, or a context whose receiver is no closure: the
# walk to the home read slot 1 of 3 (a crash) or past an Array's body. And a
# block made to copy 126 values: its code ran the translator past the end
# of its block (a Fatal report); now it reports the closure's short Array.
# Exchanged compiled code: the oop of a method or block takes the other's
# bytecodes, and what was translated from its former ones must not run for
# it again (a frame already running in it goes on). sites sends through a
# closed PIC of eight classes whose methods of two are exchanged.
EXCHANGED_CODE = """
Object subclass: #Exchanged
	instanceVariableNames: 'a b'
	classVariableNames: ''
	package: 'Exchanged'!

Exchanged subclass: #E1
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Exchanged'!

!E1 methodsFor: 'cases'!
val
	^1
! !

Exchanged subclass: #E2
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Exchanged'!

!E2 methodsFor: 'cases'!
val
	^2
! !

Exchanged subclass: #E3
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Exchanged'!

!E3 methodsFor: 'cases'!
val
	^3
! !

Exchanged subclass: #E4
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Exchanged'!

!E4 methodsFor: 'cases'!
val
	^4
! !

Exchanged subclass: #E5
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Exchanged'!

!E5 methodsFor: 'cases'!
val
	^5
! !

Exchanged subclass: #E6
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Exchanged'!

!E6 methodsFor: 'cases'!
val
	^6
! !

Exchanged subclass: #E7
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Exchanged'!

!E7 methodsFor: 'cases'!
val
	^7
! !

Exchanged subclass: #E8
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Exchanged'!

!E8 methodsFor: 'cases'!
val
	^8
! !

!Exchanged methodsFor: 'cases'!
one
	^1
!
two
	^2
!
swapSelf
	| x |
	x := 5.
	(Exchanged compiledMethodAt: #swapSelf) become: (Exchanged compiledMethodAt: #plain).
	^x + 1
!
plain
	^#plain
!
blockSwap
	| block |
	block := [:y | | t |
		t := y + 1.
		thisContext method become: [:p :q | p + q + 1000] method.
		t + 10].
	^{block value: 1. [block value: 1] on: Error do: [:e | e return: #refused]. block value: 1 value: 2}
!
returnSwap
	#(1 2) do: [:e |
		thisContext method become: [:x | x] method.
		^e + 100].
	^#none
! !

!Exchanged class methodsFor: 'running'!
check: label do: aBlock
	| answer |
	answer := [aBlock value] on: Error do: [:e | e return: e messageText].
	Transcript show: label , '=' , answer printString; cr
!
sites: objects
	^objects collect: [:o | o val]
!
start
	| e one two objects |
	e := Exchanged new.
	self check: 'methods' do: [{e one. e two}].
	(Exchanged compiledMethodAt: #one) become: (Exchanged compiledMethodAt: #two).
	self check: 'methods' do: [{e one. e two}].
	objects := {E1. E2. E3. E4. E5. E6. E7. E8} collect: [:c | c new].
	self check: 'sites' do: [self sites: objects].
	self check: 'sites' do: [self sites: objects].
	(E3 compiledMethodAt: #val) become: (E6 compiledMethodAt: #val).
	self check: 'sites' do: [self sites: objects].
	one := [:x | x + 100].
	two := [:x :y | x + y + 200].
	self check: 'blocks' do: [{one value: 1. two value: 1 value: 2}].
	one method become: two method.
	self check: 'blocks' do: [one value: 1].
	self check: 'blocks' do: [two value: 1 value: 2].
	self check: 'blocks' do: [{one value: 1 value: 2. two value: 1}].
	self check: 'running' do: [{e swapSelf. e swapSelf. e plain}].
	self check: 'runningBlock' do: [e blockSwap].
	self check: 'runningReturn' do: [{e returnSwap. e returnSwap}].
	Transcript show: 'end'; cr
! !
"""


# A class's format change flushes the code of whatever its dictionary holds,
# here a block that is running: its translation must stay until the block
# is done (before, it was freed under the frame, and once the churn's
# translations had compacted the small code zone the block returned into
# other code: a crash). Then a block whose header was edited in place to
# take two arguments: primitive 526 must drop its one-argument code (before,
# it looked in the table the new header names, found nothing, and the old
# code went on answering value:).
def flushed_code():
    churn = "\n!\n".join("c%d: x\n\t^{x + %d. x * %d. (x - %d) printString. #(%d %d) , {x}. x // 3 + %d}"
                         % (i, i, i, i, i, i + 1, i) for i in range(400))
    calls = ".\n\t".join("t := t + ((self c%d: k) at: 1)" % i for i in range(400))
    return """
Object subclass: #Flushed
	instanceVariableNames: 'a b'
	classVariableNames: ''
	package: 'Flushed'!

!Object methodsFor: 'probes'!
flush526
	<primitive: 526>
	^#failed
! !

!Flushed methodsFor: 'spare'!
spare
	^0
! !

!Flushed class methodsFor: 'churn'!
%s
! !

!Flushed class methodsFor: 'running'!
check: label do: aBlock
	| answer |
	answer := [aBlock value] on: Error do: [:e | e return: e messageText].
	Transcript show: label , '=' , answer printString; cr
!
install: aCode
	"aCode stands in the dictionary for #spare; the format's change flushes it."
	| d i |
	d := Flushed methodDictionary.
	i := 1.
	[(d basicAt: i) == #spare] whileFalse: [i := i + 2].
	d basicAt: i + 1 put: aCode.
	Flushed instVarAt: 3 put: (Flushed format = Object format ifTrue: [Point format] ifFalse: [Object format])
!
churn: k
	| t |
	t := 0.
	%s.
	^t
!
running
	| blk |
	blk := [:k | | t u | t := k * 3. self install: blk method. u := self churn: k. {t + k. u}].
	^blk value: 5
!
edited
	| b bytes |
	b := [:x | x + 100].
	self check: 'edited' do: [b value: 1].
	bytes := b method instVarAt: 1.
	bytes at: 1 put: (bytes at: 1) + 4.
	self check: 'flushed' do: [b method flush526 == b method].
	self check: 'edited' do: [b value: 1].
	self check: 'edited' do: [b value: 1 value: 2]
!
start
	self edited.
	self check: 'running' do: [self running].
	self check: 'running' do: [self running].
	Transcript show: 'end'; cr.
	Smalltalk quit
! !
""" % (churn, calls)


WRONG_TEMPS = """
Object subclass: #Temps
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Temps'!

!Temps methodsFor: 'cases'!
one: x
	^x
!
nested
	^[:x | [:y | ^y]]
!
copier: v
	^[:x | x + v] value: 1
! !

!Object methodsFor: 'cases'!
someContext
	^thisContext
! !

!Temps class methodsFor: 'running'!
show: label bytes: anArray
	"The method one: with its bytecodes after the header byte made anArray."
	| m bytes answer |
	m := self compiledMethodAt: #one:.
	bytes := ByteArray new: anArray size + 1.
	bytes at: 1 put: ((m instVarAt: 1) at: 1).
	anArray doWithIndex: [:b :i | bytes at: i + 1 put: b].
	m instVarAt: 1 put: bytes.
	m flushCache.
	answer := [self new one: 7] on: Error do: [:e | e return: e messageText].
	Transcript show: label , '=' , answer printString; cr
!
copying: count
	"The block of copier: made to copy count values from a closure that has one."
	| block bytes answer |
	block := (self compiledMethodAt: #copier:) basicAt: 1.
	bytes := (block instVarAt: 1) copy.
	bytes at: 3 put: count.
	block instVarAt: 1 put: bytes.
	answer := [Temps new copier: 5] on: Error do: [:e | e return: e messageText].
	Transcript show: 'copying' , count printString , '=' , answer printString; cr
!
return: label outer: anObject
	"The inner block of nested, which returns two closures out, made by hand."
	| closure answer |
	closure := BlockClosure new
		instVarAt: 1 put: ((Temps new nested value: 1) instVarAt: 1);
		instVarAt: 2 put: anObject;
		yourself.
	answer := [closure value: 4] on: Error do: [:e | e return: e class name].
	Transcript show: label , '=' , answer printString; cr
!
start
	self show: 'argument' bytes: #(16r10 16r65).
	self show: 'pushTemp' bytes: #(16r11 16r65).
	self show: 'pushTempExt' bytes: #(16rD1 68 16r65).
	self show: 'replaceWithTemp' bytes: #(16r44 16r57 16r65).
	self show: 'popIntoTemp' bytes: #(16r44 16r4D 16r44 16r65).
	self show: 'popIntoTempExt' bytes: #(16r44 16rDB 200 16r44 16r65).
	self show: 'pushTempSlot' bytes: #(16rD9 16r10 16r65).
	self show: 'copyValues' bytes: #(16rCB 1 16r65).
	self show: 'nonLocalReturn' bytes: #(16r44 16rDE 1).
	self copying: 126.
	self return: 'returnArray' outer: {1}.
	self return: 'returnClassContext' outer: Temps someContext.
	self return: 'returnContext3' outer: 3 someContext.
	Transcript show: 'end'; cr.
	Smalltalk quit
! !
"""


DAMAGED_JUMPS = """
Object subclass: #Jumps
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Jumps'!

!Jumps class methodsFor: 'cases'!
one: x
	^x
!
fill: a skip: flag
	| k |
	k := 1.
	flag ifTrue: [k := 2].
	[k <= 10] whileTrue: [a at: k put: 0. k := k + 1].
	^a
!
prime: a
	| k |
	k := 1.
	[k <= 1000] whileTrue: [a at: k put: 7. k := k + 1].
	^a
! !

!Jumps class methodsFor: 'running'!
skipHead
	"fill:skip:'s first jump made to land one instruction further, past the
	loop's head, after prime: has run its own loop."
	| m bytes i big small |
	m := self class compiledMethodAt: #fill:skip:.
	bytes := (m instVarAt: 1) copy.
	i := 2.
	[(bytes at: i) between: 192 and: 198] whileFalse: [i := i + 1].
	bytes at: i put: (bytes at: i) + 1.
	m instVarAt: 1 put: bytes.
	m flushCache.
	big := self prime: (Array new: 1000).
	small := self fill: (Array new: 10) skip: false.
	Transcript show: 'skipHead=' , small printString , ' ' , (big copyFrom: 1 to: 3) printString; cr
!
show: label bytes: anArray
	"The method one: with its bytecodes after the header byte made anArray."
	| m bytes answer |
	m := self class compiledMethodAt: #one:.
	bytes := ByteArray new: anArray size + 1.
	bytes at: 1 put: ((m instVarAt: 1) at: 1).
	anArray doWithIndex: [:b :i | bytes at: i + 1 put: b].
	m instVarAt: 1 put: bytes.
	m flushCache.
	answer := [self one: 7] on: Error do: [:e | e return: e messageText].
	Transcript show: label , '=' , answer printString; cr
!
start
	self skipHead.
	"[x < 10] whileTrue: [x := x + 1]. ^x; then its store made a push: a
	deeper stack at each step."
	self show: 'loop' bytes: #(103 16 216 10 162 196 16 200 76 227 245 16 101).
	self show: 'deeperBackEdge' bytes: #(103 16 216 10 162 196 16 200 70 227 245 16 101).
	"x < 5 ifTrue: [x := 2]. ^x; then the store made a push: two depths
	where the jump lands."
	self show: 'join' bytes: #(16 216 5 162 193 75 76 16 101).
	self show: 'deeperJoin' bytes: #(16 216 5 162 193 75 70 16 101).
	Transcript show: 'end'; cr.
	Smalltalk quit
! !
"""


FRAME_SIZES = """
Object subclass: #Frames
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Frames'!

!Context methodsFor: 'frames'!
frameStack
	^stack
! !

!Frames methodsFor: 'cases'!
a1: x1 a2: x2 a3: x3 a4: x4 a5: x5 a6: x6 a7: x7 a8: x8 a9: x9 a10: x10 a11: x11 a12: x12 a13: x13 a14: x14 a15: x15
	^(thisContext frameStack copyFrom: 1 to: 15) asArray
!
temps
	| t1 t2 t3 t4 t5 t6 t7 t8 t9 t10 t11 t12 t13 t14 t15 t16 t17 t18 t19 t20 |
	t1 := 1. t2 := 2. t3 := 3. t4 := 4. t5 := 5. t6 := 6. t7 := 7. t8 := 8. t9 := 9. t10 := 10. t11 := 11. t12 := 12. t13 := 13. t14 := 14. t15 := 15. t16 := 16. t17 := 17. t18 := 18. t19 := 19. t20 := 20.
	^(thisContext frameStack copyFrom: 1 to: 20) asArray
!
operands
	^{1. 2. 3. 4. 5. 6. 7. 8. 9. 10. 11. 12. 13. 14. 15. 16. 17. 18. 19. 20. thisContext frameStack size}
!
one
	^0
! !

!Frames class methodsFor: 'running'!
show: label frame: size of: selector do: aBlock
	"Runs aBlock after giving selector's method (of the long header) the
	frame size size in its header (nil: as compiled)."
	| m bytes answer |
	m := self compiledMethodAt: selector.
	size isNil ifFalse: [
		bytes := (m instVarAt: 1) copy.
		bytes at: 4 put: size.
		m instVarAt: 1 put: bytes.
		m flushCache].
	answer := [aBlock value] on: Error do: [:e | e return: e messageText].
	Transcript show: label , '=' , answer printString; cr
!
show: label bytes: anArray
	"The method one with its bytecodes after the header byte made anArray."
	| m bytes answer |
	m := self compiledMethodAt: #one.
	bytes := ByteArray new: anArray size + 1.
	bytes at: 1 put: ((m instVarAt: 1) at: 1).
	anArray doWithIndex: [:b :i | bytes at: i + 1 put: b].
	m instVarAt: 1 put: bytes.
	m flushCache.
	answer := [self new one] on: Error do: [:e | e return: e messageText].
	Transcript show: label , '=' , answer printString; cr
!
start
	self show: 'arguments' frame: nil of: #a1:a2:a3:a4:a5:a6:a7:a8:a9:a10:a11:a12:a13:a14:a15: do: [Frames new a1: 10 a2: 20 a3: 30 a4: 40 a5: 50 a6: 60 a7: 70 a8: 80 a9: 90 a10: 100 a11: 110 a12: 120 a13: 130 a14: 140 a15: 150].
	self show: 'temps' frame: 12 of: #temps do: [Frames new temps].
	self show: 'operands' frame: 0 of: #operands do: [(Frames new operands) last >= 20].
	"248 h l, 249 h l, return: the prefix moves the 16-bit value by 32768s."
	self show: 'max' bytes: #(248 63 255 249 127 255 101).
	self show: 'min' bytes: #(248 63 255 249 128 0 101).
	self show: 'aboveMax' bytes: #(248 64 0 249 0 0 101).
	self show: 'belowMin' bytes: #(248 64 0 249 255 255 101).
	self show: 'largest' bytes: #(248 255 255 249 127 255 101).
	Transcript show: 'end'; cr.
	Smalltalk quit
! !
"""


BLOCK_PRIMITIVES = """
Object subclass: #BlockPrims
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'BlockPrims'!

!BlockPrims methodsFor: 'cases'!
zero
	^[#zero] value
!
one: x
	^[:a | a] value: x
!
two: x
	^[:a :b | a] value: x value: 4
! !

!BlockPrims class methodsFor: 'running'!
show: selector primitive: n arguments: args
	"Runs selector with its block's code given the primitive n (a copy of
	the block in the literal closure, so that it is translated anew)."
	| m closure block bytes marker answer |
	m := self compiledMethodAt: selector.
	1 to: m numLiterals do: [:i | ((m basicAt: i) isKindOf: BlockClosure) ifTrue: [closure := m basicAt: i]].
	block := closure instVarAt: 1.
	bytes := block instVarAt: 1.
	marker := (ByteArray new: 3) at: 1 put: 254; at: 2 put: n // 256; at: 3 put: n \\\\ 256; yourself.
	closure instVarAt: 1 put: (block shallowCopy
		instVarAt: 1 put: (bytes copyFrom: 1 to: 1) , marker , (bytes copyFrom: 2 to: bytes size);
		yourself).
	answer := [self new perform: selector withArguments: args] on: Error do: [:e | e return: e messageText].
	closure instVarAt: 1 put: block.
	Transcript show: selector , n printString , '=' , answer printString; cr
!
start
	self show: #zero primitive: 501 arguments: #().
	self show: #one: primitive: 502 arguments: #(3).
	self show: #two: primitive: 503 arguments: #(3).
	self show: #zero primitive: 111 arguments: #().
	Transcript show: (self new one: 5) printString; cr.
	Transcript show: 'end'; cr.
	Smalltalk quit
! !
"""


class ChangedMethods(unittest.TestCase):
    def run_program(self, source, name):
        """The program's image built in a directory of its own and run there."""
        with tempfile.TemporaryDirectory() as directory:
            return run(["-noherald", program_image(directory, source, name)], cwd=directory)

    def test_changed_literals_run_or_report(self):
        status, out, err = self.run_program(CHANGED_LITERALS, "Changed")
        self.assertEqual((status, out.splitlines()), (0, [
            "size0=0", "at1=#Error", "with1=#MessageNotUnderstood", "global=3", "cascade=0", "count=#Error",
            "superSend=#Error", "superSend=#Error", "end"]), err)

    def test_a_receiver_stored_into_a_context_of_another_layout_is_not_run(self):
        status, out, err = self.run_program(CONTEXT_RECEIVERS, "Receivers")
        self.assertEqual((status, out.splitlines()), (0, [
            "own='this context cannot be resumed'", "sender='this context cannot be resumed'", "alike=8", "end"]), err)

    def test_exchanged_methods_and_blocks_run_their_new_code(self):
        status, out, err = self.run_program(EXCHANGED_CODE, "Exchanged")
        self.assertEqual((status, out.splitlines()), (0, [
            "methods=#(1 2)", "methods=#(2 1)", "sites=#(1 2 3 4 5 6 7 8)", "sites=#(1 2 3 4 5 6 7 8)",
            "sites=#(1 2 6 4 5 3 7 8)", "blocks=#(101 203)", "blocks='this block takes 2 arguments, not 1'",
            "blocks='this block takes 1 argument, not 2'", "blocks=#(203 101)", "running=#(6 #plain 6)",
            "runningBlock=#(12 #refused 1003)", "runningReturn=#(101 #none)", "end"]), err)

    def test_flushed_code_of_a_running_block_or_an_edited_header_goes(self):
        with tempfile.TemporaryDirectory() as directory:
            image = program_image(directory, flushed_code(), "Flushed")
            # A small code zone, so that the churn compacts it.
            status, out, err = run(["-m5", "100000", "-noherald", image], cwd=directory, timeout=600)
        self.assertEqual((status, out.splitlines()), (0, [
            "edited=101", "flushed=true", "edited='this block takes 2 arguments, not 1'", "edited=101",
            "running=#(20 81800)", "running=#(20 81800)", "end"]), err)

    def test_temporaries_beyond_the_frame_are_refused(self):
        status, out, err = self.run_program(WRONG_TEMPS, "Temps")
        refused = lambda pc: "'invalid bytecode at %d'" % pc
        self.assertEqual((status, out.splitlines()), (0, [
            "argument=7", "pushTemp=" + refused(1), "pushTempExt=" + refused(1), "replaceWithTemp=" + refused(2),
            "popIntoTemp=" + refused(2), "popIntoTempExt=" + refused(2), "pushTempSlot=" + refused(1),
            "copyValues=" + refused(1), "nonLocalReturn=" + refused(2), "copying126=" + refused(1), "returnArray=#MessageNotUnderstood",
            "returnClassContext=#Error", "returnContext3=#Error", "end"]), err)

    def test_a_method_on_receivers_of_fewer_slots_is_refused(self):
        with tempfile.TemporaryDirectory() as directory:
            image = program_image(directory, FOREIGN_METHOD, "Foreign")
            refused = (6, "Fatal error: unexpected translation failure (selector 'second'), code = 3")
            # A class that no longer inherits the method does not understand
            # it (the lookup cache had it).
            unknown = (1, "MessageNotUnderstood: a Narrowed doesNotUnderstand: #second")
            for case, first, (code, message) in (
                    ("dictionary", "7\n", refused), ("superclass", "7\n", refused),
                    ("immediateSuperclass", "7\n", refused), ("format", "7\n8\n", refused),
                    ("storedSuperclass", "7\nnil\n", unknown), ("storedFormat", "7\nnil\n", refused),
                    ("storedSum", "7\nnil\n", refused), ("storedYoung", "7\nnil\n", refused),
                    ("exchanged", "7\nnil\n", (1, "MessageNotUnderstood: a Fewer doesNotUnderstand: #second")),
                    ("blockCode", "7\n", (6, "Fatal error: unexpected translation failure (selector 'third'), code = 3")),
                    # No instance of a subclass of SmallInteger is made: its
                    # inherited methods would take one for an integer.
                    ("integerSubclass", "7\n", (1, "Error: a primitive has failed: -6")),
                    ("integerSuperSend", "7\n", (1, "Error: a primitive has failed: -6"))):
                with self.subTest(case):
                    status, out, err = run(["-noherald", image, case], cwd=directory)
                    self.assertEqual(status, code, out + err)
                    self.assertTrue(out.startswith(first), out)
                    self.assertIn(message, out + err)

    def test_a_format_naming_slots_that_instances_lack_is_refused(self):
        status, out, err = self.run_program(GROWN_LAYOUT, "Foreign")
        self.assertEqual((status, out.splitlines()), (0, GROWN_LAYOUT_ANSWERS), err)

    def test_slots_that_no_class_vouches_for_are_not_read(self):
        status, out, err = self.run_program(FOREIGN_LAYOUTS, "Layouts")
        self.assertEqual((status, out.splitlines()), (0, [
            "ownerless=#Error", "classShaped=#Error", "block=4", "fewerCopied=#Error", "immediateCopied=#Error",
            "bytesCopied=#Error", "values=#Error", "shortValues=#Error", "heapSelf=#(#once #once)",
            "immediateSelf=#(#once #once)", "end"]), err)

    def test_damaged_jumps_run_safely_or_are_refused(self):
        # skipHead: a jump past a loop's head skipped the clearing of the
        # sizes and bodies its subscripts keep: they still held prime:'s
        # Array, into which the loop then wrote. deeperBackEdge grew the
        # frame at each step until it ran off its page (a crash).
        status, out, err = self.run_program(DAMAGED_JUMPS, "Jumps")
        refused = lambda pc: "'invalid bytecode at %d'" % pc
        self.assertEqual((status, out.splitlines()), (0, [
            "skipHead=#(0 0 0 0 0 0 0 0 0 0) #(7 7 7)", "loop=10", "deeperBackEdge=" + refused(10),
            "join=7", "deeperJoin=" + refused(8), "end"]), err)

    def test_a_frame_holds_what_its_method_pushes(self):
        # A frame's size bounds its context's stack Array: the pushed
        # arguments of a method of 15 (which the compiler's size leaves
        # out), temporaries and operands beyond a header's size ended the
        # engine ("frame deeper than its frame size") once a context was
        # made. A prefixed SmallInteger past the range wrapped round.
        status, out, err = self.run_program(FRAME_SIZES, "Frames")
        refused = "'invalid bytecode at 1'"
        self.assertEqual((status, out.splitlines()), (0, [
            "arguments=#(10 20 30 40 50 60 70 80 90 100 110 120 130 140 150)",
            "temps=#(1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20)", "operands=true",
            "max=536870911", "min=-536870912", "aboveMax=" + refused, "belowMin=" + refused, "largest=" + refused,
            "end"]), err)

    def test_a_block_with_a_primitive_of_its_own_is_refused(self):
        # A block whose primitive was its closure's value ran itself for
        # ever, before any frame or stack check (no request stopped it).
        status, out, err = self.run_program(BLOCK_PRIMITIVES, "BlockPrims")
        refused = "'invalid bytecode at 1'"
        self.assertEqual((status, out.splitlines()), (0, [
            "zero501=" + refused, "one:502=" + refused, "two:503=" + refused, "zero111=" + refused, "5",
            "end"]), err)


class OddFilesAndOutput(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.dir = self.tmp.name
        if not BUILD:
            raise unittest.SkipTest("QUELMAR_BUILD is not set (run through ctest)")
        self.default = os.path.join(BUILD, "default.im")

    def test_a_directory_as_the_image(self):
        code, out, _ = run([self.dir])
        self.assertEqual(code, 7)
        self.assertIn("Error: Can't open %s: it is a directory\n" % self.dir, out)

    def test_a_fifo_without_writer_reads_as_empty(self):
        fifo = os.path.join(self.dir, "pipe.im")
        os.mkfifo(fifo)
        code, out, _ = run([fifo], timeout=120)
        self.assertEqual(code, 1)
        self.assertIn("Unable to read the image file", out)

    def test_reports_show_no_control_bytes_of_a_header(self):
        path = os.path.join(self.dir, "herald.im")
        with open(path, "wb") as f:
            f.write(header(sub_type=7, herald=b"Bad\x1b[2J\x07herald"))
        code, out, _ = run([path])
        self.assertEqual(code, 3)
        self.assertTrue(out.startswith("Bad?[2J?herald\n"), repr(out))

    def test_large_stack_spaces_run(self):
        with open(self.default, "rb") as f:
            data = f.read()
        huge_factor = os.path.join(self.dir, "stack.im")
        with open(huge_factor, "wb") as f:
            f.write(with_word(data, 0x0ac, 0xFFFFFFFF))
        for args in (["-m4", "8m", self.default], ["-m4", "32m", self.default], [huge_factor]):
            with self.subTest(args[:-1] or "header factor"):
                code, out, err = run(args)
                self.assertEqual((code, out), (0, "55\n"), err)

    def test_standard_output_that_cannot_be_written(self):
        """/dev/full, a closed descriptor and a broken pipe: the program's write
        fails, its process ends, and so does the engine."""
        with open("/dev/full", "w") as full:
            done = subprocess.run([RUN, self.default], stdout=full, stderr=subprocess.PIPE, timeout=120)
        self.assertEqual(done.returncode, 1)
        self.assertIn(b"cannot write stdout", done.stderr)
        done = subprocess.run(["sh", "-c", 'exec "$0" "$1" >&-', RUN, self.default], capture_output=True,
                              timeout=120)
        self.assertEqual(done.returncode, 1)
        child = subprocess.Popen([RUN, self.default], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 preexec_fn=lambda: signal.signal(signal.SIGPIPE, signal.SIG_DFL))
        child.stdout.close()
        _, err = child.communicate(timeout=120)
        self.assertIn(child.returncode, (1, -signal.SIGPIPE), err)


class HostileOptionValues(unittest.TestCase):
    def test_values_of_2_to_64_or_more_are_refused_as_written(self):
        long_value = "9" * 100000
        cases = [
            (["-m1", "18446744073709551616", "x.im"], "to 18446744073709551616, should be between 20000"),
            (["-m4", "17179869184g", "x.im"], "to 17179869184g, should be between 100000"),
            (["-m1", long_value, "x.im"], "to " + "9" * 100 + "..., should be between 20000 and 268435456."),
        ]
        for args, shown in cases:
            with self.subTest(args[1][:30]):
                code, out, _ = run(args)
                self.assertEqual(code, 7)
                self.assertIn(shown, out)
                self.assertNotIn("to -1,", out)


if __name__ == "__main__":
    unittest.main()

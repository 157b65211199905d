"""A private Xvfb server for one test: it picks a free display itself
(-displayfd) and is stopped by its pid."""
import os
import shutil
import subprocess
import unittest


class Xvfb:
    def __init__(self, screen="640x480x24", options=()):
        if not shutil.which("Xvfb"):
            raise unittest.SkipTest("Xvfb is not installed (scripts/setup.sh installs it)")
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-noreset", "-screen", "0", screen] + list(options),
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            number += chunk
        os.close(read_end)
        if not number.strip():
            self.stop()
            raise RuntimeError("Xvfb did not report a display")
        self.display = ":" + number.decode().strip()

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(30)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class RawClient:
    """A minimal X client speaking the protocol itself, for what the command
    line tools cannot do: sending a client message, reading colormap cells,
    finding out whether another client holds a grab."""

    def __init__(self, display):
        import socket
        import struct
        self.struct = struct
        number = display.lstrip(":").split(".")[0]
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect("/tmp/.X11-unix/X" + number)
        self.sock.sendall(struct.pack("<BxHHHHxx", 0x6C, 11, 0, 0, 0))
        head = self._read(8)
        if head[0] != 1:
            raise RuntimeError("the server refused the connection")
        extra = self._read(struct.unpack("<H", head[6:8])[0] * 4)
        self.id_base = struct.unpack("<I", extra[4:8])[0]
        self.next_id = 1
        vendor_length, _, _, formats = struct.unpack("<HHBB", extra[16:22])
        screen = 32 + (vendor_length + 3) // 4 * 4 + formats * 8
        self.root, self.colormap = struct.unpack("<II", extra[screen:screen + 8])

    def _read(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise RuntimeError("the server closed the connection")
            data += chunk
        return data

    def _reply(self):
        while True:
            packet = self._read(32)
            if packet[0] == 1:
                length = self.struct.unpack("<I", packet[4:8])[0]
                return packet + self._read(length * 4)
            if packet[0] == 0:
                raise RuntimeError("X error %d" % packet[1])

    def intern(self, name):
        data = name.encode()
        pad = (4 - len(data) % 4) % 4
        self.sock.sendall(self.struct.pack("<BBHHxx", 16, 0, 2 + (len(data) + pad) // 4, len(data)) + data +
                          b"\0" * pad)
        return self.struct.unpack("<I", self._reply()[8:12])[0]

    def send_protocol_message(self, window, protocol):
        """Sends WM_PROTOCOLS with one atom, as a window manager does."""
        protocols, atom = self.intern("WM_PROTOCOLS"), self.intern(protocol)
        event = self.struct.pack("<BBHII5I", 33, 32, 0, window, protocols, atom, 0, 0, 0, 0)
        self.sock.sendall(self.struct.pack("<BBHII", 25, 0, 11, window, 0) + event)
        self.intern("WM_PROTOCOLS")  # a round trip: the event has gone out

    def query_colors(self, pixels, colormap=None):
        """The (red, green, blue) of each pixel of a colormap (the default one
        unless given)."""
        self.sock.sendall(self.struct.pack("<BxHI", 91, 2 + len(pixels), colormap or self.colormap) +
                          b"".join(self.struct.pack("<I", p) for p in pixels))
        reply = self._reply()
        return [self.struct.unpack("<HHH", reply[32 + 8 * i:38 + 8 * i]) for i in range(len(pixels))]

    def set_property(self, window, name, type_name, values):
        """Replaces a property with 32-bit values of a type named freely."""
        data = b"".join(self.struct.pack("<i", v) for v in values)
        self.sock.sendall(self.struct.pack("<BBHIIIBxxxI", 18, 0, 6 + len(values), window, self.intern(name),
                                           self.intern(type_name), 32, len(values)) + data)
        self.intern(name)  # a round trip: the property is set

    def extension(self, name):
        """The major opcode of an extension of the server."""
        data = name.encode()
        pad = (4 - len(data) % 4) % 4
        self.sock.sendall(self.struct.pack("<BxHHxx", 98, 2 + (len(data) + pad) // 4, len(data)) + data +
                          b"\0" * pad)
        reply = self._reply()
        if not reply[8]:
            raise unittest.SkipTest("the X server has no %s extension" % name)
        return reply[9]

    def cursor_image(self):
        """(width, height, hot spot x, hot spot y) of the cursor the server
        shows (XFixes)."""
        if not hasattr(self, "xfixes"):
            self.xfixes = self.extension("XFIXES")
            self.sock.sendall(self.struct.pack("<BBHII", self.xfixes, 0, 3, 5, 0))  # QueryVersion
            self._reply()
        self.sock.sendall(self.struct.pack("<BBH", self.xfixes, 4, 1))  # GetCursorImage
        return self.struct.unpack("<HHHH", self._reply()[12:20])

    def resource_counts(self, xid):
        """{resource type atom: count} of the client that made the resource
        xid (X-Resource)."""
        major = self.extension("X-Resource")
        self.sock.sendall(self.struct.pack("<BBHI", major, 2, 2, xid))  # QueryClientResources
        reply = self._reply()
        count = self.struct.unpack("<I", reply[8:12])[0]
        return dict(self.struct.unpack("<II", reply[32 + 8 * i:40 + 8 * i]) for i in range(count))

    def cover(self, x, y, width, height):
        """Maps a black override-redirect window over a part of the screen:
        its id (destroy it with uncover)."""
        window = self.id_base | self.next_id
        self.next_id += 1
        # CreateWindow: depth and visual from the parent, InputOutput, with a
        # background pixel (0) and override-redirect (1).
        self.sock.sendall(self.struct.pack("<BBHIIhhHHHHIIII", 1, 0, 10, window, self.root, x, y, width, height, 0,
                                           1, 0, 0x202, 0, 1))
        self.sock.sendall(self.struct.pack("<BxHI", 8, 2, window))  # MapWindow
        self.intern("WM_PROTOCOLS")  # a round trip: it is shown
        return window

    def uncover(self, window):
        self.sock.sendall(self.struct.pack("<BxHI", 4, 2, window))  # DestroyWindow
        self.intern("WM_PROTOCOLS")

    def screen_pixels(self, x, y, width, height):
        """The root window's pixels of a rectangle as {(x, y): 0xRRGGBB}
        (a true-colour screen of 32 bits a pixel)."""
        self.sock.sendall(self.struct.pack("<BBHIhhHHI", 73, 2, 5, self.root, x, y, width, height, 0xFFFFFFFF))
        data = self._reply()[32:]
        return {(x + i % width, y + i // width): self.struct.unpack("<I", data[4 * i:4 * i + 4])[0] & 0xFFFFFF
                for i in range(width * height)}

    def grabs_free(self):
        """(keyboard, pointer): whether this client could grab each one on
        the root window; a grab it gets is let go at once."""
        free = []
        for grab, ungrab in ((self.struct.pack("<BBHIIBBxx", 31, 0, 4, self.root, 0, 1, 1), 32),  # GrabKeyboard
                             (self.struct.pack("<BBHIHBBIII", 26, 0, 6, self.root, 0, 1, 1, 0, 0, 0), 27)):  # GrabPointer
            self.sock.sendall(grab)
            status = self._reply()[1]
            if status == 0:
                self.sock.sendall(self.struct.pack("<BxHI", ungrab, 2, 0))
            free.append(status == 0)
        return tuple(free)

    def close(self):
        self.sock.close()

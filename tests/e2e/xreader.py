"""An independent view of an X server for the graphics tests: reads a
drawable's pixels with the system's own Xlib (XGetImage) and draws reference
pictures with it, through ctypes."""
import ctypes
import ctypes.util
import unittest


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int),
                ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int)]


Z_PIXMAP = 2
ALL_PLANES = ctypes.c_ulong(0xFFFFFFFF)


def load():
    name = ctypes.util.find_library("X11")
    if not name:
        raise unittest.SkipTest("the system's libX11 is not installed")
    x = ctypes.CDLL(name)
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XGetImage.restype = ctypes.POINTER(XImage)
    x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                            ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XCreatePixmap.restype = ctypes.c_ulong
    x.XCreatePixmap.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_uint, ctypes.c_uint, ctypes.c_uint]
    x.XCreateGC.restype = ctypes.c_void_p
    x.XCreateGC.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_void_p]
    x.XSetForeground.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_ulong]
    x.XFillRectangle.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                 ctypes.c_uint, ctypes.c_uint]
    x.XFillArc.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                           ctypes.c_uint, ctypes.c_uint, ctypes.c_int, ctypes.c_int]
    x.XDrawArc.argtypes = x.XFillArc.argtypes
    x.XDrawRectangle.argtypes = x.XFillRectangle.argtypes
    x.XLoadQueryFont.restype = ctypes.c_void_p
    x.XLoadQueryFont.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
    x.XSetFont.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_ulong]
    x.XDrawString.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                              ctypes.c_char_p, ctypes.c_int]
    x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XDestroyImage = None  # a function-pointer macro in Xlib; the image is freed through XFree
    x.XFree.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    return x


def pixels_of(image):
    """The pixel values of an XImage as rows of integers, decoded from its own
    byte order and bits per pixel."""
    im = image.contents
    rows = []
    bpp, line = im.bits_per_pixel, im.bytes_per_line
    data = bytes(ctypes.cast(im.data, ctypes.POINTER(ctypes.c_ubyte * (line * im.height))).contents)
    for y in range(im.height):
        row = data[y * line:(y + 1) * line]
        values = []
        for x in range(im.width):
            if bpp >= 8:
                n = bpp // 8
                chunk = row[x * n:(x + 1) * n]
                values.append(int.from_bytes(chunk, "little" if im.byte_order == 0 else "big"))
            else:
                bit = x * bpp
                byte = row[bit // 8]
                if im.bitmap_bit_order == 0:
                    values.append((byte >> (bit % 8)) & ((1 << bpp) - 1))
                else:
                    values.append((byte >> (8 - bpp - bit % 8)) & ((1 << bpp) - 1))
        rows.append([v & ((1 << im.depth) - 1) if im.depth < 32 else v for v in values])
    return rows


def canonical_pixels(data, width, height, bpp):
    """Rows of pixel values from bytes in the engine's canonical layout: most
    significant byte (and bit) first, rows padded to 4 bytes."""
    line = (width * bpp + 31) // 32 * 4
    rows = []
    for y in range(height):
        row = data[y * line:(y + 1) * line]
        if bpp >= 8:
            n = bpp // 8
            rows.append([int.from_bytes(row[x * n:(x + 1) * n], "big") for x in range(width)])
        else:
            rows.append([(row[x * bpp // 8] >> (8 - bpp - x * bpp % 8)) & ((1 << bpp) - 1) for x in range(width)])
    return rows


class Connection:
    def __init__(self, display):
        self.x = load()
        self.dpy = self.x.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError("cannot open " + display)
        self.root = self.x.XDefaultRootWindow(self.dpy)

    def close(self):
        self.x.XCloseDisplay(self.dpy)

    def read(self, drawable, width, height, x=0, y=0):
        image = self.x.XGetImage(self.dpy, drawable, x, y, width, height, ALL_PLANES, Z_PIXMAP)
        if not image:
            raise RuntimeError("XGetImage failed on 0x%x" % drawable)
        rows = pixels_of(image)
        self.x.XFree(image.contents.data)
        self.x.XFree(image)
        return rows

    def reference(self, width, height, depth, draw):
        """Pixels of a fresh pixmap cleared to 0 on which draw(x, dpy, pixmap, gc)
        drew."""
        pixmap = self.x.XCreatePixmap(self.dpy, self.root, width, height, depth)
        gc = self.x.XCreateGC(self.dpy, pixmap, 0, None)
        self.x.XSetForeground(self.dpy, gc, 0)
        self.x.XFillRectangle(self.dpy, pixmap, gc, 0, 0, width, height)
        draw(self.x, self.dpy, pixmap, gc)
        self.x.XSync(self.dpy, 0)
        return self.read(pixmap, width, height)

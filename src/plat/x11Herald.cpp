// The herald screen: a splash window shown while an image starts, with a
// picture taken from a data library, herald.so, found beside the program (a
// symbolic link to the program is followed) or on $PATH.
//
// The library holds a 4-bit picture with a palette of at most 16 colours and
// a 1-bit variant for monochrome screens. The splash has a display connection
// of its own. Each colour of the palette is allocated in the screen's default
// colormap, or in writable cells of a private copy of it, and the picture is
// converted into the screen's pixel format with XPutPixel, which knows every
// bits-per-pixel and byte order the server may use. Every failure is
// reported on standard error and leaves the engine without a splash.
//
// The splash's connection must never end the engine: a window manager may
// kill the splash's client, or another client destroy its window. Every
// call on it runs under handlers that ignore the errors of that connection
// and take its loss quietly (Xlib's own handlers would exit, the engine's
// would report a Fatal error); the errors of other connections go to the
// handlers that were there before.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include "plat/platform.h"
#include "plat/unxFileIO.h"
#include "plat/x11Herald.h"

namespace {

constexpr const char *libraryName = "herald.so";
constexpr size_t pathBytes = 4097;
constexpr int maxPaletteEntries = 16;
constexpr int titleLimit = 128;

Display *splashDisplay = nullptr;
void *splashLibrary = nullptr;
Pixmap splashPixmap = None;
Colormap splashColormap = None;

bool splashLost = false;
XErrorHandler outerErrorHandler = nullptr;
XIOErrorHandler outerIOErrorHandler = nullptr;

int splashError(Display *d, XErrorEvent *event) {
  if (d == splashDisplay) return 0;
  return outerErrorHandler ? outerErrorHandler(d, event) : 0;
}

int splashIOError(Display *d) {
  if (d == splashDisplay) {
    splashLost = true;
    return 0;
  }
  return outerIOErrorHandler ? outerIOErrorHandler(d) : 0;
}

// Called by Xlib after the I/O error handler; returning keeps the process.
void splashConnectionLost(Display *, void *) { splashLost = true; }

// The splash's handlers for the extent of one hook.
struct SplashHandlers {
  SplashHandlers() {
    outerErrorHandler = XSetErrorHandler(splashError);
    outerIOErrorHandler = XSetIOErrorHandler(splashIOError);
  }
  ~SplashHandlers() {
    XSetErrorHandler(outerErrorHandler);
    XSetIOErrorHandler(outerIOErrorHandler);
  }
  SplashHandlers(const SplashHandlers &) = delete;
  SplashHandlers &operator=(const SplashHandlers &) = delete;
};

struct Picture {
  int32_t width, height, depth, pad, entries, share;
  const uint16_t *palette;
  const uint8_t *bits, *monoBits;
};

// The file to load: herald.so beside the resolved program, else on $PATH,
// else the bare name for the dynamic loader.
const char *libraryPath(char *buffer) {
  ssize_t n;
  do n = readlink(programPath, buffer, pathBytes - 1);
  while (n < 0 && errno == EAGAIN);
  if (n >= 0)
    buffer[n] = 0;
  else
    snprintf(buffer, pathBytes, "%s", programPath ? programPath : "");
  char *slash = strrchr(buffer, '/');
  if (slash && (size_t)(slash + 1 - buffer) + strlen(libraryName) < pathBytes - 1) {
    strcpy(slash + 1, libraryName);
    if (access(buffer, F_OK) == 0) return buffer;
  }
  if (const char *found = findInPath(libraryName)) {
    snprintf(buffer, pathBytes, "%s", found);
    return buffer;
  }
  return libraryName;
}

bool lookUp(Picture &p) {
  struct Symbol {
    const char *name;
    const void **where;
  };
  const void *width, *height, *depth, *pad, *entries, *share;
  Symbol symbols[] = {{"splash_width", &width},
                      {"splash_height", &height},
                      {"splash_depth", &depth},
                      {"splash_bitmap_pad", &pad},
                      {"splash_palette_entries", &entries},
                      {"splash_share_palette", &share},
                      {"splash_palette", (const void **)&p.palette},
                      {"splash_bits", (const void **)&p.bits},
                      {"splash_mono_bits", (const void **)&p.monoBits}};
  for (Symbol &s : symbols) {
    dlerror();
    *s.where = dlsym(splashLibrary, s.name);
    if (!*s.where) {
      const char *why = dlerror();
      fprintf(stderr, "no %s in %s; %s\n", s.name, libraryName, why ? why : "");
      return false;
    }
  }
  p.width = *(const int32_t *)width, p.height = *(const int32_t *)height;
  p.depth = *(const int32_t *)depth, p.pad = *(const int32_t *)pad;
  p.entries = *(const int32_t *)entries, p.share = *(const int32_t *)share;
  return true;
}

// The size the library's symbol table gives a data symbol; 0 when it gives
// none (then the data is taken on trust).
size_t declaredSize(const void *address) {
  Dl_info info;
  const ElfW(Sym) *symbol = nullptr;
  if (!dladdr1(address, &info, (void **)&symbol, RTLD_DL_SYMENT) || !symbol) return 0;
  return symbol->st_size;
}

bool holds(const void *address, uint64_t bytes) {
  size_t declared = declaredSize(address);
  return declared == 0 || declared >= bytes;
}

// Whether the palette and both pictures are as large as the sizes say: a
// library whose arrays are shorter would be read beyond their end.
bool dataFits(const Picture &p) {
  uint64_t rows = (uint64_t)p.height;
  return holds(p.palette, (uint64_t)p.entries * 3 * sizeof(uint16_t)) &&
         holds(p.bits, ((uint64_t)p.width * 4 + 31) / 32 * 4 * rows) &&
         holds(p.monoBits, ((uint64_t)p.width + 31) / 32 * 4 * rows);
}

// The pixel of each palette colour; answers whether writable cells were
// allocated in a private colormap (which the caller frees again).
bool allocateColours(Display *d, int screen, const Picture &p, unsigned long *pixels, bool *installPrivate) {
  Colormap shared = DefaultColormap(d, screen);
  for (int i = 0; i < p.entries; i++) {
    XColor c = {};
    c.red = p.palette[3 * i], c.green = p.palette[3 * i + 1], c.blue = p.palette[3 * i + 2];
    c.flags = DoRed | DoGreen | DoBlue;
    pixels[i] = XAllocColor(d, shared, &c) ? c.pixel : BlackPixel(d, screen);
  }
  *installPrivate = false;
  if (p.share) {
    splashColormap = shared;
    return false;
  }
  splashColormap = XCopyColormapAndFree(d, shared);
  unsigned long cells[maxPaletteEntries];
  if (p.entries == 0 || !XAllocColorCells(d, splashColormap, False, nullptr, 0, cells, (unsigned)p.entries))
    return false;
  for (int i = 0; i < p.entries; i++) {
    XColor c = {};
    c.pixel = cells[i];
    c.red = p.palette[3 * i], c.green = p.palette[3 * i + 1], c.blue = p.palette[3 * i + 2];
    c.flags = DoRed | DoGreen | DoBlue;
    XStoreColor(d, splashColormap, &c);
    pixels[i] = cells[i];
  }
  *installPrivate = true;
  return true;
}

void showSplash(const char *text, const Picture &p) {
  Display *d = splashDisplay;
  int screen = DefaultScreen(d);
  int depth = DefaultDepth(d, screen);
  Visual *visual = DefaultVisual(d, screen);
  XImage *image = XCreateImage(d, visual, (unsigned)depth, ZPixmap, 0, nullptr, (unsigned)p.width,
                               (unsigned)p.height, 32, 0);
  if (!image) {
    fprintf(stderr, "couldn't create splash XImage: %s\n", strerror(errno));
    return;
  }
  int bits = image->bits_per_pixel;
  char *converted = nullptr;
  unsigned long pixels[maxPaletteEntries] = {};
  bool privateCells = false, installPrivate = false;
  // Checked once the picture's buffer is known to fit memory.
  auto dataTooShort = [&p, image, &converted]() {
    if (dataFits(p)) return false;
    fprintf(stderr, "splash data in %s too short for a picture of %ldx%ld with %ld colours\n", libraryName,
            (long)p.width, (long)p.height, (long)p.entries);
    image->data = nullptr;
    XDestroyImage(image);
    free(converted);
    return true;
  };
  if (bits == 1) {
    if (dataTooShort()) return;
    image->data = (char *)p.monoBits;
  } else if (bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32) {
    // Counted in 64 bits: a large picture's bytes overflow a 32-bit size_t.
    uint64_t bytes = (uint64_t)image->bytes_per_line * (uint64_t)p.height + 32;
    if (bytes > SIZE_MAX) errno = ENOMEM;
    else converted = (char *)malloc((size_t)bytes);
    if (!converted) {
      fprintf(stderr, "couldn't malloc splash bits: %s\n", strerror(errno));
      image->data = nullptr;
      XDestroyImage(image);
      return;
    }
    if (dataTooShort()) return;
    image->data = converted;
    privateCells = allocateColours(d, screen, p, pixels, &installPrivate);
    size_t row = ((size_t)p.width * 4 + 31) / 32 * 4;
    for (int y = 0; y < p.height; y++)
      for (int x = 0; x < p.width; x++) {
        uint8_t b = p.bits[y * row + x / 2];
        int index = x % 2 ? b & 15 : b >> 4;
        XPutPixel(image, x, y, index < p.entries ? pixels[index] : BlackPixel(d, screen));
      }
  } else {
    fprintf(stderr, "unsupported screen depth for splash screen %ld\n", (long)bits);
    image->data = nullptr;
    XDestroyImage(image);
    return;
  }
  Window root = RootWindow(d, screen);
  splashPixmap = XCreatePixmap(d, root, (unsigned)p.width, (unsigned)p.height, (unsigned)depth);
  GC gc = XCreateGC(d, splashPixmap, 0, nullptr);
  XPutImage(d, splashPixmap, gc, image, 0, 0, 0, 0, (unsigned)p.width, (unsigned)p.height);
  XSync(d, False);
  if (installPrivate) XInstallColormap(d, splashColormap);
  int x = (DisplayWidth(d, screen) - p.width) / 2, y = (DisplayHeight(d, screen) - p.height) / 2;
  XSetWindowAttributes attributes = {};
  attributes.background_pixmap = splashPixmap;
  unsigned long mask = CWBackPixmap;
  if (installPrivate) {
    attributes.colormap = splashColormap;
    mask |= CWColormap;
  }
  heraldWindow = XCreateWindow(d, root, x, y, (unsigned)p.width, (unsigned)p.height, 0, depth, InputOutput, visual,
                               mask, &attributes);
  XSync(d, False);
  char title[titleLimit + 1];
  size_t length = strcspn(text, "\n");
  if (length > titleLimit) length = titleLimit;
  memcpy(title, text, length);
  title[length] = 0;
  XSizeHints hints = {};
  hints.flags = USPosition;
  hints.x = x, hints.y = y;
  XSetStandardProperties(d, heraldWindow, title, title, None, nullptr, 0, &hints);
  XSync(d, False);
  XMapRaised(d, heraldWindow);
  XSync(d, False);
  if (privateCells) XFreeColors(d, splashColormap, pixels, p.entries, 0);
  XFreeGC(d, gc);
  image->data = nullptr;
  XDestroyImage(image);
  free(converted);
}

}  // namespace

extern "C" {

Window heraldWindow = 0;

void pdHeraldScreenGUI(const char *text) {
  if (!getenv("DISPLAY") || splashDisplay) return;
  SplashHandlers handlers;
  splashDisplay = XOpenDisplay(nullptr);
  if (!splashDisplay) return;
  splashLost = false;
  XSetIOErrorExitHandler(splashDisplay, splashConnectionLost, nullptr);
  char buffer[pathBytes];
  const char *path = libraryPath(buffer);
  splashLibrary = dlopen(path, RTLD_LAZY);
  if (!splashLibrary) {
    fprintf(stderr, "couldn't open %s; %s\n", path, dlerror());
    return;
  }
  Picture p;
  if (!lookUp(p)) return;
  if (p.depth != 4 || p.entries > maxPaletteEntries || p.pad != 32) {
    fprintf(stderr, "bad splash depth %ld ~= 4 or oversize palette %ld > 16 or line pad %ld ~= 32\n", (long)p.depth,
            (long)p.entries, (long)p.pad);
  } else if (p.width > 0 && p.height > 0 && p.width <= 65535 && p.height <= 65535 && p.entries >= 0) {
    showSplash(text ? text : "", p);
  }
  if (dlclose(splashLibrary)) fprintf(stderr, "Could not close splash DLL; %s\n", dlerror());
  splashLibrary = nullptr;
}

void pdTearDownHerald(void) {
  if (!splashDisplay) return;
  SplashHandlers handlers;
  // A lost connection takes its resources with it: only the Display is left.
  if (heraldWindow && !splashLost) XDestroyWindow(splashDisplay, heraldWindow);
  heraldWindow = 0;
  if (splashPixmap && !splashLost) XFreePixmap(splashDisplay, splashPixmap);
  splashPixmap = None;
  if (splashColormap && !splashLost) {
    XUninstallColormap(splashDisplay, splashColormap);
    XFreeColormap(splashDisplay, splashColormap);
  }
  splashColormap = None;
  if (!splashLost) XFlush(splashDisplay);
  XCloseDisplay(splashDisplay);
  splashDisplay = nullptr;
}

}  // extern "C"

// Input methods: routines the image calls through the C call-out, found by
// name in the link registry, and the key-event side (x11Events).
//
// The image opens an input method, creates input contexts and maps them to
// its windows. Key presses in a mapped window are looked up through the
// context; text the method composes is kept per key event (by the event's
// serial number) until the image asks for it with retrieveConversion.
// A routine that cannot do its work fails the call-out that runs it
// (UPfail with code 1, which does not return), so the image never takes a
// failure for a valid 0 or nil. Whatever a routine took from Xlib is given
// back before it fails.
#include <X11/Xlib.h>
#include <X11/Xlocale.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "ext/exUserPrim.h"
#include "mman/mmRegistry.h"
#include "plat/platform.h"
#include "plat/unxIpc.h"
#include "plat/x11Gui.h"
#include "prim/prLinkRegistry.h"

namespace {

constexpr int routineFailed = 1;

struct WindowContext {
  Window window;
  XIC context;
  XIM method;  // the context's: closing it destroys the context
  WindowContext *next;
};

struct Conversion {
  int length;
  unsigned long serial;
  Conversion *next;
  char text[1];  // length bytes and a NUL
};

WindowContext windowMapHead{0, nullptr, nullptr, nullptr};
Conversion *conversions = nullptr;
bool listsExist = false;

[[noreturn]] void fail() { UPfail(routineFailed); }

// Forgets the windows mapped to a context that is about to go (or to any
// context of a method that is about to go): key presses in them must not
// reach a destroyed context.
void forgetContexts(XIC context, XIM method) {
  for (WindowContext *previous = &windowMapHead, *entry = previous->next; entry; entry = previous->next) {
    if (entry->context == context || (method && entry->method == method)) {
      previous->next = entry->next;
      free(entry);
    } else {
      previous = entry;
    }
  }
}

Oop arrayOfIntegers(const long *values, int count) {
  Oop array = UPallocArray(UPnil(), count);
  for (int i = 0; i < count; i++) UPbasicAtPut(array, i + 1, UPCtoSTint((int)values[i]));
  return array;
}

XRectangle rectangle(int x, int y, int width, int height) {
  return XRectangle{(short)x, (short)y, (unsigned short)width, (unsigned short)height};
}

XPoint point(int x, int y) { return XPoint{(short)x, (short)y}; }

// Sets a nested list of IC values and frees the list; fails the call when
// the input method refuses any of them.
void setICValues(XIC context, const char *which, XVaNestedList list) {
  bool refused = XSetICValues(context, which, list, nullptr) != nullptr;
  XFree(list);
  if (refused) fail();
}

}  // namespace

extern "C" {

static const char *primSetLocale(void) {
  if (!XSupportsLocale()) fail();
  XSetLocaleModifiers("");
  return baseGetLocale();
}

static XIM openXIM(Display *display) {
  XIM method = XOpenIM(display, nullptr, nullptr, nullptr);
  if (!method) fail();
  return method;
}

static int closeXIM(XIM method) {
  forgetContexts(nullptr, method);
  return XCloseIM(method) == 0;
}

static Oop getXIMStyles(XIM method) {
  XIMStyles *styles = nullptr;
  if (XGetIMValues(method, XNQueryInputStyle, &styles, nullptr) || !styles) return arrayOfIntegers(nullptr, 0);
  std::vector<long> values(styles->supported_styles, styles->supported_styles + styles->count_styles);
  XFree(styles);
  return arrayOfIntegers(values.data(), (int)values.size());
}

static XIC createIC(XIM method, Window window, long style, int x, int y, int width, int height, int spotX, int spotY,
                    unsigned long foreground, unsigned long background, XFontSet fontSet) {
  XRectangle area = rectangle(x, y, width, height);
  XPoint spot = point(spotX, spotY);
  XVaNestedList preedit = XVaCreateNestedList(0, XNSpotLocation, &spot, XNArea, &area, XNForeground, foreground,
                                              XNBackground, background, fontSet ? XNFontSet : nullptr, fontSet,
                                              nullptr);
  XIC context = XCreateIC(method, XNInputStyle, style, XNClientWindow, window, XNFocusWindow, window,
                          XNPreeditAttributes, preedit, nullptr);
  XFree(preedit);
  if (!context) fail();
  return context;
}

static int updateXIC(XIC context, int x, int y, int width, int height, int spotX, int spotY, unsigned long foreground,
                     unsigned long background) {
  XRectangle area = rectangle(x, y, width, height);
  XPoint spot = point(spotX, spotY);
  setICValues(context, XNPreeditAttributes,
              XVaCreateNestedList(0, XNArea, &area, XNSpotLocation, &spot, XNForeground, foreground, XNBackground,
                                  background, nullptr));
  return 1;
}

static int setXICxy(XIC context, int x, int y) {
  XPoint spot = point(x, y);
  setICValues(context, XNPreeditAttributes, XVaCreateNestedList(0, XNSpotLocation, &spot, nullptr));
  return 1;
}

static int setXICStatusArea(XIC context, int x, int y, int width, int height, unsigned long foreground,
                            unsigned long background) {
  XRectangle area = rectangle(x, y, width, height);
  setICValues(context, XNStatusAttributes,
              XVaCreateNestedList(0, XNArea, &area, XNForeground, foreground, XNBackground, background, nullptr));
  return 1;
}

static Oop getPreferredXICStatusArea(XIC context, int x, int y, int width, int height) {
  XRectangle wanted = rectangle(x, y, width, height);
  setICValues(context, XNStatusAttributes, XVaCreateNestedList(0, XNAreaNeeded, &wanted, nullptr));
  XRectangle *needed = nullptr;
  XVaNestedList list = XVaCreateNestedList(0, XNAreaNeeded, &needed, nullptr);
  bool failed = XGetICValues(context, XNStatusAttributes, list, nullptr) != nullptr;
  XFree(list);
  if (failed || !needed) {
    if (needed) XFree(needed);
    fail();
  }
  long values[4] = {needed->x, needed->y, needed->width, needed->height};
  XFree(needed);
  return arrayOfIntegers(values, 4);
}

static int destroyXIC(XIC context) {
  forgetContexts(context, nullptr);
  XDestroyIC(context);
  return 1;
}

static XFontSet createFontSet(Display *display, const char *baseNames) {
  char **missing = nullptr;
  int missingCount = 0;
  char *fallback = nullptr;
  XFontSet set = XCreateFontSet(display, baseNames, &missing, &missingCount, &fallback);
  if (missing) XFreeStringList(missing);
  if (set && missingCount > 0) {
    XFreeFontSet(display, set);
    set = nullptr;
  }
  if (!set) fail();
  return set;
}

static int freeFontSet(Display *display, XFontSet set) {
  XFreeFontSet(display, set);
  return 1;
}

static int mapWindowXIC(Window window, XIC context) {
  WindowContext *entry = windowMapHead.next, *last = &windowMapHead;
  for (; entry; last = entry, entry = entry->next)
    if (entry->window == window) break;
  if (entry) {
    XUnsetICFocus(entry->context);
    entry->context = context;
    entry->method = XIMOfIC(context);
  } else {
    entry = (WindowContext *)malloc(sizeof(WindowContext));
    if (!entry) fail();
    *entry = {window, context, XIMOfIC(context), nullptr};
    last->next = entry;
  }
  XSetICFocus(context);
  return 1;
}

static int unmapXIC(XIC context) {
  for (WindowContext *previous = &windowMapHead, *entry = previous->next; entry;
       previous = entry, entry = entry->next) {
    if (entry->context != context) continue;
    XUnsetICFocus(context);
    previous->next = entry->next;
    free(entry);
    return 1;
  }
  return 1;
}

// The event is the raw copy of an X key event; its serial number lies in
// bytes 4-7. The record is dropped only once its text is in the image.
static Oop retrieveConversion(Oop event) {
  if (!UPisByteLike(event) || UPindexVarSize(event) < 8) fail();
  uint32_t serial;
  UPcopySTtoCbytes(event, &serial, 5, 4);
  for (Conversion **link = &conversions; *link; link = &(*link)->next) {
    Conversion *c = *link;
    if ((uint32_t)c->serial != serial) continue;
    Oop answer = UPallocByteArray(0, c->length);
    if (c->length) UPcopyCtoSTbytes(answer, c->text, 1, c->length);
    *link = c->next;
    free(c);
    return answer;
  }
  return UPnil();
}

static int initializeX11InputManager(void) {
  listsExist = true;
  return 1;
}

XIC keyPressToXIC(XKeyEvent *event) {
  if (!listsExist) return nullptr;
  for (WindowContext *entry = windowMapHead.next; entry; entry = entry->next)
    if (entry->window == event->window) return entry->context;
  return nullptr;
}

void recordConversion(XKeyEvent *event, const char *text, int length) {
  auto *c = (Conversion *)malloc(sizeof(Conversion) + (size_t)length);
  if (!c) return;
  c->length = length;
  c->serial = event->serial;
  c->next = nullptr;
  memcpy(c->text, text, (size_t)length);
  c->text[length] = 0;
  Conversion **link = &conversions;
  while (*link) link = &(*link)->next;
  *link = c;
}

void registerX11InputManagerRoutines(void) {
  struct Routine {
    const char *name;
    void *function;
  };
  static const Routine routines[] = {
      {"mapWindowXIC", (void *)mapWindowXIC},
      {"unmapXIC", (void *)unmapXIC},
      {"retrieveConversion", (void *)retrieveConversion},
      {"openXIM", (void *)openXIM},
      {"closeXIM", (void *)closeXIM},
      {"getXIMStyles", (void *)getXIMStyles},
      {"createIC", (void *)createIC},
      {"getPreferredXICStatusArea", (void *)getPreferredXICStatusArea},
      {"setXICStatusArea", (void *)setXICStatusArea},
      {"setXICxy", (void *)setXICxy},
      {"updateXIC", (void *)updateXIC},
      {"destroyXIC", (void *)destroyXIC},
      {"createFontSet", (void *)createFontSet},
      {"freeFontSet", (void *)freeFontSet},
      {"primSetLocale", (void *)primSetLocale},
      {"initializeX11InputManager", (void *)initializeX11InputManager},
  };
  for (const Routine &r : routines) UPRegisterSymbolAndHandle(r.name, (uint32_t)(uintptr_t)r.function);
}

}  // extern "C"

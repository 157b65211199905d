// The window procedures of the image's windows (classes KLOR1, KLOR2,
// KLOR3) and of the command window (KLOR5), all run on the GUI thread.
//
// A message becomes at most a few HostEvents (ntHostEvent) and the private
// UM_ messages carry out the engine thread's window operations here, on the
// thread that owns the window. Every path ends in one of three ways:
// "default" posts a raw event and answers DefWindowProcW, "pass" answers
// DefWindowProcW without an event, or an explicit answer. Coordinates of
// key, pointer, activation and configure events are unscaled to 96 DPI.
// The state below (modifiers, flags) is the GUI thread's own;
// endSessionPending is shared with the engine thread and atomic.
#include <windows.h>
#include <windowsx.h>

#include "ext/exEnviron.h"
#include "ext/exKeyCodes.h"
#include "ext/exOption.h"
#include "platpc/ntGui.h"
#include "platpc/ntGuiOptional.h"
#include "platpc/ntHostEvent.h"
#include "platpc/ntPlatform.h"
#include "platpc/ntString.h"

extern HINSTANCE hInstance;

namespace {

// When this bit is set in qvtOptions, onPaletteChanged invalidates the window each time it
// realizes new entries, instead of recolouring its pixels in place.
constexpr uint64_t optionPaletteRepaint = 0x800000;

// Read again on each activation and handed to readModifierState by onMouseMove, because
// GetAsyncKeyState reports physical mouse buttons and knows nothing of a left/right swap.
bool buttonsSwapped;
// Set by an activation and cleared by the next mouse move, which first posts one extra button
// press carrying the modifier state sampled at that moment.
bool activationPending;
HWND activatedWindow;
bool applicationActive;
// True only between WM_ENTERSIZEMOVE and WM_EXITSIZEMOVE, and only when whole windows are dragged
// without live repainting. While it is true, onPaint gathers update rectangles in the WindowData
// instead of posting expose events.
bool sizing;
// Filled on first use by hasClass. A zero means the class has not been found yet, so the lookup is
// tried again on the next call.
ATOM popupAtom, applicationAtom;

// The message being handled: its window's id, time and raw event.
struct Message {
  HWND window;
  // Null before WM_NCCREATE has stored the record and after WM_DESTROY has cleared it, so each
  // handler tests it before use. WM_GETMINMAXINFO, for one, reaches a top-level window before
  // WM_NCCREATE does.
  WindowData *data;
  // The id is copied out of the record when the message arrives, so it can still be posted after
  // WM_DESTROY has freed that record. It is 0 for a window without a record.
  uint32_t id, time;
  uint32_t raw[5];
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};

// The high bit means "down"; the low bit is only the toggle state. GetKeyState follows the
// messages this thread has taken from its queue, so it matches the message being handled.
bool keyIsDown(uint32_t virtualKey) { return (GetKeyState((int)virtualKey) & 0x8000) != 0; }
// Reads the key as it is now, regardless of which messages have been handled. onMouseMove uses it
// for the delayed press after an activation.
bool asyncKeyIsDown(uint32_t virtualKey) { return (GetAsyncKeyState((int)virtualKey) & 0x8000) != 0; }

// The nonzero answer of GetClassInfoExW is taken as the class atom; 0 means that no such class is
// registered for hInstance.
ATOM classAtom(const wchar_t *name) {
  WNDCLASSEXW c{};
  c.cbSize = sizeof c;
  return (ATOM)GetClassInfoExW(hInstance, name, &c);
}

// Compares class atoms, not names, so that after the first lookup a test costs one GetClassLongW
// call. It answers false while the class is unknown.
bool hasClass(HWND window, ATOM &atom, const wchar_t *name) {
  if (!atom) atom = classAtom(name);
  return atom && (ATOM)GetClassLongW(window, GCW_ATOM) == atom;
}

// The raw event is posted before DefWindowProcW runs, since that call can send further messages to
// the same window, whose events must come later in the queue. Its time field is 0.
LRESULT endDefault(const Message &m) {
  postHostEvent(iekOther, m.id, 0, nullptr, 0, m.raw);
  return DefWindowProcW(m.window, m.message, m.wParam, m.lParam);
}
LRESULT pass(const Message &m) { return DefWindowProcW(m.window, m.message, m.wParam, m.lParam); }

struct Pointer {
  Point32 client, screen;
};

// Each coordinate is scaled by itself, with the DPI of the given window. Client and screen
// positions must therefore be related by ClientToScreen or ScreenToClient beforehand, while both
// are still in device pixels.
Pointer unscaled(HWND window, POINT client, POINT screen) {
  return {{unscaleByDPI(window, client.x), unscaleByDPI(window, client.y)},
          {unscaleByDPI(window, screen.x), unscaleByDPI(window, screen.y)}};
}

// Motion and buttons carry a client position.
Pointer pointerFromLParam(const Message &m) {
  // GET_X_LPARAM and GET_Y_LPARAM keep the sign, which LOWORD would lose. During capture, or on a
  // monitor left of the primary one, a low word of 0xFFF6 must read as -10, not 65526.
  POINT client{GET_X_LPARAM(m.lParam), GET_Y_LPARAM(m.lParam)}, screen = client;
  ClientToScreen(m.window, &screen);
  return unscaled(m.window, client, screen);
}

// Keys, characters and activation take where the pointer was.
Pointer pointerFromMessagePos(HWND window) {
  // GetMessagePos gives the screen position belonging to the last message taken from the queue,
  // not the present one, so an event handled late still names the place where it happened.
  DWORD pos = GetMessagePos();
  POINT screen{GET_X_LPARAM(pos), GET_Y_LPARAM(pos)}, client = screen;
  ScreenToClient(window, &client);
  return unscaled(window, client, screen);
}

// The meaning of value and fifth depends on the event: onButton passes the modifiers as value and
// the button number as fifth, while motion, enter and leave pass 0 and the modifiers.
void postPointerEvent(const Message &m, int32_t type, const Pointer &p, int32_t value, int32_t fifth,
                      uint32_t id) {
  int32_t data[5] = {p.client.x, p.client.y, p.screen.x, p.screen.y, fifth};
  postHostEvent(type, id, m.time, data, value, m.raw);
}

// Handlers call this before they post their own event, so that modifier changes missed while
// another window had the keyboard are settled first and currentModifiers is up to date.
void sync(const Message &m, const Pointer &p) { syncModifierKeys(keyIsDown, m.id, m.time, p.client, p.screen, m.raw); }

// The window's own palette comes first, then the shared system palette. The result is null when
// neither exists, and callers must test for that.
HPALETTE paletteOf(const WindowData *data) {
  return data && data->palette ? (HPALETTE)(uintptr_t)data->palette : systemPalette;
}

// ---- Messages.

LRESULT onMove(const Message &m, bool minimizedEventPosted) {
  // A minimized window posts no configure event and keeps its recorded geometry.
  // minimizedEventPosted tells whether onSize has already reported this message, in which case a
  // raw event would report it twice.
  if (!m.data) return endDefault(m);
  if (m.data->minimized) return minimizedEventPosted ? pass(m) : endDefault(m);
  RECT r;
  GetClientRect(m.window, &r);
  POINT origin{0, 0};
  // The position recorded is the screen place of the client area's top left corner, not that of
  // the window frame. Width and height are likewise those of the client area.
  ClientToScreen(m.window, &origin);
  WindowData *d = m.data;
  d->x = unscaleByDPI(m.window, origin.x);
  d->y = unscaleByDPI(m.window, origin.y);
  d->width = unscaleByDPI(m.window, r.right - r.left);
  d->height = unscaleByDPI(m.window, r.bottom - r.top);
  int32_t data[5] = {d->x, d->y, d->width, d->height, 0};
  postHostEvent(iekConfigure, m.id, m.time, data, 0, m.raw);
  return pass(m);
}

// Going down posts iconified. Coming back posts mapped and then, through onMove, configure. A
// plain resize, SIZE_RESTORED with minimized at 0, posts configure alone.
LRESULT onSize(const Message &m) {
  if (!m.data) return endDefault(m);
  bool posted = false;
  if (m.wParam == SIZE_MINIMIZED) {
    m.data->minimized = 1;
    postHostEvent(iekIconified, m.id, m.time, nullptr, 0, m.raw);
    posted = true;
  } else if (m.wParam == SIZE_MAXIMIZED || (m.wParam == SIZE_RESTORED && m.data->minimized)) {
    // The flag must be cleared before onMove runs, or onMove would take the window for a minimized
    // one and record no new geometry.
    m.data->minimized = 0;
    postHostEvent(iekMapped, m.id, m.time, nullptr, 0, m.raw);
    posted = true;
  }
  return onMove(m, posted);
}

// Posts the close request instead of hiding at once, so no window changes while the enumeration
// runs. The lParam of 0 tells popupWindowProc to leave the caption of the popup's parent alone.
BOOL CALLBACK closeOtherPopups(HWND window, LPARAM except) {
  if (window != (HWND)except && IsWindowVisible(window) && isPopupWindow(window))
    PostMessageW(window, UM_CLOSEPOPUP, 0, 0);
  return TRUE;
}

// Activation posts enter and arms the delayed button press. When a popup loses activation to a
// window that is no popup, the thread's other visible popups are asked to close and no leave is
// posted. Other deactivations post leave.
LRESULT onActivate(const Message &m) {
  answerOr(inputMethodHook, (LRESULT)0, m.window, m.message, m.wParam, m.lParam);
  buttonsSwapped = GetSystemMetrics(SM_SWAPBUTTON) != 0;
  Pointer p = pointerFromMessagePos(m.window);
  sync(m, p);
  if (LOWORD(m.wParam) != 0) {
    postPointerEvent(m, iekEnter, p, 0, currentModifiers, m.id);
    activationPending = true;
    activatedWindow = m.window;
  } else if (isPopupWindow(m.window) && !isPopupWindow((HWND)m.lParam)) {
    EnumThreadWindows(GetWindowThreadProcessId(m.window, nullptr), closeOtherPopups, (LPARAM)m.window);
  } else {
    postPointerEvent(m, iekLeave, p, 0, currentModifiers, m.id);
  }
  return pass(m);
}

// When the whole application loses activation, leave is posted from here as well. The modifiers
// are synchronized first, so the event carries their latest state.
LRESULT onActivateApp(const Message &m) {
  answerOr(inputMethodHook, (LRESULT)0, m.window, m.message, m.wParam, m.lParam);
  if (!m.wParam) {
    Pointer p = pointerFromMessagePos(m.window);
    sync(m, p);
    postPointerEvent(m, iekLeave, p, 0, currentModifiers, m.id);
  }
  applicationActive = m.wParam == 1;
  return endDefault(m);
}

LRESULT onNcActivate(const Message &m) {
  HWND other = (HWND)m.lParam;
  // The lParam is used as a window only once IsWindow accepts it.
  if (other && IsWindow(other) && isPopupWindow(other)) {
    if (m.wParam) {
      // Sent, not posted, so the popup is hidden before this caption is drawn. This window goes
      // along as lParam, so that the deactivation travelling up the popup's parents skips it.
      SendMessageW(other, UM_CLOSEPOPUP, 0, (LPARAM)m.window);
    } else {
      postHostEvent(iekOther, m.id, 0, nullptr, 0, m.raw);
      return DefWindowProcW(m.window, m.message, TRUE, m.lParam);  // keeps this caption active
    }
  }
  return endDefault(m);
}

LRESULT onEraseBackground(const Message &m) {
  // While an animation overlay exists, the background is left to DefWindowProcW and no brush of
  // ours is painted.
  if (answerOr(animationOverlayExists, 0)) return pass(m);
  HDC dc = (HDC)m.wParam;
  RECT r;
  GetClientRect(m.window, &r);
  r.right++, r.bottom++;
  HBRUSH brush = m.data && m.data->backgroundBrush ? (HBRUSH)(uintptr_t)m.data->backgroundBrush
                                                   : (HBRUSH)GetStockObject(WHITE_BRUSH);
  HPALETTE oldPalette = nullptr;
  if (systemPalette) {
    // The palette is realized before filling because the brush may hold a palette index colour,
    // which means something only against the palette selected in the device context.
    oldPalette = SelectPalette(dc, systemPalette, FALSE);
    RealizePalette(dc);
  }
  FillRect(dc, &r, brush);
  if (oldPalette) SelectPalette(dc, oldPalette, FALSE);
  // A nonzero answer tells Windows that the background is done, so it does not ask for another
  // erase in BeginPaint.
  return 1;
}

LRESULT onPaint(const Message &m) {
  if (!m.data) return endDefault(m);
  if (m.data->minimized) {
    // Only the device context that BeginPaint gives is drawn on.
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(m.window, &ps);
    if (dc && m.data->smallIcon) {
      RECT r;
      GetClientRect(m.window, &r);
      int w = GetSystemMetrics(SM_CXSMICON), h = GetSystemMetrics(SM_CYSMICON);
      // Centres the icon in the client area: with a width of 160 and a 16-pixel icon, the left
      // edge is (160 - 16) / 2 = 72.
      DrawIconEx(dc, (r.right - w) / 2, (r.bottom - h) / 2, (HICON)(uintptr_t)m.data->smallIcon, w, h, 0, nullptr,
                 DI_NORMAL);
    }
    EndPaint(m.window, &ps);
    return endDefault(m);
  }
  RECT u;
  // The update rectangle must be read before ValidateRect empties it. Validation itself is needed
  // because the drawing happens later, on the expose event, and Windows would go on sending
  // WM_PAINT for a region that stays invalid.
  bool any = GetUpdateRect(m.window, &u, FALSE) != 0;
  ValidateRect(m.window, nullptr);
  if (!any) return pass(m);
  if (sizing) {
    RECT pending{m.data->pendingLeft, m.data->pendingTop, m.data->pendingRight, m.data->pendingBottom}, united;
    // UnionRect ignores an empty rectangle, so the first paint starts the area. From zeros,
    // {10,20,110,70} stays as it is; a following {100,60,150,90} extends it to {10,20,150,90}.
    UnionRect(&united, &pending, &u);
    m.data->pendingLeft = united.left, m.data->pendingTop = united.top;
    m.data->pendingRight = united.right, m.data->pendingBottom = united.bottom;
    return 0;
  }
  // Expose rectangles are left, top, width and height in device pixels; unlike configure events
  // they are not unscaled.
  int32_t data[5] = {u.left, u.top, u.right - u.left, u.bottom - u.top, 0};
  postHostEvent(iekExpose, m.id, m.time, data, 0, m.raw);
  return pass(m);
}

LRESULT onKey(const Message &m) {
  bool press = m.message == WM_KEYDOWN || m.message == WM_SYSKEYDOWN;
  Pointer p = pointerFromMessagePos(m.window);
  sync(m, p);
  // translateKey sees the modifiers after sync has updated them, so sync must come first. Its
  // outcome decides whether a key event is posted and whether Windows still handles the key.
  KeyTranslation t = translateKey((uint32_t)m.wParam, currentModifiers);
  switch (t.outcome) {
    case keyPostAndPass:
      postKeyEvent(m.id, m.time, p.client, p.screen, press, currentModifiers, t.keyCode, smallIntegerOop(0), m.raw);
      return pass(m);
    case keyPassOnly: return pass(m);
    case keyAnswerOne: return 1;
    case keyRawDefault: break;
  }
  return endDefault(m);
}

// The unshifted character of the key that made a character message.
Oop unshiftedCharacter(LPARAM lParam) {
  UINT scanCode = (UINT)(lParam >> 16) & 0xFF;
  UINT virtualKey = MapVirtualKeyW(scanCode, MAPVK_VSC_TO_VK);
  // The top bit marks a dead key and is masked off, leaving the plain character. A key without a
  // character gives 0.
  UINT c = virtualKey ? MapVirtualKeyW(virtualKey, MAPVK_VK_TO_CHAR) & 0x7FFFFFFF : 0;
  if (!c) return smallIntegerOop(0);
  // With a zero high word CharLowerW takes its argument as one character, not a string pointer.
  // The A key maps to 65 and comes back as 97.
  return smallIntegerOop((int32_t)(uintptr_t)CharLowerW((LPWSTR)(uintptr_t)(c & 0xFFFF)));
}

LRESULT onCharacter(const Message &m) {
  if (m.message == WM_SYSCHAR && m.wParam == ' ') return pass(m);  // Alt+Space: the system menu
  Pointer p = pointerFromMessagePos(m.window);
  sync(m, p);
  auto unit = (wchar_t)m.wParam;
  if (rawStringMode) {
    postKeyPair(m.id, m.time, p.client, p.screen, characterOop(unit), unshiftedCharacter(m.lParam), m.raw);
  } else {
    char bytes[4];
    // Outside raw string mode the image gets bytes of the ANSI code page, one key pair for each
    // byte. A double-byte character thus makes two pairs, and a failed conversion makes none.
    int n = WideCharToMultiByte(CP_ACP, 0, &unit, 1, bytes, sizeof bytes, nullptr, nullptr);
    for (int i = 0; i < n; i++)
      postKeyPair(m.id, m.time, p.client, p.screen, characterOop((uint8_t)bytes[i]), smallIntegerOop(0), m.raw);
  }
  // A WM_SYSCHAR is answered here, because DefWindowProcW would look for a menu mnemonic and beep
  // when it finds none.
  return m.message == WM_SYSCHAR ? 1 : pass(m);
}

LRESULT onMouseMove(const Message &m) {
  if (activationPending) {
    // The modifiers are sampled now and not at the activation, so the press reports what is held
    // when the pointer first moves. It is posted with window id 0 and button 0, ahead of the
    // motion event.
    readModifierState(asyncKeyIsDown, buttonsSwapped);
    DWORD pos = GetMessagePos();
    POINT screen{GET_X_LPARAM(pos), GET_Y_LPARAM(pos)}, client = screen;
    ScreenToClient(activatedWindow, &client);
    postPointerEvent(m, iekButtonPress, unscaled(m.window, client, screen), currentModifiers, 0, 0);
    activationPending = false;
  }
  Pointer p = pointerFromLParam(m);
  sync(m, p);
  postPointerEvent(m, iekMotion, p, 0, currentModifiers, m.id);
  return pass(m);
}

// The modifier bit is changed before the event is posted, so a press reports its own button as
// down and a release reports it as up.
LRESULT onButton(const Message &m, int button, int32_t type) {
  int32_t bit = buttonBit(button);
  if (type == iekButtonRelease) {
    currentModifiers &= ~bit;
    // Capture lasts until the last button is up. With left and right held, releasing left keeps
    // the right bit set and the capture in place; only releasing right ends it, so no release
    // outside the window is missed.
    if (!(currentModifiers & (modButtonLeft | modButtonMiddle | modButtonRight))) ReleaseCapture();
  } else {
    currentModifiers |= bit;
    SetCapture(m.window);
  }
  Pointer p = pointerFromLParam(m);
  sync(m, p);
  postPointerEvent(m, type, p, currentModifiers, button, m.id);
  return pass(m);
}

LRESULT onWheel(const Message &m) {
  // WM_MOUSEWHEEL carries screen coordinates, unlike motion and button messages, so the conversion
  // runs the other way. These coordinates stay in device pixels.
  POINT screen{GET_X_LPARAM(m.lParam), GET_Y_LPARAM(m.lParam)}, client = screen;
  ScreenToClient(m.window, &client);
  int32_t data[5] = {client.x, client.y, screen.x, screen.y, (int32_t)LOWORD(m.wParam)};
  // The sign is turned round: a notch away from the user, a delta of 120, is posted as -120. The
  // low word of wParam holds the key flags.
  postHostEvent(iekWheel, m.id, m.time, data, -(int32_t)GET_WHEEL_DELTA_WPARAM(m.wParam), m.raw);
  return pass(m);
}

// Selects and realizes the window's palette; answers the entries realized.
UINT realizePalette(HWND window, HPALETTE palette, HDC *dcOut) {
  HDC dc = GetDC(window);
  SelectPalette(dc, palette, FALSE);
  UINT n = RealizePalette(dc);
  *dcOut = dc;
  return n == GDI_ERROR ? 0 : n;
}

LRESULT onQueryNewPalette(const Message &m) {
  if (applicationActive) return 0;
  if (!m.data) return endDefault(m);
  HPALETTE palette = paletteOf(m.data);
  if (!palette) return 0;
  HDC dc;
  UINT n = realizePalette(m.window, palette, &dc);
  if (n > 0 || m.data->paletteChanges) {
    InvalidateRect(m.window, nullptr, FALSE);
    m.data->paletteChanges = 0;
  }
  ReleaseDC(m.window, dc);
  return 1;
}

LRESULT onPaletteChanged(const Message &m) {
  HPALETTE palette = paletteOf(m.data);
  // A window that caused the change itself must not realize again, or the message would go round
  // without end.
  if ((HWND)m.wParam != m.window && palette && m.data) {
    HDC dc;
    if (realizePalette(m.window, palette, &dc) > 0) {
      // Each UpdateColors loses some accuracy, so it is used for three changes in a row, taking
      // paletteChanges from 0 to 3. The fourth repaints the window and starts again at 0.
      if (m.data->paletteChanges > 2 || (qvtOptions & optionPaletteRepaint)) {
        InvalidateRect(m.window, nullptr, TRUE);
        m.data->paletteChanges = 0;
      } else {
        UpdateColors(dc);
        m.data->paletteChanges++;
      }
    }
    ReleaseDC(m.window, dc);
  }
  return endDefault(m);
}

// UpdateWindow sends WM_PAINT straight to the window procedure, so the expose event is already
// posted when this returns.
void repaintNow(HWND window) {
  InvalidateRect(window, nullptr, TRUE);
  UpdateWindow(window);
}

LRESULT onPrivate(const Message &m) {
  HWND w = m.window;
  switch (m.message) {
    case UM_DRAWMENUBAR: DrawMenuBar(w); return 1;
    case UM_SETFOCUS: SetFocus(w); return 1;
    case UM_SETWINDOWPOS: {
      // The request belongs to the sender, on whose stack it may lie. That holds only because the
      // message is sent, not posted, and the sender waits for the answer.
      auto *r = (const WindowPosRequest *)m.wParam;
      if (r) SetWindowPos(w, (HWND)(uintptr_t)r->insertAfter, r->x, r->y, r->width, r->height, r->flags);
      return 1;
    }
    case UM_ENABLEWINDOW: EnableWindow(w, m.wParam != 0); return 1;
    case UM_CALLFUNCTION: {
      // Runs a function on the thread that owns the window; createPlatformWindow uses it for
      // detachInputContext.
      auto function = (LRESULT(*)(HWND, LPARAM))m.wParam;
      return function ? function(w, m.lParam) : 0;
    }
    case UM_DEACTIVATECAPTION:
      // Draws the caption inactive, except when lParam names this very window, the one that is
      // just becoming active.
      if ((HWND)m.lParam != w) DefWindowProcW(w, WM_NCACTIVATE, FALSE, 0);
      return 1;
    case UM_DESTROYWINDOW:
      answerOr(inputMethodHook, (LRESULT)0, w, m.message, m.wParam, m.lParam);
      // An active window hands activation to the first visible window below it before it is
      // destroyed, while its place in the Z order can still be read.
      if (GetActiveWindow() == w) {
        for (HWND below = GetWindow(w, GW_HWNDNEXT); below; below = GetWindow(below, GW_HWNDNEXT))
          if (IsWindowVisible(below)) {
            SetActiveWindow(below);
            break;
          }
      }
      DestroyWindow(w);
      return 1;
    case UM_HIDEWINDOW:
      ShowWindow(w, SW_HIDE);
      EnableWindow(w, FALSE);
      return 1;
    case UM_SHOWWINDOW:
      // Enabled before it is shown and focused, since a disabled window cannot take the keyboard
      // focus.
      EnableWindow(w, TRUE);
      if (m.data && m.data->minimized) {
        ShowWindow(w, SW_SHOWMINIMIZED);
      } else {
        ShowWindow(w, SW_RESTORE);
        SetFocus(w);
        repaintNow(w);
      }
      return 1;
    case UM_RESTOREWINDOW:
      ShowWindow(w, SW_RESTORE);
      repaintNow(w);
      return 1;
    case UM_MINIMIZEWINDOW: ShowWindow(w, SW_SHOWMINIMIZED); return 1;
    // Only popupWindowProc closes anything for this message; other windows accept and ignore it.
    case UM_CLOSEPOPUP: return 1;
    default: return pass(m);
  }
}

LRESULT dispatch(const Message &m) {
  switch (m.message) {
    case WM_NCCREATE: {
      auto *create = (const CREATESTRUCTW *)m.lParam;
      // Stores the WindowData that createPlatformWindow passed as creation parameter. From the
      // next message on, windowProc finds it; the event for this message still has id 0.
      SetWindowLongPtrW(m.window, 0, (LONG_PTR)create->lpCreateParams);
      return endDefault(m);
    }
    case WM_NULL: return 0;
    case WM_DESTROY:
      answerOr(inputMethodHook, (LRESULT)0, m.window, m.message, m.wParam, m.lParam);
      // The window long is cleared before the record is freed, so messages that follow, such as
      // WM_NCDESTROY, find no record instead of a dangling one.
      SetWindowLongPtrW(m.window, 0, 0);
      free(m.data);
      postHostEvent(iekDestroyed, m.id, m.time, nullptr, 0, m.raw);
      return pass(m);
    case WM_SIZE: return onSize(m);
    case WM_MOVE: return onMove(m, false);
    case WM_ACTIVATE:
    case WM_CHILDACTIVATE: return onActivate(m);
    case WM_ACTIVATEAPP: return onActivateApp(m);
    case WM_NCACTIVATE: return onNcActivate(m);
    case WM_MOUSEACTIVATE: return 1;
    case WM_SETCURSOR:
      // Only the client area gets the image's cursor; borders and caption keep the system's sizing
      // arrows.
      if (LOWORD(m.lParam) == HTCLIENT)
        if (HCURSOR cursor = answerOr(currentCursorHandle, (HCURSOR) nullptr)) SetCursor(cursor);
      return endDefault(m);
    case WM_GETMINMAXINFO:
      if (m.data) {
        auto *info = (MINMAXINFO *)m.lParam;
        // A limit of 0 means none was set and leaves the value Windows filled in.
        if (m.data->minTrackWidth) info->ptMinTrackSize.x = m.data->minTrackWidth;
        if (m.data->minTrackHeight) info->ptMinTrackSize.y = m.data->minTrackHeight;
        if (m.data->maxTrackWidth) info->ptMaxTrackSize.x = m.data->maxTrackWidth;
        if (m.data->maxTrackHeight) info->ptMaxTrackSize.y = m.data->maxTrackHeight;
      }
      return endDefault(m);
    case WM_QUERYDRAGICON: return m.data ? (LRESULT)m.data->largeIcon : endDefault(m);
    case WM_ERASEBKGND: return onEraseBackground(m);
    case WM_PAINT: return onPaint(m);
    // Answering 0 without DefWindowProcW keeps the window open. The image receives the request and
    // decides whether to destroy it.
    case WM_CLOSE: postHostEvent(iekCloseRequest, m.id, m.time, nullptr, 0, m.raw); return 0;
    case WM_QUERYENDSESSION:
      if (!acceptQuitEvents) return 0;
      // The flag is raised before the event is queued, so the engine thread cannot take the event
      // and still find the flag clear.
      __atomic_store_n(&endSessionPending, 1, __ATOMIC_SEQ_CST);
      suspendPollThread(0);
      postHostEvent(iekEndSessionQuery, m.id, m.time, nullptr, 0, m.raw);
      return 1;
    case WM_SYSCOLORCHANGE: postHostEvent(iekSystemColors, 0, 0, nullptr, 0, m.raw); return endDefault(m);
    case WM_SETTINGCHANGE:
      if (m.wParam == SPI_SETDRAGFULLWINDOWS) {
        BOOL full = FALSE;
        SystemParametersInfoW(SPI_GETDRAGFULLWINDOWS, 0, &full, 0);
        dragFullWindows = full ? 1 : 0;
      }
      return endDefault(m);
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYDOWN:
    case WM_SYSKEYUP: return onKey(m);
    case WM_CHAR:
    case WM_SYSCHAR: return onCharacter(m);
    case WM_DEADCHAR: return endDefault(m);
    case WM_IME_STARTCOMPOSITION:
    case WM_IME_ENDCOMPOSITION:
    case WM_IME_COMPOSITION:
      return answerOr(inputMethodHook, (LRESULT)0, m.window, m.message, m.wParam, m.lParam) ? 1 : endDefault(m);
    case WM_SYSCOMMAND:
      // The low four bits of a system command are used by Windows itself and must be masked off
      // before comparing.
      if ((m.wParam & 0xFFF0) == SC_KEYMENU && m.lParam == 0) return 1;  // no menu from Alt alone
      return pass(m);
    case WM_TIMER: return pass(m);
    case WM_MOUSEMOVE: return onMouseMove(m);
    case WM_LBUTTONDOWN: return onButton(m, 1, iekButtonPress);
    case WM_MBUTTONDOWN: return onButton(m, 2, iekButtonPress);
    case WM_RBUTTONDOWN: return onButton(m, 3, iekButtonPress);
    case WM_LBUTTONDBLCLK: return onButton(m, 1, iekDoubleClick);
    case WM_MBUTTONDBLCLK: return onButton(m, 2, iekDoubleClick);
    case WM_RBUTTONDBLCLK: return onButton(m, 3, iekDoubleClick);
    case WM_LBUTTONUP: return onButton(m, 1, iekButtonRelease);
    case WM_MBUTTONUP: return onButton(m, 2, iekButtonRelease);
    case WM_RBUTTONUP: return onButton(m, 3, iekButtonRelease);
    case WM_MOUSEWHEEL: return onWheel(m);
    case WM_POWERBROADCAST: clockResyncOnPowerEvent(); return endDefault(m);
    case WM_ENTERSIZEMOVE:
      if (!namedObjectIsTrue("RepaintDuringResizeOrMove") && dragFullWindows) sizing = true;
      return endDefault(m);
    case WM_EXITSIZEMOVE:
      if (sizing) {
        // Ends the gathering first, then turns what was gathered into expose events, for this
        // thread's other windows as well as this one.
        sizing = false;
        queueExposeEvents(m.window);
      }
      return endDefault(m);
    case WM_QUERYNEWPALETTE: return onQueryNewPalette(m);
    case WM_PALETTECHANGED: return onPaletteChanged(m);
    default:
      if (isPrivateWindowMessage(m.message)) return onPrivate(m);
      return endDefault(m);
  }
}

// Runs for each window of the thread and answers TRUE throughout, so the enumeration goes on past
// windows that have nothing to expose.
BOOL CALLBACK collectExposeEvents(HWND window, LPARAM) {
  auto *data = windowDataOf(window);
  if (!data || data->minimized || !hasClass(window, applicationAtom, L"KLOR2")) return TRUE;
  RECT pending{data->pendingLeft, data->pendingTop, data->pendingRight, data->pendingBottom}, u{}, united;
  GetUpdateRect(window, &u, FALSE);
  // Joins what onPaint gathered with what is still invalid, posts one expose for the whole, and
  // resets the gathered area so that it is not reported again.
  UnionRect(&united, &pending, &u);
  data->pendingLeft = data->pendingTop = data->pendingRight = data->pendingBottom = 0;
  if (IsRectEmpty(&united)) return TRUE;
  ValidateRect(window, &united);
  // No message is being handled for this window, so a raw event with the layout windowProc uses is
  // made up here.
  const uint32_t raw[5] = {0, data->id, WM_PAINT, 0, 0};
  int32_t rect[5] = {united.left, united.top, united.right - united.left, united.bottom - united.top, 0};
  postHostEvent(iekExpose, data->id, (uint32_t)GetMessageTime(), rect, 0, raw);
  return TRUE;
}

}  // namespace

extern "C" {

WindowData *windowDataOf(HWND window) { return window ? (WindowData *)GetWindowLongPtrW(window, 0) : nullptr; }

int isPopupWindow(HWND window) { return window && hasClass(window, popupAtom, L"KLOR3"); }

void queueExposeEvents(HWND window) {
  EnumThreadWindows(GetWindowThreadProcessId(window, nullptr), collectExposeEvents, 0);
}

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  Message m{window, windowDataOf(window), 0, (uint32_t)GetMessageTime(), {}, message, wParam, lParam};
  m.id = m.data ? m.data->id : 0;
  // The raw event is a 0, the window's id, the message and its two parameters, each cut to 32
  // bits. It is built after m because it needs the id read from the record.
  const uint32_t raw[5] = {0, m.id, message, (uint32_t)wParam, (uint32_t)lParam};
  memcpy(m.raw, raw, sizeof raw);
  return dispatch(m);
}

// Handles what is special to popups and leaves the rest to windowProc. A popup is hidden, not
// destroyed, when it closes, and WM_CLOSE does nothing and posts no request.
LRESULT CALLBACK popupWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CLOSE: return 0;
    case WM_ACTIVATEAPP:
      if (!wParam) {
        ShowWindow(window, SW_HIDE);
        SendMessageW(window, UM_DEACTIVATECAPTION, 0, 0);
      }
      break;
    // Goes round onNcActivate, whose popup handling is meant for the windows beneath a popup.
    case WM_NCACTIVATE: return DefWindowProcW(window, message, wParam, lParam);
    case UM_DEACTIVATECAPTION:
      // Travels up the chain: a parent that is itself a popup passes it on, until an ordinary
      // window redraws its caption in onPrivate. The lParam is kept, so the window gaining
      // activation can recognize itself.
      if (HWND parent = GetParent(window)) SendMessageW(parent, UM_DEACTIVATECAPTION, 0, lParam);
      return 1;
    case UM_CLOSEPOPUP:
      ShowWindow(window, SW_HIDE);
      if (lParam) SendMessageW(window, UM_DEACTIVATECAPTION, 0, lParam);
      return 1;
    default: break;
  }
  return windowProc(window, message, wParam, lParam);
}

LRESULT CALLBACK commandWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // Creation runs here because a window belongs to the thread that creates it. The sender waits,
  // so its request stays valid, and gets the new window or 0 as the answer.
  if (message != UM_CREATEWINDOW) return DefWindowProcW(window, message, wParam, lParam);
  auto *r = (const CreateWindowRequest *)lParam;
  return (LRESULT)CreateWindowExW(r->exStyle, r->className, r->windowName, r->style, r->x, r->y, r->width, r->height,
                                  r->parent, r->menu, r->instance, r->parameter);
}

}  // extern "C"

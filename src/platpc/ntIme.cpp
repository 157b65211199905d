// The input method of the Windows build: composition through IMM32 reaches
// the image as input-method events (type 20) in the host event queue, and
// the image steers it through eight C entry points it finds in the link
// registry (primitive 333) and calls through the call-out primitives.
//
// Design: the decisions and the state are the portable ntImeLogic, driven
// here through an ImeSystem made of IMM32 calls. That state belongs to the
// GUI thread: the window procedures reach it through inputMethodHook, and
// every entry point (engine thread) passes its work to the GUI thread with
// UM_CALLFUNCTION, to the window it names or else to the hidden
// input-method window made on first use. So no lock is needed; even the
// spot is stored on the GUI thread, inside the call that places it. An
// entry point acts only on windows the engine made (registered image
// windows and the input-method window): the words come from the image, and
// UM_CALLFUNCTION to any other window would run an address in its owner.
#include <windows.h>
#include <imm.h>

#include "ext/exKeyCodes.h"
#include "plat/platform.h"
#include "prim/prLinkRegistry.h"
#include "platpc/ntGui.h"
#include "platpc/ntHostEvent.h"
#include "platpc/ntImeLogic.h"

namespace {

ImeState imeState;  // GUI thread

// Engine thread: the input-method window, and what imeSetFont and
// imeSetArea keep (the system is not told).
HWND inputMethodWindowHandle;
uint32_t imeFont;
uint32_t imeAreaTopLeft, imeAreaBottomRight;

// Where posted events come from: the message time and raw event of the
// message being handled, or the current time and an empty raw event.
struct PostSource {
  uint32_t time;
  const uint32_t *raw;
};

HWND hwndOf(uintptr_t window) { return (HWND)window; }

void placeWithImm(void *, uintptr_t w, int32_t x, int32_t y) {
  HWND window = hwndOf(w);
  HIMC context = ImmGetContext(window);
  if (!context) {
    ImmAssociateContextEx(window, nullptr, IACE_DEFAULT);
    context = ImmGetContext(window);
  }
  if (!context) return;
  ImmAssociateContext(window, context);
  COMPOSITIONFORM form{};
  form.dwStyle = CFS_POINT;
  form.ptCurrentPos = POINT{x, y};
  ImmSetCompositionWindow(context, &form);
  ImmReleaseContext(window, context);
}

void detachWithImm(void *, uintptr_t w) { ImmAssociateContext(hwndOf(w), nullptr); }

void clearWithImm(void *, uintptr_t w) {
  HWND window = hwndOf(w);
  if (HIMC context = ImmGetContext(window)) {
    wchar_t empty[1] = {0};
    ImmSetCompositionStringW(context, SCS_SETSTR, empty, 0, nullptr, 0);
    ImmReleaseContext(window, context);
  }
}

int32_t readWithImm(void *, uintptr_t w, bool result, uint16_t *buffer, int32_t bytes) {
  HWND window = hwndOf(w);
  HIMC context = ImmGetContext(window);
  if (!context) return -1;
  LONG answer = ImmGetCompositionStringW(context, result ? GCS_RESULTSTR : GCS_COMPSTR, buffer, (DWORD)bytes);
  ImmReleaseContext(window, context);
  return (int32_t)answer;
}

void postWithImm(void *c, uintptr_t w, const ImeEventData *e) {
  const auto *source = static_cast<const PostSource *>(c);
  WindowData *data = windowDataOf(hwndOf(w));
  uint32_t id = data ? data->id : 0;
  const uint32_t noRaw[5] = {0, id, 0, 0, 0};
  int32_t eventData[5] = {e->subKind, e->unit[0], e->unit[1], e->unit[2], e->unit[3]};
  postHostEvent(iekComposition, id, source->time, eventData, 0, source->raw ? source->raw : noRaw);
}

ImeSystem systemPostingFrom(PostSource *source) {
  return {source, placeWithImm, detachWithImm, clearWithImm, readWithImm, postWithImm};
}

ImeSystem currentSystem(PostSource *source) {
  source->time = (uint32_t)GetMessageTime();
  source->raw = nullptr;
  return systemPostingFrom(source);
}

ImeMessage imeMessageOf(uint32_t message, uint32_t wParam) {
  switch (message) {
    case WM_DESTROY:
    case UM_DESTROYWINDOW: return imeMsgDestroy;
    case WM_ACTIVATE:
    case WM_CHILDACTIVATE: return imeMsgActivate;
    case WM_ACTIVATEAPP: return wParam ? imeMsgOther : imeMsgDeactivateApp;
    case WM_IME_STARTCOMPOSITION: return imeMsgStartComposition;
    case WM_IME_ENDCOMPOSITION: return imeMsgEndComposition;
    case WM_IME_COMPOSITION: return imeMsgComposition;
    default: return imeMsgOther;
  }
}

// ---- Run on the GUI thread through UM_CALLFUNCTION.

LRESULT placeCompositionWindow(HWND window, LPARAM spot) {
  const auto *p = reinterpret_cast<const Point32 *>(spot);
  PostSource source;
  ImeSystem system = currentSystem(&source);
  return imePlaceAt(&imeState, &system, (uintptr_t)window, p->x, p->y);
}

LRESULT disableInputMethod(HWND, LPARAM) {
  PostSource source;
  ImeSystem system = currentSystem(&source);
  return imeDisableFocus(&imeState, &system);
}

LRESULT acceptComposition(HWND, LPARAM) {
  PostSource source;
  ImeSystem system = currentSystem(&source);
  return imeAccept(&imeState, &system);
}

LRESULT cancelComposition(HWND, LPARAM) {
  PostSource source;
  ImeSystem system = currentSystem(&source);
  return imeCancel(&imeState, &system);
}

// ---- Engine thread.

// The hidden window (type 2, 100 by 100 at 0, 0) that runs the work of the
// entry points naming no window; made on first use, kept for the run.
HWND inputMethodWindow(void) {
  if (!inputMethodWindowHandle && commandWindow)
    inputMethodWindowHandle = createPlatformWindow(nullptr, 0, 0, 100, 100, 2, 100, 100, 100, 100);
  return inputMethodWindowHandle;
}

bool isEngineWindow(HWND window) {
  return window && (window == inputMethodWindowHandle || isRegisteredWindow(window));
}

LRESULT onGuiThread(HWND window, LRESULT (*function)(HWND, LPARAM), LPARAM argument) {
  return sendWindowMessage(window, UM_CALLFUNCTION, (WPARAM)function, argument);
}

LRESULT throughInputMethodWindow(LRESULT (*function)(HWND, LPARAM)) {
  HWND window = inputMethodWindow();
  return window ? onGuiThread(window, function, 0) : 0;
}

}  // namespace

extern "C" {

// ---- Window procedures and window creation (GUI thread).

LRESULT detachInputContext(HWND window, LPARAM) {
  ImmAssociateContext(window, nullptr);
  return 1;
}

LRESULT imeHandleMessage(HWND window, const uint32_t raw[5]) {
  PostSource source{(uint32_t)GetMessageTime(), raw};
  ImeSystem system = systemPostingFrom(&source);
  bool resultFlag = (raw[4] & GCS_RESULTSTR) != 0;
  return imeRespond(&imeState, &system, imeMessageOf(raw[2], raw[3]), (uintptr_t)window, resultFlag);
}

LRESULT inputMethodHook(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  WindowData *data = windowDataOf(window);
  const uint32_t raw[5] = {0, data ? data->id : 0, message, (uint32_t)wParam, (uint32_t)lParam};
  return imeHandleMessage(window, raw);
}

// Called at exit; the input method holds nothing to release.
void terminateIME(void) {}

// ---- The entry points (engine thread), called by the image.

int imeSetSpot(HWND window, int x, int y) {
  if (!isEngineWindow(window)) return 0;
  Point32 spot{x, y};
  return (int)onGuiThread(window, placeCompositionWindow, (LPARAM)&spot);
}

int imeDisable(void) { return throughInputMethodWindow(disableInputMethod) != 0; }

int imeSetRoot(void) { return imeDisable(); }

void imeSetFont(uint32_t font) { imeFont = font; }

int imeSetArea(int x1, int y1, int x2, int y2) {
  imeAreaTopLeft = imePackPoint(x1, y1);
  imeAreaBottomRight = imePackPoint(x2, y2);
  return x2 & 0xFFFF;
}

int imeForceAccept(void) { return (int)throughInputMethodWindow(acceptComposition); }

int imeForceClose(void) { return (int)throughInputMethodWindow(cancelComposition); }

int imeDisableInNewWindow(HWND window) {
  if (!isEngineWindow(window)) return 0;
  return (int)onGuiThread(window, detachInputContext, 0);
}

// The platform's names in the link registry: the input method's entry points.
void UPInitInternalLinkRegistry(void) {
  UPRegisterSymbolAndHandle("imeSetSpot", (uint32_t)(uintptr_t)&imeSetSpot);
  UPRegisterSymbolAndHandle("imeDisable", (uint32_t)(uintptr_t)&imeDisable);
  UPRegisterSymbolAndHandle("imeSetRoot", (uint32_t)(uintptr_t)&imeSetRoot);
  UPRegisterSymbolAndHandle("imeSetFont", (uint32_t)(uintptr_t)&imeSetFont);
  UPRegisterSymbolAndHandle("imeSetArea", (uint32_t)(uintptr_t)&imeSetArea);
  UPRegisterSymbolAndHandle("imeForceAccept", (uint32_t)(uintptr_t)&imeForceAccept);
  UPRegisterSymbolAndHandle("imeForceClose", (uint32_t)(uintptr_t)&imeForceClose);
  UPRegisterSymbolAndHandle("imeDisableInNewWindow", (uint32_t)(uintptr_t)&imeDisableInNewWindow);
}

}  // extern "C"

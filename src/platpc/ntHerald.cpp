// The herald of the Windows build: a splash window with a picture, the
// herald text under it and a sound while the engine starts; and the release
// identification of -v.
//
// The window lives on a thread of its own with its own message loop, so it
// paints and goes away whatever the engine thread is doing, and it can be
// torn down from any thread (the engine thread when the image is ready, the
// GUI thread when the image's first window appears): teardown posts a close
// to the herald thread and waits for it to end.
//
// The picture is a user file (-logo): its headers are checked before
// anything is allocated (ntHeraldLogic), and the block holding header, colour
// table and pixels is laid out from the checked numbers.
#include <windows.h>
#include <mmsystem.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "ext/exOption.h"
#include "ext/exVersionText.h"
#include "plat/platform.h"
#include "platpc/ntGuiStart.h"
#include "platpc/ntHerald.h"
#include "platpc/ntHeraldLogic.h"
#include "platpc/ntOption.h"
#include "platpc/ntPlatform.h"

extern HINSTANCE hInstance;
extern wchar_t applicationNameW[MAX_PATH];

namespace {

constexpr int heraldBitmapResource = 324;
constexpr int heraldSoundResource = 326;
constexpr wchar_t heraldClass[] = L"KLORH";
constexpr DWORD teardownWaitMs = 5000;

wchar_t heraldText[heraldTextUnits];
std::atomic<HWND> heraldWindow{nullptr};
// Taken by exchange: the engine thread (system ready) and the GUI thread
// (first window) may tear the herald down at the same time.
std::atomic<HANDLE> heraldThread{nullptr};
DWORD heraldThreadId;
HANDLE heraldReady;

// The picture: header, colour table and pixels in one block, and its palette.
struct HeraldPicture {
  HGLOBAL block;
  HPALETTE palette;
  int32_t width, height;
  uint32_t tableBytes;
};
HeraldPicture picture;
int textHeight;

void freePicture() {
  if (picture.block) GlobalFree(picture.block);
  if (picture.palette) DeleteObject(picture.palette);
  picture = {};
}

bool paletteFromBitmapHeader(const uint8_t *block, const HeraldBitmapLayout &l) {
  if (!l.colours) {
    picture.palette = (HPALETTE)GetStockObject(DEFAULT_PALETTE);
    return true;
  }
  size_t size = sizeof(LOGPALETTE) + l.colours * sizeof(PALETTEENTRY);
  auto *logical = (LOGPALETTE *)calloc(1, size);
  if (!logical) return false;
  logical->palVersion = 0x300;
  logical->palNumEntries = (WORD)l.colours;
  paletteEntriesFromTable(block + bitmapInfoHeaderBytes, l.colours, (uint8_t *)logical->palPalEntry);
  picture.palette = CreatePalette(logical);
  free(logical);
  return picture.palette != nullptr;
}

// Takes the checked layout; the block is filled by fill (header at 0,
// table at 40, pixels after it).
template <typename Fill>
void takePicture(const HeraldBitmapLayout &l, Fill fill) {
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, l.blockBytes);
  if (!block) return;
  auto *bytes = (uint8_t *)GlobalLock(block);
  bool ok = bytes && fill(bytes);
  if (ok) {
    auto *info = (BITMAPINFOHEADER *)bytes;
    info->biClrUsed = l.colours;
    info->biSizeImage = l.pixelBytes;
    picture = {block, nullptr, l.width, l.height < 0 ? -l.height : l.height, l.tableBytes};
    ok = paletteFromBitmapHeader(bytes, l);
  }
  if (bytes) GlobalUnlock(block);
  if (!ok) {
    if (picture.block == block) picture.block = nullptr;
    GlobalFree(block);
    freePicture();
  }
}

void loadHeraldResourceBitmap() {
  HRSRC found = FindResourceW(hInstance, MAKEINTRESOURCEW(heraldBitmapResource), (LPCWSTR)RT_BITMAP);
  if (!found) return;
  DWORD size = SizeofResource(hInstance, found);
  HGLOBAL loaded = LoadResource(hInstance, found);
  auto *data = loaded ? (const uint8_t *)LockResource(loaded) : nullptr;
  if (!data || size < bitmapInfoHeaderBytes) return;
  // A resource is a picture file without its file header: check it as one.
  uint8_t head[bitmapFileHeaderBytes + bitmapInfoHeaderBytes] = {'B', 'M'};
  memcpy(head + bitmapFileHeaderBytes, data, bitmapInfoHeaderBytes);
  auto *info = (const BITMAPINFOHEADER *)(head + bitmapFileHeaderBytes);
  uint32_t colours = info->biBitCount <= 8 ? (info->biClrUsed ? info->biClrUsed : 1u << info->biBitCount) : 0;
  if (colours > 256) return;
  uint32_t offset = sizeof head + 4 * colours;
  memcpy(head + 10, &offset, 4);
  HeraldBitmapLayout l;
  if (!validateHeraldBitmap(head, (uint64_t)size + bitmapFileHeaderBytes, &l)) return;
  takePicture(l, [&](uint8_t *bytes) {
    memcpy(bytes, data, bitmapInfoHeaderBytes + l.tableBytes);
    memcpy(bytes + bitmapInfoHeaderBytes + l.tableBytes, data + (l.pixelOffset - bitmapFileHeaderBytes),
           l.pixelBytes);
    return true;
  });
}

bool readAt(HANDLE file, uint64_t offset, void *into, uint32_t bytes) {
  LARGE_INTEGER at;
  at.QuadPart = (LONGLONG)offset;
  DWORD got = 0;
  return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) && ReadFile(file, into, bytes, &got, nullptr) &&
         got == bytes;
}

void loadHeraldBitmap(const wchar_t *name) {
  HANDLE file = CreateFileW(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    appendMissingBitmapLine((uint16_t *)heraldText, (const uint16_t *)name);
    return;
  }
  LARGE_INTEGER size;
  uint8_t head[bitmapFileHeaderBytes + bitmapInfoHeaderBytes];
  HeraldBitmapLayout l;
  if (GetFileSizeEx(file, &size) && size.QuadPart >= (LONGLONG)sizeof head && readAt(file, 0, head, sizeof head) &&
      validateHeraldBitmap(head, (uint64_t)size.QuadPart, &l)) {
    takePicture(l, [&](uint8_t *bytes) {
      return readAt(file, bitmapFileHeaderBytes, bytes, bitmapInfoHeaderBytes + l.tableBytes) &&
             readAt(file, l.pixelOffset, bytes + bitmapInfoHeaderBytes + l.tableBytes, l.pixelBytes);
    });
  }
  CloseHandle(file);
}

// A path option in the wide form it was given in (or converted).
bool wideOptionPath(const char *path, wchar_t *name) {
  if (const wchar_t *given = wideTextOf(path)) {
    if (wcslen(given) >= windowsPathUnits) return false;
    wcscpy(name, given);
    return true;
  }
  return MultiByteToWideChar(CP_ACP, 0, path, -1, name, windowsPathUnits) > 0;
}

bool pictureDisabled() { return _stricmp(heraldBitmapPath, "none") == 0; }

void playHeraldSound() {
  constexpr DWORD flags = SND_ASYNC | SND_NODEFAULT | SND_NOWAIT;
  HRSRC found = FindResourceW(hInstance, MAKEINTRESOURCEW(heraldSoundResource), MAKEINTRESOURCEW(heraldSoundResource));
  if (found) {
    HGLOBAL loaded = LoadResource(hInstance, found);
    if (const void *sound = loaded ? LockResource(loaded) : nullptr) {
      PlaySoundW((LPCWSTR)sound, nullptr, flags | SND_MEMORY);
      return;
    }
  }
  if (!heraldSoundPath[0]) return;
  wchar_t name[windowsPathUnits];
  if (wideOptionPath(heraldSoundPath, name)) PlaySoundW(name, nullptr, flags | SND_FILENAME);
}

void loadPicture() {
  if (pictureDisabled()) return;
  loadHeraldResourceBitmap();
  if (picture.block || !heraldBitmapPath[0]) return;
  wchar_t name[windowsPathUnits];
  if (wideOptionPath(heraldBitmapPath, name)) loadHeraldBitmap(name);
}

// Sizes and places the window around its picture and text.
void placeHerald(HWND window) {
  int fx = GetSystemMetrics(SM_CXDLGFRAME) + GetSystemMetrics(SM_CXBORDER);
  int fy = GetSystemMetrics(SM_CYDLGFRAME) + GetSystemMetrics(SM_CYBORDER);
  HDC dc = GetDC(window);
  HGDIOBJ font = SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
  int w, content;
  if (picture.block) {
    RECT r = {0, 0, picture.width, 0};
    DrawTextW(dc, heraldText, -1, &r, DT_CALCRECT | DT_CENTER | DT_WORDBREAK);
    textHeight = r.bottom - r.top;
    w = picture.width;
    content = textHeight + picture.height;
  } else {
    RECT r = {0, 0, 0, 0};
    DrawTextW(dc, heraldText, -1, &r, DT_CALCRECT | DT_CENTER);
    textHeight = r.bottom - r.top;
    w = r.right - r.left + 20;
    content = textHeight + 20;
  }
  SelectObject(dc, font);
  ReleaseDC(window, dc);
  int width = w + 2 * fx, height = content + 2 * fy;
  int right = GetSystemMetrics(SM_XVIRTUALSCREEN) + GetSystemMetrics(SM_CXVIRTUALSCREEN);
  int bottom = GetSystemMetrics(SM_YVIRTUALSCREEN) + GetSystemMetrics(SM_CYVIRTUALSCREEN);
  SetWindowPos(window, HWND_TOP, (right - w - 3 * fx) / 2, (bottom - height - fx) / 2, width, height,
               SWP_SHOWWINDOW);
}

void paintHerald(HWND window, HDC dc) {
  RECT client;
  GetClientRect(window, &client);
  HGDIOBJ font = SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
  SetBkMode(dc, TRANSPARENT);
  if (picture.block) {
    if (auto *bytes = (uint8_t *)GlobalLock(picture.block)) {
      HPALETTE old = picture.palette ? SelectPalette(dc, picture.palette, FALSE) : nullptr;
      if (picture.palette) RealizePalette(dc);
      auto *info = (BITMAPINFO *)bytes;
      SetDIBitsToDevice(dc, 0, 0, (DWORD)picture.width, (DWORD)picture.height, 0, 0, 0, (UINT)picture.height,
                        bytes + bitmapInfoHeaderBytes + picture.tableBytes, info, DIB_RGB_COLORS);
      if (old) SelectPalette(dc, old, FALSE);
      GlobalUnlock(picture.block);
    }
    RECT band = {client.left, client.bottom - textHeight, client.right, client.bottom};
    DrawTextW(dc, heraldText, -1, &band, DT_CENTER | DT_WORDBREAK);
  } else {
    // Centred as a block of lines (a single-line draw would lose the
    // text's line breaks).
    RECT band = client;
    band.top = client.top + (client.bottom - client.top - textHeight) / 2;
    band.bottom = band.top + textHeight;
    DrawTextW(dc, heraldText, -1, &band, DT_CENTER);
  }
  SelectObject(dc, font);
}

LRESULT CALLBACK heraldWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
  case WM_CREATE:
    playHeraldSound();
    loadPicture();
    SetCursor(LoadCursorW(nullptr, (LPCWSTR)IDC_APPSTARTING));
    placeHerald(window);
    return 0;
  case WM_ERASEBKGND: {
    DefWindowProcW(window, message, wParam, lParam);
    paintHerald(window, (HDC)wParam);
    return 1;
  }
  case WM_PAINT: {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(window, &ps);
    paintHerald(window, dc);
    EndPaint(window, &ps);
    return 1;
  }
  case WM_ACTIVATE:
    return 0;
  case WM_DESTROY:
    freePicture();
    PostQuitMessage(0);
    return 0;
  default:
    return DefWindowProcW(window, message, wParam, lParam);
  }
}

DWORD WINAPI heraldThreadMain(void *) {
  WNDCLASSW c = {};
  c.style = CS_BYTEALIGNCLIENT | CS_HREDRAW | CS_VREDRAW;
  c.lpfnWndProc = heraldWindowProc;
  c.hInstance = hInstance;
  c.hCursor = LoadCursorW(nullptr, (LPCWSTR)IDC_APPSTARTING);
  c.hbrBackground = (HBRUSH)GetStockObject(WHITE_BRUSH);
  c.lpszClassName = heraldClass;
  RegisterClassW(&c);
  HWND window = CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_DLGMODALFRAME, heraldClass, applicationNameW,
                                WS_POPUP | WS_VISIBLE, 0, 0, 0, 0, nullptr, nullptr, hInstance, nullptr);
  heraldWindow.store(window);
  SetEvent(heraldReady);
  if (window) {
    UpdateWindow(window);
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
  }
  heraldWindow.store(nullptr);
  UnregisterClassW(heraldClass, hInstance);
  return 0;
}

}  // namespace

extern "C" {

// Shows the herald with text (the pdHeraldScreen hook, called when
// showHerald is set); the window comes and goes on its own thread.
void pdHeraldScreenWindows(const char *text) {
  if (heraldThread.load()) return;
  wchar_t wide[heraldTextUnits];
  int n = MultiByteToWideChar(CP_ACP, 0, text, -1, wide, heraldTextUnits);
  if (n <= 0) {  // longer than the buffer: convert what fits
    wide[0] = 0;
    size_t length = strnlen(text, heraldTextUnits - 1);
    n = MultiByteToWideChar(CP_ACP, 0, text, (int)length, wide, heraldTextUnits - 1);
    wide[n > 0 ? n : 0] = 0;
  }
  heraldTextFrom((const uint16_t *)wide, wcslen(wide), (uint16_t *)heraldText);
  heraldReady = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!heraldReady) return;
  HANDLE thread = CreateThread(nullptr, 0, heraldThreadMain, nullptr, 0, &heraldThreadId);
  if (thread) WaitForSingleObject(heraldReady, teardownWaitMs);
  heraldThread.store(thread);
  CloseHandle(heraldReady);
  heraldReady = nullptr;
}

// Removes the herald (the pdInformSystemReady hook; also when the image's
// first window is created). Safe from any thread and when there is none.
void pdTearDownHerald(void) {
  HANDLE thread = heraldThread.exchange(nullptr);
  if (!thread) return;
  if (HWND window = heraldWindow.load()) PostMessageW(window, WM_CLOSE, 0, 0);
  if (GetCurrentThreadId() != heraldThreadId) WaitForSingleObject(thread, teardownWaitMs);
  CloseHandle(thread);
}

void pdReportVersion(const char *herald, int version, int platform, int release, int flags,
                     const uint8_t imageVersion[4], const uint8_t fromVersion[4]) {
  char small[1];
  int n = formatReleaseIdentification(small, sizeof small, "Release Identification:", herald, version, platform,
                                      release, flags, imageVersion, fromVersion);
  if (n < 0) return;
  auto *text = (char *)malloc((size_t)n + 1);
  if (!text) return;
  formatReleaseIdentification(text, (size_t)n + 1, "Release Identification:", herald, version, platform, release,
                              flags, imageVersion, fromVersion);
  if (consoleMode) {
    printf("%s\n", text);
    fflush(stdout);
  } else {
    int units = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    auto *wide = units > 0 ? (wchar_t *)malloc((size_t)units * sizeof(wchar_t)) : nullptr;
    if (wide && MultiByteToWideChar(CP_ACP, 0, text, -1, wide, units) > 0)
      MessageBoxW(nullptr, wide, L"Release identification codes", MB_OK);
    free(wide);
  }
  free(text);
}

}  // extern "C"

// Clipboard text of the Windows build: the selection hooks of the
// window-system-independent primitives (910, 911) on the system clipboard's
// Unicode text, converted from and to platform strings (raw string mode
// copies the bytes unconverted).
//
// The clipboard's memory belongs to another program: its text is read only
// inside the memory block's size (GlobalSize), never up to a terminating
// zero that may not be there.
#include <windows.h>

#include <cwchar>

#include "ext/exPrimUtil.h"
#include "mman/mmObject.h"
#include "mman/mmRegistry.h"
#include "platpc/ntFont.h"
#include "platpc/ntGfxDisplay.h"
#include "platpc/ntString.h"

namespace {

constexpr SIZE_T maxClipboardUnits = (1u << 30) - 1;

}  // namespace

extern "C" {

// Replaces every clipboard format with the text as Unicode text.
void pdSetSelection(void *, const char *bytes, uint32_t length, int) {
  if (length > INT32_MAX / 2) return;
  int needed = length ? ansiToWideLength(bytes, (int)length) : 0;  // bytes of UTF-16
  if (needed < 0 || (length && needed == 0)) return;
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, (SIZE_T)needed + 2);
  if (!memory) return;
  auto *text = (wchar_t *)GlobalLock(memory);
  if (!text) {
    GlobalFree(memory);
    return;
  }
  if (needed) ansiToWide(reinterpret_cast<uint16_t *>(text), bytes, (int)length, (needed + 1) / 2);
  GlobalUnlock(memory);
  // Opened with an owner window: emptying a clipboard opened without one
  // leaves it ownerless, and the system then refuses the new text.
  if (!OpenClipboard(gfxCommandWindow())) {
    GlobalFree(memory);
    return;
  }
  EmptyClipboard();
  if (!SetClipboardData(CF_UNICODETEXT, memory)) GlobalFree(memory);  // else the clipboard owns it
  CloseClipboard();
}

// The clipboard's Unicode text as a String in *result (nil when there is
// none); 0 with the failure in *result when the String cannot be made.
int pdGetSelection(void *, int, Oop *result) {
  *result = nilOop();
  if (!IsClipboardFormatAvailable(CF_UNICODETEXT) || !OpenClipboard(gfxCommandWindow())) return 1;
  int ok = 1;
  HANDLE memory = GetClipboardData(CF_UNICODETEXT);
  if (const auto *text = memory ? (const wchar_t *)GlobalLock(memory) : nullptr) {
    SIZE_T units = wcsnlen(text, GlobalSize(memory) / sizeof(wchar_t));
    if (units >= 1 && units <= maxClipboardUnits) {
      Oop s = stringFromWideText(text, (int)units);
      if (s) {
        *result = s;
      } else {
        *result = cloneErrorWith(PrimitiveErrorCodes(pfNoMemory), (uint32_t)units);
        ok = 0;
      }
    }
    GlobalUnlock(memory);
  }
  CloseClipboard();
  return ok;
}

}  // extern "C"

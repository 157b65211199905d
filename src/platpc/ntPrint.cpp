// Printing on the default printer: print jobs (a device context and its
// device mode in the handle registry, named by a 32-byte record the image
// keeps), documents and pages, printer fonts and metrics; and two whole-file
// primitives, a text file laid out in pages (ntPrintLogic) and a PostScript
// file passed through to the printer in framed chunks.
//
// A job record comes from the image, so its words are trusted only while
// the registry holds them: a device context as a memory context, the device
// mode as global memory. A copied, forged or released record fails instead
// of reaching a freed or foreign handle. Every path that opened a printer
// releases what it opened.
#include <windows.h>
#include <commdlg.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ext/exPrimUtil.h"
#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "ext/exOsPrim.h"
#include "platpc/ntFont.h"
#include "platpc/ntFontDesc.h"
#include "platpc/ntHandles.h"
#include "platpc/ntImage.h"
#include "platpc/ntPrintLogic.h"
#include "prim/prFloat.h"
#include "tran/primTable.h"

// Printing primitives that initPrintPrims binds to numbers. primOpenJob turns the default printer
// into a registered device context and device mode and writes both into a record; the job
// primitives read that record back through jobOf before they touch the printer. A document runs
// from primStartDocument through the page calls to primEndDocument or primEndDocumentWithPage, and
// primReleaseJob finally frees the handles. The two whole-file primitives use no record: each
// opens its own printer with defaultPrinter, runs a complete document and gives everything back
// through releasePrinter.
static const char reportedPath[] = "src/platpc/ntPrint";

namespace {

constexpr uint32_t jobRecordBytes = 32;
constexpr uint32_t drawableKindPrinter = 0x40000;
constexpr int documentNameUnits = 260;
constexpr int fileNameUnits = 260;
constexpr int descriptionUnits = 127;
// fgetws gets this as its buffer size, so one read yields at most 1023 units; a longer line
// arrives in pieces, and the pager lays out each piece as a line of its own.
constexpr int textLineUnits = 1024;

// Eight 32-bit words copied to and from the byte object with memcpy, so order and size are fixed.
// jobOf reads back only dc and devMode.
struct JobRecord {
  uint32_t id, zero1, dc, one, kind, zero5, zero6, devMode;
};
static_assert(sizeof(JobRecord) == jobRecordBytes);

// The handles are borrowed from the record: a Job going out of scope frees nothing, and only
// primReleaseJob ends their life.
struct Job {
  HDC dc;
  HGLOBAL devMode;
  uint8_t *record;  // in object memory: valid until the next allocation
};

// Must run directly after the call that failed, before another system call can replace the error.
// A code of 0 becomes ERROR_GEN_FAILURE, so the failure always carries an error.
Oop failLastError() {
  DWORD error = GetLastError();
  return osFailWithError((int)(error ? error : ERROR_GEN_FAILURE));
}

// Slots are 4 bytes wide, so 8 slots ask for 32 bytes. Answers 0 when the allocation fails, which
// callers must test.
Oop newObject(int classX, uint32_t slots) {
  ObjectHeader *h = allocSmallObj(sysOop(classX), 0, 4 * slots, flagsPointers, nilOop());
  return h ? oopOf(h) : 0;
}

Oop newBytes(int classX, uint32_t bytes) {
  ObjectHeader *h = allocSmallObj(sysOop(classX), 0, bytes, flagsBytes, 0);
  return h ? oopOf(h) : 0;
}

// Checks shape before content: slot 0 of the receiver must hold a byte object of at least 32
// bytes, and each handle must be registered under its own kind. On false, job is left untouched.
bool jobOf(Oop receiver, Job *job) {
  if (!isHeapOop(receiver) || !hasPointers(hdr(receiver)) || slotCount(hdr(receiver)) < 1) return false;
  Oop record = slotsOf(hdr(receiver))[0];
  if (!isHeapOop(record) || hasPointers(hdr(record)) || byteSize(hdr(record)) < jobRecordBytes) return false;
  JobRecord r;
  memcpy(&r, bytesOf(hdr(record)), sizeof r);
  if (!r.dc || !r.devMode || !handleIdFor(r.dc, hkMemoryDC) || !handleIdFor(r.devMode, hkGlobalMemory)) return false;
  *job = {(HDC)(uintptr_t)r.dc, (HGLOBAL)(uintptr_t)r.devMode, bytesOf(hdr(record))};
  return true;
}

// One logical unit is 1/72 inch.
void setUpMapping(HDC dc) {
  // The mode comes first because Windows ignores window and viewport extents while a fixed mapping
  // mode is set.
  SetMapMode(dc, MM_ANISOTROPIC);
  // Millimetres times 720 / 254 are 1/72 inches: a 210 mm width gives 151200 / 254 = 595 units.
  // Multiplying first keeps the integer division from losing precision.
  SetWindowExtEx(dc, GetDeviceCaps(dc, HORZSIZE) * 720 / 254, GetDeviceCaps(dc, VERTSIZE) * 720 / 254, nullptr);
  SetViewportExtEx(dc, GetDeviceCaps(dc, HORZRES), GetDeviceCaps(dc, VERTRES), nullptr);
}

// GDI calls this while it prints. Dispatching the thread's waiting messages keeps its windows
// responsive; answering false for a nonzero error cancels the job.
BOOL CALLBACK printAbortProc(HDC, int error) {
  MSG m;
  while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  return error == 0;
}

// The common dialogs are loaded on the first printer query, not with the
// program: they bring the spooler with them, which makes every start and
// exit of the engine slower for the few images that print.
using PrintDialogFunction = BOOL(WINAPI *)(PRINTDLGW *);
PrintDialogFunction printDialog() {
  static PrintDialogFunction function;
  // Only success is remembered: if the library or the function is not found, the pointer stays
  // null and the next call tries again.
  if (!function) {
    if (HMODULE dialogs = LoadLibraryW(L"comdlg32.dll"))
      function = (PrintDialogFunction)(void *)GetProcAddress(dialogs, "PrintDlgW");
  }
  return function;
}

// The default printer without a dialog; false when there is none.
bool defaultPrinter(PRINTDLGW *p) {
  // Clearing the structure first lets callers run releasePrinter after a failure at whatever
  // point, and PD_RETURNDEFAULT requires hDevMode and hDevNames to be null on entry.
  memset(p, 0, sizeof *p);
  p->lStructSize = sizeof *p;
  p->Flags = PD_RETURNDEFAULT | PD_RETURNDC | PD_USEDEVMODECOPIESANDCOLLATE;
  PrintDialogFunction dialog = printDialog();
  return dialog && dialog(p) && p->hDC;
}

// Skips null handles and clears the fields, so it suits a half-opened printer and a second call
// does nothing.
void releasePrinter(PRINTDLGW *p) {
  if (p->hDC) DeleteDC(p->hDC);
  if (p->hDevMode) GlobalFree(p->hDevMode);
  if (p->hDevNames) GlobalFree(p->hDevNames);
  p->hDC = nullptr, p->hDevMode = p->hDevNames = nullptr;
}

// ---- Jobs.

Oop primOpenJob(Oop) {
  // Allocated before the printer is opened, so running out of memory here leaves nothing to
  // release.
  Oop record = newBytes(byteArrayClassX, jobRecordBytes);
  if (!record) return fail(pfGeneric);
  PRINTDLGW p;
  if (!defaultPrinter(&p)) {
    releasePrinter(&p);
    return fail(pfGeneric);
  }
  // The job does not keep the device names. Clearing the field stops releasePrinter from freeing
  // them again on the failure paths below.
  if (p.hDevNames) GlobalFree(p.hDevNames);
  p.hDevNames = nullptr;
  if (!p.hDevMode) {
    releasePrinter(&p);
    return fail(pfGeneric);
  }
  if (auto *mode = (DEVMODEW *)GlobalLock(p.hDevMode)) {
    mode->dmTTOption = DMTT_BITMAP;  // TrueType printed as graphics
    // A driver heeds a DEVMODE member only when its bit in dmFields is set.
    mode->dmFields |= DM_TTOPTION;
    GlobalUnlock(p.hDevMode);
  }
  uint32_t dc = (uint32_t)(uintptr_t)p.hDC, mode = (uint32_t)(uintptr_t)p.hDevMode;
  uint32_t dcId = registerHandle(dc, hkMemoryDC);
  // The mode is registered only after the context, so a nonzero modeId means both are in the
  // registry and the cleanup below can undo exactly what was done.
  uint32_t modeId = dcId ? registerHandle(mode, hkGlobalMemory) : 0;
  if (modeId) setUpMapping(p.hDC);
  if (!modeId || SetAbortProc(p.hDC, printAbortProc) <= 0) {
    if (dcId) unregisterHandle(dc, hkMemoryDC);
    if (modeId) unregisterHandle(mode, hkGlobalMemory);
    releasePrinter(&p);
    return fail(pfGeneric);
  }
  // Filled in last, once nothing more can fail, so that a record never names handles the failure
  // path has freed.
  JobRecord r = {dcId, 0, dc, 1, drawableKindPrinter, 0, 0, mode};
  memcpy(bytesOf(hdr(record)), &r, sizeof r);
  return record;
}

Oop primReleaseJob(Oop receiver) {
  Job j;
  if (!jobOf(receiver, &j)) return fail(pfGeneric);
  // Unregistered before being freed: afterwards Windows may hand out the same handle value again,
  // and the registry must not still list it for this job.
  unregisterHandle((uint32_t)(uintptr_t)j.dc, hkMemoryDC);
  unregisterHandle((uint32_t)(uintptr_t)j.devMode, hkGlobalMemory);
  DeleteDC(j.dc);
  GlobalFree(j.devMode);
  // A second release now stops at jobOf's zero test, even if a newer job has been given the same
  // handle values.
  memset(j.record, 0, jobRecordBytes);
  return receiver;
}

Oop primPrinterFonts(Oop receiver) {
  Job j;
  if (!jobOf(receiver, &j)) return fail(pfGeneric);
  int failure = pfGeneric;
  Oop answer = fontListAsStrings(j.dc, fontListPrinter, &failure);
  return answer ? osAnswerCommitting(answer) : fail(failure);
}

// Slots 0 to 3 are the resolution and pixels per inch, 4 and 5 the pixels per 1/72 inch as floats,
// 6 the bits per pixel, 7 the landscape flag. For 4960 pixels over 210 mm, 4960 * 25.4 / 210
// rounds to 600 per inch, and 4960 / 595 is about 8.34 per unit.
Oop primPrinterMetrics(Oop receiver) {
  Job j;
  if (!jobOf(receiver, &j)) return fail(pfGeneric);
  PrinterMetrics m;
  int hr = GetDeviceCaps(j.dc, HORZRES), vr = GetDeviceCaps(j.dc, VERTRES), bits = GetDeviceCaps(j.dc, BITSPIXEL);
  if (!printerMetricsFrom(hr, vr, GetDeviceCaps(j.dc, HORZSIZE), GetDeviceCaps(j.dc, VERTSIZE), &m))
    return fail(pfGeneric);
  Oop answer = newObject(arrayClassX, 8);
  if (!answer) return fail(pfGeneric);
  const int32_t integers[] = {hr, vr, m.pixelsPerInchX, m.pixelsPerInchY};
  for (int i = 0; i < 4; i++) slotsOf(hdr(answer))[i] = smallIntegerOop(integers[i]);
  const double units[] = {m.unitsX, m.unitsY};
  for (int i = 0; i < 2; i++) {
    Oop f = newFloatObject(sysOop(floatClassX), (float)units[i]);
    if (!f) return fail(pfGeneric);
    storeSlot(hdr(answer), 4 + (uint32_t)i, f, reportedPath, __LINE__);
  }
  slotsOf(hdr(answer))[6] = smallIntegerOop(bits);
  slotsOf(hdr(answer))[7] = m.landscape ? trueOop() : falseOop();
  return answer;
}

Oop primDeviceName(Oop receiver) {
  Job j;
  if (!jobOf(receiver, &j)) return fail(pfGeneric);
  auto *mode = (DEVMODEW *)GlobalLock(j.devMode);
  if (!mode) return fail(pfGeneric);
  // dmDeviceName may fill all its units without a terminator; the extra zero unit makes wcslen
  // stop. The copy is needed because the mode's memory may be read only while locked.
  wchar_t name[CCHDEVICENAME + 1] = {};
  memcpy(name, mode->dmDeviceName, sizeof mode->dmDeviceName);
  GlobalUnlock(j.devMode);
  Oop s = stringFromWideText(name, (int)wcslen(name));
  return s ? s : fail(pfGeneric);
}

// On failure the result is already that of fail, so callers return it unchanged.
Oop pairOf(int32_t a, int32_t b) {
  Oop answer = newObject(arrayClassX, 2);
  if (!answer) return fail(pfGeneric);
  slotsOf(hdr(answer))[0] = smallIntegerOop(a);
  slotsOf(hdr(answer))[1] = smallIntegerOop(b);
  return answer;
}

Oop primColourDepth(Oop receiver) {
  Job j;
  if (!jobOf(receiver, &j)) return fail(pfGeneric);
  // Colour bits may be spread over planes: 1 bit on 4 planes gives 4, and 24 bits on 1 plane gives
  // 24.
  int d = GetDeviceCaps(j.dc, BITSPIXEL) * GetDeviceCaps(j.dc, PLANES);
  return pairOf(d, d);
}

// The answer is constant, but the job is still checked so that a released one fails here too.
Oop primUnitPair(Oop receiver) {
  Job j;
  if (!jobOf(receiver, &j)) return fail(pfGeneric);
  return pairOf(1, 1);
}

// Changes the device mode and resets the device context with it.
template <typename Change>
bool resetWith(const Job &j, Change change) {
  // The lock is held across ResetDCW, which reads the mode through this pointer. Changes stay in
  // the job's mode, so a later orientation change keeps an earlier paper size. On success ResetDCW
  // answers the same context, so the record and the registry stay valid.
  auto *mode = (DEVMODEW *)GlobalLock(j.devMode);
  if (!mode) return false;
  change(mode);
  HDC reset = ResetDCW(j.dc, mode);
  GlobalUnlock(j.devMode);
  return reset != nullptr;
}

Oop primPaperSize(Oop receiver, Oop extent) {
  Job j;
  if (!jobOf(receiver, &j)) return fail(pfGeneric);
  Oop x = osSlotOf(extent, 0), y = osSlotOf(extent, 1);
  // DEVMODE keeps paper sizes as shorts in tenths of a millimetre, hence the range 1 to 32767; A4
  // is 2100 by 2970.
  if (!isHeapOop(extent) || !isKindOf(extent, sysOop(pointClassX)) || !x || !y || !isSmallInteger(x) ||
      !isSmallInteger(y) || smallIntegerValue(x) <= 0 || smallIntegerValue(y) <= 0 || smallIntegerValue(x) > 32767 ||
      smallIntegerValue(y) > 32767)
    return osFailWithDetail(pfBadArgument, 1);
  bool ok = resetWith(j, [&](DEVMODEW *m) {
    m->dmPaperWidth = (short)smallIntegerValue(x);
    m->dmPaperLength = (short)smallIntegerValue(y);
    m->dmFields |= DM_PAPERWIDTH | DM_PAPERLENGTH;
  });
  return ok ? receiver : fail(pfGeneric);
}

Oop primOrientation(Oop receiver, Oop landscape) {
  Job j;
  if (!jobOf(receiver, &j) || (landscape != trueOop() && landscape != falseOop())) return fail(pfGeneric);
  bool ok = resetWith(j, [&](DEVMODEW *m) {
    m->dmOrientation = landscape == trueOop() ? DMORIENT_LANDSCAPE : DMORIENT_PORTRAIT;
    m->dmFields |= DM_ORIENTATION;
  });
  if (!ok) return fail(pfGeneric);
  // Turning the page swaps its width and height, so the extents are computed again: 595 by 841
  // units for upright A4 become 841 by 595.
  setUpMapping(j.dc);
  return receiver;
}

Oop primStartDocument(Oop receiver, Oop name) {
  Job j;
  if (!jobOf(receiver, &j)) return fail(pfGeneric);
  wchar_t text[documentNameUnits + 1];
  if (!wideArgumentOf(name, text, documentNameUnits)) return fail(pfBadArgument);
  // Zeroing leaves lpszOutput null, which sends the document to the printer's own port and not to
  // a file.
  DOCINFOW doc = {};
  doc.cbSize = sizeof doc;
  doc.lpszDocName = text;
  return StartDocW(j.dc, &doc) > 0 ? receiver : failLastError();
}

// The page and document calls answering the receiver or failing with kind 0.
template <typename Call>
Oop jobCall(Oop receiver, Call call) {
  Job j;
  // The call runs only once the job has passed jobOf, so the lambdas can use j.dc without a check
  // of their own.
  if (!jobOf(receiver, &j) || !call(j)) return fail(pfGeneric);
  return receiver;
}

Oop primEndDocumentWithPage(Oop r) {
  return jobCall(r, [](const Job &j) {
    // A failed EndPage aborts the document and still fails the primitive; the document is closed
    // by then, so no EndDoc may follow.
    if (documentEndAfter(EndPage(j.dc)) == deAbortDocument) {
      AbortDoc(j.dc);
      return false;
    }
    return EndDoc(j.dc) > 0;
  });
}
Oop primNextPage(Oop r) {
  return jobCall(r, [](const Job &j) {
    if (EndPage(j.dc) < 0) return false;
    setUpMapping(j.dc);
    return true;
  });
}
Oop primStartPage(Oop r) {
  return jobCall(r, [](const Job &j) {
    if (StartPage(j.dc) <= 0) return false;
    // Set again for each page, so drawing starts in 1/72 inch units whatever mapping the previous
    // page's drawing left behind.
    setUpMapping(j.dc);
    return true;
  });
}
Oop primEndPage(Oop r) { return jobCall(r, [](const Job &j) { return EndPage(j.dc) > 0; }); }
Oop primEndDocument(Oop r) { return jobCall(r, [](const Job &j) { return EndDoc(j.dc) > 0; }); }

Oop primPassThrough(Oop receiver, Oop bytes) {
  Job j;
  if (!jobOf(receiver, &j)) return fail(pfGeneric);
  if (!osIsBytes(bytes)) return osFailWithDetail(pfBadArgument, 1);
  uint32_t size = byteSize(hdr(bytes));
  // Escape takes the size as an int; a larger count would turn negative.
  if (size > INT32_MAX) return fail(pfGeneric);
  // The bytes go out as given: the 2-byte length that sendChunk puts in front is not added here.
  return Escape(j.dc, PASSTHROUGH, (int)size, (LPCSTR)bytesOf(hdr(bytes)), nullptr) > 0 ? receiver
                                                                                      : fail(pfGeneric);
}

Oop primPrinterFont(Oop receiver, Oop description) {
  Job j;
  if (!jobOf(receiver, &j)) return fail(pfBadReceiver);
  wchar_t text[descriptionUnits + 1];
  FontDescriptionFields fields;
  // The parsed fields serve only to reject a malformed description; createFontFromDescription
  // works from the text itself.
  if (!wideArgumentOf(description, text, descriptionUnits) ||
      !parseFontDescription((const uint16_t *)text, wcslen(text), &fields))
    return fail(pfBadArgument);
  // Both objects are allocated before the font is created, so a failed allocation leaves no font
  // to delete.
  Oop handle = newBytes(byteArrayClassX, 12);
  Oop answer = handle ? newObject(arrayClassX, 3) : 0;
  if (!answer) return fail(pfNoMemory);
  storeSlot(hdr(answer), 0, handle, reportedPath, __LINE__);
  if (!jobOf(receiver, &j)) return fail(pfBadReceiver);
  TEXTMETRICW metrics;
  HFONT font = createFontFromDescription(j.dc, text, &metrics);
  if (!font) return failLastError();
  if (!registerHandle((uint32_t)(uintptr_t)font, hkFont)) {
    DeleteObject(font);
    return fail(pfNoMemory);
  }
  uint32_t words[3] = {(uint32_t)(uintptr_t)font, (uint32_t)(uintptr_t)j.dc, 1};
  memcpy(bytesOf(hdr(slotsOf(hdr(answer))[0])), words, sizeof words);
  // Slots 1 and 2 add up to the line advance: ascent 40, external leading 3 and descent 10 give 43
  // and 10, together 53.
  slotsOf(hdr(answer))[1] = smallIntegerOop(metrics.tmAscent + metrics.tmExternalLeading);
  slotsOf(hdr(answer))[2] = smallIntegerOop(metrics.tmDescent);
  return osAnswerCommitting(answer);
}

// ---- Whole files.

// The file name in the receiver's first slot; false when there is none, it
// does not fit, or it names a drive that is not there.
bool printFileNameOf(Oop receiver, wchar_t *name) {
  Oop slot = osSlotOf(receiver, 0);
  if (!slot || !wideArgumentOf(slot, name, fileNameUnits) || !name[0]) return false;
  if (name[1] == L':') {
    // Setting bit 0x20 folds the letter to lower case. GetLogicalDrives has A in bit 0, so C:
    // tests bit 2. Names without a colon in second place skip the test.
    wchar_t drive = name[0] | 0x20;
    if (drive < L'a' || drive > L'z' || !(GetLogicalDrives() >> (drive - L'a') & 1)) return false;
  }
  return true;
}

// count must not exceed postScriptChunkBytes, or framed overflows. The 13-byte prologue goes out
// as 13, 0 and its text, 15 bytes in all. The raw result is left in answer because the caller
// treats negative and zero differently.
bool sendChunk(HDC dc, const uint8_t *bytes, size_t count, int *answer) {
  uint8_t framed[postScriptChunkBytes + 2];
  size_t size = framePostScriptChunk(bytes, count, framed);
  *answer = Escape(dc, PASSTHROUGH, (int)size, (LPCSTR)framed, nullptr);
  return *answer >= 1;
}

Oop primPrintPostScript(Oop receiver) {
  wchar_t name[fileNameUnits + 1];
  if (!printFileNameOf(receiver, name)) return fail(pfBadReceiver);
  // Binary mode, so that no line-end translation changes the data.
  FILE *file = _wfopen(name, L"rb");
  if (!file) return fail(pfGeneric);
  PRINTDLGW p;
  int answer = 0;
  if (defaultPrinter(&p) && p.hDevMode && p.hDevNames) {
    int escape = PASSTHROUGH, identify = POSTSCRIPT_IDENTIFY;
    bool ready = Escape(p.hDC, QUERYESCSUPPORT, sizeof escape, (LPCSTR)&escape, nullptr) > 0;
    // The identify escape is optional: a driver that lacks it stays ready, while one that offers
    // it and then refuses it stops the print before a document is opened.
    if (ready && Escape(p.hDC, QUERYESCSUPPORT, sizeof identify, (LPCSTR)&identify, nullptr) > 0) {
      DWORD gdiCentric = PSIDENT_GDICENTRIC;
      ready = ExtEscape(p.hDC, POSTSCRIPT_IDENTIFY, sizeof gdiCentric, (LPCSTR)&gdiCentric, 0, nullptr) > 0;
    }
    DOCINFOW doc = {};
    doc.cbSize = sizeof doc;
    doc.lpszDocName = L"PostScript Output";
    // RAW makes the spooler pass the data on without interpreting it.
    doc.lpszDatatype = L"RAW";
    if (ready && SetAbortProc(p.hDC, printAbortProc) > 0 && (answer = StartDocW(p.hDC, &doc)) > 0) {
      bool sent = sendChunk(p.hDC, (const uint8_t *)postScriptPrologue, strlen(postScriptPrologue), &answer);
      uint8_t chunk[postScriptChunkBytes];
      size_t got;
      while (sent && (got = fread(chunk, 1, sizeof chunk, file)) > 0) sent = sendChunk(p.hDC, chunk, got, &answer);
      // answer now holds the last chunk's result, not StartDocW's. Negative aborts the document; a
      // refusal with 0 still closes it normally but is reported as a failure.
      if (answer < 0) {
        AbortDoc(p.hDC);
      } else {
        int ended = EndDoc(p.hDC);
        answer = sent ? ended : 0;  // a refused chunk is a failure, whatever the end answers
      }
    }
  }
  releasePrinter(&p);
  fclose(file);
  return answer > 0 ? receiver : fail(pfGeneric);
}

Oop primPrintText(Oop receiver) {
  wchar_t name[fileNameUnits + 1];
  if (!printFileNameOf(receiver, name)) return fail(pfBadReceiver);
  // Text mode turns CR LF into LF before the pager sees the line.
  FILE *file = _wfopen(name, L"r");
  if (!file) {
    DWORD error = GetLastError();
    return osFailWithError((int)(error ? error : ERROR_FILE_NOT_FOUND));
  }
  PRINTDLGW p;
  int answer = 0;
  // Reported when no default printer or device mode is found, since no later step then replaces
  // it.
  DWORD error = ERROR_INVALID_PRINTER_NAME;
  if (defaultPrinter(&p) && p.hDevMode) {
    DOCINFOW doc = {};
    doc.cbSize = sizeof doc;
    doc.lpszDocName = L"PRINTER OUTPUT";
    bool started = SetAbortProc(p.hDC, printAbortProc) > 0 && (answer = StartDocW(p.hDC, &doc)) > 0;
    if (started && (answer = StartPage(p.hDC)) > 0) {
      TEXTMETRICW metrics = {};
      GetTextMetricsW(p.hDC, &metrics);
      POINT page = {};
      // setUpMapping is not called here, so the context keeps its default pixel mapping, and page
      // height and font metrics are both in device units.
      if (Escape(p.hDC, GETPHYSPAGESIZE, 0, nullptr, &page) <= 0) page.y = GetDeviceCaps(p.hDC, PHYSICALHEIGHT);
      TextPager pager;
      // With a page of 6600 and lines of 100, a page holds 66 - 7 = 59 lines, drawn from y = 300
      // to y = 6100.
      textPagerInit(&pager, page.y, metrics.tmHeight + metrics.tmExternalLeading);
      wchar_t line[textLineUnits + 1];
      while (answer > 0 && fgetws(line, textLineUnits, file)) {
        // Three is the most one line can need: a form feed, the text, and a new page when that
        // text fills the page.
        PageStep steps[3];
        int count = textPagerLine(&pager, (const uint16_t *)line, wcslen(line), steps);
        for (int i = 0; i < count && answer > 0; i++) {
          if (steps[i].kind == psDraw)
            TabbedTextOutW(p.hDC, 0, steps[i].y, line + steps[i].offset, (int)steps[i].count, 0, nullptr, 0);
          else if ((answer = EndPage(p.hDC)) > 0)
            answer = StartPage(p.hDC);
        }
      }
      if (answer > 0 && textPagerPageHasLines(&pager)) answer = EndPage(p.hDC);
    }
    // Saved before AbortDoc or EndDoc can overwrite the error of the page call that failed.
    if (answer <= 0) error = GetLastError();
    if (started) {
      if (documentEndAfter(answer) == deAbortDocument)
        AbortDoc(p.hDC);
      else if ((answer = EndDoc(p.hDC)) <= 0)
        error = GetLastError();
    }
  }
  releasePrinter(&p);
  fclose(file);
  if (answer > 0) return receiver;
  return osFailWithError((int)(error ? error : ERROR_GEN_FAILURE));
}

}  // namespace

// Gives other code the context of a live job, or null if jobOf refuses it. The job still owns the
// context, so callers must not delete it.
extern "C" HDC printJobDeviceContext(Oop printer) {
  Job j;
  return jobOf(printer, &j) ? j.dc : nullptr;
}

// The last argument counts the primitive's arguments besides the receiver and must match its
// signature, as the 1 for primPaperSize(receiver, extent) does.
extern "C" void initPrintPrims(void) {
  addCPrimitive(1200, primOpenJob, 0);
  addCPrimitive(1201, primPrinterFonts, 0);
  addCPrimitive(1203, primReleaseJob, 0);
  addCPrimitive(1204, primPrinterMetrics, 0);
  addCPrimitive(1205, primDeviceName, 0);
  addCPrimitive(1206, primColourDepth, 0);
  addCPrimitive(1207, primUnitPair, 0);
  addCPrimitive(1208, primPaperSize, 1);
  addCPrimitive(1209, primOrientation, 1);
  addCPrimitive(1210, primStartDocument, 1);
  addCPrimitive(1211, primEndDocumentWithPage, 0);
  addCPrimitive(1212, primNextPage, 0);
  addCPrimitive(1213, primPassThrough, 1);
  addCPrimitive(1214, primPrinterFont, 1);
  addCPrimitive(1216, primStartPage, 0);
  addCPrimitive(1217, primEndPage, 0);
  addCPrimitive(1218, primEndDocument, 0);
  addCPrimitive(1233, primPrintImage, 2);  // ntImagePrims
  addCPrimitive(1234, primPrintBitmap, 4);
  addCPrimitive(1611, primPrintPostScript, 0);
  addCPrimitive(1612, primPrintText, 0);
}

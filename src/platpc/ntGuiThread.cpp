// The GUI thread of the Windows build and the engine side of the input path.
//
// Every image window belongs to one GUI thread, which owns the hidden
// command window and runs the message loop; the engine thread creates
// windows and acts on them only by sending messages to that thread
// (sendWindowMessage), so every window call runs where the window lives.
// The GUI thread talks back only through the host event queue and the input
// request. The engine thread drains that queue before each send: the GUI
// thread may be waiting on the queue's lock while the engine thread waits on
// SendMessageW, so the lock is never held across a send or while forwarding
// (ntHostEvent).
//
// The GUI thread attaches its input to the engine thread's so that both
// share focus, active window and key state. That can fail (the system
// refuses it between some threads, and a thread without a message queue
// cannot be attached; the engine thread makes its queue before the GUI
// thread starts). The engine never depends on it: it asks which window is
// active through activeWindow, which reads the GUI thread's state.
#include <windows.h>

#include <process.h>

#include "ext/exEnviron.h"
#include "ext/exError.h"
#include "ext/exOption.h"
#include "ext/exSendMsg.h"
#include "ext/exStart.h"
#include "mman/mmProcess.h"
#include "mman/mmRegistry.h"
#include "plat/platform.h"
#include "platpc/ntCallC.h"
#include "platpc/ntGui.h"
#include "platpc/ntGuiOptional.h"
#include "platpc/ntHostEvent.h"
#include "platpc/ntPlatform.h"

static const char reportedPath[] = "src/platpc/ntGuiThread";

extern HINSTANCE hInstance;

extern "C" {
extern void (*pdSynchronizeInput)(void);
extern void (*pdBlockUntilEvent)(void);
}

HWND commandWindow;
HANDLE guiThread;
DWORD engineThreadId;
DWORD guiThreadId;
volatile LONG endSessionPending;
int guiExiting;

namespace {

constexpr ErrorStatus platformFatal = esFatal | esCausePlatform;
constexpr uint64_t optionPumpMessages = 0x8000000;

HANDLE hostQueueSemaphore;
HANDLE readySemaphore;

int callbackEventClassX = -1, callbackEventSelectorX = -1;
int useWindowsHiDPI = 0;

Oop acceptAnyValue(Oop, RegisteredNamedObject *) { return 0; }

RegisteredNamedObject callbackEventClassRecord =
    namedObject("callbackEventClass", rnSlotVariable, &callbackEventClassX, acceptAnyValue);
RegisteredNamedObject callbackEventSelectorRecord =
    namedObject("callbackEventSelector", rnSlotVariable, &callbackEventSelectorX, acceptAnyValue);
RegisteredNamedObject useWindowsHiDPIRecord =
    namedObject("useWindowsHiDPI", rnFlagVariable, &useWindowsHiDPI, regBoolean);

void lockQueue(void) {
  while (WaitForSingleObject(hostQueueSemaphore, 50) == WAIT_TIMEOUT) Sleep(0);
}
void unlockQueue(void) { ReleaseSemaphore(hostQueueSemaphore, 1, nullptr); }

bool initHostEventQueue(void) {
  hostQueueSemaphore = CreateSemaphoreW(nullptr, 1, 1, nullptr);
  if (!hostQueueSemaphore) return false;
  resetHostEventQueue({lockQueue, unlockQueue});
  return true;
}

unsigned __stdcall commandWindowThread(void *) {
  commandWindow = CreateWindowExW(0, L"KLOR5", L"CommandWindow", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, hInstance,
                                  nullptr);
  if (!commandWindow) return 0;  // the engine thread's wait times out
  UpdateWindow(commandWindow);
  // Refused, the threads keep input states of their own: focus and key state
  // are then the GUI thread's alone, which is where the window procedures
  // read them; the engine thread reads the active window through
  // activeWindow. Nothing else follows from the answer.
  AttachThreadInput(GetCurrentThreadId(), engineThreadId, TRUE);
  ReleaseSemaphore(readySemaphore, 1, nullptr);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
}

bool slotIsSet(int slot) { return slot > 0 && sysOop(slot) != nilOop(); }

// The engine thread's own messages, or (when the image asked for it) a
// callback into the image that pumps them itself.
Oop pumpMessages(void) {
  if (slotIsSet(callbackEventClassX) && slotIsSet(callbackEventSelectorX)) {
    MSG message;
    if (!PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE)) return smallIntegerOop(0);
    return oeSendMessage0(sysOop(callbackEventClassX), sysOop(callbackEventSelectorX), nullptr, nilOop());
  }
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return smallIntegerOop(0);
}

Oop inputSemaphore(void) {
  if (inputSemaphoreX < 1) return 0;
  Oop s = sysOop(inputSemaphoreX);
  return isSemaphore(s) ? s : 0;
}

void synchronizeInput(void) {
  if (__atomic_load_n(&endSessionPending, __ATOMIC_SEQ_CST)) return;
  callIfLinked(processSocketEvents);
  drainHostEvents(forwardHostEvent);
  if (inputSemaphoreX < 0 || ((qvtOptions & optionPumpMessages) && !thunksCreated)) {
    pumpMessages();
    return;
  }
  Oop s = inputSemaphore();
  if (s && slotsOf(hdr(s))[semExcessSignalsSlot] == smallIntegerOop(0)) asynchSignal(s);
}

void blockUntilEvent(void) {
  if (__atomic_exchange_n(&endSessionPending, 0, __ATOMIC_SEQ_CST)) resumePollThread();
  waitForWakeup();
  pumpMessages();
}

}  // namespace

extern "C" {

int pdSizeOfEvent(void) { return (int)hostRawEventBytes; }

void startCommandWindowThread(void) {
  if (!initHostEventQueue()) reportFatal("Unable to create host event queue semaphore.", platformFatal, reportedPath, __LINE__);
  readySemaphore = CreateSemaphoreW(nullptr, 0, 1, nullptr);
  engineThreadId = GetCurrentThreadId();
  MSG message;
  PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);  // the engine thread's queue, for the attach
  unsigned id = 0;
  guiThread = readySemaphore ? (HANDLE)_beginthreadex(nullptr, 0, commandWindowThread, nullptr, 0, &id) : nullptr;
  guiThreadId = id;
  if (!guiThread) reportFatal("couldn't create command window thread", platformFatal, reportedPath, __LINE__);
  if (WaitForSingleObject(readySemaphore, 10000) != WAIT_OBJECT_0)
    reportFatal("couldn't create command window", platformFatal, reportedPath, __LINE__);
  pdSynchronizeInput = synchronizeInput;
  guiIdleWait = blockUntilEvent;
}

HWND activeWindow(void) {
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  return guiThreadId && GetGUIThreadInfo(guiThreadId, &info) ? info.hwndActive : nullptr;
}

LRESULT sendWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (guiExiting) {
    // At exit nothing reaches the image, and a GUI thread that no longer
    // answers cannot hold the exit up.
    DWORD_PTR result = 0;
    SendMessageTimeoutW(window, message, wParam, lParam, SMTO_ABORTIFHUNG, 2000, &result);
    return (LRESULT)result;
  }
  pdSynchronizeInput();
  SetLastError(0);
  return SendMessageW(window, message, wParam, lParam);
}

void pumpMessagesForCallbacks(void) {
  if (Oop s = inputSemaphore()) slotsOf(hdr(s))[semExcessSignalsSlot] = smallIntegerOop(0);
  pumpMessages();
}

void pdServeDuringCallback(void) { pumpMessagesForCallbacks(); }

void registerEventNamedObjects(void) {
  addRegisteredNamedObject(&callbackEventClassRecord);
  addRegisteredNamedObject(&callbackEventSelectorRecord);
  addRegisteredNamedObject(&useWindowsHiDPIRecord);
}

int namedObjectIsTrue(const char *name) {
  RegisteredNamedObject *r = findRegisteredNamedObject(name);
  return r && r->kind == rnFlagVariable && *(int *)r->value != 0;
}

}  // extern "C"

// X events become engine input events; keys become characters or key codes.
//
// Every event read from a display is first offered to the image's filter
// hook and to the input method, then queued as one input event (kind,
// window, time, five payload words, two extra values and a raw copy of the X
// event). Keys: a one-byte lookup text answers that Character; special keys
// answer 0x20000-based codes (fKeyMap, F-keys, the display's extra table);
// other keys answer their negated keysym. Modifier keys are counted per
// display so that pressing both Shift keys and releasing one keeps Shift on,
// whatever the server's state word says; the counters are resynchronised on
// every enter and leave.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <cstdlib>
#include <cstring>

#include "ext/exInput.h"
#include "ext/exKeyCodes.h"
#include "ext/exPrimUtil.h"
#include "plat/platform.h"
#include "plat/unxIdle.h"
#include "prim/prLinkRegistry.h"
#include "plat/x11Display.h"
#include "plat/x11Gui.h"

namespace {

// Reads X events and queues them for the engine, with most of the work spent on keys.
// pdDispatchEvent takes one event, passes it through the filters and branches by type; key events
// go through lookUp and translateKey, and dispatchKey then corrects the modifier word from
// counters in the display's record. That record also holds the modifier masks and key tables which
// initializeEvents fills, so it must run for a display before keys there translate fully, and
// again after a remapping. The two waiting functions at the end serve code that needs a particular
// event before it can go on.
constexpr uint32_t specialKey = 0x20000;
constexpr int lookupBufferSize = 512;

// One row of a table that ends with a zero keysym. initializeEvents stores its table as a flat
// array of KeySym pairs which translateKey reads as these rows, so both fields must have the size
// of a KeySym.
struct KeyCode2 {
  KeySym keysym;
  uint32_t code;
};

// Several keysyms may share a code: both Control keys give keyControl, and the keypad's arrows
// give the same codes as the main ones. The final zero row stops findCode.
const KeyCode2 fKeyMap[] = {
    {XK_Multi_key, keyMulti},    {XK_Home, keyHome},           {XK_Left, keyLeft},
    {XK_Right, keyRight},        {XK_Up, keyUp},               {XK_Down, keyDown},
    {XK_Prior, keyPageUp},       {XK_Next, keyPageDown},       {XK_End, keyEnd},
    {XK_Begin, keyBegin},        {XK_Insert, keyInsert},       {XK_Shift_L, keyShiftLeft},
    {XK_Shift_R, keyShiftRight}, {XK_Control_L, keyControl},   {XK_Control_R, keyControl},
    {XK_Caps_Lock, keyCapsLock}, {XK_Meta_L, keyMetaLeft},     {XK_Meta_R, keyMetaRight},
    {XK_Alt_L, keyAltLeft},      {XK_Alt_R, keyAltRight},      {XK_Help, keyHelp},
    {XK_Num_Lock, keyNumLock},   {XK_KP_F1, keyKpF1},          {XK_KP_F2, keyKpF2},
    {XK_KP_F3, keyKpF3},         {XK_KP_F4, keyKpF4},          {XK_KP_Home, keyHome},
    {XK_KP_Left, keyLeft},       {XK_KP_Up, keyUp},            {XK_KP_Right, keyRight},
    {XK_KP_Down, keyDown},       {XK_KP_Prior, keyPageUp},     {XK_KP_Next, keyPageDown},
    {XK_KP_End, keyEnd},         {XK_KP_Begin, keyBegin},      {XK_KP_Insert, keyInsert},
    {XK_KP_Delete, keyKpDelete}, {XK_ISO_Left_Tab, keyBackTab}, {XK_Mode_switch, keyAltRight},
    {XK_KP_Enter, keyKpEnter},
    {0, 0}};

// Vendor keys are listed by name because the numbers are looked up at run time; a name that Xlib
// does not know is skipped.
struct ExtraKeyName {
  const char *name;
  uint32_t code;
};
// Sun's F36 and F37 are the keys marked F11 and F12.
const ExtraKeyName extraKeyNames[] = {{"SunF36", keyF1 + 10},       {"SunF37", keyF1 + 11},
                                      {"hpBackTab", keyBackTab},    {"hpKP_BackTab", keyBackTab},
                                      {"hpInsertChar", keyInsert},  {"hpDeleteChar", keyDelete}};

// Stands in when no filter is set, so that canProcessEvent can be called without a null test.
int acceptAll(XEvent *) { return 1; }

// Lookup text goes here until an input method delivers more than fits; lookupBuffer then points to
// a malloc'ed block, which is kept for later lookups. The static array itself must not be passed
// to free.
char staticLookupBuffer[lookupBufferSize];
char *lookupBuffer = staticLookupBuffer;
int lookupBufferLength = lookupBufferSize;

// The range runs from XK_KP_Space to XK_KP_Equal and so takes in the keypad's digits, operators
// and navigation keys.
bool isKeypad(KeySym keysym) { return keysym >= 0xff80 && keysym <= 0xffbd; }

// 0 means not found, so no table row may use 0 as its code. A null table counts as empty, which
// covers a display without vendor keys.
uint32_t findCode(const KeyCode2 *table, KeySym keysym) {
  if (!table) return 0;
  for (; table->keysym; table++)
    if (table->keysym == keysym) return table->code;
  return 0;
}

// Builds the engine's modifier word from an X state. Button1Mask is bit 8, so the shift puts
// buttons 1 to 5 in bits 0 to 4: state 0x101 (button 1 and Shift) gives 1 | modShift. Meta and Alt
// sit on modifier rows that differ between servers, so they need the record's masks and are left
// out without one.
int modifierWordOf(DisplayResourceNode *record, unsigned state) {
  int word = (int)((state >> 8) & 0x1f);
  if (state & ShiftMask) word |= modShift;
  if (state & ControlMask) word |= modControl;
  if (record && (state & record->metaMask)) word |= modMeta;
  if (record && (state & record->altMask)) word |= modAlt;
  return word;
}

// A state word cannot tell one held Shift key from two, so a set bit becomes a count of 1.
void resetCounters(DisplayResourceNode *record, int word) {
  if (!record) return;
  record->shiftCount = (word & modShift) ? 1 : 0;
  record->controlCount = (word & modControl) ? 1 : 0;
  record->metaCount = (word & modMeta) ? 1 : 0;
  record->altCount = (word & modAlt) ? 1 : 0;
}

// One lookup of a key event's text and keysym. IM lookups record text as a
// conversion instead of answering it.
struct Lookup {
  KeySym keysym = NoSymbol;
  bool haveKeysym = false;
  // Points into lookupBuffer or a caller's variable and is not owned. Use it with length, and
  // before the next lookup overwrites the buffer.
  const char *text = nullptr;
  int length = 0;
  // True when the text came from XLookupString or was set by translateKey, so one byte of it is a
  // character. False for input-method text, which is recorded as a conversion.
  bool plain = true;
  // Set when the lookup gave neither text nor keysym, or when memory ran out.
  bool nothing = false;
};

Lookup lookUp(XKeyEvent *event, bool allowInputMethod) {
  Lookup l;
  // XmbLookupString is defined for key presses alone, so releases take the plain path even when
  // the window has an input context.
  XIC context = (allowInputMethod && event->type != KeyRelease) ? keyPressToXIC(event) : nullptr;
  if (context) {
    l.plain = false;
    Status status;
    int n = XmbLookupString(context, event, lookupBuffer, lookupBufferLength, &l.keysym, &status);
    // On overflow n is the size needed and no text has been delivered, so the same event is looked
    // up again with a larger buffer. For n = 700 the new buffer has 701 bytes.
    if (status == XBufferOverflow) {
      if (lookupBuffer != staticLookupBuffer) free(lookupBuffer);
      int want = n < lookupBufferSize ? lookupBufferSize : n + 1;
      lookupBuffer = (char *)malloc((size_t)want);
      if (!lookupBuffer) {
        // Goes back to the static buffer so that the next key still has a valid one; just this key
        // is lost.
        lookupBuffer = staticLookupBuffer;
        lookupBufferLength = lookupBufferSize;
        l.nothing = true;
        return l;
      }
      lookupBufferLength = want;
      n = XmbLookupString(context, event, lookupBuffer, lookupBufferLength, &l.keysym, &status);
    }
    // The status decides which outputs hold anything: the keysym is undefined after XLookupChars,
    // and the text is unset after XLookupKeySym.
    switch (status) {
      case XLookupKeySym: l.haveKeysym = true; break;
      case XLookupBoth:
        l.haveKeysym = true;
        l.text = lookupBuffer;
        l.length = n;
        break;
      case XLookupChars:
        l.text = lookupBuffer;
        l.length = n;
        break;
      default: l.nothing = true; break;
    }
    return l;
  }
  int n = XLookupString(event, lookupBuffer, lookupBufferLength, &l.keysym, nullptr);
  l.text = lookupBuffer;
  l.length = n;
  l.haveKeysym = l.keysym != NoSymbol;
  return l;
}

// Answers a Character, a SmallInteger or 0 (nothing).
Oop translateKey(DisplayResourceNode *record, XKeyEvent *event, bool allowInputMethod) {
  // Tries a special code first, then a one-byte character, then the negated keysym. Input-method
  // text leaves through recordConversion instead of the answer.
  Lookup l = lookUp(event, allowInputMethod);
  if (l.nothing) return 0;
  char one[1];
  int32_t keyCode = 0;
  if (l.haveKeysym) {
    KeySym keysym = l.keysym;
    // With Num_Lock on, a key whose lookup gave a non-keypad keysym may still have a keypad keysym
    // elsewhere in its row of the mapping. The keycode range is tested first because it indexes
    // the table.
    if (record && record->numLockMask && (event->state & record->numLockMask) && !isKeypad(keysym) &&
        record->keysyms && event->keycode >= (unsigned)record->minKeycode &&
        event->keycode <= (unsigned)record->maxKeycode) {
      // Rows are keysymsPerKeycode long and start at minKeycode: keycode 79 with a minimum of 8
      // and 4 per row begins at entry 284.
      KeySym *row = record->keysyms + (event->keycode - (unsigned)record->minKeycode) * (unsigned)record->keysymsPerKeycode;
      // There is no break, so the last keypad keysym in the row wins.
      for (int i = 0; i < record->keysymsPerKeycode; i++)
        if (isKeypad(row[i])) {
          keysym = row[i];
          // The low seven bits of these keysyms are ASCII: XK_KP_7 is 0xffb7 and gives 0x37, the
          // digit 7. XK_KP_Space would give 0, hence its own case.
          one[0] = keysym == XK_KP_Space ? ' ' : (char)(keysym & 0x7f);
          l.text = one;
          l.length = 1;
          l.plain = true;
        }
    }
    uint32_t code = 0;
    // Function keysyms are consecutive, so F3 becomes keyF1 + 2. The tables are searched for the
    // rest, the fixed one before the display's own.
    if (keysym >= XK_F1 && keysym <= XK_F35)
      code = (uint32_t)keysym - XK_F1 + keyF1;
    else if (!(code = findCode(fKeyMap, keysym)) && record)
      code = findCode((const KeyCode2 *)record->extraKeys, keysym);
    // The specialKey bit separates key codes from character codes. With it the text is dropped and
    // the code is the answer; a table code without it replaces the text by that one character.
    if (code & specialKey) {
      keyCode = (int32_t)code;
      l.text = nullptr;
      l.length = 0;
    } else if (code) {
      one[0] = (char)code;
      l.text = one;
      l.length = 1;
      l.plain = true;
    } else {
      // A fallback, used when no one-byte text exists: for the letter a this is -97, but its
      // one-byte text still wins below.
      keyCode = -(int32_t)keysym;
    }
    // Special codes are the positive ones here, so they return before the text is considered, also
    // when an input method did the lookup.
    if (keyCode > 0) return smallIntegerOop(keyCode);
  }
  if (l.plain) {
    // The cast keeps bytes above 127 positive: 0xE9 becomes character 233.
    if (l.length == 1) return characterOop((uint8_t)l.text[0]);
    return smallIntegerOop(keyCode);
  }
  // Even a single byte from the input method goes this way, as it is in the locale's encoding and
  // need not be a character code.
  if (l.length > 0) {
    recordConversion(event, l.text, l.length);
    return 0;
  }
  // Reached when the input method gave a keysym without text.
  return smallIntegerOop(keyCode);
}

// Stops at 0, so a release whose press went to another client does not leave the counter negative
// and swallow the next press.
void countModifier(int &counter, bool press) {
  counter += press ? 1 : -1;
  if (counter < 0) counter = 0;
}

void dispatchKey(DisplayResourceNode *record, XEvent *event) {
  XKeyEvent *key = &event->xkey;
  bool press = key->type == KeyPress;
  int word = modifierWordOf(record, key->state);
  // While menus are posted, keys that arrive at the grab window are readdressed to the first
  // posted menu. This is done before the pointer query, whose window coordinates are relative to
  // the new window.
  if (record && record->postedMenus && key->window == record->grabWindow) key->window = record->postedMenus->window;
  // Input methods can send key events with keycode 0, and some events carry no usable position.
  // The pointer's current place is filled in, unless the query fails.
  if (key->keycode == 0 || key->x_root < 0 || key->y_root < 0 || (key->x_root == 0 && key->y_root == 0)) {
    Window root, child;
    int rx, ry, wx, wy;
    unsigned mask;
    if (XQueryPointer(key->display, key->window, &root, &child, &rx, &ry, &wx, &wy, &mask)) {
      key->root = root;
      key->subwindow = child;
      key->x_root = rx;
      key->y_root = ry;
      key->x = wx;
      key->y = wy;
    }
  }
  Oop first = translateKey(record, key, true);
  // A modifier key updates its counter before the word is final.
  if (record && isSmallInteger(first)) {
    uint32_t code = (uint32_t)smallIntegerValue(first);
    int *counter = nullptr;
    int bit = 0;
    if (code == keyShiftLeft || code == keyShiftRight) counter = &record->shiftCount, bit = modShift;
    else if (code == keyControl) counter = &record->controlCount, bit = modControl;
    else if (code == keyMetaLeft || code == keyMetaRight) counter = &record->metaCount, bit = modMeta;
    else if (code == keyAltLeft || code == keyAltRight) counter = &record->altCount, bit = modAlt;
    if (counter) {
      countModifier(*counter, press);
      // X reports the state from before the event, so the key's own bit is set from the counter.
      // Pressing one Shift gives count 1 and sets modShift; with both held, releasing one goes
      // from 2 to 1 and the bit stays.
      word = *counter > 0 ? (word | bit) : (word & ~bit);
    }
  }
  // A raw 0 is no object, so the queue gets the SmallInteger 0 instead.
  if (first == 0) first = smallIntegerOop(0);
  Oop second = smallIntegerOop(0);
  // The second value is what the key gives without modifiers: Shift with a queues A first and a
  // second. It stays 0 when both agree, and for keycode 0, which names no physical key.
  if (key->keycode != 0) {
    // Works on a copy, so the raw event queued below keeps its real state. The input method is
    // bypassed, which keeps the same press from being fed to it twice.
    XKeyEvent plain = *key;
    plain.state = 0;
    Oop unmodified = translateKey(record, &plain, false);
    if (unmodified && unmodified != first) second = unmodified;
  }
  extendedQueueNewAscii(nullptr, (uint32_t)key->window, (uint32_t)key->time, key->x, key->y, key->x_root,
                        key->y_root, press, word, first, second, event);
}

// Queues an event other than a key. The second extra value is unused and set to 0.
void queue(InputEventKind kind, Window window, Time time, const int32_t *payload, Oop extra1, const XEvent *raw) {
  Oop extras[2] = {extra1, smallIntegerOop(0)};
  extendedQueueTypedEvent(nullptr, smallIntegerOop(kind), (uint32_t)window, (uint32_t)time, payload, extras, raw);
}

int ignoredErrorCode = 0;
// Set while setFocusIgnoringErrors runs and null otherwise. Errors from other requests are passed
// on to it.
XErrorHandler previousHandler = nullptr;

int swallowFocusErrors(Display *display, XErrorEvent *error) {
  if (error->request_code == 42) {  // X_SetInputFocus
    ignoredErrorCode = error->error_code;
    return 0;
  }
  return previousHandler ? previousHandler(display, error) : 0;
}

void dispatchButton(DisplayResourceNode *record, XEvent *event) {
  XButtonEvent *b = &event->xbutton;
  bool press = b->type == ButtonPress;
  // A click with button 1 gives the window the focus, except for override kinds, so clicking in
  // one of those leaves the focus where it is.
  if (press && b->button == 1) {
    int kind = xWindowType(b->display, b->window);
    if (!isOverrideKind(kind)) setFocusIgnoringErrors(b->display, b->window, b->time);
  }
  int word = modifierWordOf(record, b->state);
  // The state in a button event is from before the press or release, so the button's own bit is
  // corrected: pressing button 1 with nothing held gives bit 0 set. Higher buttons have no bit and
  // appear in the payload alone.
  if (b->button >= 1 && b->button <= 5) {
    int bit = 1 << (b->button - 1);
    word = press ? (word | bit) : (word & ~bit);
  }
  int32_t payload[5] = {b->x, b->y, b->x_root, b->y_root, (int32_t)b->button};
  queue(press ? iekButtonPress : iekButtonRelease, b->window, b->time, payload, smallIntegerOop(word), event);
}

void dispatchClientMessage(DisplayResourceNode *record, XEvent *event) {
  XClientMessageEvent *m = &event->xclient;
  // The format is checked because data.l is meaningful for 32-bit messages only.
  if (record && m->message_type == record->wmProtocols && m->format == 32) {
    Atom protocol = (Atom)m->data.l[0];
    if (protocol == record->wmDeleteWindow) {
      // The window is not closed here; the image receives a request and decides.
      queue(iekCloseRequest, m->window, 0, nullptr, smallIntegerOop(0), event);
      return;
    }
    // The second word of the message is the server time to use for the focus request. The message
    // is still queued below as an ordinary event.
    if (protocol == record->wmTakeFocus) setFocusIgnoringErrors(m->display, m->window, (Time)m->data.l[1]);
  }
  queue(iekOther, m->window, 0, nullptr, smallIntegerOop(0), event);
}

// Never null: it starts as acceptAll, and the setter puts acceptAll in place of a null hook.
CanProcessEventHook canProcessEvent = acceptAll;

}  // namespace

extern "C" {

// The window the pointer last entered, or 0 after a leave event.
Window activeWindow = 0;

void setFocusIgnoringErrors(Display *display, Window window, Time time) {
  // Lets errors of earlier requests reach the normal handler before it is replaced.
  XSync(display, False);
  previousHandler = XSetErrorHandler(swallowFocusErrors);
  XSetInputFocus(display, window, RevertToParent, time);
  // Errors arrive asynchronously. Without this round trip a failed focus request, for instance on
  // a window that is not viewable, would be reported after the old handler is back.
  XSync(display, False);
  XSetErrorHandler(previousHandler);
  previousHandler = nullptr;
}

// Answers the previous hook so that a caller can restore it later; null restores the default.
CanProcessEventHook OEsetCanProcessEventHook(CanProcessEventHook hook) {
  CanProcessEventHook previous = canProcessEvent;
  canProcessEvent = hook ? hook : acceptAll;
  return previous;
}

void pdDispatchEvent(Display *display) {
  XEvent event;
  // Blocks when the queue is empty, so call this when an event is known to be pending.
  XNextEvent(display, &event);
  if (!canProcessEvent(&event)) {
    // A requestor waits for an answer whatever the image filters.
    if (event.type == SelectionRequest) pdRequestSelection(&event);
    return;
  }
  // True means that the input method has consumed the event, so it must not be translated as well.
  if (XFilterEvent(&event, None)) return;
  DisplayResourceNode *record = findDisplay(display);
  Window window = event.xany.window;
  switch (event.type) {
    case KeyPress:
    case KeyRelease: dispatchKey(record, &event); return;
    case ButtonPress:
    case ButtonRelease: dispatchButton(record, &event); return;
    case MotionNotify: {
      XMotionEvent &m = event.xmotion;
      int32_t payload[5] = {m.x, m.y, m.x_root, m.y_root, modifierWordOf(record, m.state)};
      queue(iekMotion, window, m.time, payload, smallIntegerOop(0), &event);
      return;
    }
    case EnterNotify:
    case LeaveNotify: {
      XCrossingEvent &c = event.xcrossing;
      int word = modifierWordOf(record, c.state);
      // The counters can drift while the pointer is elsewhere and key events go to other clients;
      // the state of a crossing event sets them right again.
      resetCounters(record, word);
      activeWindow = event.type == EnterNotify ? window : 0;
      int32_t payload[5] = {c.x, c.y, c.x_root, c.y_root, word};
      queue(event.type == EnterNotify ? iekEnter : iekLeave, window, c.time, payload, smallIntegerOop(0), &event);
      return;
    }
    case Expose: {
      XExposeEvent &e = event.xexpose;
      int32_t payload[5] = {e.x, e.y, e.width, e.height, e.count};
      queue(iekExpose, window, 0, payload, smallIntegerOop(0), &event);
      return;
    }
    case UnmapNotify: {
      // For structure events the window in xany is the one that selected the event, which may be a
      // parent, so the unmapped window is read from its own field.
      Window unmapped = event.xunmap.window;
      // Must be read before the state is updated below, as it decides whether this counts as an
      // iconification.
      bool wasMapped = xWindowMapState(display, unmapped) & 1;
      // The unmap of the engine's own withdrawal while it moves the window
      // after learning its offset is no iconification.
      WindowResourceNode *node = findXWindow(unmapped, display);
      if (node && node->relocating) {
        // The flag covers a single unmap, so it is cleared once used and the next one counts
        // normally.
        node->relocating = 0;
        wasMapped = false;
      }
      if (wasMapped) noteIconificationState(display, unmapped, 1);
      unmapNotify(&event);
      queue(wasMapped ? iekIconified : iekOther, unmapped, 0, nullptr, smallIntegerOop(0), &event);
      return;
    }
    case MapNotify: {
      Window mapped = event.xmap.window;
      noteIconificationState(display, mapped, 0);
      mapNotify(&event);
      queue(iekMapped, mapped, 0, nullptr, smallIntegerOop(0), &event);
      return;
    }
    case ConfigureNotify: {
      XConfigureEvent &c = event.xconfigure;
      configureNotify(&event);
      int32_t payload[5] = {c.x, c.y, c.width, c.height, 0};
      queue(iekConfigure, c.window, 0, payload, smallIntegerOop(0), &event);
      return;
    }
    case SelectionClear:
      pdClearSelection(&event);
      queue(iekOther, window, 0, nullptr, smallIntegerOop(0), &event);
      return;
    case SelectionRequest:
      pdRequestSelection(&event);
      queue(iekOther, window, 0, nullptr, smallIntegerOop(0), &event);
      return;
    case ClientMessage: dispatchClientMessage(record, &event); return;
    case MappingNotify:
      // Refreshes Xlib's cached mapping first; initializeEvents then rebuilds the record's tables
      // from the new mapping.
      XRefreshKeyboardMapping(&event.xmapping);
      initializeEvents(display);
      queue(iekOther, window, 0, nullptr, smallIntegerOop(0), &event);
      return;
    default: queue(iekOther, window, 0, nullptr, smallIntegerOop(0), &event); return;
  }
}

// May be called again for the same display: the old tables are released before new ones are
// stored. A display without a record is ignored.
void initializeEvents(Display *display) {
  DisplayResourceNode *record = findDisplay(display);
  if (!record) return;
  free(record->extraKeys);
  record->extraKeys = nullptr;
  size_t known = 0;
  // Two entries per name and two for the terminator: six names need 14.
  KeySym found[2 * (sizeof extraKeyNames / sizeof extraKeyNames[0]) + 2];
  for (const ExtraKeyName &extra : extraKeyNames) {
    KeySym keysym = XStringToKeysym(extra.name);
    if (keysym == NoSymbol) continue;
    found[known++] = keysym;
    found[known++] = extra.code;
  }
  if (known) {
    found[known++] = 0;
    found[known++] = 0;
    record->extraKeys = (KeySym *)malloc(known * sizeof(KeySym));
    // After a failed malloc the table stays null, which findCode treats as empty, so the vendor
    // keys alone are lost.
    if (record->extraKeys) memcpy(record->extraKeys, found, known * sizeof(KeySym));
  }
  int minKeycode, maxKeycode;
  XDisplayKeycodes(display, &minKeycode, &maxKeycode);
  if (record->keysyms) XFree(record->keysyms);
  record->minKeycode = minKeycode;
  record->maxKeycode = maxKeycode;
  // Both ends count, hence the + 1: keycodes 8 to 255 make 248 rows.
  record->keysyms = XGetKeyboardMapping(display, (KeyCode)minKeycode, maxKeycode - minKeycode + 1,
                                        &record->keysymsPerKeycode);
  if (!record->keysyms) record->keysymsPerKeycode = 0;
  // A remap may move Meta, Alt and Num_Lock to other rows: their old bits go.
  record->metaMask = record->altMask = record->numLockMask = 0;
  if (XModifierKeymap *map = XGetModifierMapping(display)) {
    // The first three rows, Shift, Lock and Control, have fixed meanings. The rows Mod1 to Mod5
    // are searched for the keys bound to them.
    for (int row = Mod1MapIndex; row <= Mod5MapIndex; row++)
      for (int k = 0; k < map->max_keypermod; k++) {
        KeyCode code = map->modifiermap[row * map->max_keypermod + k];
        // Unused places in a row hold keycode 0.
        if (!code) continue;
        KeySym keysym = XkbKeycodeToKeysym(display, code, 0, 0);
        // Row numbers match the bits of an event's state: Mod1 is row 3, and 1 << 3 is 8, which is
        // Mod1Mask.
        unsigned bit = 1u << row;
        // Meta and Alt collect all their rows, while Num_Lock keeps the last row found. A key
        // counts by its unshifted keysym.
        if (keysym == XK_Meta_L || keysym == XK_Meta_R) record->metaMask |= bit;
        if (keysym == XK_Alt_L || keysym == XK_Alt_R) record->altMask |= bit;
        if (keysym == XK_Num_Lock) record->numLockMask = bit;
      }
    XFreeModifiermap(map);
  }
}

// Queues an enter event made up for the root window, with no raw X event, so the image learns the
// current pointer position and modifiers. Root and window coordinates are the same here.
void updateMetaState(Display *display) {
  Window root, child;
  int rx = 0, ry = 0, wx, wy;
  unsigned mask = 0;
  XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rx, &ry, &wx, &wy, &mask);
  DisplayResourceNode *record = findDisplay(display);
  int word = modifierWordOf(record, mask);
  int32_t payload[5] = {rx, ry, rx, ry, word};
  queue(iekEnter, DefaultRootWindow(display), 0, payload, smallIntegerOop(0), nullptr);
  resetCounters(record, word);
}

namespace {
// Search terms and result for noteQueuedEvent, passed through Xlib's untyped argument.
struct QueuedEventWanted {
  Window window;
  int type;
  unsigned long since;
  bool found;
};

// Notes a match and answers False, so that XCheckIfEvent scans the whole
// queue and takes nothing out of it.
Bool noteQueuedEvent(Display *, XEvent *event, XPointer arg) {
  auto *wanted = (QueuedEventWanted *)arg;
  // Compares serials by signed difference, which still works when the counter wraps: with 32-bit
  // serials, since 0xfffffffe and serial 1 differ by 3, so the event counts as later.
  if (event->type == wanted->type && event->xany.window == wanted->window &&
      (long)(event->xany.serial - wanted->since) >= 0)
    wanted->found = true;
  return False;
}
}  // namespace

// Waits until a matching event is in Xlib's queue and leaves it there for normal dispatch. Answers
// 1 when found and 0 on timeout; with a timeout of 0 or less the queue is still scanned once.
int waitForQueuedXEvent(Display *display, Window window, int type, unsigned long since, int timeoutMs) {
  uint64_t deadline = pdMicrosecondClock() + (uint64_t)(timeoutMs > 0 ? timeoutMs : 0) * 1000;
  QueuedEventWanted wanted{window, type, since, false};
  for (;;) {
    XEvent unused;
    XCheckIfEvent(display, &unused, noteQueuedEvent, (XPointer)&wanted);
    if (wanted.found) return 1;
    uint64_t now = pdMicrosecondClock();
    if (now >= deadline) return 0;
    int ready = 0;
    // Rounds up to whole milliseconds, so 400 microseconds left wait 1 ms; rounding down would
    // give 0 and make the loop spin until the deadline.
    waitForIOWithTimeout(ConnectionNumber(display), 1, &ready, (int)((deadline - now + 999) / 1000));
  }
}

// Takes the matching event out of the queue and hands it to the caller, so it does not pass
// through pdDispatchEvent. Other events remain queued in order.
int waitForXEvent(Display *display, Window window, int type, XEvent *event, int timeoutMs) {
  uint64_t deadline = pdMicrosecondClock() + (uint64_t)(timeoutMs > 0 ? timeoutMs : 0) * 1000;
  for (;;) {
    if (XCheckTypedWindowEvent(display, window, type, event)) return 1;
    uint64_t now = pdMicrosecondClock();
    if (now >= deadline) return 0;
    int ready = 0;
    waitForIOWithTimeout(ConnectionNumber(display), 1, &ready, (int)((deadline - now + 999) / 1000));
  }
}

void initX11EventPrims(void) {
  // Publishes the setter's address under its name, so that it can be looked up and called from
  // outside the engine.
  UPRegisterSymbolAndHandle("OEsetCanProcessEventHook", (uint32_t)(uintptr_t)OEsetCanProcessEventHook);
}

}  // extern "C"

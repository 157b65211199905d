// Selections and cut buffers: the engine as owner and as requestor.
//
// Each display's Smalltalk window (unmapped) owns the selections the image
// takes and receives the replies to its requests. As owner the engine
// answers SelectionRequest events inside event dispatch; texts larger than
// the transfer size go out incrementally (INCR), one piece per deletion of
// the requestor's property. As requestor it converts to STRING and gathers
// INCR answers piece by piece. Every wait is bounded by selectionTimeout:
// a peer that stops answering costs at most that long per wait.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "ext/exError.h"
#include "ext/exPrimUtil.h"
#include "mman/mmRegistry.h"
#include "plat/x11Display.h"
#include "plat/x11Gui.h"

// Moves text between the image and other X clients through one state block per display, which
// pdInitSelection creates and the other entry points find again through contextOf. pdSetSelection
// copies the text and claims selections; pdRequestSelection later serves it by way of convert, and
// sendIncrementally finishes the transfers that convert has only announced. In the other direction
// pdGetSelection runs fetchSelection, which leaves its text in state->fetched until a string
// object is made from it. Both directions share the owned buffer, so code that frees or replaces
// it must first look at fetched, which may point to the same memory.
static const char reportedPath[] = "src/plat/x11Selection";

// Bits of SelectionState::owned. They combine because one text can back several selections:
// holding PRIMARY and CLIPBOARD together gives 1 + 4 = 5.
constexpr int ownsPrimary = 1, ownsSecondary = 2, ownsClipboard = 4;

// One block per display, held by the display record. It comes from calloc and goes with free, so
// members must stay plain data for which all zero bits are a valid start.
struct SelectionState {
  Atom clipboard, atomPair, incr, length, multiple, targets, timestamp, sunFirst, sunFirstUnit, sunLast, sunLastUnit,
      sunYield, text, string;
  int owned;
  // Allocated with malloc and kept when ownership ends, so that the next text can reuse it.
  char *ownedText;  // NUL-terminated
  // The capacity must stay greater than the length, because the terminating NUL needs a byte too.
  uint32_t ownedLength, ownedCapacity;
  // Server time at which the selections were claimed; zero makes convert refuse a TIMESTAMP
  // request.
  Time ownedTime;
  char *fetched;  // the owned buffer itself or a buffer from another client
  uint32_t fetchedLength;
  // A maxCutBufferLength of zero or less turns cut buffers off, and an incrTransferSize of zero or
  // less turns incremental sending off.
  long timeoutMs, maxCutBufferLength, incrTransferSize;
};

namespace {

// Pairs an atom's name with the member that receives it, so that pdInitSelection can intern the
// whole table in one loop.
struct Names {
  const char *name;
  Atom SelectionState::*atom;
};
const Names atomNames[] = {{"CLIPBOARD", &SelectionState::clipboard},
                           {"ATOM_PAIR", &SelectionState::atomPair},
                           {"INCR", &SelectionState::incr},
                           {"LENGTH", &SelectionState::length},
                           {"MULTIPLE", &SelectionState::multiple},
                           {"TARGETS", &SelectionState::targets},
                           {"TIMESTAMP", &SelectionState::timestamp},
                           {"_SUN_SELN_FIRST", &SelectionState::sunFirst},
                           {"_SUN_SELN_FIRST_UNIT", &SelectionState::sunFirstUnit},
                           {"_SUN_SELN_LAST", &SelectionState::sunLast},
                           {"_SUN_SELN_LAST_UNIT", &SelectionState::sunLastUnit},
                           {"_SUN_SELN_YIELD", &SelectionState::sunYield},
                           {"TEXT", &SelectionState::text},
                           {"STRING", &SelectionState::string}};

// Borrowed pointers, looked up afresh by each entry point; nothing here is owned.
struct Context {
  Display *display;
  DisplayResourceNode *record;
  SelectionState *state;
};

// False for an unregistered display and also when pdInitSelection could not allocate the state.
// The caller must then leave c.state alone, as it is null.
bool contextOf(Display *display, Context &c) {
  c.display = display;
  c.record = findDisplay(display);
  c.state = c.record ? c.record->selection : nullptr;
  return c.state != nullptr;
}

// Bounds only the first reservation for an INCR answer, at 1048576 bytes; the gathered text may
// grow beyond it.
constexpr size_t incrReserveLimit = 1 << 20;

// XMaxRequestSize counts 4-byte units, and the 100 bytes taken off leave room for the request's
// own header. A limit of 65535 units gives 262140 - 100 = 262040 bytes.
long maxPieceBytes(Display *display) { return (long)XMaxRequestSize(display) * 4 - 100; }

// The fetched text is freed only if it is a separate buffer. When the engine fetched its own
// selection, fetched is ownedText itself, and freeing it here would leave the owner with a
// dangling pointer.
void releaseFetched(SelectionState *s) {
  if (s->fetched && s->fetched != s->ownedText) free(s->fetched);
  s->fetched = nullptr;
  s->fetchedLength = 0;
}

// Writes a property in pieces the server accepts; on BadAlloc the property
// is deleted and the write fails.
bool writeProperty(Display *display, Window window, Atom property, Atom type, int format, const void *data,
                   size_t items) {
  // Xlib takes format 32 items as C longs whatever their size, so the step through the caller's
  // memory is sizeof(long) and not 4.
  size_t itemBytes = format == 8 ? 1 : format == 16 ? 2 : sizeof(long);
  size_t pieceItems = (size_t)maxPieceBytes(display) / itemBytes;
  const auto *bytes = (const unsigned char *)data;
  size_t done = 0;
  // The body runs at least once, so zero items still create an empty property. The end of an INCR
  // transfer and the answer to _SUN_SELN_YIELD rely on that. With 262040-byte pieces, 600000 bytes
  // go out as 262040, 262040 and 75920.
  do {
    size_t n = items - done < pieceItems ? items - done : pieceItems;
    // Cleared for each piece, so that the test below speaks of this piece and not of an earlier
    // failure.
    pdClearAllocErrorFlag(display);
    // The first piece replaces whatever the property held; later ones must append or they would
    // wipe out their predecessors.
    XChangeProperty(display, window, property, type, format, done == 0 ? PropModeReplace : PropModeAppend,
                    bytes + done * itemBytes, (int)n);
    if (pdAllocErrorOccurred(display)) {
      XDeleteProperty(display, window, property);
      return false;
    }
    done += n;
  } while (done < items);
  return true;
}

// Appends to a buffer that a peer's data size; false when it cannot grow.
bool appendBytes(std::vector<unsigned char> &to, const unsigned char *from, size_t n) {
  // Growing the vector can throw on a size chosen by another client. The exception is turned into
  // a result here so that it does not unwind through the event code.
  try {
    to.insert(to.end(), from, from + n);
    return true;
  } catch (const std::exception &) {
    return false;
  }
}

enum ReadStatus { readOk = 0, readWrongType = 8, readNoMemory = 11, readFailed = 1 };

// Reads a whole property of any type; the data in bytes (format 32 values as
// C longs). A type other than the expected one fails unless it is INCR and
// INCR is allowed.
ReadStatus readProperty(Context &c, Window window, Atom property, bool remove, Atom expected, bool allowIncr,
                        Atom &type, std::vector<unsigned char> &out, int &format) {
  out.clear();
  // XGetWindowProperty counts its offset and length in 32-bit units whatever the property's
  // format, hence the division by 4.
  long pieceLongs = maxPieceBytes(c.display) / 4;
  long offset = 0;
  unsigned long after = 0;
  do {
    unsigned long count = 0;
    unsigned char *data = nullptr;
    if (XGetWindowProperty(c.display, window, property, offset, pieceLongs, False, AnyPropertyType, &type, &format,
                           &count, &after, &data) != Success) {
      return readFailed;
    }
    // Success with type None means that the property does not exist, which is different from a
    // property that exists and is empty.
    if (type == None) {
      if (data) XFree(data);
      return readFailed;
    }
    // Xlib hands format 16 data back as shorts and format 32 data as longs, so the size in memory
    // can differ from the size on the wire.
    size_t itemBytes = format == 8 ? 1 : format == 16 ? sizeof(short) : sizeof(long);
    size_t bytes = count * itemBytes;
    bool stored = data ? appendBytes(out, data, bytes) : true;
    if (data) XFree(data);
    if (!stored) return readNoMemory;
    // Advances in 32-bit units of the wire format: 262040 items of format 8 make 262040 * 8 / 32 =
    // 65510. A piece with more data after it is full, so the division leaves no remainder.
    offset += (long)(count * (size_t)format / 32);
  } while (after > 0);
  bool incr = allowIncr && type == c.state->incr;
  // The type is judged after reading, as the request accepted any type. On a mismatch the property
  // stays on the window.
  if (expected != AnyPropertyType && type != expected && !incr) return readWrongType;
  // An INCR announcement is left in place, because deleting it tells the owner to start sending
  // and the reader must be listening first.
  if (remove && !incr) XDeleteProperty(c.display, window, property);
  return readOk;
}

// Empties the queue of property changes for this window without waiting. It takes those of every
// property, so call it before the action whose notification is wanted, not after.
void discardPropertyNotifies(Display *display, Window window) {
  XEvent event;
  while (XCheckTypedWindowEvent(display, window, PropertyNotify, &event)) {
  }
}

// Adds PropertyChangeMask to our mask on a window; false when the mask
// cannot be read.
bool watchProperties(Display *display, Window window, long &saved, const char *note) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes)) {
    doReportError(note, 0x14100, reportedPath, __LINE__);
    return false;
  }
  // XSelectInput replaces this client's whole mask on the window, so the old mask is kept in the
  // new one and handed back for restoring. On failure saved is not touched.
  saved = attributes.your_event_mask;
  XSelectInput(display, window, saved | PropertyChangeMask);
  return true;
}

// Waits for a PropertyNotify of one property in one state.
bool waitForProperty(Context &c, Window window, Atom property, int state, XEvent &event) {
  // Changes to other properties, or of the other kind, are passed over and start a new wait, so
  // the timeout applies to each event and not to the whole loop.
  for (;;) {
    if (!waitForXEvent(c.display, window, PropertyNotify, &event, (int)c.state->timeoutMs)) return false;
    if (event.xproperty.atom == property && event.xproperty.state == state) return true;
  }
}

// Answers 0 for a selection the engine does not deal with, which makes pdRequestSelection refuse
// it. The extra test keeps None from matching a CLIPBOARD atom that could not be interned.
int ownedBitOf(Context &c, Atom selection) {
  if (selection == XA_PRIMARY) return ownsPrimary;
  if (selection == XA_SECONDARY) return ownsSecondary;
  if (selection == c.state->clipboard && selection) return ownsClipboard;
  return 0;
}

// The text is emptied only when the last selection is gone, since they share it. With owned at 5,
// losing PRIMARY leaves 4 and the text; losing CLIPBOARD then gives 0 and empties it. The fetched
// pointer goes first, as it may refer to that text.
void dropOwnership(Context &c, Atom selection) {
  c.state->owned &= ~ownedBitOf(c, selection);
  releaseFetched(c.state);
  if (!c.state->owned && c.state->ownedText) {
    c.state->ownedText[0] = 0;
    c.state->ownedLength = 0;
  }
}

// Fetches one selection into state->fetched; false when nothing came.
bool fetchSelection(Context &c, Atom selection) {
  SelectionState *s = c.state;
  Window owner = XGetSelectionOwner(c.display, selection);
  if (owner == None) return false;
  Window self = c.record->smalltalkWindow;
  if (owner == self) {
    // An empty text of our own counts as nothing fetched, so pdGetSelection can go on to its next
    // source.
    if (!s->ownedText || s->ownedLength == 0) return false;
    // Our own text is used in place, with no conversion through the server. This is the case in
    // which fetched aliases ownedText.
    s->fetched = s->ownedText;
    s->fetchedLength = s->ownedLength;
    return true;
  }
  Atom property = XA_STRING;
  // Removes what an earlier, unfinished conversion may have left, so that it cannot be read as
  // this answer.
  XDeleteProperty(c.display, self, property);
  XConvertSelection(c.display, selection, XA_STRING, property, self, CurrentTime);
  XFlush(c.display);
  XEvent event;
  if (!waitForXEvent(c.display, self, SelectionNotify, &event, (int)s->timeoutMs)) return false;
  // A property of None is the owner's refusal.
  if (event.xselection.property == None || event.xselection.target != XA_STRING) return false;
  Atom type;
  int format;
  std::vector<unsigned char> data;
  if (readProperty(c, self, event.xselection.property, true, XA_STRING, true, type, data, format) != readOk)
    return false;
  if (type == XA_STRING) {
    // The extra byte holds the NUL and also keeps the request above zero bytes when the selection
    // is empty.
    char *text = (char *)malloc(data.size() + 1);
    if (!text) return false;
    memcpy(text, data.data(), data.size());
    text[data.size()] = 0;
    s->fetched = text;
    s->fetchedLength = (uint32_t)data.size();
    return true;
  }
  // INCR: the announced size is a lower bound; pieces follow each deletion.
  // It comes from the peer, so it only sizes the buffer up to a bound: the
  // buffer grows with what actually arrives.
  size_t announced = data.size() >= sizeof(long) ? (size_t)(unsigned long)*(const long *)data.data() : 0;
  std::vector<unsigned char> gathered;
  try {
    // An announcement of 5000000 bytes reserves 1048576; one of 3000 reserves 3000.
    gathered.reserve(announced < incrReserveLimit ? announced : incrReserveLimit);
  } catch (const std::exception &) {
    return false;
  }
  long saved = 0;
  // The order matters from here: watch the property, drop old notifications, then delete the
  // announcement. Deleting it first would let the owner store a piece before we listen, and its
  // notification would be missed.
  bool watching = watchProperties(c.display, self, saved, "Can't read event mask for the selection window.");
  discardPropertyNotifies(c.display, self);
  XDeleteProperty(c.display, self, property);
  XFlush(c.display);
  bool complete = false;
  for (;;) {
    if (!waitForProperty(c, self, property, PropertyNewValue, event)) break;
    std::vector<unsigned char> piece;
    // readProperty deletes the piece, which asks the owner for the next
    // one; deleting again here could remove that next piece unread.
    if (readProperty(c, self, property, true, AnyPropertyType, false, type, piece, format) != readOk) break;
    // The deletion is still in Xlib's output buffer; sending it now lets the owner go on while we
    // wait.
    XFlush(c.display);
    // A piece of zero length is the INCR end mark. A transfer that stops in any other way leaves
    // complete false, and the partial text is thrown away.
    if (piece.empty()) {
      complete = true;
      break;
    }
    if (!appendBytes(gathered, piece.data(), piece.size())) break;
  }
  if (watching) XSelectInput(c.display, self, saved);
  if (!complete) return false;
  char *text = (char *)malloc(gathered.size() + 1);
  if (!text) return false;
  memcpy(text, gathered.data(), gathered.size());
  text[gathered.size()] = 0;
  s->fetched = text;
  s->fetchedLength = (uint32_t)gathered.size();
  return true;
}

// A transfer that convert has announced but not yet sent. The requestor is the same for the whole
// request and is passed separately.
struct IncrTransfer {
  Atom property, target;
};

// Stores the answer for one target, or returns false to refuse it. For a long text it stores only
// the INCR announcement and adds an entry to transfers, which the caller must complete after its
// SelectionNotify.
bool convert(Context &c, Window requestor, Atom selection, Atom target, Atom property,
             std::vector<IncrTransfer> &transfers) {
  SelectionState *s = c.state;
  if (target == XA_STRING || target == s->text) {
    // Incremental sending starts only above the transfer size: with a size of 100, a text of 100
    // bytes goes whole and one of 101 is announced.
    if (s->incrTransferSize > 0 && s->incrTransferSize < (long)s->ownedLength) {
      long size = (long)s->ownedLength;
      if (!writeProperty(c.display, requestor, property, s->incr, 32, &size, 1)) return false;
      transfers.push_back({property, target});
      return true;
    }
    return writeProperty(c.display, requestor, property, target, 8, s->ownedText, s->ownedLength);
  }
  if (target == s->timestamp) {
    if (!s->ownedTime) return false;
    long time = (long)s->ownedTime;
    return writeProperty(c.display, requestor, property, target, 32, &time, 1);
  }
  if (target == s->targets) {
    // Must be kept in step with the branches below and with MULTIPLE, which pdRequestSelection
    // handles before it comes here. The count passed along has to match too.
    long list[11] = {(long)s->length,   (long)s->multiple, (long)s->targets, (long)s->timestamp,
                     (long)s->sunFirst, (long)s->sunFirstUnit, (long)s->sunLast, (long)s->sunLastUnit,
                     (long)s->sunYield, (long)s->text, (long)s->string};
    return writeProperty(c.display, requestor, property, target, 32, list, 11);
  }
  // The remaining number targets share one format 32 answer. A text of 12 bytes gives length 12,
  // first 0 and last 11; an empty one gives last -1.
  long value;
  if (target == s->length)
    value = (long)s->ownedLength;
  else if (target == s->sunFirst || target == s->sunFirstUnit)
    value = 0;
  else if (target == s->sunLast || target == s->sunLastUnit)
    value = (long)s->ownedLength - 1;
  else if (target == s->sunYield) {
    // Ownership is given up on the server with the time it was taken, then dropped locally. The
    // empty property that follows tells the requestor that the request was carried out.
    if (s->ownedTime) {
      XSetSelectionOwner(c.display, selection, None, s->ownedTime);
      s->ownedTime = 0;
    }
    dropOwnership(c, selection);
    return writeProperty(c.display, requestor, property, target, 8, "", 0);
  } else
    return false;
  return writeProperty(c.display, requestor, property, target, 32, &value, 1);
}

// Ends a request. The requestor matches the answer by selection, target and time, so these are
// copied from its request; a property of None means refusal.
void sendNotify(Context &c, const XSelectionRequestEvent &request, Atom property) {
  XEvent reply{};
  reply.xselection.type = SelectionNotify;
  reply.xselection.display = c.display;
  reply.xselection.requestor = request.requestor;
  reply.xselection.selection = request.selection;
  reply.xselection.target = request.target;
  reply.xselection.property = property;
  reply.xselection.time = request.time;
  XSendEvent(c.display, request.requestor, False, 0, &reply);
  XFlush(c.display);
}

// The first deletion awaited is that of the announcement. With 250 bytes and a size of 100 the
// writes are 100, 100, 50 and 0, each after one deletion.
void sendIncrementally(Context &c, Window requestor, const IncrTransfer &transfer) {
  SelectionState *s = c.state;
  uint32_t offset = 0;
  for (;;) {
    XEvent event;
    if (!waitForProperty(c, requestor, transfer.property, PropertyDelete, event)) {
      // The peer has stopped reading, so the unread piece is taken off its window.
      XDeleteProperty(c.display, requestor, transfer.property);
      return;
    }
    uint32_t n = s->ownedLength - offset;
    if ((long)n > s->incrTransferSize) n = (uint32_t)s->incrTransferSize;
    if (!writeProperty(c.display, requestor, transfer.property, transfer.target, 8, s->ownedText + offset, n)) return;
    XFlush(c.display);
    // Tested after the write, because the empty property has to reach the requestor as the end
    // mark.
    if (n == 0) return;
    offset += n;
  }
}

}  // namespace

extern "C" {

// If the state cannot be allocated, the record keeps no selection state and the other entry points
// return early through contextOf.
void pdInitSelection(Display *display) {
  DisplayResourceNode *record = findDisplay(display);
  if (!record) return;
  auto *s = (SelectionState *)calloc(1, sizeof(SelectionState));
  if (!s) return;
  record->selection = s;
  long defaultSize = maxPieceBytes(display);
  s->timeoutMs = 5000;
  // Defaults go in before the resource lookups, which receive the addresses of these fields.
  s->maxCutBufferLength = s->incrTransferSize = defaultSize;
  getLongIntegerX11Resource(display, "selectionTimeout", "SelectionTimeout", &s->timeoutMs);
  if (s->timeoutMs < 0) s->timeoutMs = 0;
  getLongIntegerX11Resource(display, "maxCutBufferLength", "MaxCutBufferLength", &s->maxCutBufferLength);
  getLongIntegerX11Resource(display, "incrSelectionTransferSize", "IncrSelectionTransferSize",
                            &s->incrTransferSize);
  // XRotateBuffers fails unless all eight cut buffers exist. Appending nothing creates the absent
  // ones and leaves the contents of the others as they are. They live on the root window of screen
  // 0.
  if (s->maxCutBufferLength > 0) {
    Window root = RootWindow(display, 0);
    for (int i = 0; i < 8; i++)
      XChangeProperty(display, root, XA_CUT_BUFFER0 + (Atom)i, XA_STRING, 8, PropModeAppend,
                      (const unsigned char *)"", 0);
  }
  for (const Names &n : atomNames) {
    s->*n.atom = XInternAtom(display, n.name, False);
    if (!(s->*n.atom)) reportErrorf(0x12100, reportedPath, __LINE__, "Unable to obtain ATOM for %s.", n.name);
  }
}

// The fetched text goes first, since releaseFetched compares it with ownedText, which must still
// be valid then.
void pdFreeSelection(SelectionState *s) {
  if (!s) return;
  releaseFetched(s);
  free(s->ownedText);
  free(s);
}

// Gets the server's clock by appending nothing to a property of our own window: the value stays,
// but the server sends a PropertyNotify with its time. Answers 0 when the mask cannot be read or
// no event comes.
Time serverTimestamp(Display *display) {
  Context c;
  if (!contextOf(display, c)) return 0;
  Window self = c.record->smalltalkWindow;
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, self, &attributes)) {
    doReportError("Can't read event mask for the Smalltalk window.", 0x14100, reportedPath, __LINE__);
    return 0;
  }
  XSelectInput(display, self, attributes.your_event_mask | PropertyChangeMask);
  // An older notification still in the queue would give an outdated time.
  discardPropertyNotifies(display, self);
  XChangeProperty(display, self, XA_WM_HINTS, XA_WM_HINTS, 32, PropModeAppend, (const unsigned char *)"", 0);
  XFlush(display);
  XEvent event;
  Time time = 0;
  if (waitForXEvent(display, self, PropertyNotify, &event, (int)c.state->timeoutMs)) time = event.xproperty.time;
  XSelectInput(display, self, attributes.your_event_mask);
  return time;
}

void pdSetSelection(Display *display, const char *bytes, uint32_t length, int which) {
  Context c;
  if (!contextOf(display, c)) return;
  SelectionState *s = c.state;
  if (s->maxCutBufferLength > 0) {
    Window root = RootWindow(display, 0);
    // Moves the earlier texts up by one, buffer 0 to buffer 1 and so on, so that the write below
    // replaces only what was in the last one.
    XRotateBuffers(display, 1);
    // The cut buffer may get a shortened text; the selection itself keeps the full length.
    uint32_t n = (long)length > s->maxCutBufferLength ? (uint32_t)s->maxCutBufferLength : length;
    writeProperty(display, root, XA_CUT_BUFFER0, XA_STRING, 8, bytes, n);
  }
  // Equality also needs a new buffer because of the NUL. A first text of 50 bytes gives a capacity
  // of 150, which later holds texts of up to 149.
  if (!s->ownedText || length >= s->ownedCapacity) {
    char *buffer = (char *)malloc((size_t)length + 100);
    if (!buffer) return;
    // Cleared before the old buffer is freed, or the next releaseFetched would see two different
    // pointers and free it a second time.
    if (s->fetched == s->ownedText) s->fetched = nullptr, s->fetchedLength = 0;
    free(s->ownedText);
    s->ownedText = buffer;
    s->ownedCapacity = length + 100;
  }
  s->ownedTime = serverTimestamp(display);
  memcpy(s->ownedText, bytes, length);
  s->ownedText[length] = 0;
  s->ownedLength = length;
  Atom selections[2] = {None, None};
  if (which == 0) {
    selections[0] = XA_PRIMARY;
    selections[1] = s->clipboard;
  } else if (which == 1) {
    selections[0] = XA_PRIMARY;
  } else if (which == 2) {
    selections[0] = XA_SECONDARY;
  } else if (which == 3) {
    selections[0] = s->clipboard;
  }
  Window self = c.record->smalltalkWindow;
  for (Atom selection : selections) {
    if (selection == None) continue;
    XSetSelectionOwner(display, selection, self, s->ownedTime);
    // The server ignores a claim whose time is older than the current owner's, without an error.
    // Asking back is the way to know, and the bit is set only on proof.
    if (XGetSelectionOwner(display, selection) == self) s->owned |= ownedBitOf(c, selection);
  }
}

// Returns 1 when the outcome is settled, with the string or with nil if there was nothing to get,
// and 0 with an error object in *result when the string could not be allocated.
int pdGetSelection(Display *display, int which, Oop *result) {
  Context c;
  *result = nilOop();
  if (!contextOf(display, c)) return 1;
  SelectionState *s = c.state;
  releaseFetched(s);
  bool got = false;
  if (which == 0) {
    // The second source is asked only if PRIMARY gives nothing; cut buffer 0 comes last.
    got = fetchSelection(c, XA_PRIMARY) || fetchSelection(c, s->clipboard);
    if (!got) {
      int n = 0;
      char *bytes = XFetchBytes(display, &n);
      if (bytes) {
        // Copied because releaseFetched uses free, while memory from Xlib has to go back through
        // XFree.
        char *copy = (char *)malloc((size_t)n + 1);
        if (copy) {
          memcpy(copy, bytes, (size_t)n);
          copy[n] = 0;
          s->fetched = copy;
          s->fetchedLength = (uint32_t)n;
          got = true;
        }
        XFree(bytes);
      }
    }
  } else if (which == 1) {
    got = fetchSelection(c, XA_PRIMARY);
  } else if (which == 2) {
    got = fetchSelection(c, XA_SECONDARY);
  } else if (which == 3) {
    got = fetchSelection(c, s->clipboard);
  }
  if (!got) return 1;
  Oop string = STStringWithSize(s->fetched, s->fetchedLength);
  // Saved before the release sets it to zero, since the error object reports the size wanted.
  uint32_t length = s->fetchedLength;
  releaseFetched(s);
  if (!string) {
    *result = cloneErrorWith(PrimitiveErrorCodes(pfNoMemory), length);
    return 0;
  }
  *result = string;
  return 1;
}

void pdClearSelection(XEvent *event) {
  Context c;
  if (!contextOf(event->xselectionclear.display, c)) return;
  dropOwnership(c, event->xselectionclear.selection);
}

// Each path through here sends exactly one SelectionNotify, as the requestor is waiting for it
// even when refused.
void pdRequestSelection(XEvent *event) {
  Context c;
  const XSelectionRequestEvent &request = event->xselectionrequest;
  if (!contextOf(request.display, c)) return;
  SelectionState *s = c.state;
  if (!(s->owned & ownedBitOf(c, request.selection)) || !s->ownedText) {
    sendNotify(c, request, None);
    return;
  }
  std::vector<IncrTransfer> transfers;
  bool ok;
  Atom property = request.property;
  if (request.target == s->multiple) {
    Atom type;
    int format;
    std::vector<unsigned char> data;
    // MULTIPLE needs a property that lists pairs of target and property. It is read without
    // deletion, because the requestor looks at it again afterwards.
    ok = property != None &&
         readProperty(c, request.requestor, property, false, s->atomPair, false, type, data, format) == readOk &&
         format == 32 && (data.size() / sizeof(long)) % 2 == 0;
    if (ok) {
      auto *pairs = (long *)data.data();
      size_t count = data.size() / sizeof(long);
      bool replaced = false;
      for (size_t i = 0; i < count; i += 2) {
        // A refused pair does not fail the request: its property becomes None and the rest goes
        // on. Of (STRING, A) and (unknown, B), the list written back keeps A and has None in place
        // of B.
        size_t before = transfers.size();
        if (!convert(c, request.requestor, request.selection, (Atom)pairs[i], (Atom)pairs[i + 1], transfers)) {
          transfers.resize(before);
          pairs[i + 1] = None;
          replaced = true;
        }
      }
      if (replaced)
        ok = writeProperty(c.display, request.requestor, property, s->atomPair, 32, pairs, count);
    }
  } else {
    // Older clients send no property; the convention is to use the target's atom as the property
    // name.
    if (property == None) property = request.target;
    ok = convert(c, request.requestor, request.selection, request.target, property, transfers);
  }
  if (!ok || transfers.empty()) {
    sendNotify(c, request, ok ? property : None);
    return;
  }
  long saved = 0;
  // The mask is set before the SelectionNotify goes out, since the requestor may delete the
  // announcement as soon as it sees that event, and the first wait would miss the deletion.
  if (!watchProperties(c.display, request.requestor, saved, "Can't read event mask for the selection window.")) {
    sendNotify(c, request, None);
    return;
  }
  discardPropertyNotifies(c.display, request.requestor);
  sendNotify(c, request, property);
  // The transfers run one after another, each waiting for its own property.
  for (const IncrTransfer &transfer : transfers) sendIncrementally(c, request.requestor, transfer);
  XSelectInput(c.display, request.requestor, saved);
  XFlush(c.display);
}

void pdTerminateSelection(void) {}
// Nothing is left to do here, as pdGetSelection releases the fetched text before it returns.
void pdGetSelectionDone(void) {}

}  // extern "C"

// The input method's decisions on the GUI thread: what each window message
// does to the focus, composing and disabled state, and how a result string
// becomes input-method events. No Windows headers: built on Linux too
// (quelmar_ntlogic).
#pragma once
#include <cstdint>

// The composition and result strings are read into a buffer of this many bytes.
constexpr int32_t imeStringBytes = 512;

enum ImeSubKind : int32_t { imeResultStart = 5, imeResultUnits = 6, imeResultEnd = 7 };

struct ImeEventData {
  int32_t subKind;
  int32_t unit[4];  // -1 beyond the result's end; 0 in start and end
};

// The messages the input method looks at.
enum ImeMessage {
  imeMsgDestroy,          // the window goes away
  imeMsgActivate,         // activated (or a child activated)
  imeMsgDeactivateApp,    // the application lost activation
  imeMsgStartComposition,
  imeMsgEndComposition,
  imeMsgComposition,      // carries a result when resultFlag is set
  imeMsgOther
};

struct ImeState {
  uintptr_t focus;  // window with the composition focus, 0 for none
  bool composing;
  bool disabled;
};

// What the window procedure does after imeDecide.
enum ImeAction : uint32_t {
  imeDoNothing = 0,
  imeDoCancel = 1,       // cancel the composition (before the focus moves)
  imeDoPlaceWindow = 2,  // place the composition window at the spot
  imeDoPostResult = 4,   // read the result string and post its events
};

extern "C" {
// Updates the state for a message to window; sets *answerOne when the
// window procedure answers 1 at once; answers the actions (ImeAction bits).
uint32_t imeDecide(ImeState *state, ImeMessage message, uintptr_t window, bool resultFlag, bool *answerOne);
// The units in a string of which the system said it holds answerBytes bytes,
// read into a buffer of bufferBytes: never more than the buffer holds,
// nothing for an error (a negative answer).
int32_t imeStringUnits(int32_t answerBytes, int32_t bufferBytes);
// The events of a result of count units: start, one per group of four units,
// end. out holds imeEventCount(count) records; answers that count.
int32_t imeEventCount(int32_t count);
int32_t imeResultEvents(const uint16_t *units, int32_t count, ImeEventData *out);
}

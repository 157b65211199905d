// The input method on the GUI thread, without Windows headers (built on Linux
// too, into quelmar_ntlogic): what each window message does to the focus,
// composing and disabled state, how a result string becomes input-method
// events, and the operations behind the engine's entry points. The system's
// input-method calls are reached through ImeSystem, so the same code runs
// on the IMM32 calls (ntIme.cpp) and on fakes in the tests.
//
// Invariants: the state belongs to the GUI thread (every entry point passes
// its work there); a string read from the system never contributes more
// units than the buffer holds, whatever the system answers.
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
  bool disabled;    // composition messages are answered at once until the next placement
  int32_t spotX, spotY;  // where the composition window goes, client coordinates
};

// What the window procedure does after imeDecide.
enum ImeAction : uint32_t {
  imeDoNothing = 0,
  imeDoCancel = 1,       // cancel the composition (before the focus moves)
  imeDoPlaceWindow = 2,  // place the composition window at the spot
  imeDoPostResult = 4,   // read the result string and post its events
};

// The system's side. Windows are native handles as words; 0 is none.
struct ImeSystem {
  void *context;
  // Gives the window an input context (the default one when it has none)
  // and puts its composition window at x, y.
  void (*placeCompositionWindow)(void *context, uintptr_t window, int32_t x, int32_t y);
  // Associates no input context with the window.
  void (*detachInputContext)(void *context, uintptr_t window);
  // Sets the window's composition string to empty.
  void (*clearComposition)(void *context, uintptr_t window);
  // Reads the window's result string (result true) or its current
  // composition string into buffer, bytes long; answers what the system
  // answers (a byte count, or negative for an error).
  int32_t (*readString)(void *context, uintptr_t window, bool result, uint16_t *buffer, int32_t bytes);
  // Posts one input-method event for the window.
  void (*postEvent)(void *context, uintptr_t window, const ImeEventData *event);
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

// A message to window, carried out: answers 1 when the window procedure
// must answer 1 at once (the message stays away from the default procedure).
int32_t imeRespond(ImeState *state, const ImeSystem *system, ImeMessage message, uintptr_t window, bool resultFlag);
// Stores the spot and places the window's composition window there; clears
// the disabled flag. Answers 1.
int32_t imePlaceAt(ImeState *state, const ImeSystem *system, uintptr_t window, int32_t x, int32_t y);
// Sets the disabled flag and detaches the input context of the focus
// window, if any. Answers 1.
int32_t imeDisableFocus(ImeState *state, const ImeSystem *system);
// When composing with a focus window: reads the current composition string,
// empties it and posts it as a result. Answers the composing flag.
int32_t imeAccept(ImeState *state, const ImeSystem *system);
// When composing: empties the focus window's composition string. Answers
// the composing flag.
int32_t imeCancel(ImeState *state, const ImeSystem *system);
// Packs a point as the area keeps it: x in the low 16 bits, y in the high.
uint32_t imePackPoint(int32_t x, int32_t y);
}

// Input-method decisions and operations. While disabled, composition
// messages are answered at once so that the system's own composition window
// stays away; placing the composition window (an imeSetSpot) enables it
// again. Strings are read into a buffer of imeStringBytes and never taken
// beyond it.
#include "platpc/ntImeLogic.h"

extern "C" {

uint32_t imeDecide(ImeState *s, ImeMessage message, uintptr_t window, bool resultFlag, bool *answerOne) {
  *answerOne = false;
  switch (message) {
  case imeMsgDestroy:
    if (s->focus == window) s->focus = 0;
    return imeDoNothing;
  case imeMsgActivate: {
    uint32_t actions = s->composing ? imeDoCancel : imeDoNothing;
    s->focus = window;
    return actions;
  }
  case imeMsgDeactivateApp:
    s->focus = 0;
    return imeDoNothing;
  case imeMsgStartComposition:
    if (s->disabled) {
      *answerOne = true;
      return imeDoNothing;
    }
    s->composing = true;
    return imeDoPlaceWindow;
  case imeMsgEndComposition:
    if (s->disabled) {
      *answerOne = true;
      return imeDoNothing;
    }
    s->composing = false;
    return imeDoNothing;
  case imeMsgComposition:
    if (s->disabled) {
      *answerOne = true;
      return imeDoNothing;
    }
    if (!resultFlag) return imeDoNothing;
    *answerOne = true;
    return imeDoPostResult;
  case imeMsgOther:
    break;
  }
  return imeDoNothing;
}

int32_t imeStringUnits(int32_t answerBytes, int32_t bufferBytes) {
  if (answerBytes <= 0 || bufferBytes <= 0) return 0;
  return (answerBytes < bufferBytes ? answerBytes : bufferBytes) / 2;
}

int32_t imeEventCount(int32_t count) { return 2 + (count > 0 ? (count + 3) / 4 : 0); }

int32_t imeResultEvents(const uint16_t *units, int32_t count, ImeEventData *out) {
  int32_t n = 0;
  out[n++] = {imeResultStart, {0, 0, 0, 0}};
  for (int32_t i = 0; i < count; i += 4) {
    ImeEventData e{imeResultUnits, {-1, -1, -1, -1}};
    for (int32_t k = 0; k < 4 && i + k < count; k++) e.unit[k] = units[i + k];
    out[n++] = e;
  }
  out[n++] = {imeResultEnd, {0, 0, 0, 0}};
  return n;
}

}  // extern "C"

namespace {

// Posts what the system read into units (its answer in bytes) as a result:
// start, the units four at a time, end; never more than the buffer held.
void postResult(const ImeSystem *system, uintptr_t window, const uint16_t *units, int32_t answer) {
  ImeEventData events[2 + imeStringBytes / 8];
  int32_t n = imeResultEvents(units, imeStringUnits(answer, imeStringBytes), events);
  for (int32_t i = 0; i < n; i++) system->postEvent(system->context, window, &events[i]);
}

}  // namespace

extern "C" {

int32_t imeRespond(ImeState *s, const ImeSystem *system, ImeMessage message, uintptr_t window, bool resultFlag) {
  uintptr_t previousFocus = s->focus;
  bool answerOne;
  uint32_t actions = imeDecide(s, message, window, resultFlag, &answerOne);
  if (actions & imeDoCancel) {
    // The composition of the window losing the focus.
    uintptr_t newFocus = s->focus;
    s->focus = previousFocus;
    imeCancel(s, system);
    s->focus = newFocus;
  }
  if (actions & imeDoPlaceWindow) imePlaceAt(s, system, window, s->spotX, s->spotY);
  if (actions & imeDoPostResult) {
    uint16_t units[imeStringBytes / 2];
    postResult(system, window, units, system->readString(system->context, window, true, units, imeStringBytes));
  }
  return answerOne ? 1 : 0;
}

int32_t imePlaceAt(ImeState *s, const ImeSystem *system, uintptr_t window, int32_t x, int32_t y) {
  s->spotX = x;
  s->spotY = y;
  s->disabled = false;
  system->placeCompositionWindow(system->context, window, x, y);
  return 1;
}

int32_t imeDisableFocus(ImeState *s, const ImeSystem *system) {
  s->disabled = true;
  if (s->focus) system->detachInputContext(system->context, s->focus);
  return 1;
}

int32_t imeAccept(ImeState *s, const ImeSystem *system) {
  if (s->composing && s->focus) {
    uint16_t units[imeStringBytes / 2];
    int32_t answer = system->readString(system->context, s->focus, false, units, imeStringBytes);
    system->clearComposition(system->context, s->focus);
    postResult(system, s->focus, units, answer);
  }
  return s->composing ? 1 : 0;
}

int32_t imeCancel(ImeState *s, const ImeSystem *system) {
  if (s->composing && s->focus) system->clearComposition(system->context, s->focus);
  return s->composing ? 1 : 0;
}

uint32_t imePackPoint(int32_t x, int32_t y) { return ((uint32_t)x & 0xFFFF) | ((uint32_t)y << 16); }

}  // extern "C"

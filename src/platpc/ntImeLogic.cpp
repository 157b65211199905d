// Input-method decisions. While disabled, composition messages are answered
// at once so that the system's own composition window stays away; placing
// the composition window (an imeSetSpot) enables it again.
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

// The Windows herald window (ntHerald).
#pragma once

extern "C" {
// Shows the herald with the text (the pdHeraldScreen hook).
void pdHeraldScreenWindows(const char *text);
// pdTearDownHerald (ntGuiStart.h) removes it, from any thread; nothing when
// none is shown.
}

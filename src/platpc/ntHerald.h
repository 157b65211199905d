// The Windows herald window (ntHerald).
#pragma once

extern "C" {
// Shows the herald with the text (the pdHeraldScreen hook).
void pdHeraldScreenWindows(const char *text);
// Removes it, from any thread; nothing when none is shown (the
// pdInformSystemReady hook; the image's first window calls it too).
void pdTearDownHerald(void);
}

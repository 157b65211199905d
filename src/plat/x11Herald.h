// The herald screen: the splash window shown while an image starts.
#pragma once
#include <X11/Xlib.h>

extern "C" {
// The splash window while it is shown, else 0.
extern Window heraldWindow;
// Shows the splash titled with the first line of text (the pdHeraldScreen hook).
void pdHeraldScreenGUI(const char *text);
// Removes it (the pdInformSystemReady hook; also when a window is first mapped).
void pdTearDownHerald(void);
}

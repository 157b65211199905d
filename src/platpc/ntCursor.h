// Cursors of the Windows build (ntCursor): made from one-bit images (904),
// made current (707), freed (708), and shown as system cursors by name (744).
#pragma once
#include <windows.h>

extern "C" {
// The cursor shown over client areas, or null (no pointer shape); read by
// the window procedures on the GUI thread (declared for them, as an
// optional function, in ntGuiOptional.h).
HCURSOR currentCursorHandle(void);
// Clears the current cursor when it is the one released (the handle
// registry's release at exit).
void forgetCursorIfCurrent(void *cursor);
// Registers 707, 708, 744 and 904; reads the system cursor size.
void initCursorPrims(void);
// Moves the pointer to the screen point; answers what the system answers.
int pdMoveMouse(void *receiver, int x, int y);
}

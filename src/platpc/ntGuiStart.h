// What start-up and the GUI files of the Windows build agree on: start-up
// (ntWindowClasses.cpp) computes the virtual screen and registers the window
// classes with the GUI's window procedures; the GUI provides the procedures,
// the herald's teardown, and may clear the overlay's save-bits flag.
#pragma once
#include <windows.h>

#include <cstdint>

// The union of all monitors, computed before the classes are registered.
struct VirtualScreenBounds {
  int32_t left, top, right, bottom;
};

extern "C" {
extern VirtualScreenBounds virtualScreen;
// Class KLOR4 gets the save-bits style while this is set (it is, at
// registration; the canvas primitives' registrar may clear it afterwards).
extern int overlaySaveBits;

// The herald's picture and sound files as the system takes them (the
// options' wide text, or herald.bmp / herald.wav beside the program); the
// sound's is empty after -nosound. Set before the options end start-up.
extern wchar_t heraldBitmapPathW[260];
extern wchar_t heraldSoundPathW[260];

// Computes the virtual screen and registers KLOR1-KLOR5; answers 0 when a
// class cannot be registered.
int registerWindowClasses(void);

// Provided by the GUI.
LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);         // KLOR1, KLOR2
LRESULT CALLBACK popupWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);    // KLOR3
LRESULT CALLBACK commandWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);  // KLOR5
LRESULT CALLBACK overlayWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);  // KLOR4
// Removes the herald window, if any (report output and primitive 370).
void pdTearDownHerald(void);
// The window system's end (pdTerminateWindow, from vmExit).
void terminateWindowSystem(void);
}

// The numbers the image gives when it creates a window, which both window
// systems read alike: the window kind (the low 16 bits of the creation word)
// and the creation word's flag bits.
#pragma once
#include <cstdint>

enum WindowKind : int {
  wkPopup = 0,        // override-redirect popup (Windows: a popup that does not activate)
  wkTransient = 1,    // transient for its owner (or the active window)
  wkTopLevel = 2,     // plain top-level; also the kind of a window the engine does not know
  wkDialog = 3,       // modeless dialog
  wkModalDialog = 4,  // application-modal dialog
  wkToolWindow = 5,
  wkPopupMenu = 6,    // X11: grabs keyboard and pointer while posted
  wkTopBar = 7,       // X11: plain top-level; Windows: a layered bar when placed at y <= 0
};
constexpr int windowKinds = 8;
constexpr uint32_t windowKindMask = 0xffff;
constexpr int windowKindOf(uint32_t creationWord) { return (int)(creationWord & windowKindMask); }

// Flag bits of the creation word above the kind.
constexpr uint32_t windowUserPosition = 0x10000;  // position and size come from the user
constexpr uint32_t windowStartIconic = 0x20000;
constexpr uint32_t windowRaise = 0x40000;  // X11: raise after creation; Windows: topmost

// Windows that the window manager does not decorate or manage, nor give
// the focus to.
constexpr bool isOverrideKind(int kind) { return kind == wkPopup || kind == wkPopupMenu; }


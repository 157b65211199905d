// The vocabulary of input events that both window systems speak to the
// image: event kinds, the modifier word and the special key codes (answered
// as SmallIntegers in place of characters). The X11 layer maps keysyms and
// the Windows layer virtual keys onto these same codes.
#pragma once
#include <cstdint>

enum InputEventKind : int32_t {
  iekOther = 0,  // the raw event carries it
  iekKeyPress = 1,
  iekKeyRelease = 2,
  iekButtonPress = 3,
  iekButtonRelease = 4,
  iekMotion = 5,
  iekEnter = 6,          // Windows: activate
  iekLeave = 7,          // Windows: deactivate
  iekExpose = 8,
  iekConfigure = 9,
  iekCloseRequest = 10,
  iekIconified = 11,
  iekMapped = 12,        // Windows: restored or maximized
  // Windows only.
  iekSystemColors = 13,
  iekDestroyed = 14,
  iekWheel = 17,
  iekEndSessionQuery = 18,
  iekDoubleClick = 19,
  iekComposition = 20,
};

// ModifierWord bits. Buttons: X11 sets bits 0-4 for buttons 1-5; Windows
// sets 1 left, 2 middle, 4 right.
constexpr int32_t modShift = 0x100;
constexpr int32_t modControl = 0x200;
constexpr int32_t modMeta = 0x400;
constexpr int32_t modAlt = 0x800;
constexpr int32_t modButtonLeft = 1, modButtonMiddle = 2, modButtonRight = 4;

// Special key codes.
enum SpecialKey : uint32_t {
  keyMulti = 0x20000,
  keyHome = 0x20001,
  keyLeft = 0x20002,
  keyRight = 0x20003,
  keyUp = 0x20004,
  keyDown = 0x20005,
  keyPageUp = 0x20006,
  keyPageDown = 0x20007,
  keyEnd = 0x20008,
  keyBegin = 0x20009,
  keyKpF1 = 0x2000a,
  keyKpF2 = 0x2000b,
  keyKpF3 = 0x2000c,
  keyKpF4 = 0x2000d,
  keyInsert = 0x2000e,
  keyShiftLeft = 0x2000f,
  keyShiftRight = 0x20010,
  keyControl = 0x20011,
  keyCapsLock = 0x20012,
  keyMetaLeft = 0x20013,
  keyMetaRight = 0x20014,
  keyAltLeft = 0x20015,
  keyAltRight = 0x20016,  // also Mode_switch
  keyHelp = 0x20017,
  keyKpEnter = 0x20018,
  keyKpDelete = 0x2001a,
  keyNumLock = 0x2001b,
  keyBackTab = 0x2001c,
  keyF1 = 0x20020,        // F1 .. F35 follow on
};
constexpr uint32_t keyDelete = 127;  // the character DEL, not a special code

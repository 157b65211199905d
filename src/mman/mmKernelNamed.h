// The object memory's registered named objects: "showHerald",
// "IEEEFloatingPointPrimitives" (added by start-up) and "heraldString"
// (added with the snapshot primitives).
#pragma once
#include "ext/exEnviron.h"

extern "C" {
// What changing the floating-point mode needs of the translator: the map of
// every stable context's native pc to its bytecode pc (0 when that fails),
// and the discarding of all translated code. Null until the translator
// fills them; then there is nothing to map or discard.
extern int (*mapAllNPCsHook)(void);
extern void (*reInitNMethodsHook)(void);

// Adds "showHerald" and "IEEEFloatingPointPrimitives".
void addKernelNamedObjects(void);
// Adds "heraldString".
void addHeraldStringNamedObject(void);
// The setter of "IEEEFloatingPointPrimitives": true or false, else failure
// kind 5. Translated float code depends on the mode, so every frame becomes
// a context and the translated code is discarded before the mode changes.
Oop setIEEEFloatingPointPrimitives(Oop value, RegisteredNamedObject *record);
}

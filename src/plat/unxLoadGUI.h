// Binding of the window-system module: the engine hands the module the table
// of its hook variables once, at start-up (-gui, -guilib) or on the first call
// of a primitive in the numbers reserved for the GUI.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

struct InitFunction {
  void *address;  // the hook variable (for pdSizeOfEvent: the function itself)
  const char *name;
};

constexpr int initFunctionCount = 10;
constexpr int graphicsPlatformNameSize = 64;

enum GuiLoadState : int { guiNotTried = 0, guiEntryFailed = 1, guiBound = 2 };

using GuiEntry = int (*)(InitFunction *table, int count);

extern "C" {
extern InitFunction initFunctions[initFunctionCount];
extern const int guiSubsystemLinked;  // 1: the module is linked into the program
extern int guiLoadState;
extern char graphicsPlatformName[graphicsPlatformNameSize];

// The entry of the linked-in module.
GuiEntry initGUILink(void);
// Binds the module once: 0, or the failure value (entry 9: no entry found,
// tried again next time; entry 19: the entry answered failure, final).
Oop loadGUI(void);
void reserveOrLoadGUIPrimitives(void);
Oop primLoadGUIOnDemand(Oop receiver, uint32_t numArgs, uint32_t *returnSlot);
Oop primIdentifierString(Oop receiver);

// The module's entry (src/plat/x11Entry).
int initGUI(InitFunction *table, int count);
}

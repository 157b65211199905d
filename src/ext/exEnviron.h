// Registered named objects: C-side values that the image reads and writes by
// name (primitives 140-142), and the environment primitives (engine
// identification, the platform string encoding, the image's copy of
// PrimitiveErrorCodes).
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

// How a record keeps its value in C.
enum RegNameKind : uint8_t {
  rnSlotVariable = 0,   // int variable holding a registry slot
  rnSlotValue = 1,      // registry slot in the value word
  rnBytesVariable = 2,  // pointer variable to a byte buffer of `capacity` bytes
  rnCString = 3,        // pointer variable to a C string, or a fixed buffer of `capacity` bytes
  rnConstString = 4,    // pointer to a constant C string
  rnWideString = 5,     // pointer variable to a UTF-16 string (Windows only)
  rnOopVariable = 6,    // pointer to an oop variable
  rnFlagVariable = 7,   // pointer to an int flag
  rnFlagValue = 8,      // flag in the value word
  rnIntVariable = 9,    // pointer to an int variable
  rnIntValue = 10,      // int in the value word
};

struct RegisteredNamedObject;
// Answers 0 to accept the new value, or the failure value of primitive 140.
using RegSetter = Oop (*)(Oop value, RegisteredNamedObject *record);

struct RegisteredNamedObject {
  const char *name;
  void *value;  // the C variable or buffer, or the value itself (kinds 1, 8, 10)
  RegSetter setter;
  uint8_t nameLength;
  uint8_t kind;
  int16_t capacity;  // kind 2: bytes held; kind 3: fixed buffer size (0: pointer variable); signals: number
};

constexpr int maxRegisteredNamedObjects = 32;

// A record; the value word as a pointer to a variable or as a plain value.
inline RegisteredNamedObject namedObject(const char *name, RegNameKind kind, void *value, RegSetter setter,
                                         int16_t capacity = 0) {
  uint8_t length = 0;
  while (name[length]) length++;
  return {name, value, setter, length, kind, capacity};
}
inline void *namedValue(intptr_t word) { return (void *)word; }
inline intptr_t namedValueWord(const RegisteredNamedObject *record) { return (intptr_t)record->value; }

extern "C" {
extern RegisteredNamedObject *regNames[maxRegisteredNamedObjects];
extern int maxRegNameIndex;  // index of the last record
extern int acceptQuitEvents;

// Appends a record (a record already in the table is not added twice); a
// 33rd record is fatal.
void addRegisteredNamedObject(RegisteredNamedObject *record);
// The record of that name, or null.
RegisteredNamedObject *findRegisteredNamedObject(const char *name);

Oop regBoolean(Oop value, RegisteredNamedObject *record);
Oop regOopIntVar(Oop value, RegisteredNamedObject *record);
Oop regSemaphoreOrNil(Oop value, RegisteredNamedObject *record);
Oop regNop(Oop value, RegisteredNamedObject *record);
Oop regBytesOrNil(Oop value, RegisteredNamedObject *record);
Oop regStringOrNil(Oop value, RegisteredNamedObject *record);
#ifdef _WIN32
// regStringOrNil's checks; stores a new UTF-16 copy (kind 5).
Oop regWideStringOrNil(Oop value, RegisteredNamedObject *record);
// The image name of kind 5, from the command line or the default name.
extern const uint16_t *imageNameWide;
#endif

// Registers primitives 140, 141, 142, 302, 340, 341, 400 and 401.
void initEnvironmentPrimitives(void);
// Forgets the registry slots that records of kind 1 hold (a new object
// memory starts without them).
void forgetNamedObjectSlots(void);
}

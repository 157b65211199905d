// Registry contents that the image provides. Special indices 0-7, 19, 22, 24
// and 25 are fixed by the engine (inlined arithmetic, comparisons and
// identity; variable bindings); the others are this image's choice of
// frequent selectors.
#include "registryData.h"

#include "engineConstants.h"

namespace stc {

// Constant tables that pair numbers with names. A special selector is numbered by its position, so
// moving an entry in the first table changes what an index means, while the entries of the other
// two carry their slot and may stand in any order. The argument count beside each selector also
// tells the verifier how much a special send pops, so it has to match the selector: at:put:, at
// index 17, has 2.
const SpecialSelector specialSelectors[] = {
    {"+", 1},      {"-", 1},         {"<", 1},        {">", 1},          {"<=", 1},   {">=", 1},
    {"=", 1},      {"~=", 1},        {"*", 1},        {"/", 1},          {"\\\\", 1}, {"@", 1},
    {"bitShift:", 1}, {"//", 1},     {"bitAnd:", 1},  {"bitOr:", 1},     {"at:", 1},  {"at:put:", 2},
    {"size", 0},   {"~~", 1},        {"class", 0},    {"isNil", 0},      {"==", 1},   {"notNil", 0},
    {"value:", 1}, {"value", 0},     {"value:value:", 2}, {"x", 0},      {"y", 0},    {"new", 0},
    {"new:", 1},   {"next", 0},
};
// Computed here because the header declares the array without a bound, so other files cannot take
// its sizeof.
const int specialSelectorCount = sizeof(specialSelectors) / sizeof(specialSelectors[0]);

static_assert(sizeof(specialSelectors) / sizeof(specialSelectors[0]) == 32, "32 one-byte special sends");

// Linear search on the exact text, so the position found is the special index: "at:" gives 16, and
// a selector outside the table gives -1.
int specialSelectorIndex(const std::string &selector) {
  for (int i = 0; i < specialSelectorCount; i++)
    if (selector == specialSelectors[i].selector) return i;
  return -1;
}

const RegistryEntry registrySelectors[] = {
    {dnuSelectorX, "doesNotUnderstand:"},
    {cannotReturnSelectorX, "cannotReturn:"},
    {mustBeBooleanSelectorX, "mustBeBoolean"},
    {cannotResumeSelectorX, "cannotResume"},
    {basicAccessSelector1X, "basicAt:"},
    {basicAccessSelector2X, "basicAt:put:"},
    {basicAccessSelector3X, "basicSize"},
    {methodReturnSelectorX, "return:through:"},
    {badBytecodeSelectorX, "badBytecodeAt:"},
    {attemptToAssignSelectorX, "attemptToAssign:withIndex:"},
};
const int registrySelectorCount = sizeof(registrySelectors) / sizeof(registrySelectors[0]);

// The name is looked up as text, so it must be spelled as the class library spells it, even where
// the slot constant differs, as with cDataClassX and CByteData.
const RegistryEntry registryClasses[] = {
    {methodContextClassX, "MethodContext"},
    {blockContextClassX, "BlockContext"},
    {blockClassX, "BlockClosure"},
    {smallIntegerClassX, "SmallInteger"},
    {characterClassX, "Character"},
    {floatClassX, "Float"},
    {pointClassX, "Point"},
    {messageClassX, "Message"},
    {arrayClassX, "Array"},
    {semaphoreClassX, "Semaphore"},
    {byteStringClassX, "ByteString"},
    {largePositiveIntegerClassX, "LargePositiveInteger"},
    {cDataClassX, "CByteData"},
    {byteSymbolClassX, "ByteSymbol"},
    {byteArrayClassX, "ByteArray"},
    {largeNegativeIntegerClassX, "LargeNegativeInteger"},
    {twoByteStringClassX, "TwoByteString"},
    {twoByteSymbolClassX, "TwoByteSymbol"},
    {doubleClassX, "Double"},
    {weakArrayClassX, "WeakArray"},
};
const int registryClassCount = sizeof(registryClasses) / sizeof(registryClasses[0]);

} // namespace stc

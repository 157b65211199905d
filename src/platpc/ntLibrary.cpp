// Dynamic libraries (primitives 330-332) and the OS error names (696, 697)
// of the Windows build.
//
// Only handles that primitive 330 answered can be freed by 331 or searched
// by 332: they are entered into the handle registry as libraries, so a
// copied or made-up handle fails instead of unloading a library that
// something else still uses, or having the loader read headers at whatever
// address it names; the registry's exit pass frees every library still
// loaded.
#include <windows.h>

#include <cstring>

#include "ext/exConvert.h"
#include "ext/exPrimUtil.h"
#include "mman/mmRegistry.h"
#include "platpc/ntErrorTable.h"
#include "platpc/ntFileNames.h"
#include "platpc/ntHandles.h"
#include "platpc/ntPlatform.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

extern "C" wchar_t moduleFileName[MAX_PATH];

namespace {

constexpr uint32_t maxNameBytes = 260;

Oop failWithError(DWORD error) {
  return failPrimitive(cloneErrorWith(PrimitiveErrorCodes(pfOsError), error));
}

// A library's file name: a platform string of at most 260 UTF-16 units.
bool wideName(Oop name, wchar_t *wide) { return wideNameOf(name, wide); }

Oop primLoadLibrary(Oop, Oop name) {
  wchar_t wide[nameUnits + 1];
  if (name == nilOop())
    wcscpy(wide, moduleFileName);
  else if (!wideName(name, wide))
    return fail(pfBadArgument);
  HMODULE module = LoadLibraryExW(wide, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module) return failWithError(GetLastError());
  uint32_t handle = (uint32_t)(uintptr_t)module;
  Oop answer = cUnsignedToOop(handle, 0);
  if (!answer || !registerHandle(handle, hkLibrary)) {
    FreeLibrary(module);
    return fail(pfNoMemory);
  }
  return answer;
}

// A handle that 330 answered and 331 has not freed.
bool loadedLibrary(Oop handle, uint32_t *value) {
  return oopToQ32(handle, value) && *value != 0 && handleIdFor(*value, hkLibrary);
}

Oop primFreeLibrary(Oop receiver, Oop handle) {
  uint32_t value;
  if (!loadedLibrary(handle, &value)) return fail(pfBadArgument);
  unregisterHandle(value, hkLibrary);
  if (!FreeLibrary((HMODULE)(uintptr_t)value)) return failWithError(GetLastError());
  return receiver;
}

Oop primFindFunction(Oop, Oop name, Oop handle) {
  uint32_t module;
  if (!loadedLibrary(handle, &module)) return fail(pfBadArgument);
  FARPROC address;
  if (isSmallInteger(name)) {
    // Ordinals are 16 bits and never 0: cut to 16 bits, a larger number
    // would find some other function.
    int32_t ordinal = smallIntegerValue(name);
    if (ordinal < 1 || ordinal > 0xFFFF) return fail(pfBadArgument);
    address = GetProcAddress((HMODULE)(uintptr_t)module, (LPCSTR)(uintptr_t)ordinal);
  } else {
    char buffer[maxNameBytes + 2];
    if (!copyToCString(name, buffer + 1, maxNameBytes)) return fail(pfBadArgument);
    address = GetProcAddress((HMODULE)(uintptr_t)module, buffer + 1);
    if (!address) {
      buffer[0] = '_';
      address = GetProcAddress((HMODULE)(uintptr_t)module, buffer);
    }
  }
  if (!address) return failWithError(GetLastError());
  Oop answer = cUnsignedToOop((uint32_t)(uintptr_t)address, 0);
  return answer ? answer : fail(pfNoMemory);
}

Oop answerText(const char *text) {
  Oop string = STStringWithSize(text, (uint32_t)strlen(text));
  return string ? string : fail(pfNoMemory);
}

Oop primErrorClassName(Oop, Oop code) {
  if (!isSmallInteger(code)) return fail(pfBadArgument);
  const OSErrorRow *row = findOSErrorRow(smallIntegerValue(code));
  return row ? answerText(row->className) : fail(pfGeneric);
}

Oop primErrorSymbolicName(Oop, Oop code) {
  if (!isSmallInteger(code)) return fail(pfBadArgument);
  const OSErrorRow *row = findOSErrorRow(smallIntegerValue(code));
  return answerText(row ? row->symbolicName : "ERROR_UNDOCUMENTED");
}

}  // namespace

extern "C" {

void initDynamicLoadPrimitives(void) {
  addCPrimitive(330, primLoadLibrary, 1);
  addCPrimitive(331, primFreeLibrary, 1);
  addCPrimitive(332, primFindFunction, 2);
}

void initOSErrorCodePrims(void) {
  addCPrimitive(696, primErrorClassName, 1);
  addCPrimitive(697, primErrorSymbolicName, 1);
}

}  // extern "C"

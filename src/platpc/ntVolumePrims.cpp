// The locale, string-mode and volume primitives of the Windows build: 346,
// 471 (the user's locale), 472 (raw string mode), 1620-1622 (file systems
// and drives). Failures follow the file primitives (ntFilePrims.cpp): a
// failing system call is entry 9 with its error, a path argument that is no
// convertible platform string entry 3, missing memory entry 1.
#include <windows.h>
#include <winnetwk.h>

#include <cstdio>
#include <cwchar>

#include "ext/exConvert.h"
#include "ext/exPrimUtil.h"
#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "ext/exOsPrim.h"
#include "platpc/ntDescriptor.h"
#include "platpc/ntFileNames.h"
#include "tran/primTable.h"

namespace {

constexpr int pfLocaleQuery = 22;

// A ByteString (not the platform class) of wide text in the ANSI code page.
Oop byteStringOfWide(const wchar_t *text) {
  char narrow[128];
  int bytes = WideCharToMultiByte(CP_ACP, 0, text, -1, narrow, sizeof narrow, nullptr, nullptr);
  if (bytes <= 0) return 0;
  ObjectHeader *h = allocVSObj(sysOop(byteStringClassX), (uint32_t)bytes - 1);
  if (!h) return 0;
  memcpy(bytesOf(h), narrow, (size_t)bytes - 1);
  return oopOf(h);
}

// The user's locale as {"language_COUNTRY". "windows-<ANSI code page>"}.
Oop primLocale(Oop) {
  wchar_t language[16], country[16];
  if (!GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SISO639LANGNAME, language, 16) ||
      !GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SISO3166CTRYNAME, country, 16))
    return fail(pfLocaleQuery);
  wchar_t name[40], codePage[24];
  swprintf(name, 40, L"%ls_%ls", language, country);
  swprintf(codePage, 24, L"windows-%d", (int)GetACP());
  Oop array = osNewArray(2);
  if (!array) return fail(pfNoMemory);
  Oop first = byteStringOfWide(name);
  if (!first) return fail(pfNoMemory);
  storeSlot(hdr(array), 0, first, "src/platpc/ntVolumePrims", __LINE__);
  Oop second = byteStringOfWide(codePage);
  if (!second) return fail(pfNoMemory);
  storeSlot(hdr(array), 1, second, "src/platpc/ntVolumePrims", __LINE__);
  return array;
}

Oop primLanguage(Oop) {
  wchar_t name[16];
  if (!GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SABBREVLANGNAME, name, 16)) return osFailWithError((int)GetLastError());
  Oop answer = platformStringOfWide(name);
  return answer ? answer : fail(pfNoMemory);
}

// From now on platform strings hold UTF-16 units as they are.
Oop primRawStringMode(Oop) {
  rawStringMode = 1;
  return trueOop();
}

bool driveIsMissing(wchar_t letter) {
  if (letter >= L'a' && letter <= L'z') letter = (wchar_t)(letter - L'a' + L'A');
  return letter < L'A' || letter > L'Z' || !(GetLogicalDrives() & (1u << (letter - L'A')));
}

// The root of the volume holding the path argument; false when the path is
// no convertible platform string or has no root of a known form.
bool volumeRoot(Oop path, wchar_t *root) {
  wchar_t name[nameUnits + 1], full[nameUnits + 1];
  if (!wideNameOf(path, name)) return false;
  DWORD n = GetFullPathNameW(name, nameUnits + 1, full, nullptr);
  if (n == 0 || n > nameUnits) return false;
  return volumeRootOf(reinterpret_cast<const uint16_t *>(full), (int)n, reinterpret_cast<uint16_t *>(root),
                      nameUnits + 1) > 0;
}

Oop primFileSystemName(Oop, Oop path) {
  wchar_t root[nameUnits + 1], system[nameUnits + 1];
  if (!volumeRoot(path, root)) return fail(pfBadArgument);
  if (!GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, nullptr, system, nameUnits + 1)) {
    if (root[1] == L':' && driveIsMissing(root[0])) return fail(pfBadArgument);
    wcscpy(system, L"FAT");
  }
  Oop answer = platformStringOfWide(system);
  return answer ? answer : fail(pfNoMemory);
}

// Every present drive A-Z: a connected network drive by its remote name
// (with a backslash), any other as letter, colon and backslash.
Oop primLogicalDrives(Oop) {
  DWORD drives = GetLogicalDrives();
  wchar_t names[26][nameUnits + 2];
  uint32_t count = 0;
  for (int i = 0; i < 26; i++) {
    if (!(drives & (1u << i))) continue;
    wchar_t root[4] = {(wchar_t)(L'A' + i), L':', L'\\', 0};
    wchar_t device[3] = {root[0], L':', 0};
    wchar_t *name = names[count++];
    DWORD size = nameUnits;
    if (GetDriveTypeW(root) == DRIVE_REMOTE && WNetGetConnectionW(device, name, &size) == NO_ERROR &&
        wcslen(name) < nameUnits)
      wcscat(name, L"\\");
    else
      wcscpy(name, root);
  }
  Oop array = osNewArray(count);
  if (!array) return fail(pfNoMemory);
  for (uint32_t i = 0; i < count; i++) {
    Oop text = platformStringOfWide(names[i]);
    if (!text) return fail(pfNoMemory);
    storeSlot(hdr(array), i, text, "src/platpc/ntVolumePrims", __LINE__);
  }
  return array;
}

// {file system. maximum component length. 260. case preserved. case
// sensitive. unicode on disk. persistent ACLs. volume compressed. file
// compression}.
Oop primVolumeInformation(Oop, Oop path) {
  wchar_t root[nameUnits + 1], system[nameUnits + 1];
  if (!volumeRoot(path, root)) return fail(pfBadArgument);
  DWORD maximumComponent = 0, flags = 0;
  if (!GetVolumeInformationW(root, nullptr, 0, nullptr, &maximumComponent, &flags, system, nameUnits + 1))
    return osFailWithError((int)GetLastError());
  static const DWORD flagBits[6] = {FILE_CASE_PRESERVED_NAMES, FILE_CASE_SENSITIVE_SEARCH, FILE_UNICODE_ON_DISK,
                                    FILE_PERSISTENT_ACLS,      FILE_VOLUME_IS_COMPRESSED,  FILE_FILE_COMPRESSION};
  Oop array = osNewArray(9);
  if (!array) return fail(pfNoMemory);
  Oop maximum = cUnsignedToOop(maximumComponent, 0);
  if (!maximum) return fail(pfNoMemory);
  storeSlot(hdr(array), 1, maximum, "src/platpc/ntVolumePrims", __LINE__);
  storeSlot(hdr(array), 2, smallIntegerOop(nameUnits), "src/platpc/ntVolumePrims", __LINE__);
  for (int i = 0; i < 6; i++)
    storeSlot(hdr(array), 3 + i, booleanOop(flags & flagBits[i]), "src/platpc/ntVolumePrims", __LINE__);
  Oop name = platformStringOfWide(system);
  if (!name) return fail(pfNoMemory);
  storeSlot(hdr(array), 0, name, "src/platpc/ntVolumePrims", __LINE__);
  return array;
}

}  // namespace

extern "C" void initVolumePrims(void) {
  addCPrimitive(346, primLocale, 0);
  addCPrimitive(471, primLanguage, 0);
  addCPrimitive(472, primRawStringMode, 0);
  addCPrimitive(1620, primFileSystemName, 1);
  addCPrimitive(1621, primLogicalDrives, 0);
  addCPrimitive(1622, primVolumeInformation, 1);
}

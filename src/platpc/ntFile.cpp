// The image file and report files of the Windows build: opening, reading and
// writing the image (transfers halve on a resource shortage, see
// ntMemLogic.cpp), the safe snapshot write, the check of a written snapshot,
// the image stored in the executable as resource 332, and the report-file
// directory.
//
// Handles travel through the shared core as ints (a HANDLE is 32 bits here).
// Error numbers are Win32 error codes, which the image names through the OS
// error table (primitives 696 and 697).
//
// An image stored in the executable is read through a pseudo-descriptor
// (no kernel handle has it: handles are multiples of 4): the first image the
// engine opens for reading is the resource, whatever its name.
//
// A snapshot never truncates the old image: it is written to a new file
// beside it, flushed, and moved over the old one only when complete.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ext/exError.h"
#include "plat/platform.h"
#include "platpc/ntMemLogic.h"
#include "platpc/ntPlatform.h"

static const char reportedPath[] = "src/platpc/ntFile";

namespace {

constexpr int imageResourceId = 332;
constexpr int resourceDescriptor = 0x7FFF0332;
bool imageFileOpen;
bool resourceOffered;
const uint8_t *resourceBytes;
uint32_t resourceSize, resourceCursor;
HANDLE openImageHandle;
HRSRC imageResource;
char reportPathBuffer[reportPathSize];

HANDLE asHandle(int descriptor) { return (HANDLE)(intptr_t)descriptor; }
int asDescriptor(HANDLE handle) { return (int)(intptr_t)handle; }

// A path made at start from wide text (the image name) keeps that text;
// any other goes through the ANSI code page.
bool widen(const char *path, wchar_t *wide, int units) {
  if (const wchar_t *original = wideTextOf(path)) {
    if (wcslen(original) >= (size_t)units) return false;
    wcscpy(wide, original);
    return true;
  }
  return MultiByteToWideChar(CP_ACP, 0, path, -1, wide, units) > 0;
}

uint32_t readOnce(void *context, uint8_t *buffer, uint32_t count, uint32_t *error) {
  DWORD done = 0;
  *error = ReadFile((HANDLE)context, buffer, count, &done, nullptr) ? 0 : GetLastError();
  return done;
}

uint32_t writeOnce(void *context, uint8_t *buffer, uint32_t count, uint32_t *error) {
  DWORD done = 0;
  *error = WriteFile((HANDLE)context, buffer, count, &done, nullptr) ? 0 : GetLastError();
  return done;
}

}  // namespace

extern "C" {

int loadImageResource(void **addressOut, uint32_t *sizeOut);

int findFileSize(const wchar_t *path, uint64_t *size, uint32_t *error) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(path, &found);
  if (search != INVALID_HANDLE_VALUE) {
    FindClose(search);
    *size = ((uint64_t)found.nFileSizeHigh << 32) | found.nFileSizeLow;
    *error = 0;
    return 1;
  }
  DWORD lookupError = GetLastError();
  *size = 0;
  *error = GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES ? 0 : lookupError;
  return 0;
}

// (Win32 error 21 is a device not ready, however the error table files it.)
bool pdOpenErrorIsDirectory(int error) { return error == ERROR_DIRECTORY; }

int pdOpenImage(const char *path, int flags, int *errorOut) {
  *errorOut = 0;
  if (flags == pdOpenReadOnly && imageResource && !resourceOffered) {
    resourceOffered = true;
    void *bytes = nullptr;
    if (loadImageResource(&bytes, &resourceSize) == 1) {
      resourceBytes = static_cast<const uint8_t *>(bytes);
      resourceCursor = 0;
      imageFileOpen = true;
      return resourceDescriptor;
    }
  }
  if (imageFileOpen && openImageHandle) {
    CloseHandle(openImageHandle);
    openImageHandle = nullptr;
    imageFileOpen = false;
  }
  wchar_t wide[MAX_PATH];
  if (!widen(path, wide, MAX_PATH)) {
    *errorOut = ERROR_FILENAME_EXCED_RANGE;
    return -1;
  }
  bool writing = flags == pdOpenSnapshot;
  HANDLE handle = CreateFileW(wide, writing ? GENERIC_WRITE : GENERIC_READ, writing ? 0 : FILE_SHARE_READ, nullptr,
                              writing ? CREATE_ALWAYS : OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    // A directory is refused as access denied: say what it is.
    DWORD error = GetLastError(), attributes = GetFileAttributesW(wide);
    bool directory = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
    *errorOut = directory ? ERROR_DIRECTORY : (int)error;
    return -1;
  }
  openImageHandle = handle;
  imageFileOpen = true;
  return asDescriptor(handle);
}

int pdRead(int descriptor, void *buffer, uint32_t count, int *errorOut) {
  if (descriptor == resourceDescriptor) {
    uint32_t left = resourceSize - resourceCursor, n = count < left ? count : left;
    memcpy(buffer, resourceBytes + resourceCursor, n);
    resourceCursor += n;
    *errorOut = 0;
    return (int)n;
  }
  uint32_t error = 0;
  uint32_t done = transferHalving(readOnce, asHandle(descriptor), (uint8_t *)buffer, count, &error);
  *errorOut = (int)error;
  return (int)done;
}

int pdWrite(int descriptor, const void *data, uint32_t count, int *errorOut) {
  uint32_t error = 0;
  uint32_t done = transferHalving(writeOnce, asHandle(descriptor), (uint8_t *)const_cast<void *>(data), count, &error);
  if (!error && !FlushFileBuffers(asHandle(descriptor))) error = GetLastError();
  *errorOut = (int)error;
  return (int)done;
}

int closeImageResource(int);

int pdCloseImage(int descriptor) {
  if (descriptor == resourceDescriptor) return closeImageResource(descriptor);
  if (imageFileOpen && asHandle(descriptor) == openImageHandle) {
    imageFileOpen = false;
    openImageHandle = nullptr;
  }
  return CloseHandle(asHandle(descriptor)) ? 0 : (int)GetLastError();
}

int pdImageFileSize(int descriptor, uint64_t *size) {
  if (descriptor == resourceDescriptor) {
    *size = resourceSize;
    return 1;
  }
  LARGE_INTEGER bytes;
  if (!GetFileSizeEx(asHandle(descriptor), &bytes)) return 0;
  *size = (uint64_t)bytes.QuadPart;
  return 1;
}

int pdBlessSnapshot(const char *path, uint32_t bytes) {
  wchar_t wide[MAX_PATH];
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!widen(path, wide, MAX_PATH) || !GetFileAttributesExW(wide, GetFileExInfoStandard, &data)) return 0;
  int64_t size = ((int64_t)data.nFileSizeHigh << 32) | data.nFileSizeLow;
  return size == (int64_t)(int32_t)bytes;
}

int pdOpenSnapshotFile(const char *path, char *tempPath, uint32_t tempPathSize, int *errorOut) {
  *errorOut = 0;
  if ((size_t)snprintf(tempPath, tempPathSize, "%s.writing", path) >= tempPathSize) {
    *errorOut = ERROR_FILENAME_EXCED_RANGE;
    return -1;
  }
  wchar_t wide[MAX_PATH];
  if (!widen(tempPath, wide, MAX_PATH)) {
    *errorOut = ERROR_FILENAME_EXCED_RANGE;
    return -1;
  }
  HANDLE handle = CreateFileW(wide, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    *errorOut = (int)GetLastError();
    return -1;
  }
  return asDescriptor(handle);
}

int pdCommitSnapshot(int descriptor, const char *tempPath, const char *path, int *errorOut) {
  wchar_t from[MAX_PATH], to[MAX_PATH];
  DWORD error = 0;
  if (!FlushFileBuffers(asHandle(descriptor))) error = GetLastError();
  if (!CloseHandle(asHandle(descriptor)) && !error) error = GetLastError();
  if (!error && (!widen(tempPath, from, MAX_PATH) || !widen(path, to, MAX_PATH))) error = ERROR_FILENAME_EXCED_RANGE;
  if (!error && !MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) error = GetLastError();
  if (error) {
    if (widen(tempPath, from, MAX_PATH)) DeleteFileW(from);
    *errorOut = (int)error;
    return -1;
  }
  return 0;
}

void pdAbandonSnapshot(int descriptor, const char *tempPath) {
  CloseHandle(asHandle(descriptor));
  wchar_t wide[MAX_PATH];
  if (widen(tempPath, wide, MAX_PATH)) DeleteFileW(wide);
}

const char *adjustOEReportFileName(const char *name) {
  const char *directory = getenv("KV_LOG_DIR");
  const char *path = reportFilePath(directory, name, reportPathBuffer);
  if (!path) reportFatal("The shell variable KV_LOG_DIR is too long to be safe", 0x1400, reportedPath, __LINE__);
  return path;
}

// ---- The image stored in the executable.

void *findImageResource(void) {
  imageResource = FindResourceW(nullptr, MAKEINTRESOURCEW(imageResourceId), MAKEINTRESOURCEW(imageResourceId));
  return imageResource;
}

int loadImageResource(void **addressOut, uint32_t *sizeOut) {
  if (!imageResource) return 0;
  *sizeOut = SizeofResource(nullptr, imageResource);
  HGLOBAL loaded = LoadResource(nullptr, imageResource);
  if (!loaded) {
    doReportError("failed to load virtual image resource", 0x3100, reportedPath, __LINE__);
    imageResource = nullptr;
    return -1;
  }
  void *bytes = LockResource(loaded);
  if (!bytes) {
    doReportError("failed to lock virtual image resource", 0x3100, reportedPath, __LINE__);
    imageResource = nullptr;
    return -1;
  }
  *addressOut = bytes;
  return 1;
}

int closeImageResource(int) {
  imageFileOpen = false;
  return 0;
}

}  // extern "C"

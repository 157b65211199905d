// Descriptor, file and directory primitives of the Windows build.
//
// Receivers are file (or socket) objects whose first slot is the name as a
// String and whose second slot holds a DescriptorHandle (ntDescriptor.h).
// Names are platform strings converted to UTF-16 (ntFileNames.h), at most
// 260 units; names the system gives back become platform strings. A failing system call fails with entry 9 and the Win32
// error code; bad arguments with entry 3, a bad receiver or name with entry
// 4, missing memory with entry 1.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ext/exConvert.h"
#include "ext/exPrimUtil.h"
#include "mman/mmNewSpace.h"
#include "mman/mmRt.h"
#include "mman/mmRegistry.h"
#include "plat/platform.h"
#include "ext/exOsPrim.h"
#include "platpc/ntClock.h"
#include "platpc/ntDescriptor.h"
#include "platpc/ntFileNames.h"
#include "platpc/ntPlatform.h"
#include "stack/vmRequests.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

namespace {

// Callers read GetLastError() straight after the call that failed. Where cleanup comes first they
// save the code beforehand, because CloseHandle or FindClose may replace it.
Oop failWithError(DWORD error) { return osFailWithError((int)error); }
Oop failWithDetail(int kind, int32_t detail) { return osFailWithDetail(kind, detail); }

HANDLE handleOf(IODescriptor *d) { return (HANDLE)d->handle; }

// The name in the holder's first slot.
bool nameOf(Oop holder, wchar_t *wide) {
  // A zero from osSlotOf means the holder has no usable first slot, so the conversion is not
  // tried. Callers pass a buffer of nameUnits + 1 units, which leaves room for the ending zero.
  Oop name = osSlotOf(holder, 0);
  return name && wideNameOf(name, wide);
}

Oop answerInteger(uint64_t value) {
  // The value goes over as its low and high 32-bit halves: 4294967301 (2^32 + 5) is passed as 5
  // and 1. A zero answer is turned into the memory failure here, so callers can return the result
  // as it is.
  Oop answer = cUnsignedToOop((uint32_t)value, (uint32_t)(value >> 32));
  return answer ? answer : fail(pfNoMemory);
}

// The live descriptor in the receiver's second slot.
IODescriptor *descriptorOf(Oop receiver) {
  // Null covers both a receiver without this slot and a handle that leads to no descriptor. Each
  // caller tests for it before touching the descriptor.
  Oop handle = osSlotOf(receiver, 1);
  return handle ? descriptorOfHandle(handle) : nullptr;
}

// ---- Opening and closing.

Oop primOpen(Oop receiver, Oop mode, Oop disposition) {
  // Indexed by mode: 0 reads, 1 writes, 2 does both, and 3 and 4 repeat 1 and 2 in append mode.
  // The range check below keeps both table indexes within 0 to 4.
  static const DWORD access[5] = {GENERIC_READ, GENERIC_WRITE, GENERIC_READ | GENERIC_WRITE, GENERIC_WRITE,
                                  GENERIC_READ | GENERIC_WRITE};
  // Indexed by disposition, independently of the mode. Not every pair works: TRUNCATE_EXISTING
  // needs write access, so mode 0 with disposition 2 is refused by the system and fails with its
  // error.
  static const DWORD creation[5] = {OPEN_EXISTING, OPEN_ALWAYS, TRUNCATE_EXISTING, CREATE_ALWAYS, CREATE_NEW};
  if (!isSmallInteger(mode) || !isSmallInteger(disposition)) return fail(pfBadArgument);
  int32_t m = smallIntegerValue(mode), c = smallIntegerValue(disposition);
  if (m < 0 || m > 4 || c < 0 || c > 4) return fail(pfBadArgument);
  wchar_t name[nameUnits + 1];
  if (!nameOf(receiver, name)) return fail(pfBadReceiver);
  // The null descriptor asks for default security, and TRUE makes the handle inheritable by child
  // processes that are started with handle inheritance.
  SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
  HANDLE h = CreateFileW(name, access[m], FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, creation[c],
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_RANDOM_ACCESS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return failWithError(GetLastError());
  bool append = m >= 3;
  // 0xFFFFFFFF is both the failure value and the position at the end of a file of 4294967295
  // bytes, so GetLastError has to tell the two apart.
  if (append && SetFilePointer(h, 0, nullptr, FILE_END) == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) {
    DWORD error = GetLastError();
    CloseHandle(h);
    return failWithError(error);
  }
  // A name can also open a pipe, which this primitive does not accept. No descriptor owns the
  // handle yet, so it has to be closed here.
  if (GetFileType(h) == FILE_TYPE_PIPE) {
    CloseHandle(h);
    return fail(pfNoMemory);
  }
  // Until d->handle is set, this function owns the system handle. If either the descriptor or its
  // image-side handle object cannot be made, whatever exists already is released before failing.
  IODescriptor *d = newIODescriptor(ioFile);
  Oop handle = d ? newDescriptorHandle(d) : 0;
  if (!handle) {
    if (d) freeIODescriptor(d);
    CloseHandle(h);
    return fail(pfNoMemory);
  }
  d->handle = (uintptr_t)h;
  // True for mode 0 alone. primFlush relies on it to leave such files alone.
  d->readOnly = !(access[m] & GENERIC_WRITE);
  d->appendMode = append;
  // The receiver is not changed: the answer is the new handle object. The other primitives find a
  // descriptor only through the receiver's second slot, so the image has to store it there before
  // using them.
  return osAnswerCommitting(handle);
}

Oop primClose(Oop receiver) {
  IODescriptor *d = descriptorOf(receiver);
  // Descriptors of another kind, such as sockets, are refused here, although the transfer
  // primitives accept them.
  if (!d || d->kind != ioFile) return fail(pfBadReceiver);
  // The system handle is copied out first because the descriptor is gone after the next call. The
  // image's handle object is then cleared so that it no longer leads to the freed descriptor. Both
  // happen before CloseHandle, so even a failed close leaves the receiver without a descriptor.
  HANDLE h = handleOf(d);
  freeIODescriptor(d);
  clearDescriptorHandle(osSlotOf(receiver, 1));
  if (!CloseHandle(h)) return failWithError(GetLastError());
  return receiver;
}

// ---- Transfers.

bool transferArguments(Oop buffer, Oop start, Oop count, uint8_t **bytes, uint32_t *n) {
  // Raw bytes are moved, so the buffer must be a heap object without pointers. Overwriting object
  // references with file data would corrupt the heap.
  if (!isHeapOop(buffer) || buffer == nilOop() || hasPointers(hdr(buffer))) return false;
  if (!isSmallInteger(start) || !isSmallInteger(count)) return false;
  int32_t s = smallIntegerValue(start), c = smallIntegerValue(count);
  // start counts from 1, and the sum is taken in 64 bits so that it cannot wrap. For a 10-byte
  // buffer, start 8 with count 3 ends at byte 10 and passes, while count 4 would end at 11 and is
  // refused. A count of 0 is refused too.
  if (s < 1 || c < 1 || (uint64_t)s + (uint64_t)c - 1 > byteSize(hdr(buffer))) return false;
  *bytes = bytesOf(hdr(buffer)) + (s - 1);
  *n = (uint32_t)c;
  return true;
}

// The file kind's operations (sockets register theirs: ntDescriptor.h).
int fileRead(IODescriptor *d, uint8_t *bytes, uint32_t count, uint32_t *done, uint32_t *error) {
  DWORD n = 0;
  // At the end of a file ReadFile succeeds with a count of 0, so the image sees an answer of 0
  // there and not a failure.
  BOOL ok = ReadFile(handleOf(d), bytes, count, &n, nullptr);
  *done = n;
  *error = ok ? 0 : GetLastError();
  return ok ? 1 : 0;
}

int fileWrite(IODescriptor *d, uint8_t *bytes, uint32_t count, uint32_t *done, uint32_t *error) {
  *done = 0;
  // The pointer goes back to the end before each append, because primPosition may have moved it,
  // or another process may have lengthened the file, which primOpen opens with shared writing.
  // When the move fails nothing is written and the count stays 0.
  if (d->appendMode && SetFilePointer(handleOf(d), 0, nullptr, FILE_END) == INVALID_SET_FILE_POINTER &&
      GetLastError() != NO_ERROR) {
    *error = GetLastError();
    return 0;
  }
  DWORD n = 0;
  BOOL ok = WriteFile(handleOf(d), bytes, count, &n, nullptr);
  *done = n;
  *error = ok ? 0 : GetLastError();
  return ok ? 1 : 0;
}

// Files have no count of readable bytes: ERROR_NOT_SUPPORTED.
int fileBytesReadable(IODescriptor *, uint32_t *count, uint32_t *error) {
  *count = 0;
  *error = ERROR_NOT_SUPPORTED;
  return 0;
}

// initFilePrims registers this table for ioFile. transfer and primBytesReadable call through it,
// so they need no case for each kind.
const DescriptorKindOps fileOps = {fileRead, fileWrite, fileBytesReadable};

// 660/679 read and 661/680 write through the descriptor's kind; every
// failure of the receiver or the arguments is entry 3. An immutable buffer
// (a literal, a number) is read into never: entry 23, as on Linux.
Oop transfer(Oop receiver, Oop buffer, Oop start, Oop count, bool writing) {
  IODescriptor *d = descriptorOf(receiver);
  // A kind without registered operations gives null and is treated like a missing descriptor.
  const DescriptorKindOps *ops = d ? descriptorKindOps(d->kind) : nullptr;
  uint8_t *bytes;
  uint32_t n;
  if (!ops || !transferArguments(buffer, start, count, &bytes, &n)) return fail(pfBadArgument);
  // Writing only takes bytes out of the buffer, so an immutable one is accepted as the source.
  if (!writing && isImmutableObj(hdr(buffer))) return fail(pfImmutable);
  uint32_t done = 0, error = 0;
  if (!(writing ? ops->write : ops->read)(d, bytes, n, &done, &error)) return failWithError(error);
  // The count may be smaller than requested, so the image must look at it. It cannot exceed n,
  // which came from a SmallInteger, so it fits one again. When the operation fails, a partial
  // count is dropped and just the error is reported.
  return osAnswerCommitting(smallIntegerOop((int32_t)done));
}

Oop primRead(Oop receiver, Oop buffer, Oop start, Oop count) { return transfer(receiver, buffer, start, count, false); }
Oop primWrite(Oop receiver, Oop buffer, Oop start, Oop count) { return transfer(receiver, buffer, start, count, true); }

// ---- Position, size, flush, lock.

Oop primPosition(Oop receiver, Oop position) {
  IODescriptor *d = descriptorOf(receiver);
  if (!d) return fail(pfBadArgument);
  LARGE_INTEGER to = {}, now;
  DWORD method = FILE_BEGIN;
  // nil asks for the end of the file: the distance stays 0 and is measured from there. The answer
  // is the resulting absolute position, so this also tells how long the file is.
  if (position == nilOop()) {
    method = FILE_END;
  } else {
    // Any 64-bit offset goes to the system, which refuses those past 2^63 - 1
    // (negative as its signed distance) with an error of its own.
    uint64_t value;
    if (!oopToQ64(position, &value)) return fail(pfBadArgument);
    to.QuadPart = (LONGLONG)value;
  }
  if (!SetFilePointerEx(handleOf(d), to, &now, method)) return failWithError(GetLastError());
  return answerInteger((uint64_t)now.QuadPart);
}

Oop primTruncate(Oop receiver, Oop size) {
  IODescriptor *d = descriptorOf(receiver);
  uint64_t value;
  // Sizes with the top bit set are refused because they would turn negative in the signed
  // QuadPart.
  if (!d || !oopToQ64(size, &value) || value >> 63) return fail(pfBadArgument);
  LARGE_INTEGER to;
  to.QuadPart = (LONGLONG)value;
  // SetEndOfFile cuts or extends the file at the current pointer, so the pointer must move first.
  // It is not put back: afterwards the position is the new end of the file.
  if (!SetFilePointerEx(handleOf(d), to, nullptr, FILE_BEGIN) || !SetEndOfFile(handleOf(d)))
    return failWithError(GetLastError());
  return receiver;
}

Oop primFlush(Oop receiver) {
  IODescriptor *d = descriptorOf(receiver);
  if (!d) return fail(pfBadReceiver);
  // FlushFileBuffers needs write access, so a read-only descriptor skips it and succeeds with
  // nothing to do.
  if (!d->readOnly && !FlushFileBuffers(handleOf(d))) return failWithError(GetLastError());
  return osAnswerCommitting(receiver);
}

Oop primSize(Oop receiver) {
  IODescriptor *d = descriptorOf(receiver);
  if (!d) return fail(pfBadReceiver);
  LARGE_INTEGER size;
  if (GetFileSizeEx(handleOf(d), &size)) return answerInteger((uint64_t)size.QuadPart);
  // Kept so that if the fallback fails as well, the image gets the reason the size query failed
  // and not that of a later pointer call.
  DWORD error = GetLastError();
  // A handle without a size (a console): learn it from the file pointer.
  LARGE_INTEGER zero = {}, here, end;
  if (!SetFilePointerEx(handleOf(d), zero, &here, FILE_CURRENT)) return failWithError(error);
  // primOpen and fileWrite leave an append-mode pointer at the end, so the current position is
  // taken as the size without moving it.
  if (d->appendMode) return answerInteger((uint64_t)here.QuadPart);
  if (!SetFilePointerEx(handleOf(d), zero, &end, FILE_END)) return failWithError(error);
  // Measuring moved the pointer to the end. It goes back so that the next transfer continues where
  // the last one stopped.
  SetFilePointerEx(handleOf(d), here, nullptr, FILE_BEGIN);
  return answerInteger((uint64_t)end.QuadPart);
}

Oop primLock(Oop receiver, Oop lock, Oop length) {
  IODescriptor *d = descriptorOf(receiver);
  uint64_t bytes;
  if (!d || (lock != trueOop() && lock != falseOop()) || !oopToQ64(length, &bytes) || bytes >> 63)
    return fail(pfBadArgument);
  LARGE_INTEGER zero = {}, here;
  // The locked region starts at the current file position. UnlockFile must be given exactly the
  // region that was locked, so the image has to return to the same position and pass the same
  // length to unlock it.
  if (!SetFilePointerEx(handleOf(d), zero, &here, FILE_CURRENT)) return failWithError(GetLastError());
  // LockFile takes offset and length as 32-bit halves. A position of 5368709120 (5 GB) becomes
  // high 1 and low 1073741824.
  DWORD lowAt = (DWORD)here.QuadPart, highAt = (DWORD)((uint64_t)here.QuadPart >> 32);
  DWORD lowCount = (DWORD)bytes, highCount = (DWORD)(bytes >> 32);
  BOOL done = lock == trueOop() ? LockFile(handleOf(d), lowAt, highAt, lowCount, highCount)
                                : UnlockFile(handleOf(d), lowAt, highAt, lowCount, highCount);
  return done ? receiver : failWithError(GetLastError());
}

// Files have no count of readable bytes: entry 9 with ERROR_NOT_SUPPORTED.
Oop primBytesReadable(Oop receiver) {
  IODescriptor *d = descriptorOf(receiver);
  const DescriptorKindOps *ops = d ? descriptorKindOps(d->kind) : nullptr;
  if (!ops) return fail(pfBadReceiver);
  uint32_t count = 0, error = 0;
  // For files this call fails by design, through fileBytesReadable. A count comes only from kinds
  // that register an operation able to supply one.
  if (!ops->bytesReadable(d, &count, &error)) return failWithError(error);
  return answerInteger(count);
}

Oop primTransferSize(Oop receiver) {
  return descriptorOf(receiver) ? smallIntegerOop(4096) : fail(pfBadReceiver);
}

Oop primHandle(Oop receiver) {
  IODescriptor *d = descriptorOf(receiver);
  if (!d || !d->handle) return fail(pfBadReceiver);
  return answerInteger(d->handle);
}

Oop primStandardHandle(Oop, Oop index) {
  static const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  if (!isSmallInteger(index) || smallIntegerValue(index) < 0 || smallIntegerValue(index) > 2) return fail(pfBadArgument);
  int i = smallIntegerValue(index);
  HANDLE h = GetStdHandle(which[i]);
  if (h == INVALID_HANDLE_VALUE) return failWithError(GetLastError());
  // A process without this standard stream gets null and no error code, so this case needs an
  // entry of its own apart from the system failure above.
  if (!h) return fail(pfWrongClass);
  IODescriptor *d = newIODescriptor(ioFile);
  Oop handle = d ? newDescriptorHandle(d) : 0;
  if (!handle) {
    if (d) freeIODescriptor(d);
    return fail(pfNoMemory);
  }
  // This is the process's own standard handle and not a duplicate, so primClose on it closes the
  // stream for the whole process.
  d->handle = (uintptr_t)h;
  d->readOnly = i == 0;
  return handle;
}

// ---- The file system.

Oop primDelete(Oop receiver) {
  wchar_t name[nameUnits + 1];
  if (!nameOf(receiver, name)) return fail(pfBadReceiver);
  DWORD attributes = GetFileAttributesW(name);
  // Directories and files need different calls. A failed lookup falls through to DeleteFileW,
  // whose error then tells the image why. RemoveDirectoryW refuses a directory that is not empty.
  BOOL done = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(name)
                                                                                             : DeleteFileW(name);
  return done ? osAnswerCommitting(receiver) : failWithError(GetLastError());
}

Oop primIsDirectory(Oop receiver) {
  wchar_t name[nameUnits + 1];
  if (!nameOf(receiver, name)) return fail(pfBadReceiver);
  DWORD attributes = GetFileAttributesW(name);
  if (attributes == INVALID_FILE_ATTRIBUTES) return failWithError(GetLastError());
  return booleanOop(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

Oop primRename(Oop receiver, Oop target) {
  wchar_t from[nameUnits + 1], to[nameUnits + 1];
  if (!nameOf(receiver, from)) return fail(pfBadReceiver);
  // The target must be of the receiver's class, so that its first slot can be read as a name in
  // the same way.
  if (!isHeapOop(target) || target == nilOop() || classOf(target) != classOf(receiver) || !nameOf(target, to))
    return fail(pfBadArgument);
  return MoveFileW(from, to) ? osAnswerCommitting(receiver) : failWithError(GetLastError());
}

Oop primMakeDirectory(Oop receiver) {
  wchar_t name[nameUnits + 1];
  if (!nameOf(receiver, name)) return fail(pfBadReceiver);
  SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
  return CreateDirectoryW(name, &inheritable) ? osAnswerCommitting(receiver) : failWithError(GetLastError());
}

Oop primCurrentDirectory(Oop) {
  wchar_t here[nameUnits + 1];
  DWORD n = GetCurrentDirectoryW(nameUnits + 1, here);
  // On success n leaves out the ending zero, so it is at most 260. A larger n is the buffer size
  // the call would have needed, and since that case sets no error code, one is supplied here.
  if (n == 0 || n > nameUnits) return failWithError(n ? ERROR_BUFFER_OVERFLOW : GetLastError());
  Oop answer = platformStringOfWide(here, n);
  return answer ? answer : fail(pfNoMemory);
}

Oop primFileSize(Oop receiver) {
  wchar_t name[nameUnits + 1];
  if (!nameOf(receiver, name)) return fail(pfBadReceiver);
  uint64_t size;
  uint32_t error;
  // The size comes from the directory entry and no handle to the file is opened, so a file that
  // another process holds exclusively can still be measured.
  if (findFileSize(name, &size, &error)) return answerInteger(size);
  return error ? failWithError(error) : smallIntegerOop(0);  // 0: a drive root
}

Oop primExists(Oop receiver) {
  wchar_t name[nameUnits + 1];
  if (!nameOf(receiver, name)) return fail(pfBadReceiver);
  // False stands for any failed lookup, including a refused one, and not just for a missing name.
  return booleanOop(GetFileAttributesW(name) != INVALID_FILE_ATTRIBUTES);
}

// Bit 0 of the mask is drive A, so 'C' tests 1 << 2, which is 4. The letter must be an upper-case
// one for the shift to be right.
bool driveIsMissing(uint16_t letter) { return !(GetLogicalDrives() & (1u << (letter - 'A'))); }

Oop primListDirectory(Oop receiver) {
  wchar_t name[nameUnits + 1];
  if (!nameOf(receiver, name)) return fail(pfBadReceiver);
  const uint16_t *units = reinterpret_cast<const uint16_t *>(name);
  int length = (int)wcslen(name);
  uint16_t drive = listingDriveLetter(units, length);
  // Tested before any lookup, so an absent drive gives this fixed detail and not whatever error
  // the system would report for the path.
  if (drive && driveIsMissing(drive)) return failWithDetail(pfOsError, 19);
  bool directory = false;
  if (listingNeedsLookup(units, length)) {
    DWORD attributes = GetFileAttributesW(name);
    if (attributes == INVALID_FILE_ATTRIBUTES) return failWithError(GetLastError());
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return failWithDetail(pfOsError, 20);
    directory = true;
  }
  wchar_t pattern[nameUnits + 4];
  if (listingPattern(units, length, directory, reinterpret_cast<uint16_t *>(pattern), nameUnits + 4) < 0)
    return fail(pfBadReceiver);
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(pattern, &found);
  if (search == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    // No match is an empty listing and not an error, so the image gets an Array of size 0.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_NO_MORE_FILES) {
      Oop empty = osNewArray(0);
      return empty ? empty : fail(pfNoMemory);
    }
    return failWithError(error);
  }
  // Names are gathered first and turned into Strings afterwards, so no
  // allocation happens while the search handle is open.
  std::vector<std::wstring> names;
  DWORD error = NO_ERROR;
  do {
    // In a do-while loop, continue jumps to the condition, so FindNextFileW still advances past
    // the two dot entries.
    if (!wcscmp(found.cFileName, L".") || !wcscmp(found.cFileName, L"..")) continue;
    names.emplace_back(found.cFileName);
  } while (FindNextFileW(search, &found));
  // Read before FindClose can replace it. ERROR_NO_MORE_FILES is the normal end. Any other code
  // means the listing broke off, and the names gathered so far are dropped instead of being
  // answered as complete.
  error = GetLastError();
  FindClose(search);
  if (error != ERROR_NO_MORE_FILES) return failWithError(error);
  ObjectHeader *array = allocVSObj(sysOop(arrayClassX), (uint32_t)names.size());
  if (!array) return fail(pfNoMemory);
  for (uint32_t i = 0; i < names.size(); i++) {
    Oop entry = platformStringOfWide(names[i].data(), (uint32_t)names[i].size());
    if (!entry) return fail(pfNoMemory);
    storeSlot(array, i, entry, "src/platpc/ntFilePrims", __LINE__);
  }
  return osAnswerCommitting(oopOf(array));
}

Oop primProcessId(Oop) { return answerInteger(GetCurrentProcessId()); }

// The wide arguments split at start, as platform strings.
Oop primArguments(Oop) {
  Oop array = osNewArray((uint32_t)argumentCount);
  if (!array) return fail(pfNoMemory);
  for (int i = 0; i < argumentCount; i++) {
    Oop text = platformStringOfWide(argumentVector[i]);
    if (!text) return fail(pfNoMemory);
    storeSlot(hdr(array), (uint32_t)i, text, "src/platpc/ntFilePrims", __LINE__);
  }
  return array;
}

// Four 32-bit seconds since 1901: last access, last write, 0, creation.
Oop primDates(Oop receiver) {
  wchar_t name[nameUnits + 1];
  if (!nameOf(receiver, name)) return fail(pfBadReceiver);
  // times[2] is never filled and stays 0. All four stay 0 when the search finds no entry but the
  // attributes exist, as for a drive root.
  uint64_t times[4] = {};
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(name, &found);
  if (search != INVALID_HANDLE_VALUE) {
    FindClose(search);
    // The high half is widened before the shift, since shifting a 32-bit value by 32 would be
    // undefined.
    auto fileTime = [](const FILETIME &t) { return ((uint64_t)t.dwHighDateTime << 32) | t.dwLowDateTime; };
    times[0] = fileTime(found.ftLastAccessTime);
    times[1] = fileTime(found.ftLastWriteTime);
    times[3] = fileTime(found.ftCreationTime);
  } else if (GetFileAttributesW(name) == INVALID_FILE_ATTRIBUTES) {
    return failWithError(GetLastError());
  }
  int32_t seconds[4];
  fileTimesToSeconds(4, times, seconds);
  ObjectHeader *bytes = allocZeroedBytes(sysOop(byteArrayClassX), sizeof seconds, 0);
  if (!bytes) return fail(pfNoMemory);
  memcpy(bytesOf(bytes), seconds, sizeof seconds);
  return oopOf(bytes);
}

bool isCdromDirectory(const wchar_t *name, DWORD attributes) {
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
  wchar_t root[4] = L"?:\\";
  // "D:\data" is tested as "D:\". A name without a drive letter takes the drive of the current
  // directory, and if that has no letter either, as with a network path, the answer is false.
  if (name[0] && name[1] == L':') {
    root[0] = name[0];
  } else {
    wchar_t here[nameUnits + 1];
    if (!GetCurrentDirectoryW(nameUnits + 1, here) || here[1] != L':') return false;
    root[0] = here[0];
  }
  return GetDriveTypeW(root) == DRIVE_CDROM;
}

Oop primIsWritable(Oop receiver) {
  wchar_t name[nameUnits + 1];
  if (!nameOf(receiver, name)) return fail(pfBadReceiver);
  DWORD attributes = GetFileAttributesW(name);
  if (attributes == INVALID_FILE_ATTRIBUTES) return failWithError(GetLastError());
  // The contents of a CD-ROM directory cannot be changed even when its read-only attribute is
  // clear, so the drive type is asked as well. For plain files the attribute alone decides.
  return booleanOop(!(attributes & FILE_ATTRIBUTE_READONLY) && !isCdromDirectory(name, attributes));
}

Oop primSetWritable(Oop receiver, Oop writable) {
  wchar_t name[nameUnits + 1];
  if (!nameOf(receiver, name)) return fail(pfBadReceiver);
  if (writable != trueOop() && writable != falseOop()) return fail(pfBadArgument);
  DWORD attributes = GetFileAttributesW(name);
  if (attributes == INVALID_FILE_ATTRIBUTES) return failWithError(GetLastError());
  // SetFileAttributesW replaces the whole set, so the current attributes are read first and just
  // the read-only bit is changed.
  attributes = writable == trueOop() ? attributes & ~FILE_ATTRIBUTE_READONLY : attributes | FILE_ATTRIBUTE_READONLY;
  return SetFileAttributesW(name, attributes) ? receiver : failWithError(GetLastError());
}

// The C run time's wide environment (read first when it has not been yet).
Oop primEnvironment(Oop) {
  // Called for its side effect alone: it makes the run time build _wenviron. The value of the
  // variable is not used.
  if (!_wenviron) _wgetenv(L"PATH");
  std::vector<std::wstring> entries;
  if (wchar_t **environment = _wenviron)
    for (wchar_t **entry = environment; *entry; entry++) entries.emplace_back(*entry);
  // The entries were copied beforehand, so the exact length is known when the Array is allocated.
  ObjectHeader *array = allocVSObj(sysOop(arrayClassX), (uint32_t)entries.size());
  if (!array) return fail(pfNoMemory);
  for (uint32_t i = 0; i < entries.size(); i++) {
    Oop text = platformStringOfWide(entries[i].data(), (uint32_t)entries[i].size());
    if (!text) return fail(pfNoMemory);
    storeSlot(array, i, text, "src/platpc/ntFilePrims", __LINE__);
  }
  return oopOf(array);
}

// The platform description, in an Array of exactly three slots.
Oop primPlatformDescription(Oop, Oop array) {
  uint32_t count;
  // The Array is checked but neither read nor filled. The description comes back as a new String.
  if (!osArraySlots(array, &count) || count != 3) return fail(pfGeneric);
  char text[64];
  // Version 6.1 gives "win32 V6.1 nt i386 ucs2". Even with the longest two integers the text stays
  // under the 64 bytes of the buffer.
  snprintf(text, sizeof text, "win32 V%d.%d %s i386 ucs2", osMajorVersion, osMinorVersion, "nt");
  Oop answer = osString(text);
  return answer ? answer : fail(pfNoMemory);
}

}  // namespace

// The last argument of addCPrimitive counts the arguments without the receiver, so it must be one
// less than the function's parameters: primRead takes four and is entered with 3. A new primitive
// has to keep to this.
extern "C" void initFilePrims(void) {
  setDescriptorKindOps(ioFile, &fileOps);
  addCPrimitive(1600, primDates, 0);
  addCPrimitive(1607, primIsWritable, 0);
  addCPrimitive(1608, primSetWritable, 1);
  addCPrimitive(690, primEnvironment, 0);
  addCPrimitive(699, primPlatformDescription, 1);
  addCPrimitive(1610, primOpen, 2);
  addCPrimitive(651, primClose, 0);
  addCPrimitive(660, primRead, 3);
  addCPrimitive(679, primRead, 3);
  addCPrimitive(661, primWrite, 3);
  addCPrimitive(680, primWrite, 3);
  addCPrimitive(662, primPosition, 1);
  addCPrimitive(664, primTruncate, 1);
  addCPrimitive(665, primFlush, 0);
  addCPrimitive(666, primSize, 0);
  addCPrimitive(667, primLock, 2);
  addCPrimitive(669, primBytesReadable, 0);
  addCPrimitive(611, primTransferSize, 0);
  addCPrimitive(612, primHandle, 0);
  addCPrimitive(740, primStandardHandle, 1);
  addCPrimitive(1601, primDelete, 0);
  addCPrimitive(1602, primIsDirectory, 0);
  addCPrimitive(1603, primRename, 1);
  addCPrimitive(1604, primMakeDirectory, 0);
  addCPrimitive(1605, primCurrentDirectory, 0);
  addCPrimitive(1606, primFileSize, 0);
  addCPrimitive(1609, primExists, 0);
  addCPrimitive(1690, primListDirectory, 0);
  addCPrimitive(691, primArguments, 0);
  addCPrimitive(692, primProcessId, 0);
}

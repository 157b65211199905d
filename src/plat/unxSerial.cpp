// Serial ports of the Linux build: opening a terminal device, and reading
// and setting its settings in the old-style 18-byte record.
//
// The record (16-bit input, output, control and local mode words, the line
// discipline byte, 8 control characters, one pad byte) is the system's old
// terminal record. It is read and written through the current settings
// interface, as the kernel itself converts it: the record carries the low 16
// bits of each mode word, and setting it keeps the high bits (input speed,
// flow control) of the terminal's current words. The old record's requests
// are missing from some kernels and emulators; the conversion is not.
//
// A device is opened without becoming the engine's controlling terminal, so
// that a line that hangs up never signals the engine.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "ext/exConvert.h"
#include "ext/exPrimUtil.h"
#include "mman/mmAccess.h"
#include "mman/mmRegistry.h"
#include "plat/platform.h"
#include "plat/unxIdle.h"
#include "plat/unxIpc.h"
#include "plat/unxOsPrim.h"
#include "tran/primTable.h"

namespace {

constexpr uint32_t recordBytes = 18;
constexpr int recordControlChars = 8;
constexpr tcflag_t lowWord = 0xFFFF;

// Byte offsets in the record.
enum RecordField : uint32_t { inputModes = 0, outputModes = 2, controlModes = 4, localModes = 6, lineDiscipline = 8,
                              controlChars = 9 };

uint16_t wordAt(const uint8_t *record, uint32_t at) {
  uint16_t w;
  memcpy(&w, record + at, 2);
  return w;
}
void putWord(uint8_t *record, uint32_t at, tcflag_t value) {
  uint16_t w = (uint16_t)(value & lowWord);
  memcpy(record + at, &w, 2);
}
tcflag_t withLowWord(tcflag_t current, uint16_t low) { return (current & ~lowWord) | low; }

void recordOf(const termios &t, uint8_t *record) {
  memset(record, 0, recordBytes);
  putWord(record, inputModes, t.c_iflag);
  putWord(record, outputModes, t.c_oflag);
  putWord(record, controlModes, t.c_cflag);
  putWord(record, localModes, t.c_lflag);
  record[lineDiscipline] = t.c_line;
  memcpy(record + controlChars, t.c_cc, recordControlChars);
}

void applyRecord(const uint8_t *record, termios &t) {
  t.c_iflag = withLowWord(t.c_iflag, wordAt(record, inputModes));
  t.c_oflag = withLowWord(t.c_oflag, wordAt(record, outputModes));
  t.c_cflag = withLowWord(t.c_cflag, wordAt(record, controlModes));
  t.c_lflag = withLowWord(t.c_lflag, wordAt(record, localModes));
  t.c_line = record[lineDiscipline];
  memcpy(t.c_cc, record + controlChars, recordControlChars);
}

// Sets the settings at once, the output speed following the control word.
int setSettings(int fd, termios &t) {
  cfsetospeed(&t, t.c_cflag & CBAUD);
  return tcsetattr(fd, TCSANOW, &t);
}

// Primitive 655: the receiver is ignored.
Oop primOpenSerial(Oop, Oop pathString) {
  char path[maxPathBytes + 1];
  if (!osStringOf(pathString, path, maxPathBytes)) return osFailWithDetail(pfBadArgument, 1);
  if (used_ufds + 1 > max_ufds) return osFailWithError(EMFILE);
  int fd;
  while ((fd = open(path, O_RDWR | O_NONBLOCK | O_NOCTTY)) < 0 && errno == EINTR) {
  }
  if (fd < 0) return osFailWithError(errno);
  if (!prepareUfd(fd)) {
    int error = errno;
    closeUfd(fd);
    return osFailWithError(error);
  }
  if (!isatty(fd)) {
    closeUfd(fd);
    return osFailWithError(ENOTTY);
  }
  return smallIntegerOop(fd);
}

// Primitive 637.
Oop primGetSettings(Oop receiver) {
  int fd;
  if (!osImageDescriptorOf(receiver, &fd)) return fail(pfBadArgument);
  termios t;
  if (tcgetattr(fd, &t) != 0) return osFailWithError(errno);
  ObjectHeader *h = allocZeroedBytes(sysOop(byteArrayClassX), recordBytes, flagsBytes);
  if (!h) return fail(pfNoMemory);
  recordOf(t, bytesOf(h));
  return oopOf(h);
}

// Primitive 638: the record is read from the first 18 bytes of the object.
Oop primSetSettings(Oop receiver, Oop settings) {
  int fd;
  if (!osImageDescriptorOf(receiver, &fd)) return fail(pfBadArgument);
  if (!isByteObject(settings) || byteSize(hdr(settings)) < recordBytes) return osFailWithDetail(pfBadArgument, 1);
  uint8_t record[recordBytes];
  memcpy(record, bytesOf(hdr(settings)), recordBytes);
  termios t;
  if (tcgetattr(fd, &t) != 0) return osFailWithError(errno);
  applyRecord(record, t);
  if (setSettings(fd, t) != 0) return osFailWithError(errno);
  return receiver;
}

// Primitive 639: changes the bits of the control word under the mask, sends
// a break when asked, and answers the control word as it then reads.
Oop primControlBits(Oop receiver, Oop value, Oop mask, Oop sendBreak) {
  int fd;
  if (!osImageDescriptorOf(receiver, &fd)) return fail(pfBadArgument);
  if (!isSmallInteger(value)) return osFailWithDetail(pfBadArgument, 1);
  if (!isSmallInteger(mask)) return osFailWithDetail(pfBadArgument, 2);
  if (sendBreak != trueOop() && sendBreak != falseOop()) return osFailWithDetail(pfBadArgument, 3);
  termios t;
  uint16_t m = (uint16_t)smallIntegerValue(mask), v = (uint16_t)smallIntegerValue(value);
  if (m != 0) {
    if (tcgetattr(fd, &t) != 0) return osFailWithError(errno);
    t.c_cflag = withLowWord(t.c_cflag, (uint16_t)(((t.c_cflag & lowWord) & ~m) | v));
    if (setSettings(fd, t) != 0) return osFailWithError(errno);
  }
  if (sendBreak == trueOop() && tcsendbreak(fd, 0) != 0) return osFailWithError(errno);
  if (tcgetattr(fd, &t) != 0) return osFailWithError(errno);
  return smallIntegerOop((int32_t)(t.c_cflag & lowWord));
}

}  // namespace

extern "C" void initSerialPrims(void) {
  addCPrimitive(655, primOpenSerial, 1);
  addCPrimitive(637, primGetSettings, 0);
  addCPrimitive(638, primSetSettings, 1);
  addCPrimitive(639, primControlBits, 3);
}

// Error numbers of the Linux build: their symbolic names and the C library's
// messages, for the image; and the maths library's error hook.
//
// The names are searched first to last and the first match wins: the table
// opens with the names that share a number with a later one, so that 11 is
// EWOULDBLOCK (not EAGAIN) and 35 EDEADLK (not EDEADLOCK). The engine's own
// codes are negative.
#include <cerrno>
#include <cstring>

#include "ext/exPrimUtil.h"
#include "plat/unxFileIO.h"
#include "plat/unxOsPrim.h"
#include "tran/primTable.h"

#define E(name) {name, #name}

const ErrorCodeName errorCodes[errorCodeCount + 1] = {
    E(EWOULDBLOCK), E(EAGAIN), E(EINTR), E(EALREADY), E(ENODATA),
    E(E2BIG), E(EACCES), E(EADDRINUSE), E(EADDRNOTAVAIL), E(EADV), E(EAFNOSUPPORT), E(EBADE), E(EBADF),
    E(EBADFD), E(EBADMSG), E(EBADR), E(EBADRQC), E(EBADSLT), E(EBFONT), E(EBUSY), E(ECHILD), E(ECHRNG),
    E(ECOMM), E(ECONNABORTED), E(ECONNREFUSED), E(ECONNRESET), E(EDEADLK), E(EDEADLOCK), E(EDESTADDRREQ),
    E(EDOM), E(EDOTDOT), E(EDQUOT), E(EEXIST), E(EFAULT), E(EFBIG), E(EHOSTDOWN), E(EHOSTUNREACH), E(EIDRM),
    E(EILSEQ), E(EINPROGRESS), E(EINVAL), E(EIO), E(EISCONN), E(EISDIR), E(EISNAM), E(EL2HLT), E(EL2NSYNC),
    E(EL3HLT), E(EL3RST), E(ELIBACC), E(ELIBBAD), E(ELIBEXEC), E(ELIBMAX), E(ELIBSCN), E(ELNRNG), E(ELOOP),
    E(EMFILE), E(EMLINK), E(EMSGSIZE), E(EMULTIHOP), E(ENAMETOOLONG), E(ENAVAIL), E(ENETDOWN), E(ENETRESET),
    E(ENETUNREACH), E(ENFILE), E(ENOANO), E(ENOBUFS), E(ENOCSI), E(ENODEV), E(ENOENT), E(ENOEXEC), E(ENOLCK),
    E(ENOLINK), E(ENOMEM), E(ENOMSG), E(ENONET), E(ENOPKG), E(ENOPROTOOPT), E(ENOSPC), E(ENOSR), E(ENOSTR),
    E(ENOSYS), E(ENOTBLK), E(ENOTCONN), E(ENOTDIR), E(ENOTEMPTY), E(ENOTNAM), E(ENOTSOCK), E(ENOTTY),
    E(ENOTUNIQ), E(ENXIO), E(EOPNOTSUPP), E(EPERM), E(EPFNOSUPPORT), E(EPIPE), E(EPROTO), E(EPROTONOSUPPORT),
    E(EPROTOTYPE), E(ERANGE), E(EREMCHG), E(EREMOTE), E(EREMOTEIO), E(ERESTART), E(EROFS), E(ESHUTDOWN),
    E(ESOCKTNOSUPPORT), E(ESPIPE), E(ESRCH), E(ESRMNT), E(ESTALE), E(ETIME), E(ETIMEDOUT), E(ETOOMANYREFS),
    E(ETXTBSY), E(EUCLEAN), E(EUNATCH), E(EUSERS), E(EXDEV), E(EXFULL),
    {-1, "nosupport"}, {-2, "allocfail"}, {-3, "eof"}, {-4, "unknown"}, {-5, "badargs"}, {-6, "inappropriate"},
    {0, nullptr},
};

#undef E

static_assert(sizeof errorCodes / sizeof errorCodes[0] == errorCodeCount + 1);

extern "C" const char *osErrorName(int code) {
  for (const ErrorCodeName *e = errorCodes; e->name; e++)
    if (e->code == code) return e->name;
  return nullptr;
}

namespace {

Oop stringOrFail(const char *text) {
  Oop s = STStringWithSize(text, (uint32_t)strlen(text));
  return s ? s : fail(pfNoMemory);
}

Oop primErrorName(Oop receiver, Oop code) {
  const char *name = isSmallInteger(code) ? osErrorName(smallIntegerValue(code)) : nullptr;
  if (!name) return fail(pfGeneric);
  return stringOrFail(name);
}

Oop primErrorMessage(Oop receiver, Oop code) {
  if (!isSmallInteger(code) || smallIntegerValue(code) < 0) return fail(pfBadArgument);
  return stringOrFail(strerror(smallIntegerValue(code)));
}

}  // namespace

extern "C" void initOSErrorCodePrims(void) {
  addCPrimitive(696, primErrorName, 1);
  addCPrimitive(697, primErrorMessage, 1);
}

// The record that the maths library gives its error hook.
struct MathException {
  int type;
  char *name;
  double arg1, arg2, retval;
};

// A failed maths function answers a quiet NaN (all ones above, 0x7FFFFFFF
// below) and the library prints nothing. C libraries that no longer call the
// hook leave this unused.
extern "C" int matherr(MathException *e) {
  constexpr uint64_t nanBits = 0xFFFFFFFF7FFFFFFFull;
  memcpy(&e->retval, &nanBits, sizeof nanBits);
  return 1;
}

// Sockets, name resolution, pipes, child processes, pseudo-terminals, serial
// ports and process information of the Linux build: the registrars of their
// primitives and the functions they share.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

// Socket-address bytes: a 16-bit family first; an IPv6 address (family 10)
// is never shorter than its system record.
constexpr int ipv6Family = 10;
constexpr uint32_t ipv6AddressBytes = 28;
// Room for any address the system answers (peer, local, accepted, sender).
constexpr uint32_t socketAddressSpace = 128;

extern "C" {
// Registry slot of the image's socket-address class, -1 until primitive 698.
extern int sa_classX;

// Registrars, called by initNewIO in this order after the directory ones.
void initIpcPrims(void);
void initProcPrims(void);
void initSockPrims(void);
void initSerialPrims(void);
void initMiscPrims(void);

// A connected pair of sockets over the loopback: a listening socket accepts
// the connection of a second one. Both are readied (prepareUfd). Answers 0
// with descriptorsOut = {accepted, connecting}, else -1 with errno set and
// nothing left open.
int phonypair(int family, int type, int protocol, int descriptorsOut[2]);

// The locale: the first non-empty of LC_ALL, LANG and LC_CTYPE, else the C
// library's current locale name. A static buffer, valid until the next call.
const char *baseGetLocale(void);

// Forgets the socket-address class (a new object memory starts without it).
void forgetSocketAddressClass(void);
}

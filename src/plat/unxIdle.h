// The idle wait and the polling of descriptors (Linux), with the descriptor
// budget that every primitive opening or closing a descriptor keeps.
#pragma once

extern "C" {
void waitForIO(void);
void signal_userfds(void);

extern int max_fds;    // every descriptor the engine accepts lies below it
extern int max_ufds;   // descriptors the image may open
extern int used_ufds;  // descriptors counted in use

// Sizes the budget; answers max_ufds.
int setupNewIO(void);
void clearIOsem(int fd, int forWrite);
// Counts the descriptor in, makes it close-on-exec and non-blocking;
// answers 0 when that could not be done.
int prepareUfd(int fd);
// Closes and counts out; answers 0, or the failed close's result.
int closeUfd(int fd);
// Bytes waiting to be read, -1 on failure.
int bytesReadable(int fd);
}

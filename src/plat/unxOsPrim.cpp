// The descriptor check of the Linux operating-system primitives.
#include "plat/unxOsPrim.h"

#include "plat/unxIdle.h"

extern "C" bool osImageDescriptorOf(Oop receiver, int *fd) {
  return osDescriptorOf(receiver, fd) && !isEngineDescriptor(*fd);
}

extern "C" bool osValidDescriptorOf(Oop receiver, int *fd) {
  return osImageDescriptorOf(receiver, fd) && *fd >= 0 && *fd < max_fds;
}

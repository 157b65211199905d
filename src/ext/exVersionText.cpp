// The release identification text.
#include "ext/exVersionText.h"

#include <cstdio>

extern "C" {

// Formats the release identification into a buffer the caller owns, with the rights notice as its
// fixed second line.
const char rightsNotice[] = "Copyright (c) 2026 the quelmar developers.";

// A result of capacity or more means the text was cut short, still terminated if capacity is not
// zero.
int formatReleaseIdentification(char *out, size_t capacity, const char *heading, const char *herald, int version,
                                int platform, int release, int flags, const uint8_t imageVersion[4],
                                const uint8_t fromVersion[4]) {
  // Flags 35 (0x23) print as minor release 3, flags 3: 35 >> 4 is 2, plus 1, and 35 & 15 is 3.
  return snprintf(out, capacity,
                  "%s\n%s\n%s\n"
                  "\tVM   version: %d platform: %d release: %d.%d flags: %d\n"
                  "\tVI   version: %d minor: %d release: %d variant: %d\n"
                  "\tFrom version: %d platform: %d release: %d.%d flags: %d",
                  herald, rightsNotice, heading, version, platform, release, (flags >> 4) + 1, flags & 15,
                  imageVersion[0], imageVersion[1], imageVersion[2], imageVersion[3], fromVersion[0], fromVersion[1],
                  fromVersion[2], fromVersion[3] / 16 + 1, fromVersion[3] & 15);
}

}  // extern "C"

// The release identification that -v reports, formatted the same way by
// every platform (each prints or shows it its own way).
#pragma once
#include <cstddef>
#include <cstdint>

extern "C" {
// The maker's one-line rights notice.
extern const char rightsNotice[];
// herald, notice, heading, then the engine's, the image's and the "From"
// versions on three tab-indented lines, without a final line end. flags:
// high nibble the minor release - 1, low nibble the flags; fromVersion's
// fourth byte likewise. Answers what snprintf answers.
int formatReleaseIdentification(char *out, size_t capacity, const char *heading, const char *herald, int version,
                                int platform, int release, int flags, const uint8_t imageVersion[4],
                                const uint8_t fromVersion[4]);
}

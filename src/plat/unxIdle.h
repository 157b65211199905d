// The idle wait and the polling of descriptors (Linux).
#pragma once

extern "C" {
void waitForIO(void);
void signal_userfds(void);
}

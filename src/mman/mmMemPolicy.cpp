// Memory policy primitives are not built yet; the low-space check is off
// until the image sets a limit through them.
#include "mman/mmMemPolicy.h"

uint32_t lowSpaceLimit = 0;

// The scavenger is not built yet; request 6 stays pending until it is.
#include "mman/mmScavenge.h"

int scavengeInProgress = 0;
int tenureToShrinkRememberedTable = 0;
void (*scavengeCopyAndForward)(ObjectHeader *h) = nullptr;

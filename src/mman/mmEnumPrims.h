// The enumeration primitives: first and next instance, object and referrer,
// and collections of all instances, objects and referrers.
#pragma once

extern "C" {
void initEnumerationPrims(void);
}

// The incremental collector: its state and the marking entry that the store
// check uses.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

// States of currentIncGCState.
constexpr char incResting = 'r';
constexpr char incMarking = 'm';
constexpr char incMarked = 'n';
constexpr char incSweeping = 's';
constexpr char incAborting = 'a';

extern "C" {
extern char currentIncGCState;
void incMarkObj(ObjectHeader *h);
// An object changed its class (and so perhaps its kind, weak or ephemeron)
// while the collector may be marking.
void incGCObjClassChanged(ObjectHeader *h, int wasWeak, int wasEphemeron);
}

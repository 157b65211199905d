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
// Two headers exchanged their identities (become): while marking, each
// that is marked and outside new space is scanned again, so that no
// reference it now holds escapes the marker.
void incGCOtEntriesSwapped(ObjectHeader *a, ObjectHeader *b);
}

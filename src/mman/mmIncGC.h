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
// An object changed its class (and so perhaps its kind, weak or ephemeron)
// while the collector may be marking.
void incGCObjClassChanged(ObjectHeader *h, int wasWeak, int wasEphemeron);
// An object's weak or ephemeron bit changed (primitives 467, 468) while the
// collector may be marking.
void incGCObjWeaknessChanged(ObjectHeader *h, int flag);
void incGCObjEphemeronnessChanged(ObjectHeader *h, int flag);
// Ends any cycle in progress (the global collector and the snapshot).
void blowAwayIncGC(void);
}

// Waking the engine thread from its idle wait.
#pragma once

extern "C" {
extern volatile int needMessageToWakeup;  // set while the engine thread waits in poll
// kind 1: from a signal handler (the signal already interrupted the wait);
// otherwise wake the engine thread when it waits, or always when forced.
void pdWakeup(int kind, int force);
}

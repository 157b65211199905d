// The engine's timer slots on the platform's single one-shot timer.
#pragma once

extern "C" {
void initTime(void);
}

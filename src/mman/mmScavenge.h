// The scavenger's globals that allocation and the remembered tables read.
#pragma once

extern "C" {
extern int scavengeInProgress;
extern int tenureToShrinkRememberedTable;
}

// The link registry: C entry points and handles offered to the image by name.
#pragma once
#include <cstdint>

struct LinkRegistryEntry {
  const char *name;  // not copied: the registering code keeps it alive
  uint32_t handle;
};

extern "C" {
extern LinkRegistryEntry *linkRegistry;
extern uint32_t linkRegistryCount;
extern uint32_t linkRegistryCapacity;

uint32_t UPRegisterSymbolAndHandle(const char *name, uint32_t handle);
uint32_t oeRegisterSymbolAndHandle(const char *name, uint32_t handle);
// The handle of the first entry with that name, or 0.
uint32_t UPHandleForSymbol(const char *name);
void UPInitLinkRegistry(void);
// Start-up: the compression entry points, the platform's and user code's
// names, and primitive 333.
void initLinkRegistryPrimitives(void);
}

// The handles a primitive made and has not yet freed. A handle the image
// passes back is a number it may have copied, kept past the free or made up;
// the primitive that frees (or uses) it looks it up here first, so a stale or
// foreign number names nothing instead of memory that is gone.
#pragma once
#include <algorithm>
#include <vector>

template <typename Handle>
struct LiveSet {
  std::vector<Handle> items;

  void add(const Handle &h) { items.push_back(h); }
  bool has(const Handle &h) const { return std::find(items.begin(), items.end(), h) != items.end(); }
  // Forgets h; false when it was not live (never made, or freed already).
  bool take(const Handle &h) {
    auto found = std::find(items.begin(), items.end(), h);
    if (found == items.end()) return false;
    *found = items.back();
    items.pop_back();
    return true;
  }
  size_t size() const { return items.size(); }
};

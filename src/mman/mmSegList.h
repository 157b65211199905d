// Old and fixed space keep their segments on doubly linked lists in address
// order: the address lookups and the collectors walk them from the lowest
// segment up, and stop at the first segment above an address.
#pragma once

template <class Segment, class Segments>
void insertSegmentInOrder(Segments &list, Segment *s) {
  Segment *below = nullptr;
  for (Segment *x = list.first; x && x < s; x = x->next) below = x;
  s->prev = below;
  s->next = below ? below->next : list.first;
  if (s->next)
    s->next->prev = s;
  else
    list.last = s;
  if (below)
    below->next = s;
  else
    list.first = s;
}

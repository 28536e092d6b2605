#pragma once
// Counts per source (a peer, an address) of what the stores hold for it; a source whose count
// drops to zero leaves the map.

#include <cstddef>

namespace libp2p::kad {

template <class Map, class Key>
void add_count(Map& m, const Key& k, int delta) {
  if (delta > 0) {
    ++m[k];
    return;
  }
  auto it = m.find(k);
  if (it != m.end() && --it->second == 0) m.erase(it);
}

template <class Map, class Key>
size_t count_of(const Map& m, const Key& k) {
  auto it = m.find(k);
  return it == m.end() ? 0 : it->second;
}

}  // namespace libp2p::kad

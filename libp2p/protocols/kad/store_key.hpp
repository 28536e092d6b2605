#pragma once
// Record and provider keys as map keys: ordered by their bytes, and found through a view
// of the bytes without copying them.

#include <algorithm>

#include "libp2p/core/bytes.hpp"

namespace libp2p::kad {

struct StoreKeyLess {
  using is_transparent = void;
  bool operator()(BytesView a, BytesView b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  }
};

}  // namespace libp2p::kad

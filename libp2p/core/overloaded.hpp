#pragma once
// Builds a visitor for std::visit out of lambdas, one per alternative.

namespace libp2p {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace libp2p

#pragma once
// Refusals of the record store; their names are what callers show and search for.

#include <string_view>

#include "libp2p/core/error.hpp"

namespace libp2p::kad {

enum class StoreError {
  value_too_large,
  max_records,
  own_record,  // another peer's record for a key this node published itself
  max_provided_keys,
  max_remote_provider_keys,
  max_provider_keys_per_peer,
  max_provider_keys_per_ip,
  max_providers_per_key,  // a full key takes no newcomer
};
std::string_view store_error_name(StoreError e) noexcept;
// The refusal as an error value whose message is the name alone.
Error to_error(StoreError e);

}  // namespace libp2p::kad

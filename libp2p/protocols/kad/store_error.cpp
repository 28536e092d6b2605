/*
 * Gives each refusal its fixed name, and to_error wraps a copy of that name in an error with code
 * limit_reached.
 */
#include "libp2p/protocols/kad/store_error.hpp"

#include <string>

namespace libp2p::kad {

std::string_view store_error_name(StoreError e) noexcept {
  switch (e) {
    case StoreError::value_too_large: return "ValueTooLarge";
    case StoreError::max_records: return "MaxRecords";
    case StoreError::own_record: return "OwnRecord";
    case StoreError::max_provided_keys: return "MaxProvidedKeys";
    case StoreError::max_remote_provider_keys: return "MaxRemoteProviderKeys";
    case StoreError::max_provider_keys_per_peer: return "MaxProviderKeysPerPeer";
    case StoreError::max_provider_keys_per_ip: return "MaxProviderKeysPerIp";
    case StoreError::max_providers_per_key: return "MaxProvidersPerKey";
  }
  // A value outside the enumerators listed above ends here; the switch has no default, so a
  // compiler can warn when one is missing.
  return "StoreError";
}

Error to_error(StoreError e) { return Error(Errc::limit_reached, std::string(store_error_name(e))); }

}  // namespace libp2p::kad

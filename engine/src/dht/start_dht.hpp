#pragma once
// Brings the peer-to-peer node up on the calling run-time and spawns its event loop there.

#include <boost/asio/awaitable.hpp>

#include "engine/src/dht/dht_types.hpp"
#include "engine/src/lib/error.hpp"

namespace vorsel {

boost::asio::awaitable<Result<DhtHandle>> start_dht(DhtConfig config);

}  // namespace vorsel

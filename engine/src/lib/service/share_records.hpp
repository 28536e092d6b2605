#pragma once
// The records a share leaves in the network once its manifest is out: a provider
// announcement per chunk and a merged keyword record per title token. Each announcement
// and each keyword record is one job; up to a bounded number of jobs run at once, each
// with its own attempts and pauses, and none of their failures fails the share. The keyword
// records come first, the announcements once they have all ended.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/src/dht/dht_client.hpp"
#include "engine/src/lib/manifest.hpp"

namespace vorsel {

struct ShareRecordLimits {
  // Jobs (announcements and keyword records together) waiting on the node at once.
  std::size_t in_flight = 32;
  int keyword_put_attempts = 3;
  std::chrono::milliseconds keyword_put_pause{200};
  std::size_t keyword_record_max = 50;
};

// Announces every entry of `chunks` (repeats included) and merges `entry` into the keyword
// record of every token; returns when every job has ended.
boost::asio::awaitable<Result<void>> publish_share_records(DhtClient dht, std::vector<std::string> chunks,
                                                           std::vector<std::string> tokens, SearchEntry entry,
                                                           ShareRecordLimits limits = {});

}  // namespace vorsel

#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace libp2p::rendezvous {

inline constexpr std::string_view kProtocolId = "/rendezvous/1.0.0";
// What a rendezvous point grants when a registration names no time-to-live.
inline constexpr uint64_t kDefaultTtl = 2 * 60 * 60;
inline constexpr size_t kMaxNamespaceLength = 255;

struct Config {
  // One request: opening the stream, writing, and reading the answer.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  // A discovery answer of 1,000 registrations with a few addresses each fits easily.
  size_t max_message_size = 1024 * 1024;
  // Register again when half the granted time-to-live has passed, so a registration does
  // not lapse while the node runs.
  bool renew_registrations = true;
};

}  // namespace libp2p::rendezvous

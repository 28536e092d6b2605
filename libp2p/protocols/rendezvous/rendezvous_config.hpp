#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "libp2p/core/address_policy.hpp"
#include "libp2p/core/peer_record.hpp"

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
  // The envelope our registrations carry. Discovery reads every form whatever this says.
  // Rendezvous points check what they store: js-libp2p's point takes any payload type under
  // "libp2p-peer-record", go-libp2p's only 03 01, rust-libp2p's only its routing-state form.
  PeerRecordForm record_form = PeerRecordForm::multicodec_bytes;
  // Which of our external addresses a registration's record carries; with none left a
  // registration is refused as "NoExternalAddresses".
  AddressPolicy address_policy = AddressPolicy::all;
};

}  // namespace libp2p::rendezvous

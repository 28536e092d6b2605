#pragma once
// Answers other peers' Kademlia requests while we are a server: closer peers from the
// routing table, records and provider records from the store, and the writes (PUT_VALUE,
// ADD_PROVIDER) into the store. What serving may cost each connection is the handlers'
// InboundBudget; how many streams are served at once is the handlers' too.
//
// Threads: the member's, on the swarm strand (the handlers call it there).

#include <optional>
#include <vector>

#include "libp2p/protocols/kad/address_book.hpp"
#include "libp2p/protocols/kad/kad_config.hpp"
#include "libp2p/protocols/kad/kad_message.hpp"
#include "libp2p/protocols/kad/own_addresses.hpp"
#include "libp2p/protocols/kad/record_store.hpp"
#include "libp2p/protocols/kad/routing_table.hpp"

namespace libp2p::kad {

class RequestServer {
 public:
  // Every reference must outlive the server (the member's own parts).
  RequestServer(const PeerId& local, const KademliaConfig& config, const RoutingTable& table, MemoryStore& store,
                AddressBook& addresses, const OwnAddresses& own);

  // The answer to `request` from `from`: the response to write, nullopt for a request that
  // has none (ADD_PROVIDER), or an error that refuses it.
  Result<std::optional<KadMessage>> serve(const PeerId& from, const Multiaddr& remote, const KadMessage& request);

 private:
  std::vector<KadPeer> closer_peers(BytesView key, const PeerId& exclude) const;
  std::optional<KadMessage> fitted(KadMessage response) const;

  PeerId local_;
  const KademliaConfig& config_;
  const RoutingTable& table_;
  MemoryStore& store_;
  AddressBook& addresses_;
  const OwnAddresses& own_;
};

}  // namespace libp2p::kad

/*
 * Each inbound stream carries one request: the connection handler reads it, lets the registry
 * build the reply and, except for an unregister, writes that back. Handlers for inbound and
 * outbound connections hold the same registry through a shared_ptr, so what a peer registers over
 * one connection is found over another, and a test can read or change it directly. Discovery pages
 * depend on the registry keeping its entries in the order they were registered.
 */
#pragma once
// A small rendezvous point for tests: keeps registrations in memory, checks the signed
// records it is given, pages discoveries with a cookie. Tests can also slip in records
// that a real point would refuse.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <memory>

#include "libp2p/core/peer_record.hpp"
#include "libp2p/protocols/rendezvous/rendezvous_codec.hpp"
#include "libp2p/protocols/rendezvous/rendezvous_config.hpp"
#include "libp2p/swarm/network_behaviour.hpp"

namespace libp2p::rendezvous::test {

inline constexpr uint64_t kServerMaxTtl = 72 * 3600;

// Entries stay sorted by rising serial: a new one goes to the back with the next number, and
// removals keep the order of the rest. The cookies handed out by `answer` rely on this. A ttl is
// only stored and reported; entries leave by removal or replacement.
struct ServerRegistry {
  struct Entry {
    uint64_t serial;
    std::string ns;
    PeerId peer;
    std::string record;
    uint64_t ttl;
  };
  std::vector<Entry> entries;
  uint64_t next_serial = 1;
  size_t requests = 0;

  // A repeated registration replaces the old entry under a new serial, so clients holding an older
  // cookie are told of that peer again.
  void add(std::string ns, PeerId peer, std::string record, uint64_t ttl) {
    std::erase_if(entries, [&](const Entry& e) { return e.ns == ns && e.peer == peer; });
    entries.push_back(Entry{next_serial++, std::move(ns), std::move(peer), std::move(record), ttl});
  }
  bool has(const std::string& ns, const PeerId& peer) const {
    return std::any_of(entries.begin(), entries.end(), [&](const Entry& e) { return e.ns == ns && e.peer == peer; });
  }

  // Big-endian, filled from the last byte backwards: serial 258 gives six zero bytes, then 1 and
  // 2.
  static std::string cookie_of(uint64_t serial) {
    std::string c(8, '\0');
    for (int i = 7; i >= 0; --i, serial >>= 8) c[static_cast<size_t>(i)] = static_cast<char>(serial & 0xff);
    return c;
  }

  pb::Message answer(const PeerId& from, const pb::Message& req) {
    ++requests;
    pb::Message out;
    switch (message_type(req)) {
      case MessageType::Register: {
        out.set_type(static_cast<uint32_t>(MessageType::RegisterResponse));
        auto* r = out.mutable_registerresponse();
        const auto& reg = req.register_();
        uint64_t ttl = reg.has_ttl() ? reg.ttl() : kDefaultTtl;
        auto record = PeerRecord::open(as_bytes(reg.signedpeerrecord()));
        // The record must have opened before its peer id can be read, and the first check that
        // fails decides the status. A ttl of exactly kServerMaxTtl is still accepted.
        if (!record) {
          r->set_status(pb::Message::E_INVALID_SIGNED_PEER_RECORD);
        } else if (record->peer_id != from) {
          r->set_status(pb::Message::E_NOT_AUTHORIZED);
        } else if (ttl > kServerMaxTtl) {
          r->set_status(pb::Message::E_INVALID_TTL);
          r->set_statustext("ttl too long");
        } else {
          add(reg.ns(), from, reg.signedpeerrecord(), ttl);
          r->set_status(pb::Message::OK);
          r->set_ttl(ttl);
        }
        break;
      }
      case MessageType::Unregister:
        // Matching on the connection's peer means a client can remove its own registration only.
        std::erase_if(entries, [&](const Entry& e) { return e.ns == req.unregister().ns() && e.peer == from; });
        break;
      case MessageType::Discover: {
        out.set_type(static_cast<uint32_t>(MessageType::DiscoverResponse));
        auto* r = out.mutable_discoverresponse();
        const auto& d = req.discover();
        // Serials start at 1, so without a cookie 0 lets every entry pass.
        uint64_t after = 0;
        if (!d.cookie().empty()) {
          if (d.cookie().size() != 8) {
            r->set_status(pb::Message::E_INVALID_COOKIE);
            break;
          }
          // The cast to unsigned keeps a byte of 0x80 or more from being sign-extended over the
          // bits gathered so far.
          for (char ch : d.cookie()) after = after << 8 | static_cast<uint8_t>(ch);
        }
        // Starting from `after` makes an empty page return the position the client already had.
        uint64_t last = after;
        for (const auto& e : entries) {
          // Counts entries sent, not entries looked at. With serials 1, 3 and 4 in one namespace,
          // a cookie of 2 and a limit of 1, the page holds 3 and its cookie says 3, so the next
          // page begins with 4.
          if (d.has_limit() && static_cast<uint64_t>(r->registrations_size()) >= d.limit()) break;
          if (e.serial <= after || (d.has_ns() && e.ns != d.ns())) continue;
          auto* reg = r->add_registrations();
          reg->set_ns(e.ns);
          reg->set_signedpeerrecord(e.record);
          reg->set_ttl(e.ttl);
          last = e.serial;
        }
        r->set_cookie(cookie_of(last));
        break;
      }
      default:
        break;
    }
    return out;
  }
};

class TestServer final : public swarm::NetworkBehaviour {
 public:
  std::shared_ptr<ServerRegistry> registry = std::make_shared<ServerRegistry>();

  Result<swarm::ConnectionHandlerPtr> handle_established_inbound_connection(const swarm::EstablishedConnection& c) override {
    return std::make_unique<H>(registry, c.context);
  }
  Result<swarm::ConnectionHandlerPtr> handle_established_outbound_connection(const swarm::EstablishedConnection& c) override {
    return std::make_unique<H>(registry, c.context);
  }

 private:
  struct H final : swarm::ConnectionHandler {
    H(std::shared_ptr<ServerRegistry> r, swarm::HandlerContextPtr c) : registry(std::move(r)), ctx(std::move(c)) {}
    std::vector<std::string> inbound_protocols() const override { return {std::string(kProtocolId)}; }
    void on_inbound_stream(swarm::NegotiatedStream s) override {
      boost::asio::co_spawn(ctx->executor(), serve(registry, ctx->peer(), std::move(s)), boost::asio::detached);
    }
    // Static, with its own share of the registry, because the detached coroutine may outlive the
    // handler that started it.
    static awaitable<void> serve(std::shared_ptr<ServerRegistry> registry, PeerId from, swarm::NegotiatedStream s) {
      auto req = co_await read_message(*s.stream, 1 << 20);
      if (!req) {
        s.stream->reset();
        co_return;
      }
      auto out = registry->answer(from, *req);
      if (message_type(*req) != MessageType::Unregister) (void)co_await write_message(*s.stream, out);
      (void)co_await s.stream->close_write();
    }
    std::shared_ptr<ServerRegistry> registry;
    swarm::HandlerContextPtr ctx;
  };
};

}  // namespace libp2p::rendezvous::test

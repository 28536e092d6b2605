#pragma once
// A member that opens a stream of one protocol, writes given bytes, closes its side and
// reports everything it reads back (or the error that ended the stream): a peer that can
// send anything at all, for testing how the Kademlia member copes.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "libp2p/swarm/network_behaviour.hpp"

namespace libp2p::kad::test {

struct RawReply {
  Result<Bytes> bytes;  // all bytes read until the remote closed, or the error
};

class RawStreamClient final : public swarm::NetworkBehaviour {
 public:
  explicit RawStreamClient(std::string protocol) : protocol_(std::move(protocol)) {}

  void send(const PeerId& peer, Bytes bytes) { notify_handler(peer, std::nullopt, std::move(bytes)); }

  Result<swarm::ConnectionHandlerPtr> handle_established_inbound_connection(const swarm::EstablishedConnection& c) override {
    return swarm::ConnectionHandlerPtr(std::make_unique<H>(c.context, protocol_));
  }
  Result<swarm::ConnectionHandlerPtr> handle_established_outbound_connection(const swarm::EstablishedConnection& c) override {
    return swarm::ConnectionHandlerPtr(std::make_unique<H>(c.context, protocol_));
  }
  void on_connection_handler_event(const PeerId&, swarm::ConnectionId, std::any event) override {
    emit_event(std::any_cast<RawReply>(std::move(event)));
  }

 private:
  struct H final : swarm::ConnectionHandler {
    H(swarm::HandlerContextPtr c, std::string p) : ctx(std::move(c)), protocol(std::move(p)) {}
    bool keep_alive() const override { return true; }
    void on_behaviour_event(std::any event) override {
      boost::asio::co_spawn(ctx->executor(), run(ctx, protocol, std::any_cast<Bytes>(std::move(event))),
                            boost::asio::detached);
    }
    static awaitable<void> run(swarm::HandlerContextPtr ctx, std::string protocol, Bytes bytes) {
      std::vector<std::string> protocols{protocol};
      auto result = co_await [&]() -> awaitable<Result<Bytes>> {
        LIBP2P_CO_TRY(auto ns, co_await ctx->open_stream(std::move(protocols)));
        auto w = co_await ns.stream->write_all(bytes);
        if (!w) co_return fail(std::move(w).error());
        (void)co_await ns.stream->close_write();
        Bytes got;
        uint8_t buf[4096];
        for (;;) {
          auto n = co_await ns.stream->read_some(buf);
          if (!n) {
            if (n.error().is(Errc::eof)) co_return got;
            co_return fail(std::move(n).error());
          }
          got.insert(got.end(), buf, buf + *n);
        }
      }();
      ctx->emit(RawReply{std::move(result)});
    }
    swarm::HandlerContextPtr ctx;
    std::string protocol;
  };
  std::string protocol_;
};

}  // namespace libp2p::kad::test

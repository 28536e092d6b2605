#include "libp2p/protocols/gossipsub/gossipsub_handler.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libp2p/core/varint.hpp"
#include "libp2p/protocols/gossipsub/rpc_reader.hpp"

namespace libp2p::gossipsub {

namespace asio = boost::asio;

// A peer replacing its stream may briefly have two open; more from one connection are
// refused.
inline constexpr size_t kMaxInboundStreams = 2;
// Opening our stream again after failures; a peer that keeps failing gets no more tries.
inline constexpr size_t kMaxOutboundAttempts = 3;
// RPCs that queued up while a write was under way leave in one write of about this size:
// one pass through the muxer, the cipher and the socket instead of one per RPC.
inline constexpr size_t kWriteBatchBytes = 256 * 1024;

struct GossipsubHandler::State {
  swarm::HandlerContextPtr ctx;
  std::vector<std::string> protocols;
  size_t max_size;
  std::shared_ptr<RpcQueue> queue;
  std::function<bool()> ignored;
  size_t inbound = 0;
  bool unsupported = false;
  bool closed = false;

  void emit(HandlerEvent e) {
    if (!closed) ctx->emit(std::move(e));
  }
  bool is_ignored() const { return ignored && ignored(); }
};

namespace {

using StatePtr = std::shared_ptr<GossipsubHandler::State>;

// Appends one framed RPC; an RPC over the size bound is dropped, as a lone write would refuse it.
void append_framed(Bytes& batch, const Bytes& rpc, size_t max_size) {
  if (rpc.size() > max_size) return;
  varint::append(batch, rpc.size());
  batch.insert(batch.end(), rpc.begin(), rpc.end());
}

awaitable<void> write_loop(StatePtr st) {
  std::optional<swarm::NegotiatedStream> out;
  size_t failures = 0;
  for (;;) {
    // What is taken stays counted against the peer's bound until its write has returned:
    // a peer that stops reading holds its batch in the write, not beside the bound.
    auto taken = co_await st->queue->pop_batch(kWriteBatchBytes);
    const size_t held = taken.bytes;
    if (taken.rpcs.empty() || st->closed) {
      st->queue->release(held);
      break;
    }
    if (!out) {
      auto opened = co_await st->ctx->open_stream(st->protocols);
      if (st->closed) {
        st->queue->release(held);
        break;
      }
      if (!opened) {
        st->queue->release(held);
        if (opened.error().is(Errc::unsupported)) {
          st->unsupported = true;
          st->queue->close();
          st->emit(ProtocolNegotiated{PeerKind::NotSupported});
          st->ctx->keep_alive_changed();
          break;
        }
        if (++failures >= kMaxOutboundAttempts) break;
        continue;  // these RPCs are lost; the next ones try a fresh stream
      }
      out = std::move(*opened);
      st->emit(ProtocolNegotiated{peer_kind_of(out->protocol)});
    }
    Bytes batch;
    batch.reserve(held + taken.rpcs.size() * varint::kMaxBytes);
    for (const auto& rpc : taken.rpcs) append_framed(batch, *rpc, st->max_size);
    taken.rpcs.clear();  // from here the framed copy is what the write holds
    if (batch.empty()) {
      st->queue->release(held);
      continue;
    }
    auto w = co_await out->stream->write_all(batch);
    batch = Bytes{};
    st->queue->release(held);
    if (st->closed) break;
    if (!w) {
      out->stream->reset();
      out.reset();
      if (++failures >= kMaxOutboundAttempts) break;
    }
  }
  if (out) out->stream->reset();
}

awaitable<void> read_loop(StatePtr st, swarm::NegotiatedStream in) {
  RpcReader reader(*in.stream, st->max_size);
  for (;;) {
    auto rpcs = co_await reader.read_batch();
    if (st->closed) break;
    if (!rpcs) {
      // Oversized or malformed: this stream is done, the connection stays.
      in.stream->reset();
      break;
    }
    st->emit(RpcsReceived{std::move(*rpcs)});
    // The next read waits until the router has taken this batch (the emit went first on the
    // same strand): a peer that sends faster than we handle fills its stream window and its
    // socket, not our memory and our strand.
    co_await asio::post(st->ctx->executor(), asio::use_awaitable);
    if (st->closed) break;
    // A peer all of whose words are ignored loses its stream: left unread, the stream would
    // pin a full receive window here for as long as the penalty lasts.
    if (st->is_ignored()) {
      in.stream->reset();
      break;
    }
  }
  --st->inbound;
}

}  // namespace

GossipsubHandler::GossipsubHandler(swarm::HandlerContextPtr ctx, const GossipsubConfig& config,
                                   std::shared_ptr<RpcQueue> queue, std::function<bool()> ignored)
    : st_(std::make_shared<State>()) {
  st_->ctx = std::move(ctx);
  st_->ignored = std::move(ignored);
  st_->protocols = config.protocols;
  st_->max_size = config.max_transmit_size;
  st_->queue = std::move(queue);
  asio::co_spawn(st_->ctx->executor(), write_loop(st_), asio::detached);
}

GossipsubHandler::~GossipsubHandler() { on_connection_closed(); }

std::vector<std::string> GossipsubHandler::inbound_protocols() const { return st_->protocols; }

void GossipsubHandler::on_inbound_stream(swarm::NegotiatedStream stream) {
  if (st_->closed || st_->inbound >= kMaxInboundStreams || st_->is_ignored()) {
    stream.stream->reset();
    return;
  }
  ++st_->inbound;
  st_->emit(ProtocolNegotiated{peer_kind_of(stream.protocol)});
  asio::co_spawn(st_->ctx->executor(), read_loop(st_, std::move(stream)), asio::detached);
}

bool GossipsubHandler::keep_alive() const { return !st_->unsupported && !st_->closed; }

void GossipsubHandler::on_connection_closed() {
  if (st_->closed) return;
  st_->closed = true;
  st_->queue->close();
}

}  // namespace libp2p::gossipsub

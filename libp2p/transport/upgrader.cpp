#include "libp2p/transport/upgrader.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "libp2p/multistream/lazy_select.hpp"
#include "libp2p/multistream/multistream.hpp"
#include "libp2p/security/noise/noise.hpp"

namespace libp2p {

namespace asio = boost::asio;

namespace {

// Keeps a second handle on the raw stream so a time-out can reset it while the handshake
// owns it. Small reads (the negotiation's varints and lines, the handshake's frames) are served
// from a read-ahead buffer, so an upgrade costs few system calls; large reads go straight
// through, and a drained buffer is freed, so an idle connection holds none.
//
// While corked (the upgrade), writes are held and go out together just before a read that has
// to wait for the peer, or at uncork(): each side's messages of one turn (a negotiation echo,
// a handshake message, the next proposal) then leave in one segment, and the peer wakes once
// for them. Reads and writes are one after the other during the upgrade, so holding needs no
// lock; uncork() must finish before anything reads and writes at once.
class SharedStream final : public ByteStream {
 public:
  explicit SharedStream(std::shared_ptr<ByteStream> inner) : inner_(std::move(inner)) {}
  awaitable<Result<size_t>> read_some(MutableBytesView buf) override {
    if (buf.empty()) co_return 0;
    if (begin_ == end_) {
      if (auto f = co_await flush(); !f) co_return std::unexpected(std::move(f).error());
      if (buf.size() >= kReadAhead) co_return co_await inner_->read_some(buf);
      if (!ahead_) ahead_ = std::make_unique_for_overwrite<uint8_t[]>(kReadAhead);
      auto n = co_await inner_->read_some(MutableBytesView(ahead_.get(), kReadAhead));
      if (!n) co_return n;
      begin_ = 0;
      end_ = *n;
    }
    const size_t n = std::min(buf.size(), end_ - begin_);
    std::memcpy(buf.data(), ahead_.get() + begin_, n);
    begin_ += n;
    if (begin_ == end_) ahead_.reset();
    co_return n;
  }
  awaitable<Result<void>> write_all(BytesView data) override {
    if (!corked_) co_return co_await inner_->write_all(data);
    held_.insert(held_.end(), data.begin(), data.end());
    co_return Result<void>{};
  }
  awaitable<Result<void>> write_parts(std::span<const BytesView> parts) override {
    if (!corked_) co_return co_await inner_->write_parts(parts);
    for (BytesView p : parts) held_.insert(held_.end(), p.begin(), p.end());
    co_return Result<void>{};
  }
  awaitable<Result<void>> close_write() override {
    if (auto f = co_await flush(); !f) co_return f;
    co_return co_await inner_->close_write();
  }
  void reset() override {
    held_.clear();
    inner_->reset();
  }

  void cork() noexcept { corked_ = true; }
  awaitable<Result<void>> uncork() {
    corked_ = false;
    co_return co_await flush();
  }

 private:
  static constexpr size_t kReadAhead = 2048;

  awaitable<Result<void>> flush() {
    if (held_.empty()) co_return Result<void>{};
    Bytes out;
    out.swap(held_);
    co_return co_await inner_->write_all(out);
  }

  std::shared_ptr<ByteStream> inner_;
  std::unique_ptr<uint8_t[]> ahead_;
  size_t begin_ = 0, end_ = 0;
  bool corked_ = false;
  Bytes held_;
};

awaitable<Result<void>> negotiate(ByteStream& s, std::string_view protocol, bool is_dialer) {
  // Plain statements: g++ 12 miscompiles co_await inside ?: and braced lists.
  std::vector<std::string> protos;
  protos.push_back(std::string(protocol));
  Result<std::string> r = fail(Errc::failed, "not negotiated");
  if (is_dialer)
    r = co_await multistream::select_outbound(s, protos);
  else
    r = co_await multistream::select_inbound(s, protos);
  if (!r) co_return fail(std::move(r).error().context("negotiating " + std::string(protocol)));
  co_return Result<void>{};
}

AuthenticatedConnection authenticated(noise::SecuredConnection sec, RawConnection& raw) {
  return AuthenticatedConnection{std::move(sec.stream), std::move(sec.remote_peer), std::move(sec.remote_key),
                                 std::move(raw.local_addr), std::move(raw.remote_addr), raw.limited};
}

// The dialer's muxer proposal is answered after the upgrade has returned: the session's first
// read takes the listener's echo and its answer to the session's first ping. The upgrade's
// time-out still bounds that wait, so a listener that never answers cannot hold the
// connection: it is reset unless the first read has come back by the deadline.
class AnsweredWithin final : public ByteStream {
 public:
  AnsweredWithin(ByteStreamPtr inner, const std::shared_ptr<ByteStream>& socket, asio::any_io_executor executor,
                 std::chrono::steady_clock::time_point deadline)
      : inner_(std::move(inner)), deadline_(std::move(executor), deadline) {
    deadline_.async_wait([socket = std::weak_ptr<ByteStream>(socket)](boost::system::error_code ec) {
      if (ec) return;  // answered in time, or the connection is gone
      if (auto s = socket.lock()) s->reset();
    });
  }
  awaitable<Result<size_t>> read_some(MutableBytesView buf) override {
    auto n = co_await inner_->read_some(buf);
    if (!answered_) {
      answered_ = true;
      deadline_.cancel();
    }
    co_return n;
  }
  awaitable<Result<void>> write_all(BytesView data) override { return inner_->write_all(data); }
  awaitable<Result<void>> write_parts(std::span<const BytesView> parts) override { return inner_->write_parts(parts); }
  awaitable<Result<void>> close_write() override { return inner_->close_write(); }
  void reset() override { inner_->reset(); }

 private:
  ByteStreamPtr inner_;
  asio::steady_timer deadline_;
  bool answered_ = false;
};

// The dialer does not wait for the listener's echo of a proposal: the proposal leaves with
// the protocol's first message, and the echo is checked before the first read. A listener
// that refuses the protocol fails that read with Errc::unsupported.
awaitable<Result<ByteStreamPtr>> negotiate_muxer(ByteStreamPtr stream, bool is_dialer) {
  if (is_dialer) {
    auto lazy = co_await multistream::select_outbound_lazily(std::move(stream), std::string(yamux::kProtocolId));
    if (!lazy) co_return fail(std::move(lazy).error().context("negotiating " + std::string(yamux::kProtocolId)));
    co_return std::move(*lazy);
  }
  if (auto r = co_await negotiate(*stream, yamux::kProtocolId, false); !r) {
    stream->reset();
    co_return fail(std::move(r).error());
  }
  co_return stream;
}

MuxedConnection muxed(AuthenticatedConnection& conn, ByteStreamPtr stream, asio::any_io_executor executor,
                      bool is_dialer, const yamux::Config& config) {
  auto session = yamux::Session::create(std::move(executor), std::move(stream), is_dialer, config);
  return MuxedConnection{std::move(session), std::move(conn.remote_peer), std::move(conn.remote_key),
                         std::move(conn.local_addr), std::move(conn.remote_addr), conn.limited};
}

}  // namespace

awaitable<Result<AuthenticatedConnection>> secure_outbound(RawConnection raw, const noise::NoiseIdentity& local,
                                                           std::optional<PeerId> expected_remote,
                                                           noise::NoiseConfig noise) {
  auto lazy = co_await multistream::select_outbound_lazily(std::move(raw.stream), std::string(noise::kProtocolId));
  if (!lazy) co_return fail(std::move(lazy).error().context("negotiating " + std::string(noise::kProtocolId)));
  auto sec = co_await noise::secure_outbound(std::move(*lazy), local, std::move(expected_remote), noise);
  if (!sec) {
    // The listener's refusal of the protocol comes out of the handshake's first read.
    const bool refused = sec.error().is(Errc::unsupported);
    co_return fail(std::move(sec).error().context(refused ? "negotiating " + std::string(noise::kProtocolId)
                                                          : std::string("noise handshake")));
  }
  co_return authenticated(std::move(*sec), raw);
}

awaitable<Result<AuthenticatedConnection>> secure_inbound(RawConnection raw, const noise::NoiseIdentity& local,
                                                          noise::NoiseConfig noise) {
  if (auto r = co_await negotiate(*raw.stream, noise::kProtocolId, false); !r) {
    raw.stream->reset();
    co_return fail(std::move(r).error());
  }
  auto sec = co_await noise::secure_inbound(std::move(raw.stream), local, noise);
  if (!sec) co_return fail(std::move(sec).error().context("noise handshake"));
  co_return authenticated(std::move(*sec), raw);
}

awaitable<Result<MuxedConnection>> multiplex(AuthenticatedConnection conn, asio::any_io_executor executor,
                                             bool is_dialer, const yamux::Config& config) {
  auto stream = co_await negotiate_muxer(std::move(conn.stream), is_dialer);
  if (!stream) co_return fail(std::move(stream).error());
  co_return muxed(conn, std::move(*stream), std::move(executor), is_dialer, config);
}

Upgrader::Upgrader(crypto::Ed25519Keypair local, UpgradeConfig config) : noise_(std::move(local)), config_(config) {
  noise_.restock_ephemerals();
}

namespace {

awaitable<Result<MuxedConnection>> upgrade(RawConnection raw, const noise::NoiseIdentity& local,
                                           const UpgradeConfig& config, bool is_dialer,
                                           std::optional<PeerId> expected_remote, asio::any_io_executor executor) {
  using namespace asio::experimental::awaitable_operators;
  std::shared_ptr<ByteStream> shared(std::move(raw.stream));
  auto corked = std::make_unique<SharedStream>(shared);
  SharedStream& first_flights = *corked;  // lives in the stack of streams until the upgrade ends
  first_flights.cork();
  raw.stream = std::move(corked);

  const auto deadline = std::chrono::steady_clock::now() + config.timeout;
  auto steps = [&]() -> awaitable<Result<MuxedConnection>> {
    Result<AuthenticatedConnection> sec = fail(Errc::failed, "not secured");
    if (is_dialer) {
      sec = co_await secure_outbound(std::move(raw), local, std::move(expected_remote), config.noise);
    } else {
      sec = co_await secure_inbound(std::move(raw), local, config.noise);
      if (sec && expected_remote && sec->remote_peer != *expected_remote) {
        sec->stream->reset();
        co_return fail(Errc::peer_id_mismatch, "peer id mismatch: expected " + expected_remote->to_string() +
                                                   ", got " + sec->remote_peer.to_string());
      }
    }
    if (!sec) co_return fail(std::move(sec).error());
    auto stream = co_await negotiate_muxer(std::move(sec->stream), is_dialer);
    if (!stream) co_return fail(std::move(stream).error());
    // Before the session starts: from then on its reader and writer run at once.
    if (auto f = co_await first_flights.uncork(); !f) {
      (*stream)->reset();
      co_return fail(std::move(f).error().context("sending the upgrade's last messages"));
    }
    if (is_dialer)
      *stream = std::make_unique<AnsweredWithin>(std::move(*stream), shared, executor, deadline);
    co_return muxed(*sec, std::move(*stream), executor, is_dialer, config.yamux);
  };
  asio::steady_timer timer(co_await asio::this_coro::executor, config.timeout);
  auto expire = [&]() -> awaitable<void> {
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!ec) shared->reset();  // unblocks whatever step is waiting on the peer
  };
  auto r = co_await (steps() || expire());
  // The next handshake's key is made once this one no longer waits.
  local.restock_ephemerals_on(executor);
  if (r.index() == 1)
    co_return fail(Errc::timeout, "connection upgrade timed out after " + std::to_string(config.timeout.count()) + " ms");
  co_return std::move(std::get<0>(r));
}

}  // namespace

awaitable<Result<MuxedConnection>> Upgrader::upgrade_outbound(RawConnection raw, std::optional<PeerId> expected_remote,
                                                              asio::any_io_executor executor) const {
  auto r = co_await upgrade(std::move(raw), noise_, config_, true, std::move(expected_remote), std::move(executor));
  if (!r) co_return fail(std::move(r).error().context("outbound upgrade"));
  co_return r;
}

awaitable<Result<MuxedConnection>> Upgrader::upgrade_inbound(RawConnection raw, asio::any_io_executor executor) const {
  auto r = co_await upgrade(std::move(raw), noise_, config_, false, std::nullopt, std::move(executor));
  if (!r) co_return fail(std::move(r).error().context("inbound upgrade"));
  co_return r;
}

awaitable<Result<MuxedConnection>> Upgrader::upgrade_outbound_as_listener(RawConnection raw,
                                                                          std::optional<PeerId> expected_remote,
                                                                          asio::any_io_executor executor) const {
  auto r = co_await upgrade(std::move(raw), noise_, config_, false, std::move(expected_remote), std::move(executor));
  if (!r) co_return fail(std::move(r).error().context("outbound upgrade as listener"));
  co_return r;
}

}  // namespace libp2p

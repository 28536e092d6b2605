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

#include "libp2p/multistream/multistream.hpp"
#include "libp2p/security/noise/noise.hpp"

namespace libp2p {

namespace asio = boost::asio;

namespace {

// Keeps a second handle on the raw stream so a time-out can reset it while the handshake
// owns it. Small reads (the negotiation's varints and lines, the handshake's frames) are served
// from a read-ahead buffer, so an upgrade costs few system calls; large reads go straight
// through, and a drained buffer is freed, so an idle connection holds none.
class SharedStream final : public ByteStream {
 public:
  explicit SharedStream(std::shared_ptr<ByteStream> inner) : inner_(std::move(inner)) {}
  awaitable<Result<size_t>> read_some(MutableBytesView buf) override {
    if (buf.empty()) co_return 0;
    if (begin_ == end_) {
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
  awaitable<Result<void>> write_all(BytesView data) override { return inner_->write_all(data); }
  awaitable<Result<void>> write_parts(std::span<const BytesView> parts) override { return inner_->write_parts(parts); }
  awaitable<Result<void>> close_write() override { return inner_->close_write(); }
  void reset() override { inner_->reset(); }

 private:
  static constexpr size_t kReadAhead = 2048;

  std::shared_ptr<ByteStream> inner_;
  std::unique_ptr<uint8_t[]> ahead_;
  size_t begin_ = 0, end_ = 0;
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

}  // namespace

awaitable<Result<AuthenticatedConnection>> secure_outbound(RawConnection raw, const noise::NoiseIdentity& local,
                                                           std::optional<PeerId> expected_remote,
                                                           noise::NoiseConfig noise) {
  if (auto r = co_await negotiate(*raw.stream, noise::kProtocolId, true); !r) {
    raw.stream->reset();
    co_return fail(std::move(r).error());
  }
  auto sec = co_await noise::secure_outbound(std::move(raw.stream), local, std::move(expected_remote), noise);
  if (!sec) co_return fail(std::move(sec).error().context("noise handshake"));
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
  if (auto r = co_await negotiate(*conn.stream, yamux::kProtocolId, is_dialer); !r) {
    conn.stream->reset();
    co_return fail(std::move(r).error());
  }
  auto session = yamux::Session::create(std::move(executor), std::move(conn.stream), is_dialer, config);
  co_return MuxedConnection{std::move(session), std::move(conn.remote_peer), std::move(conn.remote_key),
                            std::move(conn.local_addr), std::move(conn.remote_addr), conn.limited};
}

Upgrader::Upgrader(crypto::Ed25519Keypair local, UpgradeConfig config) : noise_(std::move(local)), config_(config) {}

namespace {

awaitable<Result<MuxedConnection>> upgrade(RawConnection raw, const noise::NoiseIdentity& local,
                                           const UpgradeConfig& config, bool is_dialer,
                                           std::optional<PeerId> expected_remote, asio::any_io_executor executor) {
  using namespace asio::experimental::awaitable_operators;
  std::shared_ptr<ByteStream> shared(std::move(raw.stream));
  raw.stream = std::make_unique<SharedStream>(shared);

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
    co_return co_await multiplex(std::move(*sec), executor, is_dialer, config.yamux);
  };
  asio::steady_timer timer(co_await asio::this_coro::executor, config.timeout);
  auto expire = [&]() -> awaitable<void> {
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!ec) shared->reset();  // unblocks whatever step is waiting on the peer
  };
  auto r = co_await (steps() || expire());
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

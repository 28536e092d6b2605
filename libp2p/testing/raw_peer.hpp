#pragma once
// A peer whose every byte the test chooses: real TCP, Noise and yamux from the stack, and
// nothing above them. Tests use it to play a hostile client: open as many streams as they
// like, speak a protocol badly, never read what comes back, or stop reading its socket
// altogether (with a small receive buffer, the remote then soon meets a zero window while the
// kernel keeps the connection up). Link libp2p_transport.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libp2p/core/multiaddr.hpp"
#include "libp2p/crypto/ed25519.hpp"
#include "libp2p/multistream/multistream.hpp"
#include "libp2p/transport/tcp_stream.hpp"
#include "libp2p/transport/tcp_transport.hpp"
#include "libp2p/transport/upgrader.hpp"

namespace libp2p::test {

// How the raw peer's own socket behaves.
struct RawPeerSocket {
  // SO_RCVBUF of the peer's socket (the system's default when empty).
  std::optional<int> receive_buffer;
};

// Holds back every read of the stream below the peer's Noise channel while closed.
class ReadGate {
 public:
  explicit ReadGate(boost::asio::any_io_executor executor) : timer_(std::move(executor)) {}

  void close() { open_ = false; }
  void open() {
    open_ = true;
    timer_.cancel();
  }
  bool is_open() const noexcept { return open_; }

  awaitable<void> pass() {
    while (!open_) {
      timer_.expires_at(boost::asio::steady_timer::time_point::max());
      co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }

 private:
  boost::asio::steady_timer timer_;
  bool open_ = true;
};

class GatedReads final : public ByteStream {
 public:
  GatedReads(ByteStreamPtr inner, std::shared_ptr<ReadGate> gate) : inner_(std::move(inner)), gate_(std::move(gate)) {}

  awaitable<Result<size_t>> read_some(MutableBytesView buf) override {
    co_await gate_->pass();
    if (reset_) co_return fail(Errc::reset, "raw peer connection reset");
    co_return co_await inner_->read_some(buf);
  }
  awaitable<Result<void>> write_all(BytesView data) override { return inner_->write_all(data); }
  awaitable<Result<void>> write_parts(std::span<const BytesView> parts) override { return inner_->write_parts(parts); }
  awaitable<Result<void>> close_write() override { return inner_->close_write(); }
  void reset() override {
    // A read held at the gate ends too.
    reset_ = true;
    gate_->open();
    inner_->reset();
  }

 private:
  ByteStreamPtr inner_;
  std::shared_ptr<ReadGate> gate_;
  bool reset_ = false;
};

class RawPeer {
 public:
  // Dials `addr` (a trailing /p2p/ part is checked against the remote) and upgrades the
  // connection. `executor` must run one handler at a time (a strand or a one-thread
  // context): the session is not thread-safe, and every later call must run on it too.
  static awaitable<Result<std::shared_ptr<RawPeer>>> connect(
      boost::asio::any_io_executor executor, const Multiaddr& addr,
      crypto::Ed25519Keypair identity = crypto::Ed25519Keypair::generate(), UpgradeConfig config = {},
      RawPeerSocket socket = {}) {
    auto transport = std::make_shared<TcpTransport>(executor, TcpConfig{.port_reuse = false});
    auto raw = co_await transport->dial(addr, executor);
    if (!raw) co_return std::unexpected(raw.error());
    if (socket.receive_buffer) {
      if (auto* tcp = dynamic_cast<TcpStream*>(raw->stream.get())) {
        boost::system::error_code ec;
        tcp->socket().set_option(boost::asio::socket_base::receive_buffer_size(*socket.receive_buffer), ec);
      }
    }
    auto gate = std::make_shared<ReadGate>(executor);
    raw->stream = std::make_unique<GatedReads>(std::move(raw->stream), gate);
    std::optional<PeerId> expected;
    if (auto id = addr.last_peer_id()) expected = *id;
    Upgrader upgrader(std::move(identity), config);
    auto muxed = co_await upgrader.upgrade_outbound(std::move(*raw), expected, executor);
    if (!muxed) co_return std::unexpected(muxed.error());
    auto peer = std::shared_ptr<RawPeer>(new RawPeer(std::move(transport), std::move(*muxed), std::move(gate)));
    co_return peer;
  }

  // A new stream with `protocol` negotiated on it; nothing else is sent.
  awaitable<Result<ByteStreamPtr>> open(const std::string& protocol) {
    auto stream = co_await conn_.session->open_stream();
    if (!stream) co_return std::unexpected(stream.error());
    std::vector<std::string> wanted{protocol};
    auto chosen = co_await multistream::select_outbound(**stream, wanted);
    if (!chosen) co_return std::unexpected(chosen.error());
    co_return std::move(*stream);
  }

  // A new stream with nothing negotiated (for tests of the negotiation itself).
  awaitable<Result<ByteStreamPtr>> open_bare() { co_return co_await conn_.session->open_stream(); }

  // The next stream the remote opens, answered for one of `protocols`. A peer that never
  // calls this never reads what the remote wants to send it.
  awaitable<Result<ByteStreamPtr>> accept(std::vector<std::string> protocols) {
    auto stream = co_await conn_.session->accept_stream();
    if (!stream) co_return std::unexpected(stream.error());
    auto chosen = co_await multistream::select_inbound(**stream, protocols);
    if (!chosen) co_return std::unexpected(chosen.error());
    co_return std::move(*stream);
  }

  const PeerId& remote_peer() const noexcept { return conn_.remote_peer; }
  yamux::Session& session() noexcept { return *conn_.session; }
  // Ends the connection at once.
  void close() { conn_.session->close(); }

  // Stops reading the socket at all (nothing of any stream, no window updates, no pongs);
  // what the remote sends piles up in the kernels until the remote's writes block.
  void stop_reading() { gate_->close(); }
  void resume_reading() { gate_->open(); }

 private:
  RawPeer(std::shared_ptr<TcpTransport> transport, MuxedConnection conn, std::shared_ptr<ReadGate> gate)
      : transport_(std::move(transport)), conn_(std::move(conn)), gate_(std::move(gate)) {}

  std::shared_ptr<TcpTransport> transport_;
  MuxedConnection conn_;
  std::shared_ptr<ReadGate> gate_;
};

}  // namespace libp2p::test

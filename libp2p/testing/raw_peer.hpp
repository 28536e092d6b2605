#pragma once
// A peer whose every byte the test chooses: real TCP, Noise and yamux from the stack, and
// nothing above them. Tests use it to play a hostile client: open as many streams as they
// like, speak a protocol badly, or never read what comes back. Link libp2p_transport.

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libp2p/core/multiaddr.hpp"
#include "libp2p/crypto/ed25519.hpp"
#include "libp2p/multistream/multistream.hpp"
#include "libp2p/transport/tcp_transport.hpp"
#include "libp2p/transport/upgrader.hpp"

namespace libp2p::test {

class RawPeer {
 public:
  // Dials `addr` (a trailing /p2p/ part is checked against the remote) and upgrades the
  // connection. `executor` must run one handler at a time (a strand or a one-thread
  // context): the session is not thread-safe, and every later call must run on it too.
  static awaitable<Result<std::shared_ptr<RawPeer>>> connect(
      boost::asio::any_io_executor executor, const Multiaddr& addr,
      crypto::Ed25519Keypair identity = crypto::Ed25519Keypair::generate(), UpgradeConfig config = {}) {
    auto transport = std::make_shared<TcpTransport>(executor, TcpConfig{.port_reuse = false});
    auto raw = co_await transport->dial(addr, executor);
    if (!raw) co_return std::unexpected(raw.error());
    std::optional<PeerId> expected;
    if (auto id = addr.last_peer_id()) expected = *id;
    Upgrader upgrader(std::move(identity), config);
    auto muxed = co_await upgrader.upgrade_outbound(std::move(*raw), expected, executor);
    if (!muxed) co_return std::unexpected(muxed.error());
    auto peer = std::shared_ptr<RawPeer>(new RawPeer(std::move(transport), std::move(*muxed)));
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

 private:
  RawPeer(std::shared_ptr<TcpTransport> transport, MuxedConnection conn)
      : transport_(std::move(transport)), conn_(std::move(conn)) {}

  std::shared_ptr<TcpTransport> transport_;
  MuxedConnection conn_;
};

}  // namespace libp2p::test

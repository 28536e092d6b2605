// Fuzzed bytes as the remote side of a handshake: byte 0 picks our role (even: responder,
// fed messages 1 and 3; odd: initiator, fed message 2) and the read chunk size.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>

#include "libp2p/testing/memory_stream.hpp"
#include "libp2p/security/noise/noise.hpp"

using namespace libp2p;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const auto identity = crypto::Ed25519Keypair::from_seed(Bytes(32, 0x42));
  const bool initiator = data[0] & 1;
  const size_t chunk = data[0] >> 1 == 0 ? 1 << 16 : data[0] >> 1;
  auto raw = std::make_unique<test::MemoryStream>(Bytes(data + 1, data + size), chunk);

  boost::asio::io_context io;
  bool finished = false;
  auto run = [&]() -> awaitable<void> {
    auto r = initiator ? co_await noise::secure_outbound(std::move(raw), identity, std::nullopt)
                       : co_await noise::secure_inbound(std::move(raw), identity);
    if (r) {
      // Reached only with a real peer's keys; drain whatever follows.
      uint8_t buf[4096];
      while (co_await r->stream->read_some(buf)) {
      }
    }
    finished = true;
  };
  boost::asio::co_spawn(io, run(), boost::asio::detached);
  io.run();
  if (!finished) std::abort();  // the input is exhausted, so anything short of an answer is a hang
  return 0;
}

// Fuzzed ciphertext for the transport frame reader under a fixed key. Byte 0 picks the
// read chunk size of the raw stream, byte 1 the caller's buffer size.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>

#include "libp2p/testing/memory_stream.hpp"
#include "libp2p/security/noise/noise_stream.hpp"

using namespace libp2p;

namespace {

// The seed corpus was sealed under this key, nonces from 0.
noise::Key fuzz_key() {
  noise::Key k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i);
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t chunk = data[0] == 0 ? 1 << 20 : data[0] * 97;
  const size_t read_size = data[1] == 0 ? 1 << 17 : data[1] * 131;
  noise::CipherState recv, send;
  recv.initialize_key(fuzz_key());
  send.initialize_key(fuzz_key());
  noise::NoiseConfig config;
  config.read_buffer = 4096;  // small, so buffer compaction is exercised too
  noise::NoiseStream stream(std::make_unique<test::MemoryStream>(Bytes(data + 2, data + size), chunk),
                            std::move(send), std::move(recv), config);

  boost::asio::io_context io;
  bool finished = false;
  auto run = [&]() -> awaitable<void> {
    Bytes buf(read_size);
    while (co_await stream.read_some(buf)) {
    }
    finished = true;
  };
  boost::asio::co_spawn(io, run(), boost::asio::detached);
  io.run();
  if (!finished) std::abort();
  return 0;
}

// The dialer must end every negotiation with a result or an error, whatever the listener sends.
#include "libp2p/multistream/fuzz/scripted_stream.hpp"
#include "libp2p/multistream/multistream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace libp2p;
  boost::asio::io_context io;
  fuzzing::ScriptedStream s(BytesView(data, size));
  auto protocols = fuzzing::fuzz_protocols();
  boost::asio::co_spawn(
      io, [&]() -> awaitable<void> { (void)co_await multistream::select_outbound(s, protocols); },
      boost::asio::detached);
  io.run();
  return 0;
}

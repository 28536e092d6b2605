#pragma once
// ByteStream over a connected TCP socket.

#include <boost/asio/ip/tcp.hpp>

#include "libp2p/core/byte_stream.hpp"

namespace libp2p {

class TcpStream final : public ByteStream {
 public:
  explicit TcpStream(boost::asio::ip::tcp::socket socket);
  ~TcpStream() override;

  awaitable<Result<size_t>> read_some(MutableBytesView buf) override;
  awaitable<Result<void>> write_all(BytesView data) override;
  awaitable<Result<void>> write_parts(std::span<const BytesView> parts) override;
  awaitable<Result<void>> close_write() override;
  void reset() override;

  boost::asio::ip::tcp::socket& socket() noexcept { return socket_; }

 private:
  boost::asio::ip::tcp::socket socket_;
};

// Maps an Asio error to our error values (eof, reset, timeout, io).
Error from_asio(const boost::system::error_code& ec, std::string_view what);

}  // namespace libp2p

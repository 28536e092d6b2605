/*
 * Carries a byte stream over one connected TCP socket and hands socket errors back in the Result
 * instead of throwing them. They pass through from_asio, which the transport uses too, so callers
 * can tell an end of stream from a reset or a cancelled call. A stream ends in one of three ways:
 * close_write stops sending while reads go on, reset aborts, and the destructor closes whatever is
 * still open.
 */
#include "libp2p/transport/tcp_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <vector>

namespace libp2p {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;

Error from_asio(const boost::system::error_code& ec, std::string_view what) {
  // Codes not matched below stay io.
  Errc code = Errc::io;
  if (ec == asio::error::eof) code = Errc::eof;
  else if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe) code = Errc::reset;
  else if (ec == asio::error::timed_out) code = Errc::timeout;
  else if (ec == asio::error::operation_aborted) code = Errc::cancelled;
  std::string msg(what);
  if (!msg.empty()) msg += ": ";
  msg += ec.message();
  return Error(code, std::move(msg));
}

TcpStream::TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

TcpStream::~TcpStream() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

// May return fewer bytes than `buf` holds. The peer's orderly close arrives as an eof error.
awaitable<Result<size_t>> TcpStream::read_some(MutableBytesView buf) {
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                  as_tuple(use_awaitable));
  if (ec) co_return std::unexpected(from_asio(ec, "tcp read"));
  co_return n;
}

awaitable<Result<void>> TcpStream::write_all(BytesView data) {
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                                            as_tuple(use_awaitable));
  if (ec) co_return std::unexpected(from_asio(ec, "tcp write"));
  co_return Result<void>{};
}

awaitable<Result<void>> TcpStream::write_parts(std::span<const BytesView> parts) {
  // One gathering send for the lot.
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(parts.size());
  // The buffers point into the caller's memory, so those bytes must stay in place until the write
  // completes.
  for (BytesView p : parts)
    if (!p.empty()) buffers.emplace_back(p.data(), p.size());
  auto [ec, n] = co_await asio::async_write(socket_, buffers, as_tuple(use_awaitable));
  if (ec) co_return std::unexpected(from_asio(ec, "tcp write"));
  co_return Result<void>{};
}

awaitable<Result<void>> TcpStream::close_write() {
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return std::unexpected(from_asio(ec, "tcp shutdown"));
  co_return Result<void>{};
}

void TcpStream::reset() {
  boost::system::error_code ignored;
  // Linger 0 turns the close into an RST, as an abort should.
  socket_.set_option(asio::socket_base::linger(true, 0), ignored);
  // The option needs an open socket, so the close comes last.
  socket_.close(ignored);
}

}  // namespace libp2p

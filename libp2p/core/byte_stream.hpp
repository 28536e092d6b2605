#pragma once
// The one abstraction every layer of a connection speaks: a reliable, ordered,
// bidirectional byte stream (a TCP socket, a Noise channel, a yamux stream, a relayed circuit).

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <span>

#include "libp2p/core/bytes.hpp"
#include "libp2p/core/error.hpp"

namespace libp2p {

template <class T>
using awaitable = boost::asio::awaitable<T>;

// Rules for implementations and callers:
// - at most one read and one write may be outstanding at a time (a read may run
//   concurrently with a write);
// - the coroutine resumes on its own executor, whatever executor the stream uses inside;
// - read_some reads at least one byte; a clean end of the remote's side is Errc::eof;
// - write_all writes every byte or fails; write_parts does the same for several buffers
//   taken as one byte sequence (one write, as far as the stream allows), and counts as a
//   write; its buffers must stay valid until it completes;
// - close_write half-closes (the remote then reads eof); reads may go on;
// - reset aborts both directions at once; muxed streams accept it from any thread, a
//   stream over a socket (TcpStream) only on the socket's executor.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual awaitable<Result<size_t>> read_some(MutableBytesView buf) = 0;
  virtual awaitable<Result<void>> write_all(BytesView data) = 0;
  // By default one write_all per part.
  virtual awaitable<Result<void>> write_parts(std::span<const BytesView> parts);
  virtual awaitable<Result<void>> close_write() = 0;
  virtual void reset() = 0;
};

using ByteStreamPtr = std::unique_ptr<ByteStream>;

// Fills `buf` completely or fails (eof inside counts as Errc::eof).
awaitable<Result<void>> read_exact(ByteStream& s, MutableBytesView buf);

// Reads one unsigned varint byte by byte, never reading past it.
awaitable<Result<uint64_t>> read_uvarint(ByteStream& s, size_t max_bytes = 9);

// Reads a varint length and then that many bytes. Lengths above max_len are refused
// (Errc::frame_too_large) before anything is allocated.
awaitable<Result<Bytes>> read_length_prefixed(ByteStream& s, size_t max_len);

// Writes varint(len) followed by the bytes, in one write.
awaitable<Result<void>> write_length_prefixed(ByteStream& s, BytesView payload);

}  // namespace libp2p

#pragma once
// GET /stream/:file_id: a shared file, whole or as one byte range. The body is produced one
// chunk at a time, so an answer holds about one chunk whatever its length; the first chunk
// is fetched before the headers so that its failure still gets its own status.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/src/lib/manifest.hpp"
#include "engine/src/streaming/byte_range.hpp"
#include "engine/src/streaming/http_reply.hpp"
#include "engine/src/streaming/streaming_services.hpp"

namespace vorsel::streaming {

// The status and retry-after seconds for a failed chunk fetch, from words of its message.
std::pair<Status, std::optional<std::uint32_t>> status_for_fetch_error(std::string_view message);

// A manifest's MIME type when it is a safe header value, else "application/octet-stream".
std::string content_type_for(std::string_view mime);

// The bytes of one part of the range, counted in the server's held-chunk figure while alive.
class ChunkSlice {
 public:
  ChunkSlice(libp2p::Bytes data, std::uint64_t offset, std::uint64_t length,
             std::shared_ptr<StreamingCounters> counters);
  ChunkSlice(ChunkSlice&& other) noexcept;
  ChunkSlice& operator=(ChunkSlice&& other) noexcept;
  ~ChunkSlice();

  libp2p::BytesView bytes() const;

 private:
  libp2p::Bytes data_;
  std::uint64_t offset_ = 0, length_ = 0;
  std::shared_ptr<StreamingCounters> counters_;
};

// The chunks of one range, fetched strictly in order. When the last one is in hand it
// starts the read-ahead of the chunks after it (unless told not to).
class RangeBody {
 public:
  RangeBody(boost::asio::any_io_executor executor, Services services, Manifest manifest, ByteRange range,
            bool read_ahead);

  std::uint64_t length() const { return range_.last - range_.first + 1; }
  std::uint64_t parts() const { return plan_.size(); }
  // Checks the plan against the manifest before anything is fetched.
  Result<void> check() const;
  // The next part; nullopt once every part has been handed out.
  boost::asio::awaitable<Result<std::optional<ChunkSlice>>> next();

 private:
  boost::asio::any_io_executor executor_;
  Services services_;
  Manifest manifest_;
  ByteRange range_;
  RangePlan plan_;
  std::uint64_t next_part_ = 0;
  bool read_ahead_;
};

struct StreamAnswer {
  Reply head;                          // a whole reply, or only the headers of a stream
  std::optional<ChunkSlice> first;     // the stream's first part
  std::unique_ptr<RangeBody> rest;     // null unless the answer is a stream with a body
};

// `range` is the Range header's value when the request has one. With `head_only` the first
// chunk is still fetched (the status must be GET's) but nothing else, and no read-ahead.
boost::asio::awaitable<StreamAnswer> stream_handler(Services services, std::string file_id,
                                                    std::optional<std::string> range, bool head_only);

}  // namespace vorsel::streaming

#pragma once
// GET /stream/:file_id: a shared file, whole or as one byte range. The body is produced one
// chunk at a time with a few fetched ahead, so an answer holds a few chunks whatever its
// length; the first chunk is fetched before the headers so that its failure still gets its
// own status.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/src/lib/blake3.hpp"
#include "engine/src/lib/manifest.hpp"
#include "engine/src/streaming/byte_range.hpp"
#include "engine/src/streaming/http_reply.hpp"
#include "engine/src/streaming/streaming_services.hpp"

namespace vorsel::streaming {

// Checks the file of `manifest` as the store holds it, once every chunk is there (a fetched
// manifest is then confirmed or refuted), on a thread of its own; returns at once.
void check_in_store(const std::filesystem::path& data_dir, std::shared_ptr<const Manifest> manifest);

// The status and retry-after seconds for a failed chunk fetch, from words of its message.
std::pair<Status, std::optional<std::uint32_t>> status_for_fetch_error(std::string_view message);

// A manifest's MIME type when it is a safe header value, else "application/octet-stream".
std::string content_type_for(std::string_view mime);

// Whether a type only ever shows as media, an image, text or a PDF, never as a document that
// runs script or loads other content (HTML, XHTML, SVG, XML, and every type not known).
bool is_passive_type(std::string_view content_type);
// Sent with every stream answer of a type that is not passive, so a peer's document never
// runs at this server's origin.
inline constexpr std::string_view kActiveContentPolicy = "sandbox; default-src 'none'";

// The bytes of one part of the range, counted in the server's held-chunk figure while alive:
// in memory, or (a chunk held whole in the store, of its place's length) as the place in its
// chunk file, read only as the answer sends it.
class ChunkSlice {
 public:
  ChunkSlice() = default;  // empty, counted nowhere
  ChunkSlice(libp2p::Bytes data, std::uint64_t offset, std::uint64_t length,
             std::shared_ptr<StreamingCounters> counters);
  static ChunkSlice in_store(std::filesystem::path file, std::uint64_t offset, std::uint64_t length,
                             std::shared_ptr<StreamingCounters> counters);
  ChunkSlice(ChunkSlice&& other) noexcept;
  ChunkSlice& operator=(ChunkSlice&& other) noexcept;
  ~ChunkSlice();

  // The part's length, wherever its bytes are.
  std::uint64_t length() const { return length_; }
  // Empty when the bytes are still in their file.
  const std::filesystem::path& file() const { return file_; }
  std::uint64_t offset() const { return offset_; }
  // The bytes in memory; empty for a part still in its file.
  libp2p::BytesView bytes() const;

 private:
  libp2p::Bytes data_;
  std::filesystem::path file_;
  std::uint64_t offset_ = 0, length_ = 0;
  std::shared_ptr<StreamingCounters> counters_;
};

// The chunks of one range, handed out strictly in order. A few fetches run ahead of the
// part being written: at most config.range_window parts are fetched or held beyond it,
// at most config.range_parallel of them fetching at a time, each verified against its
// id like any on-demand fetch and sharing the file's provider list. After a failed part
// nothing more is started, and what was fetched past it is let go. When the last part is
// handed out it starts the read-ahead of the chunks after it (unless told not to).
// A stored chunk is used as stored. For a manifest of the node's own, whose parts need no
// digest of the whole, a chunk file of its place's length is handed out as that file (sent
// from it without a copy through this process); any other stored chunk is read.
// Each chunk is checked against its id and the length of its place (manifest_trust.hpp): a
// chunk of another length refutes the manifest and ends the answer. Whether the chunk list
// is the file's shows only in the digest of the whole file: for a fetched (unvouched)
// manifest, an answer that spans the whole file is hashed as it goes and its last part is
// withheld when the digest is not the file id; after any other range the file is checked
// from the store (check_in_store). Either way a refuted manifest is dropped and a confirmed
// one becomes the node's own.
class RangeBody {
 public:
  // `read_ahead` false (a HEAD request): only the parts asked for are fetched, one at a
  // time, and no read-ahead follows.
  RangeBody(boost::asio::any_io_executor executor, Services services, Manifest manifest, bool vouched,
            ByteRange range, bool read_ahead);
  // Fetches still running end on their own (their chunks are stored); their bytes are
  // dropped. Those still waiting for their turn do not begin.
  ~RangeBody();
  RangeBody(const RangeBody&) = delete;
  RangeBody& operator=(const RangeBody&) = delete;

  std::uint64_t length() const { return range_.last - range_.first + 1; }
  std::uint64_t parts() const { return plan_.size(); }
  // Checks the plan against the manifest before anything is fetched.
  Result<void> check() const;
  // The next part; nullopt once every part has been handed out. `held`: the parts the
  // caller still holds from this body (handed out, not yet written); the fetches ahead are
  // fewer by as many, so the answer's bound on chunks in memory holds however the caller
  // gathers its writes.
  boost::asio::awaitable<Result<std::optional<ChunkSlice>>> next(std::size_t held = 0);
  // The same, when the next part is already here (or the body has an answer without one):
  // nullopt while that part is still on its way.
  std::optional<Result<std::optional<ChunkSlice>>> next_now(std::size_t held = 0);

  // Defined in stream_endpoint.cpp: one part on its way, and the body's fetch permits.
  struct Fetch;
  struct Permits;

 private:
  // Starts fetches for the parts not yet started within the window, less `held`.
  void start_fetches(std::size_t held);
  // The next part's fetch, its fetch under way; or why there is none.
  Result<std::shared_ptr<Fetch>> upcoming(std::size_t held);
  // What becomes of the next part once its fetch is done.
  Result<std::optional<ChunkSlice>> take(Result<ChunkSlice> outcome, std::size_t held);
  // Lets go of the parts ahead; their fetches that have not begun do not begin.
  void abandon_ahead();

  boost::asio::any_io_executor executor_;
  Services services_;
  std::shared_ptr<const Manifest> manifest_;
  ByteRange range_;
  RangePlan plan_;
  // The whole file's digest is checked at its last part.
  bool whole_file_check() const;
  // The part as its chunk file, when that can stand for its bytes (a manifest of the
  // node's own, a GET, a stored chunk of its place's length).
  std::optional<ChunkSlice> in_place(const RangePart& part) const;
  // After the last part of a range that could not be checked as it went.
  void check_from_store_later() const;

  std::uint64_t next_part_ = 0;
  std::uint64_t started_parts_ = 0;
  std::deque<std::shared_ptr<Fetch>> ahead_;  // parts next_part_ .. started_parts_ - 1
  std::shared_ptr<Permits> permits_;
  bool failed_ = false;
  bool vouched_;
  bool read_ahead_;
  blake3::Hasher whole_;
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

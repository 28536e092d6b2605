#include "engine/src/streaming/stream_endpoint.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <set>

#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/src/lib/log.hpp"
#include "engine/src/lib/manifest_trust.hpp"
#include "engine/src/streaming/chunk_fetch.hpp"
#include "engine/src/streaming/debug_text.hpp"
#include "engine/src/streaming/manifest_fetch.hpp"
#include "engine/src/streaming/read_ahead.hpp"
#include "engine/src/streaming/store_files.hpp"
#include "engine/src/streaming/validate_id.hpp"

namespace vorsel::streaming {
namespace {

namespace asio = boost::asio;
namespace lg = vorsel::log;
constexpr auto kLog = lg::kStreaming;

Reply failed_range(std::string_view message) {
  lg::error(kLog, "[streaming] fetch_byte_range failed: " + lg::escape(message));
  auto [status, retry] = status_for_fetch_error(message);
  return error_response_with_retry(status, "chunk fetch failed: " + std::string(message), retry);
}

std::string settled_text(const Settled& s) {
  return std::string(s.manifest_dropped ? "fetched manifest" : "no manifest") + " and " +
         std::to_string(s.damaged_chunks) + " damaged chunk(s) dropped";
}

// Reading and hashing a whole file is no work for the run-time's threads: the checks run on
// one thread of their own, one file at a time, each file queued once.
class StoreChecks {
 public:
  void check(std::filesystem::path data_dir, std::shared_ptr<const Manifest> manifest) {
    const std::string key = data_dir.string() + "/" + manifest->file_id;
    {
      std::lock_guard lock(mu_);
      if (!queued_.insert(key).second) return;
    }
    asio::post(pool_, [this, key, data_dir = std::move(data_dir), manifest = std::move(manifest)] {
      {
        std::lock_guard lock(mu_);
        queued_.erase(key);
      }
      const auto settled = settle_from_store(data_dir, *manifest, manifest->file_id);
      if (!settled || settled->matched) return;  // not every chunk is here yet, or confirmed
      lg::warn(kLog, "[streaming] stored file does not match its id " + manifest->file_id + "; " +
                         settled_text(*settled));
    });
  }

 private:
  asio::thread_pool pool_{1};
  std::mutex mu_;
  std::set<std::string> queued_;
};

}  // namespace

void check_in_store(const std::filesystem::path& data_dir, std::shared_ptr<const Manifest> manifest) {
  static StoreChecks checks;
  checks.check(data_dir, std::move(manifest));
}

std::pair<Status, std::optional<std::uint32_t>> status_for_fetch_error(std::string_view m) {
  if (m.find("timeout") != std::string_view::npos) return {Status::gateway_timeout, 5};
  if (m.find("hash mismatch") != std::string_view::npos) return {Status::bad_gateway, 10};
  if (m.find("not found") != std::string_view::npos) return {Status::not_found, std::nullopt};
  return {Status::service_unavailable, 3};
}

std::string content_type_for(std::string_view mime) {
  const bool safe = std::all_of(mime.begin(), mime.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c <= 0x7e;
  });
  return safe ? std::string(mime) : std::string("application/octet-stream");
}

bool is_passive_type(std::string_view content_type) {
  std::string type;
  for (char ch : content_type.substr(0, content_type.find(';')))
    if (ch != ' ' && ch != '\t') type += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const auto slash = type.find('/');
  if (slash == std::string::npos) return false;
  const std::string_view top = std::string_view(type).substr(0, slash);
  const std::string_view sub = std::string_view(type).substr(slash + 1);
  // Any XML may be rendered as a document with script (SVG, XHTML, XSLT).
  const bool markup = sub.find("xml") != std::string_view::npos || sub.find("html") != std::string_view::npos ||
                      sub.find("xsl") != std::string_view::npos;
  if (sub.empty() || markup) return false;
  if (top == "audio" || top == "video" || top == "image" || top == "text") return true;
  return type == "application/pdf";
}

ChunkSlice::ChunkSlice(libp2p::Bytes data, std::uint64_t offset, std::uint64_t length,
                       std::shared_ptr<StreamingCounters> counters)
    : data_(std::move(data)), offset_(offset), length_(length), counters_(std::move(counters)) {
  if (counters_) counters_->hold();
}

ChunkSlice ChunkSlice::in_store(std::filesystem::path file, std::uint64_t offset, std::uint64_t length,
                                std::shared_ptr<StreamingCounters> counters) {
  ChunkSlice slice({}, offset, length, std::move(counters));
  slice.file_ = std::move(file);
  return slice;
}

ChunkSlice::ChunkSlice(ChunkSlice&& other) noexcept
    : data_(std::move(other.data_)), file_(std::move(other.file_)), offset_(other.offset_), length_(other.length_),
      counters_(std::move(other.counters_)) {}

ChunkSlice& ChunkSlice::operator=(ChunkSlice&& other) noexcept {
  if (this != &other) {
    if (counters_) counters_->release();
    data_ = std::move(other.data_);
    file_ = std::move(other.file_);
    offset_ = other.offset_;
    length_ = other.length_;
    counters_ = std::move(other.counters_);
  }
  return *this;
}

ChunkSlice::~ChunkSlice() {
  if (counters_) counters_->release();
}

libp2p::BytesView ChunkSlice::bytes() const {
  if (!file_.empty()) return {};
  return libp2p::BytesView(data_).subspan(static_cast<std::size_t>(offset_), static_cast<std::size_t>(length_));
}

// A channel with one slot per permit: a send takes a permit (waiting while all are taken),
// a receive gives one back.
struct RangeBody::Permits {
  Permits(asio::any_io_executor ex, std::size_t n) : channel(std::move(ex), n) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

// The fetch task puts the part's outcome here, once; the body takes it when its turn comes.
struct RangeBody::Fetch {
  explicit Fetch(asio::any_io_executor ex) : outcome(std::move(ex), 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code, Result<ChunkSlice>)> outcome;
  // The body no longer wants the part: a fetch that has not begun does not begin.
  std::atomic<bool> abandoned{false};
};

namespace {

asio::awaitable<void> fetch_part(Services services, std::shared_ptr<RangeBody::Permits> permits,
                                 std::shared_ptr<RangeBody::Fetch> fetch, std::shared_ptr<const Manifest> manifest,
                                 RangePart part, FetchRole role) {
  Result<ChunkSlice> outcome = fail("chunk fetch ended abnormally");
  bool permitted = false;
  try {
    co_await permits->channel.async_send(boost::system::error_code{}, asio::use_awaitable);
    permitted = true;
    if (fetch->abandoned.load()) {
      outcome = fail("chunk fetch called off");
      permits->channel.try_receive([](boost::system::error_code) {});
      fetch->outcome.try_send(boost::system::error_code{}, std::move(outcome));
      co_return;
    }
    const auto index = static_cast<std::size_t>(part.index);
    auto data = co_await fetch_chunk(services, manifest->chunks[index], manifest->file_id, role);
    if (!data) {
      outcome = std::unexpected(std::move(data).error());
    } else if (auto fits = check_chunk_at_place(services->context->data_dir, *manifest, manifest->file_id, index, *data); !fits) {
      // A chunk that is not the length of its place is never cut to fit: it refutes the
      // manifest (dropped now), and the answer ends here.
      lg::warn(kLog, "[streaming] file " + manifest->file_id + ": " + fits.error().message());
      outcome = std::unexpected(std::move(fits).error());
    } else {
      // The chunk has its place's length, which holds every part the plan takes from it.
      outcome = ChunkSlice(std::move(*data), part.offset, part.length, services->counters);
    }
  } catch (const std::exception& e) {
    outcome = fail(std::string("chunk fetch ended abnormally: ") + e.what());
  } catch (...) {
    // Reported to the body as the failure of this part.
  }
  if (permitted) permits->channel.try_receive([](boost::system::error_code) {});
  fetch->outcome.try_send(boost::system::error_code{}, std::move(outcome));
}

}  // namespace

RangeBody::RangeBody(asio::any_io_executor executor, Services services, Manifest manifest, bool vouched,
                     ByteRange range, bool read_ahead)
    : executor_(std::move(executor)),
      services_(std::move(services)),
      manifest_(std::make_shared<const Manifest>(std::move(manifest))),
      range_(range),
      plan_(range.first, range.last, manifest_->chunk_size, manifest_->chunks.size()),
      vouched_(vouched),
      read_ahead_(read_ahead) {
  const std::size_t parallel = read_ahead_ ? std::max<std::size_t>(1, services_->config.range_parallel) : 1;
  permits_ = std::make_shared<Permits>(executor_, parallel);
}

RangeBody::~RangeBody() { abandon_ahead(); }

void RangeBody::abandon_ahead() {
  for (const auto& fetch : ahead_) fetch->abandoned.store(true);
  ahead_.clear();
}

void RangeBody::start_fetches(std::size_t held) {
  // The part handed out next and those after it, up to the window: with the parts the
  // caller still holds, an answer holds at most window + 1 chunks. The first part goes
  // alone, so the answer's first byte waits for one fetch only. Without read-ahead only the
  // part asked for.
  const bool first = next_part_ == 0 && started_parts_ == 0;
  const std::uint64_t window =
      read_ahead_ && !first ? std::max<std::size_t>(1, services_->config.range_window) + 1 : 1;
  const std::uint64_t room = window > held ? window - held : 1;
  while (!failed_ && started_parts_ < plan_.size() && started_parts_ < next_part_ + room) {
    const RangePart part = plan_.part(started_parts_);
    if (part.index >= manifest_->chunks.size()) break;  // next() reports it when its turn comes
    auto fetch = std::make_shared<Fetch>(executor_);
    if (auto stored = in_place(part)) {
      fetch->outcome.try_send(boost::system::error_code{}, Result<ChunkSlice>(std::move(*stored)));
      ahead_.push_back(std::move(fetch));
      ++started_parts_;
      continue;
    }
    // The first part is what the client waits on; the parts after it are fetched ahead.
    const FetchRole role = first ? FetchRole::waited : FetchRole::ahead;
    asio::co_spawn(executor_,
                   fetch_part(services_, permits_, fetch, manifest_, part, role),
                   asio::detached);
    ahead_.push_back(std::move(fetch));
    ++started_parts_;
  }
}

std::optional<ChunkSlice> RangeBody::in_place(const RangePart& part) const {
  if (!vouched_ || !read_ahead_) return std::nullopt;
  // A stored chunk of its place's length is all the length check asks; its bytes stay in
  // the file until they are sent. Any other stored chunk takes the road, which reads it
  // (and the check then finds it damaged, or the manifest refuted). One look at the file's
  // metadata, made here: no task, no other thread.
  const auto index = static_cast<std::size_t>(part.index);
  const std::string& id = manifest_->chunks[index];
  if (!validate_id(id)) return std::nullopt;
  std::filesystem::path file = chunk_file(services_->context->data_dir, id);
  struct stat st;
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != chunk_length_at(*manifest_, index))
    return std::nullopt;
  if (lg::enabled(lg::Level::debug)) lg::debug(kLog, "[streaming] chunk " + id + " found in local cache");
  return ChunkSlice::in_store(std::move(file), part.offset, part.length, services_->counters);
}

bool RangeBody::whole_file_check() const {
  return !vouched_ && range_.first == 0 && range_.last + 1 == manifest_->original_size;
}

void RangeBody::check_from_store_later() const {
  if (vouched_ || whole_file_check()) return;
  check_in_store(services_->context->data_dir, manifest_);
}

Result<void> RangeBody::check() const {
  if (manifest_->chunk_size == 0) return fail("invalid manifest: chunk_size is 0");
  // A chunk list that does not reach the range's end would leave the answer short of the
  // length it announces.
  if (plan_.empty() || !plan_.covers_range()) return fail("chunk index out of bounds");
  return {};
}

Result<std::shared_ptr<RangeBody::Fetch>> RangeBody::upcoming(std::size_t held) {
  if (failed_) return fail("range body used after a failure");
  const RangePart part = plan_.part(next_part_);
  if (part.index >= manifest_->chunks.size()) return fail("chunk index out of bounds");
  start_fetches(held);
  if (ahead_.empty()) return fail("chunk index out of bounds");
  return ahead_.front();
}

std::optional<Result<std::optional<ChunkSlice>>> RangeBody::next_now(std::size_t held) {
  if (next_part_ >= plan_.size()) return Result<std::optional<ChunkSlice>>(std::optional<ChunkSlice>{});
  auto fetch = upcoming(held);
  if (!fetch) return Result<std::optional<ChunkSlice>>(std::unexpected(std::move(fetch).error()));
  std::optional<Result<ChunkSlice>> outcome;
  (*fetch)->outcome.try_receive([&](boost::system::error_code ec, Result<ChunkSlice> got) {
    outcome = ec ? fail("chunk fetch ended abnormally") : std::move(got);
  });
  if (!outcome) return std::nullopt;
  ahead_.pop_front();
  return take(std::move(*outcome), held);
}

asio::awaitable<Result<std::optional<ChunkSlice>>> RangeBody::next(std::size_t held) {
  if (auto now = next_now(held)) co_return std::move(*now);
  // The part is still on its way (next_now found its fetch under way).
  std::shared_ptr<Fetch> fetch = std::move(ahead_.front());
  ahead_.pop_front();
  auto [ec, outcome] = co_await fetch->outcome.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) outcome = fail("chunk fetch ended abnormally");
  co_return take(std::move(outcome), held);
}

Result<std::optional<ChunkSlice>> RangeBody::take(Result<ChunkSlice> outcome, std::size_t held) {
  if (!outcome) {
    failed_ = true;
    abandon_ahead();
    return std::unexpected(std::move(outcome).error());
  }
  const RangePart part = plan_.part(next_part_);
  ChunkSlice slice = std::move(*outcome);
  const bool last = next_part_ + 1 == plan_.size();
  if (whole_file_check()) {
    whole_.update(slice.bytes());
    if (last) {
      const std::string digest = whole_.finalize_hex();
      const Settled settled =
          settle_whole_file(services_->context->data_dir, *manifest_, manifest_->file_id, digest);
      if (!settled.matched) {
        lg::warn(kLog, "[streaming] file " + manifest_->file_id + " assembled to " + digest + "; " +
                           settled_text(settled));
        failed_ = true;
        return fail("file hash mismatch: the manifest's chunks are not this file");
      }
    }
  }
  ++next_part_;
  // Nothing is being written yet: the parts ahead start at once, still within the bound.
  if (next_part_ == 1) start_fetches(held + 1);
  if (last) {
    if (read_ahead_) spawn_prefetch(executor_, services_, *manifest_, part.index + 1);
    check_from_store_later();
  }
  return std::optional<ChunkSlice>(std::move(slice));
}

asio::awaitable<StreamAnswer> stream_handler(Services services, std::string file_id,
                                             std::optional<std::string> range_value, bool head_only) {
  StreamAnswer answer;
  if (auto ok = validate_id(file_id); !ok) {
    lg::warn(kLog, "[streaming] invalid file_id rejected: " + ok.error().message());
    answer.head = error_response(Status::bad_request, "invalid file_id: " + ok.error().message());
    co_return answer;
  }
  lg::info(kLog, "[streaming] request for file_id=" + file_id);
  if (range_value) lg::info(kLog, "[streaming] Range header: " + quoted_header_value(*range_value));

  auto found = co_await fetch_manifest(services, file_id);
  if (!found) {
    lg::error(kLog, "[streaming] manifest not found: " + lg::escape(found.error().message()));
    answer.head = error_response(Status::not_found, "manifest not found: " + found.error().message());
    co_return answer;
  }
  Manifest& manifest = found->manifest;
  // The store names the file as the request does (the shape check let hex case differ).
  manifest.file_id = file_id;
  const std::uint64_t total = manifest.original_size;
  lg::info(kLog, "[streaming] manifest found: " + std::to_string(manifest.chunks.size()) +
                     " chunks, size=" + std::to_string(total));
  if (total == 0) {
    answer.head = error_response(Status::no_content, "empty file");
    answer.head.body.clear();  // a 204 never has a body
    co_return answer;
  }

  ByteRange range{0, total - 1};
  bool partial = false;
  if (range_value && range_value_is_usable(*range_value)) {
    if (auto parsed = parse_range_header(*range_value, total)) {
      if (parsed->first > parsed->last || parsed->last >= total) {
        answer.head.status = Status::range_not_satisfiable;
        answer.head.set("content-range", "bytes */" + std::to_string(total));
        co_return answer;
      }
      range = *parsed;
      partial = true;
    }
  }

  const std::string content_type = content_type_for(manifest.mime);
  // Read-aheads run on the engine's run-time, not on this connection's strand.
  asio::any_io_executor executor = services->executor;
  if (!executor) executor = co_await asio::this_coro::executor;
  auto body = std::make_unique<RangeBody>(executor, services, std::move(manifest), found->vouched, range, !head_only);
  lg::info(kLog, "[streaming] fetching bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) +
                     ", need " + std::to_string(body->parts()) + " chunk(s)");
  if (auto ok = body->check(); !ok) {
    answer.head = failed_range(ok.error().message());
    co_return answer;
  }
  auto first = co_await body->next();
  if (!first) {
    answer.head = failed_range(first.error().message());
    co_return answer;
  }

  answer.head.status = partial ? Status::partial_content : Status::ok;
  answer.head.set("content-type", content_type);
  if (!is_passive_type(content_type)) answer.head.set("content-security-policy", std::string(kActiveContentPolicy));
  answer.head.set("content-length", std::to_string(body->length()));
  answer.head.set("accept-ranges", "bytes");
  if (partial)
    answer.head.set("content-range", "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) +
                                         "/" + std::to_string(total));
  if (!head_only) {
    answer.first = std::move(**first);
    answer.rest = std::move(body);
  }
  co_return answer;
}

}  // namespace vorsel::streaming

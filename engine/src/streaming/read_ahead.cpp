/*
 * Fetches the chunks that follow a served range before anyone asks for them. spawn_prefetch picks
 * the ids and launches prefetch_chunks detached, which drops the ids already on disk, starts one
 * chunk_task for each of the others and waits until all have reported. The tasks share two
 * channels: one limits how many fetch at once, the other counts the finished ones. A failed fetch
 * is only logged, so no caller learns of it.
 */
#include "engine/src/streaming/read_ahead.hpp"

#include <algorithm>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/src/lib/log.hpp"
#include "engine/src/streaming/chunk_fetch.hpp"
#include "engine/src/streaming/store_files.hpp"
#include "engine/src/streaming/validate_id.hpp"

namespace vorsel::streaming {
namespace {

namespace asio = boost::asio;
namespace lg = vorsel::log;
constexpr auto kLog = lg::kStreaming;

// A counting semaphore: a channel with one slot per permit; a send takes a permit (and waits
// while all are taken), a receive gives one back.
using Permits = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
// Each chunk task reports its end here.
using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

asio::awaitable<void> chunk_task(Services services, std::shared_ptr<Permits> permits,
                                 std::shared_ptr<Done> done, std::string id, std::optional<std::string> file_id) {
  try {
    // All tasks are spawned together, so it is this wait that bounds the load, not the spawning.
    co_await permits->async_send(boost::system::error_code{}, asio::use_awaitable);
    auto fetched = co_await fetch_chunk_for_prefetch(services, id, std::move(file_id));
    if (fetched)
      lg::debug(kLog, "[streaming] prefetch: chunk " + id + " fetched");
    else
      lg::debug(kLog, "[streaming] prefetch: chunk " + lg::escape(id) + " failed: " +
                          lg::escape(fetched.error().message()));
    permits->try_receive([](boost::system::error_code) {});
  } catch (...) {
    // An abnormal end of one chunk task costs only that chunk.
    permits->try_receive([](boost::system::error_code) {});
  }
  // Sent after success and failure alike: prefetch_chunks waits for one report per task and would
  // hang if one were missing.
  done->try_send(boost::system::error_code{});
}

}  // namespace

std::vector<std::string> prefetch_window(const Manifest& manifest, std::uint64_t next_index,
                                         std::size_t window) {
  const std::uint64_t count = manifest.chunks.size();
  if (next_index >= count) return {};
  // Comparing with what is left, not adding first, keeps a huge window from overflowing. With 10
  // chunks, next_index 8 and window 4, end is 8 + min(4, 2) = 10.
  const std::uint64_t end = next_index + std::min<std::uint64_t>(window, count - next_index);
  return {manifest.chunks.begin() + static_cast<std::ptrdiff_t>(next_index),
          manifest.chunks.begin() + static_cast<std::ptrdiff_t>(end)};
}

void spawn_prefetch(asio::any_io_executor executor, Services services, const Manifest& manifest,
                    std::uint64_t next_index) {
  auto ids = prefetch_window(manifest, next_index, services->config.read_ahead_window);
  if (ids.empty()) return;
  lg::info(kLog, "[streaming] prefetching " + std::to_string(ids.size()) + " chunks (indices " +
                     std::to_string(next_index) + "-" + std::to_string(next_index + ids.size() - 1) + ")");
  services->counters->read_aheads_started.fetch_add(1);
  // The detached task outlives this call, so it gets its own ids and a copy of file_id, no
  // reference to the manifest.
  asio::co_spawn(executor, prefetch_chunks(std::move(services), std::move(ids), manifest.file_id), asio::detached);
}

asio::awaitable<void> prefetch_chunks(Services services, std::vector<std::string> chunk_ids,
                                      std::optional<std::string> file_id) {
  std::vector<std::string> missing;
  for (auto& id : chunk_ids) {
    // An invalid id never becomes a path; its fetch fails on the id check.
    if (!validate_id(id) || !file_present(chunk_file(services->context->data_dir, id)))
      missing.push_back(std::move(id));
  }
  if (missing.empty()) {
    lg::debug(kLog, "[streaming] prefetch: all chunks already cached");
    co_return;
  }
  lg::info(kLog, "[streaming] prefetch: fetching " + std::to_string(missing.size()) + " chunks from P2P");

  auto executor = co_await asio::this_coro::executor;
  // A limit of 0 would make a channel without slots, where every task would wait for a permit for
  // ever.
  const std::size_t parallel = std::max<std::size_t>(1, services->config.read_ahead_parallel);
  auto permits = std::make_shared<Permits>(executor, parallel);
  // One slot per task, so try_send finds room even before the loop below starts receiving.
  auto done = std::make_shared<Done>(executor, missing.size());
  for (auto& id : missing) asio::co_spawn(executor, chunk_task(services, permits, done, std::move(id), file_id), asio::detached);
  // The ids have been moved out by now, but the vector keeps its size, which is the number of
  // tasks.
  for (std::size_t i = 0; i < missing.size(); ++i) {
    boost::system::error_code ec;
    co_await done->async_receive(asio::redirect_error(asio::use_awaitable, ec));
  }
  lg::debug(kLog, "[streaming] prefetch complete");
}

}  // namespace vorsel::streaming

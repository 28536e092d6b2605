#include "engine/src/lib/service/share_records.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "engine/src/lib/log.hpp"

namespace vorsel {

namespace asio = boost::asio;

namespace {

libp2p::Bytes text_bytes(std::string_view s) { return libp2p::Bytes(s.begin(), s.end()); }

// The failure's text, if the announcement failed.
asio::awaitable<std::optional<std::string>> announce(DhtClient& dht, const std::string& chunk) {
  auto announced = co_await dht.announce_provider(chunk);
  if (announced) co_return std::nullopt;
  std::string text = announced.error().message();
  log::debug(log::kEngine, fmt::format("[engine] provider announce for {} failed: {}", chunk, text));
  co_return text;
}

asio::awaitable<void> merge_keyword_record(DhtClient& dht, const std::string& token, const SearchEntry& entry,
                                           const ShareRecordLimits& limits) {
  const std::string key = "kw:" + token;
  std::vector<SearchEntry> list;
  auto got = co_await dht.get(key);
  if (!got) {
    log::warn(log::kEngine, fmt::format("DHT get(kw:{}) failed (ignored): {}", token, got.error().message()));
  } else if (*got) {
    auto parsed = search_entries_from_json(libp2p::as_string(**got));
    if (parsed)
      list = std::move(*parsed);
    else
      // The reader's text quotes the record, which any peer may have written.
      log::warn(log::kEngine, fmt::format("[engine] invalid JSON in kw index '{}': {}", token,
                                          log::escape(parsed.error().message())));
  }
  std::erase_if(list, [&](const SearchEntry& e) { return e.file_id == entry.file_id; });
  list.insert(list.begin(), entry);
  if (list.size() > limits.keyword_record_max) list.resize(limits.keyword_record_max);
  const libp2p::Bytes value = text_bytes(search_entries_to_json_compact(list));

  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (int n = 1; n <= limits.keyword_put_attempts; ++n) {
    auto put = co_await dht.put(key, value);
    if (put) {
      log::debug(log::kEngine, fmt::format("kw index '{}' published (attempt {})", token, n));
      co_return;
    }
    log::warn(log::kEngine,
              fmt::format("DHT put(kw index '{}') failed (attempt {}): {}", token, n, put.error().message()));
    pause.expires_after(limits.keyword_put_pause);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// What the workers share; touched only on their strand.
struct Jobs {
  DhtClient dht;
  std::vector<std::string> tokens;
  std::vector<std::string> chunks;
  SearchEntry entry;
  ShareRecordLimits limits;
  // Keyword records first, all of them to their end, then the chunks: the node answers an
  // announcement at once and runs the queries behind it a bounded number at a time, and a
  // keyword record's queries would wait behind those at every peer.
  std::size_t next = 0;
  std::size_t end = 0;  // of the jobs of the phase under way
  std::size_t failed_announcements = 0;
  std::string first_failure;
  std::size_t total() const { return tokens.size() + chunks.size(); }
};

using Finished = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

asio::awaitable<void> worker(std::shared_ptr<Jobs> jobs, std::shared_ptr<Finished> finished) {
  DhtClient dht = jobs->dht;
  while (jobs->next < jobs->end) {
    const std::size_t i = jobs->next++;
    try {
      if (i < jobs->tokens.size())
        co_await merge_keyword_record(dht, jobs->tokens[i], jobs->entry, jobs->limits);
      else if (auto failure = co_await announce(dht, jobs->chunks[i - jobs->tokens.size()])) {
        if (jobs->failed_announcements++ == 0) jobs->first_failure = std::move(*failure);
      }
    } catch (...) {
      // A job that ends abnormally costs only its own record.
    }
  }
  finished->try_send(boost::system::error_code{});
}

}  // namespace

asio::awaitable<Result<void>> publish_share_records(DhtClient dht, std::vector<std::string> chunks,
                                                    std::vector<std::string> tokens, SearchEntry entry,
                                                    ShareRecordLimits limits) {
  auto jobs = std::make_shared<Jobs>(Jobs{std::move(dht), std::move(tokens), std::move(chunks), std::move(entry), limits});
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  for (const std::size_t end : {jobs->tokens.size(), jobs->total()}) {
    const std::size_t workers = std::min(std::max<std::size_t>(1, limits.in_flight), end - jobs->next);
    if (workers == 0) continue;
    jobs->end = end;
    auto finished = std::make_shared<Finished>(strand, workers);
    for (std::size_t w = 0; w < workers; ++w) asio::co_spawn(strand, worker(jobs, finished), asio::detached);
    for (std::size_t w = 0; w < workers; ++w)
      (void)co_await finished->async_receive(asio::as_tuple(asio::use_awaitable));
  }
  // A refused announcement leaves the chunk to the gossip road for everyone else (the node's
  // limit of provided keys refuses every later one too): one line the user can see, not one
  // per chunk.
  if (jobs->failed_announcements > 0)
    log::warn(log::kEngine, fmt::format("[engine] provider announce failed for {} of {} chunks: {}",
                                        jobs->failed_announcements, jobs->chunks.size(), jobs->first_failure));
  co_return Result<void>{};
}

}  // namespace vorsel

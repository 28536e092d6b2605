// The records of a share after its manifest: every chunk announced (repeats included) and
// every keyword record merged, a bounded number of them waiting on the node at once, with
// the keyword records' attempts, pauses and texts. The node here is a command queue that
// the test answers itself.

#include "engine/src/lib/service/share_records.hpp"

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "engine/src/dht/command_queue.hpp"
#include "engine/src/lib/log.hpp"
#include "libp2p/core/overloaded.hpp"

namespace vorsel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

libp2p::Bytes bytes_of(std::string_view s) { return libp2p::Bytes(s.begin(), s.end()); }

std::string id_of(int n) {
  std::string s = std::to_string(n);
  return std::string(64 - s.size(), 'c') + s;
}

SearchEntry entry_of(const std::string& id, std::string title) { return {id, std::move(title), "video/mp4", 1000}; }

// Answers the share's commands. Announcement replies are held until as many wait as the
// share may have in flight (or every remaining one waits); then whatever else is already
// queued is taken too, so an announcement past the bound shows in the count.
class ScriptedNode {
 public:
  ScriptedNode(CommandQueue::Receiver rx, std::size_t bound, std::size_t announcements)
      : rx_(std::move(rx)), bound_(bound), announcements_(announcements) {}

  std::set<std::string> failing_chunks;
  std::map<std::string, Result<std::optional<libp2p::Bytes>>> gets;  // absent key: no record
  std::map<std::string, int> put_failures;                         // key -> failures before success

  asio::awaitable<void> run() {
    auto& ch = rx_.channel();
    for (;;) {
      auto [ec, cmd] = co_await ch.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      handle(std::move(cmd));
      while (ch.try_receive([&](boost::system::error_code e, NetCmd c) {
        if (!e) handle(std::move(c));
      })) {
      }
      peak_ = std::max(peak_, held_.size());
      const std::size_t waiting_for = std::min(bound_, announcements_ - replied_);
      if (!held_.empty() && held_.size() >= waiting_for) {
        for (auto& c : held_) {
          ++replied_;
          c.reply.send(failing_chunks.contains(c.chunk_id) ? Result<void>(fail("start_providing failed: MaxProvidedKeys"))
                                                           : Result<void>{});
        }
        held_.clear();
      }
    }
  }

  std::size_t peak() const { return peak_; }
  std::vector<std::string> announced() const { return announced_; }
  Clock::time_point first_announced_at() const { return first_announced_at_; }
  // Each put of a key with the time it arrived.
  std::vector<std::pair<Clock::time_point, std::string>> puts(const std::string& key) const {
    auto it = puts_.find(key);
    return it == puts_.end() ? decltype(puts_)::mapped_type{} : it->second;
  }
  bool seen_get(const std::string& key) const { return gets_seen_.contains(key); }

 private:
  void handle(NetCmd cmd) {
    std::visit(libp2p::Overloaded{
                   [&](net_cmd::StartProviding& c) {
                     if (announced_.empty()) first_announced_at_ = Clock::now();
                     announced_.push_back(c.chunk_id);
                     held_.push_back(std::move(c));
                   },
                   [&](net_cmd::GetRecord& c) {
                     gets_seen_.insert(c.key);
                     auto it = gets.find(c.key);
                     c.reply.send(it == gets.end() ? Result<std::optional<libp2p::Bytes>>(std::nullopt) : it->second);
                   },
                   [&](net_cmd::PutRecord& c) {
                     puts_[c.key].emplace_back(Clock::now(), std::string(libp2p::as_string(c.value)));
                     int& left = put_failures[c.key];
                     if (left != 0) {
                       if (left > 0) --left;
                       c.reply.send(fail("QuorumFailed { quorum: 11, success: [] }"));
                     } else {
                       c.reply.send(Result<void>{});
                     }
                   },
                   [&](auto& c) { c.reply.send(fail("not a share's command")); },
               },
               cmd);
  }

  CommandQueue::Receiver rx_;
  std::size_t bound_, announcements_;
  std::size_t replied_ = 0, peak_ = 0;
  std::vector<net_cmd::StartProviding> held_;
  std::vector<std::string> announced_;
  Clock::time_point first_announced_at_{};
  std::set<std::string> gets_seen_;
  std::map<std::string, std::vector<std::pair<Clock::time_point, std::string>>> puts_;
};

class ShareRecordsTest : public ::testing::Test {
 protected:
  ShareRecordsTest() {
    log::reset_for_tests();
    log::install([this](log::Level level, std::string_view target, std::string_view m) {
      if (target != log::kEngine) return;
      std::lock_guard lock(mu_);
      lines_.emplace_back(level, std::string(m));
    }, log::Level::debug);
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~ShareRecordsTest() override {
    work_.reset();
    for (auto& t : threads_) t.join();
    log::reset_for_tests();
  }

  // Runs the share's records against `node`, which is set up by `script`.
  void publish(std::vector<std::string> chunks, std::vector<std::string> tokens, const SearchEntry& entry,
               ShareRecordLimits limits, const std::function<void(ScriptedNode&)>& script) {
    auto queue = std::make_shared<CommandQueue>(io_.get_executor());
    node_ = std::make_unique<ScriptedNode>(queue->receiver(), limits.in_flight, chunks.size());
    script(*node_);
    auto node_done = asio::co_spawn(asio::make_strand(io_), node_->run(), asio::use_future);
    auto done = asio::co_spawn(io_, publish_share_records(DhtClient(queue), std::move(chunks), std::move(tokens), entry, limits),
                               asio::use_future);
    // A bound for a broken build only; the records need well under a second.
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << "the share's records never ended";
    EXPECT_TRUE(done.get());
    queue->close();
    ASSERT_EQ(node_done.wait_for(60s), std::future_status::ready);
  }

  bool logged(log::Level level, const std::string& m) {
    std::lock_guard lock(mu_);
    return std::find(lines_.begin(), lines_.end(), std::pair{level, m}) != lines_.end();
  }
  std::size_t count_logged(std::string_view prefix) {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) {
      return l.second.starts_with(prefix);
    }));
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::unique_ptr<ScriptedNode> node_;
  std::mutex mu_;
  std::vector<std::pair<log::Level, std::string>> lines_;
};

TEST_F(ShareRecordsTest, EveryChunkIsAnnouncedWithinTheBound) {
  struct Case {
    std::size_t chunks, bound;
  };
  for (const Case c : {Case{200, 32}, Case{50, 7}, Case{5, 32}, Case{1, 1}}) {
    SCOPED_TRACE(std::to_string(c.chunks) + " chunks, " + std::to_string(c.bound) + " in flight");
    std::vector<std::string> chunks;
    for (std::size_t i = 0; i < c.chunks; ++i) chunks.push_back(id_of(static_cast<int>(i % 40)));  // ids repeat
    ShareRecordLimits limits;
    limits.in_flight = c.bound;
    publish(chunks, {}, entry_of(id_of(1000), ""), limits, [&](ScriptedNode& n) { n.failing_chunks = {id_of(3)}; });
    auto announced = node_->announced();
    std::sort(announced.begin(), announced.end());
    std::sort(chunks.begin(), chunks.end());
    EXPECT_EQ(announced, chunks);
    EXPECT_LE(node_->peak(), c.bound);
    // Several at once whenever there are several to make.
    EXPECT_EQ(node_->peak(), std::min(c.bound, c.chunks));
  }
  EXPECT_TRUE(logged(log::Level::debug, "[engine] provider announce for " + id_of(3) +
                                            " failed: start_providing failed: MaxProvidedKeys"));
  // Each share with refusals says so once at WARN, with the refusal's text; the share of one
  // chunk had none.
  for (const char* counts : {"5 of 200", "2 of 50", "1 of 5"})
    EXPECT_TRUE(logged(log::Level::warn, std::string("[engine] provider announce failed for ") + counts +
                                             " chunks: start_providing failed: MaxProvidedKeys"))
        << counts;
  EXPECT_EQ(count_logged("[engine] provider announce failed for "), 3u);
}

TEST_F(ShareRecordsTest, KeywordRecordsMergeWithTheirAttemptsAndPausesBeforeTheAnnouncements) {
  const std::string file = id_of(7);
  const SearchEntry entry = entry_of(file, "Alpha beta gamma delta");
  std::vector<SearchEntry> full;
  for (int i = 0; i < 50; ++i) full.push_back(entry_of(id_of(100 + i), "other " + std::to_string(i)));
  full[20] = entry_of(file, "older title");
  std::vector<std::string> chunks;
  for (int i = 0; i < 60; ++i) chunks.push_back(id_of(i));
  ShareRecordLimits limits;
  limits.in_flight = 8;
  limits.keyword_put_pause = 30ms;

  publish(chunks, {"alpha", "beta", "delta", "gamma"}, entry, limits, [&](ScriptedNode& n) {
    n.gets.emplace("kw:alpha", std::optional(bytes_of(search_entries_to_json_compact(full))));
    n.gets.emplace("kw:beta", fail("network loop closed"));
    n.gets.emplace("kw:gamma", std::optional(bytes_of("{ not a list")));
    n.put_failures["kw:beta"] = 2;
    n.put_failures["kw:delta"] = -1;  // every attempt fails
  });

  EXPECT_EQ(node_->announced().size(), chunks.size());
  EXPECT_LE(node_->peak(), limits.in_flight);
  // Every keyword record (its last attempt included) came before the first announcement, so
  // that its queries never wait behind the announcements' at the peers.
  for (const char* key : {"kw:alpha", "kw:beta", "kw:gamma", "kw:delta"})
    for (const auto& put : node_->puts(key)) EXPECT_LE(put.first, node_->first_announced_at()) << key;

  // Already listed: moved to the front, held once, the record still 50 long.
  const auto alpha = node_->puts("kw:alpha");
  ASSERT_EQ(alpha.size(), 1u);
  auto merged = search_entries_from_json(alpha[0].second);
  ASSERT_TRUE(merged);
  ASSERT_EQ(merged->size(), 50u);
  EXPECT_EQ((*merged)[0].title, "Alpha beta gamma delta");
  EXPECT_EQ(std::count_if(merged->begin(), merged->end(), [&](const SearchEntry& e) { return e.file_id == file; }), 1);
  EXPECT_TRUE(logged(log::Level::debug, "kw index 'alpha' published (attempt 1)"));

  const std::string alone = search_entries_to_json_compact({entry});
  const auto beta = node_->puts("kw:beta");
  ASSERT_EQ(beta.size(), 3u);
  for (const auto& p : beta) EXPECT_EQ(p.second, alone);
  for (std::size_t i = 1; i < beta.size(); ++i) EXPECT_GE(beta[i].first - beta[i - 1].first, limits.keyword_put_pause);
  EXPECT_TRUE(logged(log::Level::warn, "DHT get(kw:beta) failed (ignored): network loop closed"));
  EXPECT_TRUE(logged(log::Level::warn,
                     "DHT put(kw index 'beta') failed (attempt 2): QuorumFailed { quorum: 11, success: [] }"));
  EXPECT_TRUE(logged(log::Level::debug, "kw index 'beta' published (attempt 3)"));

  const auto gamma = node_->puts("kw:gamma");
  ASSERT_EQ(gamma.size(), 1u);
  EXPECT_EQ(gamma[0].second, alone);
  EXPECT_EQ(count_logged("[engine] invalid JSON in kw index 'gamma': "), 1u);

  EXPECT_EQ(node_->puts("kw:delta").size(), 3u);  // three attempts, then the share goes on
  EXPECT_TRUE(logged(log::Level::warn,
                     "DHT put(kw index 'delta') failed (attempt 3): QuorumFailed { quorum: 11, success: [] }"));
  EXPECT_EQ(count_logged("kw index 'delta' published"), 0u);
}

// The reader's text quotes what a peer wrote into the record (a number of 60,000 digits
// here): the warning keeps it escaped and cut.
TEST_F(ShareRecordsTest, AnUnreadableRecordIsLoggedBounded) {
  const std::string value = "[{\"file_id\":" + std::string(60'000, '7') + "}]";
  publish({}, {"huge"}, entry_of(id_of(1), "huge"), {},
          [&](ScriptedNode& n) { n.gets.emplace("kw:huge", std::optional(bytes_of(value))); });
  const std::string prefix = "[engine] invalid JSON in kw index 'huge': ";
  ASSERT_EQ(count_logged(prefix), 1u);
  std::lock_guard lock(mu_);
  for (const auto& [level, line] : lines_) {
    if (!line.starts_with(prefix)) continue;
    EXPECT_LE(line.size(), prefix.size() + 4 * log::kMaxPeerTextBytes + 32) << line.substr(0, 200);
    EXPECT_TRUE(line.ends_with(" bytes)")) << line.substr(0, 200);
  }
}

TEST_F(ShareRecordsTest, NothingToPublishEndsAtOnce) {
  publish({}, {}, entry_of(id_of(1), ""), {}, [](ScriptedNode&) {});
  EXPECT_TRUE(node_->announced().empty());
}

}  // namespace
}  // namespace vorsel

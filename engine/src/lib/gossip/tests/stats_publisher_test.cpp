// The statistics publisher: what a report holds, its log lines, and its ticks.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include "engine/src/lib/gossip/stats_publisher.hpp"
#include "engine/src/lib/gossip/tests/fake_node.hpp"
#include "engine/src/lib/tests/log_sink.hpp"
#include "engine/src/lib/tests/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace vorsel;
using namespace std::chrono_literals;

// A state that is not started yields no report at all, while a started one with an empty directory
// yields a report of zeros.
TEST(GatherStats, CountsManifestEntriesAndStoreBytes) {
  test::TempDir dir;
  EXPECT_EQ(gather_stats(EngineStateView{false, dir.path(), "P", 5, nullptr}), std::nullopt);

  auto empty = gather_stats(EngineStateView{true, dir.path(), "P", 5, nullptr});
  ASSERT_TRUE(empty);
  EXPECT_EQ(stats_report_to_json(*empty),
            R"({"peer_id":"P","storage_quota_bytes":5,"storage_used_bytes":0,"files_shared":0})");

  test::write_text(dir / "manifests/a.json", std::string(100, 'a'));
  test::write_text(dir / "manifests/b.json", std::string(10, 'b'));
  test::write_text(dir / "manifests/c.json", std::string(1, 'c'));
  // A subdirectory counts as an entry but adds no bytes, so three files and this directory make
  // files_shared 4.
  fs::create_directories(dir / "manifests/sub");
  test::write_text(dir / "chunks/x.bin", std::string(1000, 'x'));
  test::write_text(dir / "index/kw_a.json", std::string(5000, 'i'));
  test::write_text(dir / "downloads/a.mp4", std::string(70000, 'd'));  // not counted
  auto full = gather_stats(EngineStateView{true, dir.path(), "P", 5, nullptr});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->files_shared, 4u);
  // Manifests give 100 + 10 + 1, chunks 1000 and the index 5000, which makes 6111; the 70000 bytes
  // under downloads stay out.
  EXPECT_EQ(full->storage_used_bytes, 6111u);

  // A missing directory and peer id still give a report, with zero usage and an empty id, and the
  // quota is kept.
  auto no_dir = gather_stats(EngineStateView{true, std::nullopt, std::nullopt, 7, nullptr});
  ASSERT_TRUE(no_dir);
  EXPECT_EQ(stats_report_to_json(*no_dir),
            R"({"peer_id":"","storage_quota_bytes":7,"storage_used_bytes":0,"files_shared":0})");
}

// Rounding to the nearest megabyte would turn 1'999'999 into 2MB; the line must say 1MB, and
// anything below one megabyte shows as 0MB.
TEST(GatherStats, PublishedLineRoundsMegabytesDown) {
  struct Case {
    std::uint64_t used;
    std::string line;
  } cases[] = {{1'999'999, "[engine] stats published: 3 files, 1MB used"},
               {999'999, "[engine] stats published: 3 files, 0MB used"},
               {0, "[engine] stats published: 3 files, 0MB used"}};
  for (const auto& c : cases) EXPECT_EQ(stats_published_line(StatsReport{"P", 1, c.used, 3}), c.line);
}

namespace {

// Drives the publisher on the fake node's io context and keeps what the tests check: the published
// messages, the log records and the number of state reads.
struct PublisherRun {
  test::FakeNode node;
  test::LogSink logs;
  int visits = 0;
  // Receives the visit number counted from 1, since visits is raised before the call.
  std::function<bool(int)> started = [](int) { return true; };

  // Runs the publisher until it has logged the outcome of `reports` publishes.
  void run(std::size_t reports, std::chrono::milliseconds period) {
    // Stopping from the log callback ends the run right after the last awaited outcome. It relies
    // on a skipped tick logging nothing, as any record counts towards the total.
    logs.on_record([this, reports](const test::LogRecord&) {
      if (logs.records().size() == reports) node.io.stop();
    });
    WithEngineState state = [this](const EngineStateVisitor& visit) {
      ++visits;
      // With no storage directory the reports hold zeros, so the expected JSON does not depend on
      // the disk.
      visit(EngineStateView{started(visits), std::nullopt, "P", 9, nullptr});
    };
    boost::asio::co_spawn(node.io, stats_publisher(node.client, state, StatsPublisherConfig{period}),
                          boost::asio::detached);
    // Blocks until the callback stops the context; the publisher gets no further ticks after that.
    node.io.run();
  }
};

}  // namespace

TEST(StatsPublisher, FirstReportGoesOutAtOnce) {
  PublisherRun r;
  r.run(1, std::chrono::hours(1));  // would hang without an immediate first tick
  ASSERT_EQ(r.node.published.size(), 1u);
  EXPECT_EQ(r.node.published[0].topic, "vorsel-stats");
  EXPECT_EQ(r.node.published[0].data,
            R"({"peer_id":"P","storage_quota_bytes":9,"storage_used_bytes":0,"files_shared":0})");
  EXPECT_EQ(r.logs.count_containing("[engine] stats published: 0 files, 0MB used"), 1u);
}

TEST(StatsPublisher, SkipsTicksWhileNotStartedAndLogsFailures) {
  PublisherRun r;
  // Visits 1 and 2 are skipped, 3 and 4 publish and fail, and the second failure record stops the
  // run, which gives four visits and two log lines.
  r.started = [](int visit) { return visit >= 3; };
  r.node.publish_error = "InsufficientPeers";
  r.run(2, 1ms);
  EXPECT_EQ(r.visits, 4);
  EXPECT_EQ(r.logs.count_containing("[engine] failed to publish stats: InsufficientPeers"), 2u);
  auto records = r.logs.records();
  ASSERT_FALSE(records.empty());
  // A failed publish is logged at debug level, and the publisher carries on to its next tick.
  EXPECT_EQ(records[0].level, log::Level::debug);
}

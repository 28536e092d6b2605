// The engine commands against a real engine listening on the loopback machine.

#include <fstream>

#include "apps/desktop/native/commands/tests/command_fixture.hpp"

namespace vorsel::desktop::testing {
namespace {

// A well-formed id that belongs to no shared file; it has the 64 characters that a share returns.
const std::string kSomeId(64, 'c');

// Keeps the order of the events, so comparing the result checks the sequence as well as the
// values.
std::vector<int> percents(const std::vector<nlohmann::ordered_json>& events) {
  std::vector<int> out;
  for (const auto& e : events) out.push_back(e["current"].get<int>());
  return out;
}

using UnstartedEngine = CommandFixture;

TEST_F(UnstartedEngine, EveryEngineCommandSaysNotStarted) {
  auto status = call("engine_status");
  ASSERT_TRUE(status.ok) << status.error;
  // engine_status is the one engine command that succeeds before a start. It fills in defaults,
  // such as a quota of 2 GiB (2 * 1024^3 = 2147483648), and nulls for what only a started engine
  // has.
  EXPECT_EQ(status.value.dump(),
            R"({"started":false,"peer_id":null,"listen_addrs":[],"storage_used_bytes":0,)"
            R"("storage_quota_bytes":2147483648,"data_dir":null,"privacy_mode":"normal","tor_connected":false})");
  EXPECT_EQ(error_of(call("engine_get_stream_url", {{"fileId", kSomeId}})), "engine not started");
  EXPECT_EQ(error_of(call("engine_search", {{"query", "abc"}})), "engine not started");
  // One character above the limit. The length is checked before the engine's state, otherwise this
  // would say "engine not started" like the query above it.
  EXPECT_EQ(error_of(call("engine_search", {{"query", std::string(501, 'a')}})),
            "query too long (max 500 characters)");
  EXPECT_EQ(error_of(call("engine_manifest_get", {{"fileId", kSomeId}})), "engine not started");
  EXPECT_EQ(error_of(call("engine_download_to_path", {{"fileId", kSomeId}, {"destPath", "/tmp/x"}})),
            "engine not started");
  EXPECT_EQ(sink_->log_lines(), std::vector<std::string>{});
  EXPECT_EQ(error_of(call("engine_prepare_preview", {{"fileId", kSomeId}})), "engine not started");
  EXPECT_EQ(sink_->log_lines(), std::vector<std::string>{"preparing preview for " + kSomeId});

  // Engine error: events 1 to 4 and no fifth.
  sink_->clear();
  EXPECT_EQ(error_of(call("engine_share_file", {{"filePath", "/x"}, {"title", "t"}, {"uploadId", "u"}})),
            "engine not started");
  // The engine returns its error here instead of throwing, so the event for 80 is still sent; 100
  // is kept for success.
  EXPECT_EQ(percents(sink_->progress()), (std::vector<int>{0, 10, 30, 80}));
  EXPECT_FALSE(table_->asset_scope());
}

// Each test begins with an engine already started on data_ with a quota of 5,000,000 bytes. The
// start's log line is still in the sink, so a test that counts lines or events has to clear it
// first. A failed ASSERT in SetUp keeps the test body from running.
class StartedEngine : public CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    data_ = root_ / "storage";
    auto started = call("engine_start_with_config", {{"cfg", cfg(data_, "Relay_Only", 5'000'000)}});
    ASSERT_TRUE(started.ok) << started.error;
    ASSERT_TRUE(started.value.is_null());
  }
  fs::path write_file(const std::string& name, const std::string& content) {
    const fs::path p = root_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  fs::path data_;
};

TEST_F(StartedEngine, StartLineStatusScopeAndSecondStartKeepsTheFirst) {
  // The mode was given as "Relay_Only" and appears in two normal forms: RelayOnly in this line and
  // relay_only in the status.
  const std::string line = "engine started. data_dir=Some(\"" + data_.string() + "\") quota=5000000 privacy_mode=RelayOnly";
  EXPECT_EQ(sink_->log_lines(), std::vector<std::string>{line});
  auto status = call("engine_status");
  ASSERT_TRUE(status.ok) << status.error;
  const auto& s = status.value;
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"started", "peer_id", "listen_addrs", "storage_used_bytes",
                                            "storage_quota_bytes", "data_dir", "privacy_mode", "tor_connected"}));
  EXPECT_TRUE(s["started"].get<bool>());
  ASSERT_TRUE(s["peer_id"].is_string());
  EXPECT_EQ(s["listen_addrs"], nlohmann::ordered_json({"/ip4/0.0.0.0/tcp/0"}));
  EXPECT_EQ(s["storage_quota_bytes"], 5000000);
  EXPECT_EQ(s["data_dir"], data_.string());
  EXPECT_EQ(s["privacy_mode"], "relay_only");
  // A successful start sets the asset scope, to the downloads folder inside the data folder;
  // before that it is empty.
  EXPECT_EQ(table_->asset_scope(), data_ / "downloads");

  // A second start with another configuration succeeds, says the first, changes nothing.
  sink_->clear();
  // Every setting differs from the running engine's. If any of them were taken over, the line, the
  // status or a new `other` folder would show it.
  auto again = call("engine_start_with_config", {{"cfg", cfg(root_ / "other", "tor", 1)}});
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(sink_->log_lines(), std::vector<std::string>{line});
  auto status2 = call("engine_status");
  EXPECT_EQ(status2.value["peer_id"], s["peer_id"]);
  EXPECT_EQ(status2.value["data_dir"], data_.string());
  EXPECT_FALSE(fs::exists(root_ / "other"));

  // The stream address names the id unchanged (the streaming server checks it on fetch).
  const std::string id(64, 'e');
  auto url = call("engine_get_stream_url", {{"fileId", id}});
  ASSERT_TRUE(url.ok) << url.error;
  const std::string u = url.value.get<std::string>();
  // The port is not known in advance, so only the text around it is checked. The id was never
  // shared, yet an address is still given.
  EXPECT_TRUE(u.starts_with("http://127.0.0.1:")) << u;
  EXPECT_TRUE(u.ends_with("/stream/" + id)) << u;

  // A reset while running empties the store but leaves the engine and its peer id.
  ASSERT_TRUE(call("config_save", {{"cfg", cfg(data_)}}).ok);
  ASSERT_TRUE(call("config_reset").ok);
  EXPECT_FALSE(fs::exists(data_ / "chunks"));
  auto status3 = call("engine_status");
  EXPECT_TRUE(status3.value["started"].get<bool>());
  EXPECT_EQ(status3.value["peer_id"], s["peer_id"]);
}

TEST_F(StartedEngine, ShareSequencesByOutcome) {
  const fs::path file = write_file("song.mp3", std::string(300'000, 'x'));

  // Success with an upload id: five events, then the line, then the reply.
  sink_->clear();
  auto r = call("engine_share_file", {{"filePath", file.string()}, {"title", "it's mine"}, {"uploadId", "up-1"}});
  ASSERT_TRUE(r.ok) << r.error;
  const std::string file_id = r.value.get<std::string>();
  EXPECT_EQ(file_id.size(), 64u);
  const auto timeline = sink_->timeline();
  // Five progress events, one log line and one reply.
  ASSERT_EQ(timeline.size(), 7u);
  // Paired by index with the percentages in `at`: the phase stays "chunking" through 0, 10 and 30,
  // then 80 is "publishing" and 100 "indexing".
  const char* phases[] = {"chunking", "chunking", "chunking", "publishing", "indexing"};
  const int at[] = {0, 10, 30, 80, 100};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(timeline[i].kind, "upload:progress");
    nlohmann::ordered_json want = {{"id", "up-1"}, {"phase", phases[i]}, {"current", at[i]}, {"total", 100},
                                   {"progress", at[i]}};
    // Comparing the dumped text also fixes the order of the keys, which a comparison of single
    // fields would miss.
    EXPECT_EQ(timeline[i].payload.dump(), want.dump());
  }
  // The apostrophe in the title goes into the quoted text as it is, without escaping.
  EXPECT_EQ(timeline[5].payload, "shared: title='it's mine' file_id=" + file_id);
  EXPECT_EQ(timeline[6].kind, "reply");

  // Without an upload id, or with null: no progress, the line all the same.
  for (const nlohmann::json& args : {nlohmann::json{{"filePath", file.string()}, {"title", "a"}},
                                     nlohmann::json{{"filePath", file.string()}, {"title", "a"}, {"uploadId", nullptr}}}) {
    sink_->clear();
    r = call("engine_share_file", args);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(sink_->progress().empty());
    // The expected id is taken from the reply, so the line and the reply must name the same file.
    EXPECT_EQ(sink_->log_lines(), std::vector<std::string>{"shared: title='a' file_id=" + r.value.get<std::string>()});
  }

  // An empty upload id counts as given.
  sink_->clear();
  ASSERT_TRUE(call("engine_share_file", {{"filePath", file.string()}, {"title", "b"}, {"uploadId", ""}}).ok);
  ASSERT_EQ(sink_->progress().size(), 5u);
  for (const auto& p : sink_->progress()) EXPECT_EQ(p["id"], "");

  // Engine error: 0, 10, 30, 80 and the error.
  sink_->clear();
  // The path is inside the test's folder but was never written, so the engine itself refuses. As
  // in the unstarted case, 80 is sent before the error and 100 is not.
  EXPECT_EQ(error_of(call("engine_share_file",
                          {{"filePath", (root_ / "missing.bin").string()}, {"title", "m"}, {"uploadId", "u"}})),
            "file does not exist");
  EXPECT_EQ(percents(sink_->progress()), (std::vector<int>{0, 10, 30, 80}));
  EXPECT_TRUE(sink_->log_lines().empty());
}

TEST_F(StartedEngine, SearchManifestPreviewDownload) {
  // A query without letters or digits: empty list, line with the query as sent.
  for (const char* q : {"", "  !! "}) {
    sink_->clear();
    auto r = call("engine_search", {{"query", q}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value.dump(), "[]");
    EXPECT_EQ(sink_->log_lines(), std::vector<std::string>{std::string("search '") + q + "' -> 0 results"});
  }

  const std::string content(600'000, 'z');
  const fs::path file = write_file("clip.txt", content);
  auto shared = call("engine_share_file", {{"filePath", file.string()}, {"title", "Clip"}});
  ASSERT_TRUE(shared.ok) << shared.error;
  const std::string file_id = shared.value.get<std::string>();

  sink_->clear();
  auto m = call("engine_manifest_get", {{"fileId", file_id}});
  ASSERT_TRUE(m.ok) << m.error;
  std::vector<std::string> keys;
  for (const auto& [k, v] : m.value.items()) keys.push_back(k);
  // The manifest's keys are checked in order, like those of the status.
  EXPECT_EQ(keys, (std::vector<std::string>{"file_id", "title", "mime", "original_size", "chunk_size", "chunks"}));
  EXPECT_EQ(m.value["file_id"], file_id);
  EXPECT_EQ(m.value["original_size"], content.size());
  EXPECT_TRUE(sink_->log_lines().empty());

  sink_->clear();
  auto preview = call("engine_prepare_preview", {{"fileId", file_id}});
  ASSERT_TRUE(preview.ok) << preview.error;
  const std::string path = preview.value.get<std::string>();
  EXPECT_EQ(sink_->log_lines(), (std::vector<std::string>{"preparing preview for " + file_id, "preview ready: " + path}));
  // The preview lies directly in the asset scope folder, not in a folder below it.
  EXPECT_EQ(fs::path(path).parent_path(), *table_->asset_scope());

  sink_->clear();
  // Nothing in this test creates `out`, so the download has to make the missing parent folder
  // itself.
  const fs::path dest = root_ / "out" / "copy.txt";
  auto d = call("engine_download_to_path", {{"fileId", file_id}, {"destPath", dest.string()}});
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_TRUE(d.value.is_null());
  EXPECT_EQ(sink_->log_lines(),
            std::vector<std::string>{"downloaded: file_id=" + file_id + " -> " + dest.string()});
  EXPECT_EQ(fs::file_size(dest), content.size());

  // A file that cannot be had: the start line, then the engine's error, no ready line.
  sink_->clear();
  // No file with this id was shared. Only the failure and the single start line are checked, not
  // the error text.
  auto missing = call("engine_prepare_preview", {{"fileId", std::string(64, '0')}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(sink_->log_lines(), std::vector<std::string>{"preparing preview for " + std::string(64, '0')});
}

TEST_F(CommandFixture, StartThatFailsRepliesTheOsErrorAndSendsNoLine) {
  std::ofstream(root_ / "blocker") << "x";
  // `blocker` is a regular file, so no folder can be created below it and the start fails. The
  // asset scope must then stay empty, as if no start had been tried.
  auto r = call("engine_start_with_config", {{"cfg", cfg(root_ / "blocker" / "data")}});
  EXPECT_EQ(error_of(r), "Not a directory (os error 20)");
  EXPECT_TRUE(sink_->log_lines().empty());
  EXPECT_FALSE(table_->asset_scope());
}

}  // namespace
}  // namespace vorsel::desktop::testing

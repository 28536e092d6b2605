// Dispatch, argument errors, the configuration commands, poisoning and ordering.

#include <fstream>
#include <latch>
#include <sstream>

#include "apps/desktop/native/commands/engine_records.hpp"
#include "apps/desktop/native/commands/tests/command_fixture.hpp"

namespace vorsel::desktop::testing {
namespace {

// Opens in binary mode so that the comparisons below see the file's exact bytes. A file that
// cannot be opened yields an empty string rather than an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using CommandTableTest = CommandFixture;

// Two properties are checked apart: whether a name is a command at all, and whether it is answered
// synchronously. The configuration commands and three quick engine commands are synchronous; the
// five that search, share, fetch or prepare files are not.
TEST_F(CommandTableTest, NamesMatchWholeAndWithCase) {
  for (const char* name : {"config_load", "config_save", "config_reset", "engine_start_with_config",
                           "engine_status", "engine_get_stream_url"}) {
    EXPECT_TRUE(CommandTable::is_command(name)) << name;
    EXPECT_TRUE(CommandTable::is_synchronous(name)) << name;
  }
  for (const char* name : {"engine_search", "engine_share_file", "engine_manifest_get", "engine_prepare_preview",
                           "engine_download_to_path"}) {
    EXPECT_TRUE(CommandTable::is_command(name)) << name;
    EXPECT_FALSE(CommandTable::is_synchronous(name)) << name;
  }
  // Near misses: another case, a trailing space, the empty name and a plugin-style name. There is
  // no trimming or case folding, and the reply repeats the name as sent, so "config_load " keeps
  // its space before "not found".
  for (const char* name : {"Config_load", "config_load ", "CONFIG_LOAD", "", "plugin:dialog|open"}) {
    EXPECT_FALSE(CommandTable::is_command(name)) << name;
    EXPECT_EQ(error_of(call(name)), std::string("Command ") + name + " not found");
  }
  EXPECT_TRUE(sink_->log_lines().empty());
}

TEST_F(CommandTableTest, ArgumentErrorsNameKeyAndCommandAndSendNothing) {
  struct Case {
    const char* command;
    nlohmann::json args;
    std::string error;
  };
  const std::string missing_cfg =
      "invalid args `cfg` for command `config_save`: command config_save missing required key cfg";
  // The table also fixes the order of the checks. With only destPath given, and of the wrong type,
  // the error names fileId, so fileId is looked at first; likewise a missing filePath is reported
  // before the wrong uploadId. Null arguments count as an empty object, and a present key holding
  // null is a type error, not a missing key.
  const Case cases[] = {
      {"config_save", nlohmann::json::object(), missing_cfg},
      {"config_save", nullptr, missing_cfg},
      {"config_save", {{"cfg", {{"data_dir", "/x"}}}},
       "invalid args `cfg` for command `config_save`: missing field `quota_bytes`"},
      {"engine_start_with_config", {{"cfg", "text"}},
       "invalid args `cfg` for command `engine_start_with_config`: invalid type: string \"text\", expected struct "
       "PersistedConfig"},
      {"engine_get_stream_url", {{"fileId", 5}},
       "invalid args `fileId` for command `engine_get_stream_url`: invalid type: integer `5`, expected a string"},
      {"engine_search", nlohmann::json::object(),
       "invalid args `query` for command `engine_search`: command engine_search missing required key query"},
      {"engine_prepare_preview", {{"fileId", 7}},
       "invalid args `fileId` for command `engine_prepare_preview`: invalid type: integer `7`, expected a string"},
      {"engine_manifest_get", {{"fileId", nullptr}},
       "invalid args `fileId` for command `engine_manifest_get`: invalid type: null, expected a string"},
      {"engine_download_to_path", {{"fileId", "a"}},
       "invalid args `destPath` for command `engine_download_to_path`: command engine_download_to_path missing "
       "required key destPath"},
      {"engine_download_to_path", {{"destPath", 1}},
       "invalid args `fileId` for command `engine_download_to_path`: command engine_download_to_path missing "
       "required key fileId"},
      {"engine_share_file", {{"title", "t"}, {"uploadId", 3}},
       "invalid args `filePath` for command `engine_share_file`: command engine_share_file missing required key "
       "filePath"},
      {"engine_share_file", {{"filePath", "/f"}, {"title", "t"}, {"uploadId", 3}},
       "invalid args `uploadId` for command `engine_share_file`: invalid type: integer `3`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(call(c.command, c.args)), c.error) << c.command << " " << c.args;
  // Anything but a reply here would mean a command had begun its work before its arguments were
  // checked. A share rejected for its uploadId, for example, must not send even its 0 percent
  // event.
  for (const auto& e : sink_->timeline()) EXPECT_EQ(e.kind, "reply") << e.payload;
  // A rejected config_save does not even create the application data folder.
  EXPECT_FALSE(fs::exists(app_dir_));
}

TEST_F(CommandTableTest, ConfigLoadSaveRoundTrip) {
  // With no config.json yet, loading succeeds with null instead of failing.
  EXPECT_TRUE(call("config_load").value.is_null());
  EXPECT_TRUE(fs::is_directory(app_dir_));  // made on the way

  // The keys are out of field order, `theme` is unknown, and privacy_mode and tor_socks_port are
  // left out. The quota, 10 * 2^30, does not fit in 32 bits, so a narrowing on the way to the file
  // or back would show.
  nlohmann::json stored = {{"listen_port", 4001},   {"data_dir", "/data/x"}, {"bootstrap_addrs", {"/ip4/1.2.3.4/tcp/1"}},
                           {"quota_bytes", 10737418240ULL}, {"theme", "dark"}};
  auto saved = call("config_save", {{"cfg", stored}});
  ASSERT_TRUE(saved.ok) << saved.error;
  EXPECT_TRUE(saved.value.is_null());
  const fs::path file = app_dir_ / "config.json";
  EXPECT_EQ(sink_->log_lines(), std::vector<std::string>{"config saved: " + file.string()});
  // The file is written from the decoded record, not from the JSON that was sent: fields come in
  // record order, `theme` is gone, the absent privacy_mode becomes "" and the absent port null.
  // There is no newline at the end.
  EXPECT_EQ(slurp(file),
            "{\n  \"data_dir\": \"/data/x\",\n  \"quota_bytes\": 10737418240,\n  \"bootstrap_addrs\": [\n"
            "    \"/ip4/1.2.3.4/tcp/1\"\n  ],\n  \"listen_port\": 4001,\n  \"privacy_mode\": \"\",\n"
            "  \"tor_socks_port\": null\n}");
  auto loaded = call("config_load");
  ASSERT_TRUE(loaded.ok) << loaded.error;
  // The text is compared instead of the parsed value because the order of the keys matters too.
  EXPECT_EQ(loaded.value.dump(),
            R"({"data_dir":"/data/x","quota_bytes":10737418240,"bootstrap_addrs":["/ip4/1.2.3.4/tcp/1"],)"
            R"("listen_port":4001,"privacy_mode":"","tor_socks_port":null})");

  // A damaged file is reported with its position each time and left as it is.
  std::ofstream(file, std::ios::binary) << "{\"data_dir\": 3}";
  // Columns count from 1: the brace is 1, the quoted key 2 to 11, the colon 12, the space 13, and
  // the offending 3 is at 14.
  EXPECT_EQ(error_of(call("config_load")), "invalid type: integer `3`, expected a string at line 1 column 14");
  EXPECT_EQ(slurp(file), "{\"data_dir\": 3}");
  fs::remove(file);
  // A folder can be opened for reading on Linux, so the error comes from the first read and not
  // from the open.
  fs::create_directory(file);
  EXPECT_EQ(error_of(call("config_load")), "Is a directory (os error 21)");
}

TEST_F(CommandTableTest, ConfigFolderThatCannotBeMadeIsAnOsError) {
  // The temporary stream is closed at the end of the statement, so the file is on disk before the
  // first call. Its presence makes creating the folder fail, and all three commands must pass that
  // error on.
  std::ofstream(root_ / "app") << "a file where the folder should be";
  EXPECT_EQ(error_of(call("config_load")), "Not a directory (os error 20)");
  EXPECT_EQ(error_of(call("config_save", {{"cfg", cfg(root_ / "d")}})), "Not a directory (os error 20)");
  EXPECT_EQ(error_of(call("config_reset")), "Not a directory (os error 20)");
  EXPECT_TRUE(sink_->log_lines().empty());
}

TEST_F(CommandTableTest, ConfigResetWithMissingValidAndInvalidFile) {
  // Missing: null, nothing sent.
  auto r = call("config_reset");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(sink_->log_lines().empty());

  // Valid: the four store folders go, everything else in data_dir stays.
  const fs::path data = root_ / "storage";
  // `keep` is the control: it has the same content as the four store folders but is not one of
  // them, so it must survive.
  for (const char* d : {"chunks", "manifests", "index", "downloads", "keep"}) {
    fs::create_directories(data / d / "sub");
    std::ofstream(data / d / "sub" / "f") << "x";
  }
  std::ofstream(data / "identity.key") << "secret";
  ASSERT_TRUE(call("config_save", {{"cfg", cfg(data)}}).ok);
  // Drops the "config saved" line, so that the list below holds only what the reset sends.
  sink_->clear();
  r = call("config_reset");
  ASSERT_TRUE(r.ok) << r.error;
  // The order is part of the check: the storage is cleared first, while the config that names it
  // is still there, and the file is deleted last.
  EXPECT_EQ(sink_->log_lines(), (std::vector<std::string>{"cleared storage: " + data.string(), "config deleted"}));
  for (const char* d : {"chunks", "manifests", "index", "downloads"}) EXPECT_FALSE(fs::exists(data / d)) << d;
  EXPECT_TRUE(fs::exists(data / "keep" / "sub" / "f"));
  EXPECT_TRUE(fs::exists(data / "identity.key"));
  EXPECT_FALSE(fs::exists(app_dir_ / "config.json"));

  // Invalid: only the file goes.
  fs::create_directories(data / "chunks");
  // This is well-formed JSON that names the real data folder but lacks the required quota_bytes.
  // The record as a whole is therefore invalid, and its data_dir must not be acted on.
  std::ofstream(app_dir_ / "config.json") << "{\"data_dir\":\"" << data.string() << "\"}";
  sink_->clear();
  r = call("config_reset");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(sink_->log_lines(), std::vector<std::string>{"config deleted"});
  EXPECT_TRUE(fs::exists(data / "chunks"));
  EXPECT_FALSE(fs::exists(app_dir_ / "config.json"));

  // A config.json that cannot be deleted (a folder): the OS text, after the storage line.
  fs::create_directories(app_dir_ / "config.json");
  sink_->clear();
  // A folder cannot be read as a config, so no data_dir is known and no storage is cleared. The
  // reset then fails at the delete and sends neither of its lines.
  EXPECT_EQ(error_of(call("config_reset")), "Is a directory (os error 21)");
  EXPECT_TRUE(sink_->log_lines().empty());
}

TEST(PrivacyModeFromConfig, Table) {
  struct Case {
    const char* text;
    PrivacyMode mode;
  };
  // Matching ignores ASCII case but needs the whole text: "tor " with its space and "relay-only"
  // with a hyphen both miss. Text that matches nothing gives Normal, not an error.
  const Case cases[] = {
      {"tor", PrivacyMode::Tor},           {"TOR", PrivacyMode::Tor},
      {"tOr", PrivacyMode::Tor},           {"relay", PrivacyMode::RelayOnly},
      {"RELAY", PrivacyMode::RelayOnly},   {"RelayOnly", PrivacyMode::RelayOnly},
      {"relayonly", PrivacyMode::RelayOnly}, {"Relay_Only", PrivacyMode::RelayOnly},
      {"relay_only", PrivacyMode::RelayOnly}, {" tor", PrivacyMode::Normal},
      {"tor ", PrivacyMode::Normal},       {"relay-only", PrivacyMode::Normal},
      {"relay only", PrivacyMode::Normal}, {"normal", PrivacyMode::Normal},
      {"", PrivacyMode::Normal},           {"onion", PrivacyMode::Normal},
      {"T\xC3\x98R", PrivacyMode::Normal},
  };
  for (const auto& c : cases) {
    PersistedConfig config;
    config.privacy_mode = c.text;
    EXPECT_EQ(engine_config_from(config).privacy_mode, c.mode) << "'" << c.text << "'";
  }
  // The other fields pass unchanged.
  PersistedConfig config{"/d", 77, {"/a", "/b"}, 9, "", 9150};
  const EngineConfig e = engine_config_from(config);
  EXPECT_EQ(e.data_dir, "/d");
  EXPECT_EQ(e.quota_bytes, 77u);
  EXPECT_EQ(e.bootstrap_addrs, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(e.listen_port, 9);
  EXPECT_EQ(e.tor_socks_port, std::optional<std::uint16_t>(9150));
}

// An injected throw inside the engine call poisons the mutex for every later engine command.
TEST_F(CommandTableTest, AbnormalEndPoisonsEveryLaterEngineCommand) {
  // The hook gets the name of the engine operation, which is not the command's name:
  // engine_share_file arrives here as "share_file".
  engine_->set_call_hook_for_testing([](std::string_view op) {
    if (op == "share_file") throw std::runtime_error("injected failure");
  });
  auto r = call("engine_share_file", {{"filePath", "/nope"}, {"title", "t"}, {"uploadId", "u1"}});
  EXPECT_EQ(error_of(r), "Task join error: engine call panicked: injected failure");
  std::vector<int> percents;
  for (const auto& p : sink_->progress()) percents.push_back(p["current"].get<int>());
  // The exception leaves the engine call after 30 was sent, so 80 never comes. An error that the
  // engine returns normally does reach 80.
  EXPECT_EQ(percents, (std::vector<int>{0, 10, 30}));
  EXPECT_TRUE(engine_->poisoned());
  // With the hook gone, the failures below can come only from the poisoned mutex, not from a new
  // throw.
  engine_->set_call_hook_for_testing(nullptr);

  sink_->clear();
  const nlohmann::json file_id = {{"fileId", std::string(64, 'a')}};
  EXPECT_EQ(error_of(call("engine_status")), "engine lock poisoned");
  EXPECT_EQ(error_of(call("engine_start_with_config", {{"cfg", cfg(root_ / "d")}})), "engine lock poisoned");
  EXPECT_EQ(error_of(call("engine_get_stream_url", file_id)), "engine lock poisoned");
  EXPECT_EQ(error_of(call("engine_search", {{"query", "x"}})), "engine lock poisoned");
  EXPECT_EQ(error_of(call("engine_manifest_get", file_id)), "engine lock poisoned");
  EXPECT_EQ(error_of(call("engine_download_to_path", {{"fileId", "f"}, {"destPath", "/d"}})), "engine lock poisoned");
  EXPECT_EQ(error_of(call("engine_prepare_preview", file_id)), "engine lock poisoned");
  // The preview announces itself before it tries the lock, so its start line appears even though
  // the engine is never reached.
  EXPECT_EQ(sink_->log_lines(), std::vector<std::string>{"preparing preview for " + std::string(64, 'a')});
  EXPECT_EQ(error_of(call("engine_share_file", {{"filePath", "/f"}, {"title", "t"}, {"uploadId", "u2"}})),
            "engine lock poisoned");
  percents.clear();
  for (const auto& p : sink_->progress()) percents.push_back(p["current"].get<int>());
  // 0 and 10 are sent before the lock is tried and 30 only once it is held, so a poisoned mutex
  // stops the sequence after two events.
  EXPECT_EQ(percents, (std::vector<int>{0, 10}));
  EXPECT_FALSE(fs::exists(root_ / "d"));  // the engine was not called
  // The configuration commands do not touch the engine and go on working.
  EXPECT_TRUE(call("config_load").ok);
}

TEST_F(CommandTableTest, SynchronousEngineCallThatThrowsPoisonsToo) {
  engine_->set_call_hook_for_testing([](std::string_view op) {
    if (op == "stats") throw std::runtime_error("boom");
  });
  // "stats" is the operation behind engine_status. A synchronous command reports a throw with the
  // same "Task join error" text as the others.
  EXPECT_EQ(error_of(call("engine_status")), "Task join error: engine call panicked: boom");
  engine_->set_call_hook_for_testing(nullptr);
  EXPECT_EQ(error_of(call("engine_status")), "engine lock poisoned");
}

// While one command holds the engine mutex the others wait their turn, none is lost, and the
// configuration commands still answer.
TEST_F(CommandTableTest, EngineCommandsWaitForTheMutexConfigCommandsDoNot) {
  std::latch entered(1);
  std::latch release(1);
  // The hook runs while the download holds the engine mutex, so blocking in it keeps the mutex
  // taken for as long as the test needs. Other operations pass through it freely.
  engine_->set_call_hook_for_testing([&](std::string_view op) {
    if (op == "download_to_path") {
      entered.count_down();
      release.wait();
    }
  });
  auto download = start("engine_download_to_path", {{"fileId", "f"}, {"destPath", "/d"}});
  // Without this wait the search could take the mutex before the download, and the checks on
  // waiting would prove nothing.
  entered.wait();
  auto search = start("engine_search", {{"query", "abc"}});
  // call() returns only with the reply, and the release comes later in this same thread, so a
  // config_load that needed the engine mutex would hang here.
  EXPECT_TRUE(call("config_load").ok);  // answered while the download holds the engine
  // The synchronous commands keep their arrival order: a config_load behind a waiting
  // engine_status waits with it.
  auto status = start("engine_status");
  auto load = start("config_load");
  EXPECT_EQ(search.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // No further waiting is needed, since the 50 ms spent on the search have passed for this command
  // as well.
  EXPECT_EQ(load.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  release.count_down();
  EXPECT_TRUE(load.get().ok);
  EXPECT_FALSE(download.get().ok);  // the unstarted engine refuses, after the hold
  // This is the engine's own answer, which shows that the search ran after its wait instead of
  // being dropped.
  EXPECT_EQ(error_of(search.get()), "engine not started");
  EXPECT_TRUE(status.get().ok);
}

TEST_F(CommandTableTest, SynchronousCommandsAnswerInArrivalOrderLineBeforeReply) {
  std::vector<std::future<CommandReply>> replies;
  for (int i = 0; i < 5; ++i) {
    nlohmann::json c = cfg(root_ / ("d" + std::to_string(i)));
    // Nothing is awaited in this loop, so all ten commands may be queued at once and only the
    // dispatcher keeps them in order.
    replies.push_back(start("config_save", {{"cfg", c}}));
    replies.push_back(start("config_load"));
  }
  for (auto& r : replies) ASSERT_TRUE(r.get().ok);
  const auto timeline = sink_->timeline();
  // Each save gives a log line and a reply, each load a reply only: 5 * (2 + 1) = 15.
  ASSERT_EQ(timeline.size(), 15u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(timeline[3 * i].kind, "engine:log");
    EXPECT_EQ(timeline[3 * i + 1].kind, "reply");
    EXPECT_TRUE(timeline[3 * i + 1].payload.is_null());
    // Each load must see the save just before it. For i = 2 the entries are 6, 7 and 8, and entry
    // 8 must name d2; d1 or d3 would mean that a load had changed places with a save.
    EXPECT_EQ(timeline[3 * i + 2].payload["data_dir"], (root_ / ("d" + std::to_string(i))).string());
  }
}

}  // namespace
}  // namespace vorsel::desktop::testing

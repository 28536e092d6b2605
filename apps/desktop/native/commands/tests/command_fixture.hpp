/*
 * Gives each test its own command table and folder, and sends commands to it as the page would.
 * start posts a call and returns a future; call waits for that future. The callback puts the reply
 * on the timeline before it fulfils the future, so a test holding the reply also finds it
 * recorded, after the events its command sent. Workers and the test thread share the timeline,
 * which is why one mutex guards it.
 */
#pragma once
// A command table over a real engine, with a sink that records every event and every reply
// on one timeline, so tests can check what was sent and in which order.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/desktop/native/commands/command_table.hpp"

namespace vorsel::desktop::testing {

namespace fs = std::filesystem;

struct Entry {
  std::string kind;  // "engine:log", "upload:progress" or "reply"
  nlohmann::ordered_json payload;
};

class RecordingSink : public EventSink {
 public:
  void emit(std::string_view event, nlohmann::ordered_json payload) override { add(std::string(event), std::move(payload)); }
  void add(std::string kind, nlohmann::ordered_json payload) {
    std::lock_guard lock(mutex_);
    timeline_.push_back({std::move(kind), std::move(payload)});
  }
  // Returns a copy, so a test can walk it while workers go on adding entries.
  std::vector<Entry> timeline() const {
    std::lock_guard lock(mutex_);
    return timeline_;
  }
  // Goes through timeline() and takes no lock itself; holding the mutex here would lock it twice.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    for (const auto& e : timeline())
      if (e.kind == kEventEngineLog) out.push_back(e.payload.get<std::string>());
    return out;
  }
  std::vector<nlohmann::ordered_json> progress() const {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& e : timeline())
      if (e.kind == kEventUploadProgress) out.push_back(e.payload);
    return out;
  }
  // A command still running can add entries after this, so wait for its reply first.
  void clear() {
    std::lock_guard lock(mutex_);
    timeline_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> timeline_;
};

class CommandFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart: process 4242 and test
    // Load give "vorsel-cmd-4242-Load".
    root_ = fs::temp_directory_path() /
            ("vorsel-cmd-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Removes what an earlier run under the same name may have left.
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Only the path is set here; the folder itself is not created.
    app_dir_ = root_ / "app" / "io.vorsel.desktop";
    engine_ = std::make_shared<SharedEngine>();
    sink_ = std::make_shared<RecordingSink>();
    table_ = std::make_unique<CommandTable>(engine_, app_dir_, sink_);
  }
  void TearDown() override {
    // The table goes first: its destructor waits for the commands still running, so none of them
    // is using the folder when it is removed.
    table_.reset();
    engine_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Sends a call and returns a future of its reply; the reply also lands on the timeline.
  std::future<CommandReply> start(std::string name, nlohmann::json args = nlohmann::json::object()) {
    // std::function needs a copyable callable and std::promise can only be moved, hence the shared
    // pointer.
    auto promise = std::make_shared<std::promise<CommandReply>>();
    auto future = promise->get_future();
    table_->invoke(std::move(name), std::move(args), [promise, sink = sink_](CommandReply reply) {
      // A failed reply is recorded as its bare error text, so a string payload alone does not tell
      // success from failure; the future's `ok` does.
      sink->add("reply", reply.ok ? reply.value : nlohmann::ordered_json(reply.error));
      promise->set_value(std::move(reply));
    });
    return future;
  }
  CommandReply call(std::string name, nlohmann::json args = nlohmann::json::object()) {
    auto future = start(std::move(name), std::move(args));
    // A safety net only: a lost reply fails the test instead of hanging it.
    if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      ADD_FAILURE() << "no reply";
      return CommandReply::failure("<no reply>");
    }
    return future.get();
  }
  // A success gives a marked text, so a test expecting an error shows the value it got instead.
  static std::string error_of(const CommandReply& r) { return r.ok ? "<ok: " + r.value.dump() + ">" : r.error; }

  // The default quota is 1 << 30 = 1073741824 bytes.
  nlohmann::json cfg(const fs::path& data_dir, std::string privacy = "", std::uint64_t quota = 1ULL << 30) const {
    return {{"data_dir", data_dir.string()}, {"quota_bytes", quota}, {"bootstrap_addrs", nlohmann::json::array()},
            {"listen_port", 0}, {"privacy_mode", privacy}, {"tor_socks_port", nullptr}};
  }

  fs::path root_;
  fs::path app_dir_;
  std::shared_ptr<SharedEngine> engine_;
  std::shared_ptr<RecordingSink> sink_;
  std::unique_ptr<CommandTable> table_;
};

}  // namespace vorsel::desktop::testing

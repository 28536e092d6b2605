#include "apps/desktop/native/shell/log_plugin.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace vorsel::desktop::shell {
namespace {
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(LogLine, HasTheBracketedFormInUtc) {
  using namespace std::chrono;
  const auto t = sys_days{year{2026} / 12 / 14} + hours{10} + minutes{27} + seconds{13} + milliseconds{999};
  EXPECT_EQ(format_log_line(t, log::Level::info, "vorsel_engine::engine_api", "engine started"),
            "[2026-12-14][10:27:13][vorsel_engine::engine_api][INFO] engine started");
  EXPECT_EQ(format_log_line(t, log::Level::warn, "t", ""), "[2026-12-14][10:27:13][t][WARN] ");
  EXPECT_EQ(level_name(log::Level::error), "ERROR");
  EXPECT_EQ(level_name(log::Level::debug), "DEBUG");
}

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vorsel-log-" + std::to_string(::getpid())) / "logs";
    fs::remove_all(dir_.parent_path());
    log::reset_for_tests();
  }
  void TearDown() override {
    log::reset_for_tests();
    fs::remove_all(dir_.parent_path());
  }
  fs::path dir_;
};

TEST_F(LogFileTest, SizeLimitAppliesOnceAtSetUp) {
  struct Case {
    std::size_t old_size;
    bool kept;
  } cases[] = {{40'000, true}, {40'001, false}, {0, true}};
  for (const auto& c : cases) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "Vorsel.log", std::ios::binary | std::ios::trunc) << std::string(c.old_size, 'x');
    std::FILE* console = std::tmpfile();
    auto writer = LogWriter::open(dir_, LogSettings{}, console);
    ASSERT_TRUE(writer) << writer.error().message();
    (*writer)->write(log::Level::info, "t", "hello");
    const std::string text = slurp(dir_ / "Vorsel.log");
    const std::size_t kept = c.kept ? c.old_size : 0;
    EXPECT_EQ(text.substr(0, kept), std::string(kept, 'x')) << c.old_size;
    EXPECT_TRUE(text.substr(kept).ends_with("[t][INFO] hello\n")) << c.old_size;
    EXPECT_EQ(text.size(), kept + std::string_view("[2026-12-14][10:27:13][t][INFO] hello\n").size());
    std::fclose(console);
    writer->reset();
  }
}

TEST_F(LogFileTest, InstalledLoggerWritesInfoAndDropsDebug) {
  auto writer = install_log_plugin(dir_);
  ASSERT_TRUE(writer) << writer.error().message();
  EXPECT_TRUE(log::installed());
  log::info(log::kEngine, "kept line");
  log::debug(log::kDht, "dropped line");
  log::error(log::kDht, "bad thing");
  const std::string text = slurp(dir_ / "Vorsel.log");
  EXPECT_NE(text.find("[vorsel_engine::engine_api][INFO] kept line\n"), std::string::npos);
  EXPECT_NE(text.find("[vorsel_engine::dht][ERROR] bad thing\n"), std::string::npos);
  EXPECT_EQ(text.find("dropped line"), std::string::npos);
  // The engine's own install later finds one in place.
  EXPECT_FALSE(log::install([](log::Level, std::string_view, std::string_view) {}, log::Level::debug));
}

TEST_F(LogFileTest, UnwritableFolderFailsTheSetUp) {
  fs::create_directories(dir_.parent_path());
  std::ofstream(dir_) << "a file where the folder should be";
  auto writer = LogWriter::open(dir_ / "deeper", LogSettings{});
  ASSERT_FALSE(writer);
  EXPECT_NE(writer.error().message().find("(os error"), std::string::npos);
}

}  // namespace
}  // namespace vorsel::desktop::shell

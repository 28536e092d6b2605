#include "apps/desktop/native/shell/log_plugin.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "apps/desktop/native/shell/console_sink.hpp"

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
    auto writer = LogWriter::open(dir_, LogSettings{}, ::fileno(console));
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

// Everything a pipe holds right now, without waiting.
std::string drain(int fd) {
  std::string out;
  char buf[65536];
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::fcntl(fd, F_SETFL, flags);
  return out;
}

TEST_F(LogFileTest, AConsoleNobodyReadsNeverHoldsTheLoggerUp) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  auto writer = LogWriter::open(dir_, LogSettings{}, pipe_fds[1]);
  ASSERT_TRUE(writer) << writer.error().message();
  const std::string text(200, 'x');
  constexpr int kLines = 2000;  // about 450 KB: several times what a pipe holds
  // Blocking writes would never return here, since nothing reads the pipe yet.
  auto done = std::async(std::launch::async, [&] {
    for (int i = 0; i < kLines; ++i) (*writer)->write(log::Level::info, "t", std::to_string(i) + " " + text);
  });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the logger waited for the console";
  const std::uint64_t dropped = (*writer)->console_dropped();
  EXPECT_GT(dropped, 0u);

  // What reached the console is whole lines; the file has every line.
  const std::string shown = drain(pipe_fds[0]);
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back(), '\n');
  EXPECT_NE(shown.find("[t][INFO] 0 x"), std::string::npos);
  EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n') + static_cast<long>(dropped), kLines);
  const std::string file = slurp(dir_ / "Vorsel.log");
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), kLines);

  // Once the console is read again, it is told how much it missed.
  (*writer)->write(log::Level::warn, "t", "after");
  const std::string later = drain(pipe_fds[0]);
  EXPECT_EQ(later.substr(0, later.find('\n') + 1),
            "(" + std::to_string(dropped) + " log lines not shown: the console was not read)\n");
  EXPECT_TRUE(later.ends_with("[t][WARN] after\n")) << later;
  // The program's own descriptor keeps its blocking mode.
  EXPECT_EQ(::fcntl(pipe_fds[1], F_GETFL) & O_NONBLOCK, 0);
  writer->reset();
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST_F(LogFileTest, AConsoleWhoseReaderIsGoneIsLeftAlone) {
  ignore_broken_pipe_signals();
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::close(pipe_fds[0]);
  auto writer = LogWriter::open(dir_, LogSettings{}, pipe_fds[1]);
  ASSERT_TRUE(writer) << writer.error().message();
  for (int i = 0; i < 3; ++i) (*writer)->write(log::Level::info, "t", "line " + std::to_string(i));
  const std::string file = slurp(dir_ / "Vorsel.log");
  EXPECT_NE(file.find("[t][INFO] line 2\n"), std::string::npos);
  writer->reset();
  ::close(pipe_fds[1]);
}

}  // namespace
}  // namespace vorsel::desktop::shell

/*
 * Exercises the functions that locate, write and read the stored configuration against a real
 * folder on disk. Each test gets its own empty root folder, made in SetUp and deleted in TearDown.
 * The expected texts contain Linux error numbers, so they hold only where the system words its
 * errors that way.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "apps/desktop/native/config/config_file.hpp"

namespace vorsel::desktop {
namespace {

namespace fs = std::filesystem;

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time in separate processes
    // out of each other's folders.
    root_ = fs::temp_directory_path() /
            ("vorsel-config-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A crashed earlier run with the same process id may have left files behind.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void put(const fs::path& p, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the text is on file before
    // the next read.
    std::ofstream(p, std::ios::binary) << text;
  }

  fs::path root_;
};

TEST_F(ConfigFileTest, PathCreatesTheFolderAndItsParents) {
  const fs::path app = root_ / "a" / "b" / "io.vorsel.desktop";
  auto path = config_path(app);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, app / "config.json");
  EXPECT_TRUE(fs::is_directory(app));
  auto stored = read_stored_config(*path);
  ASSERT_TRUE(stored);
  // config_path makes the folder but not the file. A missing file is a successful read with no
  // value, not an error.
  EXPECT_FALSE(stored->has_value());

  EXPECT_EQ(config_path({}).error().message(), "unknown path");
  put(root_ / "file", "x");
  // A regular file stands where a parent folder is needed, so creating the folder fails.
  auto blocked = config_path(root_ / "file" / "app");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "Not a directory (os error 20)");
}

TEST_F(ConfigFileTest, WriteThenReadBackAndReplace) {
  const fs::path path = root_ / "config.json";
  PersistedConfig a{"/data", 5, {"x"}, 1, "tor", std::nullopt};
  ASSERT_TRUE(write_stored_config(path, a));
  EXPECT_EQ(slurp(path).substr(0, 16), "{\n  \"data_dir\": ");
  EXPECT_EQ(slurp(path).back(), '}');
  auto back = read_stored_config(path);
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->has_value());
  // The first star opens the Result, the second the optional inside it.
  EXPECT_EQ(**back, a);

  // Differs from the first record in every field, so anything left over from the first write would
  // show.
  PersistedConfig b{"/other", 6, {}, 2, "", 9050};
  ASSERT_TRUE(write_stored_config(path, b));
  EXPECT_EQ(**read_stored_config(path), b);
  // Nothing but config.json is left in the folder: the temporary file was renamed.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
}

TEST_F(ConfigFileTest, ReadErrorsAreOsTextsOrReaderMessagesWithoutPaths) {
  const fs::path dir_as_file = root_ / "config.json";
  fs::create_directories(dir_as_file);
  auto r = read_stored_config(dir_as_file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Is a directory (os error 21)");
  // Here and below, a directory, bad content and a missing file all give the reset reader nothing
  // to return, while read_stored_config tells them apart.
  EXPECT_FALSE(read_config_for_reset(dir_as_file));

  const fs::path bad = root_ / "bad.json";
  put(bad, "{\n  \"data_dir\": 1\n}");
  r = read_stored_config(bad);
  ASSERT_FALSE(r);
  // Column 15 is the digit itself: two blanks, ten bytes of quoted key, a colon, a blank and the
  // 1.
  EXPECT_EQ(r.error().message(), "invalid type: integer `1`, expected a string at line 2 column 15");
  EXPECT_FALSE(read_config_for_reset(bad));

  put(bad, "");
  EXPECT_EQ(read_stored_config(bad).error().message(), "EOF while parsing a value at line 1 column 0");

  const fs::path missing = root_ / "none.json";
  EXPECT_FALSE(read_config_for_reset(missing));
  EXPECT_FALSE(read_stored_config(missing)->has_value());

  // Writing where the folder is gone fails with the OS text.
  auto w = write_stored_config(root_ / "gone" / "config.json", PersistedConfig{});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vorsel::desktop

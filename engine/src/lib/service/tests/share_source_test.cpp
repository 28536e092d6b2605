// The file a share reads, on real files: exactly the checked size, and any change while it
// is read (growth, shrinking, rewriting, replacement) is an error, never a short or long read.

#include "engine/src/lib/service/share_source.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "tests/engine/engine_test_support.hpp"

namespace vorsel {
namespace {

using namespace vorsel::testing;

struct ::stat checked_stat(const fs::path& p) {
  struct ::stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

// An old modification time, so that a rewrite now is seen whatever the clock's granularity.
void age(const fs::path& p) {
  const struct timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Reads in pieces of 400 bytes, calling `between` after the first piece; the first error
// (of a read or of the final check) is returned, else the bytes read.
Result<std::string> read_all(ShareSource& source, const std::function<void()>& between) {
  std::string out;
  std::vector<std::uint8_t> buf(400);
  for (bool first = true;; first = false) {
    LIBP2P_TRY(const std::size_t n, source.read(buf));
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), n);
    if (first) between();
  }
  LIBP2P_CHECK(source.confirm_unchanged());
  return out;
}

class ShareSourceTest : public ::testing::Test {
 protected:
  TempDir dir_;
  fs::path file_ = dir_.path() / "f.bin";
};

TEST_F(ShareSourceTest, ReadsTheCheckedSizeOfAnUnchangedFile) {
  const std::string bytes = random_bytes(1000, 1);
  write_file(file_, bytes);
  auto source = ShareSource::open(file_, checked_stat(file_));
  ASSERT_TRUE(source) << source.error().full();
  EXPECT_EQ(source->size(), 1000u);
  auto got = read_all(*source, [] {});
  ASSERT_TRUE(got) << got.error().full();
  EXPECT_EQ(*got, bytes);

  write_file(file_, "");
  auto empty = ShareSource::open(file_, checked_stat(file_));
  ASSERT_TRUE(empty);
  EXPECT_EQ(read_all(*empty, [] {}).value_or("not read"), "");
}

TEST_F(ShareSourceTest, AChangeWhileReadingFailsTheRead) {
  const auto append = [&](std::string_view more) {
    const int fd = ::open(file_.c_str(), O_WRONLY | O_APPEND);
    ASSERT_EQ(::write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
    ::close(fd);
  };
  struct Case {
    const char* name;
    std::function<void()> between;
  };
  const Case cases[] = {
      {"grows while read", [&] { append("0123456789"); }},
      {"grows by one byte", [&] { append("x"); }},
      {"shrinks while read", [&] { fs::resize_file(file_, 500); }},
      {"rewritten in place at the same size", [&] {
         const int fd = ::open(file_.c_str(), O_WRONLY);
         ASSERT_EQ(::pwrite(fd, "changed", 7, 0), 7);
         ::close(fd);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file_, random_bytes(1000, 2));
    age(file_);
    auto source = ShareSource::open(file_, checked_stat(file_));
    ASSERT_TRUE(source) << source.error().full();
    auto got = read_all(*source, c.between);
    ASSERT_FALSE(got) << "read " << got->size() << " bytes";
    EXPECT_EQ(got.error().message(), "file changed while it was read");
  }
}

TEST_F(ShareSourceTest, OnlyTheRegularFileThatWasCheckedIsOpened) {
  const fs::path fifo = dir_.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = dir_.path() / "folder";
  fs::create_directory(folder);
  struct Case {
    fs::path path;
    std::string error;
  };
  const Case kinds[] = {
      {fifo, "not a regular file"},
      {"/dev/null", "not a regular file"},
      {folder, "Is a directory (os error 21)"},
  };
  for (const auto& c : kinds) {
    auto source = ShareSource::open(c.path, checked_stat(c.path));
    ASSERT_FALSE(source) << c.path;
    EXPECT_EQ(source.error().message(), c.error) << c.path;
  }

  // Between the check and the open, the path comes to name another file, or a FIFO.
  write_file(file_, "first");
  const struct ::stat first = checked_stat(file_);
  const fs::path other = dir_.path() / "other";
  write_file(other, "other");
  fs::rename(other, file_);
  auto replaced = ShareSource::open(file_, first);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message(), "file changed while it was read");

  const struct ::stat second = checked_stat(file_);
  fs::remove(file_);
  ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
  auto now_fifo = ShareSource::open(file_, second);
  ASSERT_FALSE(now_fifo);
  EXPECT_EQ(now_fifo.error().message(), "not a regular file");
}

}  // namespace
}  // namespace vorsel

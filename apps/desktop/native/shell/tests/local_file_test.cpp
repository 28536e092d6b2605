#include "apps/desktop/native/shell/local_file_response.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vorsel::desktop::shell {
namespace {
namespace fs = std::filesystem;

std::string encode(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string url(const fs::path& p) { return "asset://localhost/" + encode(p.string()); }

std::string body_of(const LocalFileAnswer& a) {
  if (a.file.get() < 0) return a.body;
  std::string out(a.file_length, '\0');
  EXPECT_EQ(::pread(a.file.get(), out.data(), out.size(), static_cast<off_t>(a.file_offset)),
            static_cast<ssize_t>(out.size()));
  return out;
}

constexpr std::string_view kOrigin = "vorsel://localhost";

// A data folder as the engine leaves it, with neighbours a request might try to reach.
class LocalFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vorsel-local-file-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    downloads_ = root_ / "data" / "downloads";
    fs::create_directories(downloads_);
    fs::create_directories(root_ / "data" / "downloads-x");
    write(downloads_ / "clip-0a1b.bin", content_);
    write(downloads_ / "a b%.txt", "spaced");
    write(root_ / "data" / "config.json", "{}");
    write(root_ / "data" / "downloads-x" / "secret.txt", "secret");
    fs::create_symlink(root_ / "data" / "config.json", downloads_ / "link.json");
  }
  void TearDown() override { fs::remove_all(root_); }

  static void write(const fs::path& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  }
  LocalFileAnswer get(const std::string& u, std::optional<std::string_view> range = std::nullopt) {
    return answer_local_file(scope_, u, range, kOrigin);
  }

  fs::path root_, downloads_;
  LocalFileScope scope_;
  std::string content_ = "0123456789abcdefghijklmnopqrstuvwxyz";
};

TEST_F(LocalFileTest, NothingIsInScopeBeforeTheEngineStarted) {
  const auto a = get(url(downloads_ / "clip-0a1b.bin"));
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body_length(), 0u);
  EXPECT_EQ(a.header("Access-Control-Allow-Origin"), std::string(kOrigin));
}

TEST_F(LocalFileTest, OnlyFilesInsideTheDownloadsFolderAreServed) {
  scope_.set_root(downloads_);
  const char* home = std::getenv("HOME");
  struct Case {
    std::string url;
    int status;
  } cases[] = {
      {url(downloads_ / "clip-0a1b.bin"), 200},
      {url(downloads_ / "a b%.txt"), 200},
      {"asset://localhost/" + downloads_.string() + "/clip-0a1b.bin", 200},  // unencoded slashes
      {url(downloads_ / "clip-0a1b.bin") + "?t=1", 200},
      {url(root_ / "data" / "config.json"), 403},
      {url(root_ / "data" / "downloads-x" / "secret.txt"), 403},  // sibling with a shared prefix
      {url(downloads_ / ".." / "config.json"), 403},
      {url(downloads_ / "sub" / ".." / "clip-0a1b.bin"), 403},   // ".." refused even when harmless
      {"asset://localhost/" + encode(downloads_.string()) + "%2F%2E%2E%2Fconfig.json", 403},
      {url(downloads_ / "link.json"), 403},                      // symbolic link out of the folder
      {url(downloads_), 403},                                     // the folder itself
      {url(home ? fs::path(home) : fs::path("/root")), 403},
      {url("/etc/passwd"), 403},
      {url(downloads_ / "missing.bin"), 404},
      {url(downloads_ / "nodir" / "missing.bin"), 404},
      {url(root_ / "data" / "missing.bin"), 403},
      {"asset://localhost/relative/path", 403},
      {"asset://localhost/%2Ftmp%zz", 403},                       // malformed escape
      {"asset://localhost/" + encode(downloads_.string()) + "%2Fclip-0a1b.bin%00.txt", 403},
      {"asset://elsewhere/" + encode((downloads_ / "clip-0a1b.bin").string()), 403},
  };
  for (const auto& c : cases) {
    const auto a = get(c.url);
    EXPECT_EQ(a.status, c.status) << c.url;
    EXPECT_EQ(a.header("Access-Control-Allow-Origin"), std::string(kOrigin)) << c.url;
    if (c.status != 200) {
      EXPECT_EQ(a.body_length(), 0u) << c.url;
    }
  }
}

TEST_F(LocalFileTest, AnswersRanges) {
  scope_.set_root(downloads_);
  const std::string u = url(downloads_ / "clip-0a1b.bin");

  auto whole = get(u);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(body_of(whole), content_);
  EXPECT_EQ(whole.header("Content-Length"), std::to_string(content_.size()));
  EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");

  auto tail = get(u, "bytes=-6");
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(body_of(tail), "uvwxyz");
  EXPECT_EQ(tail.header("Content-Range"), "bytes 30-35/36");
  EXPECT_EQ(tail.header("Content-Length"), "6");

  auto bad = get(u, "bytes=36-");
  EXPECT_EQ(bad.status, 416);
  EXPECT_EQ(bad.header("Content-Range"), "bytes */36");
  EXPECT_EQ(bad.body_length(), 0u);

  auto ignored = get(u, "lines=1-2");
  EXPECT_EQ(ignored.status, 200);

  auto multi = get(u, "bytes=0-1,10-12");
  EXPECT_EQ(multi.status, 206);
  const auto type = multi.header("Content-Type").value_or("");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  const std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(multi.body, "--" + boundary + "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes 0-1/36\r\n\r\n01\r\n" +
                            "--" + boundary + "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes 10-12/36\r\n\r\nabc\r\n" +
                            "--" + boundary + "--\r\n");
  EXPECT_EQ(multi.header("Content-Length"), std::to_string(multi.body.size()));
}

TEST_F(LocalFileTest, ContentTypeComesFromTheFileName) {
  EXPECT_EQ(local_file_content_type("/d/song-ab.wav"), "audio/wav");
  EXPECT_EQ(local_file_content_type("/d/Movie-ab.MP4"), "video/mp4");
  EXPECT_EQ(local_file_content_type("/d.dir/noext"), "application/octet-stream");
  scope_.set_root(downloads_);
  EXPECT_EQ(get(url(downloads_ / "a b%.txt")).header("Content-Type"), "text/plain");
}

TEST_F(LocalFileTest, ARootThatDoesNotExistLeavesNothingInScope) {
  scope_.set_root(root_ / "nowhere");
  EXPECT_FALSE(scope_.root());
  EXPECT_EQ(get(url(downloads_ / "clip-0a1b.bin")).status, 403);
}

}  // namespace
}  // namespace vorsel::desktop::shell

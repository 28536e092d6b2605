#include "apps/desktop/native/shell/local_file_response.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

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

// The body as a reader taking `step` bytes at a time gets it.
std::string body_of(const LocalFileAnswer& a, std::size_t step = 1 << 16) {
  std::string out;
  std::vector<char> buf(step);
  for (long long n; (n = read_body(a, out.size(), buf)) > 0;) out.append(buf.data(), static_cast<std::size_t>(n));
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
  const std::string expected = "--" + boundary + "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes 0-1/36\r\n\r\n01\r\n" +
                            "--" + boundary + "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes 10-12/36\r\n\r\nabc\r\n" +
                            "--" + boundary + "--\r\n";
  for (std::size_t step : {1, 7, 4096}) EXPECT_EQ(body_of(multi, step), expected) << step;
  EXPECT_EQ(multi.header("Content-Length"), std::to_string(expected.size()));
}

TEST_F(LocalFileTest, ALargeMultiRangeIsStreamedAsItsParts) {
  scope_.set_root(downloads_);
  const fs::path big = downloads_ / "big-0a1b.bin";
  {
    std::ofstream out(big, std::ios::binary);
    out.seekp(40'000'000 - 4);
    out << "tail";
  }
  auto a = get(url(big), "bytes=0-19999999,30000000-39999999");
  EXPECT_EQ(a.status, 206);
  ASSERT_TRUE(a.header("Content-Type").value_or("").starts_with("multipart/byteranges")) << a.status;
  ASSERT_EQ(a.parts.size(), 2u);
  const std::string body = body_of(a);
  EXPECT_EQ(std::to_string(body.size()), a.header("Content-Length"));
  EXPECT_NE(body.find("Content-Range: bytes 30000000-39999999/40000000\r\n\r\n"), std::string::npos);
  EXPECT_EQ(body.substr(body.rfind("tail") - 10, 14), std::string(10, '\0') + "tail");
}

TEST_F(LocalFileTest, PathsOutsideTheFolderAreRefusedByTheirTextAlone) {
  scope_.set_root(downloads_);
  const std::string inside = encode((downloads_ / "clip-0a1b.bin").string());
  struct Case {
    std::string url;
    bool early_refusal;
  } cases[] = {
      {"asset://localhost/" + inside, false},
      {"asset://localhost/" + encode((downloads_ / "missing.bin").string()), false},
      {"asset://localhost/" + encode((root_ / "data" / "config.json").string()), true},
      {"asset://localhost/" + encode((root_ / "data" / "downloads-x" / "secret.txt").string()), true},
      {"asset://localhost/" + encode((downloads_ / ".." / "config.json").string()), true},
      {"asset://localhost/" + encode(downloads_.string()), true},
      {"asset://localhost/relative%2Fpath", true},
      {"asset://localhost/%2Ftmp%zz", true},
      {"asset://localhost/" + inside + "%00.txt", true},
  };
  for (const auto& c : cases) {
    const auto early = refuse_local_file_early(scope_, c.url, kOrigin);
    EXPECT_EQ(early.has_value(), c.early_refusal) << c.url;
    if (early) {
      EXPECT_EQ(early->status, 403);
      EXPECT_EQ(early->header("Access-Control-Allow-Origin"), std::string(kOrigin));
    }
  }
  // A symbolic link out of the folder passes the text check; the full check refuses it.
  const std::string link = "asset://localhost/" + encode((downloads_ / "link.json").string());
  EXPECT_FALSE(refuse_local_file_early(scope_, link, kOrigin));
  EXPECT_EQ(get(link).status, 403);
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

#include "apps/desktop/native/shell/local_file_response.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <random>

#include "apps/desktop/native/shell/byte_ranges.hpp"

namespace vorsel::desktop::shell {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool read_exact(int fd, std::uint64_t offset, std::uint64_t length, std::string& out) {
  const size_t start = out.size();
  out.resize(start + length);
  std::uint64_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, out.data() + start + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::uint64_t>(n);
  }
  return true;
}

std::string content_range(const ByteRange& r, std::uint64_t size) {
  return "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" + std::to_string(size);
}

std::string make_boundary() {
  static constexpr char kChars[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::random_device rd;
  std::string b = "vorsel-";
  for (int i = 0; i < 24; ++i) b += kChars[rd() % 36];
  return b;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> LocalFileAnswer::header(std::string_view name) const {
  const std::string want = lower(name);
  for (const auto& [k, v] : headers)
    if (lower(k) == want) return v;
  return std::nullopt;
}

std::string_view local_file_content_type(std::string_view path) {
  const size_t dot = path.rfind('.');
  const size_t slash = path.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  const std::string ext = lower(path.substr(dot + 1));
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry kTypes[] = {
      {"mp4", "video/mp4"},       {"m4v", "video/mp4"},        {"webm", "video/webm"},
      {"mkv", "video/x-matroska"}, {"mov", "video/quicktime"},  {"ogv", "video/ogg"},
      {"mp3", "audio/mpeg"},      {"wav", "audio/wav"},        {"ogg", "audio/ogg"},
      {"oga", "audio/ogg"},       {"flac", "audio/flac"},      {"m4a", "audio/mp4"},
      {"aac", "audio/aac"},       {"opus", "audio/opus"},      {"png", "image/png"},
      {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"},      {"gif", "image/gif"},
      {"webp", "image/webp"},     {"svg", "image/svg+xml"},    {"bmp", "image/bmp"},
      {"ico", "image/x-icon"},    {"avif", "image/avif"},      {"pdf", "application/pdf"},
      {"txt", "text/plain"},      {"md", "text/markdown"},     {"csv", "text/csv"},
      {"json", "application/json"}, {"xml", "application/xml"}, {"html", "text/html"},
      {"htm", "text/html"},       {"css", "text/css"},         {"js", "text/javascript"},
      {"zip", "application/zip"},
  };
  for (const auto& e : kTypes)
    if (e.ext == ext) return e.type;
  return "application/octet-stream";
}

LocalFileAnswer answer_local_file(const LocalFileScope& scope, std::string_view uri,
                                  std::optional<std::string_view> range, std::string_view origin) {
  LocalFileAnswer a;
  a.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
  // The page is another origin: without this it can't see how much of a file a range held.
  a.headers.emplace_back("Access-Control-Expose-Headers", "Content-Range, Accept-Ranges, Content-Length");
  const auto finish_empty = [&](int status) {
    a.status = status;
    a.headers.emplace_back("Content-Length", "0");
    return std::move(a);
  };

  const auto decoded = local_file_path_from_uri(uri);
  if (!decoded) return finish_empty(403);
  const auto decision = scope.check(*decoded);
  if (decision.verdict == LocalFileScope::Verdict::forbidden) return finish_empty(403);
  if (decision.verdict == LocalFileScope::Verdict::not_found) return finish_empty(404);

  UniqueFd fd(::open(decision.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return finish_empty(errno == ENOENT ? 404 : 500);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return finish_empty(500);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::string type(local_file_content_type(decision.path.native()));
  a.headers.emplace_back("Accept-Ranges", "bytes");

  RangeRequest req = range ? parse_range_header(*range, size) : RangeRequest{};
  if (req.kind == RangeRequest::Kind::partial && req.ranges.size() > 1) {
    std::uint64_t total = 0;
    for (const auto& r : req.ranges) total += r.length();
    if (total > kMaxMultipartBytes) req = RangeRequest{};
  }

  switch (req.kind) {
    case RangeRequest::Kind::unsatisfiable:
      a.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      return finish_empty(416);
    case RangeRequest::Kind::whole:
      a.status = 200;
      a.headers.emplace_back("Content-Type", type);
      a.headers.emplace_back("Content-Length", std::to_string(size));
      a.file = std::move(fd);
      a.file_offset = 0;
      a.file_length = size;
      return a;
    case RangeRequest::Kind::partial:
      break;
  }

  a.status = 206;
  if (req.ranges.size() == 1) {
    const auto& r = req.ranges.front();
    a.headers.emplace_back("Content-Type", type);
    a.headers.emplace_back("Content-Range", content_range(r, size));
    a.headers.emplace_back("Content-Length", std::to_string(r.length()));
    a.file = std::move(fd);
    a.file_offset = r.first;
    a.file_length = r.length();
    return a;
  }
  const std::string boundary = make_boundary();
  for (const auto& r : req.ranges) {
    a.body += "--" + boundary + "\r\nContent-Type: " + type + "\r\nContent-Range: " + content_range(r, size) +
              "\r\n\r\n";
    if (!read_exact(fd.get(), r.first, r.length(), a.body)) {
      a.body.clear();
      a.headers.resize(2);
      return finish_empty(500);
    }
    a.body += "\r\n";
  }
  a.body += "--" + boundary + "--\r\n";
  a.headers.emplace_back("Content-Type", "multipart/byteranges; boundary=" + boundary);
  a.headers.emplace_back("Content-Length", std::to_string(a.body.size()));
  return a;
}

}  // namespace vorsel::desktop::shell

/*
 * Answers a request for a local file with a status, headers and a body described as pieces of an
 * open descriptor, not loaded into memory. answer_local_file decodes the URI, lets the scope judge
 * the path, opens the file, parses the range against its size and lists the pieces. read_body then
 * maps a position in the body onto those pieces, so the body can be fetched in chunks of whatever
 * size the caller has room for.
 */
#include "apps/desktop/native/shell/local_file_response.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <random>

#include "apps/desktop/native/shell/byte_ranges.hpp"

namespace vorsel::desktop::shell {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for the negative values a plain char can hold.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void add_cors(LocalFileAnswer& a, std::string_view origin) {
  a.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
  // The page is another origin: without this it can't see how much of a file a range held.
  a.headers.emplace_back("Access-Control-Expose-Headers", "Content-Range, Accept-Ranges, Content-Length");
}

// Both ends are inclusive: the first 100 bytes of a 1000-byte file read "bytes 0-99/1000".
std::string content_range(const ByteRange& r, std::uint64_t size) {
  return "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" + std::to_string(size);
}

// The boundary is not looked up in the file's bytes; 24 random characters out of 36, about 124
// bits, make a chance match negligible.
std::string make_boundary() {
  static constexpr char kChars[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::random_device rd;
  std::string b = "vorsel-";
  for (int i = 0; i < 24; ++i) b += kChars[rd() % 36];
  return b;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Without this test, moving an object onto itself would close the descriptor it goes on holding.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    // The source is left with -1, so its destructor closes nothing and the descriptor has one
    // owner.
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

// Counts the part headers and the trailer as well as the file bytes. Without an open file the
// result is 0, whatever the parts say.
std::uint64_t LocalFileAnswer::body_length() const {
  if (file.get() < 0) return 0;
  std::uint64_t n = trailer.size();
  for (const auto& p : parts) n += p.prefix.size() + p.length;
  return n;
}

// Fills out from the given body position and returns the bytes copied, 0 at the end, or -1 on a
// read error. With a first prefix of 80 bytes, body position 130 is byte 50 of the first part and
// is read from the file at p.offset + 50.
long long read_body(const LocalFileAnswer& a, std::uint64_t position, std::span<char> out) {
  std::size_t done = 0;
  std::uint64_t at = 0;  // where the current piece begins in the body
  const auto copy_text = [&](std::string_view text) {
    // While out has room, position is never below at, so the subtraction can't wrap. Pieces that
    // end before position are skipped and only move at forward.
    if (done < out.size() && position < at + text.size()) {
      const std::size_t from = static_cast<std::size_t>(position - at);
      const std::size_t n = std::min(text.size() - from, out.size() - done);
      std::copy_n(text.data() + from, n, out.data() + done);
      done += n;
      position += n;
    }
    at += text.size();
  };
  for (const auto& p : a.parts) {
    copy_text(p.prefix);
    if (done < out.size() && position < at + p.length) {
      const std::uint64_t from = position - at;
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(p.length - from, out.size() - done));
      ssize_t n;
      do {
        // pread takes its own offset and leaves the descriptor's alone, so calls do not depend on
        // where an earlier one stopped.
        n = ::pread(a.file.get(), out.data() + done, want, static_cast<off_t>(p.offset + from));
      } while (n < 0 && errno == EINTR);
      // Bytes already copied in this call are given up with the error.
      if (n < 0) return -1;
      // A file that shrank under us ends the body early rather than padding it.
      if (n == 0) return static_cast<long long>(done);
      done += static_cast<std::size_t>(n);
      position += static_cast<std::uint64_t>(n);
      // After a short read the next piece must not follow directly, or it would land in the wrong
      // place. The caller goes on from position plus the result.
      if (static_cast<std::size_t>(n) < want) return static_cast<long long>(done);
    }
    at += p.length;
  }
  copy_text(a.trailer);
  return static_cast<long long>(done);
}

// Gives the 403 without opening the file. An empty result is no permission: answer_local_file
// decodes the URI and asks the scope again.
std::optional<LocalFileAnswer> refuse_local_file_early(const LocalFileScope& scope, std::string_view uri,
                                                       std::string_view origin) {
  const auto decoded = local_file_path_from_uri(uri);
  if (decoded && scope.may_hold(*decoded)) return std::nullopt;
  LocalFileAnswer a;
  add_cors(a, origin);
  a.status = 403;
  a.headers.emplace_back("Content-Length", "0");
  return a;
}

// Compares names without regard to case and returns the first match.
std::optional<std::string> LocalFileAnswer::header(std::string_view name) const {
  const std::string want = lower(name);
  for (const auto& [k, v] : headers)
    if (lower(k) == want) return v;
  return std::nullopt;
}

// "/x/Film.MP4" gives video/mp4. The returned view points at a string literal, so it outlives
// path.
std::string_view local_file_content_type(std::string_view path) {
  const size_t dot = path.rfind('.');
  const size_t slash = path.rfind('/');
  // In "/a.b/c" the last dot belongs to a directory, so the file has no extension.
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
  // Added before the first possible refusal, so error answers carry these headers too.
  add_cors(a, origin);
  // Keeps the headers added so far, which is how a 416 still carries its Content-Range. It moves
  // the answer out, so the caller must return at once.
  const auto finish_empty = [&](int status) {
    a.status = status;
    a.headers.emplace_back("Content-Length", "0");
    a.file = UniqueFd();
    a.parts.clear();
    return std::move(a);
  };

  const auto decoded = local_file_path_from_uri(uri);
  if (!decoded) return finish_empty(403);
  const auto decision = scope.check(*decoded);
  if (decision.verdict == LocalFileScope::Verdict::forbidden) return finish_empty(403);
  if (decision.verdict == LocalFileScope::Verdict::not_found) return finish_empty(404);

  // O_NOFOLLOW makes the open fail if the last component is a symbolic link, which then answers
  // 500.
  UniqueFd fd(::open(decision.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return finish_empty(errno == ENOENT ? 404 : 500);
  struct stat st {};
  // Directories can be opened for reading too, hence the type test. Asking the descriptor rather
  // than the path means the size belongs to the very file that is served.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return finish_empty(500);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::string type(local_file_content_type(decision.path.native()));
  a.headers.emplace_back("Accept-Ranges", "bytes");

  const RangeRequest req = range ? parse_range_header(*range, size) : RangeRequest{};

  switch (req.kind) {
    case RangeRequest::Kind::unsatisfiable:
      // The asterisk stands where the range would be, and the size tells the client what it could
      // have asked for.
      a.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      return finish_empty(416);
    case RangeRequest::Kind::whole:
      a.status = 200;
      a.headers.emplace_back("Content-Type", type);
      a.headers.emplace_back("Content-Length", std::to_string(size));
      a.file = std::move(fd);
      // One part without a prefix, so body positions equal file positions. An empty file gives a
      // part of length 0.
      a.parts.push_back({{}, 0, size});
      return a;
    case RangeRequest::Kind::partial:
      break;
  }

  a.status = 206;
  // A single range is sent bare, its position in the headers; only several need the multipart
  // form.
  if (req.ranges.size() == 1) {
    const auto& r = req.ranges.front();
    a.headers.emplace_back("Content-Type", type);
    a.headers.emplace_back("Content-Range", content_range(r, size));
    a.headers.emplace_back("Content-Length", std::to_string(r.length()));
    a.file = std::move(fd);
    a.parts.push_back({{}, r.first, r.length()});
    return a;
  }
  // Each range after its part header; every part but the first begins by ending the last.
  const std::string boundary = make_boundary();
  // Parts keep the request order and may overlap. For 0-99 and 900-999 the body is two prefixes,
  // 200 file bytes and the trailer.
  for (const auto& r : req.ranges) {
    std::string prefix = a.parts.empty() ? "" : "\r\n";
    prefix += "--" + boundary + "\r\nContent-Type: " + type + "\r\nContent-Range: " + content_range(r, size) +
              "\r\n\r\n";
    a.parts.push_back({std::move(prefix), r.first, r.length()});
  }
  a.trailer = "\r\n--" + boundary + "--\r\n";
  // Must come before body_length below, which returns 0 while the answer holds no file.
  a.file = std::move(fd);
  a.headers.emplace_back("Content-Type", "multipart/byteranges; boundary=" + boundary);
  a.headers.emplace_back("Content-Length", std::to_string(a.body_length()));
  return a;
}

}  // namespace vorsel::desktop::shell

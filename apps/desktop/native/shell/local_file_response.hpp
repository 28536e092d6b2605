#pragma once
// What the local-file scheme answers for one request, independent of the web view: status,
// headers and a body made of parts of the opened file, each after a few bytes of its own
// (the multipart headers of a multi-range answer), read only as the body is streamed.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/desktop/native/shell/local_file_scope.hpp"

namespace vorsel::desktop::shell {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// `prefix`, then `length` bytes of the file from `offset`.
struct BodyPart {
  std::string prefix;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct LocalFileAnswer {
  int status = 500;
  std::vector<std::pair<std::string, std::string>> headers;
  UniqueFd file;                 // unset: the body is empty
  std::vector<BodyPart> parts;   // of `file`, in order
  std::string trailer;           // after the last part (a multipart answer's closing boundary)

  std::optional<std::string> header(std::string_view name) const;
  std::uint64_t body_length() const;
};

// Reads `out.size()` bytes of the body from `position` (the multipart texts included) into
// `out`; returns how many it read (short only at the body's end), or -1 with errno set.
long long read_body(const LocalFileAnswer& answer, std::uint64_t position, std::span<char> out);

std::string_view local_file_content_type(std::string_view path);

// `uri`: the full "asset://localhost/..." URL; `range`: the Range header if any;
// `origin`: the page's origin, sent as Access-Control-Allow-Origin on every answer.
// Resolves and opens the file, so it belongs off the window's thread; reads nothing.
LocalFileAnswer answer_local_file(const LocalFileScope& scope, std::string_view uri,
                                  std::optional<std::string_view> range, std::string_view origin);

// The answer for a request refused by its path's text alone (no file-system call): 403 for
// a path outside the scope, else null, and answer_local_file decides.
std::optional<LocalFileAnswer> refuse_local_file_early(const LocalFileScope& scope, std::string_view uri,
                                                       std::string_view origin);

}  // namespace vorsel::desktop::shell

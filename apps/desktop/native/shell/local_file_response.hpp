#pragma once
// What the local-file scheme answers for one request, independent of the web view: status,
// headers and a body that is either a slice of the opened file (streamed) or bytes in memory
// (multipart range answers).

#include <cstdint>
#include <optional>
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

struct LocalFileAnswer {
  int status = 500;
  std::vector<std::pair<std::string, std::string>> headers;
  // Streamed body: `file_length` bytes of `file` from `file_offset` (file.get() < 0: none).
  UniqueFd file;
  std::uint64_t file_offset = 0;
  std::uint64_t file_length = 0;
  std::string body;  // in-memory body when `file` is unset

  std::optional<std::string> header(std::string_view name) const;
  std::uint64_t body_length() const { return file.get() >= 0 ? file_length : body.size(); }
};

// Multipart answers are built in memory; a request for more than this is answered whole.
inline constexpr std::uint64_t kMaxMultipartBytes = 16ull << 20;

std::string_view local_file_content_type(std::string_view path);

// `uri`: the full "asset://localhost/..." URL; `range`: the Range header if any;
// `origin`: the page's origin, sent as Access-Control-Allow-Origin on every answer.
LocalFileAnswer answer_local_file(const LocalFileScope& scope, std::string_view uri,
                                  std::optional<std::string_view> range, std::string_view origin);

}  // namespace vorsel::desktop::shell

#pragma once
// A small, fully built HTTP answer: status, headers in order (names in lower case), body.
// The stream endpoint's body is not one of these: it is sent chunk by chunk.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <ostream>  // the beast header below needs it

#include <boost/beast/http/status.hpp>

namespace vorsel::streaming {

using Status = boost::beast::http::status;

struct Reply {
  Status status = Status::ok;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Replaces a header of the same name or appends it.
  void set(std::string_view name, std::string value);
  const std::string* header(std::string_view name) const;
};

// 200, content-type "text/plain", body "ok".
Reply health_handler();
// The status, content-type "text/plain", cache-control "no-store", the message as body.
Reply error_response(Status status, std::string_view message);
// error_response plus retry-after when seconds are given.
Reply error_response_with_retry(Status status, std::string_view message,
                                std::optional<std::uint32_t> retry_after_secs);

}  // namespace vorsel::streaming

/*
 * Builds small in-memory answers and looks up their headers by a linear, exact comparison of
 * names.
 */
#include "engine/src/streaming/http_reply.hpp"

namespace vorsel::streaming {

void Reply::set(std::string_view name, std::string value) {
  // The comparison is case-sensitive, so "Content-Type" set after "content-type" would be appended
  // as a second entry.
  for (auto& [n, v] : headers) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

const std::string* Reply::header(std::string_view name) const {
  // The pointer leads into `headers`: a later set() that appends may move the entries and leave it
  // dangling.
  for (const auto& [n, v] : headers)
    if (n == name) return &v;
  return nullptr;
}

Reply health_handler() {
  Reply reply;
  reply.set("content-type", "text/plain");
  reply.body = "ok";
  return reply;
}

Reply error_response(Status status, std::string_view message) {
  Reply reply;
  reply.status = status;
  reply.set("content-type", "text/plain");
  reply.set("cache-control", "no-store");
  reply.body = std::string(message);
  return reply;
}

Reply error_response_with_retry(Status status, std::string_view message,
                                std::optional<std::uint32_t> retry_after_secs) {
  Reply reply = error_response(status, message);
  // Zero is still sent, as "0"; only nullopt leaves the header out.
  if (retry_after_secs) reply.set("retry-after", std::to_string(*retry_after_secs));
  return reply;
}

}  // namespace vorsel::streaming

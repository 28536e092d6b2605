/*
 * Decides from the request line and the Host value alone whether a request is accepted and where
 * it goes. host_allowed judges the Host value; route_request checks the secret, then the path,
 * then the method, and decodes the file id last. The order decides which refusal a request with
 * several faults gets.
 */
#include "engine/src/streaming/router.hpp"

#include <cctype>

#include "engine/src/lib/utf8_text.hpp"
#include "engine/src/streaming/access_secret.hpp"

namespace vorsel::streaming {
namespace {

using boost::beast::http::verb;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

bool host_allowed(std::optional<std::string_view> host, unsigned version, std::uint16_t port) {
  if (!host) return version < 11;
  const std::string_view value = *host;
  const auto colon = value.rfind(':');
  const std::string_view name = colon == std::string_view::npos ? value : value.substr(0, colon);
  const std::string_view port_text = colon == std::string_view::npos ? "" : value.substr(colon + 1);
  if (name != "127.0.0.1" && !iequals(name, "localhost")) return false;
  // A missing port means the HTTP default, so plain "localhost" passes only when the server is on
  // port 80; "localhost:" with nothing after the colon is refused.
  if (port_text.empty()) return colon == std::string_view::npos && port == 80;
  return port_text == std::to_string(port);
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: "%41" gives 4 * 16 + 1 = 65, an "A", while a trailing
    // "%4" is copied unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

Route route_request(verb method, std::string_view target, std::string_view secret) {
  std::string_view path = target.substr(0, target.find('?'));
  if (path != "/health") {
    constexpr std::string_view kSecretRoot = "/s/";
    if (!path.starts_with(kSecretRoot)) return {RouteKind::forbidden, {}};
    path.remove_prefix(kSecretRoot.size());
    const auto end = path.find('/');
    if (!secret_matches(path.substr(0, end), secret)) return {RouteKind::forbidden, {}};
    // "/s/<secret>/stream/f1" leaves "/stream/f1"; with nothing after the secret the path is empty
    // and matches no route.
    path = end == std::string_view::npos ? std::string_view() : path.substr(end);
  }
  // Stands after the secret check, so OPTIONS without the secret is forbidden too.
  if (method == verb::options) return {RouteKind::preflight, {}};

  RouteKind kind;
  std::string_view segment;
  if (path == "/health") {
    kind = RouteKind::health;
  } else if (path.starts_with("/manifest/")) {
    kind = RouteKind::manifest;
    segment = path.substr(10);
  } else if (path.starts_with("/stream/")) {
    kind = RouteKind::stream;
    segment = path.substr(8);
  } else {
    return {RouteKind::not_found, {}};
  }
  // Looks at the undecoded segment, so "%2F" passes and becomes a slash in file_id; the id needs
  // validate_id before it names a file.
  if (kind != RouteKind::health && (segment.empty() || segment.find('/') != std::string_view::npos))
    return {RouteKind::not_found, {}};
  if (method != verb::get && method != verb::head) return {RouteKind::method_not_allowed, {}};
  if (kind == RouteKind::health) return {kind, {}};
  std::string decoded = percent_decode(segment);
  if (!utf8::valid(decoded)) return {RouteKind::bad_parameter, {}};
  return {kind, std::move(decoded)};
}

}  // namespace vorsel::streaming

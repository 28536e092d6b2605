#pragma once
// Which handler a request goes to, decided from its method, target and Host header alone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <ostream>  // the beast header below needs it

#include <boost/beast/http/verb.hpp>

namespace vorsel::streaming {

enum class RouteKind {
  health,
  manifest,
  stream,
  preflight,           // OPTIONS on any path: answered by the cross-origin layer
  not_found,           // any other path
  method_not_allowed,  // a known path with a method other than GET, HEAD or OPTIONS
  bad_parameter,       // the path segment does not decode to UTF-8
  forbidden,           // anything but /health without the server's secret
};

struct Route {
  RouteKind kind = RouteKind::not_found;
  std::string file_id;  // percent-decoded, for manifest and stream
};

// A page reaching the loopback port through a name it controls (DNS rebinding) sends its
// own name as Host: only 127.0.0.1 and localhost with the server's port are accepted.
// HTTP/1.0 may omit Host (a browser never does).
bool host_allowed(std::optional<std::string_view> host, unsigned version, std::uint16_t port);

// %XX decoded; a '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

// Every path but "/health" must begin with "/s/<secret>" (access_secret.hpp); the routes
// follow it. Without it the answer is `forbidden`, whatever the method or the rest.
Route route_request(boost::beast::http::verb method, std::string_view target, std::string_view secret);

}  // namespace vorsel::streaming

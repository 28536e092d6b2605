/*
 * Checks how a request's method, target and Host header are judged, by calling the functions
 * directly with no socket open. Routing takes the secret as an argument, so its table can use a
 * short fixed one, while the secret's own test reads the one the process holds. The Host check
 * stands apart from routes and secrets: it gets only the header, the HTTP version and the server's
 * port.
 */
#include "engine/src/streaming/router.hpp"

#include "engine/src/streaming/access_secret.hpp"

#include <gtest/gtest.h>

namespace vorsel::streaming {
namespace {

using boost::beast::http::verb;

TEST(Router, Table) {
  const std::string id(64, 'a');
  // Starts with a digit whose escape is %35, so the row with %35ecre7 would match if the secret
  // were decoded before the comparison.
  const std::string secret = "5ecre7";
  const std::string s = "/s/" + secret;
  struct Case {
    verb method;
    std::string target;
    RouteKind kind;
    std::string file_id;
  };
  // Behind the secret the path is judged before the method: PUT on a stream is method_not_allowed,
  // but POST on an unknown path is not_found. File ids are percent-decoded but not checked as hex:
  // %41b gives "Ab", broken escapes such as %zz stay as they are, and bytes that are not valid
  // UTF-8, such as %ff, give bad_parameter.
  const Case cases[] = {
      {verb::get, "/health", RouteKind::health, ""},
      {verb::head, "/health", RouteKind::health, ""},
      {verb::get, "/health?x=1", RouteKind::health, ""},
      {verb::post, "/health", RouteKind::method_not_allowed, ""},
      {verb::get, s + "/health", RouteKind::health, ""},
      {verb::put, s + "/stream/" + id, RouteKind::method_not_allowed, ""},
      {verb::get, s + "/stream/" + id, RouteKind::stream, id},
      {verb::get, s + "/manifest/" + id, RouteKind::manifest, id},
      {verb::get, s + "/manifest/%41b", RouteKind::manifest, "Ab"},
      {verb::get, s + "/manifest/%zz%4", RouteKind::manifest, "%zz%4"},
      {verb::get, s + "/stream/%ff", RouteKind::bad_parameter, ""},
      {verb::get, s + "/stream/%c0%af", RouteKind::bad_parameter, ""},  // overlong '/'
      {verb::get, s + "/stream/%e2%82%ac", RouteKind::stream, "\xe2\x82\xac"},
      {verb::get, s + "/stream/", RouteKind::not_found, ""},
      {verb::get, s + "/stream/a/b", RouteKind::not_found, ""},
      {verb::get, s + "/health/", RouteKind::not_found, ""},
      {verb::get, s + "/other", RouteKind::not_found, ""},
      {verb::get, s, RouteKind::not_found, ""},
      {verb::post, s + "/other", RouteKind::not_found, ""},
      {verb::options, s + "/stream/anything at all", RouteKind::preflight, ""},
      {verb::options, s + "/health", RouteKind::preflight, ""},
      {verb::options, "/health", RouteKind::preflight, ""},
      // Without the secret nothing but /health is even routed.
      {verb::get, "/stream/" + id, RouteKind::forbidden, ""},
      {verb::get, "/manifest/" + id, RouteKind::forbidden, ""},
      {verb::get, "/health/", RouteKind::forbidden, ""},
      {verb::get, "/other", RouteKind::forbidden, ""},
      {verb::post, "/other", RouteKind::forbidden, ""},
      {verb::get, "http://127.0.0.1/health", RouteKind::forbidden, ""},
      {verb::options, "/stream/anything at all", RouteKind::forbidden, ""},
      {verb::options, "*", RouteKind::forbidden, ""},
      {verb::get, "/s/5ecre8/stream/" + id, RouteKind::forbidden, ""},
      {verb::get, "/s/5ecre/stream/" + id, RouteKind::forbidden, ""},
      {verb::get, "/s/5ecre7x/stream/" + id, RouteKind::forbidden, ""},
      {verb::get, "/s//stream/" + id, RouteKind::forbidden, ""},
      {verb::get, "/s/%35ecre7/stream/" + id, RouteKind::forbidden, ""},  // never decoded
      {verb::get, "/S/" + secret + "/stream/" + id, RouteKind::forbidden, ""},
      {verb::get, "/stream/" + id + "?s=" + secret, RouteKind::forbidden, ""},
  };
  for (const auto& c : cases) {
    const Route r = route_request(c.method, c.target, secret);
    EXPECT_EQ(r.kind, c.kind) << c.target;
    EXPECT_EQ(r.file_id, c.file_id) << c.target;
  }
}

TEST(AccessSecret, ProcessSecretAndStreamUrl) {
  const std::string& secret = process_access_secret();
  EXPECT_EQ(secret.size(), 32u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos) << secret;
  // Compares addresses, not text: one string serves the whole process, so stream_url and later
  // callers see the same secret.
  EXPECT_EQ(&secret, &process_access_secret());
  const std::string id(64, 'b');
  EXPECT_EQ(stream_url(8123, id), "http://127.0.0.1:8123/s/" + secret + "/stream/" + id);
  EXPECT_TRUE(secret_matches(secret, secret));
  EXPECT_FALSE(secret_matches(secret.substr(1), secret));
  EXPECT_FALSE(secret_matches("", secret));
}

TEST(Router, HostMustNameThisServer) {
  struct Case {
    // nullopt means no Host header at all, unlike a header with an empty value: HTTP/1.0 (version
    // 10) may leave it out, HTTP/1.1 may not.
    std::optional<std::string_view> host;
    unsigned version;
    bool allowed;
  };
  // The name ignores case, but the port must match as written: 08123 is refused though its number
  // is right.
  const Case cases[] = {
      {"127.0.0.1:8123", 11, true},
      {"localhost:8123", 11, true},
      {"LocalHost:8123", 11, true},
      {"127.0.0.1:8124", 11, false},
      {"127.0.0.1", 11, false},
      {"evil.example:8123", 11, false},
      {"127.0.0.1.evil.example:8123", 11, false},
      {"localhost.:8123", 11, false},
      {"[::1]:8123", 11, false},
      {"127.0.0.1:08123", 11, false},
      {"", 11, false},
      {std::nullopt, 11, false},
      {std::nullopt, 10, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_allowed(c.host, c.version, 8123), c.allowed) << (c.host ? *c.host : "<none>") << " " << c.version;
  }
  // Without a port the header means HTTP's default, 80, so a bare name passes here while the bare
  // address fails above for 8123.
  EXPECT_TRUE(host_allowed("localhost", 11, 80));
}

}  // namespace
}  // namespace vorsel::streaming

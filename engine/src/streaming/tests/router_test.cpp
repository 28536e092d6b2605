#include "engine/src/streaming/router.hpp"

#include <gtest/gtest.h>

namespace vorsel::streaming {
namespace {

using boost::beast::http::verb;

TEST(Router, Table) {
  const std::string id(64, 'a');
  struct Case {
    verb method;
    std::string target;
    RouteKind kind;
    std::string file_id;
  };
  const Case cases[] = {
      {verb::get, "/health", RouteKind::health, ""},
      {verb::head, "/health", RouteKind::health, ""},
      {verb::get, "/health?x=1", RouteKind::health, ""},
      {verb::post, "/health", RouteKind::method_not_allowed, ""},
      {verb::put, "/stream/" + id, RouteKind::method_not_allowed, ""},
      {verb::get, "/stream/" + id, RouteKind::stream, id},
      {verb::get, "/manifest/" + id, RouteKind::manifest, id},
      {verb::get, "/manifest/%41b", RouteKind::manifest, "Ab"},
      {verb::get, "/manifest/%zz%4", RouteKind::manifest, "%zz%4"},
      {verb::get, "/stream/%ff", RouteKind::bad_parameter, ""},
      {verb::get, "/stream/%c0%af", RouteKind::bad_parameter, ""},  // overlong '/'
      {verb::get, "/stream/%e2%82%ac", RouteKind::stream, "\xe2\x82\xac"},
      {verb::get, "/stream/", RouteKind::not_found, ""},
      {verb::get, "/stream/a/b", RouteKind::not_found, ""},
      {verb::get, "/health/", RouteKind::not_found, ""},
      {verb::get, "/other", RouteKind::not_found, ""},
      {verb::post, "/other", RouteKind::not_found, ""},
      {verb::get, "http://127.0.0.1/health", RouteKind::not_found, ""},
      {verb::options, "/stream/anything at all", RouteKind::preflight, ""},
      {verb::options, "*", RouteKind::preflight, ""},
  };
  for (const auto& c : cases) {
    const Route r = route_request(c.method, c.target);
    EXPECT_EQ(r.kind, c.kind) << c.target;
    EXPECT_EQ(r.file_id, c.file_id) << c.target;
  }
}

TEST(Router, HostMustNameThisServer) {
  struct Case {
    std::optional<std::string_view> host;
    unsigned version;
    bool allowed;
  };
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
  EXPECT_TRUE(host_allowed("localhost", 11, 80));
}

}  // namespace
}  // namespace vorsel::streaming

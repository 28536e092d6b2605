#include "apps/desktop/native/shell/navigation_rule.hpp"

#include <gtest/gtest.h>

namespace vorsel::desktop::shell {
namespace {

TEST(NavigationRule, OnlyThePageTheLocalFilesAndTheLoopbackServerAreReached) {
  struct Case {
    const char* uri;
    bool allowed;
  } cases[] = {
      {"vorsel://localhost/index.html", true},
      {"vorsel://localhost", true},
      {"vorsel://localhost.evil.example/", false},
      {"asset://localhost/%2Ftmp%2Fa.pdf", true},
      {"asset://localhostx/a", false},
      {"http://127.0.0.1:4242/stream/ab", true},
      {"http://127.0.0.1:4242", true},
      {"http://127.0.0.1/stream", false},          // no port: not the streaming server
      {"http://127.0.0.1:4242@evil.example/", false},
      {"http://127.0.0.1:42424242/", false},
      {"http://localhost:4242/", false},            // a name, resolved elsewhere
      {"https://example.org/", false},
      {"http://192.0.2.7:4001/", false},
      {"file:///etc/passwd", false},
      {"about:blank", true},
      {"about:srcdoc", true},
      {"data:text/plain,hi", true},
      {"blob:vorsel://localhost/1234", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(may_navigate_to(c.uri), c.allowed) << c.uri;
}

}  // namespace
}  // namespace vorsel::desktop::shell

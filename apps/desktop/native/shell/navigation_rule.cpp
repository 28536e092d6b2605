#include "apps/desktop/native/shell/navigation_rule.hpp"

#include <array>

#include "apps/desktop/native/shell/app_identity.hpp"

namespace vorsel::desktop::shell {
namespace {

// `uri` is `origin` itself or begins with it followed by a path, query or fragment.
bool on_origin(std::string_view uri, std::string_view origin) {
  if (!uri.starts_with(origin)) return false;
  if (uri.size() == origin.size()) return true;
  const char next = uri[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

// http://127.0.0.1 with an explicit port of digits only.
bool on_loopback_server(std::string_view uri) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!uri.starts_with(kPrefix)) return false;
  uri.remove_prefix(kPrefix.size());
  std::size_t digits = 0;
  while (digits < uri.size() && uri[digits] >= '0' && uri[digits] <= '9') ++digits;
  if (digits == 0 || digits > 5) return false;
  return digits == uri.size() || uri[digits] == '/' || uri[digits] == '?' || uri[digits] == '#';
}

}  // namespace

bool may_navigate_to(std::string_view uri) {
  if (on_origin(uri, kAppOrigin) || on_origin(uri, "asset://localhost") || on_loopback_server(uri)) return true;
  // Documents that come from the page itself, never from the network.
  constexpr std::array<std::string_view, 4> kLocalDocuments = {"about:blank", "about:srcdoc", "data:", "blob:"};
  for (std::string_view prefix : kLocalDocuments)
    if (uri.starts_with(prefix)) return true;
  return false;
}

}  // namespace vorsel::desktop::shell

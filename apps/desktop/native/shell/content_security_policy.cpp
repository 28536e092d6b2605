/*
 * Adds script sources to a policy text. The policy is split at semicolons, blank directives are
 * dropped, and the rest is joined again in the same order.
 */
#include "apps/desktop/native/shell/content_security_policy.hpp"

#include <vector>

namespace vorsel::desktop::shell {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string policy_header(std::string_view policy, std::span<const std::string_view> script_sources) {
  std::vector<std::string> directives;
  bool has_script_src = false;
  size_t start = 0;
  // After the last piece start is policy.size() + 1, which ends the loop.
  while (start <= policy.size()) {
    size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string d(trim(policy.substr(start, end - start)));
    start = end + 1;
    if (d.empty()) continue;
    // The space in the prefix keeps longer names such as script-src-elem from matching.
    if (d == "script-src" || d.starts_with("script-src ")) {
      has_script_src = true;
      for (auto s : script_sources)
        if (!s.empty()) d += " " + std::string(s);
    }
    directives.push_back(std::move(d));
  }
  // Without a script-src to extend, the sources go into a new directive at the end.
  if (!has_script_src && !script_sources.empty()) {
    std::string d = "script-src";
    for (auto s : script_sources)
      if (!s.empty()) d += " " + std::string(s);
    directives.push_back(std::move(d));
  }
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

}  // namespace vorsel::desktop::shell

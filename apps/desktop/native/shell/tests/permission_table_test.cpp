#include "apps/desktop/native/shell/permission_table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace vorsel::desktop::shell {
namespace {

TEST(PermissionTable, ListsTheWholeGrantOnce) {
  const auto table = permission_table();
  EXPECT_EQ(table.size(), 112u);
  std::set<std::string_view> names;
  std::map<std::string, int> per_component;
  for (const auto& e : table) {
    EXPECT_TRUE(names.insert(e.operation).second) << e.operation;
    ASSERT_TRUE(e.operation.starts_with("plugin:")) << e.operation;
    const auto bar = e.operation.find('|');
    ASSERT_NE(bar, std::string_view::npos) << e.operation;
    ++per_component[std::string(e.operation.substr(7, bar - 7))];
  }
  const std::map<std::string, int> expected = {
      {"app", 7},   {"dialog", 5},  {"event", 4},   {"fs", 10},        {"image", 5},  {"menu", 22},  {"os", 7},
      {"path", 8},  {"process", 2}, {"resources", 1}, {"tray", 11},    {"webview", 4}, {"window", 26},
  };
  EXPECT_EQ(per_component, expected);
}

TEST(PermissionTable, DecisionsThePageDependsOn) {
  struct Case {
    const char* op;
    std::optional<Access> access;
  } cases[] = {
      // What the page calls.
      {"plugin:event|listen", Access::served},
      {"plugin:event|unlisten", Access::served},
      {"plugin:path|resolve_directory", Access::served},
      {"plugin:path|join", Access::served},
      {"plugin:dialog|open", Access::served},
      {"plugin:dialog|save", Access::served},
      {"plugin:process|restart", Access::served},
      {"plugin:process|exit", Access::served},
      {"plugin:os|platform", Access::served},
      // Granted, never called by the page.
      {"plugin:menu|new", Access::unsupported},
      {"plugin:tray|set_title", Access::unsupported},
      {"plugin:window|internal_toggle_maximize", Access::unsupported},
      {"plugin:dialog|ask", Access::unsupported},
      // The file-system plugin gets nothing.
      {"plugin:fs|read_file", Access::refused},
      {"plugin:fs|read_text_file", Access::refused},
      {"plugin:fs|exists", Access::refused},
      // Outside the grant.
      {"plugin:fs|write_file", std::nullopt},
      {"plugin:fs|remove", std::nullopt},
      {"plugin:log|log", std::nullopt},
      {"plugin:os|hostname", std::nullopt},
      {"plugin:window|close", std::nullopt},
      {"plugin:window|set_size", std::nullopt},
      {"plugin:webview|create_webview_window", std::nullopt},
      {"config_load", std::nullopt},  // the program's commands stand outside the table
  };
  for (const auto& c : cases) EXPECT_EQ(access_for(c.op), c.access) << c.op;
}

}  // namespace
}  // namespace vorsel::desktop::shell

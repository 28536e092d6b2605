/*
 * Holds a fixed table that pairs operation names with the way each is to be answered, and looks
 * names up in it. permission_table exposes all the rows and access_for finds one by name, so both
 * work from the same data. The table is a compile-time constant, so threads can read it without a
 * lock. The code only classifies a name; running or turning down the operation is left to the
 * caller.
 */
#include "apps/desktop/native/shell/permission_table.hpp"

namespace vorsel::desktop::shell {
namespace {

// Short names that let the rows below read as a column. Changing a row to S changes only how the
// operation is classified: nothing here implements it, so the code that answers it has to exist
// first.
constexpr Access S = Access::served;
// A row with this mark is still found by access_for, so a caller can tell a known operation from
// an unknown name: "plugin:app|tauri_version" gives unsupported, while a name without a row gives
// null.
constexpr Access U = Access::unsupported;
// Used by the fs rows and by no others, tests such as exists included. Deleting such a row would
// change its lookup from refused to null, and the operation would also vanish from the list that
// permission_table returns.
constexpr Access R = Access::refused;

// The grant of the window "main" (local origin only), 112 operations.
constexpr PermissionEntry kTable[] = {
    // app: 7
    {"plugin:app|version", S},
    {"plugin:app|name", S},
    {"plugin:app|identifier", S},
    {"plugin:app|tauri_version", U},
    {"plugin:app|bundle_type", U},
    {"plugin:app|register_listener", U},
    {"plugin:app|remove_listener", U},
    // dialog: 5
    {"plugin:dialog|open", S},
    {"plugin:dialog|save", S},
    {"plugin:dialog|ask", U},
    {"plugin:dialog|confirm", U},
    {"plugin:dialog|message", U},
    // event: 4
    {"plugin:event|listen", S},
    {"plugin:event|unlisten", S},
    {"plugin:event|emit", U},
    {"plugin:event|emit_to", U},
    // fs: 10
    {"plugin:fs|exists", R},
    {"plugin:fs|mkdir", R},
    {"plugin:fs|read", R},
    {"plugin:fs|read_dir", R},
    {"plugin:fs|read_file", R},
    {"plugin:fs|read_text_file", R},
    {"plugin:fs|read_text_file_lines", R},
    {"plugin:fs|read_text_file_lines_next", R},
    {"plugin:fs|app_folder_index", R},
    {"plugin:fs|app_folder_recursive", R},
    // image: 5
    {"plugin:image|new", U},
    {"plugin:image|from_bytes", U},
    {"plugin:image|from_path", U},
    {"plugin:image|rgba", U},
    {"plugin:image|size", U},
    // menu: 22
    {"plugin:menu|new", U},
    {"plugin:menu|append", U},
    {"plugin:menu|prepend", U},
    {"plugin:menu|insert", U},
    {"plugin:menu|remove", U},
    {"plugin:menu|remove_at", U},
    {"plugin:menu|items", U},
    {"plugin:menu|get", U},
    {"plugin:menu|popup", U},
    {"plugin:menu|create_default", U},
    {"plugin:menu|set_as_app_menu", U},
    {"plugin:menu|set_as_window_menu", U},
    {"plugin:menu|text", U},
    {"plugin:menu|set_text", U},
    {"plugin:menu|is_enabled", U},
    {"plugin:menu|set_enabled", U},
    {"plugin:menu|set_accelerator", U},
    {"plugin:menu|set_as_windows_menu_for_nsapp", U},
    {"plugin:menu|set_as_help_menu_for_nsapp", U},
    {"plugin:menu|is_checked", U},
    {"plugin:menu|set_checked", U},
    {"plugin:menu|set_icon", U},
    // os: 7
    {"plugin:os|arch", S},
    {"plugin:os|exe_extension", S},
    {"plugin:os|family", S},
    {"plugin:os|locale", S},
    {"plugin:os|os_type", S},
    {"plugin:os|platform", S},
    {"plugin:os|version", S},
    // path: 8
    {"plugin:path|join", S},
    {"plugin:path|resolve_directory", S},
    {"plugin:path|basename", U},
    {"plugin:path|dirname", U},
    {"plugin:path|extname", U},
    {"plugin:path|is_absolute", U},
    {"plugin:path|normalize", U},
    {"plugin:path|resolve", U},
    // process: 2
    {"plugin:process|exit", S},
    {"plugin:process|restart", S},
    // resources: 1
    {"plugin:resources|close", U},
    // tray: 11
    {"plugin:tray|new", U},
    {"plugin:tray|get_by_id", U},
    {"plugin:tray|remove_by_id", U},
    {"plugin:tray|set_icon", U},
    {"plugin:tray|set_icon_as_template", U},
    {"plugin:tray|set_menu", U},
    {"plugin:tray|set_show_menu_on_left_click", U},
    {"plugin:tray|set_temp_dir_path", U},
    {"plugin:tray|set_title", U},
    {"plugin:tray|set_tooltip", U},
    {"plugin:tray|set_visible", U},
    // webview: 4
    {"plugin:webview|get_all_webviews", U},
    {"plugin:webview|webview_position", U},
    {"plugin:webview|webview_size", U},
    {"plugin:webview|internal_toggle_devtools", U},
    // window: 26
    {"plugin:window|get_all_windows", U},
    {"plugin:window|scale_factor", U},
    {"plugin:window|inner_position", U},
    {"plugin:window|outer_position", U},
    {"plugin:window|inner_size", U},
    {"plugin:window|outer_size", U},
    {"plugin:window|is_fullscreen", U},
    {"plugin:window|is_minimized", U},
    {"plugin:window|is_maximized", U},
    {"plugin:window|is_focused", U},
    {"plugin:window|is_decorated", U},
    {"plugin:window|is_resizable", U},
    {"plugin:window|is_maximizable", U},
    {"plugin:window|is_minimizable", U},
    {"plugin:window|is_closable", U},
    {"plugin:window|is_visible", U},
    {"plugin:window|is_enabled", U},
    {"plugin:window|title", U},
    {"plugin:window|current_monitor", U},
    {"plugin:window|primary_monitor", U},
    {"plugin:window|monitor_from_point", U},
    {"plugin:window|available_monitors", U},
    {"plugin:window|cursor_position", U},
    {"plugin:window|theme", U},
    {"plugin:window|is_always_on_top", U},
    {"plugin:window|internal_toggle_maximize", U},
};

}  // namespace

// The span views static storage, so it stays valid for the life of the program and the caller
// frees nothing. Rows are grouped by component and not sorted by name, so a binary search over
// them would miss entries.
std::span<const PermissionEntry> permission_table() { return kTable; }

// The whole name must match, prefix and letter case included: "plugin:os|arch" gives served, but
// "os|arch" and "plugin:os|Arch" give null, as does an empty name.
std::optional<Access> access_for(std::string_view operation) {
  // The first match wins, so a second row for the same operation further down would have no
  // effect; change the existing row instead.
  for (const auto& e : kTable)
    if (e.operation == operation) return e.access;
  // There is no default grant and no wildcard for a component, so a new operation stays without
  // access until it gets its own row.
  return std::nullopt;
}

}  // namespace vorsel::desktop::shell

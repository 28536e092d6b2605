#pragma once
// The application's identity and the record of its one window, compiled in.

#include <string_view>

namespace vorsel::desktop::shell {

inline constexpr std::string_view kProductName = "Vorsel";
inline constexpr std::string_view kVersion = "0.3.4";
inline constexpr std::string_view kIdentifier = "io.vorsel.desktop";

// The application scheme; its origin is what the policy's 'self' means.
inline constexpr std::string_view kAppScheme = "vorsel";
inline constexpr std::string_view kAppOrigin = "vorsel://localhost";
inline constexpr std::string_view kAppStartUrl = "vorsel://localhost/index.html";
inline constexpr std::string_view kLocalFileScheme = "asset";

struct WindowRecord {
  std::string_view label;
  std::string_view title;
  int width, height;
  int min_width, min_height;
};
inline constexpr WindowRecord kMainWindow{"main", "Vorsel", 1200, 800, 900, 600};
// The page's background (its --color-bg), painted by the window and the view from the first
// frame, before the page has loaded: no white flash at start.
inline constexpr std::string_view kPageBackground = "#0a0a0b";

}  // namespace vorsel::desktop::shell

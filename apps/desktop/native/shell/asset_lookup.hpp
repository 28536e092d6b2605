#pragma once
// Finding the embedded asset for a request of the application scheme, and inflating it.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "apps/desktop/native/shell/embedded_assets.hpp"
#include "engine/src/lib/error.hpp"

namespace vorsel::desktop::shell {

// Lookup order for a request path: the path itself, then with ".html", then with
// "/index.html", then "/index.html". Null only when the table has no "/index.html".
const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> assets, std::string_view request_path);

// Content type by extension; the module script must carry a JavaScript type.
std::string_view content_type_for(std::string_view key);

bool is_html(std::string_view key);

Result<std::string> inflate(const EmbeddedAsset& asset);

}  // namespace vorsel::desktop::shell

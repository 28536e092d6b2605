#pragma once
// The page's build compiled into the program: each file Brotli-compressed, keyed by its path
// ("/index.html", "/assets/index-<hash>.js", ...). The table is generated at build time.

#include <cstddef>
#include <span>
#include <string_view>

namespace vorsel::desktop::shell {

struct EmbeddedAsset {
  std::string_view key;                  // absolute path, "/" first
  std::span<const unsigned char> packed;  // Brotli stream
  std::size_t served_size;               // bytes once inflated
};

std::span<const EmbeddedAsset> embedded_assets();

// "'sha256-<base64>'" for each script asset, for the policy's script-src.
std::span<const std::string_view> script_digests();

}  // namespace vorsel::desktop::shell

/*
 * Maps a request path to an entry of the embedded asset table, names its content type and unpacks
 * its Brotli data. Pages are found by trying several keys in turn, and an unknown path ends at the
 * start page.
 */
#include "apps/desktop/native/shell/asset_lookup.hpp"

#include <brotli/decode.h>

#include "apps/desktop/native/shell/percent_encoding.hpp"

namespace vorsel::desktop::shell {
namespace {

const EmbeddedAsset* exact(std::span<const EmbeddedAsset> assets, std::string_view key) {
  for (const auto& a : assets)
    if (a.key == key) return &a;
  return nullptr;
}

}  // namespace

const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> assets, std::string_view request_path) {
  // "/docs/" is looked up like "/docs", and "/" becomes empty and so names /index.html.
  std::string_view path = request_path;
  if (path.ends_with('/')) path.remove_suffix(1);
  // An undecodable path names no asset; it still gets the page.
  std::string decoded = percent_decode(path).value_or(std::string());
  std::string_view rest = decoded;
  if (rest.starts_with('/')) rest.remove_prefix(1);
  const std::string base = rest.empty() ? std::string("/index.html") : "/" + std::string(rest);
  // For "/docs" this tries /docs, /docs.html and /docs/index.html, in that order. The result
  // points into the caller's table.
  for (const std::string& candidate : {base, base + ".html", base + "/index.html"}) {
    if (const auto* a = exact(assets, candidate)) return a;
  }
  return exact(assets, "/index.html");
}

std::string_view content_type_for(std::string_view key) {
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html"},  {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},    {".svg", "image/svg+xml"},  {".png", "image/png"},
      {".ico", "image/x-icon"}, {".json", "application/json"}, {".woff2", "font/woff2"},
      {".woff", "font/woff"},  {".txt", "text/plain"},     {".wasm", "application/wasm"},
  };
  for (const auto& e : kTypes)
    if (key.ends_with(e.ext)) return e.type;
  return "application/octet-stream";
}

bool is_html(std::string_view key) { return key.ends_with(".html"); }

Result<std::string> inflate(const EmbeddedAsset& asset) {
  std::string out(asset.served_size, '\0');
  // Passed in as the room in the buffer and set by the decoder to the bytes written. Data longer
  // than served_size fails for lack of room; shorter data is caught by the size comparison.
  size_t size = out.size();
  const auto rc = BrotliDecoderDecompress(asset.packed.size(), asset.packed.data(), &size,
                                          reinterpret_cast<uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != asset.served_size)
    return fail("embedded asset " + std::string(asset.key) + " does not inflate");
  return out;
}

}  // namespace vorsel::desktop::shell

/*
 * Converts manifests and search entries to JSON text and back. Going out, a Writer builds the
 * string from open, item, value and close calls made in a fixed order. Coming in, json::parse
 * makes a tree, and read_manifest or read_entry picks the fields out of it by a key table. The
 * first error ends the reading, and its message gives the line and column in the parsed text.
 */
#include "engine/src/lib/manifest.hpp"

#include <array>

#include "engine/src/lib/content_store.hpp"
#include "engine/src/lib/json_text.hpp"

namespace vorsel {
namespace {

// One writer for both forms, so the pretty form differs from the compact one only in layout.
class Writer {
 public:
  explicit Writer(bool pretty) : pretty_(pretty) {}

  // Moves the text out, so it is the last call on a Writer.
  std::string take() { return std::move(out_); }

  void open(char bracket) {
    out_.push_back(bracket);
    ++level_;
    // One flag serves all levels: a nested bracket sets it here, and close clears it, because the
    // level around it then holds at least that item.
    first_ = true;
  }
  void close(char bracket) {
    --level_;
    // An empty list stays [] in the pretty form too.
    if (pretty_ && !first_) newline();
    out_.push_back(bracket);
    first_ = false;
  }
  // Starts a member ("key": ) or, with an empty key, a list element.
  void item(std::string_view key = {}, bool is_member = true) {
    if (!first_) out_.push_back(',');
    first_ = false;
    if (pretty_) newline();
    // is_member alone tells the two cases apart. A list element gets only the comma and the
    // layout, and the caller writes its value next.
    if (is_member) {
      json::append_string(out_, key);
      out_ += pretty_ ? ": " : ":";
    }
  }
  void string(std::string_view s) { json::append_string(out_, s); }
  void number(std::uint64_t n) { out_ += std::to_string(n); }

  void entry(const SearchEntry& e) {
    open('{');
    // The comma operator runs item before the value; the other way round, the value would come out
    // ahead of its key.
    item("file_id"), string(e.file_id);
    item("title"), string(e.title);
    item("mime"), string(e.mime);
    item("size"), number(e.size);
    close('}');
  }
  void entries(const std::vector<SearchEntry>& list) {
    open('[');
    for (const auto& e : list) {
      item({}, false);
      entry(e);
    }
    close(']');
  }
  // The member order is fixed here, so equal manifests give the same bytes in the same form.
  void manifest(const Manifest& m) {
    open('{');
    item("file_id"), string(m.file_id);
    item("title"), string(m.title);
    item("mime"), string(m.mime);
    item("original_size"), number(m.original_size);
    item("chunk_size"), number(m.chunk_size);
    item("chunks");
    open('[');
    for (const auto& c : m.chunks) {
      item({}, false);
      string(c);
    }
    close(']');
    close('}');
  }

 private:
  void newline() {
    out_.push_back('\n');
    // Two spaces per open bracket. close lowers level_ first, so a closing bracket lines up with
    // the line that opened it.
    out_.append(2 * static_cast<std::size_t>(level_), ' ');
  }
  bool pretty_;
  int level_ = 0;
  bool first_ = true;
  std::string out_;
};

// Order matters: read_manifest goes by position, from f[0] for file_id to f[5] for chunks, so a
// change here needs the same change there. kEntryKeys and read_entry are tied in the same way.
constexpr std::array<std::string_view, 6> kManifestKeys = {"file_id",       "title",      "mime",
                                                           "original_size", "chunk_size", "chunks"};
constexpr std::array<std::string_view, 4> kEntryKeys = {"file_id", "title", "mime", "size"};

Result<Manifest> read_manifest(const json::Value& v) {
  LIBP2P_TRY(auto f, json::pick_fields(v, kManifestKeys, "struct Manifest"));
  // Wrong values are reported before missing keys, as a reader going through the text would.
  Manifest m;
  // An absent field is passed over here and keeps its default until the loop at the end refuses
  // it.
  if (f[0]) { LIBP2P_TRY(m.file_id, json::get_string(*f[0])); }
  if (f[1]) { LIBP2P_TRY(m.title, json::get_string(*f[1])); }
  if (f[2]) { LIBP2P_TRY(m.mime, json::get_string(*f[2])); }
  if (f[3]) { LIBP2P_TRY(m.original_size, json::get_u64(*f[3])); }
  if (f[4]) { LIBP2P_TRY(m.chunk_size, json::get_u64(*f[4])); }
  if (f[5]) {
    const json::Value& chunks = *f[5];
    if (chunks.kind != json::Value::Kind::array)
      return fail(json::at("invalid type: " + json::describe(chunks) + ", expected a sequence", chunks.pos));
    m.chunks.reserve(chunks.items.size());
    // An empty list passes. An element that is not a string, null included, fails with its own
    // position.
    for (const auto& c : chunks.items) {
      LIBP2P_TRY(auto id, json::get_string(c));
      m.chunks.push_back(std::move(id));
    }
  }
  // Stops at the first missing key in table order: without title and chunks, only title is named.
  for (std::size_t k = 0; k < kManifestKeys.size(); ++k) LIBP2P_CHECK(json::require(v, kManifestKeys, f, k));
  return m;
}

Result<SearchEntry> read_entry(const json::Value& v) {
  LIBP2P_TRY(auto f, json::pick_fields(v, kEntryKeys, "struct SearchEntry"));
  SearchEntry e;
  if (f[0]) { LIBP2P_TRY(e.file_id, json::get_string(*f[0])); }
  if (f[1]) { LIBP2P_TRY(e.title, json::get_string(*f[1])); }
  if (f[2]) { LIBP2P_TRY(e.mime, json::get_string(*f[2])); }
  if (f[3]) { LIBP2P_TRY(e.size, json::get_u64(*f[3])); }
  for (std::size_t k = 0; k < kEntryKeys.size(); ++k) LIBP2P_CHECK(json::require(v, kEntryKeys, f, k));
  return e;
}

}  // namespace

// Takes an entry already parsed as part of a larger text; error positions then count from the
// start of that text.
Result<SearchEntry> search_entry_from_value(const json::Value& v) { return read_entry(v); }

std::string manifest_to_json_compact(const Manifest& m) {
  Writer w(false);
  w.manifest(m);
  return w.take();
}

std::string manifest_to_json_pretty(const Manifest& m) {
  Writer w(true);
  w.manifest(m);
  return w.take();
}

Result<Manifest> manifest_from_json(std::string_view text) {
  LIBP2P_TRY(auto v, json::parse(text));
  return read_manifest(v);
}

std::string search_entry_to_json_compact(const SearchEntry& e) {
  Writer w(false);
  w.entry(e);
  return w.take();
}

std::string search_entries_to_json_compact(const std::vector<SearchEntry>& list) {
  Writer w(false);
  w.entries(list);
  return w.take();
}

std::string search_entries_to_json_pretty(const std::vector<SearchEntry>& list) {
  Writer w(true);
  w.entries(list);
  return w.take();
}

Result<SearchEntry> search_entry_from_json(std::string_view text) {
  LIBP2P_TRY(auto v, json::parse(text));
  return read_entry(v);
}

// All or nothing: one bad entry fails the whole list. Entries keep their text order, repeated ones
// stay, and [] gives an empty list.
Result<std::vector<SearchEntry>> search_entries_from_json(std::string_view text) {
  LIBP2P_TRY(auto v, json::parse(text));
  if (v.kind != json::Value::Kind::array)
    return fail(json::at("invalid type: " + json::describe(v) + ", expected a sequence", v.pos));
  std::vector<SearchEntry> list;
  list.reserve(v.items.size());
  for (const auto& item : v.items) {
    LIBP2P_TRY(auto e, read_entry(item));
    list.push_back(std::move(e));
  }
  return list;
}

}  // namespace vorsel

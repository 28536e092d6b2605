// EngineHandle::search: the keyword records of the query's tokens, merged and ordered.

#include <fmt/format.h>
#include <unordered_set>

#include "engine/src/lib/content_store.hpp"
#include "engine/src/lib/engine_handle.hpp"
#include "engine/src/lib/log.hpp"
#include "engine/src/lib/service/engine_state.hpp"
#include "engine/src/lib/service/title_order.hpp"
#include "engine/src/lib/utf8_text.hpp"

namespace vorsel {

namespace {
constexpr std::size_t kMaxQueryChars = 500;
constexpr std::size_t kMaxQueryTokens = 20;
}  // namespace

Result<std::vector<SearchEntry>> EngineHandle::search(const std::string& query) {
  // Counts code points, not bytes, so the limit is the same for every script.
  if (utf8::code_point_count(query) > kMaxQueryChars) return fail("query too long (max 500 characters)");

  NetworkAccess net;
  {
    // Held only while the network access is copied out; the lookups below block and run without
    // the lock.
    std::lock_guard lock(state_->mu);
    LIBP2P_TRY(net, network_access(*state_));
  }
  DhtClient& dht = net.dht;
  const std::shared_ptr<EngineRuntime>& rt = net.runtime;

  std::vector<std::string> tokens = tokenize(query);
  if (tokens.empty()) return std::vector<SearchEntry>{};
  if (tokens.size() > kMaxQueryTokens) {
    log::warn(log::kEngine, fmt::format("[search] query has {} tokens, truncating to 20", tokens.size()));
    // Only the first 20 tokens are looked up, which bounds the number of network requests one
    // query can cause.
    tokens.resize(kMaxQueryTokens);
  }

  // The answer stays what the lookups give; the line tells why a search finds nothing.
  if (auto peers = rt->block_on(dht.connected_peer_count()); peers && *peers == 0)
    log::info(log::kEngine, "[engine] search with no connected peer");

  std::vector<SearchEntry> results;
  std::unordered_set<std::string> seen;
  for (const std::string& token : tokens) {
    // A failed lookup ends the whole search with its error, whereas a missing record or unreadable
    // JSON skips just that token.
    LIBP2P_TRY(auto record, rt->block_on(dht.get("kw:" + token)));
    if (!record) continue;
    const std::string_view text(reinterpret_cast<const char*>(record->data()), record->size());
    auto entries = search_entries_from_json(text);
    if (!entries) {
      log::warn(log::kEngine,
                fmt::format("[engine] invalid JSON in search result for '{}': {}", token, entries.error().message()));
      continue;
    }
    // A file needs to match only one token to be listed. If several records name it, the entry
    // from the earliest token is kept and the later ones are dropped.
    for (SearchEntry& e : *entries)
      if (seen.insert(e.file_id).second) results.push_back(std::move(e));
  }
  sort_by_title(results);
  return results;
}

}  // namespace vorsel

#include "engine/src/streaming/chunk_fetch.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include "engine/src/lib/blake3.hpp"
#include "engine/src/lib/log.hpp"
#include "engine/src/streaming/store_files.hpp"
#include "engine/src/streaming/validate_id.hpp"

namespace vorsel::streaming {
namespace {

namespace lg = vorsel::log;
constexpr auto kLog = lg::kStreaming;

// The two roads differ only in their limits, their texts and how much they log.
struct FetchProfile {
  const ChunkFetchLimits& limits;
  bool on_demand;  // false: read-ahead
};

std::string secs_text(std::chrono::milliseconds wait) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) + "s";
}

void store_chunk(const FetchProfile& profile, const std::filesystem::path& path,
                 const std::string& id, const libp2p::Bytes& data) {
  if (!profile.on_demand) {
    // A chunks folder removed while the engine runs comes back with the first write.
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
  }
  if (auto written = write_whole_file(path, data); !written) {
    lg::warn(kLog, std::string(profile.on_demand ? "[streaming] failed to cache chunk "
                                                 : "[streaming] prefetch: failed to cache chunk ") +
                       id + ": " + written.error().message());
  }
}

boost::asio::awaitable<Result<libp2p::Bytes>> fetch_via_gossip(const Services& services,
                                                               const FetchProfile& profile,
                                                               const std::string& id,
                                                               const std::filesystem::path& path) {
  const auto wait = profile.limits.gossip_wait;
  auto answer = co_await services->network->fetch_over_gossip(id, wait);
  if (!answer) {
    const Error& e = answer.error();
    const std::string prefix = profile.on_demand ? "gossipsub: " : "prefetch: ";
    if (e.is(libp2p::Errc::timeout)) co_return fail(prefix + "chunk fetch timeout (" + secs_text(wait) + ")");
    if (e.is(libp2p::Errc::closed)) co_return fail(prefix + "chunk waiter channel closed");
    co_return fail(e.message());
  }
  const std::string digest = blake3::digest_hex(*answer);
  if (digest != id) {
    if (profile.on_demand) {
      lg::warn(kLog, "[streaming] chunk " + id + " via gossipsub has invalid hash: expected " + id +
                         " got " + digest);
      co_return fail("gossipsub: chunk hash mismatch");
    }
    co_return fail("prefetch: chunk hash mismatch");
  }
  store_chunk(profile, path, id, *answer);
  if (profile.on_demand) lg::debug(kLog, "[streaming] chunk " + id + " received via gossipsub (hash verified)");
  co_return std::move(*answer);
}

// Asks the first few of `providers` in turn, skipping those in `asked` (and adding each one
// it asks); the verified bytes of the first that delivers, stored, or nullopt.
boost::asio::awaitable<std::optional<libp2p::Bytes>> ask_providers(const Services& services,
                                                                   const FetchProfile& profile,
                                                                   const std::string& id,
                                                                   const std::filesystem::path& path,
                                                                   const std::string* file_id,
                                                                   const std::vector<libp2p::PeerId>& providers,
                                                                   std::vector<libp2p::PeerId>& asked) {
  std::vector<const libp2p::PeerId*> chosen;
  for (const libp2p::PeerId& peer : providers) {
    if (chosen.size() == profile.limits.max_providers) break;
    if (std::find(asked.begin(), asked.end(), peer) == asked.end()) chosen.push_back(&peer);
  }
  const std::size_t count = chosen.size();
  for (std::size_t i = 0; i < count; ++i) {
    const libp2p::PeerId& peer = *chosen[i];
    asked.push_back(peer);
    const std::string peer_text = peer.to_string();
    if (profile.on_demand)
      lg::debug(kLog, "[streaming] trying provider " + std::to_string(i + 1) + "/" + std::to_string(count) +
                          " (" + peer_text + ") for chunk " + id);
    auto bytes = co_await services->network->request_chunk(peer, id, profile.limits.attempts_per_provider);
    if (!bytes) {
      const std::string e = lg::escape(bytes.error().message());
      if (profile.on_demand)
        lg::warn(kLog, "[streaming] chunk " + id + " failed from " + peer_text + ": " + e);
      else
        lg::debug(kLog, "[streaming] prefetch: chunk " + id + " from " + peer_text + " failed: " + e);
      if (file_id) services->providers->failed(*file_id, peer);
      continue;
    }
    const std::string digest = blake3::digest_hex(*bytes);
    if (digest != id) {
      if (profile.on_demand)
        lg::warn(kLog, "[streaming] chunk " + id + " from " + peer_text + " has invalid hash: expected " + id +
                           " got " + digest);
      else
        lg::debug(kLog, "[streaming] prefetch: chunk " + id + " from " + peer_text +
                            " failed: hash mismatch: got " + digest);
      if (file_id) services->providers->failed(*file_id, peer);
      continue;
    }
    if (profile.on_demand)
      lg::info(kLog, "[streaming] chunk " + id + " received from " + peer_text + " (" +
                         std::to_string(bytes->size()) + " bytes, hash verified)");
    store_chunk(profile, path, id, *bytes);
    co_return std::move(*bytes);
  }
  co_return std::nullopt;
}

// The file's list (file_id set), else the chunk's own providers; a failed lookup is none.
boost::asio::awaitable<ProviderList> providers_of(const Services& services, const std::string* file_id,
                                                  const std::string& id) {
  if (file_id) co_return co_await services->providers->providers(*services->network, *file_id, id);
  auto found = co_await services->network->find_providers(id);
  ProviderList alone;
  if (found) alone.peers = std::move(*found);
  co_return alone;
}

void log_known_providers(const FetchProfile& profile, const std::string& id, std::size_t n) {
  if (profile.on_demand)
    lg::info(kLog, "[streaming] chunk " + id + " has " + std::to_string(n) + " known provider(s)");
}

// `file_id`: the file the chunk belongs to, whose provider list is used and kept; null when
// the chunk is looked up on its own.
boost::asio::awaitable<Result<libp2p::Bytes>> fetch(Services services, std::string id, FetchProfile profile,
                                                    std::optional<std::string> file, FetchRole role) {
  LIBP2P_CO_CHECK(validate_id(id));
  const auto path = chunk_file(services->context->data_dir, id);
  if (file_present(path)) {
    if (profile.on_demand) lg::debug(kLog, "[streaming] chunk " + id + " found in local cache");
    co_return read_whole_file(path);
  }
  if (profile.on_demand) lg::info(kLog, "[streaming] chunk " + id + " NOT in cache, fetching from P2P network...");
  std::optional<FetchPriority::Waited> waited;
  if (services->priority) {
    if (role == FetchRole::ahead)
      co_await services->priority->ahead_turn(services->config.ahead_hold_limit, services->counters.get());
    else
      waited.emplace(services->priority.get());
  }

  const std::string* file_id = file && services->providers ? &*file : nullptr;
  const ProviderList providers = co_await providers_of(services, file_id, id);
  log_known_providers(profile, id, providers.peers.size());

  std::vector<libp2p::PeerId> asked;
  std::optional<libp2p::Bytes> delivered =
      co_await ask_providers(services, profile, id, path, file_id, providers.peers, asked);
  if (delivered) co_return std::move(*delivered);
  if (providers.held) {
    // The file's list did not serve this chunk: its own providers, not yet asked, have a go.
    std::vector<libp2p::PeerId> fresh = co_await services->providers->refresh(*services->network, *file_id, id);
    std::erase_if(fresh, [&](const libp2p::PeerId& p) { return std::find(asked.begin(), asked.end(), p) != asked.end(); });
    if (!fresh.empty()) {
      log_known_providers(profile, id, fresh.size());
      std::optional<libp2p::Bytes> from_fresh =
          co_await ask_providers(services, profile, id, path, file_id, fresh, asked);
      if (from_fresh) co_return std::move(*from_fresh);
    }
  }

  if (profile.on_demand) lg::info(kLog, "[streaming] chunk " + id + " falling back to gossipsub broadcast");
  co_return co_await fetch_via_gossip(services, profile, id, path);
}

}  // namespace

boost::asio::awaitable<Result<libp2p::Bytes>> fetch_chunk(Services services, std::string chunk_id,
                                                           std::optional<std::string> file_id, FetchRole role) {
  const FetchProfile profile{services->config.on_demand, true};
  co_return co_await fetch(services, std::move(chunk_id), profile, std::move(file_id), role);
}

boost::asio::awaitable<Result<libp2p::Bytes>> fetch_chunk_for_prefetch(Services services, std::string chunk_id,
                                                                        std::optional<std::string> file_id) {
  const FetchProfile profile{services->config.read_ahead, false};
  co_return co_await fetch(services, std::move(chunk_id), profile, std::move(file_id), FetchRole::ahead);
}

}  // namespace vorsel::streaming

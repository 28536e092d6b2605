#include "engine/src/streaming/chunk_road.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <system_error>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/src/lib/blake3.hpp"
#include "engine/src/lib/content_store.hpp"
#include "engine/src/streaming/store_files.hpp"

namespace vorsel::streaming {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using libp2p::Bytes;
using libp2p::PeerId;

namespace {

// The chunk as the store holds it now, if it does.
std::optional<Result<Bytes>> stored_now(const fs::path& path, const ChunkWanted& wanted, RoadReport& report) {
  if (!wanted.use_store || !file_present(path)) return std::nullopt;
  auto bytes = read_whole_file(path);
  if (!bytes) return std::unexpected(report.store_read_error(std::move(bytes).error()));
  return bytes;
}

void store(const fs::path& path, const Bytes& bytes, RoadReport& report) {
  if (report.remake_chunk_folder()) {
    std::error_code ignored;
    fs::create_directories(path.parent_path(), ignored);
  }
  if (auto written = write_whole_file(path, bytes); !written) report.store_failed(written.error());
}

// Whether this fetch has been called off (the other road delivered, or its caller let go):
// what it was waiting for then says nothing of the network.
asio::awaitable<bool> called_off() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  if (d.count() <= 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Asks the first few of `peers` not yet in `asked` (adding each one asked), those with the
// fewest requests under way first: the verified bytes of the first that delivers (stored),
// the chunk if it turned up in the store meanwhile, or nullopt.
asio::awaitable<std::optional<Result<Bytes>>> ask_providers(ChunkNetwork& network, FileProviders& providers,
                                                            const ChunkWanted& wanted, const fs::path& path,
                                                            RoadReport& report, const std::vector<PeerId>& peers,
                                                            std::vector<PeerId>& asked) {
  std::vector<PeerId> candidates;
  for (const PeerId& p : peers)
    if (std::find(asked.begin(), asked.end(), p) == asked.end()) candidates.push_back(p);
  const std::vector<PeerId> chosen = providers.choose(std::move(candidates), wanted.limits.max_providers);
  const std::string& id = wanted.chunk_id;
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    // The first provider of a fetch comes right after its own look at the store.
    if (i > 0 || !asked.empty())
      if (auto stored = stored_now(path, wanted, report)) co_return stored;
    const PeerId& peer = chosen[i];
    asked.push_back(peer);
    const std::string peer_text = peer.to_string();
    report.trying_provider(i + 1, chosen.size(), peer_text);
    Result<Bytes> bytes = fail("not asked");
    {
      FileProviders::Asking asking(providers, peer);
      bytes = co_await network.request_chunk(peer, id, wanted.limits.attempts_per_provider);
    }
    if (!bytes && co_await called_off()) co_return std::nullopt;
    if (!bytes) {
      report.provider_failed(peer_text, bytes.error());
      if (wanted.file_id) providers.failed(*wanted.file_id, peer);
      continue;
    }
    const std::string digest = blake3::digest_hex(*bytes);
    if (digest != id) {
      report.provider_wrong_bytes(peer_text, digest);
      if (wanted.file_id) providers.failed(*wanted.file_id, peer);
      continue;
    }
    report.provider_delivered(peer_text, bytes->size());
    store(path, *bytes, report);
    co_return std::move(bytes);
  }
  co_return std::nullopt;
}

// The pause before the next lookup: twice the last, up to the limits' longest.
std::chrono::milliseconds next_wait(const RoadLimits::LookAgain& again, std::chrono::milliseconds wait) {
  return std::min(wait * 2, std::max(again.longest, again.first));
}

std::mutex g_roads_mu;
std::map<std::string, std::weak_ptr<ChunkRoad>> g_roads;

}  // namespace

std::shared_ptr<ChunkRoad> ChunkRoad::for_store(const fs::path& data_dir) {
  const std::string key = data_dir.lexically_normal().string();
  std::lock_guard lock(g_roads_mu);
  std::erase_if(g_roads, [](const auto& entry) { return entry.second.expired(); });
  if (auto road = g_roads[key].lock()) return road;
  auto road = std::make_shared<ChunkRoad>(data_dir);
  g_roads[key] = road;
  return road;
}

ChunkRoad::ChunkRoad(fs::path data_dir, FileProvidersLimits limits)
    : data_dir_(std::move(data_dir)), providers_(limits) {}

std::size_t ChunkRoad::under_way() const { return under_way_.size(); }

asio::awaitable<Result<Bytes>> ChunkRoad::fetch(ChunkNetwork& network, ChunkWanted wanted, RoadReport& report) {
  const fs::path path = chunk_file(data_dir_, wanted.chunk_id);
  if (wanted.use_store && file_present(path)) {
    report.from_store();
    auto bytes = read_whole_file(path);
    if (!bytes) co_return std::unexpected(report.store_read_error(std::move(bytes).error()));
    co_return bytes;
  }
  report.to_network();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  for (;;) {
    // However this fetch ends (called off too), those waiting for it are let go.
    auto turn = under_way_.join_or_start(wanted.chunk_id, executor, fail("chunk fetch called off"));
    if (turn.joined) {
      report.joined();
      std::optional<Result<Bytes>> got = co_await under_way_.outcome_of(std::move(turn.joined));
      if (got && *got) co_return std::move(*got);
      if (auto stored = stored_now(path, wanted, report)) co_return std::move(*stored);
      continue;  // theirs failed: this fetch takes its own turn
    }
    co_await report.before_network();
    Result<Bytes> outcome = co_await over_network(network, wanted, report);
    turn.ticket->end(outcome);
    co_return outcome;
  }
}

asio::awaitable<Result<Bytes>> ChunkRoad::over_network(ChunkNetwork& network, const ChunkWanted& wanted,
                                                       RoadReport& report) {
  const std::string& id = wanted.chunk_id;
  const fs::path path = chunk_file(data_dir_, id);

  ProviderList list;
  if (wanted.file_id) {
    list = co_await providers_.providers(network, *wanted.file_id, id);
  } else if (auto found = co_await network.find_providers(id)) {
    list.peers = std::move(*found);  // a failed lookup counts as nobody found
  }
  report.providers_known(list.peers.size());
  std::vector<PeerId> asked;
  if (auto got = co_await ask_providers(network, providers_, wanted, path, report, list.peers, asked))
    co_return std::move(*got);
  if (list.held) {
    // The file's list did not serve this chunk: its own providers, not yet asked, have a go.
    std::vector<PeerId> fresh = co_await providers_.refresh(network, *wanted.file_id, id);
    std::erase_if(fresh, [&](const PeerId& p) { return std::find(asked.begin(), asked.end(), p) != asked.end(); });
    if (!fresh.empty()) {
      report.providers_known(fresh.size());
      if (auto got = co_await ask_providers(network, providers_, wanted, path, report, fresh, asked))
        co_return std::move(*got);
    }
  }

  const RoadLimits::LookAgain& again = wanted.limits.look_again;
  int lookups = again.lookups;
  std::chrono::milliseconds wait = again.first;
  // Nobody to ask: the providers' records may still be on their way (a share announces them
  // after it returns). The broadcast reaches every node and each one answers it, which in a
  // large network costs far more than a lookup: one more look at the providers comes first.
  if (lookups > 0 && asked.empty()) {
    co_await pause(wait);
    if (auto got = co_await look_once(network, wanted, report, asked)) co_return std::move(*got);
    --lookups;
    wait = next_wait(again, wait);
  }
  report.to_gossip();
  if (lookups <= 0) co_return co_await over_gossip(network, wanted, report);
  using namespace asio::experimental::awaitable_operators;
  auto first =
      co_await (over_gossip(network, wanted, report) || look_again(network, wanted, report, asked, lookups, wait));
  co_return std::visit([](auto& got) -> Result<Bytes> { return std::move(got); }, first);
}

asio::awaitable<Result<Bytes>> ChunkRoad::over_gossip(ChunkNetwork& network, const ChunkWanted& wanted,
                                                      RoadReport& report) {
  const std::string& id = wanted.chunk_id;
  const fs::path path = chunk_file(data_dir_, id);
  const int attempts = std::max(1, wanted.limits.gossip_attempts);
  std::optional<Error> last;
  for (int a = 1; a <= attempts; ++a) {
    if (auto stored = stored_now(path, wanted, report)) co_return std::move(*stored);
    auto answer = co_await network.fetch_over_gossip(id, wanted.limits.gossip_wait);
    if (!answer && co_await called_off()) co_return std::unexpected(std::move(answer).error());
    if (!answer) {
      report.gossip_failed(a, attempts, answer.error());
      last = report.gossip_error(std::move(answer).error(), wanted.limits.gossip_wait);
      co_await pause(wanted.limits.gossip_pause);
      continue;
    }
    const std::string digest = blake3::digest_hex(*answer);
    if (digest != id) {
      report.gossip_wrong_bytes(a, digest);
      last = report.gossip_hash_mismatch();
      co_await pause(wanted.limits.gossip_pause);
      continue;
    }
    store(path, *answer, report);
    report.gossip_delivered(a);
    co_return std::move(answer);
  }
  co_return std::unexpected(std::move(*last));
}

asio::awaitable<std::optional<Result<Bytes>>> ChunkRoad::look_once(ChunkNetwork& network, const ChunkWanted& wanted,
                                                                   RoadReport& report, std::vector<PeerId>& asked) {
  const std::string& id = wanted.chunk_id;
  std::vector<PeerId> peers;
  if (wanted.file_id) {
    peers = co_await providers_.look_again(network, *wanted.file_id, id, asked);
  } else if (auto found = co_await network.find_providers(id)) {
    peers = std::move(*found);
  }
  std::erase_if(peers, [&](const PeerId& p) { return std::find(asked.begin(), asked.end(), p) != asked.end(); });
  if (peers.empty()) co_return std::nullopt;
  report.providers_known(peers.size());
  co_return co_await ask_providers(network, providers_, wanted, chunk_file(data_dir_, id), report, peers, asked);
}

asio::awaitable<Result<Bytes>> ChunkRoad::look_again(ChunkNetwork& network, const ChunkWanted& wanted,
                                                     RoadReport& report, std::vector<PeerId>& asked, int lookups,
                                                     std::chrono::milliseconds wait) {
  const RoadLimits::LookAgain& again = wanted.limits.look_again;
  for (int n = 0; n < lookups; ++n) {
    co_await pause(wait);
    wait = next_wait(again, wait);
    if (auto got = co_await look_once(network, wanted, report, asked)) co_return std::move(*got);
  }
  // Nothing more to look for: the gossip road has the last word.
  asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  (void)co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return fail("provider lookups called off");
}

}  // namespace vorsel::streaming

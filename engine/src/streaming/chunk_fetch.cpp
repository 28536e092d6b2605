/*
 * Fetches one chunk for streaming, either for a client that waits or as read-ahead. Both entry
 * points take their limits from the configuration and go through fetch, which checks the id,
 * describes the wanted chunk and hands it to the road. The road calls back into a StreamReport,
 * which writes the log lines, shapes gossip errors and settles priority before network use. Two
 * settings steer this separately: on_demand picks the wording and log levels, and role decides who
 * gives way to whom.
 */
#include "engine/src/streaming/chunk_fetch.hpp"

#include <optional>

#include "engine/src/lib/log.hpp"
#include "engine/src/streaming/chunk_road.hpp"
#include "engine/src/streaming/validate_id.hpp"

namespace vorsel::streaming {
namespace {

namespace lg = vorsel::log;
constexpr auto kLog = lg::kStreaming;

// Whole seconds, rounded towards zero: 1500 ms reads "1s".
std::string secs_text(std::chrono::milliseconds wait) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) + "s";
}

// The server's words along the road: everything for a fetch a client waits on, failures
// only at debug for the read-ahead.
class StreamReport final : public RoadReport {
 public:
  // Keeps references to services and id, so both must outlive the report. In fetch they are
  // parameters held in the coroutine's frame and are destroyed after it.
  StreamReport(const Services& services, const std::string& id, bool on_demand, FetchRole role)
      : services_(services), id_(id), on_demand_(on_demand), role_(role) {}

  void from_store() override {
    if (on_demand_) lg::debug(kLog, "[streaming] chunk " + id_ + " found in local cache");
  }
  void to_network() override {
    if (on_demand_) lg::info(kLog, "[streaming] chunk " + id_ + " NOT in cache, fetching from P2P network...");
  }
  // Logged for both kinds of fetch, unlike the other progress lines, which read-ahead leaves out.
  void joined() override {
    lg::debug(kLog, "[streaming] chunk " + id_ + " is already being fetched; waiting for that fetch");
  }
  // Read-ahead waits here for its turn, with the configured hold limit. Any other role does not
  // wait but registers itself in waited_, and stays registered until the report is destroyed.
  boost::asio::awaitable<void> before_network() override {
    // Without a priority object there is no ordering between fetches, and both roles go straight
    // on.
    if (!services_->priority) co_return;
    if (role_ == FetchRole::ahead)
      co_await services_->priority->ahead_turn(services_->config.ahead_hold_limit, services_->counters.get());
    else
      waited_.emplace(services_->priority.get());
  }
  void providers_known(std::size_t n) override {
    if (on_demand_) lg::info(kLog, "[streaming] chunk " + id_ + " has " + std::to_string(n) + " known provider(s)");
  }
  void trying_provider(std::size_t i, std::size_t m, const std::string& peer) override {
    if (on_demand_)
      lg::debug(kLog, "[streaming] trying provider " + std::to_string(i) + "/" + std::to_string(m) + " (" + peer +
                          ") for chunk " + id_);
  }
  void provider_failed(const std::string& peer, const Error& e) override {
    const std::string text = lg::escape(e.message());
    if (on_demand_)
      lg::warn(kLog, "[streaming] chunk " + id_ + " failed from " + peer + ": " + text);
    else
      lg::debug(kLog, "[streaming] prefetch: chunk " + id_ + " from " + peer + " failed: " + text);
  }
  // The chunk id serves as the expected digest in the message.
  void provider_wrong_bytes(const std::string& peer, const std::string& digest) override {
    if (on_demand_)
      lg::warn(kLog, "[streaming] chunk " + id_ + " from " + peer + " has invalid hash: expected " + id_ + " got " +
                         digest);
    else
      lg::debug(kLog, "[streaming] prefetch: chunk " + id_ + " from " + peer + " failed: hash mismatch: got " + digest);
  }
  void provider_delivered(const std::string& peer, std::size_t n) override {
    if (on_demand_)
      lg::info(kLog, "[streaming] chunk " + id_ + " received from " + peer + " (" + std::to_string(n) +
                         " bytes, hash verified)");
  }
  void to_gossip() override {
    if (on_demand_) lg::info(kLog, "[streaming] chunk " + id_ + " falling back to gossipsub broadcast");
  }
  void gossip_wrong_bytes(int, const std::string& digest) override {
    if (on_demand_)
      lg::warn(kLog, "[streaming] chunk " + id_ + " via gossipsub has invalid hash: expected " + id_ + " got " + digest);
  }
  void gossip_delivered(int) override {
    if (on_demand_) lg::debug(kLog, "[streaming] chunk " + id_ + " received via gossipsub (hash verified)");
  }
  // A warning for read-ahead too, unlike its provider failures, which go to debug.
  void store_failed(const Error& e) override {
    lg::warn(kLog, std::string(on_demand_ ? "[streaming] failed to cache chunk "
                                          : "[streaming] prefetch: failed to cache chunk ") +
                       id_ + ": " + e.message());
  }
  // A chunks folder removed while the engine runs comes back with the read-ahead's first write.
  bool remake_chunk_folder() const override { return !on_demand_; }

  // Timeout and closed keep their codes, so callers can still tell them apart, and get a text that
  // names the kind of fetch. Any other error becomes a plain failure with its message unchanged
  // and no prefix.
  Error gossip_error(Error e, std::chrono::milliseconds wait) override {
    const std::string prefix = on_demand_ ? "gossipsub: " : "prefetch: ";
    if (e.is(libp2p::Errc::timeout)) return Error(libp2p::Errc::timeout, prefix + "chunk fetch timeout (" + secs_text(wait) + ")");
    if (e.is(libp2p::Errc::closed)) return Error(libp2p::Errc::closed, prefix + "chunk waiter channel closed");
    return Error(libp2p::Errc::failed, e.message());
  }
  Error gossip_hash_mismatch() override {
    return Error(libp2p::Errc::failed, on_demand_ ? "gossipsub: chunk hash mismatch" : "prefetch: chunk hash mismatch");
  }

 private:
  const Services& services_;
  const std::string& id_;
  bool on_demand_;
  FetchRole role_;
  // Empty for read-ahead, and also when there is no priority object or the fetch has not reached
  // before_network.
  std::optional<FetchPriority::Waited> waited_;  // while this waited-on fetch is under way
};

// A coroutine, so services, id and file are taken by value to live in its frame across
// suspensions. limits is a reference and relies on the caller keeping the object alive until this
// finishes; both callers hold it in a local while they await.
boost::asio::awaitable<Result<libp2p::Bytes>> fetch(Services services, std::string id, const ChunkFetchLimits& limits,
                                                    bool on_demand, std::optional<std::string> file, FetchRole role) {
  // Comes first, so a malformed id reaches neither the log lines nor the road.
  LIBP2P_CO_CHECK(validate_id(id));
  StreamReport report(services, id, on_demand, role);
  ChunkWanted wanted;
  // Copied and not moved, because report still refers to id while the road runs.
  wanted.chunk_id = id;
  wanted.file_id = std::move(file);
  wanted.limits = RoadLimits{limits.max_providers, limits.attempts_per_provider, 1, limits.gossip_wait, {}};
  // The report is a local of this frame and is passed by reference; awaiting here keeps it alive
  // for the road's callbacks.
  co_return co_await services->road->fetch(*services->network, std::move(wanted), report);
}

}  // namespace

// The role comes from the caller and need not match the on-demand settings: with FetchRole::ahead
// the fetch still logs in full and uses the on-demand limits, yet waits for its turn before the
// network.
boost::asio::awaitable<Result<libp2p::Bytes>> fetch_chunk(Services services, std::string chunk_id,
                                                           std::optional<std::string> file_id, FetchRole role) {
  const ChunkFetchLimits limits = services->config.on_demand;
  co_return co_await fetch(services, std::move(chunk_id), limits, true, std::move(file_id), role);
}

boost::asio::awaitable<Result<libp2p::Bytes>> fetch_chunk_for_prefetch(Services services, std::string chunk_id,
                                                                        std::optional<std::string> file_id) {
  // Held in this coroutine's frame, since fetch takes the limits by reference.
  const ChunkFetchLimits limits = services->config.read_ahead;
  co_return co_await fetch(services, std::move(chunk_id), limits, false, std::move(file_id), FetchRole::ahead);
}

}  // namespace vorsel::streaming

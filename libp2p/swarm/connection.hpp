#pragma once
// The swarm's record of one established connection (internal to the swarm).
//
// Strands: StreamLink, ConnectionStreams and LinkedStream are shared by the connection strand
// and the swarm strand (atomics and a mutex); the rest of Connection is the swarm strand's.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libp2p/muxer/yamux/session.hpp"
#include "libp2p/swarm/connection_handler.hpp"
#include "libp2p/swarm/connection_manager.hpp"

namespace libp2p::swarm {

// Which member takes an inbound protocol. Routes change when a handler's protocols do, so
// the connection strand reads them through ConnectionStreams.
struct ProtocolRoute {
  std::string protocol;
  size_t member;
};

// One stream of a connection, held where the swarm can cut it loose from its session: at
// teardown every link is severed, so a coroutine still waiting on a stream no longer keeps
// the session (which holds that coroutine) alive.
class StreamLink {
 public:
  explicit StreamLink(ByteStreamPtr inner) : inner_(std::move(inner)) {}
  std::shared_ptr<ByteStream> get() const;
  void sever();

 private:
  mutable std::mutex mu_;
  std::shared_ptr<ByteStream> inner_;
};

// What the connection strand shares with the swarm strand. Holds nothing that keeps the
// session alive.
struct ConnectionStreams {
  std::atomic<size_t> open{0};         // streams handed out
  std::atomic<size_t> negotiating{0};  // inbound streams still agreeing on a protocol
  std::function<void()> on_all_closed;  // posts to the swarm strand; set once, before use
  // Streams of protocols that are not background ones (ConnectionManagerConfig), and when
  // the last one of them opened or closed (steady clock ticks), apart by who opened them:
  // `in_use` counts this node's own (and the ones it is opening), `inbound_in_use` the
  // remote's. Only this node's own decide on their own that the connection is used; the
  // remote's count within a bound per remote IP (ConnectionManager::credit_inbound_use).
  std::atomic<size_t> in_use{0};
  std::atomic<std::chrono::steady_clock::rep> last_use{std::chrono::steady_clock::now().time_since_epoch().count()};
  std::atomic<size_t> inbound_in_use{0};
  std::atomic<std::chrono::steady_clock::rep> last_inbound_use{kNeverUsed};
  std::shared_ptr<const std::vector<std::string>> background_protocols;  // set once, before use

  static constexpr std::chrono::steady_clock::rep kNeverUsed = std::numeric_limits<std::chrono::steady_clock::rep>::min();

  bool is_background(const std::string& protocol) const;
  // True when one of `protocols` is not a background one.
  bool any_of_use(const std::vector<std::string>& protocols) const;
  void touch();
  void touch_inbound();
  std::chrono::steady_clock::time_point last_use_time() const;
  // None while the remote has opened no stream of use.
  std::optional<std::chrono::steady_clock::time_point> last_inbound_use_time() const;

  std::shared_ptr<StreamLink> link(ByteStreamPtr s);
  void sever_all();
  void set_routes(std::vector<ProtocolRoute> routes);
  std::shared_ptr<const std::vector<ProtocolRoute>> routes() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::weak_ptr<StreamLink>> links_;
  std::shared_ptr<const std::vector<ProtocolRoute>> routes_ = std::make_shared<std::vector<ProtocolRoute>>();
};

// Who opened a stream.
enum class StreamOrigin { local, remote };

// A stream of the connection. Counted ones keep the connection busy while they live; those
// of a protocol that is not a background one also count as use, by their origin.
class LinkedStream final : public ByteStream {
 public:
  LinkedStream(std::shared_ptr<StreamLink> link, std::shared_ptr<ConnectionStreams> counter,
               const std::string& protocol = {}, StreamOrigin origin = StreamOrigin::local);
  ~LinkedStream() override;
  awaitable<Result<size_t>> read_some(MutableBytesView buf) override;
  awaitable<Result<void>> write_all(BytesView data) override;
  awaitable<Result<void>> close_write() override;
  void reset() override;

  const std::shared_ptr<StreamLink>& link() const { return link_; }
  void watch_remote_reset(std::function<void()> told);

 private:
  std::shared_ptr<StreamLink> link_;
  std::shared_ptr<ConnectionStreams> counter_;  // null: not counted
  bool in_use_ = false;
  StreamOrigin origin_;
};

struct Connection {
  ConnectionId id;
  PeerId peer;
  Endpoint endpoint;
  bool limited = false;
  boost::asio::any_io_executor strand;  // socket, Noise and yamux
  std::shared_ptr<yamux::Session> session;  // only this record holds it
  std::shared_ptr<ConnectionStreams> streams = std::make_shared<ConnectionStreams>();

  // Swarm strand only from here on.
  std::vector<ConnectionHandlerPtr> handlers;  // by member; null where a member has none
  bool closed = false;
  std::optional<std::chrono::steady_clock::time_point> idle_since;
  std::unique_ptr<boost::asio::steady_timer> idle_timer;
  std::chrono::steady_clock::time_point established_at = std::chrono::steady_clock::now();
  std::unique_ptr<boost::asio::steady_timer> use_timer;  // the connection manager's idle rule
  std::optional<InboundAdmission> admission;             // inbound: counted until closed
  std::unique_ptr<boost::asio::steady_timer> redundancy_timer;  // made for a duplicate only
  // The key its remote counts under for inbound use (ConnectionManager::use_group).
  std::optional<std::string> use_group;

  Connection(ConnectionId i, PeerId p, Endpoint e, bool lim, boost::asio::any_io_executor s,
             std::shared_ptr<yamux::Session> sess)
      : id(i), peer(std::move(p)), endpoint(std::move(e)), limited(lim), strand(std::move(s)), session(std::move(sess)) {}
};

}  // namespace libp2p::swarm

#pragma once
// A listen through one relay: the reservation's address and the inbound circuits the relay
// hands over, queued for the swarm. Lives on the swarm strand, like the member that fills it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <memory>

#include "libp2p/protocols/relay/circuit_address.hpp"
#include "libp2p/transport/transport.hpp"

namespace libp2p::relay {

class CircuitQueue {
 public:
  CircuitQueue(boost::asio::any_io_executor executor, CircuitAddress relay, Multiaddr listen_addr);

  const CircuitAddress& relay() const noexcept { return relay_; }
  // The address reported to the swarm: the listen address with our own /p2p/ appended.
  const Multiaddr& listen_addr() const noexcept { return listen_addr_; }

  void push(Result<ListenerEvent> event);
  // No more events after those queued; next() then ends with Errc::closed.
  void finish();
  bool finished() const noexcept { return finished_; }

  awaitable<Result<ListenerEvent>> next();

  // Waits `d`, ending early when the queue is finished; false then.
  awaitable<bool> sleep(std::chrono::milliseconds d);

 private:
  CircuitAddress relay_;
  Multiaddr listen_addr_;
  std::deque<Result<ListenerEvent>> items_;
  bool finished_ = false;
  boost::asio::steady_timer ready_;  // cancelled to wake next()
  boost::asio::steady_timer pause_;  // renewal wait, cancelled by finish()
};

class CircuitListener final : public Listener {
 public:
  explicit CircuitListener(std::shared_ptr<CircuitQueue> queue) : queue_(std::move(queue)) {}
  ~CircuitListener() override { close(); }
  awaitable<Result<ListenerEvent>> next() override { return queue_->next(); }
  void close() override { queue_->finish(); }

 private:
  std::shared_ptr<CircuitQueue> queue_;
};

}  // namespace libp2p::relay

/*
 * Hands events from push() to a coroutine waiting in next(), using a timer that is cancelled as
 * the wake-up signal. Finishing wakes both next() and sleep().
 */
#include "libp2p/protocols/relay/circuit_listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace libp2p::relay {

namespace asio = boost::asio;

CircuitQueue::CircuitQueue(asio::any_io_executor executor, CircuitAddress relay, Multiaddr listen_addr)
    : relay_(std::move(relay)), listen_addr_(std::move(listen_addr)), ready_(executor), pause_(executor) {
  ready_.expires_at(asio::steady_timer::time_point::max());
}

void CircuitQueue::push(Result<ListenerEvent> event) {
  if (finished_) {
    // Nobody will take it; an unclaimed circuit must not linger half-open.
    if (event)
      if (auto* raw = std::get_if<RawConnection>(&*event)) raw->stream->reset();
    return;
  }
  items_.push_back(std::move(event));
  ready_.cancel();
}

void CircuitQueue::finish() {
  if (finished_) return;
  finished_ = true;
  ready_.cancel();
  pause_.cancel();
}

awaitable<Result<ListenerEvent>> CircuitQueue::next() {
  for (;;) {
    if (!items_.empty()) {
      auto e = std::move(items_.front());
      items_.pop_front();
      co_return e;
    }
    if (finished_) co_return fail(Errc::closed, "relay listener closed");
    // Nothing suspends between the checks above and this wait, so a push() on the same strand
    // cannot slip in unnoticed. Any wake-up just loops and checks again.
    ready_.expires_at(asio::steady_timer::time_point::max());
    co_await ready_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

awaitable<bool> CircuitQueue::sleep(std::chrono::milliseconds d) {
  // finish() cancels only a wait already pending, so a later sleep must end here.
  if (finished_) co_return false;
  pause_.expires_after(d);
  co_await pause_.async_wait(asio::as_tuple(asio::use_awaitable));
  // Expiry and cancellation both resume here; the flag, not the wait's result, decides.
  co_return !finished_;
}

}  // namespace libp2p::relay

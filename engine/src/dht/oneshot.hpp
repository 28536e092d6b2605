#pragma once
// One-shot reply channels: a sender that delivers at most one value and a receiver that
// learns whether a value came, the sender was dropped without one, or (with a limit) the
// wait ran out. Sender and receiver may live on different threads.
//
//   auto [tx, rx] = make_oneshot<Result<void>>(co_await asio::this_coro::executor);
//   ... hand tx to whoever answers ...
//   auto got = co_await rx.receive();          // nullopt: dropped without a value

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vorsel {

namespace detail {
template <class T>
using OneshotChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;
}

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<detail::OneshotChannel<T>> ch) : ch_(std::move(ch)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      drop();
      ch_ = std::move(o.ch_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { drop(); }

  // Never waits; a value whose receiver is gone is discarded.
  void send(T value) {
    if (!ch_) return;
    ch_->try_send(boost::system::error_code{}, std::move(value));
    ch_.reset();
  }
  bool valid() const noexcept { return ch_ != nullptr; }

 private:
  void drop() {
    if (ch_) ch_->close();  // the receiver sees "dropped"
    ch_.reset();
  }
  std::shared_ptr<detail::OneshotChannel<T>> ch_;
};

enum class OneshotStatus { value, dropped, timed_out };

template <class T>
struct OneshotResult {
  OneshotStatus status = OneshotStatus::dropped;
  std::optional<T> value;  // with OneshotStatus::value
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotChannel<T>> ch) : ch_(std::move(ch)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;

  // The value, or nullopt when the sender was dropped without one.
  boost::asio::awaitable<std::optional<T>> receive() {
    auto [ec, value] = co_await ch_->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return std::optional<T>(std::move(value));
  }

  // As receive(), giving up after `limit`; a value that comes later is discarded.
  boost::asio::awaitable<OneshotResult<T>> receive_for(std::chrono::steady_clock::duration limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    auto got = co_await (receive() || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    OneshotResult<T> out;
    if (got.index() == 1) {
      out.status = OneshotStatus::timed_out;
    } else if (auto& v = std::get<0>(got)) {
      out.status = OneshotStatus::value;
      out.value = std::move(*v);
    }
    co_return out;
  }

 private:
  std::shared_ptr<detail::OneshotChannel<T>> ch_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot(boost::asio::any_io_executor executor) {
  auto ch = std::make_shared<detail::OneshotChannel<T>>(std::move(executor), 1);
  return {OneshotSender<T>(ch), OneshotReceiver<T>(ch)};
}

}  // namespace vorsel

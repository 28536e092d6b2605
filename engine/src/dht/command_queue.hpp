#pragma once
// The node's command queue: 64 NetCmd entries from any number of DhtClient copies to the
// one event loop. It closes when the last client copy drops (the loop then goes on without
// commands) or when the loop's receiving end goes away (senders then fail at once).

#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "engine/src/dht/net_cmd.hpp"

namespace vorsel {

class CommandQueue {
 public:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, NetCmd)>;
  static constexpr std::size_t kCapacity = 64;

  // The event loop's end. Dropping it closes the queue: queued commands are discarded
  // (their callers see their reply dropped) and later sends fail.
  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
      if (ch_) ch_->close();
    }
    Channel& channel() const { return *ch_; }

   private:
    std::shared_ptr<Channel> ch_;
  };

  explicit CommandQueue(boost::asio::any_io_executor executor, std::size_t capacity = kCapacity);
  ~CommandQueue();
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;

  // The receiving end, for the event loop; call once.
  Receiver receiver() const { return Receiver(ch_); }

  // Waits for room without a time-out; false when the queue is closed (the command and
  // its reply sender are then discarded).
  boost::asio::awaitable<bool> send(NetCmd cmd);

  void close();
  bool is_open() const;

 private:
  std::shared_ptr<Channel> ch_;
};

}  // namespace vorsel

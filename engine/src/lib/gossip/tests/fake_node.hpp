#pragma once
// A stand-in for the node's event loop: a real DhtClient over a real CommandQueue whose
// publish commands are recorded and answered here, plus the message queue the node would
// fill with received gossip. `on_publish` may push further messages (a peer's answer).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/src/dht/command_queue.hpp"
#include "engine/src/dht/dht_client.hpp"
#include "engine/src/dht/dht_types.hpp"

namespace vorsel::test {

struct Published {
  std::string topic;
  std::string data;
};

class FakeNode {
 public:
  boost::asio::io_context io;
  std::shared_ptr<CommandQueue> queue = std::make_shared<CommandQueue>(io.get_executor());
  DhtClient client{queue};
  std::shared_ptr<PubsubChannel> messages = std::make_shared<PubsubChannel>(io.get_executor(), 256);
  std::vector<Published> published;
  std::optional<std::string> publish_error;  // reply to every publish with this error
  std::function<void(const Published&)> on_publish;

  FakeNode() { boost::asio::co_spawn(io, serve(this, queue->receiver()), boost::asio::detached); }

  void receive(std::optional<std::string> source, std::string_view topic, std::string_view data) {
    messages->try_send(boost::system::error_code{},
                       PubsubMsg{std::move(source), std::string(topic), libp2p::Bytes(data.begin(), data.end())});
  }

  // Ends the fake loop and the message queue so that io.run() returns once work is done.
  void shut() {
    messages->close();
    queue->close();
  }

 private:
  static boost::asio::awaitable<void> serve(FakeNode* self, CommandQueue::Receiver rx) {
    while (true) {
      auto [ec, cmd] = co_await rx.channel().async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      if (auto* p = std::get_if<net_cmd::Publish>(&cmd)) {
        Published rec{p->topic, std::string(p->data.begin(), p->data.end())};
        self->published.push_back(rec);
        if (self->publish_error) {
          p->reply.send(fail(*self->publish_error));
        } else {
          p->reply.send(Result<void>{});
        }
        if (self->on_publish) self->on_publish(rec);
      }
    }
  }
};

}  // namespace vorsel::test

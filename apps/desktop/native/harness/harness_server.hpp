#pragma once
// vorsel-web-harness: serves the built page and the native bridge over HTTP on 127.0.0.1,
// so browser tests can drive the page without the window shell. The eleven commands go to a
// real CommandTable over a real engine. Only the test that started it may use it: every
// request must name the server by its own address in Host (no other site's page reaches it
// through a name of its own), and every /__bridge/ and /__asset/ request carries the
// harness's token, in the header "x-vorsel-harness-token" or as the query parameter "token".
//
//   POST /__bridge/invoke   {cmd, args} -> {"ok":true,"value":...} | {"ok":false,"error":...}
//   POST /__bridge/dialogs  {open: [...], save: [...]}: answers of the next dialog calls
//   GET  /__bridge/calls    every operation called, [{cmd, args}, ...]
//   GET  /__bridge/events   text/event-stream, one `data: {"event":..., "payload":...}` per event
//   GET  /__asset/<percent-encoded absolute path>: the local-file scheme's files and ranges
//   GET  anything else      a file of the page folder, else its index.html

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "apps/desktop/native/commands/command_table.hpp"
#include "apps/desktop/native/harness/bridge_ops.hpp"
#include "apps/desktop/native/harness/event_hub.hpp"

namespace vorsel::desktop::harness {

struct HarnessOptions {
  std::uint16_t port = 0;  // 0: any free port
  std::filesystem::path dist;
  std::filesystem::path app_data_dir;
  std::string token;  // empty: one is made
};

class HarnessServer {
 public:
  explicit HarnessServer(HarnessOptions options,
                         std::shared_ptr<SharedEngine> engine = std::make_shared<SharedEngine>());
  ~HarnessServer();

  std::uint16_t port() const { return port_; }
  const std::string& token() const { return options_.token; }
  // Accepts connections until stop(); each connection is served on its own thread.
  void run();
  void stop();

  SharedEngine& engine() { return *engine_; }

 private:
  struct PageReply {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
  };

  void serve(boost::asio::ip::tcp::socket socket);
  nlohmann::ordered_json invoke(const std::string& body);
  void serve_events(boost::asio::ip::tcp::socket& socket);
  // False when the connection cannot go on.
  bool serve_asset(boost::asio::ip::tcp::socket& socket, const std::string& encoded,
                   std::optional<std::string_view> range_header, bool head_only, const std::string& origin);
  PageReply page_file(const std::string& target) const;
  bool host_is_ours(std::string_view host) const;

  HarnessOptions options_;
  std::shared_ptr<SharedEngine> engine_;
  std::shared_ptr<EventHub> events_;
  std::unique_ptr<CommandTable> commands_;
  BridgeOps ops_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  // Connection threads are detached (a long test run opens many); stop() and the destructor
  // wait for the count to reach zero.
  std::mutex threads_mutex_;
  std::condition_variable threads_done_;
  std::size_t active_threads_ = 0;
  std::mutex sockets_mutex_;
  std::set<int> open_sockets_;  // shut down by stop() to end blocked reads
};

}  // namespace vorsel::desktop::harness

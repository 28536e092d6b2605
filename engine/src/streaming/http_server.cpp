#include "engine/src/streaming/http_server.hpp"

#include <algorithm>
#include <chrono>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "engine/src/lib/log.hpp"
#include "engine/src/streaming/access_secret.hpp"
#include "engine/src/streaming/manifest_fetch.hpp"
#include "engine/src/streaming/open_connections.hpp"
#include "engine/src/streaming/router.hpp"
#include "engine/src/streaming/stream_endpoint.hpp"
#include "libp2p/core/debug_quote.hpp"

namespace vorsel::streaming {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace lg = vorsel::log;
using asio::ip::tcp;
constexpr auto kLog = lg::kStreaming;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string system_text(const boost::system::error_code& ec) {
  return ec.category() == boost::system::system_category() ? os_error_text(ec.value()) : ec.message();
}

// A stream's parts in memory go out gathered: what is already fetched, up to this many
// bytes, in one write (write_all).
constexpr std::size_t kWriteBatch = 1024 * 1024;

struct Connection {
  Services services;
  beast::tcp_stream stream;
  std::uint16_t port;
};

// The parts of a request the handlers look at, copied out of the parser.
struct RequestInfo {
  http::verb method;
  unsigned version;
  bool keep_alive;
  bool from_page = false;  // its Origin is the page's
};

// Every answer passes here: the page's origin allowed to read it when the page asked,
// nosniff on successes, the length of small bodies, and the connection header for the
// client's HTTP version.
http::response<http::empty_body> head_of(const Reply& reply, const RequestInfo& req, std::size_t body_length,
                                         const StreamingConfig& config) {
  http::response<http::empty_body> res{reply.status, req.version};
  for (const auto& [name, value] : reply.headers) res.set(name, value);
  const unsigned code = static_cast<unsigned>(reply.status);
  if (code != 204 && !reply.header("content-length")) res.set("content-length", std::to_string(body_length));
  if (req.from_page) res.set("access-control-allow-origin", config.page_origin);
  res.set("vary", "origin");
  if (code >= 200 && code < 300) res.set("x-content-type-options", "nosniff");
  if (!req.keep_alive)
    res.set("connection", "close");
  else if (req.version < 11)
    res.set("connection", "keep-alive");
  return res;
}

asio::awaitable<bool> write_head(Connection& c, http::response<http::empty_body>& res) {
  http::response_serializer<http::empty_body> sr{res};
  c.stream.expires_after(c.services->config.write_timeout);
  auto [ec, n] = co_await http::async_write_header(c.stream, sr, kTuple);
  c.stream.expires_never();
  co_return !ec;
}

// Writes everything, each system call taking all the socket will (one for a batch while the
// client keeps up). The time-out runs from the last progress: a client that reads slowly but
// steadily is not cut off, one that stops reading is (beast's tcp_stream closes the socket,
// which ends the connection).
template <typename Buffers>
asio::awaitable<bool> write_all(Connection& c, const Buffers& buffers) {
  beast::buffers_suffix<Buffers> rest(buffers);
  while (beast::buffer_bytes(rest) > 0) {
    c.stream.expires_after(c.services->config.write_timeout);
    auto [ec, n] = co_await c.stream.async_write_some(rest, kTuple);
    if (ec) co_return false;
    rest.consume(n);
  }
  c.stream.expires_never();
  co_return true;
}

// sendfile has no MSG_NOSIGNAL: into a connection its client has closed it raises SIGPIPE,
// which ends a process that does not ignore the signal. Unless the process ignores it, the
// signal is held back on this thread for the one call, and one it raised is taken away.
ssize_t sendfile_without_pipe_signal(int socket, int file, off_t* offset, std::size_t count) {
  struct sigaction current {};
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
    return ::sendfile(socket, file, offset, count);
  sigset_t pipe, old, pending;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigpending(&pending);
  const bool already_pending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  const ssize_t n = ::sendfile(socket, file, offset, count);
  const int err = errno;
  // A call that sent part of its bytes before the connection broke raised it too.
  if (!already_pending && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
    const timespec none{};
    while (::sigtimedwait(&pipe, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

// A part still in its chunk file goes from the file to the socket in the kernel (sendfile):
// the page cache's pages are not copied through this process. The socket is waited on when
// full, with the write time-out; a file that ends early (removed or cut meanwhile) cuts the
// answer short, since its length is already announced.
asio::awaitable<bool> send_from_file(Connection& c, const ChunkSlice& part) {
  using namespace asio::experimental::awaitable_operators;
  const int fd = ::open(part.file().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    lg::error(kLog, "[streaming] fetch_byte_range failed: stored chunk vanished: " + os_error_text(errno));
    co_return false;
  }
  struct FileCloser {
    int fd;
    ~FileCloser() { ::close(fd); }
  } closer{fd};
  auto& socket = c.stream.socket();
  boost::system::error_code ec;
  socket.native_non_blocking(true, ec);
  if (ec) co_return false;
  off_t offset = static_cast<off_t>(part.offset());
  std::uint64_t left = part.length();
  asio::steady_timer timer(socket.get_executor());
  while (left > 0) {
    const ssize_t n = sendfile_without_pipe_signal(socket.native_handle(), fd, &offset, static_cast<std::size_t>(left));
    if (n > 0) {
      left -= static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) {
      lg::error(kLog, "[streaming] fetch_byte_range failed: stored chunk shorter than its place");
      co_return false;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
    timer.expires_after(c.services->config.write_timeout);
    auto outcome = co_await (socket.async_wait(tcp::socket::wait_write, kTuple) || timer.async_wait(kTuple));
    if (outcome.index() == 1) {
      // Nothing was taken for the whole time-out: the client stopped reading.
      c.stream.close();
      co_return false;
    }
    if (std::get<0>(std::get<0>(outcome))) co_return false;
  }
  co_return true;
}

asio::awaitable<bool> write_bytes(Connection& c, libp2p::BytesView bytes) {
  co_return co_await write_all(c, asio::buffer(bytes.data(), bytes.size()));
}

// Returns whether the connection may carry another request.
asio::awaitable<bool> send_reply(Connection& c, const Reply& reply, const RequestInfo& req) {
  auto res = head_of(reply, req, reply.body.size(), c.services->config);
  if (!co_await write_head(c, res)) co_return false;
  const unsigned code = static_cast<unsigned>(reply.status);
  if (req.method != http::verb::head && code != 204) {
    if (!co_await write_bytes(c, libp2p::as_bytes(reply.body))) co_return false;
  }
  co_return req.keep_alive;
}

asio::awaitable<bool> send_stream(Connection& c, StreamAnswer answer, const RequestInfo& req) {
  if (!answer.rest) co_return co_await send_reply(c, answer.head, req);
  auto res = head_of(answer.head, req, 0, c.services->config);
  if (!co_await write_head(c, res)) co_return false;
  RangeBody& body = *answer.rest;
  // The parts gathered for one write; the fetches ahead make room for them (RangeBody).
  const std::size_t max_parts = std::max<std::size_t>(1, std::min<std::size_t>(c.services->config.range_window, 8));
  std::vector<ChunkSlice> batch;
  std::vector<asio::const_buffer> buffers;
  batch.reserve(max_parts);
  buffers.reserve(max_parts);
  batch.push_back(std::move(*answer.first));
  answer.first.reset();
  for (;;) {
    // Whatever is already here joins the write; nothing is waited for while bytes are in hand.
    std::uint64_t bytes = batch.back().length();
    std::optional<Error> failed;
    bool done = false;
    while (batch.size() < max_parts && bytes < kWriteBatch && batch.back().file().empty()) {
      auto now = body.next_now(batch.size());
      if (!now) break;
      if (!*now) {
        failed = std::move(*now).error();
        break;
      }
      if (!**now) {
        done = true;
        break;
      }
      bytes += (**now)->length();
      batch.push_back(std::move(***now));
    }
    // The parts in memory in one write, then a part in its file (only ever the last).
    buffers.clear();
    for (const ChunkSlice& part : batch)
      if (part.file().empty()) buffers.emplace_back(part.bytes().data(), part.bytes().size());
    if (!buffers.empty() && !co_await write_all(c, buffers)) co_return false;
    if (!batch.back().file().empty() && !co_await send_from_file(c, batch.back())) co_return false;
    batch.clear();
    if (!failed && !done) {
      auto next = co_await body.next();
      if (!next)
        failed = std::move(next).error();
      else if (!*next)
        done = true;
      else
        batch.push_back(std::move(**next));
    }
    if (failed) {
      // The status is already out: the only honest signal left is a body cut short.
      lg::error(kLog, "[streaming] fetch_byte_range failed: " + lg::escape(failed->message()));
      co_return false;
    }
    if (done) break;
  }
  co_return req.keep_alive;
}

Reply preflight_reply() {
  Reply reply;
  reply.set("access-control-allow-methods", "*");
  reply.set("access-control-allow-headers", "*");
  return reply;
}

asio::awaitable<bool> handle(Connection& c, const http::request<http::string_body>& request) {
  RequestInfo req{request.method(), request.version(), request.keep_alive()};
  if (auto origin = request.find(http::field::origin); origin != request.end())
    req.from_page = request.count(http::field::origin) == 1 &&
                    std::string_view(origin->value().data(), origin->value().size()) == c.services->config.page_origin;
  const auto host_field = request.find(http::field::host);
  std::optional<std::string_view> host;
  if (host_field != request.end()) host = std::string_view(host_field->value().data(), host_field->value().size());
  if (request.count(http::field::host) > 1 || !host_allowed(host, req.version, c.port)) {
    Reply refused;
    refused.status = Status::forbidden;
    co_return co_await send_reply(c, refused, req);
  }

  const std::string_view target(request.target().data(), request.target().size());
  Route route = route_request(req.method, target, c.services->access_secret);
  switch (route.kind) {
    case RouteKind::forbidden: {
      Reply refused;
      refused.status = Status::forbidden;
      co_return co_await send_reply(c, refused, req);
    }
    case RouteKind::preflight:
      co_return co_await send_reply(c, preflight_reply(), req);
    case RouteKind::health:
      co_return co_await send_reply(c, health_handler(), req);
    case RouteKind::manifest: {
      Reply reply = co_await manifest_handler(c.services, std::move(route.file_id));
      co_return co_await send_reply(c, reply, req);
    }
    case RouteKind::stream: {
      std::optional<std::string> range;
      if (auto it = request.find(http::field::range); it != request.end())
        range = std::string(it->value().data(), it->value().size());
      StreamAnswer answer =
          co_await stream_handler(c.services, std::move(route.file_id), std::move(range), req.method == http::verb::head);
      co_return co_await send_stream(c, std::move(answer), req);
    }
    case RouteKind::method_not_allowed: {
      Reply reply;
      reply.status = Status::method_not_allowed;
      reply.set("allow", "GET,HEAD");
      co_return co_await send_reply(c, reply, req);
    }
    case RouteKind::bad_parameter:
      co_return co_await send_reply(
          c, error_response(Status::bad_request, "Invalid URL: path parameter is not valid UTF-8"), req);
    case RouteKind::not_found:
      break;
  }
  Reply missing;
  missing.status = Status::not_found;
  co_return co_await send_reply(c, missing, req);
}

// Leaves the table of open connections however the connection ends.
struct Admission {
  OpenConnections& table;
  std::uint64_t ticket;
  ~Admission() { table.leave(ticket); }
};

asio::awaitable<void> serve_connection(Services services, std::shared_ptr<OpenConnections> open, tcp::socket socket,
                                       std::uint16_t port) {
  auto connection = std::make_shared<Connection>(Connection{services, beast::tcp_stream(std::move(socket)), port});
  Connection& c = *connection;
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  // Asked by the table from another connection's thread: the close runs on this
  // connection's strand, where it cannot meet the coroutine half-way.
  OpenConnections::Closer closer = [strand, weak = std::weak_ptr<Connection>(connection)] {
    asio::post(strand, [weak] {
      if (auto conn = weak.lock()) conn->stream.close();
    });
  };
  const std::uint64_t ticket = open->admit(std::move(closer));
  if (ticket == 0) co_return;  // every connection is busy: this one is turned away
  Admission admission{*open, ticket};
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(services->config.max_request_body);
    c.stream.expires_after(services->config.request_timeout);
    open->set_idle(ticket, true);
    auto [ec, n] = co_await http::async_read(c.stream, buffer, parser, kTuple);
    open->set_idle(ticket, false);
    if (ec) {
      if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        // A request we cannot read at all: say so once, then hang up.
        c.stream.expires_after(std::chrono::seconds(5));
        Reply bad;
        bad.status = Status::bad_request;
        const RequestInfo req{http::verb::get, 11, false};
        co_await send_reply(c, bad, req);
      }
      break;
    }
    c.stream.expires_never();
    if (!co_await handle(c, parser.get())) break;
  }
  boost::system::error_code ignored;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> serve(Services services, std::shared_ptr<tcp::acceptor> acceptor, std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  auto open = std::make_shared<OpenConnections>(services->config.max_connections);
  for (;;) {
    // Each connection gets a strand: its socket, its timer and its handler never run at once.
    auto strand = asio::make_strand(executor);
    auto [ec, socket] = co_await acceptor->async_accept(strand, kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
        lg::error(kLog, "[streaming] server error: " + system_text(ec));
        co_return;
      }
      // Out of descriptors and the like: one connection lost, the server goes on after a breath.
      asio::steady_timer pause(executor, std::chrono::milliseconds(50));
      co_await pause.async_wait(kTuple);
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(strand, serve_connection(services, open, std::move(socket), port), asio::detached);
  }
}

}  // namespace

asio::awaitable<Result<std::uint16_t>> start_streaming_server(std::shared_ptr<const StreamingContext> context,
                                                              std::uint16_t port, StreamingServerOptions options) {
  if (!context || !options.network) co_return fail("streaming server needs a context and a network");
  auto executor = co_await asio::this_coro::executor;
  auto services = std::make_shared<StreamingServices>();
  services->context = context;
  services->network = std::move(options.network);
  services->config = options.config;
  services->counters = options.counters ? options.counters : std::make_shared<StreamingCounters>();
  services->executor = executor;
  services->road = ChunkRoad::for_store(context->data_dir);
  services->priority = std::make_shared<FetchPriority>();
  services->access_secret = options.access_secret.empty() ? process_access_secret() : options.access_secret;

  auto acceptor = std::make_shared<tcp::acceptor>(executor);
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  boost::system::error_code ec;
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return fail(system_text(ec));
  const auto local = acceptor->local_endpoint(ec);
  if (ec) co_return fail(system_text(ec));
  const std::uint16_t bound = local.port();

  lg::info(kLog, "[streaming] server started on http://127.0.0.1:" + std::to_string(bound) +
                     ", data_dir=" + libp2p::debug_quoted(context->data_dir.string()));
  asio::co_spawn(executor, serve(std::move(services), std::move(acceptor), bound), asio::detached);
  co_return bound;
}

}  // namespace vorsel::streaming

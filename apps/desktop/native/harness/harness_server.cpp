/*
 * Runs a small blocking HTTP server: run() accepts connections and gives each a detached thread,
 * where serve() reads requests in a loop, checks them and picks the handler. Bridge calls go
 * through invoke() to the command table or to the scripted shell operations, and native events
 * flow from the hub through serve_events(). The io_context is never run, since the socket calls
 * here are synchronous. stopping_ ties the threads together: stop() sets it first and then wakes
 * whatever is blocked, and the destructor waits until the thread count is zero.
 */
#include "apps/desktop/native/harness/harness_server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <algorithm>
#include <sstream>

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <openssl/crypto.h>

#include "apps/desktop/native/shell/asset_lookup.hpp"
#include "apps/desktop/native/shell/bridge_script.hpp"
#include "apps/desktop/native/shell/local_file_response.hpp"
#include "apps/desktop/native/shell/percent_encoding.hpp"

namespace vorsel::desktop::harness {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// 1,048,576 bytes; a longer body makes the read fail, which ends the connection without a reply.
constexpr std::size_t kMaxBody = 1 << 20;   // bridge requests are small JSON texts
constexpr auto kCommandTimeout = std::chrono::minutes(10);
// Also the unit of the idle count in serve_events(), so changing it changes how often keep-alive
// comments are sent.
constexpr auto kEventPoll = std::chrono::milliseconds(500);

// Replaces invalid UTF-8 instead of throwing: an exception leaving a connection's thread would end
// the whole process.
std::string dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Writes a whole response whose header is composed here; the body comes from `body`.
bool write_text(tcp::socket& socket, const std::string& text) {
  boost::system::error_code ec;
  asio::write(socket, asio::buffer(text), ec);
  return !ec;
}

std::string status_line(int status) {
  switch (status) {
    case 200: return "HTTP/1.1 200 OK\r\n";
    case 206: return "HTTP/1.1 206 Partial Content\r\n";
    case 400: return "HTTP/1.1 400 Bad Request\r\n";
    case 403: return "HTTP/1.1 403 Forbidden\r\n";
    case 404: return "HTTP/1.1 404 Not Found\r\n";
    case 416: return "HTTP/1.1 416 Range Not Satisfiable\r\n";
    // A status without a case above goes out as 500, so a new status from the local-file rule
    // needs its own case here.
    default: return "HTTP/1.1 500 Internal Server Error\r\n";
  }
}

// The value of `name` in a query string ("a=1&token=x"), undecoded.
std::optional<std::string_view> query_value(std::string_view query, std::string_view name) {
  // For "a=1&token=x" and the name "token", "a=1" is too short to match and the next pair gives
  // "x". The '=' must follow the name directly, so "tokens=x" does not match. The first match
  // wins, "token=" gives an empty value, and the result points into the caller's string.
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=')
      return pair.substr(name.size() + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// CRYPTO_memcmp takes the same time wherever the bytes differ. It needs equal lengths, so the
// sizes are compared first.
bool same_secret(std::string_view given, std::string_view expected) {
  return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

// Holds the whole file in memory; a file that cannot be opened reads as an empty string.
std::string read_small_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

HarnessServer::HarnessServer(HarnessOptions options, std::shared_ptr<SharedEngine> engine)
    : options_(std::move(options)),
      engine_(std::move(engine)),
      events_(std::make_shared<EventHub>()),
      commands_(std::make_unique<CommandTable>(engine_, options_.app_data_dir, events_)),
      ops_(options_.app_data_dir),
      acceptor_(io_) {
  // Must come before the first request, because serve() compares tokens against options_.token.
  if (options_.token.empty()) options_.token = shell::make_bridge_token();
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), options_.port);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
  // With port 0 the system picks the port at bind, so the real number is read back here. The page
  // origin below and the Host check both depend on it.
  port_ = acceptor_.local_endpoint().port();
  // The page comes from here, not from the window's scheme: let it read the stream answers.
  engine_->with_engine(
      [origin = "http://127.0.0.1:" + std::to_string(port_)](EngineHandle& e) { e.set_page_origin(origin); });
}

HarnessServer::~HarnessServer() {
  stop();
  {
    std::unique_lock lock(threads_mutex_);
    // Connection threads use this object's members, so nothing may be torn down before the count
    // is zero. A thread waiting for a command's reply is not woken by stop() and can hold this up
    // until the reply or the command timeout.
    threads_done_.wait(lock, [&] { return active_threads_ == 0; });
  }
  commands_.reset();
}

void HarnessServer::run() {
  while (!stopping_) {
    tcp::socket socket(io_);
    boost::system::error_code ec;
    acceptor_.accept(socket, ec);
    if (ec) {
      if (stopping_) break;
      continue;
    }
    {
      std::lock_guard lock(threads_mutex_);
      // Counted before the thread starts; if the thread counted itself, the destructor could see
      // zero while one was about to run.
      ++active_threads_;
    }
    std::thread([this, s = std::move(socket)]() mutable {
      serve(std::move(s));
      // Notifying under the lock keeps the destructor from going on, and destroying the condition
      // variable, before notify_all has returned.
      std::lock_guard lock(threads_mutex_);
      --active_threads_;
      threads_done_.notify_all();
    }).detach();
  }
}

void HarnessServer::stop() {
  // The exchange lets only the first call through, so the destructor can call stop() again without
  // harm.
  if (stopping_.exchange(true)) return;
  boost::system::error_code ec;
  // Wakes the blocked accept.
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  acceptor_.close(ec);
  events_->close();
  std::lock_guard lock(sockets_mutex_);
  for (int fd : open_sockets_) ::shutdown(fd, SHUT_RDWR);
}

void HarnessServer::serve(tcp::socket socket) {
  const int fd = socket.native_handle();
  {
    std::lock_guard lock(sockets_mutex_);
    // stop() sets the flag before it takes this lock. A connection therefore either sees the flag
    // here or is in the set by the time stop() shuts the sockets down, and cannot be missed.
    if (stopping_) return;
    open_sockets_.insert(fd);
  }
  // Lives across requests because a read may take in the start of the next request, while the
  // parser is made anew for each one.
  beast::flat_buffer buffer;
  const std::string origin = "http://127.0.0.1:" + std::to_string(port_);
  while (!stopping_) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxBody);
    boost::system::error_code ec;
    http::read(socket, buffer, parser, ec);
    if (ec) break;
    const auto& req = parser.get();
    std::string target(req.target());
    std::string query;
    if (auto q = target.find('?'); q != std::string::npos) {
      query = target.substr(q + 1);
      target.resize(q);
    }
    const bool keep_alive = req.keep_alive();

    const auto host = req.find(http::field::host);
    const bool bridge = target.starts_with("/__bridge/") || target.starts_with("/__asset/");
    // A view into the request or into query, both of which last for this turn of the loop. When
    // the header is present it alone counts, even if the query also has a token.
    std::optional<std::string_view> token;
    if (const auto h = req.find("x-vorsel-harness-token"); h != req.end())
      token = std::string_view(h->value().data(), h->value().size());
    else
      token = query_value(query, "token");
    // The Host rule covers page files too; the token is asked for only under the two bridge
    // prefixes, so the page itself loads without one.
    if (host == req.end() || !host_is_ours(std::string_view(host->value().data(), host->value().size())) ||
        (bridge && !(token && same_secret(*token, options_.token)))) {
      http::response<http::string_body> res{http::status::forbidden, req.version()};
      res.set(http::field::content_type, "text/plain");
      res.keep_alive(false);
      res.body() = "forbidden";
      res.prepare_payload();
      http::write(socket, res, ec);
      break;
    }

    if (target == "/__bridge/events" && req.method() == http::verb::get) {
      serve_events(socket);
      // The event stream is sent without a length, so only closing the connection can end it.
      break;
    }
    if (target.starts_with("/__asset/") && (req.method() == http::verb::get || req.method() == http::verb::head)) {
      const auto range = req.find(http::field::range);
      std::optional<std::string_view> range_header;
      if (range != req.end()) range_header = std::string_view(range->value().data(), range->value().size());
      // 9 is the length of "/__asset/", so "/__asset/%2Ftmp%2Fa.png" passes on "%2Ftmp%2Fa.png",
      // still encoded.
      if (!serve_asset(socket, target.substr(9), range_header, req.method() == http::verb::head, origin))
        break;
      if (!keep_alive) break;
      continue;
    }

    PageReply reply;
    if (target == "/__bridge/invoke" && req.method() == http::verb::post) {
      reply.body = dump(invoke(req.body()));
    } else if (target == "/__bridge/dialogs" && req.method() == http::verb::post) {
      // Parsing without exceptions turns bad JSON into a value that is not an object, which clears
      // the script; the reply is the same either way.
      ops_.set_dialog_script(nlohmann::json::parse(req.body(), nullptr, false));
      reply.body = R"({"ok":true})";
    } else if (target == "/__bridge/calls" && req.method() == http::verb::get) {
      reply.body = ops_.calls().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } else if (req.method() == http::verb::get || req.method() == http::verb::head) {
      // GET paths under /__bridge/ that match no case above also end up here and get the page.
      reply = page_file(target);
    } else {
      reply.status = 400;
      reply.content_type = "text/plain";
      reply.body = "unknown bridge request";
    }
    http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
    res.set(http::field::content_type, reply.content_type);
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(keep_alive);
    res.body() = std::move(reply.body);
    res.prepare_payload();
    http::write(socket, res, ec);
    if (ec || !keep_alive) break;
  }
  {
    std::lock_guard lock(sockets_mutex_);
    // Erased while the socket is still open. Once it closes, the system may give the same number
    // to a new connection, and stop() would then shut down the wrong one.
    open_sockets_.erase(fd);
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
}

nlohmann::ordered_json HarnessServer::invoke(const std::string& body) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  const nlohmann::json request = nlohmann::json::parse(body, nullptr, false);
  if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
    out["ok"] = false;
    out["error"] = "a bridge call is {cmd, args}";
    return out;
  }
  const std::string cmd = request["cmd"].get<std::string>();
  nlohmann::json args = request.contains("args") ? request["args"] : nlohmann::json::object();
  // Recorded before dispatch, so calls that fail or time out are listed too, and before args is
  // moved into the command below.
  ops_.record(cmd, args);
  CommandReply reply;
  if (CommandTable::is_command(cmd)) {
    // Shared with the callback because a reply may arrive after the wait below has given up; the
    // promise must still exist then. The wait turns the callback into a plain return value for
    // this connection's thread.
    auto promise = std::make_shared<std::promise<CommandReply>>();
    auto future = promise->get_future();
    commands_->invoke(cmd, std::move(args), [promise](CommandReply r) { promise->set_value(std::move(r)); });
    if (future.wait_for(kCommandTimeout) == std::future_status::ready)
      reply = future.get();
    else
      reply = CommandReply::failure("harness: no reply from " + cmd);
  } else {
    reply = ops_.invoke(cmd, args);
  }
  out["ok"] = reply.ok;
  if (reply.ok)
    out["value"] = std::move(reply.value);
  else
    out["error"] = std::move(reply.error);
  return out;
}

void HarnessServer::serve_events(tcp::socket& socket) {
  // Subscribed before the header is written, so an event emitted as soon as the reader sees the
  // stream open is already queued for it.
  auto subscription = events_->subscribe();
  if (write_text(socket,
                 "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                 "Connection: keep-alive\r\n\r\n: connected\n\n")) {
    int idle = 0;
    while (!stopping_) {
      auto line = subscription->next(kEventPoll);
      if (line) {
        idle = 0;
        // The JSON text has its newlines escaped, so one data line holds the whole event and the
        // blank line ends it.
        if (!write_text(socket, "data: " + *line + "\n\n")) break;
      } else if (++idle >= 30) {
        // A comment now and then finds readers that have gone away.
        idle = 0;
        if (!write_text(socket, ": keep-alive\n\n")) break;
      }
    }
  }
  events_->unsubscribe(subscription);
}

// The window's own local-file rule answers; only the transport differs.
bool HarnessServer::serve_asset(tcp::socket& socket, const std::string& encoded,
                                std::optional<std::string_view> range_header, bool head_only,
                                const std::string& origin) {
  // Built anew for each request, so a changed asset root applies from the next request on. With no
  // root from the command table, the scope is left as constructed.
  shell::LocalFileScope scope;
  if (const auto root = commands_->asset_scope()) scope.set_root(*root);
  const shell::LocalFileAnswer a = shell::answer_local_file(scope, "asset://localhost/" + encoded, range_header, origin);
  std::string head = status_line(a.status);
  for (const auto& [name, value] : a.headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  if (!write_text(socket, head)) return false;
  if (head_only) return true;
  std::vector<char> buf(1 << 16);
  // Sends at most 65,536 bytes at a time: with full reads, a body of 150,000 goes out as 65,536,
  // 65,536 and 18,928. Short reads are fine, since the position moves by what was actually read.
  for (std::uint64_t at = 0, total = a.body_length(); at < total;) {
    const long long n = shell::read_body(a, at, buf);
    // The header is already sent, so a body that ends early can only be signalled by giving up the
    // connection.
    if (n <= 0) return false;
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(buf.data(), static_cast<std::size_t>(n)), ec);
    if (ec) return false;
    at += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool HarnessServer::host_is_ours(std::string_view host) const {
  const std::string port = ":" + std::to_string(port_);
  return host == "127.0.0.1" + port || host == "localhost" + port;
}

HarnessServer::PageReply HarnessServer::page_file(const std::string& target) const {
  PageReply reply;
  const auto decoded = shell::percent_decode(target);
  // Dropping the leading slash matters, because joining an absolute path to the page folder would
  // replace the folder: "/js/a.js" becomes "js/a.js" under dist. A target that cannot be decoded
  // leaves this empty and gets index.html.
  std::filesystem::path rel = decoded ? std::filesystem::path(*decoded).relative_path() : std::filesystem::path();
  std::filesystem::path file = options_.dist / rel;
  std::error_code ec;
  // Looks at the decoded parts, so "%2e%2e" counts as ".." too, while a name such as "a..b" is
  // allowed.
  const bool climbs = std::any_of(rel.begin(), rel.end(), [](const auto& part) { return part == ".."; });
  if (!decoded || climbs || rel.empty() || !std::filesystem::is_regular_file(file, ec))
    file = options_.dist / "index.html";  // the page's own fallback: every other path is the page
  // Fails only when index.html itself is missing, for instance when the page has not been built.
  if (!std::filesystem::is_regular_file(file, ec)) {
    reply.status = 404;
    reply.content_type = "text/plain";
    reply.body = "no page at " + options_.dist.string();
    return reply;
  }
  reply.content_type = std::string(shell::content_type_for(file.string()));
  reply.body = read_small_file(file);
  return reply;
}

}  // namespace vorsel::desktop::harness

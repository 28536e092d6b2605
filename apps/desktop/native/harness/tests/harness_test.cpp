// The harness over real sockets on 127.0.0.1: page files, the bridge, dialogs, events, and
// the window's local-file rule (scope, ranges) behind its asset path.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "apps/desktop/native/harness/harness_server.hpp"

namespace vorsel::desktop::harness {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// The process id and the test's name keep parallel runs apart. Whatever an earlier run left under
// the same name is removed first, so each test starts from an empty folder.
fs::path temp_root(const char* tag) {
  fs::path p = fs::temp_directory_path() / ("vorsel-harness-" + std::to_string(::getpid()) + "-" + tag);
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// A running harness with a page folder; the engine is real but stays unstarted here.
class HarnessTest : public ::testing::Test {
 protected:
  // The page files are written before the server starts; each temporary stream closes at the end
  // of its statement, so the content is on disk by then. Port 0 lets the system choose a free
  // port, which the tests read back through server_->port(). run() blocks, hence the thread of its
  // own.
  void SetUp() override {
    root_ = temp_root(::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root_ / "dist" / "assets");
    std::ofstream(root_ / "dist" / "index.html") << "<!doctype html><title>desktop</title>";
    std::ofstream(root_ / "dist" / "assets" / "index.js") << "console.log(1)";
    server_ = std::make_unique<HarnessServer>(HarnessOptions{0, root_ / "dist", root_ / "app"});
    thread_ = std::thread([this] { server_->run(); });
  }
  // The order matters: stop() makes run() return, join() waits for that, and only then may the
  // server be destroyed, since the thread still uses it. The folder goes last, when no server can
  // read or write it.
  void TearDown() override {
    server_->stop();
    thread_.join();
    server_.reset();
    fs::remove_all(root_);
  }

  // The Host value carries the port as well, because the harness refuses a bare 127.0.0.1.
  std::string host() const { return "127.0.0.1:" + std::to_string(server_->port()); }

  // As the test's own page asks: its Host, and the token in a header.
  http::response<http::string_body> request(http::verb verb, const std::string& target, const std::string& body = "",
                                            const std::string& range = "") {
    return raw_request(verb, target, body, range, host(), server_->token());
  }
  // Sends one request over a fresh blocking connection and returns the parsed response, so no test
  // depends on a connection left by another. Host and token are free parameters, which lets a test
  // pose as a foreign page; an empty token or range leaves that header out altogether. A socket
  // error throws and fails the test.
  http::response<http::string_body> raw_request(http::verb verb, const std::string& target, const std::string& body,
                                                const std::string& range, const std::string& host,
                                                const std::string& token) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, host);
    if (!token.empty()) req.set("x-vorsel-harness-token", token);
    if (!range.empty()) req.set(http::field::range, range);
    req.body() = body;
    // Sets Content-Length from the body, so it has to follow the assignment of the body.
    req.prepare_payload();
    http::write(socket, req);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    return res;
  }
  // Expects status 200 even for a command that is refused: the bridge reports the outcome inside
  // the JSON, as "ok" with "value" or "error", and the callers check that part.
  nlohmann::json invoke(const std::string& cmd, nlohmann::json args = nlohmann::json::object()) {
    auto res = request(http::verb::post, "/__bridge/invoke", nlohmann::json{{"cmd", cmd}, {"args", args}}.dump());
    EXPECT_EQ(res.result_int(), 200);
    return nlohmann::json::parse(res.body());
  }

  fs::path root_;
  std::unique_ptr<HarnessServer> server_;
  // Runs server_->run() from SetUp until TearDown joins it; destroying a thread that is still
  // joinable would end the whole test program.
  std::thread thread_;
};

TEST_F(HarnessTest, ServesThePageWithItsFallback) {
  auto res = request(http::verb::get, "/");
  EXPECT_EQ(res.body(), "<!doctype html><title>desktop</title>");
  EXPECT_EQ(res[http::field::content_type], "text/html");
  res = request(http::verb::get, "/assets/index.js");
  EXPECT_EQ(res.body(), "console.log(1)");
  EXPECT_EQ(res[http::field::content_type], "text/javascript");
  // No such file exists, so the page itself is returned and can handle the route in the browser.
  EXPECT_EQ(request(http::verb::get, "/settings/deep").body(), "<!doctype html><title>desktop</title>");
  // Decodes to /../../etc/passwd; the answer has to be the page, not a file above the dist folder.
  EXPECT_EQ(request(http::verb::get, "/%2E%2E/%2E%2E/etc/passwd").body(), "<!doctype html><title>desktop</title>");
}

TEST_F(HarnessTest, BridgeRoutesCommandsAndShellOperations) {
  // Nothing has been saved in this fresh data folder yet, so loading succeeds with null instead of
  // failing.
  EXPECT_EQ(invoke("config_load"), (nlohmann::json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(invoke("engine_status")["value"]["started"], false);
  // Command names are case-sensitive, and an unknown name without the "plugin:" prefix gets a
  // different error from a plugin call that is not allowed.
  EXPECT_EQ(invoke("config_Load")["error"], "Command config_Load not found");
  EXPECT_EQ(invoke("plugin:fs|read_file", {{"path", "/etc/passwd"}})["error"], "plugin:fs|read_file not allowed");
  EXPECT_EQ(invoke("plugin:window|close")["error"], "plugin:window|close not allowed");
  EXPECT_EQ(invoke("plugin:menu|new")["error"], "plugin:menu|new not supported by this shell");
  EXPECT_EQ(invoke("plugin:path|resolve_directory", {{"directory", "AppData"}})["value"], (root_ / "app").string());
  EXPECT_EQ(invoke("plugin:path|join", {{"paths", {"/a", "b", "c.json"}}})["value"], "/a/b/c.json");
  EXPECT_EQ(invoke("plugin:os|platform")["value"], "linux");
  const auto id1 = invoke("plugin:event|listen", {{"event", "engine:log"}, {"handler", 1}})["value"];
  const auto id2 = invoke("plugin:event|listen", {{"event", "upload:progress"}, {"handler", 2}})["value"];
  // Each registration needs its own id, or unlistening one event could not be told from the other.
  EXPECT_TRUE(id1.is_number() && id2.is_number() && id1 != id2);
  EXPECT_TRUE(invoke("plugin:process|restart")["ok"]);

  // A body that is not JSON gets an answer with ok false, and the count below shows that it is not
  // recorded as a call.
  auto bad = request(http::verb::post, "/__bridge/invoke", "not json");
  EXPECT_EQ(nlohmann::json::parse(bad.body())["ok"], false);

  const auto calls = nlohmann::json::parse(request(http::verb::get, "/__bridge/calls").body());
  // Twelve invoke() calls were made above, the refused ones included. The malformed post and this
  // read of the list add nothing, so restart sits at index 11.
  ASSERT_EQ(calls.size(), 12u);
  EXPECT_EQ(calls[0]["cmd"], "config_load");
  EXPECT_EQ(calls[11]["cmd"], "plugin:process|restart");
}

// Runs a table of target, Host and token against the expected status. The Host is checked for
// every target, even the plain page, while the token is needed for the bridge and the assets and
// may come from the header or the query.
TEST_F(HarnessTest, OnlyTheTestThatStartedItIsAnswered) {
  const std::string token = server_->token();
  ASSERT_EQ(token.size(), 64u);
  const std::string invoke_body = R"({"cmd":"engine_status","args":{}})";
  struct Case {
    std::string target, host, token;
    int status;
  } cases[] = {
      {"/__bridge/invoke", host(), token, 200},
      {"/__bridge/invoke", host(), "", 403},                              // no token
      {"/__bridge/invoke", host(), std::string(64, '0'), 403},            // wrong token
      {"/__bridge/invoke", host(), token.substr(1), 403},                 // a prefix
      {"/__bridge/invoke?token=" + token, host(), "", 200},                // in the query
      {"/__bridge/invoke", "evil.example:" + std::to_string(server_->port()), token, 403},  // rebinding
      {"/__bridge/invoke", "127.0.0.1", token, 403},                       // another port's Host
      {"/", "evil.example", "", 403},                                      // even the page
      {"/", host(), "", 200},                                              // the page needs no token
      {"/__asset/%2Fetc%2Fpasswd", host(), "", 403},
  };
  for (const auto& c : cases) {
    // The invoke target is posted with a real command, so a wrongly accepted request would show up
    // in the recorded calls; the other targets are plain reads.
    const auto verb = c.target.starts_with("/__bridge/invoke") ? http::verb::post : http::verb::get;
    const auto res = raw_request(verb, c.target, verb == http::verb::post ? invoke_body : "", "", c.host, c.token);
    EXPECT_EQ(res.result_int(), c.status) << c.target << " host " << c.host << " token " << c.token;
  }
  // Nothing the refused calls asked for was done.
  const auto calls = nlohmann::json::parse(request(http::verb::get, "/__bridge/calls").body());
  // Two rows reach the bridge with status 200, the header token and the query token, and only
  // those two are recorded.
  EXPECT_EQ(calls.size(), 2u) << calls;
}

// The script holds one queue of answers for each kind of dialog, used in order. An answer may be
// one path or a list of paths, and an exhausted queue answers null, which is also what a cancelled
// dialog looks like to the page.
TEST_F(HarnessTest, DialogsAnswerFromTheScriptThenNull) {
  request(http::verb::post, "/__bridge/dialogs",
          R"({"open": ["/picked", ["/a", "/b"]], "save": ["/saved.mp3"]})");
  EXPECT_EQ(invoke("plugin:dialog|open", {{"options", {{"directory", true}}}})["value"], "/picked");
  EXPECT_EQ(invoke("plugin:dialog|open", {{"options", {{"multiple", true}}}})["value"], nlohmann::json({"/a", "/b"}));
  EXPECT_TRUE(invoke("plugin:dialog|open")["value"].is_null());
  EXPECT_EQ(invoke("plugin:dialog|save")["value"], "/saved.mp3");
  EXPECT_TRUE(invoke("plugin:dialog|save")["value"].is_null());
}

// Opens the event stream by hand on a raw socket, because the response has no end that a
// whole-message read could wait for. The token travels in the query here.
TEST_F(HarnessTest, EventsArriveOnTheStream) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
  const std::string get = "GET /__bridge/events?token=" + server_->token() + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
  asio::write(socket, asio::buffer(get));
  std::string data;
  // Waiting for the greeting makes sure the stream is open before the command below raises its
  // event.
  asio::read_until(socket, asio::dynamic_buffer(data), ": connected\n\n");
  EXPECT_NE(data.find("text/event-stream"), std::string::npos);

  const nlohmann::json cfg = {{"data_dir", "/d"}, {"quota_bytes", 1}, {"bootstrap_addrs", nlohmann::json::array()},
                              {"listen_port", 0}};
  EXPECT_TRUE(invoke("config_save", {{"cfg", cfg}})["ok"]);
  // read_until looks first at what the string already holds, so without this it would find the
  // greeting's blank line and return at once. The event is not lost: it waits in the socket until
  // read.
  data.clear();
  asio::read_until(socket, asio::dynamic_buffer(data), "\n\n");
  const std::string want = "data: " +
                           nlohmann::json{{"event", "engine:log"},
                                          {"payload", "config saved: " + (root_ / "app" / "config.json").string()}}
                               .dump() +
                           "\n\n";
  // read_until may take in more than the first event, so only the expected length is compared.
  EXPECT_EQ(data.substr(0, want.size()), want);
}

// While the engine is stopped there is no downloads folder to serve from, so an absolute path, one
// with ".." and a relative one are all refused with 403.
TEST_F(HarnessTest, AssetsAreRefusedBeforeTheEngineRuns) {
  std::ofstream(root_ / "app" / "x") << "";
  const std::string config = "/__asset/" + std::string("%2Fetc%2Fpasswd");
  EXPECT_EQ(request(http::verb::get, config).result_int(), 403);
  EXPECT_EQ(request(http::verb::get, "/__asset/%2Ftmp%2F..%2Fetc%2Fpasswd").result_int(), 403);
  EXPECT_EQ(request(http::verb::get, "/__asset/relative").result_int(), 403);
}

// With the engine started, its downloads folder is served, with ranges, and nothing else.
TEST_F(HarnessTest, AssetsOfTheRunningEnginesDownloadsFolder) {
  const fs::path data = root_ / "app" / "storage";
  const nlohmann::json cfg = {{"data_dir", data.string()}, {"quota_bytes", 1 << 30},
                              {"bootstrap_addrs", nlohmann::json::array()}, {"listen_port", 0}};
  const auto started = invoke("engine_start_with_config", {{"cfg", cfg}});
  // Stops the test here on failure, since everything below relies on the downloads folder that
  // starting the engine creates.
  ASSERT_TRUE(started["ok"]) << started;
  const fs::path downloads = data / "downloads";
  std::string content;
  // The repeating alphabet ties a byte to its offset, so a range cut at the wrong place shows:
  // byte 900 is 'q', as 900 % 26 is 16.
  for (int i = 0; i < 1000; ++i) content += static_cast<char>('a' + i % 26);
  std::ofstream(downloads / "Song - abc.mp3", std::ios::binary) << content;
  // A sibling whose name begins with "downloads" would pass a plain text prefix test; only a
  // comparison by components refuses it.
  fs::create_directories(data / "downloads-x");
  std::ofstream(data / "downloads-x" / "a.mp3") << "x";

  // Encodes the slashes too, so the whole absolute path travels as a single segment after
  // /__asset/.
  const auto url = [](const fs::path& p) {
    std::string out = "/__asset/";
    for (unsigned char c : p.string()) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
        out += static_cast<char>(c);
      } else {
        // Room for '%', two hex digits and the closing NUL. The unsigned char above keeps bytes
        // over 127 from printing as longer negative values.
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        out += buf;
      }
    }
    return out;
  };
  const std::string song = url(downloads / "Song - abc.mp3");
  auto whole = request(http::verb::get, song);
  EXPECT_EQ(whole.result_int(), 200);
  EXPECT_EQ(whole.body(), content);
  EXPECT_EQ(whole[http::field::content_type], "audio/mpeg");
  EXPECT_EQ(whole[http::field::access_control_allow_origin], "http://127.0.0.1:" + std::to_string(server_->port()));

  // The last 100 of 1000 bytes start at offset 900, and both ends in Content-Range are inclusive.
  auto tail = request(http::verb::get, song, "", "bytes=-100");
  EXPECT_EQ(tail.result_int(), 206);
  EXPECT_EQ(tail.body(), content.substr(900));
  EXPECT_EQ(tail[http::field::content_range], "bytes 900-999/1000");

  // Two ranges call for a multipart body with a Content-Range for each part; the open end of
  // "998-" becomes 999.
  auto multi = request(http::verb::get, song, "", "bytes=0-1,998-");
  EXPECT_EQ(multi.result_int(), 206);
  EXPECT_TRUE(std::string(multi[http::field::content_type]).starts_with("multipart/byteranges; boundary="));
  EXPECT_NE(multi.body().find("Content-Range: bytes 998-999/1000\r\n\r\n" + content.substr(998)), std::string::npos);

  // A well-formed range past the end is answered with 416 and the real size, not with the whole
  // file.
  auto beyond = request(http::verb::get, song, "", "bytes=5000-");
  EXPECT_EQ(beyond.result_int(), 416);
  EXPECT_EQ(beyond[http::field::content_range], "bytes */1000");

  // Inside the folder a missing file is told apart with 404; outside it the answer is 403.
  EXPECT_EQ(request(http::verb::get, url(downloads / "missing.mp3")).result_int(), 404);
  EXPECT_EQ(request(http::verb::get, url(data / "downloads-x" / "a.mp3")).result_int(), 403);
  EXPECT_EQ(request(http::verb::get, url(root_ / "app" / "config.json")).result_int(), 403);
  // Climbs from app/storage/downloads back to app/config.json, the file refused by its direct path
  // just above.
  EXPECT_EQ(request(http::verb::get, url(downloads) + "%2F..%2F..%2Fconfig.json").result_int(), 403);
  EXPECT_EQ(request(http::verb::get, url(fs::path(::getenv("HOME") ? ::getenv("HOME") : "/root"))).result_int(), 403);
}

}  // namespace
}  // namespace vorsel::desktop::harness

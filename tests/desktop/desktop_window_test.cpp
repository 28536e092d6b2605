// The real window (shell_probe, a test-only build of the shell) under the virtual X server.
#include <arpa/inet.h>
#include <cairo.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "apps/desktop/native/shell/asset_lookup.hpp"
#include "apps/desktop/native/shell/content_security_policy.hpp"
#include "probe_fixture.hpp"

namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using probe_test::ProbeRun;

// The fixture adds only the name prefix it hands to ProbeWindowTest. Each test builds its tree
// under root_, then launches one probe with run_probe, and the page's answers come back as
// run.results, one entry per --eval in the order given.
class DesktopWindowTest : public probe_test::ProbeWindowTest {
 protected:
  DesktopWindowTest() : ProbeWindowTest("vorsel-window-") {}
};

// A tiny HTTP/1.1 server on 127.0.0.1 standing in for the streaming server.
class LoopbackServer {
 public:
  // Bind and listen are finished before the thread starts and before port() can be read, so a
  // client that connects straight after construction waits in the backlog instead of being turned
  // away.
  LoopbackServer() {
    // SOCK_CLOEXEC keeps the listening socket out of any program the test process executes. An
    // inherited copy would hold the port open after this object is gone.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves sin_port at 0, which asks the kernel for a free port. Tests that
    // run side by side therefore cannot collide on a fixed one.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    // The kernel picked the port at bind, so it has to be read back from the socket. It arrives in
    // network byte order.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  // The order matters. stop_ is set first, then shutdown makes the blocked accept4 fail, and
  // loop() sees the flag and returns. With the flag set later, the loop could take the failure for
  // a passing one and call accept4 again. The join comes last because the thread uses the members.
  ~LoopbackServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  // May be called while the server is running, which the tests use as a signal to the page: a path
  // answers 404 until it is served and 200 from then on. A second call for the same path replaces
  // the earlier answer. The path is compared exactly, query string included.
  void serve(std::string path, std::string type, std::string body) {
    std::lock_guard l(m_);
    files_[path] = {std::move(type), std::move(body)};
  }
  // Counts requests for the path whether they were answered with 200 or 404. A path that was never
  // asked for gives 0, because operator[] inserts a zero entry; that insertion is also why the
  // method is not const.
  int hits(const std::string& path) {
    std::lock_guard l(m_);
    return hits_[path];
  }
  int port() const { return port_; }

 private:
  // Handles one connection at a time and one request per connection. The method and the headers
  // are ignored, so a Range request also gets the whole body with status 200.
  void loop() {
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // A failed accept ends the thread only when the destructor has asked for it; otherwise the
      // loop tries again.
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      std::string req;
      char buf[2048];
      // Reads up to the blank line that ends the headers, since a request can arrive in several
      // pieces. A client that hangs up early breaks out with whatever has come so far.
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      // Cuts the path out of the request line. In "GET /away HTTP/1.1" the spaces are at 3 and 9,
      // so substr(4, 5) gives "/away". A request with no space at all yields an empty path, which
      // ends in the 404 branch unless an empty path was served.
      const auto sp1 = req.find(' '), sp2 = req.find(' ', sp1 + 1);
      const std::string path = sp1 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
      std::string head, body;
      {
        // The lock covers the count and the copy of the answer, but not the sending, so serve()
        // and hits() on the test's thread never wait for a slow client.
        std::lock_guard l(m_);
        // Counted before the answer goes out, so once the page has seen a response the count
        // already includes it.
        ++hits_[path];
        if (auto it = files_.find(path); it != files_.end()) {
          body = it->second.second;
          head = "HTTP/1.1 200 OK\r\nContent-Type: " + it->second.first + "\r\n";
        } else {
          head = "HTTP/1.1 404 Not Found\r\n";
        }
      }
      head += "Access-Control-Allow-Origin: *\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\nConnection: close\r\n\r\n";
      const std::string all = head + body;
      size_t off = 0;
      // send may accept only part of the data, so the rest is sent from the offset reached.
      // MSG_NOSIGNAL turns a connection closed by the client into an error return; without it
      // SIGPIPE would end the whole test program.
      while (off < all.size()) {
        const ssize_t n = ::send(c, all.data() + off, all.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor writes it on the test's thread while loop() reads it on its own.
  std::atomic<bool> stop_{false};
  // Started in the constructor's body, when the members declared below it are already built.
  // Starting it in an initialiser would let loop() reach m_ and the maps too early.
  std::thread thread_;
  // Guards files_ and hits_. fd_ and port_ need no lock for loop()'s sake, being set before the
  // thread exists.
  std::mutex m_;
  // Path to content type and body, in that order.
  std::map<std::string, std::pair<std::string, std::string>> files_;
  std::map<std::string, int> hits_;
};

// Builds a complete WAV file in memory: a 44-byte header and then mono 16-bit samples at 8000 per
// second. One second is 44 + 16000 = 16044 bytes. The same argument gives the same bytes, so a
// test can call it again to get the expected content.
std::string wav_tone(int seconds) {
  const int rate = 8000, n = rate * seconds;
  std::string s;
  // WAV numbers are little-endian. Writing them byte by byte gives that order whatever the host's
  // own is.
  auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff); };
  auto u16 = [&](uint16_t v) { s += static_cast<char>(v & 0xff); s += static_cast<char>(v >> 8); };
  s += "RIFF";
  // The RIFF size leaves out the first 8 bytes of the file (the tag and this number), hence 36 +
  // data and not 44 + data. For one second that is 16036.
  u32(36 + n * 2);
  s += "WAVEfmt ";
  // The format chunk: 16 bytes long, PCM, one channel, the sample rate, bytes per second, 2 bytes
  // per frame and 16 bits per sample. A change to the channels or the sample width has to be
  // carried through all of these and the two size fields.
  u32(16); u16(1); u16(1); u32(rate); u32(rate * 2); u16(2); u16(16);
  s += "data";
  u32(n * 2);
  // A 440 Hz sine with a peak of 3000, well inside the 16-bit range. The value goes through
  // int16_t first so that negative samples keep their two's complement bits: -1 is written as ff
  // ff.
  for (int i = 0; i < n; ++i) u16(static_cast<uint16_t>(static_cast<int16_t>(3000 * std::sin(i * 2 * M_PI * 440 / rate))));
  return s;
}

// Gives the digest in the form a content security policy expects, single quotes included, so the
// result can be compared directly with the policy text and with the string the page builds.
std::string sha256_source(const std::string& bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  // 32 digest bytes become 44 base64 characters, and EVP_EncodeBlock adds a terminating zero, so
  // 64 bytes are enough and the buffer can be read as a C string.
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, d, sizeof d);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

TEST_F(DesktopWindowTest, OpensWithThePageAndServesThePolicyWithTheScriptDigest) {
  const fs::path shot = root_ / "window.png";
  // The first script reads what the page sees of itself; the second fetches the page and its
  // module script and hashes the script bytes as delivered. --shrink is listed after both because
  // the first must measure the window at its opening size.
  const auto run = run_probe({"--eval", script(R"JS(
    return { title: document.title, href: location.href, bridge: typeof window.__VORSEL__,
             platform: window.__VORSEL__.os.platform, w: innerWidth, h: innerHeight,
             root: !!document.getElementById("root") };
  )JS"), "--eval", script(R"JS(
    const page = await fetch("/index.html");
    const src = document.querySelector('script[type="module"]').getAttribute("src");
    const js = await fetch(src);
    const bytes = new Uint8Array(await js.clone().arrayBuffer());
    const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
    let bin = ""; for (const b of digest) bin += String.fromCharCode(b);
    const root = await fetch("/");
    const fallback = await fetch("/no/such/page");
    return { csp: page.headers.get("content-security-policy"), pageType: page.headers.get("content-type"),
             src, jsType: js.headers.get("content-type"), jsCsp: js.headers.get("content-security-policy"),
             digest: "'sha256-" + btoa(bin) + "'", same: (await root.text()) === (await page.clone().text()),
             fallbackType: fallback.headers.get("content-type") };
  )JS"), "--shrink", "--screenshot", shot.string(), "--close"});
  // These two assertions stop the test with the probe's whole output when the run failed. Without
  // them, results.at() below would throw on a missing entry and hide the cause.
  ASSERT_EQ(run.exit_code, 0) << run.all();
  ASSERT_TRUE(run.errors.empty()) << run.all();
  EXPECT_TRUE(run.saw("PROBE-WINDOW Vorsel 1200x800")) << run.all();
  EXPECT_TRUE(run.saw("PROBE-SHRUNK 900x600")) << run.all();

  const json& opened = run.results.at(0);
  EXPECT_EQ(opened["title"], "desktop");
  EXPECT_EQ(opened["href"], "vorsel://localhost/index.html");
  EXPECT_EQ(opened["bridge"], "object");
  EXPECT_EQ(opened["platform"], "linux");
  EXPECT_EQ(opened["w"], 1200);
  EXPECT_EQ(opened["h"], 800);
  EXPECT_EQ(opened["root"], true);

  const json& served = run.results.at(1);
  const std::string digest = served["digest"];
  const std::string_view sources[] = {digest};
  // The expected header comes from the shell's own policy_header, fed with the digest the page
  // computed. It matches only if the shell hashed the very bytes it delivered.
  EXPECT_EQ(served["csp"], vorsel::desktop::shell::policy_header(vorsel::desktop::shell::kContentSecurityPolicy, sources));
  // States the script-src text literally as well, so a mistake in policy_header, which the check
  // above also relies on, cannot cancel itself out.
  EXPECT_NE(served["csp"].get<std::string>().find("script-src 'self' 'unsafe-inline' " + digest), std::string::npos);
  EXPECT_EQ(served["pageType"], "text/html");
  EXPECT_EQ(served["jsType"], "text/javascript");
  // The policy travels with the page only; a header missing from the script's response reads as
  // null.
  EXPECT_TRUE(served["jsCsp"].is_null());
  // "/" must deliver the same text as /index.html, and the next check shows that an unknown path
  // is answered with an HTML page too.
  EXPECT_EQ(served["same"], true);
  EXPECT_EQ(served["fallbackType"], "text/html");
  // The digest the page computed is that of the inflated embedded script.
  const auto* js = vorsel::desktop::shell::find_asset(vorsel::desktop::shell::embedded_assets(),
                                                      served["src"].get<std::string>());
  // Fatal, because the next line dereferences the asset. The key is the src attribute exactly as
  // it stands in the page.
  ASSERT_NE(js, nullptr);
  const std::string served_js = *vorsel::desktop::shell::inflate(*js);
  EXPECT_EQ(sha256_source(served_js), digest);
  // The build's bootstrap address stands in the script in place of the page's stand-in.
  EXPECT_NE(served_js.find(VORSEL_TEST_BOOTSTRAP_ADDR), std::string::npos);
  EXPECT_EQ(served_js.find(VORSEL_PAGE_BOOTSTRAP_ADDR), std::string::npos);

  std::ifstream png(shot, std::ios::binary);
  // A PNG starts with one non-text byte followed by the letters PNG, so the comparison begins at
  // the second byte. The buffer is zeroed so that a missing or short file gives a clean mismatch.
  char magic[8] = {};
  png.read(magic, 8);
  EXPECT_EQ(std::string(magic + 1, 3), "PNG") << "screenshot at " << shot;
  // Leaves a copy beside the probe binary for people to look at. The error code overload is used
  // so that a failed copy neither throws nor fails the test.
  const fs::path keep = fs::path(VORSEL_SHELL_PROBE).parent_path() / "desktop-window.png";
  std::error_code ec;
  fs::copy_file(shot, keep, fs::copy_options::overwrite_existing, ec);
}

TEST_F(DesktopWindowTest, TheBridgeAnswersByThePermissionTable) {
  // settle() turns a rejected call into an object with err, so a single script can collect
  // refusals and successes together. The iframe loads the same page as the top frame, and is
  // awaited before the answers are gathered.
  const auto run = run_probe({"--eval", script(R"JS(
    const V = window.__VORSEL__;
    const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
    const frame = document.createElement("iframe");
    frame.src = "/index.html";
    await new Promise((r) => { frame.onload = r; document.body.appendChild(frame); });
    return {
      menu: await settle(V.invoke("plugin:menu|new", {})),
      fsRead: await settle(V.invoke("plugin:fs|read_text_file", { path: "/etc/passwd" })),
      log: await settle(V.invoke("plugin:log|log", { message: "x" })),
      close: await settle(V.invoke("plugin:window|close", {})),
      appData: await settle(V.invoke("plugin:path|resolve_directory", { directory: "AppData" })),
      join: await settle(V.invoke("plugin:path|join", { paths: ["/a", "b"] })),
      listen: await settle(V.invoke("plugin:event|listen", { event: "engine:log", target: { kind: "Any" }, handler: V.transformCallback(() => {}) })),
      command: await settle(V.invoke("config_load", {})),
      forged: JSON.parse(await window.webkit.messageHandlers.vorsel.postMessage(JSON.stringify({ token: "0".repeat(64), cmd: "plugin:path|join", args: { paths: ["/x"] } }))),
      frameBridge: typeof frame.contentWindow.__VORSEL__,
      popup: window.open("vorsel://localhost/index.html") === null,
      src: V.convertFileSrc("/tmp/a b.mp4"),
      asset: (await fetch(V.convertFileSrc("/etc/hostname"))).status,
    };
  )JS"), "--close"});
  ASSERT_EQ(run.exit_code, 0) << run.all();
  ASSERT_TRUE(run.errors.empty()) << run.all();
  const json& r = run.results.at(0);
  // Two kinds of refusal are told apart here: "not supported by this shell" for the menu call and
  // "not allowed" for the others. The texts are compared in full, so rewording them in the shell
  // breaks these checks.
  EXPECT_EQ(r["menu"]["err"], "plugin:menu|new not supported by this shell");
  EXPECT_EQ(r["fsRead"]["err"], "plugin:fs|read_text_file not allowed");
  EXPECT_EQ(r["log"]["err"], "plugin:log|log not allowed");
  EXPECT_EQ(r["close"]["err"], "plugin:window|close not allowed");
  // The data folder resolves beneath root_, so the run leaves the user's real one alone.
  EXPECT_EQ(r["appData"]["ok"], (root_ / "xdg-data" / "io.vorsel.desktop").string());
  EXPECT_EQ(r["join"]["ok"], "/a/b");
  EXPECT_TRUE(r["listen"]["ok"].is_number());
  // Only the shape is checked. A build without the command table answers config_load with an error
  // string, and both outcomes show that the call passed the permission check or was answered in
  // words.
  EXPECT_TRUE(r["command"].contains("ok") || r["command"]["err"].is_string()) << r["command"];
  // This call bypasses the bridge object and posts straight to the message handler. The refusal
  // comes back as an ordinary reply with ok false, not as a rejected promise.
  EXPECT_EQ(r["forged"], json({{"ok", false}, {"error", "bridge call refused"}}));
  // A frame showing the very same page gets no bridge; only the top frame has one, as the first
  // test shows.
  EXPECT_EQ(r["frameBridge"], "undefined");
  EXPECT_EQ(r["popup"], true);
  // The whole path is encoded as a single component, so its slashes become %2F and the space
  // becomes %20.
  EXPECT_EQ(r["src"], "asset://localhost/%2Ftmp%2Fa%20b.mp4");
  EXPECT_EQ(r["asset"], 403);  // nothing in scope before the engine runs
}

TEST_F(DesktopWindowTest, LoopbackImagesAreBlockedWhileLoopbackMediaPlays) {
  LoopbackServer server;
  server.serve("/stream/tone.wav", "audio/wav", wav_tone(2));
  // A valid image really is on offer, so the error event in the page cannot be put down to a
  // missing or broken file.
  server.serve("/stream/pixel.svg", "image/svg+xml",
               "<svg xmlns='http://www.w3.org/2000/svg' width='1' height='1'/>");
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  // json(...).dump() produces a quoted and escaped JavaScript string literal, which is how C++
  // values get into the scripts throughout. Each load resolves on success and on error alike, so a
  // refusal comes back as a value and does not leave the script hanging. Playback counts as moving
  // once currentTime passes 0, within 20 s.
  const auto run = run_probe({"--eval", script(R"JS(
    const base = )JS" + json(base).dump() + R"JS(;
    const image = await new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve("loaded");
      img.onerror = () => resolve("blocked");
      img.src = base + "/stream/pixel.svg";
    });
    const audio = document.createElement("audio");
    audio.muted = true;
    document.body.appendChild(audio);
    const meta = await new Promise((resolve) => {
      audio.onloadedmetadata = () => resolve({ duration: audio.duration });
      audio.onerror = () => resolve({ error: audio.error && audio.error.code });
      audio.src = base + "/stream/tone.wav";
    });
    let played = "no";
    try { await audio.play(); played = "yes"; } catch (e) { played = String(e); }
    const moved = await new Promise((resolve) => {
      const t0 = Date.now();
      const tick = () => audio.currentTime > 0 ? resolve(true) : Date.now() - t0 > 20000 ? resolve(false) : setTimeout(tick, 50);
      tick();
    });
    return { image, meta, played, moved };
  )JS"), "--close"});
  ASSERT_EQ(run.exit_code, 0) << run.all();
  ASSERT_TRUE(run.errors.empty()) << run.all();
  const json& r = run.results.at(0);
  EXPECT_EQ(r["image"], "blocked");
  EXPECT_EQ(server.hits("/stream/pixel.svg"), 0);  // refused before any request
  // Fatal, since a load error leaves an error field in place of duration and the conversion to
  // double below would then throw.
  ASSERT_TRUE(r["meta"].contains("duration")) << r;
  EXPECT_NEAR(r["meta"]["duration"].get<double>(), 2.0, 0.1);
  EXPECT_EQ(r["played"], "yes") << r;
  EXPECT_EQ(r["moved"], true) << r;
  // At least one and not exactly one, because a media player is free to ask for the same file
  // several times.
  EXPECT_GE(server.hits("/stream/tone.wav"), 1);
}

TEST_F(DesktopWindowTest, TheTopFrameStaysOnThePage) {
  LoopbackServer server;
  server.serve("/away", "text/html", "<html><body>elsewhere</body></html>");
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  // The script waits 3 s after asking for the navigation and then reports its address. Had the
  // page been replaced, the script and its answer would have gone with it, so a result that
  // arrives at all is part of the proof.
  const auto run = run_probe({"--eval", script(R"JS(
    location.href = )JS" + json(base + "/away").dump() + R"JS(;
    await new Promise((r) => setTimeout(r, 3000));
    return { href: location.href, bridge: typeof window.__VORSEL__ };
  )JS"), "--close"});
  ASSERT_EQ(run.exit_code, 0) << run.all();
  ASSERT_TRUE(run.errors.empty()) << run.all();
  EXPECT_EQ(run.results.at(0)["href"], "vorsel://localhost/index.html");
  EXPECT_EQ(run.results.at(0)["bridge"], "object");
  // The warning must name the refused address in full. This shows that the navigation was
  // attempted and turned down, not merely still pending when the 3 s ran out.
  EXPECT_NE(run.all().find("[vorsel_desktop::shell][WARN] navigation away from the page refused: " + base + "/away"),
            std::string::npos)
      << run.all();
}

// The page waits for "/__seen", which the test serves once the probe printed `line`.
std::string wait_until_seen_js(const std::string& base) {
  // The returned text declares seenAt and seen, so it can be inserted once per script, and only
  // where await is allowed. The server answers 404 until the test serves the path, so the poll
  // repeats every 100 ms. It gives up after 60 s, below the 90 s its callers pass to run_probe, so
  // a line that never appears comes back as seen being false.
  return "const seenAt = " + json(base + "/__seen").dump() + R"JS(;
    const seen = await new Promise((resolve) => {
      const t0 = Date.now();
      const poll = async () => {
        try { if ((await fetch(seenAt)).ok) return resolve(true); } catch (e) {}
        Date.now() - t0 > 60000 ? resolve(false) : setTimeout(poll, 100);
      };
      poll();
    });
  )JS";
}

TEST_F(DesktopWindowTest, ARemoteAddressIsRefusedBeforeAnyRequestGoesOut) {
  LoopbackServer server;
  server.serve("/away", "text/html", "<html><body>elsewhere</body></html>");
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  // A name, not the streaming server's address: to the window it is somewhere else.
  const std::string away = "http://localhost:" + std::to_string(server.port()) + "/away";
  const std::string refused = "[vorsel_desktop::shell][WARN] navigation away from the page refused: " + away;
  // The navigation goes to the host name while the polling uses 127.0.0.1. Both reach the same
  // server on the same port, so a request that slipped out to /away would be counted.
  const auto run = run_probe({"--eval", script(R"JS(
    location.href = )JS" + json(away).dump() + ";\n" + wait_until_seen_js(base) + R"JS(
    return { seen, href: location.href };
  )JS"), "--close"}, 90s, [&](const std::string& line, pid_t) {
    // Runs while the probe is still going: the refusal in its output makes the server answer
    // /__seen, and that lets the waiting page finish. serve() takes the lock, so this may overlap
    // with a request in progress.
    if (line.find(refused) != std::string::npos) server.serve("/__seen", "text/plain", "yes");
  });
  ASSERT_EQ(run.exit_code, 0) << run.all();
  ASSERT_TRUE(run.errors.empty()) << run.all();
  EXPECT_EQ(run.results.at(0)["seen"], true) << run.all();
  EXPECT_EQ(run.results.at(0)["href"], "vorsel://localhost/index.html");
  // The zero means something only because seen was true: the shell had already dealt with the
  // navigation when the page went on. Without that wait the count could simply have been read too
  // early.
  EXPECT_EQ(server.hits("/away"), 0);
}

TEST_F(DesktopWindowTest, NothingIsDownloadedBehindTheUsersBack) {
  LoopbackServer server;
  server.serve("/file.bin", "application/octet-stream", std::string(4096, 'z'));
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  // The click on a link with a download attribute asks for a download without leaving the page, so
  // the same script is still there to wait for the refusal to be logged.
  const auto run = run_probe({"--eval", script(R"JS(
    const a = document.createElement("a");
    a.href = )JS" + json(base + "/file.bin").dump() + R"JS(;
    a.download = "file.bin";
    document.body.appendChild(a);
    a.click();
  )JS" + wait_until_seen_js(base) + R"JS(
    return { seen };
  )JS"), "--close"}, 90s, [&](const std::string& line, pid_t) {
    if (line.find("[vorsel_desktop::shell][WARN] download refused: " + base + "/file.bin") != std::string::npos)
      server.serve("/__seen", "text/plain", "yes");
  });
  ASSERT_EQ(run.exit_code, 0) << run.all();
  ASSERT_TRUE(run.errors.empty()) << run.all();
  EXPECT_EQ(run.results.at(0)["seen"], true) << run.all();
  // Looks through the whole tree, so a partial file under a name such as file.bin.part is found as
  // well. The match is on "file" anywhere in a name, folders included, so nothing else this test
  // puts under root_ may contain that word.
  for (const auto& entry : fs::recursive_directory_iterator(root_))
    EXPECT_EQ(entry.path().filename().string().find("file"), std::string::npos) << entry.path();
}

TEST_F(DesktopWindowTest, TheLocalFileSchemeServesOnlyTheDownloadsFolder) {
  const fs::path data = root_ / "data";
  fs::create_directories(data / "downloads");
  // Its name begins with the permitted folder's name. A scope check that compared plain string
  // prefixes would let it through, which the sibling case below would show.
  fs::create_directories(data / "downloads-x");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the probe starts.
  std::ofstream(data / "config.json") << "{\"secret\":1}";
  std::ofstream(data / "downloads-x" / "other.txt") << "other";
  // Exactly 20 bytes, which the range checks below count on.
  std::ofstream(data / "downloads" / "clip-ab12.txt") << "0123456789abcdefghij";
  const auto p = [](const fs::path& x) { return json(x.string()).dump(); };
  // --scope opens the folder without starting the engine. The climb case adds "/../config.json"
  // inside the page, so the path reaches the shell with the dots still in it.
  const auto run = run_probe(
      {"--scope", (data / "downloads").string(), "--eval", script(R"JS(
    const V = window.__VORSEL__;
    const get = async (path, headers) => {
      const r = await fetch(V.convertFileSrc(path), { headers: headers || {} });
      // A cross-origin body is readable only when Access-Control-Allow-Origin matched.
      return { status: r.status, range: r.headers.get("content-range"), body: await r.text() };
    };
    return {
      config: await get()JS" + p(data / "config.json") + R"JS(),
      home: await get()JS" + p(root_ / "home") + R"JS(),
      sibling: await get()JS" + p(data / "downloads-x" / "other.txt") + R"JS(),
      climb: await get()JS" + p(data / "downloads") + R"JS( + "/../config.json"),
      missing: await get()JS" + p(data / "downloads" / "gone.txt") + R"JS(),
      tail: await get()JS" + p(data / "downloads" / "clip-ab12.txt") + R"JS(, { Range: "bytes=-4" }),
      whole: await get()JS" + p(data / "downloads" / "clip-ab12.txt") + R"JS(),
      beyond: await get()JS" + p(data / "downloads" / "clip-ab12.txt") + R"JS(, { Range: "bytes=50-" }),
    };
  )JS"), "--close"});
  ASSERT_EQ(run.exit_code, 0) << run.all();
  ASSERT_TRUE(run.errors.empty()) << run.all();
  const json& r = run.results.at(0);
  // Outside the folder the answer is 403 with an empty body, even for files that exist. Inside it
  // a missing file gives 404, so the two cases must stay distinct.
  for (const char* k : {"config", "home", "sibling", "climb"}) {
    EXPECT_EQ(r[k]["status"], 403) << k;
    EXPECT_EQ(r[k]["body"], "") << k;
  }
  EXPECT_EQ(r["missing"]["status"], 404);
  // "bytes=-4" asks for the last four of the 20 bytes, positions 16 to 19, which hold "ghij".
  EXPECT_EQ(r["tail"]["status"], 206);
  EXPECT_EQ(r["tail"]["body"], "ghij");
  EXPECT_EQ(r["tail"]["range"], "bytes 16-19/20");
  EXPECT_EQ(r["whole"]["status"], 200);
  EXPECT_EQ(r["whole"]["body"], "0123456789abcdefghij");
  // A range starting at 50 lies beyond the 20 bytes. The reply is 416, and its content-range gives
  // only the total size.
  EXPECT_EQ(r["beyond"]["status"], 416);
  EXPECT_EQ(r["beyond"]["range"], "bytes */20");
}

// The scope follows the engine: nothing before its start, its downloads folder after.
TEST_F(DesktopWindowTest, TheEngineStartOpensItsDownloadsFolderToTheLocalFileScheme) {
  const fs::path data = root_ / "engine-data";
  fs::create_directories(data / "downloads");
  // Written before the probe starts, so the 403 fetched first comes from the scope and not from a
  // missing file.
  std::ofstream(data / "downloads" / "song-ab12.wav") << wav_tone(1);
  const std::string copy = (data / "downloads" / "song-ab12.wav").string();
  // The same address is fetched before and after the start within one script, so the change of
  // answer can only come from the engine start in between. The start's outcome is caught and
  // returned, because a build without the command table has to be recognised below.
  const auto run = run_probe({"--eval", script(R"JS(
    const V = window.__VORSEL__;
    const url = V.convertFileSrc()JS" + json(copy).dump() + R"JS();
    const before = (await fetch(url, { headers: { Range: "bytes=-8" } })).status;
    const cfg = { data_dir: )JS" + json(data.string()).dump() + R"JS(, quota_bytes: 1073741824,
                  bootstrap_addrs: [], listen_port: 0, privacy_mode: "", tor_socks_port: null };
    let started;
    try { started = { ok: await V.invoke("engine_start_with_config", { cfg }) }; } catch (e) { started = { err: e }; }
    const after = await fetch(url, { headers: { Range: "bytes=-8" } });
    const tail = Array.from(new Uint8Array(await after.arrayBuffer()));
    return { before, started, status: after.status, range: after.headers.get("content-range"), tail };
  )JS"), "--close"}, 120s);
  ASSERT_EQ(run.exit_code, 0) << run.all();
  ASSERT_TRUE(run.errors.empty()) << run.all();
  const json& r = run.results.at(0);
  // Must come before the checks that need a running engine, since in such a build the start cannot
  // succeed.
  if (r["started"].contains("err") && r["started"]["err"].get<std::string>().find("not available") != std::string::npos)
    GTEST_SKIP() << "built without the command table";
  EXPECT_EQ(r["before"], 403);
  ASSERT_TRUE(r["started"].contains("ok")) << r;
  EXPECT_EQ(r["status"], 206);
  const std::string wav = wav_tone(1);
  // The last 8 bytes of a one-second tone are 16036 to 16043 of 16044.
  EXPECT_EQ(r["range"], "bytes " + std::to_string(wav.size() - 8) + "-" + std::to_string(wav.size() - 1) + "/" +
                            std::to_string(wav.size()));
  std::vector<int> expected;
  // The cast to unsigned char keeps bytes above 127 positive, as the page's Uint8Array reports
  // them. A plain char could give -1 where the page says 255.
  for (size_t i = wav.size() - 8; i < wav.size(); ++i) expected.push_back(static_cast<unsigned char>(wav[i]));
  EXPECT_EQ(r["tail"], json(expected));
}

TEST_F(DesktopWindowTest, ClosingTheWindowEndsTheProcessWhileACommandRuns) {
  // Set from the output callback and read after run_probe has returned. It shows that the command
  // was really under way, without which a prompt exit would prove nothing.
  bool blocked = false;
  // The promise is stored and not awaited, so the script can return while the command is still
  // blocked. The 200 ms give the call time to reach the shell before --close follows.
  const auto run = run_probe({"--eval", script(R"JS(
    window.__pending = window.__VORSEL__.invoke("probe_block", {});
    await new Promise((r) => setTimeout(r, 200));
    return "sent";
  )JS"), "--close"}, 90s, [&](const std::string& line, pid_t) {
    if (line == "PROBE-BLOCKED") blocked = true;
  });
  EXPECT_TRUE(blocked) << run.all();
  EXPECT_TRUE(run.saw("PROBE-CLOSING")) << run.all();
  EXPECT_EQ(run.exit_code, 0) << run.all();
}

TEST_F(DesktopWindowTest, TheProcessPluginEndsTheProgramWithTheGivenCode) {
  // There is no --close here, so the exit has to come from the plugin. The 30 s wait keeps the
  // script from returning first; a result of "still here" would mean that the call had not ended
  // the program.
  const auto run = run_probe({"--eval", script(R"JS(
    window.__VORSEL__.invoke("plugin:process|exit", { code: 7 });
    await new Promise((r) => setTimeout(r, 30000));
    return "still here";
  )JS")});
  // 7 cannot be confused with the 0 of an ordinary close.
  EXPECT_EQ(run.exit_code, 7) << run.all();
  EXPECT_TRUE(run.results.empty());
}

// Helpers the onboarding scripts share: a poll that gives up after a safety timeout, and a
// click on the button (or card) whose text matches.
constexpr std::string_view kPageHelpers = R"JS(
  const waitFor = async (what, probe) => {
    const t0 = Date.now();
    for (;;) {
      const v = probe();
      if (v) return v;
      if (Date.now() - t0 > 40000) throw new Error("timed out waiting for " + what + ": " + document.body.innerText.slice(0, 400));
      await new Promise((r) => setTimeout(r, 50));
    }
  };
  const byText = (selector, text) => Array.from(document.querySelectorAll(selector)).find((e) => e.textContent.includes(text));
  const click = async (selector, text) => (await waitFor(selector + " " + text, () => byText(selector, text))).click();
  // Before a screenshot: running style transitions done and the result painted.
  const settled = async () => {
    await Promise.all(document.getAnimations().filter((a) => a instanceof CSSTransition).map((a) => a.finished.catch(() => {})));
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  };
)JS";

// A first run: no stored configuration, the onboarding filled in and started in relay mode,
// the home screen reached, then the network screen. The screenshots stay in the build folder.
TEST_F(DesktopWindowTest, AFirstRunCompletesTheOnboardingAndReachesTheNetworkScreen) {
  const fs::path app_data = root_ / "xdg-data" / "io.vorsel.desktop";
  const fs::path artifacts = fs::path(VORSEL_SHELL_PROBE).parent_path();
  const fs::path home_png = artifacts / "desktop-onboarded-home.png";
  const fs::path network_png = artifacts / "desktop-onboarded-network.png";
  // Old pictures are removed first. One left over from an earlier run would otherwise satisfy the
  // file check at the end.
  fs::remove(home_png);
  fs::remove(network_png);
  // Copied into a std::string because a string_view cannot be joined to a literal with +. The
  // helpers are put in front of every script that needs them, as one script's constants are not
  // there for the next.
  const std::string helpers(kPageHelpers);
  // The quota is set through the prototype's own setter and followed by an input event, so that
  // page code which wraps the element's value property still notices the change. Each step waits
  // for its visible effect before the next click. --shot stands between the two scripts so that
  // the picture shows the home screen before the second one leaves it.
  const auto run = run_probe({"--bootstrap", "[]", "--eval", script(helpers + R"JS(
    const loaded = await window.__VORSEL__.invoke("config_load", {}).then((v) => ({ ok: v }), (e) => ({ err: String(e) }));
    if (loaded.err !== undefined) return { loaded };
    await waitFor("the onboarding", () => byText(".cold-start-step-title", "Welcome to Vorsel"));
    const first = document.querySelector(".cold-start-step-title").textContent;
    await click("button", "Get Started");
    // The default storage folder comes from the shell's application data folder.
    const folder = await waitFor("the storage folder", () => {
      const e = document.querySelector(".cold-start-folder-path");
      return e && e.textContent !== "Click to select folder" ? e.textContent : null;
    });
    const quota = document.getElementById("cold-start-quota");
    const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
    setValue.call(quota, "2 GB");
    quota.dispatchEvent(new Event("input", { bubbles: true }));
    await waitFor("the quota", () => quota.value === "2 GB");
    await click("button", "Continue");
    await click(".cold-start-privacy-card", "Relay");
    await waitFor("relay selected", () => document.querySelector(".cold-start-privacy-card.relay.selected"));
    await click("button", "Start Vorsel");
    await waitFor("the home screen", () => byText(".sidebar-nav-item.active", "Home") && byText(".sidebar-privacy-badge", "Relay Mode"));
    await waitFor("the loader to close", () => !document.querySelector(".global-loader"));
    await settled();
    return { loaded, first, folder, badge: document.querySelector(".sidebar-privacy-badge").textContent };
  )JS"), "--shot", home_png.string(), "--eval", script(helpers + R"JS(
    await click(".sidebar-nav-item", "Network");
    await waitFor("the network screen", () => byText(".main-header h1", "Network") && byText(".connection-status", "Connected"));
    await settled();
    return { active: document.querySelector(".sidebar-nav-item.active").textContent,
             status: document.querySelector(".connection-status").textContent,
             seed: document.querySelector(".peer-item .peer-id").textContent };
  )JS"), "--shot", network_png.string(), "--close"}, 120s);
  ASSERT_EQ(run.exit_code, 0) << run.all();
  ASSERT_TRUE(run.errors.empty()) << run.all();
  const json& onboarded = run.results.at(0);
  if (onboarded["loaded"].contains("err") &&
      onboarded["loaded"]["err"].get<std::string>().find("not available") != std::string::npos)
    GTEST_SKIP() << "built without the command table";
  // On a first run the load succeeds and returns null. Null is thus the sign of "nothing stored",
  // and an error is something different.
  ASSERT_EQ(onboarded["loaded"], json({{"ok", nullptr}})) << onboarded;
  EXPECT_EQ(onboarded["first"], "Welcome to Vorsel");
  EXPECT_EQ(onboarded["folder"], (app_data / "storage").string());
  EXPECT_EQ(onboarded["badge"], "Relay Mode");
  EXPECT_EQ(run.results.at(1)["active"], "Network");
  EXPECT_EQ(run.results.at(1)["status"], "Connected");
  // The page saved the build's bootstrap address (the probe put none in its place on disk),
  // and the seed row shows that peer.
  const std::string seed_addr = VORSEL_TEST_BOOTSTRAP_ADDR;
  EXPECT_TRUE(run.saw("PROBE-PAGE-BOOTSTRAP " + json::array({seed_addr}).dump())) << run.all();
  // Takes what follows the last "/p2p/", five characters long, so the configured address must
  // contain that part.
  const std::string seed_id = seed_addr.substr(seed_addr.rfind("/p2p/") + 5);
  // The row shows a shortened id: the first 12 characters, three dots and the last 11.
  EXPECT_EQ(run.results.at(1)["seed"], seed_id.substr(0, 12) + "..." + seed_id.substr(seed_id.size() - 11));

  std::ifstream in(app_data / "config.json");
  ASSERT_TRUE(in) << "no config.json in " << app_data;
  // The false turns off parse exceptions, so broken text gives a discarded value instead of
  // throwing here.
  const json cfg = json::parse(in, nullptr, false);
  EXPECT_EQ(cfg["data_dir"], (app_data / "storage").string()) << cfg;
  EXPECT_EQ(cfg["privacy_mode"], "relay_only") << cfg;
  // "2 GB" typed into the field is stored in binary units, 2147483648 bytes.
  EXPECT_EQ(cfg["quota_bytes"], 2LL * 1024 * 1024 * 1024) << cfg;
  EXPECT_EQ(cfg["bootstrap_addrs"], json::array()) << cfg;

  for (const auto& png : {home_png, network_png}) {
    // Both are needed: the probe's own line says that it took this picture in this run, and the
    // signature says that a PNG reached the disk.
    EXPECT_TRUE(run.saw("PROBE-SCREENSHOT " + png.string())) << run.all();
    std::ifstream f(png, std::ios::binary);
    char magic[8] = {};
    f.read(magic, 8);
    EXPECT_EQ(std::string(magic + 1, 3), "PNG") << png;
    std::printf("screenshot: %s\n", png.c_str());
  }
}

// How the screenshot looks inside a rectangle of the page: its size and how many distinct
// colours the rectangle holds (one colour: nothing drawn there).
struct ShotFacts {
  int width = 0, height = 0;
  size_t colours_in_rect = 0;
  int brightest_in_rect = 0;  // the highest red, green or blue value there, 0 to 255
};

// The rectangle is in image pixels and may reach past the edges. If the file cannot be read, all
// the facts stay 0, which fails the size and colour checks of the callers; an upper limit on
// brightness alone would still pass.
ShotFacts inspect_png(const fs::path& png, int x, int y, int w, int h) {
  ShotFacts facts;
  cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
    // Cairo requires a flush before the pixel memory is read directly.
    cairo_surface_flush(s);
    facts.width = cairo_image_surface_get_width(s);
    facts.height = cairo_image_surface_get_height(s);
    // Rows can be padded, so the distance between them is taken from cairo and not computed from
    // the width.
    const int stride = cairo_image_surface_get_stride(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    std::set<uint32_t> colours;
    // Clips the rectangle to the picture. With x = -5 and w = 20 the columns run from 0 to 14; a
    // rectangle wholly outside visits no pixels and leaves both counts at 0.
    for (int row = std::max(0, y); row < std::min(facts.height, y + h); ++row)
      for (int col = std::max(0, x); col < std::min(facts.width, x + w); ++col) {
        uint32_t px;
        // Copied with memcpy so that the bytes need not be accessed through a uint32_t pointer.
        // Four bytes per pixel fits cairo's 32-bit image formats.
        std::memcpy(&px, data + row * stride + col * 4, 4);
        colours.insert(px);
        // The shifts pick out blue, green and red. Alpha, in the top byte, is left out of the
        // brightness but still counts when colours are told apart.
        for (int shift : {0, 8, 16}) facts.brightest_in_rect = std::max(facts.brightest_in_rect, static_cast<int>((px >> shift) & 0xff));
      }
    facts.colours_in_rect = colours.size();
  }
  // Runs for a failed load too, since cairo then returns an error surface and not a null pointer.
  cairo_surface_destroy(s);
  return facts;
}

// A later run: the stored configuration takes the window straight home; a text file shared
// through the bridge is found by the search field and opened in the preview screen, whose
// screenshot stays in the build folder beside the others.
TEST_F(DesktopWindowTest, AStoredConfigurationGoesHomeAndASharedTextFileOpensInThePreview) {
  // Has to happen before the probe starts, because the page reads the configuration as it loads.
  write_stored_config();
  fs::create_directories(root_ / "files");
  const fs::path notes = root_ / "files" / "field-notes.txt";
  // The <b> and the & are there on purpose: shown as markup they would vanish from the text and
  // add an element, and the page reports both its text and its number of b elements.
  const std::string text =
      "Field notes, day 3\n\n- the tide came in at 06:40\n- <b>two</b> herons & one kingfisher\n"
      "- wind from the north-west, 4 Bft\n";
  std::ofstream(notes, std::ios::binary) << text;
  const fs::path preview_png = fs::path(VORSEL_SHELL_PROBE).parent_path() / "desktop-preview-text.png";
  fs::remove(preview_png);

  const std::string helpers(kPageHelpers);
  // The script returns early when a command fails, so the skip below can read the reason from
  // shared. Whether the text is covered is tested at a point near its top left, at most 100 pixels
  // in and 20 down, so a long text does not push the point off the window.
  const auto run = run_probe({"--bootstrap", "[]", "--eval", script(helpers + R"JS(
    const V = window.__VORSEL__;
    const loaded = await V.invoke("config_load", {}).then((v) => ({ ok: v }), (e) => ({ err: String(e) }));
    if (loaded.err !== undefined) return { shared: loaded };
    await waitFor("the home screen", () =>
      byText(".main-header h1", "Home") && byText(".sidebar-nav-item.active", "Home") && !document.querySelector(".vs-overlay"));
    const title = "Field Notes Day 3";
    let shared;
    try {
      shared = { ok: await V.invoke("engine_share_file", { filePath: )JS" + json(notes.string()).dump() + R"JS(, title, uploadId: "upload-1-window" }) };
    } catch (e) { shared = { err: String(e) }; }
    if (shared.err !== undefined) return { shared };
    const input = document.querySelector(".search-input");
    const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
    setValue.call(input, "field notes");
    input.dispatchEvent(new Event("input", { bubbles: true }));
    await waitFor("the search text", () => input.value === "field notes");
    input.closest("form").requestSubmit();
    await click(".file-item", title);
    await waitFor("the preview screen", () => byText(".preview-file-title", title));
    const pre = await waitFor("the text", () => document.querySelector(".preview-text pre"));
    await waitFor("the loader to close", () => !document.querySelector(".global-loader"));
    await settled();
    const r = pre.getBoundingClientRect();
    const centre = document.elementFromPoint(r.left + Math.min(r.width, 200) / 2, r.top + Math.min(r.height, 40) / 2);
    return {
      shared,
      title: document.querySelector(".preview-file-title").textContent,
      badge: document.querySelector(".file-type-badge").textContent,
      text: pre.textContent,
      markup: document.querySelectorAll(".preview-text b").length,
      onTop: !!centre && pre.contains(centre),
      home: document.querySelectorAll(".search-input").length,
      rect: { x: Math.floor(r.left), y: Math.floor(r.top), w: Math.floor(r.width), h: Math.floor(r.height) },
      w: innerWidth, h: innerHeight,
    };
  )JS"), "--shot", preview_png.string(), "--close"}, 120s);
  ASSERT_EQ(run.exit_code, 0) << run.all();
  ASSERT_TRUE(run.errors.empty()) << run.all();
  const json& r = run.results.at(0);
  if (r["shared"].contains("err") && r["shared"]["err"].get<std::string>().find("not available") != std::string::npos)
    GTEST_SKIP() << "built without the command table";
  // A successful share answers with a string; its content is left open here.
  ASSERT_TRUE(r["shared"]["ok"].is_string()) << r;
  EXPECT_EQ(r["title"], "Field Notes Day 3");
  EXPECT_EQ(r["badge"], "TEXT");
  EXPECT_EQ(r["text"], text);  // the peer's markup stays text
  EXPECT_EQ(r["markup"], 0);
  EXPECT_EQ(r["onTop"], true) << "something covers the text: " << r;
  EXPECT_EQ(r["home"], 0) << "the home screen is still there";

  // The picture itself: the window's size, and drawn text where the page put the text.
  ASSERT_TRUE(run.saw("PROBE-SCREENSHOT " + preview_png.string())) << run.all();
  const auto& rect = r["rect"];
  // Fatal lower limits, so that the colour count below is not taken over an empty or tiny area.
  ASSERT_GT(rect["w"].get<int>(), 100) << r;
  ASSERT_GT(rect["h"].get<int>(), 20) << r;
  // The page's coordinates are used as image pixels without scaling. That holds only at one image
  // pixel per CSS pixel, which the two size checks after this confirm.
  const ShotFacts shot = inspect_png(preview_png, rect["x"], rect["y"], rect["w"], rect["h"]);
  EXPECT_EQ(shot.width, r["w"].get<int>());
  EXPECT_EQ(shot.height, r["h"].get<int>());
  // A bare background would give a single colour. Text with smoothed edges adds its own colour and
  // the shades between.
  EXPECT_GE(shot.colours_in_rect, 3u) << "no text drawn in the preview's text area";
  std::printf("screenshot: %s\n", preview_png.c_str());
}

// While the engine starts (the probe holds the start until the page lets it go), the window
// keeps painting: the Start button reads "Starting..." and the global loader with its message
// covers the window, in the picture as in the page.
TEST_F(DesktopWindowTest, TheStartShowsStartingAndTheLoaderWhileItRuns) {
  const fs::path shot_png = fs::path(VORSEL_SHELL_PROBE).parent_path() / "desktop-starting.png";
  fs::remove(shot_png);
  const std::string helpers(kPageHelpers);
  // The first script ends with the start still held, the picture is taken in that state, and only
  // the second script releases it. Moving the release before --shot would photograph the home
  // screen or a loader that is closing.
  const auto run = run_probe({"--bootstrap", "[]", "--hold-start", "--eval", script(helpers + R"JS(
    await waitFor("the onboarding", () =>
      byText(".cold-start-step-title", "Welcome to Vorsel") && !document.querySelector(".vs-overlay"));
    await click("button", "Get Started");
    await waitFor("the storage folder", () => {
      const e = document.querySelector(".cold-start-folder-path");
      return e && e.textContent !== "Click to select folder";
    });
    await click("button", "Continue");
    await click("button", "Start Vorsel");
    // Frames the window renders while the start is under way and the loader is up: a window
    // that paints gives these within a few seconds even on a loaded machine; one whose
    // compositor has stalled does not within the helpers' 40 s.
    let frames = 0;
    const count = () => {
      if (document.querySelector(".global-loader")) frames += 1;
      if (frames < 120) requestAnimationFrame(count);
    };
    requestAnimationFrame(count);
    await waitFor("the window to go on painting during the start", () => frames >= 120);
    await settled();
    await Promise.all(document.getAnimations().filter((a) => a.animationName === "loaderFadeIn").map((a) => a.finished));
    await settled();
    const rect = (e) => {
      const r = e.getBoundingClientRect();
      return { x: Math.floor(r.left), y: Math.floor(r.top), w: Math.floor(r.width), h: Math.floor(r.height) };
    };
    const button = byText("button", "Starting...");
    const loader = document.querySelector(".global-loader");
    return {
      button: button ? { text: button.textContent, disabled: button.disabled, rect: rect(button) } : null,
      message: document.querySelector(".global-loader-message")?.textContent ?? null,
      opacity: loader ? getComputedStyle(loader).opacity : null,
      card: rect(document.querySelector(".global-loader-content")),
      home: !!document.querySelector(".sidebar"),
    };
  )JS"), "--shot", shot_png.string(), "--eval", script(helpers + R"JS(
    const released = await window.__VORSEL__.invoke("probe_release_start", {});
    await waitFor("the home screen", () => byText(".sidebar-nav-item.active", "Home"));
    await waitFor("the loader to close", () => !document.querySelector(".global-loader"));
    return { released };
  )JS"), "--close"}, 120s);
  ASSERT_EQ(run.exit_code, 0) << run.all();
  ASSERT_TRUE(run.errors.empty()) << run.all();
  // Shows that the start really was held, so the loader in the picture is not a lucky moment.
  EXPECT_TRUE(run.saw("PROBE-START-HELD")) << run.all();
  const json& r = run.results.at(0);
  // The script returns null when no button reads "Starting...", and the fields read below need an
  // object.
  ASSERT_TRUE(r["button"].is_object()) << r;
  EXPECT_EQ(r["button"]["disabled"], true) << r;
  EXPECT_EQ(r["message"], "Starting engine...") << r;
  // The script waited for the fade-in to finish, so anything but full opacity here means that the
  // loader itself is see-through.
  EXPECT_EQ(r["opacity"], "1") << r;
  EXPECT_EQ(r["home"], false) << r;
  // The answer of 1 to the release, together with the wait for the home screen in the script,
  // shows that the held start went on to its end.
  EXPECT_EQ(run.results.at(1)["released"], 1) << run.all();

  // In the picture: the loader's card holds its spinner and message, and the bright Start
  // button lies dimmed beneath the loader.
  ASSERT_TRUE(run.saw("PROBE-SCREENSHOT " + shot_png.string())) << run.all();
  const auto& card = r["card"];
  const ShotFacts in_card = inspect_png(shot_png, card["x"], card["y"], card["w"], card["h"]);
  EXPECT_GE(in_card.colours_in_rect, 3u) << "nothing drawn in the loader's card: " << r;
  const auto& b = r["button"]["rect"];
  // The rectangle is drawn in by 4 pixels on each side, so the button's edge and what lies around
  // it stay out. A button of 100 x 40 is examined over 92 x 32.
  const ShotFacts on_button = inspect_png(shot_png, b["x"].get<int>() + 4, b["y"].get<int>() + 4,
                                          b["w"].get<int>() - 8, b["h"].get<int>() - 8);
  // The brightest channel anywhere on the button must stay below 100 of 255. One undimmed pixel of
  // a bright button or its label is enough to fail.
  EXPECT_LT(on_button.brightest_in_rect, 100) << "the Start button is not covered by the loader: " << r;
  std::printf("screenshot: %s\n", shot_png.c_str());
}

// At 1200 x 800 a screen body longer than the window scrolls inside itself: the header with
// the screen's actions stays on screen and the document itself never scrolls.
TEST_F(DesktopWindowTest, OnlyTheScreenBodyScrollsAndTheHeaderStaysPut) {
  write_stored_config();
  const std::string helpers(kPageHelpers);
  // 200 rows of 48 pixels make 9600, far more than the window's 800. The script then tries to
  // scroll the window, the document and the screen body in turn, so the zero found for the
  // document is the result of real attempts. The one pixel of slack in documentTaller absorbs
  // rounding.
  const auto run = run_probe({"--bootstrap", "[]", "--eval", script(helpers + R"JS(
    await waitFor("the home screen", () =>
      byText(".main-header h1", "Home") && !document.querySelector(".vs-overlay"));
    // As a long result list would: two hundred rows in the screen body.
    const body = document.querySelector(".main-body");
    for (let i = 0; i < 200; i += 1) {
      const row = document.createElement("div");
      row.className = "file-item";
      row.style.height = "48px";
      row.textContent = "result " + i;
      body.appendChild(row);
    }
    await settled();
    window.scrollTo(0, 100000);
    document.scrollingElement.scrollTop = 100000;
    body.scrollTop = 100000;
    await settled();
    const header = document.querySelector(".main-header").getBoundingClientRect();
    return {
      w: innerWidth, h: innerHeight,
      documentScrolled: document.scrollingElement.scrollTop,
      documentTaller: document.scrollingElement.scrollHeight > innerHeight + 1,
      headerTop: Math.round(header.top),
      bodyScrolled: body.scrollTop > 0,
      bodyBottom: Math.round(body.getBoundingClientRect().bottom),
    };
  )JS"), "--close"}, 120s);
  ASSERT_EQ(run.exit_code, 0) << run.all();
  ASSERT_TRUE(run.errors.empty()) << run.all();
  const json& r = run.results.at(0);
  EXPECT_EQ(r["w"], 1200) << r;
  EXPECT_EQ(r["h"], 800) << r;
  // The document must have nowhere to go, while bodyScrolled below must be true; otherwise the
  // rows might never have overflowed and the zero would prove nothing.
  EXPECT_EQ(r["documentScrolled"], 0) << r;
  EXPECT_EQ(r["documentTaller"], false) << r;
  EXPECT_EQ(r["headerTop"], 0) << r;
  EXPECT_EQ(r["bodyScrolled"], true) << r;
  // The body has to end inside the window. If it ran past the bottom edge, its last rows could not
  // be scrolled into view.
  EXPECT_LE(r["bodyBottom"].get<int>(), 800) << r;
}

// No white flash at start: the view paints the page's own background before the page loads.
TEST_F(DesktopWindowTest, TheWindowPaintsThePagesBackgroundFromTheFirstFrame) {
  // The expected colour is read from the embedded style sheets and not written here, so a new
  // theme colour needs no change in this test but must reach the view's native background as well.
  std::string page_css;
  for (const auto& a : vorsel::desktop::shell::embedded_assets())
    if (a.key.ends_with(".css")) page_css += *vorsel::desktop::shell::inflate(a);
  const auto at = page_css.find("--color-bg:");
  ASSERT_NE(at, std::string::npos);
  // "--color-bg:" is 11 characters long. The 9 after it leave room for up to two characters before
  // the colour: from " #112233;" the next lines drop the space and then keep "#112233". The value
  // must therefore be written as # and six hex digits.
  std::string colour = page_css.substr(at + 11, 9);
  colour.erase(0, colour.find('#'));
  colour = colour.substr(0, 7);
  // The script does nothing of note; the background is reported by the probe itself, in its
  // output.
  const auto run = run_probe({"--eval", script("return 1;"), "--close"});
  ASSERT_EQ(run.exit_code, 0) << run.all();
  EXPECT_TRUE(run.saw("PROBE-BACKGROUND " + colour + " alpha 255")) << colour << "\n" << run.all();
}

// A restart whose new program cannot be started is reported to the page, and this one goes on.
TEST_F(DesktopWindowTest, AFailedRestartIsReportedToThePage) {
  // The program path lies in the test's own root_, where nothing creates it, so the launch is
  // bound to fail. The script returns whichever way the call ends, and restarted being true would
  // fail the check for error below.
  const auto run = run_probe({"--restart-program", (root_ / "no-such-program").string(), "--eval", script(R"JS(
    try {
      await window.__VORSEL__.invoke("plugin:process|restart", {});
      return { restarted: true };
    } catch (e) {
      return { error: String(e) };
    }
  )JS"), "--close"});
  // An exit code of 0 after --close, together with the script's answer, shows that the old program
  // outlived the failed restart.
  ASSERT_EQ(run.exit_code, 0) << run.all();
  ASSERT_TRUE(run.errors.empty()) << run.all();
  const json& r = run.results.at(0);
  ASSERT_TRUE(r.contains("error")) << r;
  // Only the beginning is fixed; what follows it may differ from system to system.
  EXPECT_TRUE(r["error"].get<std::string>().starts_with("restart failed: ")) << r;
}

}  // namespace

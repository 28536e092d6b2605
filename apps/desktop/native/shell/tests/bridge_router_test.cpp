/*
 * Drives the router with JSON messages as the page would send them and checks its replies, with
 * fakes in place of the commands and the platform. The fakes answer before handle() returns, so
 * each call can be checked at once. Event scripts are collected in posted_ together with their
 * generation instead of being run in a page. The last test covers the injected script and the wire
 * form of replies, without the fixture.
 */
#include "apps/desktop/native/shell/bridge_router.hpp"

#include <gtest/gtest.h>

#include "apps/desktop/native/shell/bridge_script.hpp"

namespace vorsel::desktop::shell {
namespace {
using nlohmann::json;

// Knows a single command, so any other name has to be settled by the router itself. It records
// each call and echoes the arguments, which shows both that a call arrived and what it carried.
struct FakeCommands : CommandPort {
  bool handles(std::string_view name) const override { return name == "config_load"; }
  void invoke(std::string name, json args, ReplyFn done) override {
    calls.push_back({name, args});
    done(BridgeReply::success({{"echo", args}}));
  }
  std::vector<std::pair<std::string, json>> calls;
};

struct FakePlatform : PlatformServices {
  void open_dialog(const json& options, ReplyFn done) override {
    opened = options;
    done(BridgeReply::success("/picked"));
  }
  void save_dialog(const json&, ReplyFn done) override { done(BridgeReply::success(nullptr)); }
  void exit_process(int code) override { exit_code = code; }
  // A restart that could not start the new program; a successful one never answers.
  void restart_process(ReplyFn done) override {
    restarted = true;
    done(BridgeReply::failure("restart failed: no such program"));
  }
  json opened;
  // A value no test passes as an exit code, so a call that never arrived can't look like a real
  // one.
  int exit_code = -1;
  bool restarted = false;
};

class BridgeRouterTest : public ::testing::Test {
 protected:
  BridgeRouterTest()
      : listeners_([this](std::string script, std::uint64_t gen) { posted_.push_back({script, gen}); }),
        router_(token_, app_paths_under("/xdg/data", "/home/u"), OsFacts{}, commands_, platform_, listeners_) {}

  // The lambda writes to a local variable, which works only because the reply comes before
  // handle() returns. A missing reply is reported as a test failure and replaced by a failure
  // value, so the test can go on.
  BridgeReply call(const json& msg, CallerInfo caller = {true, true}) {
    std::optional<BridgeReply> got;
    router_.handle(msg.dump(), caller, [&](BridgeReply r) { got = std::move(r); });
    EXPECT_TRUE(got.has_value());
    return got.value_or(BridgeReply::failure("no reply"));
  }
  BridgeReply invoke(const std::string& cmd, json args = json::object()) {
    return call({{"token", token_}, {"cmd", cmd}, {"args", args}});
  }

  // Members are built from top to bottom, and the router's initialiser uses the token, both fakes
  // and the listeners. It must stay last.
  std::string token_ = make_bridge_token();
  FakeCommands commands_;
  FakePlatform platform_;
  std::vector<std::pair<std::string, std::uint64_t>> posted_;
  EventListeners listeners_;
  BridgeRouter router_;
};

TEST_F(BridgeRouterTest, RefusesCallsWithoutTheTokenOrFromElsewhere) {
  const json good = {{"token", token_}, {"cmd", "config_load"}, {"args", json::object()}};
  std::string other = token_;
  // Swaps the first character for a different one whatever it was, giving a wrong token of the
  // right length.
  other[0] = other[0] == 'a' ? 'b' : 'a';
  // Each entry breaks one condition: no token, a wrong one, one that is a character short, a token
  // or command that isn't a string, an array in place of an object, and then each caller flag in
  // turn.
  const std::vector<std::pair<json, CallerInfo>> refused = {
      {{{"cmd", "config_load"}}, {true, true}},
      {{{"token", other}, {"cmd", "config_load"}}, {true, true}},
      {{{"token", token_.substr(1)}, {"cmd", "config_load"}}, {true, true}},
      {{{"token", 5}, {"cmd", "config_load"}}, {true, true}},
      {{{"token", token_}, {"cmd", 7}}, {true, true}},
      {json::array({token_, "config_load"}), {true, true}},
      {good, {false, true}},  // another window
      {good, {true, false}},  // the top frame left the application origin
  };
  for (const auto& [msg, caller] : refused) {
    const auto r = call(msg, caller);
    EXPECT_FALSE(r.ok) << msg;
    // The text is the same for each cause, so a refused caller can't tell which check it failed.
    EXPECT_EQ(r.error, kBridgeRefused) << msg;
  }
  std::optional<BridgeReply> got;
  router_.handle("{not json", {true, true}, [&](BridgeReply r) { got = r; });
  ASSERT_TRUE(got);
  EXPECT_EQ(got->error, kBridgeRefused);
  // No refused message reached the dispatcher. The good message then passes, which shows that the
  // two refusals of it above came from the caller flags alone.
  EXPECT_TRUE(commands_.calls.empty());
  EXPECT_TRUE(call(good).ok);
}

TEST_F(BridgeRouterTest, CommandsBypassTheTableAndOthersFollowIt) {
  const auto r = invoke("config_load", {{"x", 1}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, json({{"echo", {{"x", 1}}}}));
  // Two answers are told apart: the menu and image operations are "not supported by this shell",
  // while the others, an unknown name included, are "not allowed".
  struct Case {
    const char* cmd;
    const char* error;
  } cases[] = {
      {"plugin:menu|new", "plugin:menu|new not supported by this shell"},
      {"plugin:image|size", "plugin:image|size not supported by this shell"},
      {"plugin:fs|read_file", "plugin:fs|read_file not allowed"},
      {"plugin:fs|write_file", "plugin:fs|write_file not allowed"},
      {"plugin:log|log", "plugin:log|log not allowed"},
      {"plugin:os|hostname", "plugin:os|hostname not allowed"},
      {"plugin:window|close", "plugin:window|close not allowed"},
      {"engine_nonsense", "engine_nonsense not allowed"},
  };
  for (const auto& c : cases) {
    const auto reply = invoke(c.cmd);
    EXPECT_FALSE(reply.ok) << c.cmd;
    EXPECT_EQ(reply.error, c.error);
  }
}

TEST_F(BridgeRouterTest, ServesThePluginOperationsThePageUses) {
  EXPECT_EQ(invoke("plugin:path|resolve_directory", {{"directory", "AppData"}}).value,
            "/xdg/data/io.vorsel.desktop");
  // The parts are joined and then normalised: "/a/b", "c" and "../d" give "/a/b/c/../d", and the
  // ".." removes "c".
  EXPECT_EQ(invoke("plugin:path|join", {{"paths", {"/a/b", "c", "../d"}}}).value, "/a/b/d");
  // A path part that isn't a string fails the call instead of being converted.
  EXPECT_FALSE(invoke("plugin:path|join", {{"paths", {1}}}).ok);
  EXPECT_FALSE(invoke("plugin:path|resolve_directory", {{"directory", "Nowhere"}}).ok);
  EXPECT_EQ(invoke("plugin:os|platform").value, "linux");
  EXPECT_EQ(invoke("plugin:dialog|open", {{"options", {{"directory", true}}}}).value, "/picked");
  EXPECT_EQ(platform_.opened, json({{"directory", true}}));
  EXPECT_TRUE(invoke("plugin:process|exit", {{"code", 3}}).ok);
  EXPECT_EQ(platform_.exit_code, 3);
  // The fake reports a failed start, and its text must reach the page unchanged.
  const auto restart = invoke("plugin:process|restart");
  EXPECT_TRUE(platform_.restarted);
  EXPECT_FALSE(restart.ok);
  EXPECT_EQ(restart.error, "restart failed: no such program");
}

TEST_F(BridgeRouterTest, EventsReachListenersOfTheCurrentPageOnly) {
  // The handler number 7 comes back as the first argument of the delivered script; the id returned
  // here is what unlisten needs later.
  const auto id = invoke("plugin:event|listen", {{"event", "engine:log"}, {"target", {{"kind", "Any"}}}, {"handler", 7}});
  ASSERT_TRUE(id.ok);
  ASSERT_TRUE(id.value.is_number_unsigned());
  EXPECT_FALSE(invoke("plugin:event|listen", {{"event", "engine:log"}, {"handler", "x"}}).ok);

  // Nobody listens to this event, so no script may be posted for it.
  listeners_.emit("upload:progress", {{"id", "u"}});
  EXPECT_TRUE(posted_.empty());
  // Each of the two invalid bytes becomes its own replacement character, and U+2028 is written as
  // an escape, so the payload stays plain ASCII inside the script.
  listeners_.emit("engine:log", "line \xff\xfe with bad bytes \u2028");
  ASSERT_EQ(posted_.size(), 1u);
  const std::string expected_prefix = "window.__VORSEL__.__deliver(7, {\"event\":\"engine:log\",\"id\":" +
                                      id.value.dump() + ",\"payload\":\"line \\ufffd\\ufffd with bad bytes \\u2028\"});";
  EXPECT_EQ(posted_[0].first, expected_prefix);
  EXPECT_EQ(posted_[0].second, listeners_.generation());

  EXPECT_TRUE(invoke("plugin:event|unlisten", {{"event", "engine:log"}, {"eventId", id.value}}).ok);
  // The count stays at 1 from here on: first because the listener was removed, then because
  // new_page() drops handler 8 without an unlisten call.
  listeners_.emit("engine:log", "after unlisten");
  EXPECT_EQ(posted_.size(), 1u);

  invoke("plugin:event|listen", {{"event", "engine:log"}, {"handler", 8}});
  // Only a change of the value is required, not a particular next number.
  const auto old_generation = listeners_.generation();
  listeners_.new_page();
  EXPECT_NE(listeners_.generation(), old_generation);
  listeners_.emit("engine:log", "after reload");
  EXPECT_EQ(posted_.size(), 1u);
}

TEST(BridgeScript, CarriesTheTokenAndFacts) {
  const std::string token = make_bridge_token();
  EXPECT_EQ(token.size(), 64u);
  // Two calls must give different tokens, so a token can't be a fixed value.
  EXPECT_NE(token, make_bridge_token());
  const std::string s = bridge_script(token, to_json(OsFacts{}));
  EXPECT_NE(s.find("\"" + token + "\""), std::string::npos);
  EXPECT_NE(s.find("\"platform\":\"linux\""), std::string::npos);
  EXPECT_NE(s.find("window.webkit.messageHandlers.vorsel"), std::string::npos);
  EXPECT_EQ(s.find('@'), std::string::npos);
  // A success with nothing to return still carries "value" as null, while a failure has "error"
  // and no "value".
  EXPECT_EQ(json::parse(BridgeReply::success(nullptr).to_wire()), json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(json::parse(BridgeReply::failure("no").to_wire()), json({{"ok", false}, {"error", "no"}}));
}

}  // namespace
}  // namespace vorsel::desktop::shell

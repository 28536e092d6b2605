// TEST-ONLY build of the desktop shell: the real window, schemes and bridge, driven by
// scripts evaluated in the page. Never installed; the program `vorsel` has none of this.
//
//   shell_probe [--scope DIR] [--bootstrap JSON] [--restart-program PATH] [--eval FILE | --shot PNG | --shots PREFIX STOP]...
//               [--hold-start] [--screenshot PNG] [--close]
//
// Each FILE holds the body of an async function run in the page once it has loaded; its
// result is printed as "PROBE-RESULT <n> <json>" (or "PROBE-ERROR <n> <text>"). A --shot
// between them takes a screenshot at that point ("PROBE-SCREENSHOT <png>"); --screenshot is
// the last one, after --shrink. The bridge also knows "probe_block", a command that never
// answers, standing for a long engine call. --bootstrap replaces the bootstrap_addrs the page
// saves and starts with (a JSON array), so that a test never dials the built-in peer; what the
// page itself saved is printed as "PROBE-PAGE-BOOTSTRAP <json>". --hold-start keeps each
// engine_start_with_config waiting ("PROBE-START-HELD") until the page calls
// "probe_release_start", so that a test sees the window while a start is under way.
// --shots PREFIX STOP takes a screenshot every half second, PREFIX-0.png, PREFIX-1.png, ...,
// until the file STOP exists (the test makes it once a picture shows what it waits for) or
// 120 have been taken; then the next step runs.
#include <cairo.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/desktop/native/shell/embedded_assets.hpp"
#include "apps/desktop/native/shell/shell_app.hpp"

namespace shell = vorsel::desktop::shell;

namespace {

struct Step {
  bool shot = false;       // else: a script
  std::string text;        // the script, or the PNG path (the prefix of a series)
  std::string stop_file;   // set: a series of shots until this file exists
  int taken = 0;           // shots of the series so far
};

constexpr int kMaxSeriesShots = 120;
constexpr unsigned kSeriesIntervalMs = 500;

struct Plan {
  std::string scope;
  std::vector<Step> steps;
  size_t scripts_run = 0;
  std::string screenshot;
  bool close = false;
  bool shrink = false;
  size_t next = 0;
  bool started = false;
  shell::ShellApp* app = nullptr;
};

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

class BlockingCommands : public shell::CommandPort {
 public:
  BlockingCommands(std::unique_ptr<shell::CommandPort> inner, std::optional<nlohmann::json> bootstrap,
                   bool hold_start)
      : inner_(std::move(inner)), bootstrap_(std::move(bootstrap)), hold_start_(hold_start) {}
  bool handles(std::string_view name) const override {
    return name == "probe_block" || name == "probe_release_start" || inner_->handles(name);
  }
  // Called on the window's thread only, as the bridge router is.
  void invoke(std::string name, nlohmann::json args, shell::ReplyFn done) override {
    if (name == "probe_release_start") {
      auto held = std::move(held_);
      held_.clear();
      for (auto& start : held) start();
      return done(shell::BridgeReply::success(static_cast<int>(held.size())));
    }
    if (bootstrap_ && (name == "config_save" || name == "engine_start_with_config") && args.is_object() &&
        args.contains("cfg") && args["cfg"].is_object()) {
      if (name == "config_save") say("PROBE-PAGE-BOOTSTRAP " + args["cfg"].value("bootstrap_addrs", nlohmann::json()).dump());
      args["cfg"]["bootstrap_addrs"] = *bootstrap_;
    }
    if (hold_start_ && name == "engine_start_with_config") {
      held_.push_back([this, name = std::move(name), args = std::move(args), done = std::move(done)]() mutable {
        inner_->invoke(std::move(name), std::move(args), std::move(done));
      });
      say("PROBE-START-HELD");
      return;
    }
    if (name != "probe_block") return inner_->invoke(std::move(name), std::move(args), std::move(done));
    std::thread([done = std::move(done)] {
      say("PROBE-BLOCKED");
      std::this_thread::sleep_for(std::chrono::hours(1));
      done(shell::BridgeReply::success(nullptr));
    }).detach();
  }

 private:
  std::unique_ptr<shell::CommandPort> inner_;
  std::optional<nlohmann::json> bootstrap_;
  bool hold_start_ = false;
  std::vector<std::function<void()>> held_;
};

void finish_plan(Plan& plan);

void run_next(Plan& plan);

void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto& plan = *static_cast<Plan*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  const size_t n = plan.scripts_run++;
  if (!value) {
    say("PROBE-ERROR " + std::to_string(n) + " " + (error ? error->message : "unknown"));
    g_clear_error(&error);
  } else {
    char* json = jsc_value_to_json(value, 0);
    say("PROBE-RESULT " + std::to_string(n) + " " + (json ? json : "null"));
    g_free(json);
    g_object_unref(value);
  }
  run_next(plan);
}

void on_step_snapshot(GObject* source, GAsyncResult* result, gpointer data);

void take_series_shot(Plan& plan);

gboolean series_tick(gpointer data) {
  take_series_shot(*static_cast<Plan*>(data));
  return G_SOURCE_REMOVE;
}

void run_next(Plan& plan) {
  if (plan.next >= plan.steps.size()) return finish_plan(plan);
  const Step& step = plan.steps[plan.next++];
  if (!step.stop_file.empty()) return take_series_shot(plan);
  if (step.shot) {
    webkit_web_view_get_snapshot(plan.app->web_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                 nullptr, on_step_snapshot, &plan);
    return;
  }
  const std::string& body = step.text;
  webkit_web_view_call_async_javascript_function(plan.app->web_view(), body.c_str(), -1, nullptr, nullptr, nullptr,
                                                 nullptr, on_script_done, &plan);
}

void write_snapshot(GObject* source, GAsyncResult* result, const std::string& png) {
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!surface) {
    say(std::string("PROBE-ERROR screenshot ") + (error ? error->message : "unknown"));
    g_clear_error(&error);
  } else {
    const auto rc = cairo_surface_write_to_png(surface, png.c_str());
    say(rc == CAIRO_STATUS_SUCCESS ? "PROBE-SCREENSHOT " + png : "PROBE-ERROR screenshot write");
    cairo_surface_destroy(surface);
  }
}

void on_step_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  auto& plan = *static_cast<Plan*>(data);
  write_snapshot(source, result, plan.steps[plan.next - 1].text);
  run_next(plan);
}

std::string series_png(const Step& step) { return step.text + "-" + std::to_string(step.taken) + ".png"; }

void on_series_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  auto& plan = *static_cast<Plan*>(data);
  Step& step = plan.steps[plan.next - 1];
  write_snapshot(source, result, series_png(step));
  ++step.taken;
  g_timeout_add(kSeriesIntervalMs, series_tick, &plan);
}

void take_series_shot(Plan& plan) {
  const Step& step = plan.steps[plan.next - 1];
  if (step.taken >= kMaxSeriesShots || std::filesystem::exists(step.stop_file)) return run_next(plan);
  webkit_web_view_get_snapshot(plan.app->web_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                               nullptr, on_series_snapshot, &plan);
}

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  auto& plan = *static_cast<Plan*>(data);
  write_snapshot(source, result, plan.screenshot);
  plan.screenshot.clear();
  finish_plan(plan);
}

gboolean report_shrunk(gpointer data) {
  auto& plan = *static_cast<Plan*>(data);
  GtkAllocation a;
  gtk_widget_get_allocation(GTK_WIDGET(plan.app->web_view()), &a);
  say("PROBE-SHRUNK " + std::to_string(a.width) + "x" + std::to_string(a.height));
  plan.shrink = false;
  finish_plan(plan);
  return G_SOURCE_REMOVE;
}

void finish_plan(Plan& plan) {
  if (plan.shrink) {
    // Asks for less than the minimum; the window keeps to 900 x 600.
    gtk_window_resize(plan.app->window(), 300, 200);
    g_timeout_add(1500, report_shrunk, &plan);
    return;
  }
  if (!plan.screenshot.empty()) {
    webkit_web_view_get_snapshot(plan.app->web_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                 nullptr, on_snapshot, &plan);
    return;
  }
  say("PROBE-DONE");
  if (plan.close) {
    say("PROBE-CLOSING");
    gtk_window_close(plan.app->window());
  }
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  static Plan plan;
  static std::optional<nlohmann::json> bootstrap;
  static bool hold_start = false;
  std::string restart_program;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--scope" && i + 1 < argc) plan.scope = argv[++i];
    else if (a == "--eval" && i + 1 < argc) plan.steps.push_back({false, read_file(argv[++i])});
    else if (a == "--shot" && i + 1 < argc) plan.steps.push_back({true, argv[++i]});
    else if (a == "--shots" && i + 2 < argc) {
      plan.steps.push_back({true, argv[i + 1], argv[i + 2]});
      i += 2;
    }
    else if (a == "--bootstrap" && i + 1 < argc) bootstrap = nlohmann::json::parse(argv[++i]);
    else if (a == "--screenshot" && i + 1 < argc) plan.screenshot = argv[++i];
    else if (a == "--hold-start") hold_start = true;
    else if (a == "--close") plan.close = true;
    else if (a == "--shrink") plan.shrink = true;
    else if (a == "--restart-program" && i + 1 < argc) restart_program = argv[++i];
  }
  shell::RunHooks hooks;
  hooks.restart_program = restart_program;
  hooks.wrap_commands = [](std::unique_ptr<shell::CommandPort> program) -> std::unique_ptr<shell::CommandPort> {
    return std::make_unique<BlockingCommands>(std::move(program), bootstrap, hold_start);
  };
  hooks.on_built = [](shell::ShellApp& app) {
    plan.app = &app;
    // What the window paints before the page has drawn anything.
    GdkRGBA view{};
    webkit_web_view_get_background_color(app.web_view(), &view);
    const auto hex = [](double c) {
      char b[3];
      std::snprintf(b, sizeof b, "%02x", static_cast<int>(c * 255 + 0.5));
      return std::string(b);
    };
    say("PROBE-BACKGROUND #" + hex(view.red) + hex(view.green) + hex(view.blue) + " alpha " +
        std::to_string(static_cast<int>(view.alpha * 255 + 0.5)));
    if (!plan.scope.empty()) app.scope().set_root(plan.scope);
    app.on_page_loaded([&app] {
      int w = 0, h = 0;
      gtk_window_get_size(app.window(), &w, &h);
      say("PROBE-WINDOW " + std::string(gtk_window_get_title(app.window())) + " " + std::to_string(w) + "x" +
          std::to_string(h));
      if (plan.started) return;
      plan.started = true;
      run_next(plan);
    });
  };
  shell::run_shell(shell::embedded_assets(), hooks);
}

#pragma once
// The window shell: the GTK window "main" with its web view, the two URI schemes, the page
// bridge and the platform side of the plugins. Everything here runs on the GTK thread;
// replies and events from other threads are handed over with g_idle_add, never waited for.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "apps/desktop/native/shell/app_paths.hpp"
#include "apps/desktop/native/shell/bridge_router.hpp"
#include "apps/desktop/native/shell/embedded_assets.hpp"
#include "apps/desktop/native/shell/event_listeners.hpp"
#include "apps/desktop/native/shell/local_file_scope.hpp"
#include "engine/src/lib/error.hpp"

namespace vorsel::desktop::shell {

using CommandPortFactory =
    std::function<std::unique_ptr<CommandPort>(const AppPaths&, EventListeners&, LocalFileScope&)>;

struct ShellSettings {
  AppPaths paths;
  std::span<const EmbeddedAsset> assets;
  CommandPortFactory make_commands;
  // The program a restart starts; empty: this one (/proc/self/exe).
  std::string program_path;
};

class ShellApp final : public PlatformServices {
 public:
  // Needs gtk_init first. Creates the window and loads the page.
  static Result<std::unique_ptr<ShellApp>> create(ShellSettings settings);
  ~ShellApp() override;

  GtkWindow* window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }
  LocalFileScope& scope() { return scope_; }
  EventListeners& listeners() { return *listeners_; }
  CommandPort& commands() { return *commands_; }

  // Called on the GTK thread each time the page of the application scheme has loaded.
  void on_page_loaded(std::function<void()> hook) { page_loaded_ = std::move(hook); }

  // PlatformServices
  void open_dialog(const nlohmann::json& options, ReplyFn done) override;
  void save_dialog(const nlohmann::json& options, ReplyFn done) override;
  void exit_process(int code) override;
  void restart_process(ReplyFn done) override;

  // Runs `fn` on the GTK thread soon; callable from any thread, never blocks.
  static void post_to_gtk(std::function<void()> fn);

 private:
  explicit ShellApp(ShellSettings settings);
  Result<void> build();

  static void on_app_scheme(WebKitURISchemeRequest* request, gpointer self);
  static void on_local_file_scheme(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);

  void serve_app_scheme(WebKitURISchemeRequest* request);
  void serve_local_file(WebKitURISchemeRequest* request);
  void deliver(std::string script, std::uint64_t generation);

  ShellSettings settings_;
  std::string token_;
  LocalFileScope scope_;
  std::unique_ptr<EventListeners> listeners_;
  std::unique_ptr<CommandPort> commands_;
  std::unique_ptr<BridgeRouter> router_;
  std::shared_ptr<bool> alive_;  // read on the GTK thread only
  std::function<void()> page_loaded_;

  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWindow* window_ = nullptr;
};

// The whole start-up: logger, engine and commands, window, event loop. Returns the exit
// status; when the window closes the process ends without waiting for running commands.
struct RunHooks {
  std::function<void(ShellApp&)> on_built;  // e.g. to drive the page from a test program
  // Wraps the program's dispatcher when set.
  std::function<std::unique_ptr<CommandPort>(std::unique_ptr<CommandPort>)> wrap_commands;
  std::string restart_program;  // see ShellSettings::program_path
};
[[noreturn]] void run_shell(std::span<const EmbeddedAsset> assets, const RunHooks& hooks = {});

// Flushes standard output and the log, then ends the process at once.
[[noreturn]] void end_process(int code);

}  // namespace vorsel::desktop::shell

/*
 * Builds the GTK window with its WebKit view and carries calls and events between the page and the
 * native side. create() runs build(), which makes the listeners, commands and router first and
 * loads the page last, when the handlers are connected. A page call enters through
 * on_script_message, passes the router and comes back through a reply function; an event goes from
 * the listeners to deliver(). Both return through post_to_gtk and check the shared alive_ flag
 * there, because the window may be gone by the time queued work runs. The policy, load and
 * download handlers keep the top frame on the application's origin.
 */
#include "apps/desktop/native/shell/shell_app.hpp"

#include "apps/desktop/native/shell/app_identity.hpp"
#include "apps/desktop/native/shell/bridge_script.hpp"
#include "apps/desktop/native/shell/log_plugin.hpp"
#include "apps/desktop/native/shell/navigation_rule.hpp"
#include "apps/desktop/native/shell/os_info.hpp"
#include "apps/desktop/native/shell/render_device.hpp"
#include "apps/desktop/native/shell/window_icon.hpp"
#include "engine/src/lib/log.hpp"

namespace vorsel::desktop::shell {
namespace {

bool on_app_origin(std::string_view uri) {
  const std::string prefix = std::string(kAppOrigin) + "/";
  return uri == kAppOrigin || uri.starts_with(prefix);
}

// Takes back ownership of the function that post_to_gtk allocated and deletes it on return. The
// source must be removed after one run, since a second call would get a dangling pointer.
gboolean run_posted(gpointer data) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
  (*fn)();
  return G_SOURCE_REMOVE;
}

}  // namespace

// The work never runs inside this call, even when the caller is already on the GTK thread.
// G_PRIORITY_DEFAULT puts it ahead of ordinary idle work and redraws.
void ShellApp::post_to_gtk(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), nullptr);
}

ShellApp::ShellApp(ShellSettings settings)
    : settings_(std::move(settings)), token_(make_bridge_token()), alive_(std::make_shared<bool>(true)) {}

// The flag goes down first, so closures still in the queue do nothing. If the user closed the
// window earlier, on_destroy has already set window_ to null; otherwise gtk_widget_destroy runs
// on_destroy from here, while the members still exist.
ShellApp::~ShellApp() {
  *alive_ = false;
  if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
  if (content_) g_object_unref(content_);
  if (context_) g_object_unref(context_);
}

Result<std::unique_ptr<ShellApp>> ShellApp::create(ShellSettings settings) {
  std::unique_ptr<ShellApp> app(new ShellApp(std::move(settings)));
  // A failed build leaves a half-filled object; the destructor's null checks let it release just
  // what was made.
  if (auto r = app->build(); !r) return std::unexpected(r.error());
  return app;
}

Result<void> ShellApp::build() {
  std::weak_ptr<bool> alive = alive_;
  listeners_ = std::make_unique<EventListeners>([this, alive](std::string script, std::uint64_t generation) {
    // Any thread: hand the script to the GTK thread and return at once.
    post_to_gtk([this, alive, script = std::move(script), generation]() mutable {
      // Two cases are covered: the pointer has expired once the object is destroyed, and the flag
      // is false when the window is closed but the object still exists.
      auto a = alive.lock();
      if (a && *a) deliver(std::move(script), generation);
    });
  });
  // The factory receives a reference to the listeners, and the router below receives both, so this
  // order must stay. The members are declared in the same order, so the router is destroyed first
  // and the listeners last.
  commands_ = settings_.make_commands(settings_.paths, *listeners_, scope_);
  if (!commands_) return fail("no command dispatcher");
  router_ = std::make_unique<BridgeRouter>(token_, settings_.paths, current_os_facts(), *commands_, *this,
                                           *listeners_);

  context_ = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context_, std::string(kAppScheme).c_str(), on_app_scheme, this, nullptr);
  webkit_web_context_register_uri_scheme(context_, std::string(kLocalFileScheme).c_str(), on_local_file_scheme,
                                         this, nullptr);
  g_signal_connect(context_, "download-started", G_CALLBACK(on_download_started), this);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  // Marked secure, content from these schemes doesn't count as mixed content; marked CORS-enabled,
  // the schemes can be the target of cross-origin requests, as from the page to a local file.
  for (std::string_view scheme : {kAppScheme, kLocalFileScheme}) {
    const std::string s(scheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, s.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.c_str());
  }

  content_ = webkit_user_content_manager_new();
  const std::string script = bridge_script(token_, to_json(current_os_facts()));
  // The script carries the token that the router expects. This pattern and the top-frame setting
  // keep it out of subframes and of documents from other origins.
  const std::string allow = std::string(kAppOrigin) + "/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content_, user_script);
  webkit_user_script_unref(user_script);
  const std::string handler(kMessageHandlerName);
  // The signal detail must match the registered name exactly. Connecting before registering means
  // no message can arrive without a receiver.
  g_signal_connect(content_, ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(on_script_message), this);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content_, handler.c_str(), nullptr))
    return fail("cannot register the bridge's message handler");

  // Both properties can be set only at construction, so the context and the content manager have
  // to be ready by now.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                       content_, nullptr));
  GdkRGBA background{};
  gdk_rgba_parse(&background, std::string(kPageBackground).c_str());
  webkit_web_view_set_background_color(view_, &background);
  WebKitSettings* ws = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_open_windows_automatically(ws, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(ws, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(ws, FALSE);
  webkit_settings_set_enable_developer_extras(ws, FALSE);
  webkit_settings_set_media_playback_requires_user_gesture(ws, FALSE);
  if (!has_gpu_render_node()) {
    // A software GL compositor stalls on the page's loader; plain drawing keeps frames coming.
    webkit_settings_set_hardware_acceleration_policy(ws, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    log::info(kShellLogTarget, "no GPU render node: the page is drawn without the GL compositor");
  }
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);

  const WindowRecord& w = kMainWindow;
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_widget_set_name(GTK_WIDGET(window_), std::string(w.label).c_str());
  gtk_window_set_title(window_, std::string(w.title).c_str());
  gtk_window_set_default_size(window_, w.width, w.height);
  GdkGeometry hints{};
  hints.min_width = w.min_width;
  hints.min_height = w.min_height;
  // The mask tells GTK to read the minimum size only; the zeros in the other fields are ignored.
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(window_, TRUE);
  if (GdkPixbuf* icon = make_window_icon()) {
    gtk_window_set_icon(window_, icon);
    g_object_unref(icon);
  }
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string window_css = "window { background-color: " + std::string(kPageBackground) + "; }";
  gtk_css_provider_load_from_data(css, window_css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  // The container takes over the view's floating reference, so the view goes with the window and
  // the destructor has no unref for it.
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);

  gtk_widget_show_all(GTK_WIDGET(window_));
  // Files dropped on the window go nowhere: the page doesn't take them.
  gtk_drag_dest_unset(GTK_WIDGET(view_));
  gtk_window_present(window_);
  webkit_web_view_load_uri(view_, std::string(kAppStartUrl).c_str());
  return {};
}

void ShellApp::deliver(std::string script, std::uint64_t generation) {
  // The page may have changed between posting and running: a script queued under generation 4 is
  // dropped if the listeners have since moved to 5, as its handler numbers belong to the old page.
  if (generation != listeners_->generation() || !view_) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// Returning TRUE tells WebKit that the reply is taken care of here, possibly later. The page's
// promise stays open until the reply function has run.
gboolean ShellApp::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                     gpointer data) {
  auto* self = static_cast<ShellApp*>(data);
  webkit_script_message_reply_ref(reply);
  JSCContext* js = jsc_value_get_context(value);
  g_object_ref(js);
  std::weak_ptr<bool> alive = self->alive_;
  // Must be called exactly once: each call gives up the references to the reply and the context
  // taken above. The text is made on the calling thread, the JavaScript value only on the GTK
  // thread.
  ReplyFn done = [reply, js, alive](BridgeReply r) {
    // Any thread: the answer is written on the GTK thread.
    post_to_gtk([reply, js, alive, wire = r.to_wire()] {
      auto a = alive.lock();
      if (a && *a) {
        JSCValue* v = jsc_value_new_string(js, wire.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
      }
      // Outside the check on purpose: the references have to be dropped even when the window is
      // gone.
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  };
  CallerInfo caller;
  caller.main_window = true;  // the only web view with this content manager is the one of "main"
  const char* uri = webkit_web_view_get_uri(self->view_);
  // Read from the view for each message, not from what the page claims. A null URI counts as being
  // outside the origin.
  caller.on_app_origin = uri && on_app_origin(uri);
  // Stays empty when the value isn't a string; the router still gets it, so malformed calls are
  // judged in one place.
  std::string text;
  if (jsc_value_is_string(value)) {
    char* s = jsc_value_to_string(value);
    text = s;
    g_free(s);
  }
  self->router_->handle(text, caller, std::move(done));
  return TRUE;
}

// TRUE means the decision was made here, FALSE leaves it to WebKit's default handling. A
// navigation is checked twice, by its URI before the request and again when the response arrives.
gboolean ShellApp::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    // Decided before any request goes out: nothing in the window ever asks a remote host.
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!uri || !may_navigate_to(uri)) {
      log::warn(kShellLogTarget, "navigation away from the page refused: " + log::escape(uri ? uri : ""));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // The top frame stays on the application scheme; frames may show other documents.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
      // What the view cannot show it would save to disk: refused, downloads go through the
      // program's own save command only.
      const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
      log::warn(kShellLogTarget, "download refused: " + log::escape(uri ? uri : ""));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // may_navigate_to sees only a URI and can't tell a subframe from the top frame. This second
    // check has the frame, so an address that is fine in a subframe is still refused for the whole
    // window.
    if (webkit_response_policy_decision_is_main_frame_main_resource(response)) {
      const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
      if (!uri || !on_app_origin(uri)) {
        log::warn(kShellLogTarget, "navigation away from the page refused: " + log::escape(uri ? uri : ""));
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
  }
  return FALSE;
}

// Null means no view is made for the request, so script calls such as window.open get no window
// either.
GtkWidget* ShellApp::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void ShellApp::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  // Links with a download attribute and the like: nothing is saved behind the user's back.
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  log::warn(kShellLogTarget, "download refused: " + log::escape(uri ? uri : ""));
  webkit_download_cancel(download);
}

void ShellApp::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<ShellApp*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  const bool ours = uri && on_app_origin(uri);
  if (!ours && event == WEBKIT_LOAD_COMMITTED) {
    // A document without a response of its own (about:blank and the like) took the top frame.
    log::warn(kShellLogTarget, "top frame left the page: " + log::escape(uri ? uri : ""));
    webkit_web_view_stop_loading(view);
    std::weak_ptr<bool> alive = self->alive_;
    // The new load waits until this signal handler has returned, and is skipped if the window
    // closes before then.
    post_to_gtk([self, alive] {
      auto a = alive.lock();
      if (a && *a) webkit_web_view_load_uri(self->view_, std::string(kAppStartUrl).c_str());
    });
    return;
  }
  // Done at commit, not at finish: by the finish the new page's own scripts may have registered
  // listeners, and those would be dropped with the old ones.
  if (event == WEBKIT_LOAD_COMMITTED) self->listeners_->new_page();
  if (event == WEBKIT_LOAD_FINISHED && ours && self->page_loaded_) self->page_loaded_();
}

// Runs when the user closes the window and also from the destructor. GTK is releasing both
// widgets, so the pointers are cleared for deliver() and the destructor to test. Quitting the loop
// lets gtk_main return in run_shell, which then ends the process.
void ShellApp::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<ShellApp*>(data);
  *self->alive_ = false;
  self->window_ = nullptr;
  self->view_ = nullptr;
  gtk_main_quit();
}

void ShellApp::exit_process(int code) {
  // Captures the code alone, so it needs no alive_ check. Posting lets the caller finish its own
  // work first.
  post_to_gtk([code] { end_process(code); });
}

void ShellApp::restart_process(ReplyFn done) {
  // The program path is copied now and the closure holds no pointer to this object, so it can run
  // after the window is gone.
  post_to_gtk([done = std::move(done), program = settings_.program_path]() mutable {
    // The page hears of a failure; a success ends this process, so nothing answers it.
    const auto failed = [&](const std::string& why) {
      const std::string text = "restart failed: " + why;
      log::error(kShellLogTarget, text);
      done(BridgeReply::failure(text));
    };
    std::string exe = program;
    if (exe.empty()) {
      gchar* self = g_file_read_link("/proc/self/exe", nullptr);
      if (!self) return failed("cannot find the program");
      exe = self;
      g_free(self);
    }
    // The new process gets its program name and no other arguments. The array points into exe,
    // which must stay unchanged until the spawn call returns.
    gchar* argv[] = {exe.data(), nullptr};
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error)) {
      const std::string why = error ? error->message : "unknown error";
      g_clear_error(&error);
      return failed(why);
    }
    // Reached only after the new program was started, so a failed restart leaves this one running.
    end_process(0);
  });
}

}  // namespace vorsel::desktop::shell

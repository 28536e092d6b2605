// The two URI schemes of the web view: the application scheme serving the embedded page,
// and the local-file scheme serving preview copies from the engine's downloads folder.
#include <unistd.h>

#include <map>
#include <memory>

#include "apps/desktop/native/shell/app_identity.hpp"
#include "apps/desktop/native/shell/asset_lookup.hpp"
#include "apps/desktop/native/shell/content_security_policy.hpp"
#include "apps/desktop/native/shell/local_file_response.hpp"
#include "apps/desktop/native/shell/log_plugin.hpp"
#include "apps/desktop/native/shell/shell_app.hpp"

namespace vorsel::desktop::shell {
namespace {

// A GInputStream over a local-file answer's body, which it owns. WebKit reads it
// asynchronously, so the reads run on GIO's worker threads and never on the window's.
struct AnswerStream {
  GInputStream parent;
  LocalFileAnswer* answer;
  guint64 position;
};
struct AnswerStreamClass {
  GInputStreamClass parent_class;
};

GType answer_stream_get_type();
G_DEFINE_TYPE(AnswerStream, answer_stream, G_TYPE_INPUT_STREAM)

gssize answer_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
  auto* s = reinterpret_cast<AnswerStream*>(stream);
  if (!s->answer) return 0;
  const long long n = read_body(*s->answer, s->position, {static_cast<char*>(buffer), count});
  if (n < 0) {
    g_set_error(error, G_IO_ERROR, g_io_error_from_errno(errno), "%s", os_error_text(errno).c_str());
    return -1;
  }
  s->position += static_cast<guint64>(n);
  return static_cast<gssize>(n);
}

gboolean answer_stream_close(GInputStream* stream, GCancellable*, GError**) {
  auto* s = reinterpret_cast<AnswerStream*>(stream);
  if (s->answer) s->answer->file = UniqueFd();
  return TRUE;
}

void answer_stream_finalize(GObject* object) {
  auto* s = reinterpret_cast<AnswerStream*>(object);
  delete s->answer;
  s->answer = nullptr;
  G_OBJECT_CLASS(answer_stream_parent_class)->finalize(object);
}

void answer_stream_class_init(AnswerStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = answer_stream_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = answer_stream_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = answer_stream_close;
}

void answer_stream_init(AnswerStream* s) {
  s->answer = nullptr;
  s->position = 0;
}

GInputStream* answer_stream_new(LocalFileAnswer answer) {
  auto* s = static_cast<AnswerStream*>(g_object_new(answer_stream_get_type(), nullptr));
  s->answer = new LocalFileAnswer(std::move(answer));
  return G_INPUT_STREAM(s);
}

void finish(WebKitURISchemeRequest* request, GInputStream* body, gint64 length, int status,
            const std::string& content_type, const std::vector<std::pair<std::string, std::string>>& headers) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  if (!content_type.empty()) webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // WebKit hands the page only what is in the header list, the type included.
  if (!content_type.empty()) soup_message_headers_append(h, "Content-Type", content_type.c_str());
  for (const auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(response, h);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(body);
}

// Inflated once per asset and kept: the page is small and asked for often.
GBytes* inflated(const EmbeddedAsset& asset) {
  static std::map<const EmbeddedAsset*, GBytes*> cache;
  if (auto it = cache.find(&asset); it != cache.end()) return g_bytes_ref(it->second);
  auto bytes = inflate(asset);
  if (!bytes) return nullptr;
  GBytes* b = g_bytes_new(bytes->data(), bytes->size());
  cache.emplace(&asset, g_bytes_ref(b));
  return b;
}

}  // namespace

void ShellApp::on_app_scheme(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<ShellApp*>(self)->serve_app_scheme(request);
}

void ShellApp::on_local_file_scheme(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<ShellApp*>(self)->serve_local_file(request);
}

void ShellApp::serve_app_scheme(WebKitURISchemeRequest* request) {
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  if (!uri.starts_with(kAppOrigin) ||
      (uri.size() > kAppOrigin.size() && uri[kAppOrigin.size()] != '/')) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  std::string_view path = uri.substr(kAppOrigin.size());
  path = path.substr(0, path.find_first_of("?#"));
  const EmbeddedAsset* asset = find_asset(settings_.assets, path);
  GBytes* bytes = asset ? inflated(*asset) : nullptr;
  if (!bytes) {
    log::error(kShellLogTarget, "embedded page missing or damaged");
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "embedded page missing");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  std::vector<std::pair<std::string, std::string>> headers;
  if (is_html(asset->key))
    headers.emplace_back("Content-Security-Policy", policy_header(kContentSecurityPolicy, script_digests()));
  const gint64 size = static_cast<gint64>(g_bytes_get_size(bytes));
  headers.emplace_back("Content-Length", std::to_string(size));
  GInputStream* body = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  finish(request, body, size, 200, std::string(content_type_for(asset->key)), headers);
}

namespace {

void finish_local_file(WebKitURISchemeRequest* request, LocalFileAnswer a) {
  const std::string type = a.header("Content-Type").value_or("");
  std::vector<std::pair<std::string, std::string>> headers;
  for (auto& h : a.headers)
    if (h.first != "Content-Type") headers.push_back(h);
  const auto length = static_cast<gint64>(a.body_length());
  const int status = a.status;
  finish(request, answer_stream_new(std::move(a)), length, status, type, headers);
}

// What the worker thread needs: its own copy of the scope and of the request's texts.
struct LocalFileJob {
  LocalFileScope scope;
  std::string uri;
  std::optional<std::string> range;
};

void answer_on_worker(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto* job = static_cast<LocalFileJob*>(data);
  std::optional<std::string_view> range;
  if (job->range) range = *job->range;
  auto* answer = new LocalFileAnswer(answer_local_file(job->scope, job->uri, range, kAppOrigin));
  g_task_return_pointer(task, answer, [](gpointer p) { delete static_cast<LocalFileAnswer*>(p); });
}

// Back on the window's thread (the task's context), where WebKit takes the answer.
void on_local_file_answered(GObject*, GAsyncResult* result, gpointer data) {
  auto* request = static_cast<WebKitURISchemeRequest*>(data);
  std::unique_ptr<LocalFileAnswer> answer(
      static_cast<LocalFileAnswer*>(g_task_propagate_pointer(G_TASK(result), nullptr)));
  if (answer) finish_local_file(request, std::move(*answer));
  g_object_unref(request);
}

}  // namespace

void ShellApp::serve_local_file(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // The window's thread only looks at the text; resolving, opening and reading happen on a
  // worker and in the body stream.
  if (auto refused = refuse_local_file_early(scope_, uri, kAppOrigin)) {
    finish_local_file(request, std::move(*refused));
    return;
  }
  auto* job = new LocalFileJob{scope_, uri, std::nullopt};
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    if (const char* r = soup_message_headers_get_one(h, "Range")) job->range = r;
  }
  GTask* task = g_task_new(nullptr, nullptr, on_local_file_answered, g_object_ref(request));
  g_task_set_task_data(task, job, [](gpointer p) { delete static_cast<LocalFileJob*>(p); });
  g_task_run_in_thread(task, answer_on_worker);
  g_object_unref(task);
}

}  // namespace vorsel::desktop::shell

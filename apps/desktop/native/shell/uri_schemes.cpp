// The two URI schemes of the web view: the application scheme serving the embedded page,
// and the local-file scheme serving preview copies from the engine's downloads folder.
#include <unistd.h>

#include <map>

#include "apps/desktop/native/shell/app_identity.hpp"
#include "apps/desktop/native/shell/asset_lookup.hpp"
#include "apps/desktop/native/shell/content_security_policy.hpp"
#include "apps/desktop/native/shell/local_file_response.hpp"
#include "apps/desktop/native/shell/log_plugin.hpp"
#include "apps/desktop/native/shell/shell_app.hpp"

namespace vorsel::desktop::shell {
namespace {

// A GInputStream over a slice of an open file; reads happen on GIO's worker threads when
// WebKit reads asynchronously, so a large file never stalls the window.
struct FileSliceStream {
  GInputStream parent;
  int fd;
  guint64 offset;
  guint64 remaining;
};
struct FileSliceStreamClass {
  GInputStreamClass parent_class;
};

GType file_slice_stream_get_type();
G_DEFINE_TYPE(FileSliceStream, file_slice_stream, G_TYPE_INPUT_STREAM)

gssize file_slice_read(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
  auto* s = reinterpret_cast<FileSliceStream*>(stream);
  if (s->remaining == 0 || s->fd < 0) return 0;
  const gsize want = static_cast<gsize>(std::min<guint64>(count, s->remaining));
  ssize_t n;
  do {
    n = ::pread(s->fd, buffer, want, static_cast<off_t>(s->offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    g_set_error(error, G_IO_ERROR, g_io_error_from_errno(errno), "%s", os_error_text(errno).c_str());
    return -1;
  }
  if (n == 0) {
    // The file shrank under us: end early rather than pad.
    s->remaining = 0;
    return 0;
  }
  s->offset += static_cast<guint64>(n);
  s->remaining -= static_cast<guint64>(n);
  return n;
}

gboolean file_slice_close(GInputStream* stream, GCancellable*, GError**) {
  auto* s = reinterpret_cast<FileSliceStream*>(stream);
  if (s->fd >= 0) ::close(s->fd);
  s->fd = -1;
  return TRUE;
}

void file_slice_finalize(GObject* object) {
  auto* s = reinterpret_cast<FileSliceStream*>(object);
  if (s->fd >= 0) ::close(s->fd);
  s->fd = -1;
  G_OBJECT_CLASS(file_slice_stream_parent_class)->finalize(object);
}

void file_slice_stream_class_init(FileSliceStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = file_slice_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = file_slice_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = file_slice_close;
}

void file_slice_stream_init(FileSliceStream* s) {
  s->fd = -1;
  s->offset = 0;
  s->remaining = 0;
}

GInputStream* file_slice_stream_new(int fd, guint64 offset, guint64 length) {
  auto* s = static_cast<FileSliceStream*>(g_object_new(file_slice_stream_get_type(), nullptr));
  s->fd = fd;
  s->offset = offset;
  s->remaining = length;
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

void ShellApp::serve_local_file(WebKitURISchemeRequest* request) {
  std::optional<std::string> range;
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    if (const char* r = soup_message_headers_get_one(h, "Range")) range = r;
  }
  std::optional<std::string_view> range_view;
  if (range) range_view = *range;
  LocalFileAnswer a = answer_local_file(scope_, webkit_uri_scheme_request_get_uri(request), range_view, kAppOrigin);
  const std::string type = a.header("Content-Type").value_or("");
  std::vector<std::pair<std::string, std::string>> headers;
  for (auto& h : a.headers)
    if (h.first != "Content-Type") headers.push_back(h);
  const auto length = static_cast<gint64>(a.body_length());
  GInputStream* body;
  if (a.file.get() >= 0) {
    body = file_slice_stream_new(a.file.release(), a.file_offset, a.file_length);
  } else {
    GBytes* b = g_bytes_new(a.body.data(), a.body.size());
    body = g_memory_input_stream_new_from_bytes(b);
    g_bytes_unref(b);
  }
  finish(request, body, length, a.status, type, headers);
}

}  // namespace vorsel::desktop::shell

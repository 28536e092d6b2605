// The dialog plugin on GTK's native file chooser (the portal where there is one). The
// chooser runs without blocking the event loop; its answer comes back through `done`.
#include <filesystem>

#include "apps/desktop/native/shell/shell_app.hpp"

namespace vorsel::desktop::shell {
namespace {
using nlohmann::json;

// State of one dialog between run, which creates it, and on_response, which frees it. It keeps the
// reference to the chooser that run got on creating it.
struct PendingDialog {
  GtkFileChooserNative* chooser;
  bool multiple;
  ReplyFn done;
};

// A missing key and a value of another type both give an empty string, so a malformed option is
// ignored rather than throwing.
std::string text_option(const json& options, const char* key) {
  auto it = options.find(key);
  return it != options.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flag_option(const json& options, const char* key) {
  auto it = options.find(key);
  return it != options.end() && it->is_boolean() && it->get<bool>();
}

// Entries of the wrong type are skipped one by one, and the remaining filters still apply.
void add_filters(GtkFileChooser* chooser, const json& options) {
  auto it = options.find("filters");
  if (it == options.end() || !it->is_array()) return;
  for (const auto& f : *it) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, text_option(f, "name").c_str());
    if (auto ext = f.find("extensions"); ext != f.end() && ext->is_array()) {
      for (const auto& e : *ext) {
        if (!e.is_string()) continue;
        // "png" becomes "*.png". A lone "*" stays as it is, since "*.*" would leave out names
        // without a dot.
        const std::string pattern = e.get<std::string>() == "*" ? "*" : "*." + e.get<std::string>();
        gtk_file_filter_add_pattern(filter, pattern.c_str());
      }
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

// The answer is null when the user cancels, one path for a single choice, and an array when
// multiple was asked for, even if only one file was picked.
void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Takes over the pointer that run gave to the signal, so the state is freed on return.
  std::unique_ptr<PendingDialog> pending(static_cast<PendingDialog*>(data));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (pending->multiple) {
      answer = json::array();
      GSList* names = gtk_file_chooser_get_filenames(chooser);
      for (GSList* n = names; n; n = n->next) answer.push_back(static_cast<char*>(n->data));
      // The list and its strings belong to the caller; answer already holds copies.
      g_slist_free_full(names, g_free);
    } else if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
      answer = name;
      g_free(name);
    }
  }
  // Drops the reference from creation. The paths must have been read from the chooser by now.
  g_object_unref(pending->chooser);
  pending->done(BridgeReply::success(std::move(answer)));
}

void run(GtkWindow* parent, GtkFileChooserAction action, const json& options, bool multiple, ReplyFn done) {
  const std::string title = text_option(options, "title");
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), parent, action, nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_local_only(fc, TRUE);
  gtk_file_chooser_set_select_multiple(fc, multiple);
  // Makes GTK ask before an existing file is accepted as the target.
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  add_filters(fc, options);
  if (const std::string def = text_option(options, "defaultPath"); !def.empty()) {
    std::error_code ec;
    const std::filesystem::path p(def);
    // With the error_code a path that can't be examined counts as no directory instead of
    // throwing.
    if (std::filesystem::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(fc, p.c_str());
    } else if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      // "/data/out/report.txt" opens /data/out with report.txt filled in; a bare "report.txt" only
      // fills in the name.
      if (p.has_parent_path()) gtk_file_chooser_set_current_folder(fc, p.parent_path().c_str());
      gtk_file_chooser_set_current_name(fc, p.filename().c_str());
    } else {
      gtk_file_chooser_set_filename(fc, p.c_str());
    }
  }
  // Nothing here frees this: the response handler does. It is connected before the dialog is
  // shown, so no answer can be missed.
  auto* pending = new PendingDialog{chooser, multiple, std::move(done)};
  g_signal_connect(chooser, "response", G_CALLBACK(on_response), pending);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace

// Only a JSON true switches a flag on, so without options this picks one existing file.
void ShellApp::open_dialog(const json& options, ReplyFn done) {
  const bool directory = flag_option(options, "directory");
  run(window_, directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, options,
      flag_option(options, "multiple"), std::move(done));
}

// Passes false for multiple, so the answer is a single path or null. Nothing is written here.
void ShellApp::save_dialog(const json& options, ReplyFn done) {
  run(window_, GTK_FILE_CHOOSER_ACTION_SAVE, options, false, std::move(done));
}

}  // namespace vorsel::desktop::shell

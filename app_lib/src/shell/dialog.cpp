/*
 * Shows the GTK file chooser without blocking and passes web addresses to the desktop.
 * `show_open_dialog` returns while the dialog is still up, so the callback travels in a heap
 * object that `on_response` calls and then frees together with the dialog. `open_address` finishes
 * within the call and reports failure as text.
 */
#include "shell/dialog.h"

#include <fmt/format.h>

#include "platform/text.h"

namespace ov::shell {

namespace {

// Carries the C++ callback through the untyped data pointer of a GTK signal.
struct DialogCall {
  std::function<void(std::optional<std::vector<std::string>>)> done;
};

// Must run once per dialog, because it frees both the call and the dialog at the end.
void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* call = static_cast<DialogCall*>(data);
  // Stays unset for any response but accept, so cancelling is distinct from an empty list.
  std::optional<std::vector<std::string>> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    std::vector<std::string> paths;
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    // The names are copied before the list that owns them is freed.
    for (GSList* f = files; f; f = f->next) paths.push_back(platform::lossy_utf8(static_cast<const char*>(f->data)));
    g_slist_free_full(files, g_free);
    chosen = std::move(paths);
  }
  call->done(std::move(chosen));
  delete call;
  g_object_unref(dialog);
}

}  // namespace

void show_open_dialog(GtkWindow* parent, const DialogOptions& options,
                      std::function<void(std::optional<std::vector<std::string>>)> done) {
  const auto action = options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  const std::string title =
      options.title.value_or(options.directory ? (options.multiple ? "Open Folders" : "Open Folder")
                                               : (options.multiple ? "Open Files" : "Open File"));
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), parent, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, options.multiple);
  // The response handler reads file names, which exist only for local files.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (!options.directory) {
    for (const auto& f : options.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, extension_pattern(ext).c_str());
      gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // From here `on_response` owns the call. It is connected before the dialog is shown so that no
  // response can be missed.
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), new DialogCall{std::move(done)});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

std::expected<void, std::string> open_address(GtkWindow* parent, const std::string& url) {
  // Checked before GTK sees the address, so a file: or other URI never reaches the desktop's
  // handlers.
  if (!is_web_address(url)) return std::unexpected(std::string(only_web_addresses));
  GError* error = nullptr;
  if (!gtk_show_uri_on_window(parent, url.c_str(), GDK_CURRENT_TIME, &error)) {
    std::string why = error ? error->message : "unknown error";
    g_clear_error(&error);
    return std::unexpected(fmt::format("failed to open {}: {}", url, why));
  }
  return {};
}

}  // namespace ov::shell

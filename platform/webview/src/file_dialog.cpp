// The native file and folder picker of "plugin:dialog|open", shown by the
// main thread; the call is answered when the user closes it.

#include "shell_impl.hpp"

#include <platform/json/parser.hpp>

#include <string>

namespace platform::webview {

namespace {

struct DialogCall {
  Reply reply;
  bool multiple = false;
};

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* call = static_cast<DialogCall*>(data);
  if (response != GTK_RESPONSE_ACCEPT) {
    call->reply.resolve("null");
  } else {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    std::string list = "[";
    std::string first = "null";
    for (GSList* node = files; node != nullptr; node = node->next) {
      const std::string quoted = json_quote(static_cast<const char*>(node->data));
      if (first == "null") first = quoted;
      if (list.size() > 1) list += ',';
      list += quoted;
    }
    list += ']';
    g_slist_free_full(files, g_free);
    call->reply.resolve(call->multiple ? list : first);
  }
  delete call;
  g_object_unref(dialog);
}

}  // namespace

void Shell::Impl::open_file_dialog(std::string options_json, Reply reply) {
  const auto parsed = json::parse(options_json);
  const json::Value options_value = parsed ? *parsed : json::Value(json::Object{});
  const bool directory = options_value.find("directory") != nullptr &&
                         options_value.find("directory")->if_bool().value_or(false);
  const bool multiple =
      options_value.find("multiple") != nullptr && options_value.find("multiple")->if_bool().value_or(false);
  const json::Value* title = options_value.find("title");
  const std::string title_text = title != nullptr && title->is_string() ? title->as_string() : "Open";

  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title_text.c_str(), GTK_WINDOW(window),
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple ? TRUE : FALSE);
  if (const json::Value* start = options_value.find("defaultPath"); start != nullptr && start->is_string()) {
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start->as_string().c_str());
  }
  if (const json::Value* filters = options_value.find("filters"); filters != nullptr && filters->is_array()) {
    for (const auto& entry : filters->as_array()) {
      GtkFileFilter* filter = gtk_file_filter_new();
      if (const json::Value* label = entry.find("name"); label != nullptr && label->is_string()) {
        gtk_file_filter_set_name(filter, label->as_string().c_str());
      }
      if (const json::Value* extensions = entry.find("extensions"); extensions != nullptr && extensions->is_array()) {
        for (const auto& extension : extensions->as_array()) {
          if (extension.is_string()) gtk_file_filter_add_pattern(filter, ("*." + extension.as_string()).c_str());
        }
      }
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    }
  }
  auto* call = new DialogCall{std::move(reply), multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), call);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace platform::webview

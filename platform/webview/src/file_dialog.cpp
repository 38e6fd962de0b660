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

namespace {

void show_file_chooser_dialog(GtkWidget* window, std::string options_json, Reply reply, bool save) {
  const auto parsed = json::parse(options_json);
  const json::Value options_value = parsed ? *parsed : json::Value(json::Object{});
  const bool directory =
      options_value.find("directory") != nullptr && options_value.find("directory")->if_bool().value_or(false);
  const bool multiple =
      options_value.find("multiple") != nullptr && options_value.find("multiple")->if_bool().value_or(false);
  const json::Value* title = options_value.find("title");
  const std::string title_text = title != nullptr && title->is_string() ? title->as_string() : (save ? "Save" : "Open");

  const GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                  : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title_text.c_str(), GTK_WINDOW(window), action, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple && !save ? TRUE : FALSE);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
  if (const json::Value* start = options_value.find("defaultPath"); start != nullptr && start->is_string()) {
    const std::string& path = start->as_string();
    if (save && g_file_test(path.c_str(), G_FILE_TEST_IS_DIR) == FALSE) {
      // A file name, maybe with its folder: start there with that name.
      gchar* folder = g_path_get_dirname(path.c_str());
      gchar* name = g_path_get_basename(path.c_str());
      if (g_file_test(folder, G_FILE_TEST_IS_DIR))
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder);
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), name);
      g_free(folder);
      g_free(name);
    } else {
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), path.c_str());
    }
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
  auto* call = new DialogCall{std::move(reply), multiple && !save};
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), call);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

void Shell::Impl::open_file_dialog(std::string options_json, Reply reply) {
  show_file_chooser_dialog(window, std::move(options_json), std::move(reply), false);
}

void Shell::Impl::save_file_dialog(std::string options_json, Reply reply) {
  show_file_chooser_dialog(window, std::move(options_json), std::move(reply), true);
}

namespace {

void on_script_dialog_response(GtkDialog* native, gint response, gpointer data) {
  auto* dialog = static_cast<WebKitScriptDialog*>(data);
  if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
    webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK ? TRUE : FALSE);
  }
  webkit_script_dialog_close(dialog);
  webkit_script_dialog_unref(dialog);
  gtk_widget_destroy(GTK_WIDGET(native));
}

}  // namespace

bool Shell::Impl::show_script_dialog(WebKitScriptDialog* dialog) {
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  // Prompts and leave-page questions keep the web view's own handling.
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return false;
  const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  // The page's text is shown as plain text, never as markup.
  GtkWidget* native = gtk_message_dialog_new(
      GTK_WINDOW(window), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
      webkit_script_dialog_get_message(dialog));
  gtk_window_set_title(GTK_WINDOW(native), options.title.c_str());
  if (confirm) gtk_dialog_add_button(GTK_DIALOG(native), "_Cancel", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(native), "_OK", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(native), GTK_RESPONSE_OK);
  webkit_script_dialog_ref(dialog);
  g_signal_connect(native, "response", G_CALLBACK(on_script_dialog_response), dialog);
  gtk_widget_show(native);
  return true;
}

}  // namespace platform::webview

// The native menu bar: Edit (the web view's editing commands and the custom
// "Select All"), Window and Help. Custom items only tell the application;
// the predefined ones act here.

#include "shell_impl.hpp"

#include <string>

namespace platform::webview {
namespace {

struct EditingAction {
  Shell::Impl* impl;
  const char* command;
};

GtkWidget* add_item(GtkWidget* menu, const char* label) {
  GtkWidget* item = gtk_menu_item_new_with_mnemonic(label);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

GtkWidget* add_menu(GtkWidget* bar, const char* label) {
  GtkWidget* top = gtk_menu_item_new_with_mnemonic(label);
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  return menu;
}

void on_editing_command(GtkMenuItem*, gpointer data) {
  auto* editing = static_cast<EditingAction*>(data);
  if (editing->impl->view != nullptr) webkit_web_view_execute_editing_command(editing->impl->view, editing->command);
}

void connect_editing(GtkWidget* item, Shell::Impl& impl, const char* command) {
  auto* action = new EditingAction{&impl, command};
  g_signal_connect_data(
      item, "activate", G_CALLBACK(on_editing_command), action,
      [](gpointer data, GClosure*) { delete static_cast<EditingAction*>(data); }, GConnectFlags{});
}

void on_select_all(GtkMenuItem*, gpointer data) {
  auto* shell = static_cast<Shell::Impl*>(data);
  if (shell->options.on_menu_event) shell->options.on_menu_event("menu_select_all");
}

void on_minimize(GtkMenuItem*, gpointer data) {
  auto* shell = static_cast<Shell::Impl*>(data);
  if (shell->window != nullptr) gtk_window_iconify(GTK_WINDOW(shell->window));
}

void on_maximize(GtkMenuItem*, gpointer data) {
  auto* shell = static_cast<Shell::Impl*>(data);
  if (shell->window == nullptr) return;
  if (gtk_window_is_maximized(GTK_WINDOW(shell->window))) {
    gtk_window_unmaximize(GTK_WINDOW(shell->window));
  } else {
    gtk_window_maximize(GTK_WINDOW(shell->window));
  }
}

void on_close_window(GtkMenuItem*, gpointer data) {
  auto* shell = static_cast<Shell::Impl*>(data);
  if (shell->window != nullptr) gtk_window_close(GTK_WINDOW(shell->window));
}

void on_about(GtkMenuItem*, gpointer data) {
  auto* shell = static_cast<Shell::Impl*>(data);
  const ShellOptions& o = shell->options;
  GtkWidget* about = gtk_about_dialog_new();
  gtk_window_set_transient_for(GTK_WINDOW(about), GTK_WINDOW(shell->window));
  gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(about), o.app_name.c_str());
  gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(about), o.version.c_str());
  if (o.copyright) gtk_about_dialog_set_copyright(GTK_ABOUT_DIALOG(about), o.copyright->c_str());
  if (o.author) {
    const char* authors[] = {o.author->c_str(), nullptr};
    gtk_about_dialog_set_authors(GTK_ABOUT_DIALOG(about), authors);
  }
  g_signal_connect(about, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(about);
}

}  // namespace

void build_menu(Shell::Impl& impl, GtkWidget* box) {
  GtkAccelGroup* accelerators = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(impl.window), accelerators);
  g_object_unref(accelerators);

  GtkWidget* bar = gtk_menu_bar_new();

  GtkWidget* edit = add_menu(bar, "_Edit");
  connect_editing(add_item(edit, "_Undo"), impl, WEBKIT_EDITING_COMMAND_UNDO);
  connect_editing(add_item(edit, "_Redo"), impl, WEBKIT_EDITING_COMMAND_REDO);
  gtk_menu_shell_append(GTK_MENU_SHELL(edit), gtk_separator_menu_item_new());
  connect_editing(add_item(edit, "Cu_t"), impl, WEBKIT_EDITING_COMMAND_CUT);
  connect_editing(add_item(edit, "_Copy"), impl, WEBKIT_EDITING_COMMAND_COPY);
  connect_editing(add_item(edit, "_Paste"), impl, WEBKIT_EDITING_COMMAND_PASTE);
  // "Select &All" (Ctrl+A): the front end decides what to select.
  GtkWidget* select_all = add_item(edit, "Select _All");
  gtk_widget_add_accelerator(select_all, "activate", accelerators, GDK_KEY_a, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE);
  g_signal_connect(select_all, "activate", G_CALLBACK(on_select_all), &impl);

  GtkWidget* window_menu = add_menu(bar, "_Window");
  g_signal_connect(add_item(window_menu, "Mi_nimize"), "activate", G_CALLBACK(on_minimize), &impl);
  g_signal_connect(add_item(window_menu, "_Maximize"), "activate", G_CALLBACK(on_maximize), &impl);
  g_signal_connect(add_item(window_menu, "_Close Window"), "activate", G_CALLBACK(on_close_window), &impl);

  GtkWidget* help = add_menu(bar, "_Help");
  g_signal_connect(add_item(help, "_About"), "activate", G_CALLBACK(on_about), &impl);

  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
}

}  // namespace platform::webview

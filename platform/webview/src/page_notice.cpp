// What the window shows when its page's web process ends (a crash, a
// process ended for its memory): without it the view keeps its last frame
// and answers nothing, with no word of why.

#include "shell_impl.hpp"

#include <cstdio>
#include <string>
#include <string_view>

namespace platform::webview::detail {
namespace {

constexpr const char* kNoticeState = "corvabel-page-notice";
constexpr const char* kReloadUri = "corvabel-page-reload-uri";
constexpr const char* kFallbackBar = "corvabel-page-fallback-bar";

// Where the view is: showing its page, loading the notice, or showing it.
enum class Notice : int { none = 0, loading = 1, shown = 2 };

Notice notice_of(WebKitWebView* view) {
  return static_cast<Notice>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(view), kNoticeState)));
}

void set_notice(WebKitWebView* view, Notice notice) {
  g_object_set_data(G_OBJECT(view), kNoticeState, GINT_TO_POINTER(static_cast<int>(notice)));
}

const char* reload_uri_of(WebKitWebView* view) {
  const auto* uri = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kReloadUri));
  return uri != nullptr ? uri : "";
}

std::string html_escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

const char* reason_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "Its web process used more memory than the system allows and was ended.";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "Its web process was ended.";
    case WEBKIT_WEB_PROCESS_CRASHED:
    default:
      return "Its web process ended unexpectedly.";
  }
}

constexpr const char* kTitle = "The page stopped working";
constexpr const char* kPromise =
    "The application is still running: reloading the page brings your tabs back as they were saved, with the changes "
    "staged in DynamoDB tables.";

// The notice in the view's place: what happened and a link that loads the
// page again (no script: the page's own rules do not reach this one).
std::string notice_html(WebKitWebProcessTerminationReason reason, std::string_view reload_uri) {
  std::string html =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>corvabel</title><style>"
      ":root{color-scheme:light dark}"
      "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
      "font:15px system-ui,sans-serif;background:Canvas;color:CanvasText}"
      "main{max-width:34rem;padding:2rem}h1{font-size:1.25rem;margin:0 0 .75rem}p{margin:0 0 1.25rem;line-height:1.45}"
      "a{display:inline-block;padding:.45rem .9rem;border-radius:.35rem;background:#0369a1;color:#fff;"
      "text-decoration:none;font-weight:600}a:focus-visible{outline:3px solid #38bdf8;outline-offset:2px}"
      "</style></head><body><main role=\"alert\"><h1>";
  html += kTitle;
  html += "</h1><p>";
  html += reason_text(reason);
  html += " ";
  html += kPromise;
  html += "</p><p><a id=\"reload\" autofocus href=\"";
  html += html_escaped(reload_uri);
  html += "\">Reload page</a></p></main></body></html>";
  return html;
}

void reload_page(WebKitWebView* view) {
  set_notice(view, Notice::none);
  webkit_web_view_load_uri(view, reload_uri_of(view));
}

void on_bar_response(GtkInfoBar* bar, gint, gpointer data) {
  gtk_widget_hide(GTK_WIDGET(bar));
  reload_page(WEBKIT_WEB_VIEW(data));
}

void on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  auto* bar = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(view), kFallbackBar));
  if (notice_of(view) != Notice::none) {
    // The notice's own process ended too: the window says it natively.
    std::fprintf(stderr, "corvabel: the page's web process ended again; the window offers to reload it\n");
    if (bar != nullptr) gtk_widget_show(bar);
    return;
  }
  const char* uri = webkit_web_view_get_uri(view);
  const std::string page = uri != nullptr ? uri : "";
  const bool own = page.starts_with(kOrigin) && (page.size() == kOrigin.size() || page[kOrigin.size()] == '/');
  const std::string reload = own ? page : std::string(kOrigin) + "/";
  std::fprintf(stderr, "corvabel: the page's web process ended (%s); the window offers to reload it\n",
               reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit"
               : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API ? "ended"
                                                                 : "crashed");
  g_object_set_data_full(G_OBJECT(view), kReloadUri, g_strdup(reload.c_str()), g_free);
  set_notice(view, Notice::loading);
  const std::string html = notice_html(reason, reload);
  webkit_web_view_load_alternate_html(view, html.c_str(), reload.c_str(), nullptr);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  const Notice notice = notice_of(view);
  if (notice == Notice::loading) {
    set_notice(view, Notice::shown);
  } else if (notice == Notice::shown) {
    // A page in the notice's place: the page is back.
    set_notice(view, Notice::none);
    if (auto* bar = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(view), kFallbackBar))) gtk_widget_hide(bar);
  }
}

}  // namespace

GtkWidget* notice_page_ends(WebKitWebView* view) {
  GtkWidget* bar = gtk_info_bar_new_with_buttons("Reload page", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_info_bar_set_message_type(GTK_INFO_BAR(bar), GTK_MESSAGE_ERROR);
  const std::string text = std::string(kTitle) + ". " + kPromise;
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(bar))), label);
  gtk_widget_show(label);
  // Shown only when needed: showing the window leaves it hidden.
  gtk_widget_set_no_show_all(bar, TRUE);
  g_signal_connect(bar, "response", G_CALLBACK(on_bar_response), view);
  g_object_set_data(G_OBJECT(view), kFallbackBar, bar);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_terminated), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  return bar;
}

}  // namespace platform::webview::detail

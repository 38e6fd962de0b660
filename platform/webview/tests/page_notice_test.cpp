#include "shell_impl.hpp"

#include <gtest/gtest.h>

#include <string>

namespace platform::webview {
namespace {

// Runs the main loop until `done` holds or about `rounds` × 10 ms pass.
template <typename Done>
bool pump_until(Done done, int rounds = 3000) {
  for (int i = 0; i < rounds && !done(); ++i) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    if (!done()) g_usleep(10'000);
  }
  return done();
}

// The application's page, as the scheme serves it: one line naming its path.
void serve(WebKitURISchemeRequest* request, gpointer) {
  const std::string body = std::string("<p id=\"app\">the application at ") + webkit_uri_scheme_request_get_path(request) + "</p>";
  GInputStream* stream = g_memory_input_stream_new_from_data(g_strdup(body.c_str()), static_cast<gssize>(body.size()), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body.size()), "text/html");
  g_object_unref(stream);
}

struct Page {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GtkWidget* bar = nullptr;
  int finished = 0;
};

// The text of `script`'s value in the page, or "" when it did not run.
std::string evaluate(WebKitWebView* view, const char* script) {
  struct Answer {
    bool done = false;
    std::string text;
  } answer;
  webkit_web_view_evaluate_javascript(
      view, script, -1, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Answer*>(data);
        if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr)) {
          char* text = jsc_value_to_string(value);
          out->text = text;
          g_free(text);
          g_object_unref(value);
        }
        out->done = true;
      },
      &answer);
  pump_until([&] { return answer.done; });
  return answer.text;
}

// The page's web process is ended by WebKit's own call, as a crash ends it:
// the view says so in the page's place and its link loads the page again;
// when the notice's own process ends too, the native bar says it.
TEST(PageNoticeTest, APageWhoseProcessEndedIsReplacedByANoticeThatReloadsIt) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "corvabel", serve, nullptr, nullptr);
  Page p;
  p.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  p.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  p.bar = detail::notice_page_ends(p.view);
  gtk_box_pack_start(GTK_BOX(box), p.bar, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(p.view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(p.window), box);
  g_signal_connect(p.view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event == WEBKIT_LOAD_FINISHED) ++static_cast<Page*>(data)->finished;
                   }),
                   &p);
  gtk_widget_show_all(p.window);
  EXPECT_FALSE(gtk_widget_get_visible(p.bar)) << "the bar shows with the window";

  // A path with characters an attribute must escape.
  const char* page = "corvabel://localhost/tabs/it's&more";
  webkit_web_view_load_uri(p.view, page);
  ASSERT_TRUE(pump_until([&] { return p.finished == 1; })) << "the page never loaded";
  const std::string before = evaluate(p.view, "document.body.innerText");
  EXPECT_NE(before.find("the application at /tabs/it's&more"), std::string::npos) << before;

  webkit_web_view_terminate_web_process(p.view);
  ASSERT_TRUE(pump_until([&] { return p.finished == 2; })) << "no notice after the web process ended";
  const std::string notice = evaluate(p.view, "document.body.innerText");
  EXPECT_NE(notice.find("The page stopped working"), std::string::npos) << notice;
  EXPECT_NE(notice.find("Reload page"), std::string::npos) << notice;
  EXPECT_EQ(evaluate(p.view, "document.getElementById('reload').getAttribute('href')"), page);
  EXPECT_FALSE(gtk_widget_get_visible(p.bar));

  // "Reload page" loads the page again, which then stays.
  evaluate(p.view, "document.getElementById('reload').click(), 'clicked'");
  ASSERT_TRUE(pump_until([&] { return p.finished == 3; })) << "the link loaded nothing";
  EXPECT_NE(evaluate(p.view, "document.body.innerText").find("the application at /tabs/it's&more"), std::string::npos);

  // Ended again: a new notice; its own process ended as well: the bar.
  webkit_web_view_terminate_web_process(p.view);
  ASSERT_TRUE(pump_until([&] { return p.finished == 4; })) << "no notice after the second end";
  webkit_web_view_terminate_web_process(p.view);
  EXPECT_TRUE(pump_until([&] { return gtk_widget_get_visible(p.bar) == TRUE; })) << "the bar never showed";
  gtk_info_bar_response(GTK_INFO_BAR(p.bar), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(pump_until([&] { return p.finished == 5; })) << "the bar's Reload page loaded nothing";
  EXPECT_FALSE(gtk_widget_get_visible(p.bar));
  EXPECT_NE(evaluate(p.view, "document.body.innerText").find("the application at"), std::string::npos);
  gtk_widget_destroy(p.window);
}

}  // namespace
}  // namespace platform::webview

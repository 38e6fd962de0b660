#include "shell_impl.hpp"

#include <gtest/gtest.h>

namespace platform::webview {
namespace {

struct Window {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool destroyed = false;
  bool loaded = false;
};

// Runs the main loop until `done` holds or about `rounds` × 10 ms pass.
template <typename Done>
bool spin_until(Done done, int rounds = 1000) {
  for (int i = 0; i < rounds && !done(); ++i) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    if (!done()) g_usleep(10'000);
  }
  return done();
}

Window open_page(const char* html) {
  Window w;
  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w.view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
  detail::close_through_page(w.window, w.view);
  gtk_widget_show_all(w.window);
  webkit_web_view_load_html(w.view, html, "about:blank");
  return w;
}

void follow(Window& w) {
  g_signal_connect(w.window, "destroy",
                   G_CALLBACK(+[](GtkWidget*, gpointer data) { static_cast<Window*>(data)->destroyed = true; }), &w);
  g_signal_connect(w.view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event == WEBKIT_LOAD_FINISHED) static_cast<Window*>(data)->loaded = true;
                   }),
                   &w);
}

// Closing asks the page first; a page with no leave-page handler must
// still let the window go at once.
TEST(CloseThroughPageTest, APageWithNothingToLoseClosesTheWindow) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  Window w = open_page("<p>nothing open</p>");
  follow(w);
  ASSERT_TRUE(spin_until([&] { return w.loaded; }));
  gtk_window_close(GTK_WINDOW(w.window));
  EXPECT_TRUE(spin_until([&] { return w.destroyed; })) << "the window stayed open";
}

}  // namespace
}  // namespace platform::webview

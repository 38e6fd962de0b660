#include "shell_impl.hpp"

#include <gtest/gtest.h>

namespace platform::webview {
namespace {

// The start-up sizing fits the window to the monitor it is on; a window not
// on any must not be sized for another one (the primary) instead.
TEST(CurrentMonitorTest, OnlyTheMonitorTheWindowIsOn) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  EXPECT_EQ(detail::current_monitor(window), nullptr);
  gtk_widget_show_all(window);
  GdkMonitor* monitor = detail::current_monitor(window);
  ASSERT_NE(monitor, nullptr);
  EXPECT_EQ(monitor, gdk_display_get_monitor_at_window(gdk_display_get_default(), gtk_widget_get_window(window)));
  gtk_widget_destroy(window);
}

}  // namespace
}  // namespace platform::webview

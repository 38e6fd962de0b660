#pragma once

#include <string>

namespace platform::webview {

// The one error type of platform::webview: a fixed text, with the offending
// name or the system's own error appended where that helps the reader.
struct Error {
  std::string message;
  // Set when the window system could not be reached at all (no X11 or
  // Wayland display), which the program explains in its own words.
  bool no_display = false;
};

}  // namespace platform::webview

#pragma once

#include <string>

namespace platform::webview {

// The one error type of platform::webview: a fixed text, with the offending
// name or the system's own error appended where that helps the reader.
struct Error {
  std::string message;
};

}  // namespace platform::webview

#pragma once

#include <expected>
#include <functional>
#include <string_view>

#include <platform/webview/error.hpp>
#include <platform/webview/window_geometry.hpp>

namespace corvabel_lib::shell {

// The desktop application: logging, the application context (on its 8 MiB
// thread), the back end's managed state, the window with the IPC bridge, the
// setup step once the loop runs, and the loop until the window closes.
// Arguments: "--automation" lets a WebDriver session drive the window.
// Returns the exit status: 101 when the context, the window or the setup
// step cannot be built; 2, with the usage line on standard error and nothing
// opened, for an argument it does not take.
[[nodiscard]] int run_desktop(int argc, char** argv);

// The start-up sizing's outcome: an Info record with the placement, or the
// line "Failed to adjust window size: {error}" on `error_line` (start-up goes
// on either way).
void report_window_sizing(const std::expected<platform::webview::Rect, platform::webview::Error>& placed,
                          const std::function<void(std::string_view)>& error_line);

}  // namespace corvabel_lib::shell

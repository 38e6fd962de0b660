#pragma once

namespace corvabel_lib::shell {

// The desktop application: logging, the application context (on its 8 MiB
// thread), the back end's managed state, the window with the IPC bridge, the
// setup step once the loop runs, and the loop until the window closes.
// Arguments: "--automation" lets a WebDriver session drive the window.
// Returns the exit status: 101 when the context, the window or the setup
// step cannot be built.
[[nodiscard]] int run_desktop(int argc, char** argv);

}  // namespace corvabel_lib::shell

#pragma once

namespace corvabel_lib {

// The process: resolves the data folders, starts logging and runs the
// application; returns the exit status.
[[nodiscard]] int run();

}  // namespace corvabel_lib

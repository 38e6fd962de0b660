#pragma once

namespace platform::base {

// Raises the process's soft limit of open files to its hard limit, as
// programs that hold many files open at once do: the soft limit's usual
// 1,024 is kept only for the sake of programs that still use select(),
// and the hard limit is the system's real bound. Call it first thing in
// main(); a limit that cannot be raised stays as it is.
void raise_open_file_limit() noexcept;

}  // namespace platform::base

#pragma once

// Runs a save in a child process that the kernel kills (SIGXFSZ) as soon as
// the file it writes reaches `limit` bytes, as a crash or a kill -9 would cut
// a save short part way through.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvabel_test {

// The names in `folder`, sorted; none when it does not exist.
inline std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::ranges::sort(names);
  return names;
}

// True when `save` was killed while it wrote. The child runs only `save`
// and leaves at once, so nothing of the parent's threads is needed there.
template <class Save>
bool killed_while_saving(rlim_t limit, Save&& save) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    const rlimit no_core{0, 0};
    const rlimit size{limit, limit};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(SIGXFSZ, SIG_DFL);
    ::setrlimit(RLIMIT_FSIZE, &size);
    save();
    ::_exit(0);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return false;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ;
}

}  // namespace corvabel_test

#include "platform/base/open_files.hpp"

#include <sys/resource.h>

#include <cstdio>

namespace platform::base {

void raise_open_file_limit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  rlim_t target = limit.rlim_max;
  if (target == RLIM_INFINITY) {
    // Linux takes no limit beyond fs.nr_open, not even with an infinite hard one.
    target = limit.rlim_cur;
    if (std::FILE* file = std::fopen("/proc/sys/fs/nr_open", "re")) {
      unsigned long long most = 0;
      if (std::fscanf(file, "%llu", &most) == 1) target = static_cast<rlim_t>(most);
      std::fclose(file);
    }
  }
  if (limit.rlim_cur != RLIM_INFINITY && target > limit.rlim_cur) {
    limit.rlim_cur = target;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace platform::base

#pragma once

// What a folder holds, and a watch on what is made in it, for tests that
// kill a process as soon as it has made a temporary file and then look at
// what it left.
//
//   corvabel_test::CreatedWatch watch(folder, ".wexl-export-");
//   ... start the work
//   ASSERT_TRUE(watch.wait_for(1));
//   auto left = corvabel_test::names_starting_with(folder, ".wexl-export-");

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvabel_test {

// The names in `folder` that start with `prefix`, sorted.
inline std::vector<std::string> names_starting_with(const std::filesystem::path& folder, std::string_view prefix) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) names.push_back(std::move(name));
  }
  std::ranges::sort(names);
  return names;
}

// Every path below `folder`, relative to it, sorted.
inline std::vector<std::string> paths_below(const std::filesystem::path& folder) {
  std::vector<std::string> paths;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    paths.push_back(std::filesystem::relative(entry.path(), folder).string());
  }
  std::ranges::sort(paths);
  return paths;
}

// Watches a folder for new entries whose names start with `prefix` (only
// new subfolders when `only_folders`).
class CreatedWatch {
 public:
  CreatedWatch(const std::filesystem::path& folder, std::string_view prefix, bool only_folders = false)
      : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)), prefix_(prefix) {
    if (fd_ >= 0) ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | (only_folders ? IN_ONLYDIR : 0U));
  }
  CreatedWatch(const CreatedWatch&) = delete;
  CreatedWatch& operator=(const CreatedWatch&) = delete;
  ~CreatedWatch() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Waits until the `count`-th such entry since the watch began is created;
  // false after 30 seconds without one.
  bool wait_for(int count = 1) {
    alignas(inotify_event) char buffer[8192];
    while (seen_ < count) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 30'000) <= 0) return false;
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      for (ssize_t at = 0; n > 0 && at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && std::string_view(event->name).starts_with(prefix_)) ++seen_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return true;
  }

 private:
  int fd_;
  std::string prefix_;
  int seen_ = 0;
};

}  // namespace corvabel_test

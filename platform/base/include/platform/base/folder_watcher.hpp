#pragma once

// A small file-system watcher over inotify: folders are watched one by one,
// or recursively as whole trees, and every event or error is handed to one
// handler that runs on the watcher's own thread. The handler must not
// destroy the watcher.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::base {

enum class FolderEventKind {
  any,     // something changed, unknown what (the kernel queue overflowed)
  access,  // a file was read or closed after writing; its content is final
  create,
  modify,  // content, metadata or (with `rename`) a name changed
  remove,
  other,
};

struct FolderEvent {
  FolderEventKind kind = FolderEventKind::other;
  bool rename = false;  // modify only: a name moved in or out of the folder, or the folder itself moved
  // The changed entry (folder / name), or the watched folder itself when it
  // was removed or moved; empty for an overflow.
  std::vector<std::filesystem::path> paths;
};

// What the handler receives: an event, or a text describing a failure to read events.
using FolderWatchOutcome = std::expected<FolderEvent, std::string>;

class FolderWatcher {
 public:
  using Handler = std::function<void(FolderWatchOutcome)>;

  // Starts the watcher's thread; the system's error text when inotify cannot be set up.
  [[nodiscard]] static std::expected<std::unique_ptr<FolderWatcher>, std::string> create(Handler handler);

  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;
  // Stops the thread; no handler call starts after it returns.
  ~FolderWatcher();

  // Watches the entries directly inside `folder` and the folder itself.
  [[nodiscard]] std::expected<void, std::string> watch(const std::filesystem::path& folder);
  // Watches `folder` and every folder below it, and each folder created or
  // moved in below it later, before the handler hears of it. Links to
  // folders inside the tree are not followed. The system's error text when
  // `folder` itself, or a folder below it, cannot be watched for lack of
  // watches or memory (the kernel's watch limit); a folder below that
  // vanishes or cannot be read meanwhile is left out.
  [[nodiscard]] std::expected<void, std::string> watch_recursive(const std::filesystem::path& folder);
  // Stops watching `folder`; not watched is an error.
  [[nodiscard]] std::expected<void, std::string> unwatch(const std::filesystem::path& folder);

  struct Impl;

 private:
  explicit FolderWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::base

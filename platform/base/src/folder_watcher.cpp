/*
 * Reports changes in watched folders to a handler, using Linux inotify. One thread sleeps in poll
 * until the kernel has events or a stop is signalled, maps the descriptors in the records back to
 * folder paths and calls the handler. Callers add and remove watches from their own threads, so a
 * mutex guards the maps both sides share. In recursively watched trees the event thread also adds
 * watches for new sub-folders. Destroying the watcher wakes the thread and joins it.
 */
#include "platform/base/folder_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace platform::base {
namespace folder_watcher_detail {

std::string errno_text(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

// IN_ONLYDIR makes the kernel itself refuse a path that is not a folder, which leaves no gap
// between a check and the call.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// The first matching test wins, so the order matters when several bits are set. IN_CREATE |
// IN_ISDIR gives create; a rename within a watched folder arrives as IN_MOVED_FROM and
// IN_MOVED_TO, so it gives two modify events with `rename` set.
FolderEvent event_for(std::uint32_t mask, std::filesystem::path path) {
  FolderEvent event;
  if ((mask & IN_CREATE) != 0) {
    event.kind = FolderEventKind::create;
  } else if ((mask & (IN_DELETE | IN_DELETE_SELF)) != 0) {
    event.kind = FolderEventKind::remove;
  } else if ((mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF)) != 0) {
    event.kind = FolderEventKind::modify;
    event.rename = true;
  } else if ((mask & (IN_MODIFY | IN_ATTRIB)) != 0) {
    event.kind = FolderEventKind::modify;
  } else if ((mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_ACCESS | IN_OPEN)) != 0) {
    // Of these bits only IN_CLOSE_WRITE is in kWatchMask, so this is reached when a file that was
    // open for writing is closed.
    event.kind = FolderEventKind::access;
  }
  event.paths.push_back(std::move(path));
  return event;
}

}  // namespace folder_watcher_detail

struct FolderWatcher::Impl {
  int inotify_fd = -1;
  int stop_fd = -1;
  Handler handler;
  std::mutex mutex;  // guards the two maps; never held while the handler runs
  std::unordered_map<int, std::filesystem::path> folder_by_descriptor;
  std::map<std::filesystem::path, int> descriptor_by_folder;
  std::unordered_set<int> recursive;  // descriptors whose new sub-folders are watched too
  std::thread thread;

  // Must not run on the watcher thread, so the handler may not destroy the watcher: a thread
  // cannot join itself. The descriptors close after the join because run() uses them until it
  // returns.
  ~Impl() {
    if (thread.joinable()) {
      // An eventfd refuses writes shorter than eight bytes, hence the 64-bit type.
      std::uint64_t one = 1;
      (void)!::write(stop_fd, &one, sizeof one);
      thread.join();
    }
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  void run() {
    // The buffer must have room for one whole record, or read() fails: a 16-byte header and a name
    // of up to 256 bytes with its NUL.
    alignas(inotify_event) std::array<char, 16384> buffer{};
    std::array<pollfd, 2> fds{{{inotify_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}}};
    for (;;) {
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        handler(std::unexpected(folder_watcher_detail::errno_text(errno)));
        return;
      }
      // Stop is tested before the events, so whatever is still queued at shutdown is dropped.
      if ((fds[1].revents & POLLIN) != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      ssize_t length = ::read(inotify_fd, buffer.data(), buffer.size());
      if (length < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        handler(std::unexpected(folder_watcher_detail::errno_text(errno)));
        continue;
      }
      deliver(buffer.data(), static_cast<std::size_t>(length));
    }
  }

  // Adds a watch; the errno of a refusal, else 0. Caller holds `mutex`.
  int add_watch(const std::filesystem::path& folder, std::uint32_t extra, bool grows) {
    int descriptor = ::inotify_add_watch(inotify_fd, folder.c_str(), folder_watcher_detail::kWatchMask | extra);
    if (descriptor < 0) return errno;
    auto previous = descriptor_by_folder.find(folder);
    // The kernel gives back the same descriptor for a folder it already watches. A different one
    // means the path now names another folder, for example one deleted and made again, so late
    // events of the old one must no longer resolve to this path.
    if (previous != descriptor_by_folder.end() && previous->second != descriptor) {
      folder_by_descriptor.erase(previous->second);
      recursive.erase(previous->second);
    }
    folder_by_descriptor[descriptor] = folder;
    descriptor_by_folder[folder] = descriptor;
    if (grows) recursive.insert(descriptor);
    return 0;
  }

  // Watches `top` and the folders below it, links not followed (`top` itself
  // only when `follow_top`). Caller holds `mutex`.
  std::expected<void, std::string> add_tree(const std::filesystem::path& top, bool follow_top) {
    const auto out_of_watches = [](int error) { return error == ENOSPC || error == ENOMEM; };
    if (int error = add_watch(top, follow_top ? 0 : IN_DONT_FOLLOW, true); error != 0) {
      // A new sub-folder that went again, or that is a link, is no failure.
      if (follow_top || out_of_watches(error)) return std::unexpected(folder_watcher_detail::errno_text(error));
      return {};
    }
    // Folders already watched but not yet listed. Taking from the back walks depth first without
    // recursion, so deep trees cost no stack.
    std::vector<std::filesystem::path> pending{top};
    while (!pending.empty()) {
      const std::filesystem::path folder = std::move(pending.back());
      pending.pop_back();
      std::error_code error;
      // A folder that cannot be listed, or whose listing breaks off, just ends this loop; the walk
      // goes on with the others.
      for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code type_error;
        // is_directory() follows links, so a link to a folder passes it and needs the second test.
        // Skipping links also keeps the walk out of cycles.
        if (!it->is_directory(type_error) || it->is_symlink(type_error)) continue;
        const std::filesystem::path child = it->path();
        // The child is watched before it is listed: a folder made in it meanwhile shows up in the
        // listing, as an event, or both. On running out of watches, those already added stay in
        // place.
        if (int refused = add_watch(child, IN_DONT_FOLLOW, true); refused != 0) {
          if (out_of_watches(refused)) return std::unexpected(folder_watcher_detail::errno_text(refused));
          continue;
        }
        pending.push_back(child);
      }
    }
    return {};
  }

  // Walks the packed records of one read(). Runs on the watcher thread and takes the mutex only
  // for short stretches, so a handler may call watch() or unwatch().
  void deliver(const char* data, std::size_t length) {
    for (std::size_t offset = 0; offset + sizeof(inotify_event) <= length;) {
      inotify_event header{};
      std::memcpy(&header, data + offset, sizeof header);
      const char* name = data + offset + sizeof(inotify_event);
      // Moves on before any `continue` below, so skipped records cannot stall the loop. The name
      // is padded with NULs: "a.txt" has len 16, the step is 16 + 16 = 32, and strnlen() later
      // finds the 5 real characters.
      offset += sizeof(inotify_event) + header.len;
      // The kernel's queue was full and events were lost. This record belongs to no folder, so it
      // is handled before the map lookup and reported without paths.
      if ((header.mask & IN_Q_OVERFLOW) != 0) {
        handler(FolderEvent{FolderEventKind::any, false, {}});
        continue;
      }
      std::filesystem::path folder;
      bool grows = false;
      {
        std::lock_guard lock(mutex);
        auto found = folder_by_descriptor.find(header.wd);
        // Events still queued for a folder that was unwatched end here.
        if (found == folder_by_descriptor.end()) continue;
        folder = found->second;
        // The kernel sends IN_IGNORED when a watch is gone, through unwatch() or because the
        // folder was deleted. It is bookkeeping only and does not reach the handler.
        if ((header.mask & IN_IGNORED) != 0) {
          // The folder may be watched again already, under a new descriptor.
          auto by_folder = descriptor_by_folder.find(folder);
          if (by_folder != descriptor_by_folder.end() && by_folder->second == header.wd) {
            descriptor_by_folder.erase(by_folder);
          }
          folder_by_descriptor.erase(found);
          recursive.erase(header.wd);
          continue;
        }
        grows = recursive.contains(header.wd) && (header.mask & IN_ISDIR) != 0 &&
                (header.mask & (IN_CREATE | IN_MOVED_TO)) != 0;
      }
      std::filesystem::path path = folder;
      // Without a name the event concerns the watched folder itself, and the path stays as it is.
      if (header.len > 0) path /= std::string(name, ::strnlen(name, header.len));
      // A new folder in a watched tree is watched before anyone hears of
      // it, so that a file made in it after the event is seen.
      if (grows) {
        std::expected<void, std::string> added;
        {
          std::lock_guard lock(mutex);
          added = add_tree(path, false);
        }
        if (!added) handler(std::unexpected(std::move(added.error())));
      }
      handler(folder_watcher_detail::event_for(header.mask, std::move(path)));
    }
  }
};

FolderWatcher::FolderWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FolderWatcher::~FolderWatcher() = default;

// The early returns need no cleanup: ~Impl closes the descriptors that are not -1 and skips the
// join while no thread runs.
std::expected<std::unique_ptr<FolderWatcher>, std::string> FolderWatcher::create(Handler handler) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->inotify_fd < 0) return std::unexpected(folder_watcher_detail::errno_text(errno));
  impl->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (impl->stop_fd < 0) return std::unexpected(folder_watcher_detail::errno_text(errno));
  // The thread starts last, since run() reads the handler and both descriptors without a lock. The
  // raw pointer stays valid because ~Impl joins before the object goes.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<FolderWatcher>(new FolderWatcher(std::move(impl)));
}

// Watches the direct entries of one folder. Unlike add_tree() it does not add the descriptor to
// `recursive`.
std::expected<void, std::string> FolderWatcher::watch(const std::filesystem::path& folder) {
  std::lock_guard lock(impl_->mutex);
  int descriptor = ::inotify_add_watch(impl_->inotify_fd, folder.c_str(), folder_watcher_detail::kWatchMask);
  if (descriptor < 0) return std::unexpected(folder_watcher_detail::errno_text(errno));
  auto previous = impl_->descriptor_by_folder.find(folder);
  if (previous != impl_->descriptor_by_folder.end() && previous->second != descriptor) {
    impl_->folder_by_descriptor.erase(previous->second);
  }
  impl_->folder_by_descriptor[descriptor] = folder;
  impl_->descriptor_by_folder[folder] = descriptor;
  return {};
}

std::expected<void, std::string> FolderWatcher::watch_recursive(const std::filesystem::path& folder) {
  std::lock_guard lock(impl_->mutex);
  return impl_->add_tree(folder, true);
}

// The folder must be spelled as it was when watched: "/a/" does not find "/a".
std::expected<void, std::string> FolderWatcher::unwatch(const std::filesystem::path& folder) {
  std::lock_guard lock(impl_->mutex);
  auto found = impl_->descriptor_by_folder.find(folder);
  if (found == impl_->descriptor_by_folder.end()) return std::unexpected("Path not watched: " + folder.string());
  int descriptor = found->second;
  // The entries go before the kernel call, so even if that fails no further events are reported
  // for this descriptor.
  impl_->descriptor_by_folder.erase(found);
  impl_->folder_by_descriptor.erase(descriptor);
  impl_->recursive.erase(descriptor);
  if (::inotify_rm_watch(impl_->inotify_fd, descriptor) < 0) {
    return std::unexpected(folder_watcher_detail::errno_text(errno));
  }
  return {};
}

}  // namespace platform::base

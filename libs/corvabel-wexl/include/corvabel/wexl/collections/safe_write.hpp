#pragma once

// Revisions and the safe-write primitives every change of a collection
// stands on. Nothing here holds a lock: concurrent writers (another window,
// another process, an editor) are detected by revision and by promotions
// that never replace a file, not prevented.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvabel/wexl/collections/storage_error.hpp"

namespace corvabel::wexl::collections {

// The lower-case hexadecimal SHA-1 of the bytes, 40 characters.
[[nodiscard]] std::string revision(std::string_view bytes);

// The whole file; FILE_ERROR for any failure. A file larger than
// kMaxCollectionFileBytes is refused unread ("file_too_large"), its size
// checked on the open file; should it grow meanwhile, no more than one byte
// beyond the limit is read before it is refused all the same.
[[nodiscard]] StorageResult<std::string> read_bytes(const std::filesystem::path& path);

// Where a file of a collection must lie, once resolved, to be read.
struct Confinement {
  std::filesystem::path root;  // the collection's folder, resolved (canonical)
  std::string_view refusal;    // the FILE_ERROR message for a file resolving elsewhere
};

// read_bytes, but only when the opened file lies below `within.root`: a link,
// at any depth or through any folder link, that resolves outside it is
// refused with `within.refusal`. The check is made on the open descriptor, so
// a link swapped in after an earlier look cannot lead out.
[[nodiscard]] StorageResult<std::string> read_bytes(const std::filesystem::path& path, const Confinement& within);

// Without `expected` the file must not exist; with it, its revision must
// equal `expected` exactly. FILE_CONFLICT otherwise; a read failure other
// than a missing file is FILE_ERROR.
[[nodiscard]] StorageResult<void> check_revision(const std::filesystem::path& path,
                                                 const std::optional<std::string>& expected);

// A private directory ".wexl-stage-{pid}-{n}" inside the destination's
// directory, removed with everything in it when the value goes. While it
// lives its writer holds an exclusive flock on it, so that the clean-up of
// abandoned staging (below) can tell it from one whose writer died, even
// from another machine or another process-id namespace.
class StagingDirectory {
 public:
  [[nodiscard]] static StorageResult<StagingDirectory> create(const std::filesystem::path& parent);

  StagingDirectory(StagingDirectory&& other) noexcept
      : path_(std::exchange(other.path_, {})), lock_fd_(std::exchange(other.lock_fd_, -1)) {}
  StagingDirectory& operator=(StagingDirectory&& other) noexcept;
  StagingDirectory(const StagingDirectory&) = delete;
  StagingDirectory& operator=(const StagingDirectory&) = delete;
  ~StagingDirectory();

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

  // Creates `name` inside exclusively, writes the bytes and fsyncs them.
  [[nodiscard]] StorageResult<std::filesystem::path> write(std::string_view name, std::string_view bytes) const;
  // The same for many files: all are written first and then synced, so that
  // the file system commits them together instead of once per file.
  [[nodiscard]] StorageResult<std::vector<std::filesystem::path>> write_batch(
      const std::vector<std::pair<std::string, std::string_view>>& files) const;

 private:
  StagingDirectory(std::filesystem::path path, int lock_fd) : path_(std::move(path)), lock_fd_(lock_fd) {}
  void remove() noexcept;
  std::filesystem::path path_;
  int lock_fd_ = -1;  // holds the flock; -1 where the file system refused it
};

// Removes what a save or a migration killed part way (a kill -9, a crash, a
// power cut) left in `directory`: each ".wexl-stage-{pid}-{n}" directly in
// it whose process is gone and whose lock nobody holds. Only the files
// directly inside such a directory go, and the directory with them; one
// that holds a directory, a symbolic link under the staging name, and every
// other entry of `directory` stay. Best effort and silent: what cannot be
// inspected is left alone.
void remove_abandoned_staging(const std::filesystem::path& directory) noexcept;

// Gives the staged file the destination's name without ever replacing a file
// there (FILE_CONFLICT "Destination already exists"): a hard link, or where
// the file system refuses hard links, a rename that refuses to replace.
[[nodiscard]] StorageResult<void> promote_no_clobber(const std::filesystem::path& staged,
                                                     const std::filesystem::path& destination);

// promote_no_clobber, except that a destination already holding exactly
// `bytes` is reused: true when created, false when reused.
[[nodiscard]] StorageResult<bool> promote_or_reuse(const std::filesystem::path& staged,
                                                   const std::filesystem::path& destination, std::string_view bytes);

// Removes the file only while it still holds exactly `bytes`; never fails.
void remove_if_unchanged(const std::filesystem::path& path, std::string_view bytes) noexcept;

// Every (path, bytes) read earlier must still read the same; the first
// that does not is FILE_CONFLICT "Source changed during migration; ...".
[[nodiscard]] StorageResult<void> verify_observed(
    const std::vector<std::pair<std::filesystem::path, std::string>>& observed);

// Flushes the directory's entries to stable storage.
[[nodiscard]] StorageResult<void> sync_directory(const std::filesystem::path& directory);

// An exclusive advisory lock on a directory, held while a writer makes its
// last revision check and switches the file, so that two of our writers
// holding one revision never both succeed. Writers that take no lock (an
// outside editor) are not held back. Where the file system refuses the
// lock the writer goes on without it.
class DirectoryLock {
 public:
  explicit DirectoryLock(const std::filesystem::path& directory) noexcept;
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  ~DirectoryLock();

 private:
  int fd_ = -1;
};

namespace detail {
// The two ways promote_no_clobber names the file; the second is the one
// taken when link(2) is refused by the file system.
[[nodiscard]] StorageResult<void> promote_by_link(const std::filesystem::path& staged,
                                                  const std::filesystem::path& destination);
[[nodiscard]] StorageResult<void> promote_by_exclusive_rename(const std::filesystem::path& staged,
                                                              const std::filesystem::path& destination);
}  // namespace detail

}  // namespace corvabel::wexl::collections

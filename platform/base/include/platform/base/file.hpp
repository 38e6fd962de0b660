#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace platform::base {

// Replaces `target` with `content` so that a reader (or a crash) sees either
// the old file or the new one, never a mix: writes a temporary file in the
// same folder, sets `mode` exactly (umask does not apply), fsyncs it, renames
// it over `target` and fsyncs the folder. A symbolic link at `target` is
// replaced, not followed. The folder must exist. On failure the temporary
// file is removed and `target` is unchanged, except when only the last step
// (syncing the folder) fails: the new content is then in place, and the
// error says so.
// The temporary file has no name while it is written where the file system
// allows it (O_TMPFILE), so a process killed mid-write leaves nothing behind.
// Temporary files ("." + name + ".tmp-" + 16 hex digits) that a killed writer
// left in the folder are removed first; a live writer's are kept (it holds a
// lock on its file while the file has a name).
[[nodiscard]] std::expected<void, Error> write_file_atomic(const std::filesystem::path& target,
                                                           std::string_view content, mode_t mode = 0600);

// Creates `path` only if nothing is there (O_CREAT|O_EXCL|O_NOFOLLOW: an
// existing file or a symbolic link, even a dangling one, is refused with
// `Error::already_exists()`), writes `content` with `mode` exactly and
// fsyncs it. A partly written file is removed again.
[[nodiscard]] std::expected<void, Error> create_file_exclusive(const std::filesystem::path& path,
                                                               std::string_view content, mode_t mode = 0600);

// Creates `path` and any missing parents, each new folder with mode 0700
// whatever the umask. Folders that exist already are left as they are. Succeeds when `path` is
// already a folder; fails when it (or a parent) is something else.
[[nodiscard]] std::expected<void, Error> create_private_directories(const std::filesystem::path& path);

// Temporary files whose writer holds an exclusive flock on them for as long
// as they have a name: one whose lock can be taken was left by a writer that
// is gone (a kill or a crash). Removes, in the open folder `folder_fd`, each
// regular file so left whose name `is_candidate` accepts; a name is unlinked
// only while it still names the file that was locked. Best effort: what
// cannot be opened, inspected or locked (a file system without flock) stays.
void remove_unlocked_files(int folder_fd, const std::function<bool(std::string_view)>& is_candidate) noexcept;

// Reads the whole file.
[[nodiscard]] std::expected<std::string, Error> read_file(const std::filesystem::path& path);

}  // namespace platform::base

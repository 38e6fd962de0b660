#pragma once

// Files saved for the user next to files that may already be there (the
// Downloads folder, result exports): a new file is never written over an
// existing one, and it appears under its name only once it is complete. The
// content is written into a file without a name in the same folder, which is
// then given the first free name in one step that fails on any existing name,
// so two savers racing for a name, or a symbolic link planted under it,
// cannot make a save land in someone else's file, and a save cut short (a
// crash, a kill) leaves no partial file under a name the user sees.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace corvabel::app {

// Writes `content` into a new file in the folder of `path` and names it the
// first free name among `path`, then "{stem}_1.{ext}", "{stem}_2.{ext}", ...
// (stem: the name without its last extension, "download" when none; ext: the
// last extension, "json" when none); an existing file, folder or symbolic
// link (even a dangling one) under a name moves on to the next name. The file
// has mode 0644 less the umask and is synced before it is named. Answers the
// file's path. Fails with "Invalid directory" when `path` has no parent
// folder, and with "Failed to write file: {}" (the system's text) otherwise;
// a failed save leaves nothing behind.
[[nodiscard]] std::expected<std::filesystem::path, std::string> write_unique_file(const std::filesystem::path& path,
                                                                                  std::string_view content);

// Writes the content of a new file into its descriptor: answers the text to
// fail the save with when it cannot.
using UniqueFileWriter = std::function<std::expected<void, std::string>(int fd)>;

// As above, for content produced as it is written (exports of any size):
// `write` fills the file, which has no name the user sees until `write` and
// the sync have finished. A failure of `write` is answered as its own text;
// the system's failures are `failure_prefix` followed by the system's text.
[[nodiscard]] std::expected<std::filesystem::path, std::string> write_unique_file(
    const std::filesystem::path& path, const UniqueFileWriter& write,
    std::string_view failure_prefix = "Failed to write file: ");

}  // namespace corvabel::app

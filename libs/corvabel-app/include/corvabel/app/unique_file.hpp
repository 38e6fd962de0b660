#pragma once

// Files saved for the user next to files that may already be there (the
// Downloads folder, result exports): a new file is never written over an
// existing one. The name is chosen and the file created in one step, so two
// savers racing for a name, or a symbolic link planted under it, cannot make
// a save land in someone else's file.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvabel::app {

// A file just created by ensure_unique_filename: its path and an open,
// write-only descriptor, closed with the object.
class UniqueFile {
 public:
  UniqueFile(std::filesystem::path path, int fd) noexcept : path_(std::move(path)), fd_(fd) {}
  UniqueFile(UniqueFile&& other) noexcept;
  UniqueFile& operator=(UniqueFile&& other) noexcept;
  UniqueFile(const UniqueFile&) = delete;
  UniqueFile& operator=(const UniqueFile&) = delete;
  ~UniqueFile();

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

  // Writes all of `content` and closes the file; on failure the text of the
  // system error (the partly written file stays).
  [[nodiscard]] std::expected<void, std::string> write_and_close(std::string_view content);

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// Creates the first free file among `path`, then "{stem}_1.{ext}",
// "{stem}_2.{ext}", ... in the same folder (stem: the name without its last
// extension, "download" when none; ext: the last extension, "json" when
// none), each with O_CREAT|O_EXCL|O_NOFOLLOW and mode 0644 (less the umask):
// an existing file, folder or symbolic link (even a dangling one) under a
// name moves on to the next name. Fails with "Invalid directory" when `path`
// has no parent folder, and with "Failed to write file: {}" (the system's
// text) when a candidate cannot be created for any other reason.
[[nodiscard]] std::expected<UniqueFile, std::string> ensure_unique_filename(const std::filesystem::path& path);

}  // namespace corvabel::app

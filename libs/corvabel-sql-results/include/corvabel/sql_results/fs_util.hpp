#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "corvabel/sql_results/error.hpp"

namespace corvabel::sql_results::fs_util {

// A result id is a UUID in canonical form: 36 characters, lower-case hex in
// groups of 8-4-4-4-12. Anything else fails with InvalidId. Ids that pass
// are single safe path components.
[[nodiscard]] std::expected<void, SqlResultError> validate_result_id(std::string_view id);

// A source name is 1 to 64 of a-z, 0-9, "_" and "-". Anything else fails
// with InvalidSource naming it.
[[nodiscard]] std::expected<void, SqlResultError> validate_source(std::string_view source);

// A private file written beside its target and not yet in place: a
// temporary "{name}.{32 hex}.tmp", created exclusively with mode 0600, its
// bytes handed over and their writing started. commit() fsyncs it and
// renames it over the target; a staged file dropped without commit() is
// removed, and the target is untouched. Staging it before another file on
// the same file system is synced lets one journal commit carry both.
class StagedFile {
 public:
  [[nodiscard]] static std::expected<StagedFile, SqlResultError> write(const std::filesystem::path& target,
                                                                       std::string_view bytes);
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  // On failure the temporary is removed and the target is untouched. The
  // folder is not synced after the rename.
  [[nodiscard]] std::expected<void, SqlResultError> commit() &&;

 private:
  StagedFile(std::filesystem::path temp, std::filesystem::path target, int fd) noexcept;
  std::filesystem::path temp_;
  std::filesystem::path target_;
  int fd_ = -1;  // -1 once committed
};

// Writes a private file so readers see the old file or the whole new one:
// StagedFile::write then commit().
[[nodiscard]] std::expected<void, SqlResultError> write_private_file_atomically(const std::filesystem::path& target,
                                                                                std::string_view bytes);

}  // namespace corvabel::sql_results::fs_util

#pragma once

// The one failure value of the collection storage: a code the front end
// classifies, a fixed message, the file or directory concerned, and the
// request-document diagnostics it was made from (if any).

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <corvabel/core/wexl/diagnostic.hpp>

namespace corvabel::wexl::collections {

namespace codes {
inline constexpr std::string_view file_error = "FILE_ERROR";
inline constexpr std::string_view file_conflict = "FILE_CONFLICT";
inline constexpr std::string_view migration_required = "MIGRATION_REQUIRED";
inline constexpr std::string_view collection_name_invalid = "COLLECTION_NAME_INVALID";
inline constexpr std::string_view environment_invalid = "ENVIRONMENT_INVALID";
}  // namespace codes

// The most bytes read from any one file of a collection (a document, an
// environment file, a marker): far above any hand-written document, it is
// what bounds the memory of listing a cloned repository whatever it holds.
// A larger file is refused without being read.
inline constexpr std::size_t kMaxCollectionFileBytes = std::size_t{4} << 20;

namespace messages {
inline constexpr std::string_view revision_conflict =
    "Request changed on disk; reload or confirm replacement against the current revision";
inline constexpr std::string_view destination_exists = "Destination already exists";
inline constexpr std::string_view source_changed = "Source changed during migration; retry against the current files";
inline constexpr std::string_view migration_required =
    "Legacy collection requires migration; run requests migrate --collection DIR or choose Migrate in the desktop "
    "app";
inline constexpr std::string_view collection_name_invalid =
    "Collection name is empty or contains invalid filename characters";
inline constexpr std::string_view environment_invalid = "Collection environment is not valid JSON environment data";
inline constexpr std::string_view environment_filename_invalid = "Invalid UTF-8 environment filename";
inline constexpr std::string_view marker_not_found = "Collection marker not found";
inline constexpr std::string_view marker_not_toml = "Collection marker is not valid TOML";
inline constexpr std::string_view wrong_extension = "Request documents must use the .wexl extension";
inline constexpr std::string_view filename_not_utf8 = "Invalid UTF-8 request filename";
inline constexpr std::string_view request_name_invalid =
    "Request name is empty, reserved, or contains invalid filename characters";
inline constexpr std::string_view filename_mismatch = "Request filename must match its document name";
inline constexpr std::string_view filename_mismatch_on_save =
    "Request filename must match its document name; use Rename to change it";
inline constexpr std::string_view document_invalid = "WEXL document is invalid";
// A FIFO, a device or a socket where a file is read: never opened for reading.
inline constexpr std::string_view not_regular_file = "Unable to access file (not a regular file)";
// A document that resolves outside its collection (a link, in any folder of
// it or reached through a folder link; a cloned repository can carry one):
// listed as refused, never read.
inline constexpr std::string_view link_leaves_collection =
    "Request document is a link to a file outside its collection";
// The same for the other files a collection reads: a link (or a file reached
// through a folder link) that resolves outside the collection's folder.
inline constexpr std::string_view environment_leaves_collection =
    "Collection environment is a link to a file outside its collection";
inline constexpr std::string_view marker_leaves_collection =
    "Collection marker is a link to a file outside its collection";
inline constexpr std::string_view file_too_large =
    "Unable to access file (larger than 4 MiB, the most a collection reads from one file)";
static_assert(kMaxCollectionFileBytes == std::size_t{4} << 20, "file_too_large names the limit");
}  // namespace messages

// Kind text for an operating-system error number ("entity not found", ...).
[[nodiscard]] std::string_view io_kind_text(int os_error) noexcept;

// The path as UTF-8 text, every byte that is not UTF-8 as U+FFFD.
[[nodiscard]] std::string lossy_path_text(const std::filesystem::path& path);

struct StorageError {
  std::string code;
  std::string message;
  std::filesystem::path path;
  std::vector<core::wexl::Diagnostic> diagnostics;

  [[nodiscard]] static StorageError make(std::string_view code, std::string_view message, std::filesystem::path path);
  // FILE_ERROR "Unable to access file ({kind})" for a failed system call.
  [[nodiscard]] static StorageError io(std::filesystem::path path, int os_error);
  [[nodiscard]] static StorageError io(std::filesystem::path path, const std::error_code& error);
  // FILE_ERROR for text that is not UTF-8 where text was read.
  [[nodiscard]] static StorageError invalid_data(std::filesystem::path path);
  // Code and message of the first diagnostic (each diagnostic's path set to
  // the path's text), or WEXL_SCHEMA "WEXL document is invalid" for none.
  [[nodiscard]] static StorageError language(std::filesystem::path path,
                                             std::vector<core::wexl::Diagnostic> diagnostics);

  // "{code}: {message} ({path})".
  [[nodiscard]] std::string display() const;

  friend bool operator==(const StorageError&, const StorageError&) = default;
};

template <class T>
using StorageResult = std::expected<T, StorageError>;

}  // namespace corvabel::wexl::collections

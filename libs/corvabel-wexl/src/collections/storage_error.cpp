/*
 * Builds storage errors from operating system error numbers, from unusable file data and from the
 * diagnostics of a document. System failures go through a table of texts, so the message holds a
 * kind in words and not the number. The path stays in its native bytes inside the error and is
 * turned into valid UTF-8 where text is needed, in diagnostics and for display.
 */
#include "corvabel/wexl/collections/storage_error.hpp"

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include <platform/base/utf.hpp>

namespace corvabel::wexl::collections {

namespace model = corvabel::core::wexl;

// Numbers may share a text, as EACCES and EPERM do. One that is not listed, 0 included, gives
// "uncategorized error".
std::string_view io_kind_text(int os_error) noexcept {
  switch (os_error) {
    case ENOENT:
      return "entity not found";
    case EACCES:
    case EPERM:
      return "permission denied";
    case EEXIST:
      return "entity already exists";
    case ENOTDIR:
      return "not a directory";
    case EISDIR:
      return "is a directory";
    case ENOTEMPTY:
      return "directory not empty";
    case EROFS:
      return "read-only filesystem or storage medium";
    case ENOSPC:
      return "no storage space";
    case EDQUOT:
      return "quota exceeded";
    case EFBIG:
      return "file too large";
    case ELOOP:
      return "filesystem loop or indirection limit (e.g. symlink loop)";
    case ENAMETOOLONG:
      return "invalid filename";
    case EXDEV:
      return "cross-device link or rename";
    case EMLINK:
      return "too many links";
    case EBUSY:
      return "resource busy";
    case EINTR:
      return "operation interrupted";
    case EIO:
      return "input/output error";
    case ENFILE:
    case EMFILE:
      return "too many open files";
    case ENOMEM:
      return "out of memory";
    case ECONNREFUSED:
      return "connection refused";
    case ETIMEDOUT:
      return "timed out";
    case ETXTBSY:
      return "executable file busy";
    case ESTALE:
      return "stale network file handle";
    case EINVAL:
      return "invalid input parameter";
    default:
      return "uncategorized error";
  }
}

std::string lossy_path_text(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  if (platform::base::is_valid_utf8(bytes)) return bytes;
  std::string out;
  out.reserve(bytes.size() + 8);
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t length = platform::base::utf8_sequence_length(bytes, pos);
    if (length == 0) {
      // A byte that starts no valid sequence becomes U+FFFD and the scan moves on by that one
      // byte, so it still ends and picks up the next valid character: 61 FF 62 becomes 61 EF BF BD
      // 62.
      out += "\xEF\xBF\xBD";
      ++pos;
    } else {
      out.append(bytes, pos, length);
      pos += length;
    }
  }
  return out;
}

StorageError StorageError::make(std::string_view code, std::string_view message, std::filesystem::path path) {
  return StorageError{std::string(code), std::string(message), std::move(path), {}};
}

StorageError StorageError::io(std::filesystem::path path, int os_error) {
  return make(codes::file_error, fmt::format("Unable to access file ({})", io_kind_text(os_error)), std::move(path));
}

StorageError StorageError::io(std::filesystem::path path, const std::error_code& error) {
  // Values of these two categories are read as errno numbers. A 2 from another category would
  // wrongly read as ENOENT, so 0 is passed instead and the error is reported as uncategorized.
  return io(std::move(path), error.category() == std::generic_category() || error.category() == std::system_category()
                                 ? error.value()
                                 : 0);
}

StorageError StorageError::invalid_data(std::filesystem::path path) {
  return make(codes::file_error, "Unable to access file (invalid data)", std::move(path));
}

// The given path replaces the one in each diagnostic. The first diagnostic also stands for the
// whole error; an empty list falls back to the schema code and a general message.
StorageError StorageError::language(std::filesystem::path path, std::vector<model::Diagnostic> diagnostics) {
  const std::string text = lossy_path_text(path);
  for (model::Diagnostic& diagnostic : diagnostics) diagnostic.path = text;
  StorageError error;
  if (diagnostics.empty()) {
    error.code = model::codes::schema;
    error.message = messages::document_invalid;
  } else {
    // Copied and not moved, because the list itself goes into the error below and must keep its
    // first entry whole.
    error.code = diagnostics.front().code;
    error.message = diagnostics.front().message;
  }
  error.path = std::move(path);
  error.diagnostics = std::move(diagnostics);
  return error;
}

std::string StorageError::display() const { return fmt::format("{}: {} ({})", code, message, lossy_path_text(path)); }

}  // namespace corvabel::wexl::collections

/*
 * Keeps request collections as folders on disk, with one TOML file per request, a marker file that
 * makes the folder a collection, and a subfolder of JSON environment files. Writers check a name
 * before building a path from it and report the first failure as an error value. Loaders list a
 * folder, filter the entries and parse what remains. Folders without a marker are not loaded, so
 * the migration has to run first for older folders to appear.
 */
#include "corvabel/wexl/legacy/collections.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstring>

#include <platform/base/byte_reader.hpp>
#include <platform/base/file.hpp>
#include <platform/base/utf.hpp>

#include "../collections/bounded_read.hpp"
#include "../collections/file_probe.hpp"
#include "corvabel/wexl/collections/names.hpp"
#include "corvabel/wexl/collections/storage_error.hpp"
#include "corvabel/wexl/legacy_format/collection_marker.hpp"

namespace corvabel::wexl::legacy {

namespace fs = std::filesystem;
namespace probe = collections::probe;
using legacy_format::CollectionMarker;

// For ENOENT, which is 2 on Linux, this gives "No such file or directory (os error 2)".
CorvabelAppError CorvabelAppError::io(int os_error) {
  return {Kind::io, fmt::format("{} (os error {})", std::strerror(os_error), os_error)};
}

namespace collections_detail {

// Shares the extension of request files, so `is_request_file` has to exclude it by name.
constexpr std::string_view kMarkerFile = "collection.toml";
constexpr std::string_view kCollectionType = "corvabel-collection";

std::unexpected<CorvabelAppError> fail(std::string_view text) {
  return std::unexpected(CorvabelAppError::message(std::string(text)));
}

std::unexpected<CorvabelAppError> fail_io(const std::error_code& error) {
  return std::unexpected(CorvabelAppError::io(error));
}

// The "toml" comparison is exact: "Q.TOML" is no request file.
bool is_request_file(const fs::path& path) {
  // The two name tests come first, so the disk is probed only for entries that could be requests.
  return path.extension().native() == ".toml" && path.filename().native() != kMarkerFile &&
         probe::is_regular_file(path);
}

// Appends the extension instead of replacing one: "v1.2" becomes "v1.2.toml", not "v1.toml". The
// name must be validated beforehand, since joining an absolute path would discard `collection`.
fs::path request_file(const fs::path& collection, std::string_view name) {
  return collection / (std::string(name) + ".toml");
}

fs::path environment_file(const fs::path& collection, std::string_view name) {
  return collection / collections::kEnvironmentsDirectory / (std::string(name) + ".json");
}

// The entries of a folder in listing order; any failure to list fails.
AppResult<std::vector<fs::path>> list(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return fail_io(error);
  std::vector<fs::path> out;
  // A failed increment turns the iterator into the end iterator, so the loop stops just as it does
  // after the last entry. The check after the loop tells the two apart.
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return fail_io(error);
    out.push_back(it->path());
  }
  // Without this check a listing cut short by an error would pass for a complete one.
  if (error) return fail_io(error);
  return out;
}

bool is_ascii_collection(std::string_view name) {
  // Lower-casing maps no character outside ASCII onto these seven letters,
  // so a letter-case comparison in ASCII is the whole Unicode rule.
  constexpr std::string_view reserved = "collection";
  // Equal length keeps `reserved[i]` in range below, and settles names such as "collections" at
  // once.
  if (name.size() != reserved.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // 'C' is 67, and 67 - 65 + 97 gives 99, which is 'c'.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != reserved[i]) return false;
  }
  return true;
}

}  // namespace collections_detail

using namespace collections_detail;

// Leaves out the reserved-word test, so that an existing "Collection.toml" can still be loaded, or
// renamed to something else.
AppResult<void> validate_request_file_name(std::string_view name) {
  if (!collections::is_valid_local_filename(name)) return fail(messages::request_name_invalid);
  return {};
}

// For names about to be written. "Collection" would give "Collection.toml", which on a file system
// that ignores letter case is the marker file itself.
AppResult<void> validate_request_name(std::string_view name) {
  if (is_ascii_collection(name)) return fail(messages::request_name_reserved);
  return validate_request_file_name(name);
}

// Collection names have their own rule: not empty, and none of nine characters, both slashes among
// them. The empty name is tested first to get its own message.
AppResult<void> validate_collection_name(std::string_view name) {
  if (name.empty()) return fail(messages::collection_name_empty);
  if (name.find_first_of("\"*/:<>?\\|") != std::string_view::npos) return fail(messages::collection_name_invalid);
  return {};
}

AppResult<void> validate_environment_name(std::string_view name) {
  if (!collections::is_valid_local_filename(name)) return fail(messages::environment_name_invalid);
  return {};
}

AppResult<StoredEnvironment> write_collection_environment(const fs::path& collection, std::string_view name,
                                                          std::span<const StoredEnvVar> variables) {
  if (auto valid = validate_environment_name(name); !valid) return std::unexpected(std::move(valid.error()));
  const fs::path folder = collection / collections::kEnvironmentsDirectory;
  std::error_code error;
  // A folder that already exists is no error here, so the first and later environments take the
  // same path.
  fs::create_directories(folder, error);
  if (error) return fail_io(error);
  if (auto written = collections::write_environment_file(folder, name, variables); !written) {
    return std::unexpected(CorvabelAppError{CorvabelAppError::Kind::io, std::move(written.error())});
  }
  // Built from the arguments, not read back from the file.
  return StoredEnvironment{std::string(name), {variables.begin(), variables.end()}};
}

AppResult<void> delete_collection_environment(const fs::path& collection, std::string_view name) {
  if (auto valid = validate_environment_name(name); !valid) return std::unexpected(std::move(valid.error()));
  const fs::path file = environment_file(collection, name);
  // Gives a missing file its own message. Should the file vanish between this probe and the
  // unlink, the unlink reports the system error instead.
  if (!probe::metadata_readable(file)) return fail(messages::environment_file_missing);
  if (::unlink(file.c_str()) != 0) return std::unexpected(CorvabelAppError::io(errno));
  return {};
}

AppResult<RequestCollection> create_collection(const fs::path& base, std::string_view name) {
  if (auto valid = validate_collection_name(name); !valid) return std::unexpected(std::move(valid.error()));
  std::error_code error;
  fs::create_directories(base, error);
  if (error) return fail_io(error);
  const fs::path folder = base / std::string(name);
  if (probe::metadata_readable(folder)) return fail(fmt::format("Collection '{}' already exists", name));
  // `create_directory` returns false without an error when the folder already exists, which here
  // means it appeared after the probe above. That case gets the same message as the probe; a real
  // failure is reported as an I/O error.
  if (!fs::create_directory(folder, error) || error) {
    return error ? fail_io(error) : fail(fmt::format("Collection '{}' already exists", name));
  }
  if (auto saved = CollectionMarker::make_new().save_to_directory(folder); !saved) {
    // The outcome of this removal is ignored, because the caller needs to hear why the marker
    // failed.
    fs::remove(folder, error);  // only an empty folder goes
    return fail(fmt::format("Failed to create collection marker for '{}': {}", name, saved.error().display()));
  }
  return RequestCollection{std::string(name), collections::lossy_path_text(folder), {}, {}};
}

// Creates the folder if needed but writes no marker. A folder first made here is therefore not
// loaded as a collection until one is added, for example by `migrate_collections_to_markers`.
AppResult<fs::path> save_request_to_collection(const fs::path& collection, const DynamoRequest& request) {
  if (auto valid = validate_request_name(request.name); !valid) return std::unexpected(std::move(valid.error()));
  std::error_code error;
  fs::create_directories(collection, error);
  if (error) return fail_io(error);
  const fs::path file = request_file(collection, request.name);
  if (auto saved = request.save_to_file(file); !saved) return std::unexpected(CorvabelAppError::core(saved.error()));
  return file;
}

AppResult<DynamoRequest> load_request_from_collection(const fs::path& collection, std::string_view name) {
  if (auto valid = validate_request_file_name(name); !valid) return std::unexpected(std::move(valid.error()));
  auto request = DynamoRequest::load_from_file(request_file(collection, name));
  if (!request) return std::unexpected(CorvabelAppError::core(request.error()));
  return std::move(*request);
}

// Writes the new file before removing the old one, so a failed save leaves the old file in place.
// If only the unlink fails, both files exist and the error is returned.
AppResult<DynamoRequest> rename_request_in_collection(const fs::path& collection, std::string_view old_name,
                                                      std::string_view new_name) {
  if (auto valid = validate_request_name(new_name); !valid) return std::unexpected(std::move(valid.error()));
  // The old name gets the weaker check, so a request with a reserved name can be renamed away from
  // it.
  if (auto valid = validate_request_file_name(old_name); !valid) return std::unexpected(std::move(valid.error()));
  const fs::path old_file = request_file(collection, old_name);
  const fs::path new_file = request_file(collection, new_name);
  if (!probe::metadata_readable(old_file)) return fail(fmt::format("Request '{}' does not exist", old_name));
  // Also refuses a rename to the same name, as the old file is then found at the new path.
  if (probe::metadata_readable(new_file)) return fail(fmt::format("Request '{}' already exists", new_name));
  auto request = DynamoRequest::load_from_file(old_file);
  if (!request) return std::unexpected(CorvabelAppError::core(request.error()));
  // The name is stored in the request as well as in the file name, so both must change together.
  request->name = std::string(new_name);
  if (auto saved = request->save_to_file(new_file); !saved)
    return std::unexpected(CorvabelAppError::core(saved.error()));
  if (::unlink(old_file.c_str()) != 0) return std::unexpected(CorvabelAppError::io(errno));
  return std::move(*request);
}

// Requests come in listing order, which the file system decides and which is not sorted.
AppResult<std::vector<DynamoRequest>> load_requests_in_collection(const fs::path& collection) {
  auto entries = list(collection);
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::vector<DynamoRequest> out;
  for (const fs::path& entry : *entries) {
    if (!is_request_file(entry)) continue;
    // A file that does not parse is left out without an error, so the other requests still load.
    if (auto request = DynamoRequest::load_from_file(entry)) out.push_back(std::move(*request));
  }
  return out;
}

namespace {

// An environment file of the collection whose resolved folder is `root`:
// read only when the open file lies there, and only up to the most a
// collection reads from one file.
AppResult<std::string> read_environment_file(const fs::path& file, const fs::path& root) {
  auto opened = platform::base::open_regular_file(file);
  if (!opened) {
    const int os_error = opened.error().os_error;
    // An open error without a system code carries 0, which would be shown as the text for success;
    // EIO takes its place.
    return std::unexpected(CorvabelAppError::io(os_error != 0 ? os_error : EIO));
  }
  // The test is made on the file already opened, so it concerns the same file that is read below,
  // even if the path has since come to name another.
  if (!collections::detail::opened_below(opened->get(), file, root)) {
    return fail(collections::messages::environment_leaves_collection);
  }
  std::string bytes;
  const int read = collections::detail::read_bounded(opened->get(), bytes);
  // `kTooLarge` is a result of its own and not a system error, so it must be tested before other
  // nonzero values are reported as one.
  if (read == collections::detail::kTooLarge) return fail(collections::messages::file_too_large);
  if (read != 0) return std::unexpected(CorvabelAppError::io(read));
  return bytes;
}

}  // namespace

// A collection without an environments folder gives an empty map. Unlike requests, an environment
// file that cannot be read or parsed fails the whole load.
AppResult<std::map<std::string, StoredEnvironment, std::less<>>> load_collection_environments(
    const fs::path& collection) {
  std::map<std::string, StoredEnvironment, std::less<>> out;
  const fs::path folder = collection / collections::kEnvironmentsDirectory;
  if (!probe::is_directory(folder)) return out;
  auto entries = list(folder);
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::error_code error;
  // Links are resolved once, before the loop, so that each opened file is compared with the real
  // location even when the collection is reached through a link.
  const fs::path root = fs::canonical(collection, error);
  if (error) return fail_io(error);
  for (const fs::path& entry : *entries) {
    if (entry.extension().native() != ".json" || !probe::is_regular_file(entry)) continue;
    // Only the last extension goes: "v1.2.json" gives "v1.2", the reverse of `environment_file`. A
    // file named just ".json" has no extension and was skipped above.
    std::string stem = entry.stem().native();
    if (!platform::base::is_valid_utf8(stem)) continue;
    auto bytes = read_environment_file(entry, root);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (!platform::base::is_valid_utf8(*bytes)) {
      return std::unexpected(CorvabelAppError{CorvabelAppError::Kind::io, "stream did not contain valid UTF-8"});
    }
    auto variables = collections::read_environment_text(*bytes);
    if (!variables) return std::unexpected(CorvabelAppError::json(std::move(variables.error())));
    // The stem is copied here because the next line moves it away as the key.
    StoredEnvironment environment{stem, std::move(*variables)};
    out.insert_or_assign(std::move(stem), std::move(environment));
  }
  return out;
}

// Returns how many markers were written. Folders that have one are skipped, so a second run does
// not count them again. An error stops the run, and markers written before it stay.
AppResult<std::size_t> migrate_collections_to_markers(std::span<const fs::path> bases) {
  std::size_t written = 0;
  for (const fs::path& base : bases) {
    if (!probe::is_directory(base)) continue;
    auto entries = list(base);
    if (!entries) return std::unexpected(std::move(entries.error()));
    for (const fs::path& folder : *entries) {
      if (!probe::is_directory(folder) || CollectionMarker::exists_in_directory(folder)) continue;
      std::error_code error;
      // Walks the folder directly instead of calling `list`, so the search can stop at the first
      // request found.
      fs::directory_iterator it(folder, error);
      if (error) return fail_io(error);
      // Only a file the request reader accepts makes a folder a collection:
      // a code project's own TOML file (a build or lint setting) does not.
      bool holds_request = false;
      for (; !holds_request && it != fs::directory_iterator(); it.increment(error)) {
        // A failure while stepping ends the search of this folder without an error, whereas a
        // failure to open the folder above fails the migration.
        if (error) break;
        // The name and file type are tested first, so the parser sees only likely files.
        holds_request = is_request_file(it->path()) && DynamoRequest::load_from_file(it->path()).has_value();
      }
      if (!holds_request) continue;
      if (auto saved = CollectionMarker::make_new().save_to_directory(folder); !saved) {
        return std::unexpected(CorvabelAppError::core(saved.error()));
      }
      ++written;
    }
  }
  return written;
}

// Bases that are not folders are skipped. An error inside one collection fails the load for all
// bases, and no partial list is returned.
AppResult<std::vector<RequestCollection>> load_request_collections_from_paths(std::span<const fs::path> bases) {
  std::vector<RequestCollection> out;
  for (const fs::path& base : bases) {
    if (!probe::is_directory(base)) continue;
    auto entries = list(base);
    if (!entries) return std::unexpected(std::move(entries.error()));
    for (const fs::path& folder : *entries) {
      if (!probe::is_directory(folder) || !CollectionMarker::exists_in_directory(folder)) continue;
      // A marker that cannot be read still marks; one of another kind does not.
      if (auto marker = CollectionMarker::load_from_directory(folder)) {
        // A readable marker must have the expected type and a version. With the right type but an
        // empty version, the folder is skipped.
        if (marker->type != kCollectionType || marker->version.empty()) continue;
      }
      std::string name = folder.filename().native();
      // Checked before any contents are read. One marked folder with such a name fails the whole
      // load.
      if (!platform::base::is_valid_utf8(name)) return fail(messages::invalid_folder_name);
      auto requests = load_requests_in_collection(folder);
      if (!requests) return std::unexpected(std::move(requests.error()));
      auto environments = load_collection_environments(folder);
      if (!environments) return std::unexpected(std::move(environments.error()));
      out.push_back(
          {std::move(name), collections::lossy_path_text(folder), std::move(*requests), std::move(*environments)});
    }
  }
  return out;
}

}  // namespace corvabel::wexl::legacy

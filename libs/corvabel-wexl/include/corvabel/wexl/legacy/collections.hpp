#pragma once
// The older collection layer: plain folders under a tracked base folder,
// each with a "collection.toml" marker, one "{name}.toml" file per request
// and "environments/{name}.json" per environment. No state between calls;
// nothing here takes a lock.
//
// Every name is checked before a path is built from it, so that no name
// reaches a file outside its collection ("../x", "a/b").
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvabel/wexl/collections/environments.hpp"
#include "corvabel/wexl/legacy/app_error.hpp"
#include "corvabel/wexl/legacy_format/request.hpp"

namespace corvabel::wexl::legacy {

using collections::StoredEnvironment;
using collections::StoredEnvVar;
using legacy_format::DynamoRequest;

namespace messages {
inline constexpr std::string_view request_name_reserved = "Request name 'collection' is reserved for system use";
inline constexpr std::string_view request_name_invalid = "Request name contains invalid characters";
inline constexpr std::string_view collection_name_empty = "Collection name cannot be empty";
inline constexpr std::string_view collection_name_invalid = "Collection name contains invalid characters";
inline constexpr std::string_view environment_name_invalid = "Environment names must be valid local filenames.";
inline constexpr std::string_view environment_file_missing = "Environment file does not exist";
inline constexpr std::string_view invalid_folder_name = "Invalid folder name";
}  // namespace messages

struct RequestCollection {
  std::string folder_name;
  std::string folder_path;  // lossy UTF-8
  std::vector<DynamoRequest> requests;
  std::map<std::string, StoredEnvironment, std::less<>> collection_environments;
  friend bool operator==(const RequestCollection&, const RequestCollection&) = default;
};

// A name usable as a file name: not empty, no leading or trailing white
// space, no final ".", no control character, none of / \ : * ? " < > |.
[[nodiscard]] AppResult<void> validate_request_file_name(std::string_view name);
// The same, and not "collection" in any letter case (the marker's name).
[[nodiscard]] AppResult<void> validate_request_name(std::string_view name);
[[nodiscard]] AppResult<void> validate_collection_name(std::string_view name);
[[nodiscard]] AppResult<void> validate_environment_name(std::string_view name);

// Replaces "environments/{name}.json" (folders created as needed) through a
// temporary file and a rename, mode 0600.
[[nodiscard]] AppResult<StoredEnvironment> write_collection_environment(const std::filesystem::path& collection,
                                                                        std::string_view name,
                                                                        std::span<const StoredEnvVar> variables);
// Removes "environments/{name}.json"; "Environment file does not exist".
[[nodiscard]] AppResult<void> delete_collection_environment(const std::filesystem::path& collection,
                                                            std::string_view name);

// The new folder with its marker; "Collection '{}' already exists" when
// anything is at its place.
[[nodiscard]] AppResult<RequestCollection> create_collection(const std::filesystem::path& base, std::string_view name);
// Writes "{name}.toml" (replacing it whole); the path written.
[[nodiscard]] AppResult<std::filesystem::path> save_request_to_collection(const std::filesystem::path& collection,
                                                                          const DynamoRequest& request);
[[nodiscard]] AppResult<DynamoRequest> load_request_from_collection(const std::filesystem::path& collection,
                                                                    std::string_view name);
// Writes the new file, then removes the old; the renamed request.
[[nodiscard]] AppResult<DynamoRequest> rename_request_in_collection(const std::filesystem::path& collection,
                                                                    std::string_view old_name,
                                                                    std::string_view new_name);
// The readable request files in listing order; unreadable ones are skipped.
[[nodiscard]] AppResult<std::vector<DynamoRequest>> load_requests_in_collection(
    const std::filesystem::path& collection);
[[nodiscard]] AppResult<std::map<std::string, StoredEnvironment, std::less<>>> load_collection_environments(
    const std::filesystem::path& collection);
// Marks each unmarked direct sub-folder holding at least one file the older
// request reader accepts; the number of markers written.
[[nodiscard]] AppResult<std::size_t> migrate_collections_to_markers(std::span<const std::filesystem::path> bases);
// Every marked sub-folder of every base, bases in order, each in listing
// order; all or nothing.
[[nodiscard]] AppResult<std::vector<RequestCollection>> load_request_collections_from_paths(
    std::span<const std::filesystem::path> bases);

}  // namespace corvabel::wexl::legacy

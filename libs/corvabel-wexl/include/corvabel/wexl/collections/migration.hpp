#pragma once
// Migration of an older collection in place: every older request file is
// converted and checked before anything is written, the documents are
// promoted from a private staging directory without ever replacing a file,
// every file read is compared again before the new marker is written last,
// and a failure removes what this run promoted. The older files are never
// changed.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <corvabel/core/wexl/document.hpp>
#include <platform/json/value.hpp>
#include <platform/toml/value.hpp>

#include "corvabel/wexl/collections/storage_error.hpp"

namespace corvabel::wexl::collections {

namespace codes {
inline constexpr std::string_view migration_failed = "MIGRATION_FAILED";
}  // namespace codes

struct MigrationReport {
  std::filesystem::path path;  // as passed
  std::size_t migrated_requests = 0;
  std::size_t reused_requests = 0;
  bool already_migrated = false;
  friend bool operator==(const MigrationReport&, const MigrationReport&) = default;
};

// Called with each promoted document's path, then once with the marker's.
using MigrationHook = std::function<StorageResult<void>(const std::filesystem::path&)>;

[[nodiscard]] StorageResult<MigrationReport> migrate_collection(const std::filesystem::path& directory);
[[nodiscard]] StorageResult<MigrationReport> migrate_collection_with_hook(const std::filesystem::path& directory,
                                                                          const MigrationHook& hook);

// One older request (TOML text, or its JSON form when the first character
// that is not white space is "{") as a request document.
[[nodiscard]] StorageResult<core::wexl::Document> convert_legacy_draft(std::string_view text,
                                                                       const std::filesystem::path& source);
[[nodiscard]] StorageResult<core::wexl::Document> convert_legacy_draft_json(const platform::json::Value& value,
                                                                            const std::filesystem::path& source);
// One JSON value of a draft as the older TOML value; `attribute` inside an
// attribute map, where null is the attribute null value.
[[nodiscard]] StorageResult<platform::toml::Value> json_to_legacy_toml(const platform::json::Value& value,
                                                                       bool attribute,
                                                                       const std::filesystem::path& source,
                                                                       std::string_view location);

// The stems of an older collection's request files in byte order; none for
// a current collection.
[[nodiscard]] StorageResult<std::vector<std::string>> legacy_request_names(const std::filesystem::path& directory);

}  // namespace corvabel::wexl::collections

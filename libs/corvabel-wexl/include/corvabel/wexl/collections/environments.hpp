#pragma once

// A collection's environments: one JSON file per environment,
// "environments/{name}.json", holding the array of its variables. The text
// is fixed for every reader and writer: two-space pretty JSON, keys "name",
// "value", "enabled", "isSecret" in that order, no newline at the end, "[]"
// for no variables.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <platform/json/reader.hpp>
#include <platform/json/writer.hpp>

#include "corvabel/wexl/collections/storage_error.hpp"

namespace corvabel::wexl::collections {

inline constexpr std::string_view kEnvironmentsDirectory = "environments";

struct StoredEnvVar {
  std::string name;
  std::string value;
  bool enabled = false;
  bool is_secret = false;

  friend bool operator==(const StoredEnvVar&, const StoredEnvVar&) = default;
};

struct StoredEnvironment {
  std::string name;
  std::vector<StoredEnvVar> variables;

  friend bool operator==(const StoredEnvironment&, const StoredEnvironment&) = default;
};

// All four keys required, in any order, each once; other keys skipped; or
// the array [name, value, enabled, isSecret].
platform::json::ReadResult from_json(const platform::json::Value& json, StoredEnvVar& out);
void to_json(platform::json::Writer& writer, const StoredEnvVar& variable);

// The file text of a variable list.
[[nodiscard]] std::string environment_text(std::span<const StoredEnvVar> variables);

// The variables of a file text; the failure reads "{message} at line {}
// column {}".
[[nodiscard]] std::expected<std::vector<StoredEnvVar>, std::string> read_environment_text(std::string_view text);

// The file of environment `name` in `environments_directory` would be more
// than a collection reads from one file (kMaxCollectionFileBytes) with
// `variables`, secret values left out as they are when written: the
// FILE_ERROR "file_too_large" naming it. Checked before anything of a save
// is written, as a document's save is.
[[nodiscard]] std::optional<StorageError> environment_file_too_large(
    const std::filesystem::path& environments_directory, std::string_view name,
    std::span<const StoredEnvVar> variables);

// The variables the file of environment `name` in `environments_directory`
// holds now (read as a collection reads its files: never waiting on a FIFO,
// never more than kMaxCollectionFileBytes); none when there is no such file
// or it cannot be read. What a save or a delete replaces: the secret values
// it held are the ones to remove.
[[nodiscard]] std::vector<StoredEnvVar> environment_file_variables(const std::filesystem::path& environments_directory,
                                                                   std::string_view name);

// Replaces "{name}.json" in `environments_directory` (which must exist) so
// that a crash leaves the old file or the new one, never a torn one: a
// temporary file in the same folder, mode 0600 (values may be secret),
// fsynced, then renamed over the old. The failure is the operating system's
// text. The name must have been checked by the caller.
[[nodiscard]] std::expected<void, std::string> write_environment_file(
    const std::filesystem::path& environments_directory, std::string_view name,
    std::span<const StoredEnvVar> variables);

}  // namespace corvabel::wexl::collections

/*
 * Turns lists of environment variables into JSON text and back, and reads and writes the
 * "<name>.json" file of an environment. Values are written exactly as passed, secret ones
 * included, so the list to write is the one EnvironmentSecrets::keep returns, with its secret
 * values blanked.
 */
#include "corvabel/wexl/collections/environments.hpp"

#include <cstring>

#include <platform/base/file.hpp>

#include "corvabel/wexl/collections/safe_write.hpp"

namespace corvabel::wexl::collections {

namespace json = platform::json;

// All four members are required: an entry lacking one fails the read of the whole list.
json::ReadResult from_json(const json::Value& value, StoredEnvVar& out) {
  return json::Record("StoredEnvVar")
      .required("name", out.name)
      .required("value", out.value)
      .required("enabled", out.enabled)
      .required("isSecret", out.is_secret)
      .read(value);
}

void to_json(json::Writer& writer, const StoredEnvVar& variable) {
  writer.begin_object()
      .member("name", variable.name)
      .member("value", variable.value)
      .member("enabled", variable.enabled)
      .member("isSecret", variable.is_secret)
      .end_object();
}

std::string environment_text(std::span<const StoredEnvVar> variables) {
  std::string out;
  json::Writer writer(out, json::Layout::pretty);
  writer.begin_array();
  for (const StoredEnvVar& variable : variables) writer.write(variable);
  writer.end_array();
  return out;
}

std::expected<std::vector<StoredEnvVar>, std::string> read_environment_text(std::string_view text) {
  auto variables = json::read_text<std::vector<StoredEnvVar>>(text);
  if (!variables) return std::unexpected(variables.error().to_string());
  return std::move(*variables);
}

std::optional<StorageError> environment_file_too_large(const std::filesystem::path& environments_directory,
                                                       std::string_view name,
                                                       std::span<const StoredEnvVar> variables) {
  // The size is measured on a copy with the secret values blanked, the form in which keep returns
  // the list, so a long secret does not count against the file limit. A text of exactly the limit
  // passes.
  std::vector<StoredEnvVar> written(variables.begin(), variables.end());
  for (StoredEnvVar& variable : written) {
    if (variable.is_secret) variable.value.clear();
  }
  if (environment_text(written).size() <= kMaxCollectionFileBytes) return std::nullopt;
  return StorageError::make(codes::file_error, messages::file_too_large,
                            environments_directory / (std::string(name) + ".json"));
}

std::vector<StoredEnvVar> environment_file_variables(const std::filesystem::path& environments_directory,
                                                     std::string_view name) {
  auto bytes = read_bytes(environments_directory / (std::string(name) + ".json"));
  // A file that is missing, unreadable or malformed gives an empty list, which the caller cannot
  // tell from an environment without variables.
  if (!bytes) return {};
  auto variables = read_environment_text(*bytes);
  if (!variables) return {};
  return std::move(*variables);
}

std::expected<void, std::string> write_environment_file(const std::filesystem::path& environments_directory,
                                                        std::string_view name,
                                                        std::span<const StoredEnvVar> variables) {
  const std::filesystem::path file = environments_directory / (std::string(name) + ".json");
  // Mode 0600 leaves the file readable and writable by its owner only.
  auto written = platform::base::write_file_atomic(file, environment_text(variables), 0600);
  if (!written) {
    const int error = written.error().os_error;
    // Zero means that no system error code exists, so the error's own message is used. Otherwise
    // the text reads like "Permission denied (os error 13)".
    if (error == 0) return std::unexpected(written.error().message);
    return std::unexpected(std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")");
  }
  return {};
}

}  // namespace corvabel::wexl::collections

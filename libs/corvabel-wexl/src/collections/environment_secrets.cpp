#include "corvabel/wexl/collections/environment_secrets.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include <platform/base/base64.hpp>
#include <platform/base/utf.hpp>

namespace corvabel::wexl::collections {
namespace {

namespace fs = std::filesystem;
namespace secrets = platform::secrets;

// Attribute texts travel over D-Bus, which takes UTF-8 without NUL only. Any
// other text (a folder name in another encoding, a name holding U+0000)
// is carried as its bytes in base64 behind a control character no name
// written by hand starts with, so distinct texts stay distinct.
std::string attribute_text(std::string_view text) {
  if (platform::base::is_valid_utf8(text) && text.find('\0') == std::string_view::npos) return std::string(text);
  return "\x01" + platform::base::base64_encode(text);
}

secrets::Attributes environment_match(const SecretScope& scope, std::string_view environment) {
  return {{"scope", scope.kind},
          {"collection", attribute_text(scope.folder)},
          {"environment", attribute_text(environment)}};
}

secrets::Attributes variable_key(const SecretScope& scope, std::string_view environment, std::string_view variable) {
  secrets::Attributes key = environment_match(scope, environment);
  key.emplace("variable", attribute_text(variable));
  return key;
}

// What a keyring manager shows for the secret.
std::string label_of(const SecretScope& scope, std::string_view environment, std::string_view variable) {
  if (scope.kind == "global") {
    return fmt::format("Corvabel: {} of global environment {}", variable, environment);
  }
  return fmt::format("Corvabel: {} of environment {} in {}", variable, environment, scope.folder);
}

}  // namespace

const std::vector<std::string>& environment_secret_attributes() {
  static const std::vector<std::string> names{"scope", "collection", "environment", "variable"};
  return names;
}

SecretScope SecretScope::global() { return SecretScope{"global", ""}; }

SecretScope SecretScope::collection(const fs::path& folder) {
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(fs::absolute(folder, error), error);
  if (error) resolved = folder.lexically_normal();
  std::string text = resolved.native();
  // "a/b/" and "a/b" are one folder.
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return SecretScope{"collection", std::move(text)};
}

std::vector<UnreadableSecret> EnvironmentSecrets::resolve(const SecretScope& scope, std::string_view environment,
                                                          std::vector<StoredEnvVar>& variables) const {
  std::vector<UnreadableSecret> unreadable;
  for (StoredEnvVar& variable : variables) {
    if (!variable.is_secret || !variable.value.empty()) continue;
    auto found = store_.lookup(variable_key(scope, environment, variable.name));
    if (!found) {
      unreadable.push_back({variable.name, platform::secrets::unreadable_reason(found.error()), found.error().failure});
      continue;
    }
    if (found->has_value()) variable.value = std::string((*found)->expose());
  }
  return unreadable;
}

std::expected<std::vector<StoredEnvVar>, std::string> EnvironmentSecrets::keep(
    const SecretScope& scope, std::string_view environment, std::span<const StoredEnvVar> variables,
    std::span<const std::string> left_unread) const {
  std::set<std::string, std::less<>> secret_names;
  for (const StoredEnvVar& variable : variables) {
    if (!variable.is_secret) continue;
    if (!secret_names.insert(attribute_text(variable.name)).second) {
      return std::unexpected(fmt::format(
          "Two secret variables are named '{}': give each secret variable a name of its own.", variable.name));
    }
  }
  std::vector<StoredEnvVar> to_write(variables.begin(), variables.end());
  std::vector<secrets::Attributes> kept;
  for (StoredEnvVar& variable : to_write) {
    if (!variable.is_secret) continue;
    if (!variable.value.empty()) {
      auto stored = store_.store(variable_key(scope, environment, variable.name),
                                 label_of(scope, environment, variable.name), variable.value);
      if (!stored) {
        return std::unexpected(
            fmt::format("Unable to store the secret value of '{}': {}", variable.name, stored.error().message));
      }
      kept.push_back(variable_key(scope, environment, variable.name));
    } else if (std::ranges::find(left_unread, variable.name) != left_unread.end()) {
      kept.push_back(variable_key(scope, environment, variable.name));
    }
    variable.value.clear();
  }
  // Every other value of this environment: of variables no longer secret
  // ones of it, and of those cleared. A store that cannot reach what it
  // holds now removes it once it can.
  if (auto removed = store_.remove_all_but(environment_match(scope, environment), kept); !removed) {
    return std::unexpected(fmt::format("Unable to remove a secret value: {}", removed.error().message));
  }
  return to_write;
}

std::expected<void, std::string> EnvironmentSecrets::forget(const SecretScope& scope,
                                                            std::string_view environment) const {
  if (auto removed = store_.remove(environment_match(scope, environment)); !removed) {
    return std::unexpected(fmt::format("Unable to remove the secret values: {}", removed.error().message));
  }
  return {};
}

}  // namespace corvabel::wexl::collections

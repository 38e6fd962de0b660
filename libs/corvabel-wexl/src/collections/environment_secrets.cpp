/*
 * Moves the secret values of environment variables between StoredEnvVar lists and a secret store,
 * addressing each value by four text attributes. A blank value on a secret variable means that the
 * value has to come from the store. Writing goes through keep, which checks the list, hands the
 * store one batch and returns the list with its secret values blanked. Reading goes through read,
 * which gathers what the store holds into a StoredSecrets, whose fill then completes the blanks
 * and names the variables it could not read. Both ways must encode names with attribute_text, or
 * lookups miss what was stored.
 */
#include "corvabel/wexl/collections/environment_secrets.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include <platform/base/base64.hpp>
#include <platform/base/secret_string.hpp>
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

// The three attributes shared by the secrets of one environment. variable_key adds the fourth to
// them, and keep and forget use the three alone as the sweep of a batch, so a change here moves
// both together.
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

// Besides naming the attributes, the list gives read its size check: a stored secret with more or
// fewer attributes than names here is passed over.
const std::vector<std::string>& environment_secret_attributes() {
  static const std::vector<std::string> names{"scope", "collection", "environment", "variable"};
  return names;
}

SecretScope SecretScope::global() { return SecretScope{"global", ""}; }

SecretScope SecretScope::collection(const fs::path& folder) {
  std::error_code error;
  // Links are followed in the part of the path that exists and a missing tail is tolerated, so a
  // folder reached through a link gets the same key as the folder itself. When resolving fails,
  // the path as given is only tidied textually and may stay relative.
  fs::path resolved = fs::weakly_canonical(fs::absolute(folder, error), error);
  if (error) resolved = folder.lexically_normal();
  std::string text = resolved.native();
  // "a/b/" and "a/b" are one folder.
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return SecretScope{"collection", std::move(text)};
}

std::optional<std::string> oversized_secret(std::span<const StoredEnvVar> variables) {
  for (const StoredEnvVar& variable : variables) {
    // A value of exactly the limit passes, and values of variables that are not secret have no
    // limit here. Only the first offender is reported.
    if (!variable.is_secret || variable.value.size() <= secrets::kMaxSecretValueBytes) continue;
    return fmt::format(
        "The secret value of '{}' holds {} bytes: a secret value may hold at most {} KiB, far more than any token, key "
        "or password. Keep a value that large outside the environment.",
        platform::base::echo_text(variable.name), variable.value.size(), secrets::kMaxSecretValueBytes / 1024);
  }
  return std::nullopt;
}

bool needs_store(std::span<const StoredEnvVar> variables) {
  return std::ranges::any_of(variables, [](const StoredEnvVar& v) { return v.is_secret && v.value.empty(); });
}

// Fills only blank secret variables, so a value already in the list wins over the stored one. A
// variable is reported when its own value failed to read, or when it was not found and the read
// was incomplete. It stays blank without a report when a complete read did not find it, or found
// it holding no value.
std::vector<UnreadableSecret> StoredSecrets::fill(std::string_view environment,
                                                  std::vector<StoredEnvVar>& variables) const {
  std::vector<UnreadableSecret> unreadable;
  const std::string environment_key = attribute_text(environment);
  for (StoredEnvVar& variable : variables) {
    if (!variable.is_secret || !variable.value.empty()) continue;
    auto found = values_.find(std::pair{environment_key, attribute_text(variable.name)});
    if (found == values_.end()) {
      // With unread_ set, some of the store could not be read, so a missing entry does not prove
      // that nothing is stored.
      if (unread_) unreadable.push_back({variable.name, secrets::unreadable_reason(*unread_), unread_->failure});
      continue;
    }
    if (!found->second) {
      const secrets::SecretError& error = found->second.error();
      unreadable.push_back({variable.name, secrets::unreadable_reason(error), error.failure});
      continue;
    }
    if (found->second->has_value()) variable.value = **found->second;
  }
  return unreadable;
}

// Without an environment the match covers the whole scope, and one result can then serve fill for
// several environments. A failed read is not returned as an error: it travels in unread_ and
// surfaces per variable in fill.
StoredSecrets EnvironmentSecrets::read(const SecretScope& scope, std::optional<std::string_view> environment) const {
  secrets::Attributes match{{"scope", scope.kind}, {"collection", attribute_text(scope.folder)}};
  if (environment) match.emplace("environment", attribute_text(*environment));
  StoredSecrets out;
  auto read = store_.read_all(match);
  if (!read) {
    out.unread_ = std::move(read.error());
    return out;
  }
  out.unread_ = std::move(read->unread);
  for (secrets::FoundSecret& secret : read->found) {
    auto environment_name = secret.attributes.find("environment");
    auto variable_name = secret.attributes.find("variable");
    // One of this schema, of another scope's shape, is none of these.
    if (environment_name == secret.attributes.end() || variable_name == secret.attributes.end() ||
        secret.attributes.size() != environment_secret_attributes().size()) {
      continue;
    }
    // Three states are kept apart: an error, a secret found without a value (the starting state
    // here), and a text.
    StoredSecrets::Value value = std::optional<std::string>();
    if (!secret.value) {
      value = std::unexpected(std::move(secret.value.error()));
    } else if (secret.value->has_value()) {
      value = std::optional<std::string>(std::string((*secret.value)->expose()));
    }
    // The key pairs are the attribute texts as stored, not plain names, which is why fill encodes
    // before it looks up. If two secrets carry the same pair, the later one wins.
    out.values_.insert_or_assign(std::pair{environment_name->second, variable_name->second}, std::move(value));
  }
  return out;
}

std::vector<UnreadableSecret> EnvironmentSecrets::resolve(const SecretScope& scope, std::string_view environment,
                                                          std::vector<StoredEnvVar>& variables) const {
  // With no blank secret variable the store is not asked at all.
  if (!needs_store(variables)) return {};
  return read(scope, environment).fill(environment, variables);
}

// Both refusals come before the batch is built, so a refused list changes nothing in the store.
// Each secret variable then goes one of three ways: a value is stored, a blank named in
// left_unread is kept, and any other blank counts as cleared and is removed.
std::expected<std::vector<StoredEnvVar>, std::string> EnvironmentSecrets::keep(
    const SecretScope& scope, std::string_view environment, std::span<const StoredEnvVar> variables,
    std::span<const std::string> left_unread, std::span<const StoredEnvVar> previous) const {
  std::set<std::string, std::less<>> secret_names;
  for (const StoredEnvVar& variable : variables) {
    if (!variable.is_secret) continue;
    // Names are compared in their encoded form because that is the store key: two equal ones would
    // overwrite each other.
    if (!secret_names.insert(attribute_text(variable.name)).second) {
      return std::unexpected(fmt::format(
          "Two secret variables are named '{}': give each secret variable a name of its own.", variable.name));
    }
  }
  if (auto refused = oversized_secret(variables)) return std::unexpected(std::move(*refused));
  std::vector<StoredEnvVar> to_write(variables.begin(), variables.end());
  secrets::SecretBatch batch;
  std::set<std::string, std::less<>> kept_names;
  for (StoredEnvVar& variable : to_write) {
    if (!variable.is_secret) continue;
    if (!variable.value.empty()) {
      batch.stores.push_back({variable_key(scope, environment, variable.name),
                              label_of(scope, environment, variable.name),
                              platform::base::SecretString(std::string_view(variable.value))});
      kept_names.insert(variable.name);
    } else if (std::ranges::find(left_unread, variable.name) != left_unread.end()) {
      // This blank is not a cleared value. Its key goes into the kept list and its name stays out
      // of the removals.
      batch.kept.push_back(variable_key(scope, environment, variable.name));
      kept_names.insert(variable.name);
    }
    // Must come after the value was copied into the batch. The returned list carries no secret
    // value.
    variable.value.clear();
  }
  // Every other value of this environment: of variables no longer secret
  // ones of it, and of those cleared. The sweep finds them where the store
  // answers; the removals name those known, for a store that makes them
  // only once its keyring answers.
  std::set<std::string, std::less<>> gone;
  // With secrets A and B in previous, and a new list where A has a value and B is no longer
  // secret, B alone ends up in gone.
  for (const auto list : {std::span<const StoredEnvVar>(previous), std::span<const StoredEnvVar>(variables)}) {
    for (const StoredEnvVar& variable : list) {
      if (variable.is_secret && !kept_names.contains(variable.name)) gone.insert(variable.name);
    }
  }
  for (const std::string& name : gone) batch.removals.push_back(variable_key(scope, environment, name));
  batch.sweep = environment_match(scope, environment);
  const secrets::BatchOutcome outcome = store_.apply(batch);
  if (outcome.error) {
    // All removals done but too few stores means that a store failed, and the count of finished
    // stores is the index of the failed one: with three stores and stored at 1, the second is
    // named. Any other error is reported as a failed removal.
    if (outcome.removed == batch.removals.size() && outcome.stored < batch.stores.size()) {
      // The attribute may be in base64 form, so the plain name is looked up for the message.
      const std::string& name = batch.stores[outcome.stored].attributes.at("variable");
      const auto named = std::ranges::find_if(
          to_write, [&](const StoredEnvVar& v) { return v.is_secret && attribute_text(v.name) == name; });
      return std::unexpected(fmt::format("Unable to store the secret value of '{}': {}",
                                         named != to_write.end() ? named->name : name, outcome.error->message));
    }
    return std::unexpected(fmt::format("Unable to remove a secret value: {}", outcome.error->message));
  }
  return to_write;
}

std::expected<void, std::string> EnvironmentSecrets::forget(const SecretScope& scope, std::string_view environment,
                                                            std::span<const StoredEnvVar> previous) const {
  secrets::SecretBatch batch;
  std::set<std::string, std::less<>> gone;
  for (const StoredEnvVar& variable : previous) {
    if (variable.is_secret && gone.insert(variable.name).second) {
      batch.removals.push_back(variable_key(scope, environment, variable.name));
    }
  }
  // The sweep is set even when previous lists no secret, so the batch still covers the environment
  // as a whole.
  batch.sweep = environment_match(scope, environment);
  const secrets::BatchOutcome outcome = store_.apply(batch);
  if (outcome.error) {
    return std::unexpected(fmt::format("Unable to remove the secret values: {}", outcome.error->message));
  }
  return {};
}

}  // namespace corvabel::wexl::collections

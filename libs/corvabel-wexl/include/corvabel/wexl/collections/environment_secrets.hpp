#pragma once

// The values of secret environment variables live in the user's secret store
// (the desktop keyring, or the application's private file where no keyring
// answers), never in the environment file of a collection, which users keep
// under version control and share, nor in the store row of a global
// environment. The file or row keeps the variable with its flag and an empty
// value; the value is found again by scope (one collection folder, or the
// global environments), environment name and variable name.
//
// Files written before values moved out still hold them: such a value is
// read as it is, and leaves the file at the next save of its environment.
//
// Every call may block on the store for a bounded time (a D-Bus round trip
// to a keyring that may not answer): never call from the window's thread nor
// the thread that answers commands.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <platform/secrets/secret_store.hpp>

#include "corvabel/wexl/collections/environments.hpp"

namespace corvabel::wexl::collections {

// The schema of these secrets in the keyring, and the attributes of each.
inline constexpr std::string_view kEnvironmentSecretSchema = "org.corvabel.EnvironmentVariable";
[[nodiscard]] const std::vector<std::string>& environment_secret_attributes();

// Whose environments a secret belongs to.
struct SecretScope {
  std::string kind;    // "collection" or "global"
  std::string folder;  // the collection folder, links resolved; empty for the global environments

  [[nodiscard]] static SecretScope global();
  // The folder resolved as far as it exists, so every path to one folder
  // names the same secrets.
  [[nodiscard]] static SecretScope collection(const std::filesystem::path& folder);
};

// A secret variable whose value could not be read, and why, as the end of
// a sentence ("the keyring is locked").
struct UnreadableSecret {
  std::string variable;
  std::string reason;
  platform::secrets::SecretFailure failure = platform::secrets::SecretFailure::failed;

  friend bool operator==(const UnreadableSecret&, const UnreadableSecret&) = default;
};

// The refusal of a secret value larger than a secret may be (no real token,
// key or password is), naming the first such variable; none when there is
// none. Checked before anything of a save is written.
[[nodiscard]] std::optional<std::string> oversized_secret(std::span<const StoredEnvVar> variables);

// What the store holds for the secret variables of one scope (or of one
// environment of it), read in one call of the store.
class StoredSecrets {
 public:
  // Fills in from what was read the value of every secret variable of
  // `environment` whose value is empty (a value still in the file is kept;
  // one the store holds nothing for stays empty). Gives the variables whose
  // value could not be read (their value stays empty, which is not their
  // value), in order.
  [[nodiscard]] std::vector<UnreadableSecret> fill(std::string_view environment,
                                                   std::vector<StoredEnvVar>& variables) const;

 private:
  friend class EnvironmentSecrets;
  using Value = platform::secrets::SecretResult<std::optional<std::string>>;
  // By environment and variable, as the store names them.
  std::map<std::pair<std::string, std::string>, Value, std::less<>> values_;
  // Why what is not in values_ could not be read; none when all was read.
  std::optional<platform::secrets::SecretError> unread_;
};

// Whether any variable's value is to come from the store: a secret one
// whose value is empty.
[[nodiscard]] bool needs_store(std::span<const StoredEnvVar> variables);

class EnvironmentSecrets {
 public:
  explicit EnvironmentSecrets(platform::secrets::SecretStore& store) : store_(store) {}

  // What the store holds for `scope`, or only for its environment
  // `environment`: one read of the store.
  [[nodiscard]] StoredSecrets read(const SecretScope& scope,
                                   std::optional<std::string_view> environment = std::nullopt) const;

  // read() of the environment, then StoredSecrets::fill; the store is not
  // asked when no variable needs it.
  [[nodiscard]] std::vector<UnreadableSecret> resolve(const SecretScope& scope, std::string_view environment,
                                                      std::vector<StoredEnvVar>& variables) const;

  // Keeps the values of the secret variables in the store, as one batch of
  // the store bounded as a whole, and gives the variables as they are to be
  // written: every secret one with an empty value. Values the store holds
  // for variables of this environment that are no longer secret (removed,
  // renamed, made plain) are removed, and so are those of secret variables
  // saved empty: the user cleared them. Only the secret variables named in
  // `left_unread` (their value could not be read, so a screen showed them
  // empty, and they were left so) keep what the store holds. `previous`:
  // the variables the environment had before (its file or rows), so that a
  // store that cannot reach its keyring now removes exactly those values
  // there once it can. Two secret variables of one name are refused, as one
  // value could not tell them apart, and so is a value larger than a secret
  // may be. On failure nothing is to be written.
  [[nodiscard]] std::expected<std::vector<StoredEnvVar>, std::string> keep(
      const SecretScope& scope, std::string_view environment, std::span<const StoredEnvVar> variables,
      std::span<const std::string> left_unread = {}, std::span<const StoredEnvVar> previous = {}) const;

  // Removes every value kept for the environment; `previous` as for keep().
  [[nodiscard]] std::expected<void, std::string> forget(const SecretScope& scope, std::string_view environment,
                                                        std::span<const StoredEnvVar> previous = {}) const;

  [[nodiscard]] platform::secrets::StoreKind kind() const { return store_.kind(); }

 private:
  platform::secrets::SecretStore& store_;
};

}  // namespace corvabel::wexl::collections

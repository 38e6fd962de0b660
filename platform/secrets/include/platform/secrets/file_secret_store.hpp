#pragma once

// Secrets in one file of the application's private data folder, for sessions
// where no Secret Service answers (a server, a container, a remote shell).
// The file ("version" 1 and the list of secrets with their attributes, label
// and value, as JSON; "keyringUsed" once values of this folder have been kept
// in a keyring; "removals", the removals a keyring that did not answer is
// still to make) is mode 0600 and replaced atomically on each change; its
// folder is created 0700. Changes of several processes are serialised by an
// advisory lock on a sibling file "{name}.lock", so none is lost.
//
// The file is the application's, but anyone who can write the folder can
// write it: what it says is checked before it is believed. A removal must
// name exactly one secret (every attribute a secret has, and no other), and
// at most kMaxRemovals wait; a removal that does not, or one beyond the
// bound, is dropped (and logged) when the file is read. A value over
// kMaxSecretValueBytes is never written.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/secrets/secret_store.hpp"

namespace platform::secrets {

class FileSecretStore final : public SecretStore {
 public:
  struct Entry {
    Attributes attributes;
    std::string label;
    base::SecretString value;
  };

  // What the file holds.
  struct Contents {
    std::vector<Entry> entries;
    // The removals a keyring that could not be reached is still to make,
    // oldest first: each names exactly one secret.
    std::vector<Attributes> removals;
    // Values of this folder have been kept in a keyring.
    bool keyring_used = false;
  };

  // The most removals that wait for a keyring: a user's own edits while a
  // keyring does not answer stay far below it.
  static constexpr std::size_t kMaxRemovals = 10'000;

  // `secret_attributes`: the attributes every secret of this store carries.
  // A recorded removal is believed only when it names all of them and no
  // other; without them, none is.
  explicit FileSecretStore(std::filesystem::path file, std::vector<std::string> secret_attributes = {})
      : file_(std::move(file)), secret_attributes_(std::move(secret_attributes)) {}

  [[nodiscard]] StoreKind kind() const override { return StoreKind::private_file; }
  [[nodiscard]] StorePlace place() override { return StorePlace::private_file; }
  [[nodiscard]] SecretResult<std::optional<base::SecretString>> lookup(const Attributes& attributes) override;
  [[nodiscard]] SecretResult<void> store(const Attributes& attributes, std::string_view label,
                                         std::string_view value) override;
  [[nodiscard]] SecretResult<void> remove(const Attributes& match) override;
  [[nodiscard]] SecretResult<std::vector<Attributes>> search(const Attributes& match) override;
  // One read of the file.
  [[nodiscard]] SecretResult<SecretsRead> read_all(const Attributes& match) override;
  // One change of the file (nothing written when a change is refused).
  [[nodiscard]] BatchOutcome apply(const SecretBatch& batch) override;

  // Whether `removal` names exactly one secret of this store.
  [[nodiscard]] bool names_one_secret(const Attributes& removal) const;

  // What the file holds, read under the shared lock.
  [[nodiscard]] SecretResult<Contents> contents();
  // Changes what the file holds under the exclusive lock, from its read to
  // its write; `change` says whether to write it back. More than
  // kMaxRemovals removals, a removal that names no one secret or a value over
  // kMaxSecretValueBytes are refused, and nothing is written.
  [[nodiscard]] SecretResult<void> change(const std::function<bool(Contents&)>& change);

  // Every secret of the file.
  [[nodiscard]] SecretResult<std::vector<Entry>> entries();
  // Whether values of this folder have been kept in a keyring, so that a
  // value missing here may be in one; and recording that they have.
  [[nodiscard]] SecretResult<bool> keyring_used();
  [[nodiscard]] SecretResult<void> mark_keyring_used();

  [[nodiscard]] const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  std::vector<std::string> secret_attributes_;
};

}  // namespace platform::secrets

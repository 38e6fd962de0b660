#pragma once

// Secrets in one file of the application's private data folder, for sessions
// where no Secret Service answers (a server, a container, a remote shell).
// The file ("version" 1 and the list of secrets with their attributes, label
// and value, as JSON; "keyringUsed" once values of this folder have been kept
// in a keyring; "removals", the removals a keyring that did not answer is
// still to make) is mode 0600 and replaced atomically on each change; its
// folder is created 0700. Changes of several processes are serialised by an
// advisory lock on a sibling file "{name}.lock", so none is lost.

#include <filesystem>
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

  // A removal the keyring could not make yet: every secret whose attributes
  // include all of `match`, except those named exactly by one of `kept`.
  struct Removal {
    Attributes match;
    std::vector<Attributes> kept;

    [[nodiscard]] bool covers(const Attributes& attributes) const;
    friend bool operator==(const Removal&, const Removal&) = default;
  };

  explicit FileSecretStore(std::filesystem::path file) : file_(std::move(file)) {}

  [[nodiscard]] StoreKind kind() const override { return StoreKind::private_file; }
  [[nodiscard]] StorePlace place() override { return StorePlace::private_file; }
  [[nodiscard]] SecretResult<std::optional<base::SecretString>> lookup(const Attributes& attributes) override;
  [[nodiscard]] SecretResult<void> store(const Attributes& attributes, std::string_view label,
                                         std::string_view value) override;
  [[nodiscard]] SecretResult<void> remove(const Attributes& match) override;
  [[nodiscard]] SecretResult<std::vector<Attributes>> search(const Attributes& match) override;

  // Every secret of the file.
  [[nodiscard]] SecretResult<std::vector<Entry>> entries();
  // Removes the secret named exactly by `attributes` when it still holds
  // `value`; a value changed meanwhile (by another process) stays.
  [[nodiscard]] SecretResult<void> remove_if_unchanged(const Attributes& attributes, std::string_view value);

  // Removes what `removal` covers from the file and records it, to be made
  // in the keyring once it answers (the caller makes it, then drops it).
  [[nodiscard]] SecretResult<void> remember_removal(const Removal& removal);
  [[nodiscard]] SecretResult<std::vector<Removal>> removals();
  [[nodiscard]] SecretResult<void> drop_removal(const Removal& removal);

  // Whether values of this folder have been kept in a keyring, so that a
  // value missing here may be in one; and recording that they have.
  [[nodiscard]] SecretResult<bool> keyring_used();
  [[nodiscard]] SecretResult<void> mark_keyring_used();

  [[nodiscard]] const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
};

}  // namespace platform::secrets

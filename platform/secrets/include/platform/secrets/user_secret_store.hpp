#pragma once

// The store the application keeps the user's secrets in: the keyring, with
// the private file as its fallback for the times it cannot take a value (no
// Secret Service in the session, one that does not answer, one without a
// default keyring).
//
// The private file only ever holds what was saved while the keyring could
// not take it, and a value the keyring takes leaves the file: so a value in
// the file is newer than the keyring's, and is the one read. A removal the
// keyring could not make is recorded in the file too, for exactly the one
// secret it names, and that secret is read as removed. When the keyring
// answers again, the removals are made, then the values the file holds move
// into it, a bounded part of them at each read, so that no read waits long
// on a backlog.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/secrets/file_secret_store.hpp"
#include "platform/secrets/secret_store.hpp"

namespace platform::secrets {

class LayeredSecretStore final : public SecretStore {
 public:
  LayeredSecretStore(std::unique_ptr<SecretStore> keyring, std::unique_ptr<FileSecretStore> fallback)
      : keyring_(std::move(keyring)), fallback_(std::move(fallback)) {}

  [[nodiscard]] StoreKind kind() const override { return keyring_->kind(); }
  [[nodiscard]] StorePlace place() override;
  void request_unlock() override { keyring_->request_unlock(); }
  void close() override { keyring_->close(); }

  // The file's value, else the keyring's. Without any Secret Service the
  // file is all there is, unless values of this folder have been in a
  // keyring: then the value may be there, and cannot be read.
  [[nodiscard]] SecretResult<std::optional<base::SecretString>> lookup(const Attributes& attributes) override;
  [[nodiscard]] SecretResult<void> store(const Attributes& attributes, std::string_view label,
                                         std::string_view value) override;
  // From both; what a keyring that cannot be reached holds is removed only
  // where a batch names it exactly (see apply).
  [[nodiscard]] SecretResult<void> remove(const Attributes& match) override;
  [[nodiscard]] SecretResult<void> remove_all_but(const Attributes& match,
                                                  const std::vector<Attributes>& kept) override;
  [[nodiscard]] SecretResult<std::vector<Attributes>> search(const Attributes& match) override;
  // One read of the file and one of the keyring: the file's values, the
  // secrets it records as removed (found without value), then the keyring's.
  [[nodiscard]] SecretResult<SecretsRead> read_all(const Attributes& match) override;
  // Into the keyring as one batch; when the keyring cannot take it, into
  // the file as one change: the values stored there, and each removal the
  // batch names recorded, to be made once the keyring answers (a sweep
  // cannot be recorded: it names no one secret). A locked keyring is asked
  // to unlock, and the batch is refused meanwhile. The outcome's error says
  // only what neither store took.
  [[nodiscard]] BatchOutcome apply(const SecretBatch& batch) override;

 private:
  // Makes in the keyring a bounded part of the removals the file records,
  // and moves a bounded part of the values it holds there.
  void move_into_keyring();
  void note_keyring_used();

  std::unique_ptr<SecretStore> keyring_;
  std::unique_ptr<FileSecretStore> fallback_;
  std::atomic<bool> file_may_hold_{true};  // the file may hold values or removals for the keyring
  std::atomic<bool> marked_used_{false};   // the file records that the keyring was used
  std::mutex moving_;                      // held by the one call moving values
};

// The keyring (schema `schema_name` with `attribute_names`) with the
// private file `private_file` as its fallback. Opening asks nothing.
[[nodiscard]] std::unique_ptr<SecretStore> open_user_secret_store(std::string schema_name,
                                                                  std::vector<std::string> attribute_names,
                                                                  const std::filesystem::path& private_file);

}  // namespace platform::secrets

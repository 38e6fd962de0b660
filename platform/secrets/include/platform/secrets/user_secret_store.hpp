#pragma once

// The store the application keeps the user's secrets in: the keyring when a
// Secret Service answers, else the private file. With the keyring, values a
// headless session left in the private file are still found there, and move
// to the keyring when they are next stored.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/secrets/secret_store.hpp"

namespace platform::secrets {

// Reads the primary store first and the secondary one for what the primary
// lacks; writes go to the primary, and what was written leaves the secondary.
// Removals and searches cover both.
class LayeredSecretStore final : public SecretStore {
 public:
  LayeredSecretStore(std::unique_ptr<SecretStore> primary, std::unique_ptr<SecretStore> secondary)
      : primary_(std::move(primary)), secondary_(std::move(secondary)) {}

  [[nodiscard]] StoreKind kind() const override { return primary_->kind(); }
  [[nodiscard]] SecretResult<std::optional<base::SecretString>> lookup(const Attributes& attributes) override;
  [[nodiscard]] SecretResult<void> store(const Attributes& attributes, std::string_view label,
                                         std::string_view value) override;
  [[nodiscard]] SecretResult<void> remove(const Attributes& match) override;
  [[nodiscard]] SecretResult<std::vector<Attributes>> search(const Attributes& match) override;

 private:
  std::unique_ptr<SecretStore> primary_;
  std::unique_ptr<SecretStore> secondary_;
};

// The keyring (schema `schema_name` with `attribute_names`) layered over the
// private file `private_file` when a Secret Service answers, else the private
// file alone.
[[nodiscard]] std::unique_ptr<SecretStore> open_user_secret_store(std::string schema_name,
                                                                  std::vector<std::string> attribute_names,
                                                                  const std::filesystem::path& private_file);

}  // namespace platform::secrets

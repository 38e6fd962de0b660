#pragma once

// Secrets in the user's keyring through the desktop's Secret Service
// (libsecret, synchronous calls). Items carry the schema name given here as
// their "xdg:schema" and are stored in the default collection (the login
// keyring), which a desktop session unlocks at log-in.

#include <memory>
#include <string>
#include <vector>

#include "platform/secrets/secret_store.hpp"

namespace platform::secrets {

class SecretServiceStore final : public SecretStore {
 public:
  // `attribute_names`: every attribute a secret of this schema may carry.
  SecretServiceStore(std::string schema_name, std::vector<std::string> attribute_names);
  ~SecretServiceStore() override;
  SecretServiceStore(const SecretServiceStore&) = delete;
  SecretServiceStore& operator=(const SecretServiceStore&) = delete;

  // Whether a Secret Service answers on the session bus: a look-up of a
  // secret that does not exist completes (the service may be started by
  // D-Bus activation for it). No bus, or no service on it, is "no".
  [[nodiscard]] bool answers();

  [[nodiscard]] StoreKind kind() const override { return StoreKind::secret_service; }
  [[nodiscard]] SecretResult<std::optional<base::SecretString>> lookup(const Attributes& attributes) override;
  [[nodiscard]] SecretResult<void> store(const Attributes& attributes, std::string_view label,
                                         std::string_view value) override;
  [[nodiscard]] SecretResult<void> remove(const Attributes& match) override;
  [[nodiscard]] SecretResult<std::vector<Attributes>> search(const Attributes& match) override;

 private:
  struct Schema;
  std::unique_ptr<Schema> schema_;
};

}  // namespace platform::secrets

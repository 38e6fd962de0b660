#pragma once

// Secrets held by the process only: the stand-in for a keyring in tests.

#include <mutex>
#include <vector>

#include "platform/secrets/secret_store.hpp"

namespace platform::secrets {

class MemorySecretStore final : public SecretStore {
 public:
  [[nodiscard]] StoreKind kind() const override { return StoreKind::memory; }
  [[nodiscard]] StorePlace place() override;
  [[nodiscard]] SecretResult<std::optional<base::SecretString>> lookup(const Attributes& attributes) override;
  [[nodiscard]] SecretResult<void> store(const Attributes& attributes, std::string_view label,
                                         std::string_view value) override;
  [[nodiscard]] SecretResult<void> remove(const Attributes& match) override;
  [[nodiscard]] SecretResult<std::vector<Attributes>> search(const Attributes& match) override;

  // Every call fails with `message` and `failure` from now on (empty:
  // calls work again); `place` then tells the matching place.
  void fail_with(std::string message, SecretFailure failure = SecretFailure::failed);

 private:
  struct Item {
    Attributes attributes;
    base::SecretString value;
  };
  std::mutex mutex_;  // guards items_ and failure_
  std::vector<Item> items_;
  SecretError failure_;
};

}  // namespace platform::secrets

#pragma once

// Secrets in the user's keyring through the desktop's Secret Service
// (libsecret). Items carry the schema name given here as their "xdg:schema"
// and are saved in the service's default collection (the login keyring,
// which a desktop session unlocks at log-in).
//
// A keyring may not answer (its daemon stopped or hung): every call runs on
// a thread of this store and the caller waits for it at most `timeout`; a
// call that took longer fails as `not_answering`, and until the keyring has
// answered that call, later ones fail at once the same way instead of
// queueing behind it. Reading never prompts: a locked item fails as `locked`,
// and `request_unlock` shows the service's own prompt without waiting for
// the user.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/secrets/secret_store.hpp"

namespace platform::secrets {

class SecretServiceStore final : public SecretStore {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{3000};

  // `attribute_names`: every attribute a secret of this schema may carry.
  SecretServiceStore(std::string schema_name, std::vector<std::string> attribute_names,
                     std::chrono::milliseconds timeout = kDefaultTimeout);
  ~SecretServiceStore() override;  // close()
  SecretServiceStore(const SecretServiceStore&) = delete;
  SecretServiceStore& operator=(const SecretServiceStore&) = delete;

  [[nodiscard]] StoreKind kind() const override { return StoreKind::secret_service; }
  [[nodiscard]] StorePlace place() override;
  // Unlocks this schema's locked items and the default collection, or
  // offers to create the default collection where there is none (offered
  // once per store: a dismissed offer is not repeated).
  void request_unlock() override;
  void close() override;

  [[nodiscard]] SecretResult<std::optional<base::SecretString>> lookup(const Attributes& attributes) override;
  // Into the default collection. Without one it fails as
  // `no_default_collection`; a locked one fails as `locked`.
  [[nodiscard]] SecretResult<void> store(const Attributes& attributes, std::string_view label,
                                         std::string_view value) override;
  // A matching item that is locked is not removed: the call then fails as
  // `locked` (the others are removed).
  [[nodiscard]] SecretResult<void> remove(const Attributes& match) override;
  [[nodiscard]] SecretResult<std::vector<Attributes>> search(const Attributes& match) override;

  // The secrets matched, asked by their paths: one search, then their
  // values and attributes a chunk of items at a time (a keyring spends about
  // a millisecond on each item's attributes), bounded as a whole by the
  // timeout and a little more per item found.
  [[nodiscard]] SecretResult<SecretsRead> read_all(const Attributes& match) override;
  // The batch a chunk at a time, so that other callers' calls go in between
  // (another collection's listing never waits for a long save), bounded as
  // a whole by the timeout and a little more per change: a keyring that
  // answers slowly (stopped for seconds between answers) costs a save no
  // more than that, and what it did not make is told by the outcome.
  [[nodiscard]] BatchOutcome apply(const SecretBatch& batch) override;

 private:
  struct Schema;
  struct Worker;
  template <class T, class Work>
  SecretResult<T> call(Work work);
  // As call(), the caller waiting at most `wait`.
  template <class T, class Work>
  SecretResult<T> call(Work work, std::chrono::milliseconds wait);

  std::shared_ptr<Schema> schema_;
  std::shared_ptr<Worker> worker_;
  std::chrono::milliseconds timeout_;
};

}  // namespace platform::secrets

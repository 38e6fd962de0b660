#include "corvabel_lib/host/secrets.hpp"

#include <corvabel/wexl/collections/environment_secrets.hpp>
#include <platform/secrets/user_secret_store.hpp>

namespace corvabel_lib::host {
namespace {

namespace secrets = platform::secrets;

class NoSecretStore final : public secrets::SecretStore {
 public:
  [[nodiscard]] secrets::StoreKind kind() const override { return secrets::StoreKind::memory; }
  secrets::SecretResult<std::optional<platform::base::SecretString>> lookup(const secrets::Attributes&) override {
    return std::unexpected(unavailable());
  }
  secrets::SecretResult<void> store(const secrets::Attributes&, std::string_view, std::string_view) override {
    return std::unexpected(unavailable());
  }
  secrets::SecretResult<void> remove(const secrets::Attributes&) override { return std::unexpected(unavailable()); }
  secrets::SecretResult<std::vector<secrets::Attributes>> search(const secrets::Attributes&) override {
    return std::unexpected(unavailable());
  }

 private:
  static secrets::SecretError unavailable() { return {"no secret store is open"}; }
};

}  // namespace

SecretStoreState::SecretStoreState(std::shared_ptr<secrets::SecretStore> store) {
  std::call_once(opened_, [&] { store_ = std::move(store); });
}

std::shared_ptr<secrets::SecretStore> SecretStoreState::store() {
  std::call_once(opened_, [&] {
    namespace collections = corvabel::wexl::collections;
    store_ = secrets::open_user_secret_store(std::string(collections::kEnvironmentSecretSchema),
                                             collections::environment_secret_attributes(), private_file_);
  });
  return store_;
}

void register_secret_store(const AppHandle& app, const std::filesystem::path& data_dir) {
  app.manage(std::make_shared<SecretStoreState>(data_dir / kSecretFileName));
}

std::shared_ptr<secrets::SecretStore> secret_store(const AppHandle& app) {
  if (auto state = app.try_state<SecretStoreState>()) {
    if (auto store = state->store()) return store;
  }
  static const std::shared_ptr<secrets::SecretStore> none = std::make_shared<NoSecretStore>();
  return none;
}

std::string secret_storage_note(const AppHandle& app) {
  auto state = app.try_state<SecretStoreState>();
  auto store = state ? state->store() : nullptr;
  if (store && store->kind() == secrets::StoreKind::secret_service) {
    return "Secret values are kept in this computer's keyring, not in the environment files.";
  }
  if (store && store->kind() == secrets::StoreKind::private_file) {
    return "No keyring answers in this session: secret values are kept in the application's private data folder (" +
           state->private_file().parent_path().string() + "), not in the environment files.";
  }
  return "Secret values are kept apart from the environment files.";
}

}  // namespace corvabel_lib::host

#include "corvabel_lib/host/secrets.hpp"

#include <corvabel/wexl/collections/environment_secrets.hpp>
#include <platform/secrets/user_secret_store.hpp>

namespace corvabel_lib::host {
namespace {

namespace secrets = platform::secrets;

// Every read and write fails instead of giving an empty result, so a caller can tell a missing
// store from a missing value. Its place is memory, which leads secret_storage_note to the sentence
// that names no location.
class NoSecretStore final : public secrets::SecretStore {
 public:
  [[nodiscard]] secrets::StoreKind kind() const override { return secrets::StoreKind::memory; }
  [[nodiscard]] secrets::StorePlace place() override { return secrets::StorePlace::memory; }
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

// Uses up the once flag with a store that is already made, so store() returns this one and never
// opens the user's.
SecretStoreState::SecretStoreState(std::shared_ptr<secrets::SecretStore> store) {
  std::call_once(opened_, [&] { store_ = std::move(store); });
}

// Threads that arrive while the store is opening wait for it and then share the result. A null
// result is kept too: later calls return null without trying again.
std::shared_ptr<secrets::SecretStore> SecretStoreState::store() {
  std::call_once(opened_, [&] {
    namespace collections = corvabel::wexl::collections;
    store_ = secrets::open_user_secret_store(std::string(collections::kEnvironmentSecretSchema),
                                             collections::environment_secret_attributes(), private_file_);
  });
  return store_;
}

void SecretStoreState::close() {
  // Set first, because the call_once below may wait for an opening under way; closed() already
  // answers true meanwhile.
  closed_.store(true);
  // Marks the store opened when it was not, so that none opens any more.
  std::call_once(opened_, [] {});
  // Read only after call_once, so an opening on another thread has finished and store_ no longer
  // changes. It is null when nothing was opened.
  if (store_) store_->close();
}

void register_secret_store(const AppHandle& app, const std::filesystem::path& data_dir) {
  app.manage(std::make_shared<SecretStoreState>(data_dir / kSecretFileName));
}

// Never returns null. The first call may open the store, and so may take as long as that does.
std::shared_ptr<secrets::SecretStore> secret_store(const AppHandle& app) {
  if (auto state = app.try_state<SecretStoreState>()) {
    if (auto store = state->store()) return store;
  }
  static const std::shared_ptr<secrets::SecretStore> none = std::make_shared<NoSecretStore>();
  return none;
}

void close_secret_store(const AppHandle& app) {
  if (auto state = app.try_state<SecretStoreState>()) state->close();
}

// Asks the store for its place, which may open it. Without a managed state the folder is empty,
// but the place is then memory, whose sentence does not use it.
std::string secret_storage_note(const AppHandle& app) {
  auto state = app.try_state<SecretStoreState>();
  const secrets::StorePlace place = secret_store(app)->place();
  const std::string folder = state ? state->private_file().parent_path().string() : std::string();
  switch (place) {
    case secrets::StorePlace::keyring:
      return "Secret values are kept in this computer's keyring, not in the environment files.";
    case secrets::StorePlace::keyring_locked:
      return "Secret values are kept in this computer's keyring, which is locked: unlock it to read or save them. "
             "They are never kept in the environment files.";
    case secrets::StorePlace::keyring_not_answering:
      return "This computer's keyring does not answer: secret values saved now are kept in the application's private "
             "data folder (" +
             folder +
             ") until it answers again, and those kept in the keyring cannot be read meanwhile. They are never kept "
             "in the environment files.";
    case secrets::StorePlace::no_default_keyring:
      return "This computer's keyring has no default keyring yet: secret values are kept in the application's "
             "private data folder (" +
             folder + ") and move into the keyring once it is set up. They are never kept in the environment files.";
    case secrets::StorePlace::private_file:
      return "No keyring answers in this session: secret values are kept in the application's private data folder (" +
             folder + "), not in the environment files.";
    // Leaves the switch for the general sentence below, which also serves a place that has no case
    // here.
    case secrets::StorePlace::memory:
      break;
  }
  return "Secret values are kept apart from the environment files.";
}

}  // namespace corvabel_lib::host

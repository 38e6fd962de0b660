#include "platform/secrets/user_secret_store.hpp"

#include <algorithm>

#include "platform/secrets/secret_service_store.hpp"

namespace platform::secrets {
namespace {

// The keyring cannot be reached: what it holds is out of reach too.
bool out_of_reach(const SecretError& error) {
  return error.failure == SecretFailure::not_answering || error.failure == SecretFailure::no_service;
}

// The keyring cannot take a value: the file takes it instead.
bool falls_back(const SecretError& error) {
  return out_of_reach(error) || error.failure == SecretFailure::no_default_collection;
}

}  // namespace

void LayeredSecretStore::note_keyring_used() {
  if (marked_used_.load()) return;
  if (fallback_->mark_keyring_used()) marked_used_.store(true);
}

SecretResult<void> LayeredSecretStore::make_removals() {
  auto removals = fallback_->removals();
  if (!removals) return std::unexpected(std::move(removals.error()));
  for (const FileSecretStore::Removal& removal : *removals) {
    if (auto removed = keyring_->remove_all_but(removal.match, removal.kept); !removed) {
      file_may_hold_.store(true);
      return removed;
    }
    if (auto dropped = fallback_->drop_removal(removal); !dropped) return dropped;
  }
  return {};
}

void LayeredSecretStore::move_into_keyring() {
  if (!file_may_hold_.load()) return;
  std::unique_lock moving(moving_, std::try_to_lock);
  if (!moving.owns_lock()) return;
  // Cleared first: a value the file takes meanwhile sets it again.
  file_may_hold_.store(false);
  // The removals come first: the values the file holds are newer.
  if (!make_removals()) {
    file_may_hold_.store(true);
    return;
  }
  auto entries = fallback_->entries();
  if (!entries) {
    file_may_hold_.store(true);
    return;
  }
  for (const FileSecretStore::Entry& entry : *entries) {
    if (!keyring_->store(entry.attributes, entry.label, entry.value.expose())) {
      file_may_hold_.store(true);
      return;
    }
    note_keyring_used();
    // Another process may have saved a newer value meanwhile: that one stays.
    if (!fallback_->remove_if_unchanged(entry.attributes, entry.value.expose())) file_may_hold_.store(true);
  }
}

StorePlace LayeredSecretStore::place() {
  move_into_keyring();
  return keyring_->place();
}

SecretResult<std::optional<base::SecretString>> LayeredSecretStore::lookup(const Attributes& attributes) {
  move_into_keyring();
  auto kept = fallback_->lookup(attributes);
  if (!kept || kept->has_value()) return kept;
  // Removed while the keyring did not answer: what it still holds is gone.
  auto removals = fallback_->removals();
  if (!removals) return std::unexpected(std::move(removals.error()));
  if (std::ranges::any_of(*removals, [&](const FileSecretStore::Removal& r) { return r.covers(attributes); }))
    return std::optional<base::SecretString>();
  auto found = keyring_->lookup(attributes);
  if (found) {
    if (found->has_value()) note_keyring_used();
    return found;
  }
  if (found.error().failure == SecretFailure::no_service) {
    auto used = fallback_->keyring_used();
    if (!used) return std::unexpected(std::move(used.error()));
    // No keyring ever held a value of this folder: the file is all there is.
    if (!*used) return std::optional<base::SecretString>();
  }
  return found;
}

SecretResult<void> LayeredSecretStore::store(const Attributes& attributes, std::string_view label,
                                             std::string_view value) {
  // A removal still to make must not take a value saved after it.
  auto stored = make_removals();
  if (stored) stored = keyring_->store(attributes, label, value);
  if (stored) {
    note_keyring_used();
    if (auto removed = fallback_->remove(attributes); !removed) return removed;
    move_into_keyring();
    return {};
  }
  if (!falls_back(stored.error())) {
    if (stored.error().failure == SecretFailure::locked) keyring_->request_unlock();
    return stored;
  }
  // Without a default keyring the service is asked to create one; the value
  // moves there once it exists.
  if (stored.error().failure == SecretFailure::no_default_collection) keyring_->request_unlock();
  file_may_hold_.store(true);
  return fallback_->store(attributes, label, value);
}

SecretResult<void> LayeredSecretStore::remove(const Attributes& match) { return remove_all_but(match, {}); }

SecretResult<void> LayeredSecretStore::remove_all_but(const Attributes& match, const std::vector<Attributes>& kept) {
  auto removed = keyring_->remove_all_but(match, kept);
  if (removed) return fallback_->remove_all_but(match, kept);
  if (!out_of_reach(removed.error())) {
    if (removed.error().failure == SecretFailure::locked) keyring_->request_unlock();
    return removed;
  }
  if (removed.error().failure == SecretFailure::no_service) {
    auto used = fallback_->keyring_used();
    if (!used) return std::unexpected(std::move(used.error()));
    // No keyring ever held a value of this folder: there is nothing to remove later.
    if (!*used) return fallback_->remove_all_but(match, kept);
  }
  file_may_hold_.store(true);
  return fallback_->remember_removal({match, kept});
}

SecretResult<std::vector<Attributes>> LayeredSecretStore::search(const Attributes& match) {
  auto kept = fallback_->search(match);
  if (!kept) return kept;
  auto found = keyring_->search(match);
  if (!found) return out_of_reach(found.error()) ? kept : found;
  auto removals = fallback_->removals();
  if (!removals) return std::unexpected(std::move(removals.error()));
  std::erase_if(*found, [&](const Attributes& attributes) {
    return std::ranges::any_of(*removals, [&](const FileSecretStore::Removal& r) { return r.covers(attributes); });
  });
  for (Attributes& attributes : *kept) {
    if (std::ranges::find(*found, attributes) == found->end()) found->push_back(std::move(attributes));
  }
  return found;
}

std::unique_ptr<SecretStore> open_user_secret_store(std::string schema_name, std::vector<std::string> attribute_names,
                                                    const std::filesystem::path& private_file) {
  return std::make_unique<LayeredSecretStore>(
      std::make_unique<SecretServiceStore>(std::move(schema_name), std::move(attribute_names)),
      std::make_unique<FileSecretStore>(private_file));
}

}  // namespace platform::secrets

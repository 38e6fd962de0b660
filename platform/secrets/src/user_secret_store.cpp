#include "platform/secrets/user_secret_store.hpp"

#include <algorithm>
#include <set>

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

// What one pass moving the file's backlog into the keyring takes on at most:
// each read makes one such pass, so none waits long on a large backlog.
constexpr std::size_t kRemovalsPerPass = 100;
constexpr std::size_t kValuesPerPass = 20;

bool stored_by(const SecretBatch& batch, const Attributes& attributes) {
  return std::ranges::any_of(batch.stores, [&](const NewSecret& secret) { return secret.attributes == attributes; });
}

// Covered by the batch's sweep: matched, and neither kept nor stored.
bool swept_by(const SecretBatch& batch, const Attributes& attributes) {
  return batch.sweep && attributes_match(attributes, *batch.sweep) &&
         std::ranges::find(batch.kept, attributes) == batch.kept.end() && !stored_by(batch, attributes);
}

}  // namespace

void LayeredSecretStore::note_keyring_used() {
  if (marked_used_.load()) return;
  if (fallback_->mark_keyring_used()) marked_used_.store(true);
}

void LayeredSecretStore::move_into_keyring() {
  if (!file_may_hold_.load()) return;
  std::unique_lock moving(moving_, std::try_to_lock);
  if (!moving.owns_lock()) return;
  // Cleared first: a value or removal the file takes meanwhile sets it again.
  file_may_hold_.store(false);
  auto held = fallback_->contents();
  if (!held) {
    file_may_hold_.store(true);
    return;
  }
  if (held->removals.empty() && held->entries.empty()) return;
  // A removal and a value the file holds never name the same secret (each
  // replaces the other there), so their order does not matter.
  SecretBatch batch;
  const std::size_t removals = std::min(held->removals.size(), kRemovalsPerPass);
  batch.removals.assign(held->removals.begin(), held->removals.begin() + static_cast<std::ptrdiff_t>(removals));
  // A value larger than a secret may be (written by an older version) stays
  // where it is, readable: no store takes it any more.
  std::erase_if(held->entries,
                [](const FileSecretStore::Entry& entry) { return entry.value.size() > kMaxSecretValueBytes; });
  const std::size_t values = std::min(held->entries.size(), kValuesPerPass);
  for (std::size_t i = 0; i < values; ++i) {
    FileSecretStore::Entry& entry = held->entries[i];
    batch.stores.push_back({entry.attributes, entry.label, entry.value});
  }
  if (batch.removals.empty() && batch.stores.empty()) return;
  const BatchOutcome outcome = keyring_->apply(batch);
  if (outcome.stored > 0) note_keyring_used();
  if (outcome.error || removals < held->removals.size() || values < held->entries.size()) file_may_hold_.store(true);
  if (outcome.removed == 0 && outcome.stored == 0) return;
  auto settled = fallback_->change([&](FileSecretStore::Contents& now) {
    for (std::size_t i = 0; i < outcome.removed; ++i) std::erase(now.removals, batch.removals[i]);
    // Another process may have saved a newer value meanwhile: that one stays.
    for (std::size_t i = 0; i < outcome.stored; ++i) {
      const NewSecret& moved = batch.stores[i];
      std::erase_if(now.entries, [&](const FileSecretStore::Entry& entry) {
        return entry.attributes == moved.attributes && entry.value == moved.value;
      });
    }
    return true;
  });
  if (!settled) file_may_hold_.store(true);
}

StorePlace LayeredSecretStore::place() {
  move_into_keyring();
  return keyring_->place();
}

SecretResult<SecretsRead> LayeredSecretStore::read_all(const Attributes& match) {
  move_into_keyring();
  auto held = fallback_->contents();
  if (!held) return std::unexpected(std::move(held.error()));
  SecretsRead read;
  std::set<Attributes> taken;
  for (FileSecretStore::Entry& entry : held->entries) {
    if (!attributes_match(entry.attributes, match)) continue;
    taken.insert(entry.attributes);
    read.found.push_back({std::move(entry.attributes), std::optional<base::SecretString>(std::move(entry.value))});
  }
  // Removed while the keyring did not answer: what it still holds is gone.
  for (const Attributes& removal : held->removals) {
    if (!attributes_match(removal, match) || !taken.insert(removal).second) continue;
    read.found.push_back({removal, std::optional<base::SecretString>()});
  }
  auto kept = keyring_->read_all(match);
  if (!kept) {
    // No keyring ever held a value of this folder: the file is all there is.
    if (kept.error().failure != SecretFailure::no_service || held->keyring_used) read.unread = std::move(kept.error());
    return read;
  }
  bool any = false;
  for (FoundSecret& secret : kept->found) {
    if (taken.contains(secret.attributes)) continue;
    any = any || (secret.value && secret.value->has_value());
    read.found.push_back(std::move(secret));
  }
  if (any) note_keyring_used();
  if (kept->unread && (kept->unread->failure != SecretFailure::no_service || held->keyring_used)) {
    read.unread = std::move(kept->unread);
  }
  return read;
}

SecretResult<std::optional<base::SecretString>> LayeredSecretStore::lookup(const Attributes& attributes) {
  auto read = read_all(attributes);
  if (!read) return std::unexpected(std::move(read.error()));
  for (FoundSecret& secret : read->found) {
    if (secret.attributes == attributes) return std::move(secret.value);
  }
  if (read->unread) return std::unexpected(std::move(*read->unread));
  return std::optional<base::SecretString>();
}

BatchOutcome LayeredSecretStore::apply(const SecretBatch& batch) {
  BatchOutcome outcome;
  if (auto refused = oversized_value(batch)) {
    outcome.error = std::move(refused);
    return outcome;
  }
  if (batch.sweep && batch.sweep->empty()) {
    outcome.error = SecretError{"a removal must name the secrets it removes"};
    return outcome;
  }
  for (const Attributes& removal : batch.removals) {
    if (!fallback_->names_one_secret(removal)) {
      outcome.error = SecretError{"a removal must name exactly one secret"};
      return outcome;
    }
  }
  outcome = keyring_->apply(batch);
  if (!outcome.error) {
    if (!batch.stores.empty()) note_keyring_used();
    // The file no longer holds what the keyring now has or what the sweep
    // removed, and a removal it records is done when the batch made it,
    // stored that secret anew (the keyring replaced its value) or swept it.
    auto settled = fallback_->change([&](FileSecretStore::Contents& held) {
      const std::size_t entries = held.entries.size();
      const std::size_t removals = held.removals.size();
      std::erase_if(held.entries, [&](const FileSecretStore::Entry& entry) {
        return stored_by(batch, entry.attributes) || swept_by(batch, entry.attributes);
      });
      std::erase_if(held.removals, [&](const Attributes& removal) {
        return std::ranges::find(batch.removals, removal) != batch.removals.end() || stored_by(batch, removal) ||
               swept_by(batch, removal);
      });
      return held.entries.size() != entries || held.removals.size() != removals;
    });
    if (!settled) outcome.error = std::move(settled.error());
    move_into_keyring();
    return outcome;
  }
  const SecretError error = *outcome.error;
  if (!falls_back(error)) {
    if (error.failure == SecretFailure::locked) keyring_->request_unlock();
    return outcome;
  }
  // Without a default keyring the service is asked to create one; the values
  // move there once it exists.
  if (error.failure == SecretFailure::no_default_collection) keyring_->request_unlock();
  bool record = true;
  if (error.failure == SecretFailure::no_service) {
    auto used = fallback_->keyring_used();
    if (!used) {
      outcome.error = std::move(used.error());
      return outcome;
    }
    // No keyring ever held a value of this folder: there is nothing to
    // remove from one later.
    record = *used;
  }
  file_may_hold_.store(true);
  const std::size_t made = outcome.removed;
  auto taken = fallback_->change([&](FileSecretStore::Contents& held) {
    for (std::size_t i = 0; i < batch.removals.size(); ++i) {
      const Attributes& removal = batch.removals[i];
      std::erase_if(held.entries, [&](const FileSecretStore::Entry& entry) { return entry.attributes == removal; });
      if (record && i >= made && std::ranges::find(held.removals, removal) == held.removals.end()) {
        held.removals.push_back(removal);
      }
    }
    for (const NewSecret& secret : batch.stores) {
      // A removal recorded earlier must not take a value saved after it.
      std::erase(held.removals, secret.attributes);
      auto found = std::ranges::find_if(
          held.entries, [&](const FileSecretStore::Entry& entry) { return entry.attributes == secret.attributes; });
      if (found == held.entries.end()) {
        held.entries.push_back({secret.attributes, secret.label, secret.value});
      } else {
        found->label = secret.label;
        found->value = secret.value;
      }
    }
    std::erase_if(held.entries, [&](const FileSecretStore::Entry& entry) { return swept_by(batch, entry.attributes); });
    return true;
  });
  if (!taken) {
    outcome.error = std::move(taken.error());
    return outcome;
  }
  return BatchOutcome{batch.removals.size(), batch.stores.size(), batch.sweep.has_value(), std::nullopt};
}

SecretResult<void> LayeredSecretStore::store(const Attributes& attributes, std::string_view label,
                                             std::string_view value) {
  BatchOutcome outcome =
      apply(SecretBatch{{}, {NewSecret{attributes, std::string(label), base::SecretString(value)}}, std::nullopt, {}});
  if (outcome.error) return std::unexpected(std::move(*outcome.error));
  return {};
}

SecretResult<void> LayeredSecretStore::remove(const Attributes& match) { return remove_all_but(match, {}); }

SecretResult<void> LayeredSecretStore::remove_all_but(const Attributes& match, const std::vector<Attributes>& kept) {
  BatchOutcome outcome = apply(SecretBatch{{}, {}, match, kept});
  if (outcome.error) return std::unexpected(std::move(*outcome.error));
  return {};
}

SecretResult<std::vector<Attributes>> LayeredSecretStore::search(const Attributes& match) {
  auto held = fallback_->contents();
  if (!held) return std::unexpected(std::move(held.error()));
  std::vector<Attributes> out;
  for (FileSecretStore::Entry& entry : held->entries) {
    if (attributes_match(entry.attributes, match)) out.push_back(std::move(entry.attributes));
  }
  auto found = keyring_->search(match);
  if (!found) {
    if (out_of_reach(found.error())) return out;
    return std::unexpected(std::move(found.error()));
  }
  for (Attributes& attributes : *found) {
    if (std::ranges::find(held->removals, attributes) != held->removals.end()) continue;
    if (std::ranges::find(out, attributes) == out.end()) out.push_back(std::move(attributes));
  }
  return out;
}

std::unique_ptr<SecretStore> open_user_secret_store(std::string schema_name, std::vector<std::string> attribute_names,
                                                    const std::filesystem::path& private_file) {
  std::vector<std::string> names = attribute_names;
  return std::make_unique<LayeredSecretStore>(
      std::make_unique<SecretServiceStore>(std::move(schema_name), std::move(attribute_names)),
      std::make_unique<FileSecretStore>(private_file, std::move(names)));
}

}  // namespace platform::secrets

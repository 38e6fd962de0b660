/*
 * Runs batches of secret changes and whole reads on top of lookup, store, remove and search, and
 * implements those four over a list in memory. A batch is checked for size, then goes through
 * removals, stores and sweep, stopping at the first error with counts of what was finished. Equal
 * attributes identify one secret, while a match selects a group. The failure kind inside a
 * SecretError decides the wording and the StorePlace reported.
 */
#include "platform/secrets/secret_store.hpp"

#include <algorithm>

#include "platform/secrets/memory_secret_store.hpp"

namespace platform::secrets {

// The error's own message is passed on only for SecretFailure::failed; the other kinds get fixed
// wording, whatever the store wrote.
std::string unreadable_reason(const SecretError& error) {
  switch (error.failure) {
    case SecretFailure::locked:
      return "the keyring is locked";
    case SecretFailure::not_answering:
    case SecretFailure::no_service:
    case SecretFailure::no_default_collection:
      return "the keyring is not available";
    case SecretFailure::failed:
      break;
  }
  return error.message;
}

StorePlace place_after(const SecretError& error) {
  switch (error.failure) {
    case SecretFailure::locked:
      return StorePlace::keyring_locked;
    case SecretFailure::not_answering:
      return StorePlace::keyring_not_answering;
    case SecretFailure::no_service:
      return StorePlace::private_file;
    case SecretFailure::no_default_collection:
      return StorePlace::no_default_keyring;
    case SecretFailure::failed:
      break;
  }
  return StorePlace::keyring_not_answering;
}

// Stops at the first removal that fails; secrets removed before it stay removed.
SecretResult<void> SecretStore::remove_all_but(const Attributes& match, const std::vector<Attributes>& kept) {
  if (kept.empty()) return remove(match);
  auto found = search(match);
  if (!found) return std::unexpected(std::move(found.error()));
  for (const Attributes& attributes : *found) {
    if (std::ranges::find(kept, attributes) != kept.end()) continue;
    if (auto removed = remove(attributes); !removed) return removed;
  }
  return {};
}

SecretResult<SecretsRead> SecretStore::read_all(const Attributes& match) {
  auto found = search(match);
  if (!found) return std::unexpected(std::move(found.error()));
  SecretsRead read;
  for (Attributes& attributes : *found) {
    // A failed lookup is kept as this secret's value, so one unreadable secret does not hide the
    // others. It must run before attributes is moved from.
    auto value = lookup(attributes);
    read.found.push_back({std::move(attributes), std::move(value)});
  }
  return read;
}

// Nothing is rolled back on an error: removed and stored then tell how many entries from the front
// of each list were finished, and LayeredSecretStore::move_into_keyring clears just those from its
// file.
BatchOutcome SecretStore::apply(const SecretBatch& batch) {
  BatchOutcome outcome;
  if (auto refused = oversized_value(batch)) {
    outcome.error = std::move(refused);
    return outcome;
  }
  for (const Attributes& removal : batch.removals) {
    // Exactly the secret named: one whose attributes are these and no more.
    auto found = search(removal);
    if (!found) {
      outcome.error = std::move(found.error());
      return outcome;
    }
    for (const Attributes& attributes : *found) {
      if (attributes != removal) continue;
      if (auto removed = remove(attributes); !removed) {
        outcome.error = std::move(removed.error());
        return outcome;
      }
    }
    // Counts removals of the batch, not secrets: one that finds nothing is done too.
    ++outcome.removed;
  }
  for (const NewSecret& secret : batch.stores) {
    if (auto stored = store(secret.attributes, secret.label, secret.value.expose()); !stored) {
      outcome.error = std::move(stored.error());
      return outcome;
    }
    ++outcome.stored;
  }
  if (batch.sweep) {
    // An empty match fits every secret, so a sweep without attributes is refused.
    if (batch.sweep->empty()) {
      outcome.error = SecretError{"a removal must name the secrets it removes"};
      return outcome;
    }
    std::vector<Attributes> kept = batch.kept;
    // Secrets this batch has just stored may fit the sweep as well; unless kept, they would be
    // removed again.
    for (const NewSecret& secret : batch.stores) kept.push_back(secret.attributes);
    if (auto swept = remove_all_but(*batch.sweep, kept); !swept) {
      outcome.error = std::move(swept.error());
      return outcome;
    }
    outcome.swept = true;
  }
  return outcome;
}

std::optional<SecretError> oversized_value(const SecretBatch& batch) {
  for (const NewSecret& secret : batch.stores) {
    // A value of exactly kMaxSecretValueBytes passes, one byte more does not. The message gives
    // sizes, not the value.
    if (secret.value.size() > kMaxSecretValueBytes) {
      return SecretError{"a secret value may hold at most " + std::to_string(kMaxSecretValueBytes / 1024) +
                         " KiB; this one holds " + std::to_string(secret.value.size()) + " bytes"};
    }
  }
  return std::nullopt;
}

// Extra attributes do not matter, so the argument order does: {collection=/c, environment=dev}
// matches {environment=dev}, but not the other way round.
bool attributes_match(const Attributes& attributes, const Attributes& match) {
  for (const auto& [key, value] : match) {
    auto found = attributes.find(key);
    if (found == attributes.end() || found->second != value) return false;
  }
  return true;
}

// Needs equal attributes, where remove and search accept extra ones. An empty optional means there
// is no such secret; an error means the store could not tell.
SecretResult<std::optional<base::SecretString>> MemorySecretStore::lookup(const Attributes& attributes) {
  std::lock_guard lock(mutex_);
  if (!failure_.message.empty()) return std::unexpected(failure_);
  for (const Item& item : items_) {
    if (item.attributes == attributes) return std::optional<base::SecretString>(item.value);
  }
  return std::optional<base::SecretString>();
}

SecretResult<void> MemorySecretStore::store(const Attributes& attributes, std::string_view, std::string_view value) {
  std::lock_guard lock(mutex_);
  if (!failure_.message.empty()) return std::unexpected(failure_);
  for (Item& item : items_) {
    if (item.attributes == attributes) {
      item.value = base::SecretString(value);
      return {};
    }
  }
  items_.push_back({attributes, base::SecretString(value)});
  return {};
}

SecretResult<void> MemorySecretStore::remove(const Attributes& match) {
  std::lock_guard lock(mutex_);
  if (!failure_.message.empty()) return std::unexpected(failure_);
  std::erase_if(items_, [&](const Item& item) { return attributes_match(item.attributes, match); });
  return {};
}

SecretResult<std::vector<Attributes>> MemorySecretStore::search(const Attributes& match) {
  std::lock_guard lock(mutex_);
  if (!failure_.message.empty()) return std::unexpected(failure_);
  std::vector<Attributes> out;
  for (const Item& item : items_) {
    if (attributes_match(item.attributes, match)) out.push_back(item.attributes);
  }
  return out;
}

// The message is the switch: an empty one ends the failure, whatever kind is passed. The items are
// left alone, so earlier values can be read again afterwards.
void MemorySecretStore::fail_with(std::string message, SecretFailure failure) {
  std::lock_guard lock(mutex_);
  failure_ = SecretError{std::move(message), failure};
}

StorePlace MemorySecretStore::place() {
  std::lock_guard lock(mutex_);
  if (failure_.message.empty()) return StorePlace::memory;
  return place_after(failure_);
}

}  // namespace platform::secrets

#include "platform/secrets/user_secret_store.hpp"

#include <algorithm>

#include "platform/secrets/file_secret_store.hpp"
#include "platform/secrets/secret_service_store.hpp"

namespace platform::secrets {

SecretResult<std::optional<base::SecretString>> LayeredSecretStore::lookup(const Attributes& attributes) {
  auto found = primary_->lookup(attributes);
  if (!found || found->has_value()) return found;
  return secondary_->lookup(attributes);
}

SecretResult<void> LayeredSecretStore::store(const Attributes& attributes, std::string_view label,
                                             std::string_view value) {
  if (auto stored = primary_->store(attributes, label, value); !stored) return stored;
  return secondary_->remove(attributes);
}

SecretResult<void> LayeredSecretStore::remove(const Attributes& match) {
  if (auto removed = primary_->remove(match); !removed) return removed;
  return secondary_->remove(match);
}

SecretResult<std::vector<Attributes>> LayeredSecretStore::search(const Attributes& match) {
  auto found = primary_->search(match);
  if (!found) return found;
  auto more = secondary_->search(match);
  if (!more) return more;
  for (Attributes& attributes : *more) {
    if (std::ranges::find(*found, attributes) == found->end()) found->push_back(std::move(attributes));
  }
  return found;
}

std::unique_ptr<SecretStore> open_user_secret_store(std::string schema_name, std::vector<std::string> attribute_names,
                                                    const std::filesystem::path& private_file) {
  auto file = std::make_unique<FileSecretStore>(private_file);
  auto keyring = std::make_unique<SecretServiceStore>(std::move(schema_name), std::move(attribute_names));
  if (!keyring->answers()) return file;
  return std::make_unique<LayeredSecretStore>(std::move(keyring), std::move(file));
}

}  // namespace platform::secrets
